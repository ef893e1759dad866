// The picker's definition, kept as test code: the plain serial walk, pass by
// pass, and the cell and triangle after it, written from the picking rules
// alone (no foreseen crossings, no block ceilings). The picker's fast walk is
// checked against it on seeded families of segments over several terrains,
// here in the unit tests and by the pick check program with many more rays.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/pick_walk.h"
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

// ---------------------------------------------------------------------------
// Terrains

struct Terrain {
    std::string name;
    Primitives::HeightMap map;
};

// The box as the scene file reader and the mesh builder leave it, with the
// given top (the greatest height, unless a taller box is wanted), and the
// block ceilings the reader builds.
inline void finish_terrain(Primitives::HeightMap* map, float top) {
    const float half_width = (float(map->columns) - 1.0f) * map->scale.x * 0.5f;
    const float half_depth = (float(map->rows) - 1.0f) * map->scale.z * 0.5f;
    map->bounds_min = glm::vec3(-half_width, 0.0f, -half_depth);
    map->bounds_max = glm::vec3(half_width, top, half_depth);
    Primitives::build_height_blocks(map);
}

inline Terrain make_terrain(const std::string& name, std::uint32_t rows, std::uint32_t columns,
                            const glm::vec3& scale, const std::function<float(std::uint32_t, std::uint32_t)>& height,
                            float box_factor = 1.0f) {
    Terrain terrain;
    terrain.name = name;
    Primitives::HeightMap& map = terrain.map;
    map.rows = rows;
    map.columns = columns;
    map.scale = scale;
    map.heights.resize(std::size_t(rows) * columns);
    float top = -FLT_MIN;
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            const float h = height(i, j);
            map.heights[i + std::size_t(j) * columns] = h;
            top = std::max(top, h);
        }
    }
    finish_terrain(&map, top * box_factor);
    return terrain;
}

inline float smooth_height(std::uint32_t i, std::uint32_t j, std::uint32_t n) {
    const double u = double(i) / n, v = double(j) / n;
    return float(100.0 + 60.0 * std::sin(6.28 * 1.3 * u + 0.3) * std::cos(6.28 * 1.1 * v) +
                 30.0 * std::sin(6.28 * (3.0 * u + 2.0 * v) + 1.0) + 8.0 * std::cos(6.28 * (17.0 * u - 13.0 * v)));
}

// A hash of the sample's position: independent heights, cliffs everywhere.
inline float rough_height(std::uint32_t i, std::uint32_t j, float low, float high) {
    std::uint32_t h = i * 0x9E3779B1u ^ (j + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return low + (high - low) * float(h >> 8) / 16777216.0f;
}

// The terrains of the differential check; `largest` caps the grid side (the
// unit tests keep to small grids, the check program goes to 1024 x 1024).
inline std::vector<Terrain> check_terrains(std::uint32_t largest) {
    const glm::vec3 scene_scale = terrain_scale;
    const glm::vec3 unit(1.0f);
    std::vector<Terrain> terrains;
    terrains.push_back(make_terrain("smooth 65 x 65, unit scale", 65, 65, unit,
                                    [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 64); }));
    terrains.push_back(make_terrain("rough 97 rows x 129 columns, scale 2, 1, 0.5", 97, 129,
                                    glm::vec3(2.0f, 1.0f, 0.5f),
                                    [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 60.0f); }));
    terrains.push_back(make_terrain("rough 300 rows x 77 columns, scene scale", 300, 77, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 200.0f); }));
    terrains.push_back(make_terrain("heights below zero 129 x 129, unit scale", 129, 129, unit,
                                    [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, -40.0f, 30.0f); }));
    terrains.push_back(make_terrain("tall box over smooth 257 x 257, scene scale", 257, 257, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 256) * 0.1f; },
                                    8.0f));
    // Flat plateaus a few blocks wide: level rays a few ulps above them meet
    // lookups that round a hair above the plateau's height.
    terrains.push_back(make_terrain("plateaus 81 x 81, scene scale", 81, 81, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) {
                                        return ((i / 20 + j / 20) % 2 == 0) ? 37.3f : 12.9f;
                                    }));
    if (largest >= 513) {
        terrains.push_back(make_terrain("smooth 513 rows x 1025 columns, unit scale", 513, 1025, unit,
                                        [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 1024); }));
    }
    if (largest >= 1024) {
        terrains.push_back(make_terrain("smooth 1024 x 1024, scene scale", 1024, 1024, scene_scale,
                                        [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 1024); }));
        terrains.push_back(make_terrain("rough 1024 x 1024, scene scale", 1024, 1024, scene_scale,
                                        [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 120.0f); }));
    }
    return terrains;
}

// ---------------------------------------------------------------------------
// Families of segments

using Random = std::mt19937_64;

inline float uniform(Random& random, float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
}

