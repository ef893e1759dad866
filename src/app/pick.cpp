#include "app/pick.h"
#include "app/pick_walk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// The window the eye-space direction assumes; fixed, never read from the window.
constexpr float inverse_width = 0.0009765625f; // 1 / 1024, exact
constexpr float height_pixels = 600.0f;

// A clipped segment shorter than this on every axis has no usable direction.
constexpr float degenerate_epsilon = 1e-5f;
// Grid distance at which the walk counts as having reached the segment's end.
constexpr float end_tolerance = 1e-5f;
// A fraction this small (2^-23) counts as none when a grid position becomes a
// cell, so that a value a hair below a grid line lands on that line's cell.
constexpr float cell_fraction_epsilon = 1.1920929e-7f;

// Grid sides up to 2^24 are whole floats, which the height lookup's cell
// clamp (float(rows) - 2) relies on to stay inside the samples.
constexpr std::uint32_t float_exact_count = 1u << 24;

// The block ceilings hold for a lookup whose cell lies within one of the
// walk's position. The lookup goes from grid to world and back (a multiply
// and a divide by the scale), which keeps its index within a quarter cell of
// the walk's on grids the blocks are built for, as long as neither product
// overflows nor underflows: scales of 2^-60 to 2^60.
constexpr float smallest_block_scale = 0x1p-60f;
constexpr float largest_block_scale = 0x1p60f;

// Every fused multiply-add of the walk: one rounding, so a position moved onto
// the ray does not depend on whether the compiler would have fused.
inline float fused(float a, float b, float c) {
    return std::fma(a, b, c);
}

bool is_finite(float value) {
    return std::fabs(value) <= FLT_MAX;
}

// +1, 0 or -1 by the sign of a grid delta; a NaN delta gives -1.
float step_of(float delta) {
    if (delta > 0.0f) return 1.0f;
    if (delta == 0.0f) return 0.0f;
    return -1.0f;
}

// Where the piece from p ends along one axis: the next grid line in the step
// direction, or the segment's end when that is strictly nearer (a tie gives
// the grid line).
inline float next_crossing(float p, float step, float end) {
    const float line = step < 0.0f ? std::ceil(p) + step : std::floor(p) + step;
    return std::fabs(end - p) < std::fabs(line - p) ? end : line;
}

bool grid_can_be_walked(const Primitives::HeightMap& map) {
    return map.rows >= 2 && map.columns >= 2 && map.rows <= float_exact_count &&
           map.columns <= float_exact_count &&
           map.heights.size() >= static_cast<std::uint64_t>(map.rows) * map.columns;
}

bool scale_keeps_blocks(float scale) {
    const float magnitude = std::fabs(scale);
    return magnitude >= smallest_block_scale && magnitude <= largest_block_scale;
}

// The cell index of the smaller grid position of a piece. A fraction below
// 2^-23 is dropped (so -1e-8 gives 0, not -1), otherwise the value is floored.
// The index is then held inside [0, count - 2]: a piece on the grid's last line
// (index count - 1), or rounding a hair outside the grid, still names the
// cell beside it, which is the only one the highlight and get_triangles can
// address. Returns false for a value that names no cell (not finite).
bool to_cell_index(float value, std::uint32_t count, std::uint32_t* index) {
    float whole = 0.0f;
    const float fraction = std::modf(value, &whole);
    if (!(std::fabs(fraction) < cell_fraction_epsilon)) {
        whole = std::floor(value);
    }
    if (!is_finite(whole)) {
        return false;
    }
    const double last = static_cast<double>(count) - 2.0;
    const double clamped = std::fmin(std::fmax(static_cast<double>(whole), 0.0), last);
    *index = static_cast<std::uint32_t>(static_cast<std::int64_t>(clamped));
    return true;
}

