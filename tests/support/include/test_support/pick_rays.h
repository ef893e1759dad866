// Seeded families of segments for the differential check of the picker:
// each aims at a place where a walk's arithmetic or an engine's shortcut
// could part from the serial walk. Header-only: its users link quillmere_core.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "primitives/Primitives.h"
#include "test_support/serial_walk.h"

namespace pick_reference {

using Random = std::mt19937_64;

// The distribution is built anew for a draw, so the engine is the only state carried between
// calls. low must not be above high. The standard fixes the engine's output but leaves the
// distribution's arithmetic to the library, so a seed repeats its rays only under the same
// standard library.
inline float uniform(Random& random, float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
}

// Both ends can be drawn, unlike uniform's half-open range: whole(random, 0, 2) == 0 holds one
// time in three, and an index range has to end at count - 1. low must not be above high.
inline int whole(Random& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// v moved by n float steps (n may be negative).
inline float ulps_from(float v, int n) {
    // At most one of the two loops runs, since the first leaves n at 0. Stepping with nextafter,
    // rather than adding a small constant, gives the same n neighbouring floats at any magnitude,
    // and from 0 it reaches the smallest subnormal values.
    for (; n > 0; --n) v = std::nextafter(v, FLT_MAX);
    for (; n < 0; ++n) v = std::nextafter(v, -FLT_MAX);
    return v;
}

// A world point at grid position (u, v) and height y.
inline glm::vec3 world_at(const Primitives::HeightMap& map, float u, float v, float y) {
    // u counts columns and goes to x, v counts rows and goes to z; y is passed on unscaled as a
    // world height. Callers whose major axis may be z have to swap their two coordinates before
    // calling.
    return {map.index_to_x(u), y, map.index_to_z(v)};
}

// The families scale their heights by this value, so the same ranges suit a flat map and a tall
// one. Those that need a positive scale use fabs(top) + 1 instead.
inline float top_of(const Primitives::HeightMap& map) {
    return map.bounds_max.y;
}

// A ray from `from` through `to`, clipped to the box as the picker clips.
inline Primitives::Ray clipped(const Primitives::HeightMap& map, const glm::vec3& from, const glm::vec3& to) {
    // The direction is the whole difference and not a unit vector, so origin + direction is the
    // point `to`. The families that skip the clipping build their segments the same way.
    const Primitives::Ray ray{from, to - from};
    return Primitives::clip_ray(ray, map.bounds_min, map.bounds_max);
}

// A camera-like start: above or beside the terrain, or inside the box.
inline glm::vec3 random_eye(const Primitives::HeightMap& map, Random& random) {
    // With 100 columns u runs from -30 to 130, so a good part of the starts lie outside the grid
    // in plan. With a top of 10 the height runs from 1 to 26; the added 1 keeps the height range
    // from shrinking to a point when the top is 0.
    const float c = float(map.columns), r = float(map.rows), top = top_of(map);
    return world_at(map, uniform(random, -0.3f * c, 1.3f * c), uniform(random, -0.3f * r, 1.3f * r),
                    uniform(random, 0.1f * top, 2.5f * top + 1.0f));
}

// The lift changes the height alone: in plan the point stays exactly on the vertex, whether it
// ends up above the ground, on it or, with a negative lift, below it.
inline glm::vec3 random_vertex(const Primitives::HeightMap& map, Random& random, float lift) {
    const int i = whole(random, 0, int(map.columns) - 1);
    const int j = whole(random, 0, int(map.rows) - 1);
    // Heights lie row after row: with 100 columns, vertex (5, 2) is sample 205. The indices are
    // widened before the multiplication so that a large map does not overflow an int.
    const float ground = map.heights[std::size_t(i) + std::size_t(j) * map.columns];
    return world_at(map, float(i), float(j), ground + lift);
}

// A named recipe for segments. Calls to make share the caller's engine and differ in how many
// numbers they draw, so changing the draws of one family also changes the segments that later
// calls produce from the same seed.
struct Family {
    const char* name;
    std::function<Primitives::Ray(const Primitives::HeightMap&, Random&)> make;
};

// Builds the list afresh in a fixed order. The stored functions capture nothing, so they stay
// valid after this returns and take the map and the engine from their caller. A new family belongs
// at the end if the earlier ones are to keep their place in the list.
inline std::vector<Family> check_families() {
    std::vector<Family> families;
    families.push_back({"random clicks", [](const Primitives::HeightMap& map, Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            const float c = float(map.columns), r = float(map.rows);
                            // The target may lie up to a tenth of the grid beyond an edge, and
                            // down to a fifth of the top below zero, so the family mixes rays
                            // through the middle of the terrain with rays that only graze its
                            // sides.
                            const glm::vec3 target = world_at(map, uniform(random, -0.1f * c, 1.1f * c),
                                                              uniform(random, -0.1f * r, 1.1f * r),
                                                              uniform(random, -0.2f, 1.0f) * top_of(map));
                            return clipped(map, eye, target);
                        }});
    families.push_back({"random segments inside the box", [](const Primitives::HeightMap& map, Random& random) {
                            // Here c and r are the last vertex indices, not the counts: 100
                            // columns have vertices 0 to 99. Using the counts would put ends
                            // beyond the last vertex.
                            const float c = float(map.columns) - 1.0f, r = float(map.rows) - 1.0f;
                            const float top = top_of(map);
                            const glm::vec3 a = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r),
                                                         uniform(random, 0.0f, top));
                            const glm::vec3 b = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r),
                                                         uniform(random, 0.0f, top));
                            // Both ends are already over the grid, so the segment is not clipped
                            // and can start and stop in the middle of a cell, which a ray cut at
                            // the box's sides seldom does.
                            return Primitives::Ray{a, b - a};
                        }});
    families.push_back({"aimed exactly at grid vertices", [](const Primitives::HeightMap& map, Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            // The lift of up to 2 either way varies the height at which the ray
                            // passes the vertex, while its plan line still aims at the place where
                            // an x line and a z line cross.
                            const glm::vec3 vertex = random_vertex(map, random, uniform(random, -2.0f, 2.0f));
                            return clipped(map, eye, vertex);
                        }});
    families.push_back({"within a few ulps of grid lines and vertices", [](const Primitives::HeightMap& map,
                                                                          Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            glm::vec3 target = random_vertex(map, random, uniform(random, -1.0f, 1.0f));
                            // One coordinate off the line anywhere, or both near the vertex.
                            if (whole(random, 0, 2) == 0) {
                                // In one draw of three x is replaced by any place along the row,
                                // while z stays on its grid line. The ray then aims at a line
                                // between vertices and not at a vertex.
                                target.x = map.index_to_x(uniform(random, 0.0f, float(map.columns) - 1.0f));
                            }
                            Primitives::Ray segment = clipped(map, eye, target);
                            // Axes 0 and 2 are x and z; the height is left alone because grid
                            // lines are crossed in plan. The nudge comes after the clipping, whose
                            // own arithmetic would otherwise blur it, so the origin can end up a
                            // few float steps past the box's side.
                            for (int a : {0, 2}) {
                                segment.origin[a] = ulps_from(segment.origin[a], whole(random, -4, 4));
                                segment.direction[a] = ulps_from(segment.direction[a], whole(random, -4, 4));
                            }
                            return segment;
                        }});
    families.push_back({"lattice rays from a vertex, plan direction (a, c) up to 3",
                        [](const Primitives::HeightMap& map, Random& random) {
                            int a = 0, c = 0;
                            // Draws again while both are 0, one pair in 49, because a segment with
                            // no plan direction would be vertical and cross no grid line.
                            while (a == 0 && c == 0) {
                                a = whole(random, -3, 3);
                                c = whole(random, -3, 3);
                            }
                            const int i = whole(random, 0, int(map.columns) - 1);
                            const int j = whole(random, 0, int(map.rows) - 1);
                            // Steps of (a, c) until the grid's edge, or fewer.
                            int steps = whole(random, 1, int(std::max(map.columns, map.rows)));
                            // Halves the steps until the end lies on the grid or one step is left.
                            // On a grid of 100 by 100, from i = 90 with a = 3 and c = 0, 40 steps
                            // go to 20, 10, 5 and then 2, which ends at column 96.
                            while (steps > 1 && (i + a * steps < 0 || i + a * steps > int(map.columns) - 1 ||
                                                 j + c * steps < 0 || j + c * steps > int(map.rows) - 1)) {
                                steps = steps / 2;
                            }
                            const float top = top_of(map);
                            const float start_y = uniform(random, 0.5f, 1.5f) * top;
                            const float end_y = uniform(random, -0.5f, 1.0f) * top;
                            const glm::vec3 from = world_at(map, float(i), float(j), start_y);
                            // Both ends have whole grid coordinates, so the plan line meets a
                            // vertex after each step of (a, c). With (2, 1) it also crosses one x
                            // line halfway between two z lines on the way from one vertex to the
                            // next.
                            const glm::vec3 to = world_at(map, float(i + a * steps), float(j + c * steps), end_y);
                            return Primitives::Ray{from, to - from};
                        }});
    families.push_back({"exact ties between an x and a z crossing", [](const Primitives::HeightMap& map,
                                                                      Random& random) {
                            // Equal fractions to the next lines on both axes and a
                            // diagonal plan direction: the crossings meet at equal t.
                            const int i = whole(random, 0, int(map.columns) - 2);
                            // The index is that of a cell and not of a vertex, hence the 2: the
                            // start needs a grid line on both sides of it. The map must have at
                            // least two rows and two columns.
                            const int j = whole(random, 0, int(map.rows) - 2);
                            // Sixteenths are exact in binary, so adding them to a whole index
                            // loses nothing at ordinary map sizes. An arbitrary fraction could
                            // round differently on the two axes and break the tie.
                            const float fraction = float(whole(random, 0, 15)) / 16.0f;
                            const float sx = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float sz = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float length = float(whole(random, 1, 64));
                            // Mirrors the fraction when travelling down an axis, so the distance
                            // to the next line ahead is 1 - fraction on both axes. With 0.25,
                            // going up starts at i + 0.25 and going down at i + 0.75, and both
                            // have 0.75 to go.
                            const float u0 = float(i) + (sx > 0 ? fraction : 1.0f - fraction);
                            const float v0 = float(j) + (sz > 0 ? fraction : 1.0f - fraction);
                            const float top = top_of(map);
                            const glm::vec3 from = world_at(map, u0, v0, uniform(random, 0.3f, 1.5f) * top);
                            // The same length on both axes keeps the plan direction diagonal, so
                            // the tie at the first crossing repeats at the later ones. The end is
                            // not held to the grid and can lie up to 64 cells beyond it.
                            const glm::vec3 to = world_at(map, u0 + sx * length, v0 + sz * length,
                                                          uniform(random, -0.5f, 1.0f) * top);
                            return Primitives::Ray{from, to - from};
                        }});
    families.push_back({"long rays across at most one line of the other axis", [](const Primitives::HeightMap& map,
                                                                                  Random& random) {
                            // Once the other axis has no line left before the end,
                            // the walk crosses the lines of one axis only. The end
                            // on the other axis sometimes within ulps of a line.
                            const float c = float(map.columns) - 1.0f, r = float(map.rows) - 1.0f;
                            const bool along_z = whole(random, 0, 1) == 1;
                            const float u0 = uniform(random, 0.0f, c), v0 = uniform(random, 0.0f, r);
                            // The long axis gets an end anywhere on the grid, while the other one
                            // moves at most 1.5 cells from its start.
                            float u1 = along_z ? u0 + uniform(random, -1.5f, 1.5f) : uniform(random, 0.0f, c);
                            float v1 = along_z ? uniform(random, 0.0f, r) : v0 + uniform(random, -1.5f, 1.5f);
                            // A reference, so the change below is written straight into u1 or v1,
                            // whichever is the short axis. It has to come before the two are
                            // clamped.
                            float& side_end = along_z ? u1 : v1;
                            if (whole(random, 0, 2) == 0) {
                                // Puts the end on the nearest line or up to 3 float steps to
                                // either side, where rounding decides whether the last line counts
                                // as crossed before the end.
                                side_end = ulps_from(std::round(side_end), whole(random, -3, 3));
                            }
                            // The sideways move and the nudge can both leave the grid: an end of
                            // -0.4 rounds to zero, may be nudged below it, and is brought back to
                            // 0 here.
                            u1 = std::min(std::max(u1, 0.0f), c);
                            v1 = std::min(std::max(v1, 0.0f), r);
                            const float top = top_of(map);
                            const glm::vec3 from = world_at(map, u0, v0, uniform(random, 0.3f, 1.5f) * top);
                            const glm::vec3 to = world_at(map, u1, v1, uniform(random, -0.5f, 1.0f) * top);
                            return Primitives::Ray{from, to - from};
                        }});
    families.push_back({"level rays a few ulps above the ground", [](const Primitives::HeightMap& map,
                                                                    Random& random) {
                            const float c = float(map.columns) - 1.0f, r = float(map.rows) - 1.0f;
                            const glm::vec3 at = random_vertex(map, random, 0.0f);
                            // From 2 float steps below the sample to 6 above it, so the start may
                            // be just under the ground, on it or just over it.
                            const float y = ulps_from(at.y, whole(random, -2, 6));
                            const glm::vec3 from(at.x, y, at.z);
                            // The end takes the very same y, which makes the direction's y exactly
                            // 0. A height computed a second time could differ by a rounding and
                            // tilt the ray.
                            const glm::vec3 to = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r), y);
                            return Primitives::Ray{from, to - from};
                        }});
    // Aimed at the march: long runs above the ceilings that end where the
    // ray comes under them partway along a step, rays a hair above the
    // ceilings of the blocks under them, and runs whose minor coordinate
    // comes near a vertex every few lines, anywhere in a step or at its end.
    families.push_back({"march: long rays from just above the top, coming under it partway",
                        [](const Primitives::HeightMap& map, Random& random) {
                            const float c = float(map.columns) - 1.0f, r = float(map.rows) - 1.0f;
                            const bool along_x = whole(random, 0, 1) == 1;
                            const bool forward = whole(random, 0, 1) == 1;
                            // The two ends fall in the first and the last tenth of the chosen
                            // axis, so the segment spans at least 0.8 of it; forward decides which
                            // of them is the start.
                            const float near_edge = uniform(random, 0.0f, 0.1f), far_edge = uniform(random, 0.9f, 1.0f);
                            const float a0 = forward ? near_edge : far_edge, a1 = forward ? far_edge : near_edge;
                            const float u0 = along_x ? a0 * c : uniform(random, 0.0f, c);
                            const float v0 = along_x ? uniform(random, 0.0f, r) : a0 * r;
                            const float u1 = along_x ? a1 * c : uniform(random, 0.0f, c);
                            const float v1 = along_x ? uniform(random, 0.0f, r) : a1 * r;
                            const float top = top_of(map);
                            // Adding 1 to the absolute value keeps the scale positive for a top of
                            // 0 or below, so the start is never put under the top nor the end over
                            // it. With a top of 9 the scale is 10: starts lie between 9 and 9.5,
                            // ends between -3 and 9.
                            const float reach = std::fabs(top) + 1.0f;
                            const float start_y = top + uniform(random, 0.0f, 0.05f) * reach;
                            const float end_y = top - uniform(random, 0.0f, 1.2f) * reach;
                            return Primitives::Ray{world_at(map, u0, v0, start_y),
                                                   world_at(map, u1, v1, end_y) - world_at(map, u0, v0, start_y)};
                        }});
    families.push_back({"march: rays a hair above the highest sample around them",
                        [](const Primitives::HeightMap& map, Random& random) {
                            const int c = int(map.columns) - 1, r = int(map.rows) - 1;
                            // At most 40 cells along either axis, so that the search below covers
                            // a small part of a large map and the highest sample found is close to
                            // the ray.
                            const int length = std::min(40, std::max(c, r));
                            const float u0 = uniform(random, 0.0f, float(c)), v0 = uniform(random, 0.0f, float(r));
                            const float u1 =
                                std::min(std::max(u0 + uniform(random, -1.0f, 1.0f) * length, 0.0f), float(c));
                            const float v1 =
                                std::min(std::max(v0 + uniform(random, -1.0f, 1.0f) * length, 0.0f), float(r));
                            // The highest sample within a block's reach (ten samples) of the segment's box.
                            const int i_low = std::max(0, int(std::min(u0, u1)) - 10);
                            // The cast drops the fraction, so the upper side adds 11 where the
                            // lower side takes 10: from 12.7 it gives 23, which still covers 22.7.
                            // The limits keep the indices on the map.
                            const int i_high = std::min(c, int(std::max(u0, u1)) + 11);
                            const int j_low = std::max(0, int(std::min(v0, v1)) - 10);
                            const int j_high = std::min(r, int(std::max(v0, v1)) + 11);
                            // Starts from the opposite extremes so that the first sample replaces
                            // both. At least one sample is read, because the clamped ends keep the
                            // ranges from being empty.
                            float highest = -FLT_MAX, lowest = FLT_MAX;
                            for (int j = j_low; j <= j_high; ++j) {
                                for (int i = i_low; i <= i_high; ++i) {
                                    const float h = map.heights[std::size_t(i) + std::size_t(j) * map.columns];
                                    highest = std::max(highest, h);
                                    lowest = std::min(lowest, h);
                                }
                            }
                            // From a few float steps to 2^-8 of its size above it: level, barely
                            // falling, or falling into the terrain at the end.
                            const float lift = (std::fabs(highest) + 1e-3f) * std::exp2(uniform(random, -30.0f, -8.0f));
                            const float start_y = highest + lift;
                            const int fall = whole(random, 0, 2);
                            // The barely falling case drops by two lifts, from one lift above the
                            // highest sample to one below it, so it passes that height halfway
                            // along. The last case ends at a height between the lowest and the
                            // highest sample found.
                            const float end_y = fall == 0   ? start_y
                                                : fall == 1 ? start_y - 2.0f * lift
                                                            : lowest + uniform(random, 0.0f, 1.0f) * (highest - lowest);
                            return Primitives::Ray{world_at(map, u0, v0, start_y),
                                                   world_at(map, u1, v1, end_y) - world_at(map, u0, v0, start_y)};
                        }});
    families.push_back({"march: lattice slopes passing near a vertex every few lines",
                        [](const Primitives::HeightMap& map, Random& random) {
                            // The minor coordinate moves by minor / period a major line, so it
                            // comes back near a whole number every period lines.
                            const int period = whole(random, 2, 12);
                            // Kept below the period so that the slope stays under 1 and the major
                            // axis really is the one with more crossings. With 2 over 5 the minor
                            // coordinate moves by 0.4 a line: 0.4, 0.8, 1.2, 1.6, then 2, a whole
                            // number again.
                            const int minor = whole(random, 1, period - 1);
                            const bool x_major = whole(random, 0, 1) == 1;
                            const float major_step = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float minor_step = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const int major_count = int(x_major ? map.columns : map.rows) - 1;
                            const int minor_count = int(x_major ? map.rows : map.columns) - 1;
                            // How many whole periods fit on both axes. With 99 cells each way, a
                            // period of 5 and a minor of 2, the limits are 19 and 49, so up to 19.
                            const int periods = std::max(1, std::min(major_count / period, minor_count / minor));
                            const int span_major = period * whole(random, 1, periods);
                            // Exact in whole numbers, since span_major is a multiple of the
                            // period: 35 lines at 2 over 5 give 35 / 5 * 2 = 14. Dividing after
                            // the multiplication would give the same.
                            const int span_minor = span_major / period * minor;
                            // The start is drawn so that the whole span fits in the direction of
                            // travel: going up it leaves span_major lines ahead of it, going down
                            // it has as many behind it.
                            const float a0 = float(major_step > 0 ? whole(random, 0, major_count - span_major)
                                                                  : whole(random, span_major, major_count));
                            const float b0 = float(minor_step > 0 ? whole(random, 0, minor_count - span_minor)
                                                                  : whole(random, span_minor, minor_count));
                            // An offset of 2^-8 to 2^-24 of a cell to either side. Far from index
                            // 0 the smallest ones are lost when added to a float, and the ray then
                            // runs through the vertices themselves.
                            const float off =
                                (whole(random, 0, 1) ? 1.0f : -1.0f) * std::exp2(float(-whole(random, 8, 24)));
                            const float a_start = a0, b_start = std::min(std::max(b0 + off, 0.0f), float(minor_count));
                            const float a_end = a0 + major_step * float(span_major);
                            // Measured from b_start and not from b0, so the offset carries over to
                            // the end and the line passes beside its vertices at about the same
                            // distance all along, unless a clamp cuts it.
                            const float b_end = std::min(std::max(b_start + minor_step * float(span_minor), 0.0f),
                                                         float(minor_count));
                            const float top = top_of(map);
                            const float reach = std::fabs(top) + 1.0f;
                            const float start_y = top + uniform(random, 0.0f, 0.3f) * reach;
                            // The lower limit is negative, so some rays end up to a tenth of the
                            // scale above the top and the others come down below it.
                            const float end_y = top - uniform(random, -0.1f, 1.2f) * reach;
                            // world_at takes the column coordinate first, so the major coordinate
                            // goes second when z is the major axis. The end below must be swapped
                            // in the same way.
                            const glm::vec3 from = x_major ? world_at(map, a_start, b_start, start_y)
                                                           : world_at(map, b_start, a_start, start_y);
                            const glm::vec3 to = x_major ? world_at(map, a_end, b_end, end_y)
                                                         : world_at(map, b_end, a_end, end_y);
                            return Primitives::Ray{from, to - from};
                        }});
    families.push_back({"march: far above the terrain, through vertices every few lines",
                        [](const Primitives::HeightMap& map, Random& random) {
                            // Long marches whose steps end, at every phase, on lines through a
                            // vertex or a few float steps beside one, where the float walk may
                            // cross the two lines in either order.
                            const int period = whole(random, 2, 8);
                            const int minor = whole(random, 1, period - 1);
                            const bool x_major = whole(random, 0, 1) == 1;
                            const int major_count = int(x_major ? map.columns : map.rows) - 1;
                            const int minor_count = int(x_major ? map.rows : map.columns) - 1;
                            const int periods = std::min(major_count / period, minor_count / minor);
                            // On a map too small for one period there is no lattice run to build,
                            // and the draws below would get an upper limit under their lower one.
                            // The caller gets a default Ray, which it has to accept as a segment.
                            if (periods < 1) return Primitives::Ray{};
                            const int length = whole(random, 1, periods);
                            const float sa = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float sb = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const int span_a = period * length, span_b = minor * length;
                            const float a0 = float(sa > 0 ? whole(random, 0, major_count - span_a)
                                                          : whole(random, span_a, major_count));
                            const float b0 = float(sb > 0 ? whole(random, 0, minor_count - span_b)
                                                          : whole(random, span_b, minor_count));
                            // Zero half of the time, otherwise 2^-14 to 2^-24 of a cell to either
                            // side. It draws anew at each of the four calls below, so start and
                            // end shift independently and the line may tilt slightly as well as
                            // move.
                            const auto tiny = [&random]() {
                                if (whole(random, 0, 1) == 0) return 0.0f;
                                return (whole(random, 0, 1) ? 1.0f : -1.0f) * std::exp2(float(-whole(random, 14, 24)));
                            };
                            // The start moved back along the lattice line by part of a period,
                            // so that walks start between lines at every phase.
                            const float back = whole(random, 0, 1) ? 0.0f : uniform(random, 0.0f, 1.0f);
                            const auto clamp = [](float value, int count) {
                                return std::min(std::max(value, 0.0f), float(count));
                            };
                            // Both coordinates go back by the same part of a period, which keeps
                            // the start on the lattice line: with 5 and 2 and a part of 0.5, by
                            // 2.5 and by 1. Near the map's edge the clamp can take it off that
                            // line.
                            const float a_start = clamp(a0 + tiny() - back * sa * float(period), major_count);
                            const float b_start = clamp(b0 + tiny() - back * sb * float(minor), minor_count);
                            // Counted from a0 and not from a_start, so moving the start back makes
                            // the segment longer and leaves its end beside a vertex.
                            const float a_end = clamp(a0 + tiny() + sa * float(span_a), major_count);
                            const float b_end = clamp(b0 + tiny() + sb * float(span_b), minor_count);
                            const float top = top_of(map);
                            const float reach = std::fabs(top) + 1.0f;
                            const float start_y = top + uniform(random, 0.05f, 1.0f) * reach;
                            // A third of the rays come down to the top or below it. The others end
                            // at or above it, and since the start is higher than the top too, they
                            // stay above it up to their end.
                            const float end_y = whole(random, 0, 2) == 0 ? top - uniform(random, 0.0f, 1.2f) * reach
                                                                         : top + uniform(random, 0.0f, 1.0f) * reach;
                            const glm::vec3 from = x_major ? world_at(map, a_start, b_start, start_y)
                                                           : world_at(map, b_start, a_start, start_y);
                            const glm::vec3 to = x_major ? world_at(map, a_end, b_end, end_y)
                                                         : world_at(map, b_end, a_end, end_y);
                            // A third of them a few float steps off in world coordinates too.
                            Primitives::Ray segment{from, to - from};
                            // This shift is made in world units after the conversion from grid
                            // coordinates, so it reaches neighbouring floats that the offsets in
                            // grid units may miss. x and z alone are changed.
                            if (whole(random, 0, 2) == 0) {
                                for (int a : {0, 2}) {
                                    segment.origin[a] = ulps_from(segment.origin[a], whole(random, -4, 4));
                                    segment.direction[a] = ulps_from(segment.direction[a], whole(random, -4, 4));
                                }
                            }
                            return segment;
                        }});
    return families;
}

