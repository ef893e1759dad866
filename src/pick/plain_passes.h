// The plain-pass loop: passes where nothing but the order of crossings
// happens, taken without the serial pass's checks, both axes in the lanes of
// one vector; and the schedule that hands runs of them to the march.
//
// Takes: a WalkState from which try_plain_passes finds plain passes can
// start (the last pass a plain step, both steps non-zero, every t finite,
// ceilings in use, a crossing strictly before the end).
// Gives: the state after the last plain pass it took, exactly as the serial
// pass would have left it there, with pass, lookups and marched counted;
// met_terrain and q set where a plain pass met the terrain (the walk ends
// there). A pass it cannot show to be plain it leaves untaken, to the serial
// pass.
// Reproduces: the serial pass on a pass whose crossing is the crossed axis's
// line one step on, strictly before the end, whose other axis keeps its
// crossing, and which crosses a new line. Why: pick/exactness.md, "The
// plain-pass loop".
#pragma once

#include "pick/march.h"
#include "pick/walk.h"

namespace picking {

#if PICK_VECTOR_ENGINES

typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));

// (x, z, x, z): a value per axis, in the lanes the loop compares.
QUILLMERE_ALWAYS_INLINE inline Lanes lanes_of(float x, float z) {
    return Lanes{x, z, x, z};
}

// The x and z lanes exchanged.
QUILLMERE_ALWAYS_INLINE inline Lanes exchanged(Lanes v) {
    return __builtin_shufflevector(v, v, 1, 0, 3, 2);
}

// The x lane's value in every lane.
QUILLMERE_ALWAYS_INLINE inline LaneMask x_everywhere(LaneMask v) {
    return __builtin_shufflevector(v, v, 0, 0, 0, 0);
}

// Lanes 0 and 1 of a, then lanes 0 and 1 of b.
QUILLMERE_ALWAYS_INLINE inline Lanes low_halves(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 0, 1, 4, 5);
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
    // kept_span of each axis (walk.h).
    Lanes kept_span;
};

// kept_span of both axes, in their lanes.
QUILLMERE_ALWAYS_INLINE inline Lanes kept_spans(const WalkSetup& setup, const WalkState& state) {
    return lanes_of(kept_span(state.ax.crossing, setup.kx, setup.x1), kept_span(state.az.crossing, setup.kz, setup.z1));
}

// The loop's constants for this walk, kept_span from the state's crossings.
QUILLMERE_ALWAYS_INLINE inline PassConstants pass_constants(const WalkSetup& setup, const WalkState& state) {
    PassConstants constants;
    constants.start = Lanes{setup.x0, setup.z0, setup.origin_y, setup.origin_y};
    constants.delta = Lanes{setup.dx, setup.dz, setup.direction_y, setup.direction_y};
    constants.step = lanes_of(setup.kx, setup.kz);
    constants.end_along = lanes_of(setup.x1 * setup.kx, setup.z1 * setup.kz);
    constants.zero = lanes_of(0.0f, 0.0f);
    constants.last_cell = lanes_of(setup.last_block_x - 1.0f, setup.last_block_z - 1.0f);
    constants.step_up = lanes_of(setup.kx > 0.0f ? 1.0f : 0.0f, setup.kz > 0.0f ? 1.0f : 0.0f);
    constants.kept_span = kept_spans(setup, state);
    return constants;
}

// Passes the pass loop makes before the march is tried again, at first; after
// each try that fails, twice as many, up to 64 times as many. A march that
// stepped ended where the ray came near the ceilings, so the terrain is
// often a few lines on, and each look back at the march costs a branch that
// no predictor foresees: sixteen passes pay better than four on long walks.
constexpr std::uint64_t march_retry_passes = 16;

// Passes the pass loop walks past a line near a vertex that the march left
// to it: that line, a minor line after it and the next major line.
constexpr std::uint64_t march_vertex_passes = 3;

// Passes before the next try after one that failed.
QUILLMERE_ALWAYS_INLINE inline std::uint64_t retry_after_failure(std::uint64_t retry) {
    return std::min(retry * 2, march_retry_passes << 6);
}

