#include "app/pick.h"
#include "app/pick_walk.h"
#include "primitives/exact_fma.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// The window the eye-space direction assumes; fixed, never read from the window.
constexpr float inverse_width = 1.0f / float(window_width); // exact: the width is a power of two
constexpr float height_pixels = float(window_height);
static_assert((window_width & (window_width - 1)) == 0, "1 / width is exact only for a power of two");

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

// The sample at the corner (ix, iz) of the cell the height lookup at grid
// position (u, v) reads, found as the lookup finds it.
std::uint32_t corner_sample(const Primitives::HeightMap& map, float u, float v) {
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
    const float* ceilings = nullptr; // block ceilings, or null when the map has none usable
    std::uint32_t blocks_across = 0;
    const Primitives::HeightMap* map = nullptr;
    // Where each lookup's corner sample is recorded, or null.
    std::vector<std::uint32_t>* samples_read = nullptr;
    const float* coarse_ceilings = nullptr; // the coarse blocks', when ceilings is not null
    std::uint32_t coarse_across = 0;
    float last_block_x = 0.0f; // up to here a lookup reads no extrapolated height
    float last_block_z = 0.0f;
    float lookup_margin = 0.0f; // the blocks', when ceilings is not null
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
QUILLMERE_ALWAYS_INLINE inline bool above_block(const WalkSetup& w, float qx, float qz, float ray_height) {
    constexpr std::uint32_t shift = Primitives::HeightBlocks::cells_shift;
    const bool in_blocks = (qx >= 0.0f) & (qz >= 0.0f) & (qx <= w.last_block_x) & (qz <= w.last_block_z);
    // Clamped first (NaN to 0), so that the index is one of the table's
    // whatever q holds; in_blocks decides whether it counts.
    const float bx = qx > 0.0f ? std::min(qx, w.last_block_x) : 0.0f;
    const float bz = qz > 0.0f ? std::min(qz, w.last_block_z) : 0.0f;
    const std::uint32_t block =
        (static_cast<std::uint32_t>(bx) >> shift) + (static_cast<std::uint32_t>(bz) >> shift) * w.blocks_across;
    return in_blocks & (ray_height > w.ceilings[block]);
}

// Whether the lookup at grid position (u, v) reaches the ray's height, where
// the walk has blocks. The height read straight at (u, v), without the
// lookup's round trip through world coordinates (whose two divides would lie
// on the way to the pass's outcome), is within the blocks' lookup margin of
// the lookup's, so only a ray that close to it needs the lookup itself.
QUILLMERE_ALWAYS_INLINE inline bool meets_terrain(const WalkSetup& w, float u, float v, float ray_height) {
    assert(u >= 0.0f && u <= float(w.map->columns) - 1.0f && v >= 0.0f && v <= float(w.map->rows) - 1.0f);
    const float near = w.map->height_at_index(u, v);
    if (near - w.lookup_margin >= ray_height) return true;
    if (near + w.lookup_margin < ray_height) return false;
    return lookup_height(*w.map, u, v) >= ray_height;
}

// Passes where nothing but the order of crossings happens: both steps are
// non-zero, every t is finite, and the pass's ray lies above its block or
// above the terrain's height there. Each such pass is a serial pass whose
// outcome is known without its checks:
//  - The state after crossing a line depends on that line alone, so the next
//    crossing on the crossed axis is the line one step on (no floor), its t
//    divided a crossing ahead; while that line lies strictly before the end,
//    the serial rule picks it, and the end test cannot pass (p is a whole
//    step from the end).
//  - The other axis keeps its crossing exactly when its moved coordinate
//    stays between the line before it and that crossing (floor or ceil of
//    it plus the step give the same line).
//  - A pass that crosses a new line neither stands still nor comes back to
//    the p of one pass ago.
// A pass for which any of this does not hold is left to the serial pass,
// uncommitted. Both axes are held in the lanes of one vector (x, z, and the
// same again), so that the crossing order, which follows the ray's slope and
// which no branch predictor can foresee, is taken without a branch. The
// sign of a float difference is exact, which makes the checks alike for
// both step directions. Where the compiler has no vector extensions, the
// serial pass walks every pass.
#if defined(__GNUC__)
#define PICK_PLAIN_PASSES 1
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));

QUILLMERE_ALWAYS_INLINE inline Lanes lanes_of(float x, float z) {
    return Lanes{x, z, x, z};
}

// The x and z lanes exchanged.
QUILLMERE_ALWAYS_INLINE inline Lanes exchanged(Lanes v) {
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(v, v, 1, 0, 3, 2);
#else
    return __builtin_shuffle(v, LaneMask{1, 0, 3, 2});
#endif
}

// The x lane's value in every lane.
QUILLMERE_ALWAYS_INLINE inline LaneMask x_everywhere(LaneMask v) {
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(v, v, 0, 0, 0, 0);
#else
    return __builtin_shuffle(v, LaneMask{0, 0, 0, 0});
#endif
}

// Lanes 0 and 1 of a, then lanes 0 and 1 of b.
QUILLMERE_ALWAYS_INLINE inline Lanes low_halves(Lanes a, Lanes b) {
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(a, b, 0, 1, 4, 5);
#else
    return __builtin_shuffle(a, b, LaneMask{0, 1, 4, 5});
#endif
}

// The walk's constants as the pass loop holds them, in registers.
struct PassConstants {
    // Only lanes 0 and 1 (x, z) decide anything; lane 2 of start and delta
    // carries the ray's height, so one fused multiply-add moves both
    // coordinates and gives the height.
    Lanes start, delta, step;
    // Compared after multiplying by the step (exact), so that one test holds
    // for both directions: a before b along the axis when a * k < b * k.
    Lanes end_along;
    Lanes zero, last_cell, step_up;
    // For an axis that is not crossed, the serial rule keeps its crossing
    // while the moved coordinate lies from crossing - low_gap (along the
    // axis) up to, not onto, the crossing: low_gap is 1 before a grid line,
    // and where the axis has no line left before the end (its crossing is
    // the end), the end's distance from the line before it. Either
    // difference is exact.
    Lanes low_gap;
};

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

QUILLMERE_ALWAYS_INLINE inline bool is_end_between_lines(float crossing, float end) {
    return crossing == end && end_between_lines(end);
}

QUILLMERE_ALWAYS_INLINE inline float low_gap(float crossing, float step, float end) {
    if (!is_end_between_lines(crossing, end)) return 1.0f;
    return step > 0.0f ? end - std::floor(end) : std::ceil(end) - end;
}

QUILLMERE_ALWAYS_INLINE inline Lanes low_gaps(const WalkSetup& w, const WalkState& s) {
    return lanes_of(low_gap(s.ax.crossing, w.kx, w.x1), low_gap(s.az.crossing, w.kz, w.z1));
}