// The sample at the corner (ix, iz) of the cell the height lookup at grid
// position (u, v) reads, found as the lookup finds it.
std::uint32_t corner_sample(const Primitives::HeightMap& map, float u, float v) {
    const float column = std::min(std::floor(map.x_to_index(map.index_to_x(u))), float(map.columns) - 2.0f);
    const float row = std::min(std::floor(map.z_to_index(map.index_to_z(v))), float(map.rows) - 2.0f);
    return static_cast<std::uint32_t>(column) + static_cast<std::uint32_t>(row) * map.columns;
}

// The crossing a walk takes next along one axis, the segment parameter there,
// and the crossing foreseen after it (the next line on, one step further),
// whose parameter is divided out one crossing ahead.
struct AxisAhead {
    float crossing = 0.0f;
    float t = 0.0f;
    float following = 0.0f;
    float t_following = 0.0f;
};

inline void take_crossing(AxisAhead* axis, float crossing, float start, float delta, float step) {
    axis->crossing = crossing;
    axis->t = (crossing - start) / delta;
    axis->following = crossing + step;
    axis->t_following = (axis->following - start) / delta;
}

// After crossing a grid line the walk stands on it, so its next crossing on
// that axis is the line one step on: no floor needed to know it.
inline void step_on(AxisAhead* axis, float start, float delta, float step) {
    axis->crossing = axis->following;
    axis->t = axis->t_following;
    axis->following += step;
    axis->t_following = (axis->following - start) / delta;
}

inline Primitives::Ray make_camera_ray(const Scene& scene, float x, float y) {
    // NOTE: x is scaled by aspect, not by projection[0][0]; only the vertical
    // focal length comes from the projection.
    const float ex = (2.0f * x * inverse_width - 1.0f) * scene.aspect;
    const float ey = 1.0f - 2.0f * y / height_pixels;
    const float ez = -scene.projection[1][1];

    // The view is rigid, so its rotation's inverse is its transpose and the
    // camera sits at -R^T t.
    const glm::mat4& v = scene.view;
    glm::vec3 direction(0.0f);
    glm::vec3 origin(0.0f);
    for (int i = 0; i < 3; ++i) {
        direction[i] = v[i][0] * ex + v[i][1] * ey + v[i][2] * ez;
        origin[i] = -(v[i][0] * v[3][0] + v[i][1] * v[3][1] + v[i][2] * v[3][2]) + v[i][3] * v[3][3];
    }
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const float inverse_length = 1.0f / length;
    direction *= inverse_length;
    return {origin, direction};
}