// Whether a march could take its first step: the ray still clears the
// ceiling of the block the walk stands in (p) eight major lines on (a guess
// from the t of the next two major lines, which only saves a try that would
// fail; the march checks everything itself). Always, where the walk is to
// march at every chance.
QUILLMERE_ALWAYS_INLINE inline bool march_worth_trying(const WalkSetup& setup, float t, float t_following, float px,
                                                          float pz) {
    if (setup.engines == PickEngines::march_at_once) return true;
    constexpr std::uint32_t shift = Ceilings::cells_shift;
    const float t_ahead = t + float(march_short_lines) * (t_following - t);
    const float height_ahead = setup.origin_y + t_ahead * setup.direction_y;
    const float bx = px > 0.0f ? std::min(px, setup.last_block_x) : 0.0f; // NaN to 0
    const float bz = pz > 0.0f ? std::min(pz, setup.last_block_z) : 0.0f;
    const std::size_t block =
        (std::uint32_t(bx) >> shift) + std::size_t(std::uint32_t(bz) >> shift) * setup.blocks_across;
    return height_ahead > setup.ceilings[block];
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

// Asks the memory for the samples of those cells from p, on terrains of
// prefetch_from_samples or more; reads nothing.
QUILLMERE_ALWAYS_INLINE inline void prefetch_first_cells(const WalkSetup& setup, float px, float pz) {
    if (setup.map->heights.size() < prefetch_from_samples) return;
    const float major = std::max(std::fabs(setup.dx), std::fabs(setup.dz));
    const float x_step = setup.dx / major; // a NaN where the segment has no length: every cell is then cell 0
    const float z_step = setup.dz / major;
    CellLanes k;
    for (int i = 0; i < cell_lanes; ++i) k[i] = float(first_prefetched_cell + i);
    // Held inside the cells (a NaN to 0), so that every address lies in the
    // samples; then whole floats below 2^24, which an int holds.
    const CellLanes u = px + k * x_step;
    const CellLanes v = pz + k * z_step;
    const CellLanes zero = CellLanes{} + 0.0f;
    const CellLanes last_x = zero + setup.last_block_x;
    const CellLanes last_z = zero + setup.last_block_z;
    const CellIndices cu = __builtin_convertvector(u > zero ? (u < last_x ? u : last_x) : zero, CellIndices);
    const CellIndices cv = __builtin_convertvector(v > zero ? (v < last_z ? v : last_z) : zero, CellIndices);
    const float* heights = setup.map->heights.data();
    const std::size_t columns = setup.map->columns;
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
QUILLMERE_ALWAYS_INLINE inline bool plain_pass_loop(const WalkSetup& setup, const PassConstants& constants,
                                                    std::uint64_t limit, WalkState* state, std::uint64_t* retry) {
    constexpr std::int32_t shift = Ceilings::cells_shift;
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
            if (retry == nullptr || pass >= setup.max_passes ||
                // Lanes picked by a select, not an index, so that t stays in a register.
                march_worth_trying(setup, setup.x_major ? t[0] : t[1], setup.x_major ? t_following[0] : t_following[1],
                                      p_before[0], p_before[1])) {
                break;
            }
            *retry = retry_after_failure(*retry);
            limit = std::min(setup.max_passes, pass + *retry);
        }
        // The serial rule's order (both t finite): z first only when tz < tx.
        const Lanes t_swapped = exchanged(t);
        const LaneMask z_first = x_everywhere(t_swapped < t);
        const LaneMask crossed = z_first ^ LaneMask{-1, 0, -1, 0}; // the lane of the crossed axis
        const Lanes t_pass = crossed ? t : t_swapped;             // the pass's t in every lane
        const float t_now = t_pass[0];
        Lanes moved;
        for (int i = 0; i < 4; ++i) moved[i] = fused(t_now, constants.delta[i], constants.start[i]);
        const Lanes q = crossed ? crossing : moved;
        const float ray_height = moved[2];

        // The crossed axis's next line lies strictly before the end; the
        // other axis's moved coordinate lies from the line before its
        // crossing up to, not onto, the crossing.
        const Lanes moved_along = moved * constants.step;
        const Lanes crossing_along = crossing * constants.step;
        const LaneMask inside = following * constants.step < constants.end_along;
        const LaneMask kept = (moved_along < crossing_along) & (moved_along >= crossing_along - constants.kept_span);
        const LaneMask foreseen = crossed ? inside : kept;
        // The block is named by a grid index within one cell of q (q itself
        // on the crossed axis; on the other, the line below the moved
        // coordinate or the crossing above it, or an end between lines less
        // one step up), which the ceilings cover, and which depends only on
        // the crossings, not on this pass's t. Kept a cell further from the
        // grid's far edge than q must be, so that no lookup it stands for
        // extrapolates.
        const Lanes cell = crossed ? crossing : crossing - constants.step_up;
        const LaneMask in_blocks = (cell >= constants.zero) & (cell <= constants.last_cell);
        const LaneMask block = __builtin_convertvector(in_blocks ? cell : constants.zero, LaneMask) >> shift;
        const float ceiling = setup.ceilings[std::uint32_t(block[0]) + std::uint32_t(block[1]) * setup.blocks_across];
        const LaneMask go = foreseen & in_blocks;
        if ((go[0] & go[1]) == 0) {
            reached_limit = false;
            break;
        }
        if (!(ray_height > ceiling)) {
            // The ray may be at or below the terrain: look it up, as the
            // serial pass would. A pass that meets it ends the walk.
            note_lookup(*setup.map, q[0], q[1], setup.samples_read, &lookups);
            if (meets_terrain(setup, q[0], q[1], ray_height)) {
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
        const Lanes after = following + constants.step;
        const Lanes t_after = (after - constants.start) / constants.delta;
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

// Passes before a march can start: none after a pass across a major line;
// from p between lines (a walk's start), the first pass, or the second where
// a minor line comes first (the major line is less than a line away, so the
// minor coordinate moves less than a line before it). Only a guess where a
// line lies within rounding: the march checks for itself.
QUILLMERE_ALWAYS_INLINE inline std::uint64_t passes_to_major_line(const WalkSetup& setup, const WalkState& state) {
    if (on_major_line(setup, state)) return 0;
    const bool z_first = state.az.t < state.ax.t; // the serial rule's order
    return z_first != setup.x_major ? 1 : 2;
}

// A function of its own, so that the loop's constants get registers of
// their own rather than spill slots of the whole walk. Marches where it
// can, and walks pass by pass where it cannot: near the terrain, near a
// vertex, near the end.
static PICK_CLONES __attribute__((noinline)) void run_plain_passes(const WalkSetup& setup, WalkState* state,
                                                                   MarchSetup* marching) {
    PassConstants constants = pass_constants(setup, *state);
    // With fewer than a short step's major lines left before the end (none,
    // where the major crossing is the end), the loop walks the rest.
    const AxisAhead& major = setup.x_major ? state->ax : state->az;
    if (setup.engines == PickEngines::plain_passes || !march_fits(setup, *state) ||
        !march_worth_trying(setup, major.t, major.t_following, state->px, state->pz)) {
        prefetch_first_cells(setup, state->px, state->pz);
        plain_pass_loop(setup, constants, setup.max_passes, state, nullptr);
        return;
    }
    // Where the march fails, the ray runs near the terrain; it is tried
    // again after twice as many passes each time, so that a walk that stays
    // near the terrain pays for few tries. A walk whose last pass crossed a
    // minor line tries again after one pass.
    // Marching at once, the loop walks one pass between tries.
    const bool at_once = setup.engines == PickEngines::march_at_once;
    std::uint64_t retry = at_once ? 1 : march_retry_passes;
    std::uint64_t passes = passes_to_major_line(setup, *state);
    // A walk still at its start marches from there first, which saves the
    // pass loop's entry and exit for the one or two passes to a major line;
    // where that march takes no step, the walk goes to the line and tries
    // again as before.
    bool from_start = passes != 0 && state->pass == 0;
    bool vertex_before = false; // the last march stopped before a vertex without a step
    while (true) {
        if (passes == 0 || from_start) {
            if (!marching->ready) set_up_march(setup, marching);
            const MarchEnd end = march(setup, *marching, state, from_start);
            const bool stepped = end == MarchEnd::stepped || end == MarchEnd::stepped_to_vertex;
            if (from_start && !stepped) {
                from_start = false;
                continue;
            }
            from_start = false;
            // The march may have left no minor line before the end.
            if (stepped) {
                constants.kept_span = kept_spans(setup, *state);
            }
            // Past a line near a vertex the march can go on. Where another
            // one follows at once (a ray nearly along a grid line), the loop
            // walks on for longer each time, as after a march that failed.
            if (end == MarchEnd::stepped_to_vertex || (end == MarchEnd::vertex_ahead && !vertex_before)) {
                passes = march_vertex_passes;
                vertex_before = end == MarchEnd::vertex_ahead;
            } else {
                retry = at_once ? 1 : end == MarchEnd::stepped ? march_retry_passes : retry_after_failure(retry);
                passes = end == MarchEnd::off_major_line ? 1 : retry;
                vertex_before = false;
            }
        }
        const std::uint64_t limit = std::min(setup.max_passes, state->pass + passes);
        if (!plain_pass_loop(setup, constants, limit, state, &retry) || state->pass >= setup.max_passes) return;
        passes = 0;
    }
}

#else

// Without the march, a walk has nothing of it to set up.
struct MarchSetup {};

#endif // PICK_VECTOR_ENGINES

// Runs plain passes from the state when the walk is in a state they can start from:
// after a plain step, both steps non-zero, every t finite, blocks to reject
// lookups by, one next crossing a grid line strictly before the end and the
// other one too or the end between two lines (the passes until the end then
// cross the lines of one axis only).
QUILLMERE_ALWAYS_INLINE inline void try_plain_passes(const WalkSetup& setup, WalkState* state, MarchSetup* marching) {
    if (!PICK_VECTOR_ENGINES || setup.engines == PickEngines::serial_pass || !state->plain_step ||
        setup.ceilings == nullptr || setup.kx == 0.0f || setup.kz == 0.0f) {
        return;
    }
    const bool x_inside = crossing_before_end(state->ax.crossing, setup.kx, setup.x1);
    const bool z_inside = crossing_before_end(state->az.crossing, setup.kz, setup.z1);
    const bool x_usable = x_inside || crossing_is_end_between_lines(state->ax.crossing, setup.x1);
    const bool z_usable = z_inside || crossing_is_end_between_lines(state->az.crossing, setup.z1);
    if (!(x_inside || z_inside) || !x_usable || !z_usable || !is_finite(state->ax.t) || !is_finite(state->az.t) ||
        !is_finite(state->ax.t_following) || !is_finite(state->az.t_following)) {
        return;
    }
    // Deltas this large keep every later t finite: |line - start| < 2^25.
    if (!(std::fabs(setup.dx) >= 0x1p-100f) || !(std::fabs(setup.dz) >= 0x1p-100f)) return;
#if PICK_VECTOR_ENGINES
    run_plain_passes(setup, state, marching);
#else
    (void)marching;
#endif
}

} // namespace picking