QUILLMERE_ALWAYS_INLINE inline PassConstants pass_constants(const WalkSetup& w, const WalkState& s) {
    PassConstants c;
    c.start = Lanes{w.x0, w.z0, w.origin_y, w.origin_y};
    c.delta = Lanes{w.dx, w.dz, w.direction_y, w.direction_y};
    c.step = lanes_of(w.kx, w.kz);
    c.end_along = lanes_of(w.x1 * w.kx, w.z1 * w.kz);
    c.zero = lanes_of(0.0f, 0.0f);
    c.last_cell = lanes_of(w.last_block_x - 1.0f, w.last_block_z - 1.0f);
    c.step_up = lanes_of(w.kx > 0.0f ? 1.0f : 0.0f, w.kz > 0.0f ? 1.0f : 0.0f);
    c.low_gap = low_gaps(w, s);
    return c;
}

// Lines of a long march step (over the coarse blocks) and of a short one.
constexpr int march_long_lines = 32;
constexpr int march_short_lines = 8;

// Passes the pass loop makes before the march is tried again, at first; after
// each try that fails, twice as many, up to 64 times as many. A march that
// stepped ended where the ray came near the ceilings, so the terrain is
// often a few lines on, and each look back at the march costs a branch that
// no predictor foresees: sixteen passes pay better than four on long walks.
constexpr std::uint64_t march_retry_passes = 16;

// Passes the pass loop walks past a line near a vertex that the march left
// to it: that line, a minor line after it and the next major line.
constexpr std::uint64_t march_vertex_passes = 3;

QUILLMERE_ALWAYS_INLINE inline std::uint64_t retry_after_failure(std::uint64_t retry) {
    return std::min(retry * 2, march_retry_passes << 6);
}

// Whether a march could take its first step: the ray still clears the
// ceiling of the block the walk stands in (p) eight major lines on (a guess
// from the t of the next two major lines, which only saves a try that would
// fail; the march checks everything itself).
QUILLMERE_ALWAYS_INLINE inline bool march_looks_promising(const WalkSetup& w, float t, float t_following, float px,
                                                          float pz) {
    constexpr std::uint32_t shift = Primitives::HeightBlocks::cells_shift;
    const float t_ahead = t + float(march_short_lines) * (t_following - t);
    const float height_ahead = w.origin_y + t_ahead * w.direction_y;
    const float bx = px > 0.0f ? std::min(px, w.last_block_x) : 0.0f; // NaN to 0
    const float bz = pz > 0.0f ? std::min(pz, w.last_block_z) : 0.0f;
    const std::size_t block = (std::uint32_t(bx) >> shift) + std::size_t(std::uint32_t(bz) >> shift) * w.blocks_across;
    return height_ahead > w.ceilings[block];
}

QUILLMERE_ALWAYS_INLINE inline bool march_promising(const WalkSetup& w, const WalkState& s) {
    const AxisAhead& a = w.x_major ? s.ax : s.az;
    return march_looks_promising(w, a.t, a.t_following, s.px, s.pz);
}

// A walk that starts under the ceilings meets the terrain within a few cells,
// and on a terrain too large for a core's caches its lookups then wait on the
// memory, each behind the passes before it. So the cells along the segment
// where such walks meet the terrain most often, the 2nd to the 7th a major-axis
// line apart, are asked of the memory at once, before the passes reach them
// (of steep clicks that meet the terrain, nearly two in three meet it there).
// Only a hint: nothing is read.
constexpr int first_prefetched_cell = 2;
constexpr int prefetched_cells = 6;
constexpr int cell_lanes = 8; // positions computed, in one vector

typedef float CellLanes __attribute__((vector_size(4 * cell_lanes)));
typedef std::int32_t CellIndices __attribute__((vector_size(4 * cell_lanes)));
static_assert(prefetched_cells <= cell_lanes, "one vector of cells");

QUILLMERE_ALWAYS_INLINE inline void prefetch_first_cells(const WalkSetup& w, float px, float pz) {
    if (w.map->heights.size() < prefetch_from_samples) return;
    const float major = std::max(std::fabs(w.dx), std::fabs(w.dz));
    const float x_step = w.dx / major; // a NaN where the segment has no length: every cell is then cell 0
    const float z_step = w.dz / major;
    CellLanes k;
    for (int i = 0; i < cell_lanes; ++i) k[i] = float(first_prefetched_cell + i);
    // Held inside the cells (a NaN to 0), so that every address lies in the
    // samples; then whole floats below 2^24, which an int holds.
    const CellLanes u = px + k * x_step;
    const CellLanes v = pz + k * z_step;
    const CellLanes zero = CellLanes{} + 0.0f;
    const CellLanes last_x = zero + w.last_block_x;
    const CellLanes last_z = zero + w.last_block_z;
    const CellIndices cu = __builtin_convertvector(u > zero ? (u < last_x ? u : last_x) : zero, CellIndices);
    const CellIndices cv = __builtin_convertvector(v > zero ? (v < last_z ? v : last_z) : zero, CellIndices);
    const float* heights = w.map->heights.data();
    const std::size_t columns = w.map->columns;
    for (int i = 0; i < prefetched_cells; ++i) {
        const float* row = heights + std::size_t(cu[i]) + std::size_t(cv[i]) * columns;
        __builtin_prefetch(row);
        __builtin_prefetch(row + columns);
    }
}

