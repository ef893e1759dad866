// The picker's driver: a click read as its steps (the ray through the
// cursor, its clip to the terrain's box, the walk to grid coordinates and
// cell by cell, the cell of the last piece, its two triangles). The walk is
// the serial walk (serial_pass.h), run by three engines that change only what
// is computed, never a pass's outcome; pick/exactness.md says why.
#include "pick/pick.h"

#include "pick/march.h"
#include "pick/plain_passes.h"
#include "pick/serial_pass.h"
#include "pick/walk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

using namespace picking;

const bool pick_vector_engines_built = PICK_VECTOR_ENGINES != 0;

namespace {

// A clipped segment shorter than this on every axis has no usable direction.
constexpr float degenerate_epsilon = 1e-5f;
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

bool grid_can_be_walked(const Primitives::HeightMap& map) {
    return map.rows >= 2 && map.columns >= 2 && map.rows <= float_exact_count &&
           map.columns <= float_exact_count &&
           map.heights.size() >= static_cast<std::uint64_t>(map.rows) * map.columns;
}

bool scale_keeps_blocks(float scale) {
    const float magnitude = std::fabs(scale);
    return magnitude >= smallest_block_scale && magnitude <= largest_block_scale;
}

// The index is then held inside [0, count - 2]: a piece on the grid's last line
// (index count - 1), or rounding a hair outside the grid, still names the
// cell beside it, which is the only one the highlight and get_triangles can
// address. Returns false for a value that names no cell (not finite).
// The fraction is value less its truncation, which a float holds exactly (an
// infinity or a NaN gives a NaN fraction, then a whole part that is not
// finite), so no library call is needed on every click.
bool to_cell_index(float value, std::uint32_t count, std::uint32_t* index) {
    float whole = std::trunc(value);
    const float fraction = value - whole;
    if (!(std::fabs(fraction) < cell_fraction_epsilon)) {
        whole = std::floor(value);
    }
    if (!is_finite(whole)) {
        return false;
    }
    const double last = static_cast<double>(count) - 2.0;
    const double low = std::max(static_cast<double>(whole), 0.0);
    const double clamped = std::min(low, last);
    *index = static_cast<std::uint32_t>(static_cast<std::int64_t>(clamped));
    return true;
}

// --- To grid coordinates ---------------------------------------------------
// The walk's fixed quantities for a segment that is not degenerate on a grid
// that can be walked. x_to_index and z_to_index clamp, so every grid
// position is finite.
QUILLMERE_ALWAYS_INLINE inline WalkSetup set_up_walk(const Primitives::HeightMap& map,
                                                     const Primitives::Ray& segment,
                                                     std::vector<std::uint32_t>* samples_read, PickEngines engines) {
    WalkSetup setup;
    setup.x0 = map.x_to_index(segment.origin.x);
    setup.z0 = map.z_to_index(segment.origin.z);
    setup.x1 = map.x_to_index(segment.origin.x + segment.direction.x);
    setup.z1 = map.z_to_index(segment.origin.z + segment.direction.z);
    setup.dx = setup.x1 - setup.x0;
    setup.dz = setup.z1 - setup.z0;
    setup.kx = step_of(setup.dx);
    setup.kz = step_of(setup.dz);
    setup.x_major = std::fabs(setup.dx) >= std::fabs(setup.dz);
    setup.origin_y = segment.origin.y;
    setup.direction_y = segment.direction.y;
    // Each pass crosses one grid line or reaches the end; rounding can make a
    // pass cross again a line just crossed where two lines meet, so twice the
    // lines the segment can cross bounds every walk that ends. The bound is
    // only a backstop: a pass that moves nothing is recognised.
    setup.max_passes = 2 * (static_cast<std::uint64_t>(map.columns) + map.rows + 2);
    const Ceilings* ceilings = current_ceilings(map);
    if (ceilings != nullptr && scale_keeps_blocks(map.scale.x) && scale_keeps_blocks(map.scale.z)) {
        setup.ceilings = ceilings->fine.data();
        setup.blocks_across = ceilings->across;
        setup.coarse_ceilings = ceilings->coarse.data();
        setup.coarse_across = ceilings->coarse_across;
        setup.lookup_margin = ceilings->lookup_margin;
    }
    setup.map = &map;
    setup.samples_read = samples_read;
    setup.last_block_x = float(map.columns) - 2.0f;
    setup.last_block_z = float(map.rows) - 2.0f;
    setup.engines = engines;
    return setup;
}

// --- Walk cell by cell -----------------------------------------------------
// The serial walk from the segment's start, each pass taken by the engine
// that can take it: plain passes and marches where try_plain_passes finds
// they can start, the serial pass otherwise. Returns how the last pass
// ended (stands_still also where the pass bound is reached), with q the
// point where it met the terrain; *state holds p, the start of that piece.
QUILLMERE_ALWAYS_INLINE inline PassEnd walk_cells(const WalkSetup& setup, WalkState* state, float* qx, float* qz,
                                                  std::uint64_t* serial_passes) {
    // p and q are grid positions; t is q's parameter on the segment.
    state->px = setup.x0;
    state->pz = setup.z0;
    state->ax = exact_crossing(state->px, setup.x0, setup.dx, setup.kx, setup.x1);
    state->az = exact_crossing(state->pz, setup.z0, setup.dz, setup.kz, setup.z1);
    // The first pass can be a plain pass too: there is no p of one pass ago
    // to come back to, and crossing a line moves p. Only a start already at
    // the end needs the serial pass's end test.
    state->plain_step =
        !(std::fabs(state->px - setup.x1) < end_tolerance && std::fabs(state->pz - setup.z1) < end_tolerance);
    *qx = state->px;
    *qz = state->pz;
    MarchSetup marching;
    while (true) {
        try_plain_passes(setup, state, &marching);
        if (state->met_terrain) {
            *qx = state->qx;
            *qz = state->qz;
            return PassEnd::met_terrain;
        }
        if (state->pass >= setup.max_passes) return PassEnd::stands_still;
        ++*serial_passes;
        ++state->pass;
        const PassEnd end = serial_pass(setup, state, qx, qz);
        if (end != PassEnd::walk_on) return end;
    }
}

// The whole pick along a clipped segment.
QUILLMERE_ALWAYS_INLINE inline PickResult pick_segment(const Primitives::HeightMap& map,
                                                       const Primitives::Ray& segment, WalkCounts* counts,
                                                       std::vector<std::uint32_t>* samples_read,
                                                       PickEngines engines) {
    PickResult result;
    // A grid without a single cell, or without all of its samples, has nothing
    // to walk and nothing the height lookup may read; nor has one whose sides
    // a float cannot count exactly.
    if (!grid_can_be_walked(map) || Primitives::is_degenerate(segment, degenerate_epsilon)) {
        return result; // or the segment missed the box, or met it in a single point
    }
    const WalkSetup setup = set_up_walk(map, segment, samples_read, engines);

    WalkState state;
    float qx = 0.0f;
    float qz = 0.0f;
    std::uint64_t serial_passes = 0;
    const PassEnd end = walk_cells(setup, &state, &qx, &qz, &serial_passes);
    if (counts != nullptr) {
        // The pass that found p at the end crossed nothing.
        const std::uint64_t no_crossing = end == PassEnd::at_end ? 1 : 0;
        counts->passes += state.pass - no_crossing;
        counts->lookups += state.lookups;
        counts->serial_passes += serial_passes - no_crossing;
        counts->marched_passes += state.marched;
    }
    if (end != PassEnd::met_terrain) {
        return result;
    }

    // --- The cell of the last piece ------------------------------------------
    // The piece from p to q lies in the cell of its smaller corner, so a piece
    // walked in the negative direction gets the cell on its far side.
    const glm::vec4 rect = Primitives::left_top_right_bottom({state.px, state.pz}, {qx, qz});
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

} // namespace

PICK_CLONES Primitives::Ray clip_segment(const Primitives::Ray& ray, const glm::vec3& min, const glm::vec3& max) {
    return Primitives::clip_ray(ray, min, max);
}

PICK_CLONES PickResult pick_along(const Primitives::HeightMap& map, const Primitives::Ray& segment,
                                  WalkCounts* counts, std::vector<std::uint32_t>* samples_read,
                                  PickEngines engines) {
    return pick_segment(map, segment, counts, samples_read, engines);
}

// A whole click in one copy: the camera ray, its clip and the walk.
PICK_CLONES void pick(float x, float y, Scene* scene) {
    scene->picked_triangle = no_triangle;
    const Primitives::HeightMap& map = scene->height_map;
    const Primitives::Ray segment = Primitives::clip_ray(camera_ray(*scene, x, y), map.bounds_min, map.bounds_max);
    const PickResult result = pick_segment(map, segment, nullptr, nullptr, PickEngines::all);
    if (result.met_terrain) {
        scene->picked_triangle = result.triangle;
        scene->picked_cell = result.cell;
    }
}
