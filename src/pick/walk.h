// What every engine of the walk shares: the walk's fixed quantities
// (WalkSetup), where it stands (WalkState), and the serial rule's small
// pieces (the next crossing on an axis, the height test with the ceilings).
// Included by pick.cpp and the engine headers it includes, which make one
// translation unit: the compiler's per-CPU copies of the walk then call one
// another directly and take these pieces in whole.
#pragma once

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pick/ceilings.h"
#include "pick/pick.h"
#include "primitives/always_inline.h"
#include "primitives/exact_fma.h"
#include "primitives/Primitives.h"

namespace picking {

// Grid distance at which the walk counts as having reached the segment's end.
constexpr float end_tolerance = 1e-5f;

// The plain-pass loop and the march hold both axes, or eight lines, in the
// lanes of one vector, written with GCC's and clang's vector extensions.
// Other compilers, and builds configured with QUILLMERE_PORTABLE_PICK (the
// test command builds and tests one, so that this path is compiled and
// checked), walk every pass with the serial pass: the same results, slower.
// NOTE: the vector engines need __builtin_shufflevector, which clang and
// GCC 12 on have; an older GCC builds the portable path, which the test
// command builds and tests too.
#if (defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)) && !defined(QUILLMERE_PORTABLE_PICK)
#define PICK_VECTOR_ENGINES 1
#else
#define PICK_VECTOR_ENGINES 0
#endif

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

// Every fused multiply-add of the walk: one rounding, so a position moved onto
// the ray does not depend on whether the compiler would have fused.
QUILLMERE_ALWAYS_INLINE inline float fused(float a, float b, float c) {
    return Primitives::exact_fma(a, b, c);
}

// Neither infinite nor NaN, without a library call.
QUILLMERE_ALWAYS_INLINE inline bool is_finite(float value) {
    return std::fabs(value) <= FLT_MAX;
}

// +1, 0 or -1 by the sign of a grid delta; a NaN delta gives -1. The signs
// change from one click to the next, so this and the step-dependent choices
// below are selects rather than branches, which would mispredict.
QUILLMERE_ALWAYS_INLINE inline float step_of(float delta) {
    return float(delta > 0.0f) - float(!(delta >= 0.0f));
}

// Where the piece from p ends along one axis: the next grid line in the step
// direction, or the segment's end when that is strictly nearer (a tie gives
// the grid line).
QUILLMERE_ALWAYS_INLINE inline float next_crossing(float p, float step, float end) {
    // floor(p) + step, or ceil(p) + step = -floor(-p) + step going down.
    const float sign = std::copysign(1.0f, step);
    const float line = sign * std::floor(sign * p) + step;
    return std::fabs(end - p) < std::fabs(line - p) ? end : line;
}

// The sample at the corner (ix, iz) of the cell the height lookup at grid
// position (u, v) reads, found as the lookup finds it.
inline std::uint32_t corner_sample(const Primitives::HeightMap& map, float u, float v) {
    const float column = std::min(std::floor(map.x_to_index(map.index_to_x(u))), float(map.columns) - 2.0f);
    const float row = std::min(std::floor(map.z_to_index(map.index_to_z(v))), float(map.rows) - 2.0f);
    return static_cast<std::uint32_t>(column) + static_cast<std::uint32_t>(row) * map.columns;
}

// The terrain's height at grid position (u, v), as the walk's height test reads it.
QUILLMERE_ALWAYS_INLINE inline float lookup_height(const Primitives::HeightMap& map, float u, float v) {
    return map.height_at(map.index_to_x(u), map.index_to_z(v));
}

// Counts a lookup at (u, v), and records its corner sample where asked to.
QUILLMERE_ALWAYS_INLINE inline void note_lookup(const Primitives::HeightMap& map, float u, float v,
                                                std::vector<std::uint32_t>* samples_read, std::uint64_t* lookups) {
    ++*lookups;
    if (samples_read != nullptr) samples_read->push_back(corner_sample(map, u, v));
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

// The serial rule's crossing from p along one axis, every t divided afresh.
QUILLMERE_ALWAYS_INLINE inline AxisAhead exact_crossing(float p, float start, float delta, float step, float end) {
    AxisAhead axis;
    axis.crossing = next_crossing(p, step, end);
    axis.t = (axis.crossing - start) / delta;
    axis.following = axis.crossing + step;
    axis.t_following = (axis.following - start) / delta;
    return axis;
}

// The axis's state for the given crossing: the foreseen one's t where it is
// that crossing, the divide otherwise; the following line divided afresh
// unless foreseen already holds it.
QUILLMERE_ALWAYS_INLINE inline AxisAhead take_crossing(float crossing, const AxisAhead& foreseen, float start,
                                                              float delta, float step) {
    AxisAhead axis;
    axis.crossing = crossing;
    axis.t = crossing == foreseen.crossing ? foreseen.t : (crossing - start) / delta;
    axis.following = crossing + step;
    axis.t_following = axis.following == foreseen.following ? foreseen.t_following
                                                            : (axis.following - start) / delta;
    return axis;
}

// What stays fixed along one walk, in grid coordinates.
struct WalkSetup {
    float x0 = 0.0f, z0 = 0.0f; // start
    float x1 = 0.0f, z1 = 0.0f; // end
    float dx = 0.0f, dz = 0.0f; // end - start
    float kx = 0.0f, kz = 0.0f; // steps
    bool x_major = false;       // |dx| >= |dz|: x is the axis a march steps along
    float origin_y = 0.0f;      // the segment's height at t = 0 ...
    float direction_y = 0.0f;   // ... and its rise to t = 1
    std::uint64_t max_passes = 0;
    const float* ceilings = nullptr; // the fine block ceilings, or null when the walk uses none
    std::uint32_t blocks_across = 0;
    const Primitives::HeightMap* map = nullptr;
    // Where each lookup's corner sample is recorded, or null.
    std::vector<std::uint32_t>* samples_read = nullptr;
    const float* coarse_ceilings = nullptr; // the coarse blocks', when ceilings is not null
    std::uint32_t coarse_across = 0;
    float last_block_x = 0.0f; // up to here a lookup reads no extrapolated height
    float last_block_z = 0.0f;
    float lookup_margin = 0.0f; // the blocks', when ceilings is not null
    PickEngines engines = PickEngines::all;
};

// Where a walk stands: p, the p of one pass ago, and the next crossing on
// each axis as the serial rule gives it from p.
struct WalkState {
    float px = 0.0f, pz = 0.0f;
    float before_x = NAN, before_z = NAN;
    AxisAhead ax, az;
    std::uint64_t pass = 0;
    std::uint64_t marched = 0; // passes taken by marching
    std::uint64_t lookups = 0; // passes that read the terrain's height
    // The last pass moved p on as a plain pass does (not the first pass, not
    // a return to a vertex), so that "before" is the p of one pass ago.
    bool plain_step = false;
    // A plain pass met the terrain at q, from p.
    bool met_terrain = false;
    float qx = 0.0f, qz = 0.0f;
};

// The pass's ray height exceeds the ceiling of the block q lies in, so the
// lookup there is below the ray: the height test fails without reading.
QUILLMERE_ALWAYS_INLINE inline bool above_block(const WalkSetup& setup, float qx, float qz, float ray_height) {
    constexpr std::uint32_t shift = Ceilings::cells_shift;
    const bool in_blocks = (qx >= 0.0f) & (qz >= 0.0f) & (qx <= setup.last_block_x) & (qz <= setup.last_block_z);
    // Clamped first (NaN to 0), so that the index is one of the table's
    // whatever q holds; in_blocks decides whether it counts.
    const float bx = qx > 0.0f ? std::min(qx, setup.last_block_x) : 0.0f;
    const float bz = qz > 0.0f ? std::min(qz, setup.last_block_z) : 0.0f;
    const std::uint32_t block =
        (static_cast<std::uint32_t>(bx) >> shift) + (static_cast<std::uint32_t>(bz) >> shift) * setup.blocks_across;
    return in_blocks & (ray_height > setup.ceilings[block]);
}

// Whether the lookup at grid position (u, v) reaches the ray's height, where
// the walk has blocks. The height read straight at (u, v), without the
// lookup's round trip through world coordinates (whose two divides would lie
// on the way to the pass's outcome), is within the blocks' lookup margin of
// the lookup's, so only a ray that close to it needs the lookup itself.
QUILLMERE_ALWAYS_INLINE inline bool meets_terrain(const WalkSetup& setup, float u, float v, float ray_height) {
    assert(u >= 0.0f && u <= float(setup.map->columns) - 1.0f && v >= 0.0f && v <= float(setup.map->rows) - 1.0f);
    const float near = setup.map->height_at_index(u, v);
    if (near - setup.lookup_margin >= ray_height) return true;
    if (near + setup.lookup_margin < ray_height) return false;
    return lookup_height(*setup.map, u, v) >= ray_height;
}

// Whether a crossing lies strictly before the end along its axis, for a step
// of +1 or -1 (the products by the step are exact).
QUILLMERE_ALWAYS_INLINE inline bool crossing_before_end(float crossing, float step, float end) {
    return crossing * step < end * step;
}

// Whether an end lies where plain passes can go on once the serial rule has
// made it its axis's crossing (no grid line left before it): at 1 or more,
// so that the rule's two distances from the moved coordinate, on either side
// of the end's cell, are exact differences, and not on a grid line.
QUILLMERE_ALWAYS_INLINE inline bool end_between_lines(float end) {
    return end >= 1.0f && end != std::floor(end);
}

// Whether an axis's crossing is its end, and that end lies between lines.
QUILLMERE_ALWAYS_INLINE inline bool crossing_is_end_between_lines(float crossing, float end) {
    return crossing == end && end_between_lines(end);
}

// For an axis that a plain pass does not cross, the serial rule keeps its
// crossing while the moved coordinate lies from crossing - kept_span (along
// the axis) up to, not onto, the crossing: 1 before a grid line, and where
// the axis has no line left before the end (its crossing is the end), the
// end's distance from the line before it. Either difference is exact.
QUILLMERE_ALWAYS_INLINE inline float kept_span(float crossing, float step, float end) {
    if (!crossing_is_end_between_lines(crossing, end)) return 1.0f;
    return step > 0.0f ? end - std::floor(end) : std::ceil(end) - end;
}

} // namespace picking