// The walk, defined pass by pass as the plain serial walk (each pass: the end
// test; the next grid line on each axis from p, or the end when strictly
// nearer; the crossing that comes first, a tie to x; the other coordinate
// moved onto the ray; the height test), and run so that no floor and no
// divide sit between one pass and the next:
//  - After a pass the state is the crossed line alone (its t, the moved
//    coordinate and the heights follow from it), so the next crossing on that
//    axis is the line one step on and its t is divided a crossing ahead; the
//    other axis keeps its crossing. The serial rule is still evaluated from p
//    on every pass, off the chain, and where it disagrees (near vertices and
//    the end) its crossings are taken, divided afresh.
//  - A pass whose ray height exceeds its block's ceiling fails the height
//    test without reading a sample.
// Both change only what is computed, never a pass's outcome.
__attribute__((always_inline)) inline PickResult walk_segment(const Primitives::HeightMap& map,
                                                              const Primitives::Ray& segment, WalkCounts* counts,
                                                              std::vector<std::uint32_t>* samples_read) {
    PickResult result;
    // A grid without a single cell, or without all of its samples, has nothing
    // to walk and nothing the height lookup may read; nor has one whose sides
    // a float cannot count exactly.
    if (!grid_can_be_walked(map) || Primitives::is_degenerate(segment, degenerate_epsilon)) {
        return result; // or the segment missed the box, or met it in a single point
    }

    // --- To grid coordinates -----------------------------------------------
    // x_to_index and z_to_index clamp, so every grid position below is finite.
    const float end_x = segment.origin.x + segment.direction.x;
    const float end_z = segment.origin.z + segment.direction.z;
    const float x0 = map.x_to_index(segment.origin.x);
    const float z0 = map.z_to_index(segment.origin.z);
    const float x1 = map.x_to_index(end_x);
    const float z1 = map.z_to_index(end_z);
    const float dx = x1 - x0;
    const float dz = z1 - z0;
    const float kx = step_of(dx);
    const float kz = step_of(dz);

    const float* ceilings = usable_blocks(map);
    if (!scale_keeps_blocks(map.scale.x) || !scale_keeps_blocks(map.scale.z)) {
        ceilings = nullptr;
    }
    // Up to here a lookup reads no extrapolated height (see HeightBlocks).
    const float last_block_x = float(map.columns) - 2.0f;
    const float last_block_z = float(map.rows) - 2.0f;
    const std::uint32_t blocks_across = map.blocks.across;
    constexpr std::uint32_t block_shift = Primitives::HeightBlocks::cells_shift;

    // --- Walk cell by cell ---------------------------------------------------
    // p and q are grid positions; t is q's parameter on the segment. Each pass
    // crosses one grid line or reaches the end; rounding can make a pass cross
    // again a line just crossed where two lines meet, so twice the lines the
    // segment can cross bounds every walk that ends. The bound is only a
    // backstop: a pass that moves nothing is recognised below.
    const std::uint64_t max_passes = 2 * (static_cast<std::uint64_t>(map.columns) + map.rows + 2);
    float px = x0;
    float pz = z0;
    float qx = x0;
    float qz = z0;
    float before_x = NAN; // the position p held one pass ago; none yet
    float before_z = NAN;
    AxisAhead ax;
    AxisAhead az;
    take_crossing(&ax, next_crossing(px, kx, x1), x0, dx, kx);
    take_crossing(&az, next_crossing(pz, kz, z1), z0, dz, kz);
    std::uint64_t walked = 0;
    std::uint64_t lookups = 0;
    std::uint64_t recomputed = 0;
    bool met_terrain = false;
    for (std::uint64_t pass = 0; pass < max_passes; ++pass) {
        if (std::fabs(px - x1) < end_tolerance && std::fabs(pz - z1) < end_tolerance) {
            break; // reached the end above the terrain all the way
        }
        ++walked;

        // The axis crossed first keeps its grid line; the other coordinate is
        // moved onto the ray. A tie goes to x; a zero delta gives an infinity
        // or a NaN, never chosen.
        const bool along_z = is_finite(az.t) && (!is_finite(ax.t) || az.t < ax.t);
        const float t = along_z ? az.t : ax.t;
        qx = along_z ? fused(t, dx, x0) : ax.crossing;
        qz = along_z ? az.crossing : fused(t, dz, z0);

        const float ray_height = fused(t, segment.direction.y, segment.origin.y);
        bool above_block = false;
        if (ceilings != nullptr && qx >= 0.0f && qz >= 0.0f && qx <= last_block_x && qz <= last_block_z) {
            const std::uint32_t block = (static_cast<std::uint32_t>(qx) >> block_shift) +
                                        (static_cast<std::uint32_t>(qz) >> block_shift) * blocks_across;
            above_block = ray_height > ceilings[block];
        }
        if (!above_block) {
            ++lookups;
            if (samples_read != nullptr) samples_read->push_back(corner_sample(map, qx, qz));
            const float terrain_height = map.height_at(map.index_to_x(qx), map.index_to_z(qz));
            // Equality stops the walk; a NaN in either height does not.
            if (terrain_height >= ray_height) {
                met_terrain = true;
                break;
            }
        }
        // The walk's state is p alone, so a pass that ends where it began
        // would repeat for ever. That is how a walk settles at its end when
        // the coordinate moved onto the ray lands a float step beside the end:
        // at large grid indices one float step exceeds the end tolerance.
        if (qx == px && qz == pz) {
            break;
        }
        // Where the segment passes within rounding of a grid vertex, each of
        // the two crossings there can land a float step short of the other's
        // line, and the walk would go back and forth between them until the
        // bound, missing the terrain beyond. Both have been tested: go on
        // from the vertex, where the two lines meet.
        if (qx == before_x && qz == before_z) {
            if (along_z) {
                pz = qz;
            } else {
                px = qx;
            }
            ++recomputed;
            take_crossing(&ax, next_crossing(px, kx, x1), x0, dx, kx);
            take_crossing(&az, next_crossing(pz, kz, z1), z0, dz, kz);
            continue;
        }
        before_x = px;
        before_z = pz;
        px = qx;
        pz = qz;

        if (along_z) {
            step_on(&az, z0, dz, kz);
        } else {
            step_on(&ax, x0, dx, kx);
        }
        const float exact_x = next_crossing(px, kx, x1);
        const float exact_z = next_crossing(pz, kz, z1);
        if (__builtin_expect(exact_x != ax.crossing || exact_z != az.crossing, 0)) {
            ++recomputed;
            take_crossing(&ax, exact_x, x0, dx, kx);
            take_crossing(&az, exact_z, z0, dz, kz);
        }
    }
    if (counts != nullptr) {
        counts->passes += walked;
        counts->lookups += lookups;
        counts->recomputed += recomputed;
    }
    if (!met_terrain) {
        return result;
    }

    // The piece from p to q lies in the cell of its smaller corner, so a piece
    // walked in the negative direction gets the cell on its far side.
    const glm::vec4 rect = Primitives::left_top_right_bottom({px, pz}, {qx, qz});
    glm::uvec2 cell(0u, 0u);
    if (!to_cell_index(rect.x, map.columns, &cell.x) || !to_cell_index(rect.y, map.rows, &cell.y)) {
        return result;
    }

    // --- Test the cell's two triangles ---------------------------------------
    Primitives::Triangle first;
    Primitives::Triangle second;
    map.get_triangles(cell, &first, &second);
    // The test has no range on its parameter: a hit anywhere on the segment's
    // line counts, and the parameter is not used.
    float t_hit = INFINITY;
    result.met_terrain = true;
    result.cell = cell;
    if (Primitives::ray_triangle_intersect(segment, first, &t_hit)) {
        result.triangle = 0;
    } else if (Primitives::ray_triangle_intersect(segment, second, &t_hit)) {
        result.triangle = 1;
    }
    return result;
}