// Plain passes from *state until one that is not plain or meets the terrain
// (false) or until the walk has made `limit` passes (true); with retry, from
// then on until the march looks worth a try. A plain pass that meets the
// terrain ends the walk there, as the serial pass would: that pass's end
// test fails (p is a start that is not at the end, or lies on the line the
// last pass crossed, a line or more before the end), and the ceiling of q's
// block, which it tests, bounds the lookup that met the ray, so it reads the
// same height.
QUILLMERE_ALWAYS_INLINE inline bool plain_pass_loop(const WalkSetup& w, const PassConstants& c,
                                                    std::uint64_t limit, WalkState* state, std::uint64_t* retry) {
    constexpr std::int32_t shift = Primitives::HeightBlocks::cells_shift;
    Lanes crossing = lanes_of(state->ax.crossing, state->az.crossing);
    Lanes t = lanes_of(state->ax.t, state->az.t);
    Lanes following = lanes_of(state->ax.following, state->az.following);
    // Divided a crossing before it is needed, so that no pass waits on its divide.
    Lanes t_following = lanes_of(state->ax.t_following, state->az.t_following);
    // (p x, p z, before x, before z)
    Lanes p_before = {state->px, state->pz, state->before_x, state->before_z};
    std::uint64_t pass = state->pass;
    std::uint64_t lookups = state->lookups;
    bool reached_limit = true;
    for (;; ++pass) {
        if (pass >= limit) {
            // With a march to go back to, only where it looks worth a try;
            // otherwise the loop goes on, and looks again twice as late.
            if (retry == nullptr || pass >= w.max_passes ||
                // Lanes picked by a select, not an index, so that t stays in a register.
                march_looks_promising(w, w.x_major ? t[0] : t[1], w.x_major ? t_following[0] : t_following[1],
                                      p_before[0], p_before[1])) {
                break;
            }
            *retry = retry_after_failure(*retry);
            limit = std::min(w.max_passes, pass + *retry);
        }
        // The serial rule's order (both t finite): z first only when tz < tx.
        const Lanes t_swapped = exchanged(t);
        const LaneMask z_first = x_everywhere(t_swapped < t);
        const LaneMask crossed = z_first ^ LaneMask{-1, 0, -1, 0}; // the lane of the crossed axis
        const Lanes t_pass = crossed ? t : t_swapped;             // the pass's t in every lane
        const float t_now = t_pass[0];
        Lanes moved;
        for (int i = 0; i < 4; ++i) moved[i] = fused(t_now, c.delta[i], c.start[i]);
        const Lanes q = crossed ? crossing : moved;
        const float ray_height = moved[2];

        // The crossed axis's next line lies strictly before the end; the
        // other axis's moved coordinate lies from the line before its
        // crossing up to, not onto, the crossing.
        const Lanes moved_along = moved * c.step;
        const Lanes crossing_along = crossing * c.step;
        const LaneMask inside = following * c.step < c.end_along;
        const LaneMask kept = (moved_along < crossing_along) & (moved_along >= crossing_along - c.low_gap);
        const LaneMask foreseen = crossed ? inside : kept;
        // The block is named by a grid index within one cell of q (q itself
        // on the crossed axis; on the other, the line below the moved
        // coordinate or the crossing above it, or an end between lines less
        // one step up), which the ceilings cover, and which depends only on
        // the crossings, not on this pass's t. Kept a cell further from the
        // grid's far edge than q must be, so that no lookup it stands for
        // extrapolates.
        const Lanes cell = crossed ? crossing : crossing - c.step_up;
        const LaneMask in_blocks = (cell >= c.zero) & (cell <= c.last_cell);
        const LaneMask block = __builtin_convertvector(in_blocks ? cell : c.zero, LaneMask) >> shift;
        const float ceiling = w.ceilings[std::uint32_t(block[0]) + std::uint32_t(block[1]) * w.blocks_across];
        const LaneMask go = foreseen & in_blocks;
        if ((go[0] & go[1]) == 0) {
            reached_limit = false;
            break;
        }
        if (!(ray_height > ceiling)) {
            // The ray may be at or below the terrain: look it up, as the
            // serial pass would. A pass that meets it ends the walk.
            note_lookup(*w.map, q[0], q[1], w.samples_read, &lookups);
            if (meets_terrain(w, q[0], q[1], ray_height)) {
                state->met_terrain = true;
                state->qx = q[0];
                state->qz = q[1];
                ++pass;
                reached_limit = false;
                break;
            }
        }

        p_before = low_halves(q, p_before);
        // Step on along the crossed axis: the divide for the line after next.
        const Lanes after = following + c.step;
        const Lanes t_after = (after - c.start) / c.delta;
        crossing = crossed ? following : crossing;
        t = crossed ? t_following : t;
        following = crossed ? after : following;
        t_following = crossed ? t_after : t_following;
    }
    state->pass = pass;
    state->lookups = lookups;
    state->px = p_before[0];
    state->pz = p_before[1];
    state->before_x = p_before[2];
    state->before_z = p_before[3];
    state->ax = {crossing[0], t[0], following[0], t_following[0]};
    state->az = {crossing[1], t[1], following[1], t_following[1]};
    return reached_limit;
}

// Marching: runs of plain passes taken many lines of the major axis (the one
// with the larger delta) at a time, without walking them. In exact
// arithmetic the walk's passes are the crossings of the x and the z lines in
// the order of their t; the computed t, positions and checks can differ from
// the exact ones only where the segment passes within a few float steps of a
// grid vertex. So where the segment keeps a rigorous margin from every
// vertex along a run of lines, every pass of the run is a plain pass whose
// outcome is known: its crossing is the exact next one, the other axis keeps
// its line, and the checks of the pass loop all pass when, in addition, the
// ray's lowest height along the run exceeds the ceilings of every block the
// run's passes name and the run ends strictly before the segment's end. The
// state after a run's last major line depends on that line alone, so it is
// computed as the pass across it computes it. The checks are in double,
// where the float walk's values are exact or within 2^-50 of them. A line
// inside the run that comes within the margin of a vertex can be taken too,
// where the walk's own float arithmetic shows that it crosses the two lines
// there by plain passes: it then crosses the same lines, in whichever order,
// and leaves the run's last line in the same state.
// Fractions of a minor coordinate in units of 2^-32, eight lines a vector.
typedef std::uint32_t Fractions __attribute__((vector_size(32)));
typedef std::uint64_t FractionWords __attribute__((vector_size(32)));

// The fraction of a value, modulo one, in units of 2^-32, truncated (a
// fraction that rounds to one gives 0).
QUILLMERE_ALWAYS_INLINE inline std::uint32_t fraction_units(double value) {
    return std::uint32_t(std::int64_t((value - std::floor(value)) * 0x1p32));
}

// A table of ceilings as a march step reads it.
struct CeilingTable {
    const float* ceilings;
    std::size_t stride_a, stride_b; // along the major and the minor axis
};

// Left unset but for `ready` until set_up_march fills it in: every walk has
// one, and most never march.
struct March {
    bool ready = false; // set up: once a walk, where it first marches
    bool x_major;
    // The float walk on the major (a) and minor (b) axis.
    float a0, b0, da, db, ka, kb;
    double change; // the minor coordinate's change from one major line to the next
    double slope;  // db / da
    double a1_along, b1_along; // the ends, times their steps
    float b1;                  // the minor axis's end
    // The minor axis's end lies between two lines, where the serial rule
    // keeps it as the crossing once no minor line is left before it.
    bool b1_between_lines;
    // The least distance from a whole number the exact minor coordinate at
    // each major line keeps: then the computed t of any two crossings differ
    // in the exact order, and each computed coordinate floors as the exact one.
    double margin;
    double height_slope;  // the ray's rise per major line
    double height_margin; // the most a pass's computed ray height falls below the exact one
    double last_cell_a, last_cell_b;
    CeilingTable blocks, coarse;
    // The fractions of k change in units of 2^-32 (modulo one), and the
    // fractions f that lie farther than the margin from a whole number:
    // f - far_low < far_span, modulo 2^32.
    Fractions fraction_offsets[march_long_lines / 8];
    std::uint32_t far_low, far_span;
};

// Where a march stands: after crossing major line `line - ka`.
struct MarchPosition {
    double line = 0.0;          // the next major line
    double b_before = 0.0;      // the minor coordinate at the line crossed last
    double b_second_last = 0.0; // and at the one before it
    double pending_b = 0.0;     // the next minor line
    std::uint64_t passes = 0;   // passes marched so far
};

