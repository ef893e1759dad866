// The march's set-up for a walk, and which lines a march step may take:
// those whose exact minor coordinate keeps the margin from every vertex
// (tested on the lines' fractions in fixed point, eight lines a vector), and
// a line near a vertex whose two passes the walk's own float arithmetic
// shows to be plain passes, never as a step's last line. Why the margin and
// the fixed-point test's widening suffice: pick/exactness.md, "The march".
// Included by march.h.
#pragma once

#include "pick/walk.h"

#if PICK_VECTOR_ENGINES

namespace picking {

// Lines of a long march step (over the coarse blocks) and of a short one.
constexpr int march_long_lines = 32;
constexpr int march_short_lines = 8;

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
struct MarchSetup {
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
static PICK_CLONES __attribute__((noinline)) void set_up_march(const WalkSetup& setup, MarchSetup* marching) {
    marching->x_major = setup.x_major;
    marching->a0 = marching->x_major ? setup.x0 : setup.z0;
    marching->b0 = marching->x_major ? setup.z0 : setup.x0;
    marching->da = marching->x_major ? setup.dx : setup.dz;
    marching->db = marching->x_major ? setup.dz : setup.dx;
    marching->ka = marching->x_major ? setup.kx : setup.kz;
    marching->kb = marching->x_major ? setup.kz : setup.kx;
    const float a1 = marching->x_major ? setup.x1 : setup.z1;
    const float b1 = marching->x_major ? setup.z1 : setup.x1;
    marching->a1_along = double(a1) * marching->ka;
    marching->b1_along = double(b1) * marching->kb;
    marching->b1 = b1;
    marching->b1_between_lines = end_between_lines(b1);
    marching->slope = double(marching->db) / double(marching->da);
    marching->change = double(marching->ka) * marching->slope;
    // A computed t lies within 2.0002 u of the exact one (u = 2^-24; t <= 1
    // plus a hair, two roundings), a computed coordinate within that times
    // its delta plus u times its size. 2^-21 is 8 u, 2^-22 is 4 u: twice
    // what ordering two crossings and flooring either coordinate need.
    const double reach = std::max(std::max(std::fabs(double(setup.x0)), std::fabs(double(setup.x1))),
                                  std::max(std::fabs(double(setup.z0)), std::fabs(double(setup.z1)))) + 1.0;
    marching->margin = 0x1p-21 * std::fabs(double(marching->db)) + 0x1p-22 * reach + 0x1p-120;
    marching->height_slope = double(setup.direction_y) / double(marching->da);
    marching->height_margin = 0x1p-21 * std::fabs(double(setup.direction_y)) +
                       0x1p-22 * (std::fabs(double(setup.origin_y)) + std::fabs(double(setup.direction_y))) + 0x1p-120;
    marching->last_cell_a = double(marching->x_major ? setup.last_block_x : setup.last_block_z) - 1.0;
    marching->last_cell_b = double(marching->x_major ? setup.last_block_z : setup.last_block_x) - 1.0;
    marching->blocks = {setup.ceilings, marching->x_major ? 1u : std::size_t(setup.blocks_across),
                 marching->x_major ? std::size_t(setup.blocks_across) : 1u};
    marching->coarse = {setup.coarse_ceilings, marching->x_major ? 1u : std::size_t(setup.coarse_across),
                 marching->x_major ? std::size_t(setup.coarse_across) : 1u};
    // In fixed point a line's fraction is the start's, truncated, plus k
    // times the change's, truncated: within 33 units of 2^-32 of the double
    // value's for k < 32, and that within 2^-40 times the reach of the exact
    // one's. The test on them takes a margin wider by more than both.
    const std::uint32_t per_line = fraction_units(marching->change);
    const Fractions first = Fractions{0, 1, 2, 3, 4, 5, 6, 7} * per_line;
    for (int j = 0; j < march_long_lines / 8; ++j) {
        marching->fraction_offsets[j] = first + std::uint32_t(8 * j) * per_line;
    }
    const double far_margin = std::ceil((marching->margin + 0x1p-26 + 0x1p-40 * reach) * 0x1p32);
    const std::uint32_t low = far_margin < 0x1p31 ? std::uint32_t(far_margin) : 0x80000000u;
    marching->far_low = low + 1u;
    marching->far_span = low < 0x80000000u ? 0xFFFFFFFFu - 2u * low : 0u; // none where the margin reaches one half
    marching->ready = true;
}

// The exact minor coordinate at major line `line`, within 2^-50 of it.
QUILLMERE_ALWAYS_INLINE inline double minor_at(const MarchSetup& marching, double line) {
    return double(marching.b0) + (line - double(marching.a0)) * marching.slope;
}

// The next minor line after minor coordinate b, as the serial rule takes it
// for a b that is no whole number: floor(b) + 1 going up, ceil(b) - 1 going
// down, as one expression (ceil(b) = -floor(-b), and a step of +-1 multiplies
// exactly), since a branch on the step mispredicts from one click to the
// next. Adding zero turns the -0 that going down can give into +0.
QUILLMERE_ALWAYS_INLINE inline double minor_line_after(const MarchSetup& marching, double b) {
    const double k = marching.kb;
    return k * (std::floor(k * b) + 1.0) + 0.0;
}

// Whether b lies farther than margin from every whole number.
QUILLMERE_ALWAYS_INLINE inline bool far_from_lines(double b, double margin) {
    const double fraction = b - std::floor(b);
    return (fraction > margin) & (fraction < 1.0 - margin);
}

// Sets to all ones the lanes of lines 8 j to 8 j + 7, after one whose
// fraction is `start`, that the fixed-point test cannot show to keep the
// margin, the others to zero (written through a pointer: a vector this wide
// passed by value has no fixed calling convention in the baseline copy).
QUILLMERE_ALWAYS_INLINE inline void near_lanes(const MarchSetup& marching, std::uint32_t start, int j,
                                               Fractions* lanes) {
    *lanes = (Fractions)((start + marching.fraction_offsets[j]) - marching.far_low >= marching.far_span);
}

// Whether the minor coordinates base + k change, k = 0 .. lines - 1, all
// keep the margin from the nearest whole number, tested on their fractions
// in fixed point (integer lanes take eight lines a vector and wrap modulo
// one by themselves). A line this does not pass may still keep the margin;
// lines_to_take tells.
template <int lines>
QUILLMERE_ALWAYS_INLINE inline bool lines_keep_margin(const MarchSetup& marching, double base) {
    static_assert(lines % 8 == 0 && lines <= march_long_lines, "whole vectors of lines");
    const std::uint32_t start = fraction_units(base);
    Fractions near = {};
    for (int j = 0; j < lines / 8; ++j) {
        Fractions lanes;
        near_lanes(marching, start, j, &lanes);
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
QUILLMERE_ALWAYS_INLINE inline bool vertex_passes_plain(const MarchSetup& marching, float a_line, float b_line) {
    const float t_a = (a_line - marching.a0) / marching.da;
    const float t_b = (b_line - marching.b0) / marching.db;
    // The serial rule's order: z first only when tz < tx.
    const bool b_first = marching.x_major ? t_b < t_a : !(t_a < t_b);
    const float moved_a = fused(t_b, marching.da, marching.a0) * marching.ka; // on the b line, times the step
    const float moved_b = fused(t_a, marching.db, marching.b0) * marching.kb; // on the a line
    // b first: moved a in [a - 1, a), then moved b in [b, b + 1), along the
    // steps; a first: moved b in [b - 1, b), then moved a in [a, a + 1).
    const float a_low = b_first ? a_line * marching.ka - 1.0f : a_line * marching.ka;
    const float b_low = b_first ? b_line * marching.kb : b_line * marching.kb - 1.0f;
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
QUILLMERE_ALWAYS_INLINE inline int lines_to_take(const MarchSetup& marching, double line, double base, int limit) {
    const auto minor = [&](int k) { return base + k * marching.change; };
    const auto near_vertex = [&](int k) { return !far_from_lines(minor(k), marching.margin); };
    // Only a line the fixed-point test flags can be near a vertex (its
    // margin is the wider one), so only those are looked at, in order.
    const std::uint32_t start = fraction_units(base);
    const Fractions lane_bits = {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u};
    std::uint64_t flagged = 0;
    for (int j = 0; j < lines / 8; ++j) {
        Fractions near;
        near_lanes(marching, start, j, &near);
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
        if (!vertex_passes_plain(marching, float(line + k * double(marching.ka)), float(b_line))) return k;
    }
    return limit;
}

} // namespace picking

#endif // PICK_VECTOR_ENGINES
