// The picker's definition, kept as test code for the unit tests, the pick
// check and the fuzz target that compare the picker with it: the plain
// serial walk, pass by pass, and the cell and triangle after it, written from
// the picking rules alone (no foreseen crossings, no ceilings, no engines).
// Header-only: its users link quillmere_core.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "pick/pick.h"
#include "primitives/exact_fma.h"
#include "primitives/Primitives.h"

namespace pick_reference {

// What the serial walk did besides its result.
struct SerialTrace {
    std::uint64_t passes = 0;        // passes past the end test
    std::uint64_t vertex_returns = 0; // passes that came back to the position of one pass ago
};

// Everything after clipping, step by step: degeneracy test, grid set-up, the
// walk (end test first; next grid line per axis, the end when strictly
// nearer; the crossing that comes first, a tie to x; the other coordinate
// onto the ray with a correctly rounded fma; the height test), the cell of
// the last piece and the two triangle tests. With the picker's own rules where
// the steps leave a choice: grids it cannot walk give nothing; a pass that
// moves nothing ends the walk; a return to the position of one pass ago goes
// on from the vertex; 2 (columns + rows + 2) passes at most; the cell clamped
// into the grid.
inline PickResult serial_pick_along(const Primitives::HeightMap& map, const Primitives::Ray& segment,
                                    SerialTrace* trace = nullptr) {
    PickResult result;
    if (map.rows < 2 || map.columns < 2 || map.rows > (1u << 24) || map.columns > (1u << 24) ||
        map.heights.size() < std::uint64_t(map.rows) * map.columns) {
        return result;
    }
    if (Primitives::is_degenerate(segment, 1e-5f)) return result;

    const float x0 = map.x_to_index(segment.origin.x);
    const float z0 = map.z_to_index(segment.origin.z);
    const float x1 = map.x_to_index(segment.origin.x + segment.direction.x);
    const float z1 = map.z_to_index(segment.origin.z + segment.direction.z);
    const float dx = x1 - x0;
    const float dz = z1 - z0;
    const auto step = [](float d) { return d > 0.0f ? 1.0f : (d == 0.0f ? 0.0f : -1.0f); };
    const float kx = step(dx);
    const float kz = step(dz);
    const auto finite = [](float v) { return std::fabs(v) <= FLT_MAX; };

    float px = x0, pz = z0, qx = x0, qz = z0;
    float before_x = NAN, before_z = NAN;
    const std::uint64_t limit = 2 * (std::uint64_t(map.columns) + map.rows + 2);
    bool met = false;
    for (std::uint64_t pass = 0; pass < limit && !met; ++pass) {
        if (std::fabs(px - x1) < 1e-5f && std::fabs(pz - z1) < 1e-5f) return result;
        if (trace != nullptr) ++trace->passes;
        const float bx = kx < 0.0f ? std::ceil(px) + kx : std::floor(px) + kx;
        qx = std::fabs(x1 - px) < std::fabs(bx - px) ? x1 : bx;
        const float bz = kz < 0.0f ? std::ceil(pz) + kz : std::floor(pz) + kz;
        qz = std::fabs(z1 - pz) < std::fabs(bz - pz) ? z1 : bz;
        const float tx = (qx - x0) / dx;
        const float tz = (qz - z0) / dz;
        float t = 0.0f;
        const bool along_z = finite(tz) && (!finite(tx) || tz < tx);
        if (along_z) {
            t = tz;
            qx = Primitives::exact_fma(t, dx, x0);
        } else {
            t = tx;
            qz = Primitives::exact_fma(t, dz, z0);
        }
        const float ray_y = Primitives::exact_fma(t, segment.direction.y, segment.origin.y);
        const float ground = map.height_at(map.index_to_x(qx), map.index_to_z(qz));
        if (ground >= ray_y) {
            met = true;
        } else if (qx == px && qz == pz) {
            return result;
        } else if (qx == before_x && qz == before_z) {
            if (trace != nullptr) ++trace->vertex_returns;
            if (along_z) {
                pz = qz;
            } else {
                px = qx;
            }
        } else {
            before_x = px;
            before_z = pz;
            px = qx;
            pz = qz;
        }
    }
    if (!met) return result;

    const glm::vec4 rect = Primitives::left_top_right_bottom({px, pz}, {qx, qz});
    const float lows[2] = {rect.x, rect.y};
    const std::uint32_t counts[2] = {map.columns, map.rows};
    glm::uvec2 cell(0u, 0u);
    for (int a = 0; a < 2; ++a) {
        float whole = 0.0f;
        const float fraction = std::modf(lows[a], &whole);
        if (!(std::fabs(fraction) < 1.1920929e-7f)) whole = std::floor(lows[a]);
        if (!finite(whole)) return result;
        const double clamped = std::fmin(std::fmax(double(whole), 0.0), double(counts[a]) - 2.0);
        cell[a] = std::uint32_t(std::int64_t(clamped));
    }
    Primitives::Triangle first;
    Primitives::Triangle second;
    map.get_triangles(cell, &first, &second);
    float t_hit = INFINITY;
    result.met_terrain = true;
    result.cell = cell;
    result.triangle = Primitives::ray_triangle_intersect(segment, first, &t_hit)    ? 0
                      : Primitives::ray_triangle_intersect(segment, second, &t_hit) ? 1
                                                                                   : 2;
    return result;
}

} // namespace pick_reference