// Camera-like rays aimed exactly at grid vertices, kept when the serial walk
// comes back to the position of one pass ago (the vertex 2-cycle): about one
// such ray in a thousand tried. Gives up after `tries` rays.
inline std::vector<Primitives::Ray> vertex_two_cycles(const Primitives::HeightMap& map, Random& random,
                                                      std::size_t wanted, std::size_t tries) {
    std::vector<Primitives::Ray> found;
    // Ends at whichever limit is reached first, so the result may hold fewer rays than wanted, or
    // none, and the caller has to look at its size. If wanted is 0, nothing is drawn from the
    // engine.
    for (std::size_t k = 0; k < tries && found.size() < wanted; ++k) {
        const glm::vec3 eye = random_eye(map, random);
        // The lift is not negative here, so the rays aim at the vertex's ground height or up to 3
        // above it.
        const glm::vec3 vertex = random_vertex(map, random, uniform(random, 0.0f, 3.0f));
        const Primitives::Ray segment = clipped(map, eye, vertex);
        // A fresh trace for each ray, so that returns counted on an earlier one cannot let this
        // one through. The pick itself is dropped: only the trace decides.
        SerialTrace trace;
        serial_pick_along(map, segment, &trace);
        if (trace.vertex_returns > 0) found.push_back(segment);
    }
    return found;
}

} // namespace pick_reference