// The march's constants for this walk.
PICK_CLONES __attribute__((noinline)) void set_up_march(const WalkSetup& w, March* m) {
    m->x_major = w.x_major;
    m->a0 = m->x_major ? w.x0 : w.z0;
    m->b0 = m->x_major ? w.z0 : w.x0;
    m->da = m->x_major ? w.dx : w.dz;
    m->db = m->x_major ? w.dz : w.dx;
    m->ka = m->x_major ? w.kx : w.kz;
    m->kb = m->x_major ? w.kz : w.kx;
    const float a1 = m->x_major ? w.x1 : w.z1;
    const float b1 = m->x_major ? w.z1 : w.x1;
    m->a1_along = double(a1) * m->ka;
    m->b1_along = double(b1) * m->kb;
    m->b1 = b1;
    m->b1_between_lines = end_between_lines(b1);
    m->slope = double(m->db) / double(m->da);
    m->change = double(m->ka) * m->slope;
    // A computed t lies within 2.0002 u of the exact one (u = 2^-24; t <= 1
    // plus a hair, two roundings), a computed coordinate within that times
    // its delta plus u times its size. 2^-21 is 8 u, 2^-22 is 4 u: twice
    // what ordering two crossings and flooring either coordinate need.
    const double reach = std::max(std::max(std::fabs(double(w.x0)), std::fabs(double(w.x1))),
                                  std::max(std::fabs(double(w.z0)), std::fabs(double(w.z1)))) + 1.0;
    m->margin = 0x1p-21 * std::fabs(double(m->db)) + 0x1p-22 * reach + 0x1p-120;
    m->height_slope = double(w.direction_y) / double(m->da);
    m->height_margin = 0x1p-21 * std::fabs(double(w.direction_y)) +
                       0x1p-22 * (std::fabs(double(w.origin_y)) + std::fabs(double(w.direction_y))) + 0x1p-120;
    m->last_cell_a = double(m->x_major ? w.last_block_x : w.last_block_z) - 1.0;
    m->last_cell_b = double(m->x_major ? w.last_block_z : w.last_block_x) - 1.0;
    m->blocks = {w.ceilings, m->x_major ? 1u : std::size_t(w.blocks_across),
                 m->x_major ? std::size_t(w.blocks_across) : 1u};
    m->coarse = {w.coarse_ceilings, m->x_major ? 1u : std::size_t(w.coarse_across),
                 m->x_major ? std::size_t(w.coarse_across) : 1u};
    // In fixed point a line's fraction is the start's, truncated, plus k
    // times the change's, truncated: within 33 units of 2^-32 of the double
    // value's for k < 32, and that within 2^-40 times the reach of the exact
    // one's. The test on them takes a margin wider by more than both.
    const std::uint32_t per_line = fraction_units(m->change);
    const Fractions first = Fractions{0, 1, 2, 3, 4, 5, 6, 7} * per_line;
    for (int j = 0; j < march_long_lines / 8; ++j) m->fraction_offsets[j] = first + std::uint32_t(8 * j) * per_line;
    const double far_margin = std::ceil((m->margin + 0x1p-26 + 0x1p-40 * reach) * 0x1p32);
    const std::uint32_t low = far_margin < 0x1p31 ? std::uint32_t(far_margin) : 0x80000000u;
    m->far_low = low + 1u;
    m->far_span = low < 0x80000000u ? 0xFFFFFFFFu - 2u * low : 0u; // none where the margin reaches one half
    m->ready = true;
}

// Whether a short step fits between the state's next major line and the end.
QUILLMERE_ALWAYS_INLINE inline bool march_fits(const WalkSetup& w, const WalkState& s) {
    const float k = w.x_major ? w.kx : w.kz;
    const float next_line = w.x_major ? s.ax.crossing : s.az.crossing;
    const float end = w.x_major ? w.x1 : w.z1;
    return (double(next_line) + march_short_lines * double(k)) * k < double(end) * k;
}

// The exact minor coordinate at major line `line`, within 2^-50 of it.
QUILLMERE_ALWAYS_INLINE inline double minor_at(const March& m, double line) {
    return double(m.b0) + (line - double(m.a0)) * m.slope;
}

// The next minor line after minor coordinate b, as the serial rule takes it
// for a b that is no whole number: floor(b) + 1 going up, ceil(b) - 1 going
// down, as one expression (ceil(b) = -floor(-b), and a step of +-1 multiplies
// exactly), since a branch on the step mispredicts from one click to the
// next. Adding zero turns the -0 that going down can give into +0.
QUILLMERE_ALWAYS_INLINE inline double minor_line_after(const March& m, double b) {
    const double k = m.kb;
    return k * (std::floor(k * b) + 1.0) + 0.0;
}

QUILLMERE_ALWAYS_INLINE inline bool far_from_lines(double b, double margin) {
    const double fraction = b - std::floor(b);
    return (fraction > margin) & (fraction < 1.0 - margin);
}

// Sets to all ones the lanes of lines 8 j to 8 j + 7, after one whose
// fraction is `start`, that the fixed-point test cannot show to keep the
// margin, the others to zero (written through a pointer: a vector this wide
// passed by value has no fixed calling convention in the baseline copy).
QUILLMERE_ALWAYS_INLINE inline void near_lanes(const March& m, std::uint32_t start, int j, Fractions* lanes) {
    *lanes = (Fractions)((start + m.fraction_offsets[j]) - m.far_low >= m.far_span);
}

// Whether the minor coordinates base + k change, k = 0 .. lines - 1, all
// keep the margin from the nearest whole number, tested on their fractions
// in fixed point (integer lanes take eight lines a vector and wrap modulo
// one by themselves). A line this does not pass may still keep the margin;
// lines_to_take tells.
template <int lines>
QUILLMERE_ALWAYS_INLINE inline bool lines_keep_margin(const March& m, double base) {
    static_assert(lines % 8 == 0 && lines <= march_long_lines, "whole vectors of lines");
    const std::uint32_t start = fraction_units(base);
    Fractions near = {};
    for (int j = 0; j < lines / 8; ++j) {
        Fractions lanes;
        near_lanes(m, start, j, &lanes);
        near |= lanes;
    }
    const FractionWords words = (FractionWords)near;
    return ((words[0] | words[1]) | (words[2] | words[3])) == 0;
}