// Picking runs on every click and its cost is the walk's arithmetic. Where the
// loader can choose between copies of a function (x86-64 Linux with GCC), a
// second copy for x86-64-v3 CPUs makes each floor, ceil and fma one
// instruction instead of a library call. Both copies give the same bits: the
// three are exact or correctly rounded either way, and contraction of other
// operations stays off.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define PICK_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define PICK_CLONES
#endif

} // namespace

Primitives::Ray camera_ray(const Scene& scene, float x, float y) {
    return make_camera_ray(scene, x, y);
}

PICK_CLONES PickResult pick_along(const Primitives::HeightMap& map, const Primitives::Ray& segment,
                                  WalkCounts* counts, std::vector<std::uint32_t>* samples_read) {
    return walk_segment(map, segment, counts, samples_read);
}

PICK_CLONES void pick(float x, float y, Scene* scene) {
    scene->picked_triangle = no_triangle;
    const Primitives::HeightMap& map = scene->height_map;

    // --- Ray through the cursor, clipped to the box ----------------------------
    const Primitives::Ray segment =
        Primitives::clip_ray(make_camera_ray(*scene, x, y), map.bounds_min, map.bounds_max);

    // --- Walk the grid and test the cell it stops in ---------------------------
    const PickResult result = walk_segment(map, segment, nullptr, nullptr);
    if (result.met_terrain) {
        scene->picked_triangle = result.triangle;
        scene->picked_cell = result.cell;
    }
}