inline int whole(Random& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// v moved by n float steps (n may be negative).
inline float ulps_from(float v, int n) {
    for (; n > 0; --n) v = std::nextafter(v, FLT_MAX);
    for (; n < 0; ++n) v = std::nextafter(v, -FLT_MAX);
    return v;
}

// A world point at grid position (u, v) and height y.
inline glm::vec3 world_at(const Primitives::HeightMap& map, float u, float v, float y) {
    return {map.index_to_x(u), y, map.index_to_z(v)};
}

inline float top_of(const Primitives::HeightMap& map) {
    return map.bounds_max.y;
}

// A ray from `from` through `to`, clipped to the box as the picker clips.
inline Primitives::Ray clipped(const Primitives::HeightMap& map, const glm::vec3& from, const glm::vec3& to) {
    const Primitives::Ray ray{from, to - from};
    return Primitives::clip_ray(ray, map.bounds_min, map.bounds_max);
}

// A camera-like start: above or beside the terrain, or inside the box.
inline glm::vec3 random_eye(const Primitives::HeightMap& map, Random& random) {
    const float c = float(map.columns), r = float(map.rows), top = top_of(map);
    return world_at(map, uniform(random, -0.3f * c, 1.3f * c), uniform(random, -0.3f * r, 1.3f * r),
                    uniform(random, 0.1f * top, 2.5f * top + 1.0f));
}

inline glm::vec3 random_vertex(const Primitives::HeightMap& map, Random& random, float lift) {
    const int i = whole(random, 0, int(map.columns) - 1);
    const int j = whole(random, 0, int(map.rows) - 1);
    const float ground = map.heights[std::size_t(i) + std::size_t(j) * map.columns];
    return world_at(map, float(i), float(j), ground + lift);
}

struct Family {
    const char* name;
    std::function<Primitives::Ray(const Primitives::HeightMap&, Random&)> make;
};

inline std::vector<Family> check_families() {
    std::vector<Family> families;
    families.push_back({"random clicks", [](const Primitives::HeightMap& map, Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            const float c = float(map.columns), r = float(map.rows);
                            const glm::vec3 target = world_at(map, uniform(random, -0.1f * c, 1.1f * c),
                                                              uniform(random, -0.1f * r, 1.1f * r),
                                                              uniform(random, -0.2f, 1.0f) * top_of(map));
                            return clipped(map, eye, target);
                        }});
    families.push_back({"random segments inside the box", [](const Primitives::HeightMap& map, Random& random) {
                            const float c = float(map.columns) - 1.0f, r = float(map.rows) - 1.0f;
                            const float top = top_of(map);
                            const glm::vec3 a = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r),
                                                         uniform(random, 0.0f, top));
                            const glm::vec3 b = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r),
                                                         uniform(random, 0.0f, top));
                            return Primitives::Ray{a, b - a};
                        }});
    families.push_back({"aimed exactly at grid vertices", [](const Primitives::HeightMap& map, Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            const glm::vec3 vertex = random_vertex(map, random, uniform(random, -2.0f, 2.0f));
                            return clipped(map, eye, vertex);
                        }});
    families.push_back({"within a few ulps of grid lines and vertices", [](const Primitives::HeightMap& map,
                                                                          Random& random) {
                            const glm::vec3 eye = random_eye(map, random);
                            glm::vec3 target = random_vertex(map, random, uniform(random, -1.0f, 1.0f));
                            // One coordinate off the line anywhere, or both near the vertex.
                            if (whole(random, 0, 2) == 0) {
                                target.x = map.index_to_x(uniform(random, 0.0f, float(map.columns) - 1.0f));
                            }
                            Primitives::Ray segment = clipped(map, eye, target);
                            for (int a : {0, 2}) {
                                segment.origin[a] = ulps_from(segment.origin[a], whole(random, -4, 4));
                                segment.direction[a] = ulps_from(segment.direction[a], whole(random, -4, 4));
                            }
                            return segment;
                        }});
    families.push_back({"lattice rays from a vertex, plan direction (a, c) up to 3", [](const Primitives::HeightMap& map,
                                                                                      Random& random) {
                            int a = 0, c = 0;
                            while (a == 0 && c == 0) {
                                a = whole(random, -3, 3);
                                c = whole(random, -3, 3);
                            }
                            const int i = whole(random, 0, int(map.columns) - 1);
                            const int j = whole(random, 0, int(map.rows) - 1);
                            // Steps of (a, c) until the grid's edge, or fewer.
                            int steps = whole(random, 1, int(std::max(map.columns, map.rows)));
                            while (steps > 1 && (i + a * steps < 0 || i + a * steps > int(map.columns) - 1 ||
                                                 j + c * steps < 0 || j + c * steps > int(map.rows) - 1)) {
                                steps = steps / 2;
                            }
                            const float top = top_of(map);
                            const float start_y = uniform(random, 0.5f, 1.5f) * top;
                            const float end_y = uniform(random, -0.5f, 1.0f) * top;
                            const glm::vec3 from = world_at(map, float(i), float(j), start_y);
                            const glm::vec3 to = world_at(map, float(i + a * steps), float(j + c * steps), end_y);
                            return Primitives::Ray{from, to - from};
                        }});
    families.push_back({"exact ties between an x and a z crossing", [](const Primitives::HeightMap& map,
                                                                      Random& random) {
                            // Equal fractions to the next lines on both axes and a
                            // diagonal plan direction: the crossings meet at equal t.
                            const int i = whole(random, 0, int(map.columns) - 2);
                            const int j = whole(random, 0, int(map.rows) - 2);
                            const float fraction = float(whole(random, 0, 15)) / 16.0f;
                            const float sx = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float sz = whole(random, 0, 1) ? 1.0f : -1.0f;
                            const float length = float(whole(random, 1, 64));
                            const float u0 = float(i) + (sx > 0 ? fraction : 1.0f - fraction);
                            const float v0 = float(j) + (sz > 0 ? fraction : 1.0f - fraction);
                            const float top = top_of(map);
                            const glm::vec3 from = world_at(map, u0, v0, uniform(random, 0.3f, 1.5f) * top);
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
                            float u1 = along_z ? u0 + uniform(random, -1.5f, 1.5f) : uniform(random, 0.0f, c);
                            float v1 = along_z ? uniform(random, 0.0f, r) : v0 + uniform(random, -1.5f, 1.5f);
                            float& side_end = along_z ? u1 : v1;
                            if (whole(random, 0, 2) == 0) {
                                side_end = ulps_from(std::round(side_end), whole(random, -3, 3));
                            }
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
                            const float y = ulps_from(at.y, whole(random, -2, 6));
                            const glm::vec3 from(at.x, y, at.z);
                            const glm::vec3 to = world_at(map, uniform(random, 0.0f, c), uniform(random, 0.0f, r), y);
                            return Primitives::Ray{from, to - from};
                        }});
    return families;
}