// Whether the float walk crosses major line `a_line` and minor line
// `b_line`, which meet within the margin of the segment, by two plain
// passes, whichever it crosses first: each pass's moved coordinate stays on
// its side of the other axis's line, as the pass loop requires. The lines
// before and after keep the margin, so these two lines are the pending
// crossings before the passes, and the state after them is the one the
// march counts on.
QUILLMERE_ALWAYS_INLINE inline bool vertex_passes_plain(const March& m, float a_line, float b_line) {
    const float t_a = (a_line - m.a0) / m.da;
    const float t_b = (b_line - m.b0) / m.db;
    // The serial rule's order: z first only when tz < tx.
    const bool b_first = m.x_major ? t_b < t_a : !(t_a < t_b);
    const float moved_a = fused(t_b, m.da, m.a0) * m.ka; // on the b line, times the step
    const float moved_b = fused(t_a, m.db, m.b0) * m.kb; // on the a line
    // b first: moved a in [a - 1, a), then moved b in [b, b + 1), along the
    // steps; a first: moved b in [b - 1, b), then moved a in [a, a + 1).
    const float a_low = b_first ? a_line * m.ka - 1.0f : a_line * m.ka;
    const float b_low = b_first ? b_line * m.kb : b_line * m.kb - 1.0f;
    return (moved_a >= a_low) & (moved_a < a_low + 1.0f) & (moved_b >= b_low) & (moved_b < b_low + 1.0f);
}

// How many of the lines k = 0 .. limit - 1 from major line `line` a march
// step can take (limit <= lines, the lines whose heights clear the step's
// ceilings): those whose minor coordinate base + k change (in double,
// within 2^-50 of the exact one as it rounds once more) keeps the margin,
// and each line near a vertex whose neighbours keep it and whose two passes
// are plain passes. Stops at the first other line, and at a line near a
// vertex that would end the step (the march leaves the state after a step's
// last line as that line's pass alone leaves it).
template <int lines>
QUILLMERE_ALWAYS_INLINE inline int lines_to_take(const March& m, double line, double base, int limit) {
    const auto minor = [&](int k) { return base + k * m.change; };
    const auto near_vertex = [&](int k) { return !far_from_lines(minor(k), m.margin); };
    // Only a line the fixed-point test flags can be near a vertex (its
    // margin is the wider one), so only those are looked at, in order.
    const std::uint32_t start = fraction_units(base);
    const Fractions lane_bits = {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u};
    std::uint64_t flagged = 0;
    for (int j = 0; j < lines / 8; ++j) {
        Fractions near;
        near_lanes(m, start, j, &near);
        near &= lane_bits;
        const std::uint32_t bits = (near[0] | near[1] | near[2] | near[3]) | (near[4] | near[5] | near[6] | near[7]);
        flagged |= std::uint64_t(bits) << (8 * j);
    }
    while (flagged != 0) {
        const int k = __builtin_ctzll(flagged);
        flagged &= flagged - 1;
        if (k >= limit) return limit;
        if (!near_vertex(k)) continue;
        if (k == limit - 1 || (((flagged >> (k + 1)) & 1u) != 0 && near_vertex(k + 1))) return k;
        const double b_line = std::round(minor(k)); // the line within the margin
        if (!vertex_passes_plain(m, float(line + k * double(m.ka)), float(b_line))) return k;
    }
    return limit;
}

// One march step over `lines` major lines with the ceilings of blocks of
// 2^shift cells: true, and the position moved on, when every pass of the
// step is a plain pass above its block; or, with *partial set, when that
// holds for the passes up to a line within the step where a descending ray
// comes under the ceilings, at least two lines on. Taking those lines saves
// the steps or passes that would otherwise walk them, one by one, at the
// end of nearly every march.
template <int lines, std::uint32_t shift>
QUILLMERE_ALWAYS_INLINE inline bool march_step(const WalkSetup& w, const March& m, const CeilingTable& table,
                                               std::uint64_t passes_before, MarchPosition* at, bool* stopped,
                                               bool* partial) {
    const double ka = m.ka;
    const double line = at->line;
    const double last = line + (lines - 1) * ka;
    if (!((last + ka) * ka < m.a1_along)) return false;
    const double base = minor_at(m, line);
    const double b_last = base + (lines - 1) * m.change;
    // The cells the step's passes name: the major lines crossed and the
    // cells before them, and the minor cells the segment runs through; at
    // most two blocks along each axis.
    const double a_low = std::min(line - ka, last);
    const double a_high = std::max(line - ka, last);
    const double b_low = std::floor(std::min(at->b_before, b_last));
    const double b_high = std::floor(std::max(at->b_before, b_last)) + 1.0;
    if (!((a_low >= 0.0) & (a_high <= m.last_cell_a) & (b_low >= 0.0) & (b_high <= m.last_cell_b))) return false;
    const std::size_t block_a_low = std::uint32_t(a_low) >> shift;
    const std::size_t block_a_high = std::uint32_t(a_high) >> shift;
    const std::size_t block_b_low = std::uint32_t(b_low) >> shift;
    const std::size_t block_b_high = std::uint32_t(b_high) >> shift;
    if ((block_a_high - block_a_low > 1) | (block_b_high - block_b_low > 1)) return false;
    const float* low_row = table.ceilings + block_b_low * table.stride_b;
    const float* high_row = table.ceilings + block_b_high * table.stride_b;
    const std::size_t low_a = block_a_low * table.stride_a;
    const std::size_t high_a = block_a_high * table.stride_a;
    const float ceiling =
        std::max(std::max(low_row[low_a], low_row[high_a]), std::max(high_row[low_a], high_row[high_a]));
    // The ray's height at a major line, one monotone expression in the line.
    const auto height_at = [&](double a) { return double(w.origin_y) + (a - double(m.a0)) * m.height_slope; };
    const double first_height = height_at(line - ka);
    const double last_height = height_at(last);
    int clear = lines;
    if (!(std::min(first_height, last_height) - m.height_margin > double(ceiling))) {
        // A descending ray clears the ceilings up to some line of the step:
        // the lines up to it are a run of their own. The heights fall line
        // by line, so the last line taken decides; the estimate below only
        // saves testing line after line.
        if (!(last_height < first_height)) return false;
        const double fall = (first_height - last_height) / double(lines);
        const double room = (height_at(line) - m.height_margin - double(ceiling)) / fall;
        clear = room >= 0.0 ? int(std::min(room, double(lines - 1))) + 1 : 0;
        const auto clears = [&](int k) {
            return height_at(line + (k - 1) * ka) - m.height_margin > double(ceiling);
        };
        while (clear > 0 && !clears(clear)) --clear;
        if (clear < 2) return false;
        *partial = true;
    }
    // Every line's minor coordinate keeps the margin from the nearest whole
    // number, or some line passes near a vertex. Then the lines before the
    // first one the step cannot take are a run of their own, whose blocks and
    // heights the checks above cover, and the pass loop walks that line.
    int taken = clear;
    if (!lines_keep_margin<lines>(m, base)) {
        taken = lines_to_take<lines>(m, line, base, clear);
        if (taken < clear) {
            *stopped = true;
            if (taken < 2) return false;
        }
    }
    const double b_end = base + (taken - 1) * m.change;
    const double pending_b = minor_line_after(m, b_end);
    // With no minor line left before the end, the serial rule's minor
    // crossing is the end, while the minor coordinate stays before it.
    if (!(pending_b * m.kb < m.b1_along) && !(m.b1_between_lines && (double(m.b1) - b_end) * m.kb > m.margin)) {
        return false;
    }
    const std::uint64_t passes = taken + std::uint64_t((pending_b - at->pending_b) * m.kb);
    if (passes_before + at->passes + passes > w.max_passes) return false;
    at->line = line + taken * ka;
    at->b_second_last = base + (taken - 2) * m.change;
    at->b_before = b_end;
    at->pending_b = pending_b;
    at->passes += passes;
    return true;
}

