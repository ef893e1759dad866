// The march: runs of plain passes taken many lines of the major axis (the
// one with the larger delta) at a time, without walking them.
//
// Takes: a WalkState the plain-pass loop left after a pass across a major
// line (or the walk's start, from_start), with MarchSetup filled in by
// set_up_march for this walk.
// Gives: MarchEnd; when it stepped, the state after the last step's last
// major line exactly as the plain-pass loop would have left it there (p, the
// p of one pass ago, both axes' crossings and their t), with pass and
// marched counted; otherwise the state untouched.
// Reproduces: a run of plain passes (plain_passes.h), each crossing the
// exact next line, keeping the other axis's crossing, above its block's
// ceiling and before the end. Why a step's checks imply that, with the
// margins and rounding facts they rest on: pick/exactness.md, "The march".
#pragma once

#include "pick/march_margin.h"
#include "pick/walk.h"

#if PICK_VECTOR_ENGINES

namespace picking {

// Whether a short step fits between the state's next major line and the end.
QUILLMERE_ALWAYS_INLINE inline bool march_fits(const WalkSetup& setup, const WalkState& state) {
    const float k = setup.x_major ? setup.kx : setup.kz;
    const float next_line = setup.x_major ? state.ax.crossing : state.az.crossing;
    const float end = setup.x_major ? setup.x1 : setup.z1;
    return (double(next_line) + march_short_lines * double(k)) * k < double(end) * k;
}

// One march step over `lines` major lines with the ceilings of blocks of
// 2^shift cells: true, and the position moved on, when every pass of the
// step is a plain pass above its block; or, with *partial set, when that
// holds for the passes up to a line within the step where a descending ray
// comes under the ceilings, at least two lines on. Taking those lines saves
// the steps or passes that would otherwise walk them, one by one, at the
// end of nearly every march.
template <int lines, std::uint32_t shift>
QUILLMERE_ALWAYS_INLINE inline bool march_step(const WalkSetup& setup, const MarchSetup& marching,
                                               const CeilingTable& table, std::uint64_t passes_before,
                                               MarchPosition* at, bool* stopped, bool* partial) {
    const double ka = marching.ka;
    const double line = at->line;
    const double last = line + (lines - 1) * ka;
    if (!((last + ka) * ka < marching.a1_along)) return false;
    const double base = minor_at(marching, line);
    const double b_last = base + (lines - 1) * marching.change;
    // The cells the step's passes name: the major lines crossed and the
    // cells before them, and the minor cells the segment runs through; at
    // most two blocks along each axis.
    const double a_low = std::min(line - ka, last);
    const double a_high = std::max(line - ka, last);
    const double b_low = std::floor(std::min(at->b_before, b_last));
    const double b_high = std::floor(std::max(at->b_before, b_last)) + 1.0;
    const bool inside = (a_low >= 0.0) & (a_high <= marching.last_cell_a) & (b_low >= 0.0) &
                        (b_high <= marching.last_cell_b);
    if (!inside) return false;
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
    const auto height_at = [&](double a) {
        return double(setup.origin_y) + (a - double(marching.a0)) * marching.height_slope;
    };
    const double first_height = height_at(line - ka);
    const double last_height = height_at(last);
    int clear = lines;
    if (!(std::min(first_height, last_height) - marching.height_margin > double(ceiling))) {
        // A descending ray clears the ceilings up to some line of the step:
        // the lines up to it are a run of their own. The heights fall line
        // by line, so the last line taken decides; the estimate below only
        // saves testing line after line.
        if (!(last_height < first_height)) return false;
        const double fall = (first_height - last_height) / double(lines);
        const double room = (height_at(line) - marching.height_margin - double(ceiling)) / fall;
        clear = room >= 0.0 ? int(std::min(room, double(lines - 1))) + 1 : 0;
        const auto clears = [&](int k) {
            return height_at(line + (k - 1) * ka) - marching.height_margin > double(ceiling);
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
    if (!lines_keep_margin<lines>(marching, base)) {
        taken = lines_to_take<lines>(marching, line, base, clear);
        if (taken < clear) {
            *stopped = true;
            if (taken < 2) return false;
        }
    }
    const double b_end = base + (taken - 1) * marching.change;
    const double pending_b = minor_line_after(marching, b_end);
    // With no minor line left before the end, the serial rule's minor
    // crossing is the end, while the minor coordinate stays before it.
    if (!(pending_b * marching.kb < marching.b1_along) &&
        !(marching.b1_between_lines && (double(marching.b1) - b_end) * marching.kb > marching.margin)) {
        return false;
    }
    const std::uint64_t passes = taken + std::uint64_t((pending_b - at->pending_b) * marching.kb);
    if (passes_before + at->passes + passes > setup.max_passes) return false;
    at->line = line + taken * ka;
    at->b_second_last = base + (taken - 2) * marching.change;
    at->b_before = b_end;
    at->pending_b = pending_b;
    at->passes += passes;
    return true;
}

// The serial rule's minor crossing where the next minor line is `line`: the
// line while it lies before the end, the end otherwise.
QUILLMERE_ALWAYS_INLINE inline float minor_crossing(const MarchSetup& marching, double line) {
    return line * marching.kb < marching.b1_along ? float(line) : marching.b1;
}

// How a march ended: it took steps, it took none, or it could not start
// because the walk's last pass did not cross a major line; or it stopped
// before a line near a vertex that the pass loop must walk, after steps or
// before any.
enum class MarchEnd { stepped, no_step, off_major_line, stepped_to_vertex, vertex_ahead };

// Whether the walk's last pass crossed a major line: p lies on the line
// before the next major crossing (in double, exact even where that crossing
// is the end).
QUILLMERE_ALWAYS_INLINE inline bool on_major_line(const WalkSetup& setup, const WalkState& state) {
    const float next_line = setup.x_major ? state.ax.crossing : state.az.crossing;
    const float p_a = setup.x_major ? state.px : state.pz;
    const float k_a = setup.x_major ? setup.kx : setup.kz;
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
static PICK_CLONES __attribute__((noinline)) MarchEnd march(const WalkSetup& setup, const MarchSetup& marching,
                                                            WalkState* state, bool from_start) {
    const AxisAhead& next_a = marching.x_major ? state->ax : state->az;
    const AxisAhead& next_b = marching.x_major ? state->az : state->ax;
    if (!from_start && !on_major_line(setup, *state)) return MarchEnd::off_major_line;
    MarchPosition at;
    at.line = next_a.crossing;
    at.b_before = minor_at(marching, at.line - double(marching.ka));
    at.pending_b = minor_line_after(marching, at.b_before);
    if (!far_from_lines(at.b_before, marching.margin)) return MarchEnd::vertex_ahead;
    if (next_b.crossing != minor_crossing(marching, at.pending_b)) return MarchEnd::no_step;
    // Long steps where the ray clears the coarse blocks, short ones where it
    // clears the blocks. A step size that failed is tried again only once
    // the march has gone as far as it spans.
    constexpr std::uint32_t shift = Ceilings::cells_shift;
    constexpr std::uint32_t coarse_shift = Ceilings::coarse_cells_shift;
    const double ka = marching.ka;
    double coarse_again = -INFINITY; // along the major axis, times ka
    double short_again = -INFINITY;
    const std::uint64_t passes_before = state->pass;
    bool stepped = false;
    bool stopped = false; // before a line the pass loop must walk
    while (!stopped) {
        const double along = at.line * ka;
        if (along >= coarse_again) {
            bool partial = false;
            if (march_step<march_long_lines, coarse_shift>(setup, marching, marching.coarse, passes_before, &at,
                                                           &stopped, &partial)) {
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
            if (march_step<march_short_lines, shift>(setup, marching, marching.blocks, passes_before, &at, &stopped,
                                                     &partial)) {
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
    const float last_a = float(at.line - double(marching.ka));
    const float t_last = (last_a - marching.a0) / marching.da;
    const float b_last = fused(t_last, marching.db, marching.b0);
    AxisAhead a;
    a.crossing = last_a + marching.ka;
    a.t = (a.crossing - marching.a0) / marching.da;
    a.following = a.crossing + marching.ka;
    a.t_following = (a.following - marching.a0) / marching.da;
    AxisAhead b;
    const float pending_line = float(at.pending_b);
    b.crossing = minor_crossing(marching, at.pending_b);
    b.t = (b.crossing - marching.b0) / marching.db;
    b.following = b.crossing + marching.kb;
    b.t_following = (b.following - marching.b0) / marching.db;
    // The pass before it crossed the minor line between the last two major
    // lines, if there is one, otherwise the major line before.
    float before_a = last_a - marching.ka;
    float before_b = 0.0f;
    if (std::floor(at.b_second_last) != std::floor(at.b_before)) {
        before_b = pending_line - marching.kb;
        before_a = fused((before_b - marching.b0) / marching.db, marching.da, marching.a0);
    } else {
        before_b = fused((before_a - marching.a0) / marching.da, marching.db, marching.b0);
    }
    state->px = marching.x_major ? last_a : b_last;
    state->pz = marching.x_major ? b_last : last_a;
    state->before_x = marching.x_major ? before_a : before_b;
    state->before_z = marching.x_major ? before_b : before_a;
    state->ax = marching.x_major ? a : b;
    state->az = marching.x_major ? b : a;
    state->pass += at.passes;
    state->marched += at.passes;
    return stopped ? MarchEnd::stepped_to_vertex : MarchEnd::stepped;
}

} // namespace picking

#endif // PICK_VECTOR_ENGINES