// Camera-like rays aimed exactly at grid vertices, kept when the serial walk
// comes back to the position of one pass ago (the vertex 2-cycle): about one
// such ray in a thousand tried. Gives up after `tries` rays.
inline std::vector<Primitives::Ray> vertex_two_cycles(const Primitives::HeightMap& map, Random& random,
                                                      std::size_t wanted, std::size_t tries) {
    std::vector<Primitives::Ray> found;
    for (std::size_t k = 0; k < tries && found.size() < wanted; ++k) {
        const glm::vec3 eye = random_eye(map, random);
        const glm::vec3 vertex = random_vertex(map, random, uniform(random, 0.0f, 3.0f));
        const Primitives::Ray segment = clipped(map, eye, vertex);
        SerialTrace trace;
        serial_pick_along(map, segment, &trace);
        if (trace.vertex_returns > 0) found.push_back(segment);
    }
    return found;
}

// The segment in hexadecimal floats, to replay a difference.
inline std::string describe(const Primitives::Ray& segment) {
    char text[256];
    std::snprintf(text, sizeof text, "origin (%a, %a, %a) direction (%a, %a, %a)", double(segment.origin.x),
                  double(segment.origin.y), double(segment.origin.z), double(segment.direction.x),
                  double(segment.direction.y), double(segment.direction.z));
    return text;
}

inline bool same(const PickResult& a, const PickResult& b) {
    return a.met_terrain == b.met_terrain && a.triangle == b.triangle && (!a.met_terrain || a.cell == b.cell);
}

inline std::string describe(const PickResult& r) {
    if (!r.met_terrain) return "nothing met";
    return "cell (" + std::to_string(r.cell.x) + ", " + std::to_string(r.cell.y) + ") triangle " +
           std::to_string(int(r.triangle));
}

// Running sums of a differential comparison over many segments.
struct Tally {
    std::uint64_t rays = 0;
    std::uint64_t met = 0;
    std::uint64_t passes = 0;
    std::uint64_t lookups = 0;
    std::uint64_t serial_passes = 0;
    std::uint64_t marched_passes = 0;
    std::uint64_t vertex_returns = 0; // rays whose serial walk came back to a vertex
    std::uint64_t differences = 0;
};

// pick_along against the serial walk on one segment, counted into the tally.
// Returns "" when both give the same result (whether a cell is met, the cell,
// the triangle) after the same passes, otherwise what differs.
inline std::string compare_walks(const Primitives::HeightMap& map, const Primitives::Ray& segment, Tally* tally) {
    SerialTrace trace;
    const PickResult expected = serial_pick_along(map, segment, &trace);
    WalkCounts counts;
    const PickResult actual = pick_along(map, segment, &counts);
    ++tally->rays;
    tally->met += expected.met_terrain ? 1 : 0;
    tally->passes += counts.passes;
    tally->lookups += counts.lookups;
    tally->serial_passes += counts.serial_passes;
    tally->marched_passes += counts.marched_passes;
    tally->vertex_returns += trace.vertex_returns > 0 ? 1 : 0;
    if (same(actual, expected) && counts.passes == trace.passes) {
        return "";
    }
    ++tally->differences;
    return describe(segment) + ": serial walk " + describe(expected) + " after " + std::to_string(trace.passes) +
           " passes, pick_along " + describe(actual) + " after " + std::to_string(counts.passes);
}

} // namespace pick_reference