// The serial rule's minor crossing where the next minor line is `line`: the
// line while it lies before the end, the end otherwise.
QUILLMERE_ALWAYS_INLINE inline float minor_crossing(const March& m, double line) {
    return line * m.kb < m.b1_along ? float(line) : m.b1;
}

// How a march ended: it took steps, it took none, or it could not start
// because the walk's last pass did not cross a major line; or it stopped
// before a line near a vertex that the pass loop must walk, after steps or
// before any.
enum class MarchEnd { stepped, no_step, off_major_line, stepped_to_vertex, vertex_ahead };

// Whether the walk's last pass crossed a major line: p lies on the line
// before the next major crossing (in double, exact even where that crossing
// is the end).
QUILLMERE_ALWAYS_INLINE inline bool on_major_line(const WalkSetup& w, const WalkState& s) {
    const float next_line = w.x_major ? s.ax.crossing : s.az.crossing;
    const float p_a = w.x_major ? s.px : s.pz;
    const float k_a = w.x_major ? w.kx : w.kz;
    return double(p_a) == double(next_line) - double(k_a);
}

// Marches from a state whose last pass crossed a major line, as far as whole
// steps keep every check (long steps over the coarse blocks, short ones over
// the blocks), and leaves the state after the last step's last major line,
// as the pass loop would have left it.
// It can also march from the walk's start, p between lines: the passes
// before the first major line then cross at most the start's next minor
// line, which the walk has pending only where the march expects it (the
// line after the minor coordinate one major line before the first), and
// which the margin at the first major line orders as the march counts it.
// The line before the start only widens the first step's blocks and
// heights.
PICK_CLONES __attribute__((noinline)) MarchEnd march(const WalkSetup& w, const March& m, WalkState* s,
                                                    bool from_start) {
    const AxisAhead& next_a = m.x_major ? s->ax : s->az;
    const AxisAhead& next_b = m.x_major ? s->az : s->ax;
    if (!from_start && !on_major_line(w, *s)) return MarchEnd::off_major_line;
    MarchPosition at;
    at.line = next_a.crossing;
    at.b_before = minor_at(m, at.line - double(m.ka));
    at.pending_b = minor_line_after(m, at.b_before);
    if (!far_from_lines(at.b_before, m.margin)) return MarchEnd::vertex_ahead;
    if (next_b.crossing != minor_crossing(m, at.pending_b)) return MarchEnd::no_step;
    // Long steps where the ray clears the coarse blocks, short ones where it
    // clears the blocks. A step size that failed is tried again only once
    // the march has gone as far as it spans.
    constexpr std::uint32_t shift = Primitives::HeightBlocks::cells_shift;
    constexpr std::uint32_t coarse_shift = Primitives::HeightBlocks::coarse_cells_shift;
    const double ka = m.ka;
    double coarse_again = -INFINITY; // along the major axis, times ka
    double short_again = -INFINITY;
    const std::uint64_t passes_before = s->pass;
    bool stepped = false;
    bool stopped = false; // before a line the pass loop must walk
    while (!stopped) {
        const double along = at.line * ka;
        if (along >= coarse_again) {
            bool partial = false;
            if (march_step<march_long_lines, coarse_shift>(w, m, m.coarse, passes_before, &at, &stopped,
                                                           &partial)) {
                stepped = true;
                // The ray came under the coarse ceilings within the step.
                if (partial) coarse_again = along + march_long_lines;
                continue;
            }
            if (stopped) break;
            coarse_again = along + march_long_lines;
        }
        if (along >= short_again) {
            bool partial = false;
            if (march_step<march_short_lines, shift>(w, m, m.blocks, passes_before, &at, &stopped, &partial)) {
                stepped = true;
                if (partial) break; // the ray is near the terrain: the pass loop goes on
                continue;
            }
            short_again = along + march_short_lines;
        }
        break;
    }
    if (!stepped) return stopped ? MarchEnd::vertex_ahead : MarchEnd::no_step;

    // The state after crossing the last major line, as its pass leaves it.
    const float last_a = float(at.line - double(m.ka));
    const float t_last = (last_a - m.a0) / m.da;
    const float b_last = fused(t_last, m.db, m.b0);
    AxisAhead a;
    a.crossing = last_a + m.ka;
    a.t = (a.crossing - m.a0) / m.da;
    a.following = a.crossing + m.ka;
    a.t_following = (a.following - m.a0) / m.da;
    AxisAhead b;
    const float pending_line = float(at.pending_b);
    b.crossing = minor_crossing(m, at.pending_b);
    b.t = (b.crossing - m.b0) / m.db;
    b.following = b.crossing + m.kb;
    b.t_following = (b.following - m.b0) / m.db;
    // The pass before it crossed the minor line between the last two major
    // lines, if there is one, otherwise the major line before.
    float before_a = last_a - m.ka;
    float before_b = 0.0f;
    if (std::floor(at.b_second_last) != std::floor(at.b_before)) {
        before_b = pending_line - m.kb;
        before_a = fused((before_b - m.b0) / m.db, m.da, m.a0);
    } else {
        before_b = fused((before_a - m.a0) / m.da, m.db, m.b0);
    }
    s->px = m.x_major ? last_a : b_last;
    s->pz = m.x_major ? b_last : last_a;
    s->before_x = m.x_major ? before_a : before_b;
    s->before_z = m.x_major ? before_b : before_a;
    s->ax = m.x_major ? a : b;
    s->az = m.x_major ? b : a;
    s->pass += at.passes;
    s->marched += at.passes;
    return stopped ? MarchEnd::stepped_to_vertex : MarchEnd::stepped;
}

// Passes before a march can start: none after a pass across a major line;
// from p between lines (a walk's start), the first pass, or the second where
// a minor line comes first (the major line is less than a line away, so the
// minor coordinate moves less than a line before it). Only a guess where a
// line lies within rounding: the march checks for itself.
QUILLMERE_ALWAYS_INLINE inline std::uint64_t passes_to_major_line(const WalkSetup& w, const WalkState& s) {
    if (on_major_line(w, s)) return 0;
    const bool z_first = s.az.t < s.ax.t; // the serial rule's order
    return z_first != w.x_major ? 1 : 2;
}

// A function of its own, so that the loop's constants get registers of
// their own rather than spill slots of the whole walk. Marches where it
// can, and walks pass by pass where it cannot: near the terrain, near a
// vertex, near the end.
PICK_CLONES __attribute__((noinline)) void run_plain_passes(const WalkSetup& w, WalkState* state, March* m) {
    PassConstants constants = pass_constants(w, *state);
    // With fewer than a short step's major lines left before the end (none,
    // where the major crossing is the end), the loop walks the rest.
    if (!march_fits(w, *state) || !march_promising(w, *state)) {
        prefetch_first_cells(w, state->px, state->pz);
        plain_pass_loop(w, constants, w.max_passes, state, nullptr);
        return;
    }
    // Where the march fails, the ray runs near the terrain; it is tried
    // again after twice as many passes each time, so that a walk that stays
    // near the terrain pays for few tries. A walk whose last pass crossed a
    // minor line tries again after one pass.
    std::uint64_t retry = march_retry_passes;
    std::uint64_t passes = passes_to_major_line(w, *state);
    // A walk still at its start marches from there first, which saves the
    // pass loop's entry and exit for the one or two passes to a major line;
    // where that march takes no step, the walk goes to the line and tries
    // again as before.
    bool from_start = passes != 0 && state->pass == 0;
    bool vertex_before = false; // the last march stopped before a vertex without a step
    while (true) {
        if (passes == 0 || from_start) {
            if (!m->ready) set_up_march(w, m);
            const MarchEnd end = march(w, *m, state, from_start);
            const bool stepped = end == MarchEnd::stepped || end == MarchEnd::stepped_to_vertex;
            if (from_start && !stepped) {
                from_start = false;
                continue;
            }
            from_start = false;
            // The march may have left no minor line before the end.
            if (stepped) {
                constants.low_gap = low_gaps(w, *state);
            }
            // Past a line near a vertex the march can go on. Where another
            // one follows at once (a ray nearly along a grid line), the loop
            // walks on for longer each time, as after a march that failed.
            if (end == MarchEnd::stepped_to_vertex || (end == MarchEnd::vertex_ahead && !vertex_before)) {
                passes = march_vertex_passes;
                vertex_before = end == MarchEnd::vertex_ahead;
            } else {
                retry = end == MarchEnd::stepped ? march_retry_passes : retry_after_failure(retry);
                passes = end == MarchEnd::off_major_line ? 1 : retry;
                vertex_before = false;
            }
        }
        const std::uint64_t limit = std::min(w.max_passes, state->pass + passes);
        if (!plain_pass_loop(w, constants, limit, state, &retry) || state->pass >= w.max_passes) return;
        passes = 0;
    }
}
#else
#define PICK_PLAIN_PASSES 0
struct March {};
#endif

// Runs plain passes from s when the walk is in a state they can start from:
// after a plain step, both steps non-zero, every t finite, blocks to reject
// lookups by, one next crossing a grid line strictly before the end and the
// other one too or the end between two lines (the passes until the end then
// cross the lines of one axis only).
QUILLMERE_ALWAYS_INLINE inline void try_plain_passes(const WalkSetup& w, WalkState* s, March* m) {
    if (!PICK_PLAIN_PASSES || !s->plain_step || w.ceilings == nullptr || w.kx == 0.0f || w.kz == 0.0f) return;
    const bool x_inside = crossing_before_end(s->ax.crossing, w.kx, w.x1);
    const bool z_inside = crossing_before_end(s->az.crossing, w.kz, w.z1);
    const bool x_usable = x_inside || is_end_between_lines(s->ax.crossing, w.x1);
    const bool z_usable = z_inside || is_end_between_lines(s->az.crossing, w.z1);
    if (!(x_inside || z_inside) || !x_usable || !z_usable || !is_finite(s->ax.t) || !is_finite(s->az.t) ||
        !is_finite(s->ax.t_following) || !is_finite(s->az.t_following)) {
        return;
    }
    // Deltas this large keep every later t finite: |line - start| < 2^25.
    if (!(std::fabs(w.dx) >= 0x1p-100f) || !(std::fabs(w.dz) >= 0x1p-100f)) return;
#if PICK_PLAIN_PASSES
    run_plain_passes(w, s, m);
#endif
}

// How a pass ended: the walk goes on, it met the terrain, its p was already
// at the end (the end test, before any crossing), or it stands still.
enum class PassEnd { walk_on, met_terrain, at_end, stands_still };

// One pass of the serial walk, in full. On walk_on the state has moved on
// and its crossings are those of the serial rule from the new p.
QUILLMERE_ALWAYS_INLINE inline PassEnd serial_pass(const WalkSetup& w, WalkState* s, float* qx_out, float* qz_out) {
    if (std::fabs(s->px - w.x1) < end_tolerance && std::fabs(s->pz - w.z1) < end_tolerance) {
        return PassEnd::at_end; // reached the end above the terrain all the way
    }
    // The axis crossed first keeps its grid line; the other coordinate is
    // moved onto the ray. A tie goes to x; a zero delta gives an infinity or
    // a NaN, never chosen.
    const bool along_z = is_finite(s->az.t) && (!is_finite(s->ax.t) || s->az.t < s->ax.t);
    const float t = along_z ? s->az.t : s->ax.t;
    const float qx = along_z ? fused(t, w.dx, w.x0) : s->ax.crossing;
    const float qz = along_z ? s->az.crossing : fused(t, w.dz, w.z0);
    *qx_out = qx;
    *qz_out = qz;

    const float ray_height = fused(t, w.direction_y, w.origin_y);
    if (w.ceilings == nullptr || !above_block(w, qx, qz, ray_height)) {
        note_lookup(*w.map, qx, qz, w.samples_read, &s->lookups);
        // Equality stops the walk; a NaN in either height does not. Up to the
        // grid's last sample lines, past which the lookup extrapolates, the
        // blocks' margin lets the height read straight at q decide, as in the
        // pass loop: most walks of a single cell end here.
        const bool within_samples = (qx >= 0.0f) & (qz >= 0.0f) & (qx <= w.last_block_x + 1.0f) &
                                    (qz <= w.last_block_z + 1.0f);
        const bool met = (w.ceilings != nullptr && within_samples) ? meets_terrain(w, qx, qz, ray_height)
                                                                   : lookup_height(*w.map, qx, qz) >= ray_height;
        if (met) return PassEnd::met_terrain;
    }
    // The walk's state is p alone, so a pass that ends where it began would
    // repeat for ever. That is how a walk settles at its end when the
    // coordinate moved onto the ray lands a float step beside the end: at
    // large grid indices one float step exceeds the end tolerance.
    if (qx == s->px && qz == s->pz) return PassEnd::stands_still;
    if (qx == s->before_x && qz == s->before_z) {
        // Where the segment passes within rounding of a grid vertex, each of
        // the two crossings there can land a float step short of the other's
        // line, and the walk would go back and forth between them until the
        // bound, missing the terrain beyond. Both have been tested: go on
        // from the vertex, where the two lines meet.
        if (along_z) {
            s->pz = qz;
        } else {
            s->px = qx;
        }
        s->plain_step = false;
        s->ax = exact_crossing(s->px, w.x0, w.dx, w.kx, w.x1);
        s->az = exact_crossing(s->pz, w.z0, w.dz, w.kz, w.z1);
        return PassEnd::walk_on;
    }
    s->before_x = s->px;
    s->before_z = s->pz;
    s->px = qx;
    s->pz = qz;
    s->plain_step = true;
    // The serial rule's next crossings from the new p. The crossed axis's is
    // usually the one foreseen (its t already divided), the other axis's
    // usually the one it had; a divide only where they are not.
    const float crossing_x = next_crossing(s->px, w.kx, w.x1);
    const float crossing_z = next_crossing(s->pz, w.kz, w.z1);
    const AxisAhead stepped_x{s->ax.following, s->ax.t_following, NAN, NAN};
    const AxisAhead stepped_z{s->az.following, s->az.t_following, NAN, NAN};
    const AxisAhead& foreseen_x = along_z ? s->ax : stepped_x;
    const AxisAhead& foreseen_z = along_z ? stepped_z : s->az;
    s->ax = take_crossing(crossing_x, foreseen_x, w.x0, w.dx, w.kx);
    s->az = take_crossing(crossing_z, foreseen_z, w.z0, w.dz, w.kz);
    return PassEnd::walk_on;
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

// The walk along the segment and the triangle test after it. The walk is
// the plain serial walk, pass by pass (see serial_pass), run in ways that
// change only what is computed, never a pass's outcome: plain passes
// (run_plain_passes) wherever the serial rule's checks are known to pass,
// runs of them taken at once (march) where the segment keeps clear of every
// grid vertex and the ray of the terrain, and no sample read where the ray
// passes above its block's ceiling.
QUILLMERE_ALWAYS_INLINE inline PickResult walk(const Primitives::HeightMap& map,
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
    WalkSetup w;
    w.x0 = map.x_to_index(segment.origin.x);
    w.z0 = map.z_to_index(segment.origin.z);
    w.x1 = map.x_to_index(segment.origin.x + segment.direction.x);
    w.z1 = map.z_to_index(segment.origin.z + segment.direction.z);
    w.dx = w.x1 - w.x0;
    w.dz = w.z1 - w.z0;
    w.kx = step_of(w.dx);
    w.kz = step_of(w.dz);
    w.x_major = std::fabs(w.dx) >= std::fabs(w.dz);
    w.origin_y = segment.origin.y;
    w.direction_y = segment.direction.y;
    // Each pass crosses one grid line or reaches the end; rounding can make a
    // pass cross again a line just crossed where two lines meet, so twice the
    // lines the segment can cross bounds every walk that ends. The bound is
    // only a backstop: a pass that moves nothing is recognised.
    w.max_passes = 2 * (static_cast<std::uint64_t>(map.columns) + map.rows + 2);
    if (scale_keeps_blocks(map.scale.x) && scale_keeps_blocks(map.scale.z)) {
        w.ceilings = usable_blocks(map);
    }
    w.blocks_across = map.blocks.across;
    w.map = &map;
    w.samples_read = samples_read;
    w.coarse_ceilings = map.blocks.coarse_ceilings.data();
    w.coarse_across = map.blocks.coarse_across;
    w.lookup_margin = map.blocks.lookup_margin;
    w.last_block_x = float(map.columns) - 2.0f;
    w.last_block_z = float(map.rows) - 2.0f;

    // --- Walk cell by cell ---------------------------------------------------
    // p and q are grid positions; t is q's parameter on the segment.
    WalkState s;
    s.px = w.x0;
    s.pz = w.z0;
    s.ax = exact_crossing(s.px, w.x0, w.dx, w.kx, w.x1);
    s.az = exact_crossing(s.pz, w.z0, w.dz, w.kz, w.z1);
    // The first pass can be a plain pass too: there is no p of one pass ago
    // to come back to, and crossing a line moves p. Only a start already at
    // the end needs the serial pass's end test.
    s.plain_step = !(std::fabs(s.px - w.x1) < end_tolerance && std::fabs(s.pz - w.z1) < end_tolerance);
    float qx = s.px;
    float qz = s.pz;
    std::uint64_t serial_passes = 0;
    PassEnd end = PassEnd::stands_still; // also when the pass bound is reached
    March march_constants;
    while (true) {
        try_plain_passes(w, &s, &march_constants);
        if (s.met_terrain) {
            end = PassEnd::met_terrain;
            qx = s.qx;
            qz = s.qz;
            break;
        }
        if (s.pass >= w.max_passes) break;
        ++serial_passes;
        ++s.pass;
        end = serial_pass(w, &s, &qx, &qz);
        if (end != PassEnd::walk_on) break;
    }
    if (counts != nullptr) {
        // The pass that found p at the end crossed nothing.
        counts->passes += s.pass - (end == PassEnd::at_end ? 1 : 0);
        counts->lookups += s.lookups;
        counts->serial_passes += serial_passes;
        counts->marched_passes += s.marched;
    }
    if (end != PassEnd::met_terrain) {
        return result;
    }

    // The piece from p to q lies in the cell of its smaller corner, so a piece
    // walked in the negative direction gets the cell on its far side.
    const glm::vec4 rect = Primitives::left_top_right_bottom({s.px, s.pz}, {qx, qz});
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

PICK_CLONES PickResult walk_segment(const Primitives::HeightMap& map, const Primitives::Ray& segment,
                                    WalkCounts* counts, std::vector<std::uint32_t>* samples_read) {
    return walk(map, segment, counts, samples_read);
}

// A whole click in one copy: the camera ray, its clip and the walk.
PICK_CLONES PickResult pick_pixel(const Scene& scene, float x, float y) {
    const Primitives::HeightMap& map = scene.height_map;
    const Primitives::Ray segment = Primitives::clip_ray(make_camera_ray(scene, x, y), map.bounds_min, map.bounds_max);
    return walk(map, segment, nullptr, nullptr);
}

PICK_CLONES Primitives::Ray clip_in_pick(const Primitives::Ray& ray, const glm::vec3& min, const glm::vec3& max) {
    return Primitives::clip_ray(ray, min, max);
}

} // namespace

Primitives::Ray clip_segment(const Primitives::Ray& ray, const glm::vec3& min, const glm::vec3& max) {
    return clip_in_pick(ray, min, max);
}

Primitives::Ray camera_ray(const Scene& scene, float x, float y) {
    return make_camera_ray(scene, x, y);
}

PickResult pick_along(const Primitives::HeightMap& map, const Primitives::Ray& segment, WalkCounts* counts,
                      std::vector<std::uint32_t>* samples_read) {
    return walk_segment(map, segment, counts, samples_read);
}

void pick(float x, float y, Scene* scene) {
    scene->picked_triangle = no_triangle;
    // The ray through the cursor, clipped to the box, walked to its cell.
    const PickResult result = pick_pixel(*scene, x, y);
    if (result.met_terrain) {
        scene->picked_triangle = result.triangle;
        scene->picked_cell = result.cell;
    }
}
