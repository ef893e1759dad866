// Picking: our pick against Bullet's height-field ray cast (with and without
// its accelerator) and against a brute-force pass over the triangles under
// the segment, on the same clicks, in the same process.
//
// Terrains: N x N smooth hills, heights 0 to 200, the scene's scale.
// Clicks: 10,000 random pixels (fixed seed) per camera:
//   overview  above the terrain's near edge, 50 degrees down, high enough to
//             see the whole terrain (steep rays, short walks);
//   grazing   300 units up at the near edge, 12 degrees down (rays near the
//             horizon walk far).
// Each method runs over a whole ray set per benchmark iteration; the tables
// give the median over the repetitions of the mean time per click. "Warm"
// runs each click eight times in a row. The brute-force pass takes every k-th
// click (k chosen to bound its work) and pick is timed again on that subset.
// Before timing, every method's hit cell is compared with pick's.
// Last, pick alone as the viewer runs it: the start camera over a lattice of
// clicks, on hills as high as the shipped terrain's.
// Also timed: exact replicas of pick's walk (see "Experiment" below) that show
// what inlining, caching and the instruction set would change. They leave out
// pick's rule for a walk that would turn back and forth at a grid vertex,
// which a click meets only by a rounding coincidence; the agreement lines
// printed before the timings show whether any click of a set did.
//
// Extra flags (Google Benchmark's own flags pass through): --sizes=256,1024,4096
// --clicks=10000 --reps=5.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cfloat>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>

#include "app/Scene.h"
#include "app/pick.h"
#include "bench_common.h"
#include "primitives/Primitives.h"

#if QUILLMERE_WITH_BULLET
#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#endif

namespace {

using Primitives::Ray;

constexpr float terrain_top = 200.0f;
constexpr float degrees = 0.017453292519943295f;

// Where a method's ray met the terrain. cell.x is the column, cell.y the row.
struct Hit {
    bool found = false;
    glm::uvec2 cell{0u, 0u};
    int triangle = 2; // 0 first, 1 second, 2 unknown or none
};

// A rigid world-to-eye matrix: the camera at `eye`, turned by `yaw` about +y
// (0 looks along -z) and tilted `pitch` down; bottom row 0 0 0 1.
glm::mat4 camera_view(const glm::vec3& eye, float yaw, float pitch) {
    const glm::vec3 forward(-std::sin(yaw) * std::cos(pitch), -std::sin(pitch),
                            -std::cos(yaw) * std::cos(pitch));
    const glm::vec3 right(std::cos(yaw), 0.0f, -std::sin(yaw));
    const glm::vec3 up = glm::cross(right, forward);
    const glm::vec3 back = -forward;
    glm::mat4 view(1.0f);
    const glm::vec3 rows[3] = {right, up, back};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            view[c][r] = rows[r][c];
        }
        view[3][r] = -glm::dot(rows[r], eye);
    }
    return view;
}

// The camera ray through a pixel of the fixed 1024 x 600 window, made as pick
// makes it (eye direction scaled by aspect and projection[1][1], rotated back
// by the view's transposed rotation block, normalised).
Ray camera_ray(const Scene& scene, float x, float y) {
    const glm::mat4& v = scene.view;
    const float ex = (2.0f * x * 0.0009765625f - 1.0f) * scene.aspect;
    const float ey = 1.0f - 2.0f * y / 600.0f;
    const float ez = -scene.projection[1][1];
    Ray ray;
    for (int i = 0; i < 3; ++i) {
        ray.direction[i] = v[i][0] * ex + v[i][1] * ey + v[i][2] * ez;
        ray.origin[i] = -(v[i][0] * v[3][0] + v[i][1] * v[3][1] + v[i][2] * v[3][2]);
    }
    ray.direction *= 1.0f / std::sqrt(glm::dot(ray.direction, ray.direction));
    return ray;
}

Ray clip(const Primitives::HeightMap& map, const Ray& ray) {
    return Primitives::clip_ray(ray, map.bounds_min, map.bounds_max);
}

// The highest sample of each 16 x 16 block of cells, for the estimate of
// what a walk that skips whole blocks would save.
struct BlockMax {
    static constexpr std::uint32_t size = 16;
    std::uint32_t across = 0; // blocks along x
    std::vector<float> highest;
};

BlockMax block_max(const Primitives::HeightMap& map) {
    BlockMax blocks;
    const std::uint32_t cells_x = map.columns - 1u;
    const std::uint32_t cells_z = map.rows - 1u;
    blocks.across = (cells_x + BlockMax::size - 1u) / BlockMax::size;
    const std::uint32_t down = (cells_z + BlockMax::size - 1u) / BlockMax::size;
    blocks.highest.assign(std::size_t(blocks.across) * down, -FLT_MAX);
    for (std::uint32_t j = 0; j < map.rows; ++j) {
        for (std::uint32_t i = 0; i < map.columns; ++i) {
            const float h = map.heights[i + std::size_t(j) * map.columns];
            // A sample on a block's edge belongs to the blocks on both sides.
            for (std::uint32_t bz = (j == 0 ? 0 : (j - 1) / BlockMax::size); bz <= std::min(j, cells_z - 1u) / BlockMax::size; ++bz) {
                for (std::uint32_t bx = (i == 0 ? 0 : (i - 1) / BlockMax::size); bx <= std::min(i, cells_x - 1u) / BlockMax::size; ++bx) {
                    float& top = blocks.highest[bx + std::size_t(bz) * blocks.across];
                    top = std::max(top, h);
                }
            }
        }
    }
    return blocks;
}

// Our own walk along the segment, in the picker's grid coordinates, counting
// the height lookups (one per grid-line crossing or end piece). It ends on
// the height test, the end test, no progress, or columns + rows + 2 passes.
// With blocks, it also counts the blocks it enters and the lookups of pieces
// that lie wholly above their block's highest sample (a block-skipping walk
// would not make those).
struct Walk {
    std::uint32_t lookups = 0;
    std::uint32_t skippable = 0;
    std::uint32_t blocks = 0;
    Hit hit;
};

Walk replica_walk(const Primitives::HeightMap& map, const Ray& segment, const BlockMax* blocks = nullptr) {
    Walk walk;
    float last_ray_y = segment.origin.y;
    std::size_t last_block = SIZE_MAX;
    if (Primitives::is_degenerate(segment, 1e-5f)) {
        return walk;
    }
    const glm::vec2 start(map.x_to_index(segment.origin.x), map.z_to_index(segment.origin.z));
    const glm::vec2 end(map.x_to_index(segment.origin.x + segment.direction.x),
                        map.z_to_index(segment.origin.z + segment.direction.z));
    const glm::vec2 delta = end - start;
    glm::vec2 step(0.0f);
    for (int a = 0; a < 2; ++a) {
        step[a] = delta[a] > 0.0f ? 1.0f : (delta[a] == 0.0f ? 0.0f : -1.0f);
    }
    glm::vec2 p = start;
    const std::uint64_t pass_limit = std::uint64_t(map.columns) + map.rows + 2u;
    for (std::uint64_t pass = 0; pass < pass_limit; ++pass) {
        if (std::fabs(p.x - end.x) < 1e-5f && std::fabs(p.y - end.y) < 1e-5f) {
            return walk;
        }
        glm::vec2 q(0.0f);
        float t_axis[2] = {0.0f, 0.0f};
        for (int a = 0; a < 2; ++a) {
            const float line = step[a] < 0.0f ? std::ceil(p[a]) + step[a] : std::floor(p[a]) + step[a];
            q[a] = std::fabs(end[a] - p[a]) < std::fabs(line - p[a]) ? end[a] : line;
            t_axis[a] = (q[a] - start[a]) / delta[a];
        }
        float t = 0.0f;
        if (std::isfinite(t_axis[1]) && (!std::isfinite(t_axis[0]) || t_axis[1] < t_axis[0])) {
            t = t_axis[1];
            q.x = std::fma(t, delta.x, start.x);
        } else {
            t = t_axis[0];
            q.y = std::fma(t, delta.y, start.y);
        }
        ++walk.lookups;
        const float ray_y = std::fma(t, segment.direction.y, segment.origin.y);
        if (blocks != nullptr) {
            const std::uint32_t cx = std::min(static_cast<std::uint32_t>(std::max(std::floor(std::min(p.x, q.x)), 0.0f)),
                                              map.columns - 2u);
            const std::uint32_t cz = std::min(static_cast<std::uint32_t>(std::max(std::floor(std::min(p.y, q.y)), 0.0f)),
                                              map.rows - 2u);
            const std::size_t block = cx / BlockMax::size + std::size_t(cz / BlockMax::size) * blocks->across;
            walk.blocks += block != last_block ? 1u : 0u;
            last_block = block;
            walk.skippable += std::min(ray_y, last_ray_y) > blocks->highest[block] ? 1u : 0u;
            last_ray_y = ray_y;
        }
        const float ground = map.height_at(map.index_to_x(q.x), map.index_to_z(q.y));
        if (ground >= ray_y) {
            const float lows[2] = {std::min(p.x, q.x), std::min(p.y, q.y)};
            const std::uint32_t limits[2] = {map.columns - 2u, map.rows - 2u};
            for (int a = 0; a < 2; ++a) {
                // A value a hair below a grid line counts as on it.
                float whole = 0.0f;
                const float fraction = std::modf(lows[a], &whole);
                if (std::fabs(fraction) >= 1.1920929e-7f) {
                    whole = std::floor(lows[a]);
                }
                walk.hit.cell[a] = std::min(static_cast<std::uint32_t>(std::max(whole, 0.0f)), limits[a]);
            }
            walk.hit.found = true;
            return walk;
        }
        if (q == p) {
            return walk;
        }
        p = q;
    }
    return walk;
}

// Grid-line crossings of the whole segment, start to end, in x and in z.
std::uint32_t segment_crossings(const Primitives::HeightMap& map, const Ray& segment) {
    if (Primitives::is_degenerate(segment, 1e-5f)) {
        return 0;
    }
    const float x0 = map.x_to_index(segment.origin.x);
    const float z0 = map.z_to_index(segment.origin.z);
    const float x1 = map.x_to_index(segment.origin.x + segment.direction.x);
    const float z1 = map.z_to_index(segment.origin.z + segment.direction.z);
    return static_cast<std::uint32_t>(std::fabs(std::floor(x1) - std::floor(x0)) +
                                      std::fabs(std::floor(z1) - std::floor(z0)));
}

// The cells under the segment's 2D bounding box, inclusive, clamped to the grid.
struct CellBox {
    glm::uvec2 low{0u, 0u};
    glm::uvec2 high{0u, 0u};
    std::uint64_t count = 0;
};

CellBox cells_under(const Primitives::HeightMap& map, const Ray& segment) {
    CellBox box;
    if (Primitives::is_degenerate(segment, 1e-5f)) {
        return box;
    }
    const glm::vec2 a(map.x_to_index(segment.origin.x), map.z_to_index(segment.origin.z));
    const glm::vec2 b(map.x_to_index(segment.origin.x + segment.direction.x),
                      map.z_to_index(segment.origin.z + segment.direction.z));
    const std::uint32_t limits[2] = {map.columns - 2u, map.rows - 2u};
    box.count = 1;
    for (int axis = 0; axis < 2; ++axis) {
        const float lo = std::floor(std::min(a[axis], b[axis]));
        const float hi = std::floor(std::max(a[axis], b[axis]));
        box.low[axis] = std::min(static_cast<std::uint32_t>(std::max(lo, 0.0f)), limits[axis]);
        box.high[axis] = std::min(static_cast<std::uint32_t>(std::max(hi, 0.0f)), limits[axis]);
        box.count *= box.high[axis] - box.low[axis] + 1u;
    }
    return box;
}

// Brute force: both triangles of every cell under the segment's bounding box,
// keeping the closest hit with parameter in [0, 1].
Hit brute_force(const Primitives::HeightMap& map, const Ray& segment) {
    Hit hit;
    const CellBox box = cells_under(map, segment);
    if (box.count == 0) {
        return hit;
    }
    float best = 2.0f;
    for (std::uint32_t iz = box.low.y; iz <= box.high.y; ++iz) {
        for (std::uint32_t ix = box.low.x; ix <= box.high.x; ++ix) {
            Primitives::Triangle halves[2];
            map.get_triangles(glm::uvec2(ix, iz), &halves[0], &halves[1]);
            for (int which = 0; which < 2; ++which) {
                float t = 0.0f;
                if (Primitives::ray_triangle_intersect(segment, halves[which], &t) && t >= 0.0f &&
                    t <= 1.0f && t < best) {
                    best = t;
                    hit.found = true;
                    hit.cell = glm::uvec2(ix, iz);
                    hit.triangle = which;
                }
            }
        }
    }
    return hit;
}

// pick, run so that its outcome can be read: picked_cell starts from a value
// no cell has, so a changed picked_cell means the walk met the terrain.
Hit our_pick(Scene* scene, glm::vec2 pixel) {
    const glm::uvec2 none(0xFFFFFFFFu, 0xFFFFFFFFu);
    scene->picked_cell = none;
    pick(pixel.x, pixel.y, scene);
    Hit hit;
    hit.found = scene->picked_cell != none;
    hit.cell = scene->picked_cell;
    hit.triangle = scene->picked_triangle;
    return hit;
}

// ---------------------------------------------------------------------------
// Experiment, not a peer: the picker's algorithm step for step (the same
// float operations in the same order, so the same results), but
// with the height-map conversions and the height lookup inlined here instead
// of called across translation units, and optionally
//   cached  the division of a pass skipped when its inputs repeat the last
//           pass's (an exact saving: the same operands give the same quotient);
//   isa     compiled for SSE4.1 and FMA, so floor, ceil and fma are single
//           instructions instead of SSE2 sequences and a libm call.
// It shows what the structure of our code costs, with results checked equal
// to pick on every click.
struct FastGrid {
    const float* heights = nullptr;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    float half_columns = 0.0f; // (columns - 1) * 0.5
    float half_rows = 0.0f;
    float float_columns = 0.0f;
    float float_rows = 0.0f;
    float scale_x = 0.0f;
    float scale_z = 0.0f;
};

FastGrid fast_grid(const Primitives::HeightMap& map) {
    FastGrid g;
    g.heights = map.heights.data();
    g.columns = map.columns;
    g.rows = map.rows;
    g.half_columns = (float(map.columns) - 1.0f) * 0.5f;
    g.half_rows = (float(map.rows) - 1.0f) * 0.5f;
    g.float_columns = float(map.columns);
    g.float_rows = float(map.rows);
    g.scale_x = map.scale.x;
    g.scale_z = map.scale.z;
    return g;
}

__attribute__((always_inline)) inline float fast_to_index(float w, float half, float scale, float count) {
    float u = half + w / scale;
    if (!(u > 0.0f)) u = 0.0f;
    if (!(u < count)) u = count;
    return u;
}

__attribute__((always_inline)) inline float fast_height(const FastGrid& g, float x, float z) {
    const float u = fast_to_index(x, g.half_columns, g.scale_x, g.float_columns);
    const float v = fast_to_index(z, g.half_rows, g.scale_z, g.float_rows);
    const float ix = std::min(std::floor(u), g.float_columns - 2.0f);
    const float iz = std::min(std::floor(v), g.float_rows - 2.0f);
    const std::size_t base = static_cast<unsigned int>(ix) + std::size_t(static_cast<unsigned int>(iz)) * g.columns;
    const float* h = g.heights + base;
    const float dx = u - ix;
    const float dz = v - iz;
    if (dx + dz <= 1.0f) {
        return (1.0f - dx - dz) * h[0] + dx * h[1] + dz * h[g.columns];
    }
    return (dx + dz - 1.0f) * h[g.columns + 1] + (1.0f - dx) * h[g.columns] + (1.0f - dz) * h[1];
}

// The end of both replica walks: the cell of the last piece, kept inside the
// grid as pick keeps it, and the test of its two triangles.
__attribute__((always_inline)) inline void finish_walk(const Primitives::HeightMap& map, const FastGrid& g,
                                                       const Ray& segment, float px, float pz, float qx, float qz,
                                                       Hit* result) {
    Hit& hit = *result;
    const float lows[2] = {std::min(px, qx), std::min(pz, qz)};
    const std::uint32_t counts[2] = {g.columns, g.rows};
    for (int a = 0; a < 2; ++a) {
        float whole = 0.0f;
        const float fraction = std::modf(lows[a], &whole);
        if (!(std::fabs(fraction) < 1.1920929e-7f)) {
            whole = std::floor(lows[a]);
        }
        const double clamped = std::fmin(std::fmax(double(whole), 0.0), double(counts[a]) - 2.0);
        hit.cell[a] = static_cast<std::uint32_t>(static_cast<std::int64_t>(clamped));
    }
    hit.found = true;
    Primitives::Triangle first;
    Primitives::Triangle second;
    map.get_triangles(hit.cell, &first, &second);
    float t_hit = INFINITY;
    hit.triangle = Primitives::ray_triangle_intersect(segment, first, &t_hit)    ? 0
                   : Primitives::ray_triangle_intersect(segment, second, &t_hit) ? 1
                                                                                 : 2;
}

// The start shared by both replica walks: the clipped segment through the
// pixel and its ends, deltas and steps in grid positions. False when the
// segment is degenerate.
struct WalkStart {
    Ray segment;
    float x0 = 0.0f, z0 = 0.0f, x1 = 0.0f, z1 = 0.0f;
    float dx = 0.0f, dz = 0.0f, kx = 0.0f, kz = 0.0f;
};

__attribute__((always_inline)) inline bool start_walk(const Scene& scene, const FastGrid& g, glm::vec2 pixel,
                                                      WalkStart* w) {
    const Primitives::HeightMap& map = scene.height_map;
    const float ex = (2.0f * pixel.x * 0.0009765625f - 1.0f) * scene.aspect;
    const float ey = 1.0f - 2.0f * pixel.y / 600.0f;
    const float ez = -scene.projection[1][1];
    const glm::mat4& v = scene.view;
    Ray ray;
    for (int i = 0; i < 3; ++i) {
        ray.direction[i] = v[i][0] * ex + v[i][1] * ey + v[i][2] * ez;
        ray.origin[i] = -(v[i][0] * v[3][0] + v[i][1] * v[3][1] + v[i][2] * v[3][2]) + v[i][3] * v[3][3];
    }
    const float length = std::sqrt(ray.direction.x * ray.direction.x + ray.direction.y * ray.direction.y +
                                   ray.direction.z * ray.direction.z);
    ray.direction *= 1.0f / length;
    w->segment = Primitives::clip_ray(ray, map.bounds_min, map.bounds_max);
    if (Primitives::is_degenerate(w->segment, 1e-5f)) {
        return false;
    }
    const Ray& segment = w->segment;
    w->x0 = fast_to_index(segment.origin.x, g.half_columns, g.scale_x, g.float_columns);
    w->z0 = fast_to_index(segment.origin.z, g.half_rows, g.scale_z, g.float_rows);
    w->x1 = fast_to_index(segment.origin.x + segment.direction.x, g.half_columns, g.scale_x, g.float_columns);
    w->z1 = fast_to_index(segment.origin.z + segment.direction.z, g.half_rows, g.scale_z, g.float_rows);
    w->dx = w->x1 - w->x0;
    w->dz = w->z1 - w->z0;
    w->kx = w->dx > 0.0f ? 1.0f : (w->dx == 0.0f ? 0.0f : -1.0f);
    w->kz = w->dz > 0.0f ? 1.0f : (w->dz == 0.0f ? 0.0f : -1.0f);
    return true;
}

// The second half of a pass, the same in both replica walks: the axis crossed
// first keeps its grid line, the other coordinate is moved onto the ray, and
// the ray's height there is compared with the ground's.
enum class PassEnd { on, met_ground, settled };

__attribute__((always_inline)) inline PassEnd end_pass(const FastGrid& g, const WalkStart& w, float tx, float tz,
                                                       float px, float pz, float* qx, float* qz) {
    float t = 0.0f;
    if (std::fabs(tz) <= FLT_MAX && (!(std::fabs(tx) <= FLT_MAX) || tz < tx)) {
        t = tz;
        *qx = std::fma(t, w.dx, w.x0);
    } else {
        t = tx;
        *qz = std::fma(t, w.dz, w.z0);
    }
    const float ray_y = std::fma(t, w.segment.direction.y, w.segment.origin.y);
    const float ground = fast_height(g, (*qx - g.half_columns) * g.scale_x, (*qz - g.half_rows) * g.scale_z);
    if (ground >= ray_y) {
        return PassEnd::met_ground;
    }
    return *qx == px && *qz == pz ? PassEnd::settled : PassEnd::on;
}

template <bool Cached>
__attribute__((always_inline)) inline Hit fast_pick_body(const Scene& scene, glm::vec2 pixel) {
    Hit hit;
    const Primitives::HeightMap& map = scene.height_map;
    const FastGrid g = fast_grid(map);
    WalkStart w;
    if (!start_walk(scene, g, pixel, &w)) {
        return hit;
    }
    const Ray& segment = w.segment;
    const float x0 = w.x0, z0 = w.z0, x1 = w.x1, z1 = w.z1;
    const float dx = w.dx, dz = w.dz, kx = w.kx, kz = w.kz;
    float px = x0;
    float pz = z0;
    float qx = x0;
    float qz = z0;
    float cached_qx = std::numeric_limits<float>::quiet_NaN();
    float cached_qz = std::numeric_limits<float>::quiet_NaN();
    float tx = 0.0f;
    float tz = 0.0f;
    const std::uint64_t limit = 2 * (std::uint64_t(g.columns) + g.rows + 2);
    bool met = false;
    for (std::uint64_t pass = 0; pass < limit; ++pass) {
        if (std::fabs(px - x1) < 1e-5f && std::fabs(pz - z1) < 1e-5f) {
            return hit;
        }
        const float bx = kx < 0.0f ? std::ceil(px) + kx : std::floor(px) + kx;
        const float bz = kz < 0.0f ? std::ceil(pz) + kz : std::floor(pz) + kz;
        qx = std::fabs(x1 - px) < std::fabs(bx - px) ? x1 : bx;
        qz = std::fabs(z1 - pz) < std::fabs(bz - pz) ? z1 : bz;
        if (!Cached || !(qx == cached_qx)) {
            tx = (qx - x0) / dx;
            cached_qx = qx;
        }
        if (!Cached || !(qz == cached_qz)) {
            tz = (qz - z0) / dz;
            cached_qz = qz;
        }
        const PassEnd end = end_pass(g, w, tx, tz, px, pz, &qx, &qz);
        if (end == PassEnd::met_ground) {
            met = true;
            break;
        }
        if (end == PassEnd::settled) {
            return hit;
        }
        px = qx;
        pz = qz;
    }
    if (!met) {
        return hit;
    }
    finish_walk(map, g, segment, px, pz, qx, qz, &hit);
    return hit;
}

// The same walk restructured as a two-axis DDA: for each axis the next grid
// line and its parameter (the same division as above) are held, with the one
// after it computed a pass ahead, so no division and no floor sits on the
// chain from one pass to the next. Each pass still computes the walk's own
// next line from p and, should it differ from the held one (rounding at a
// corner), takes it and divides again: the same q, t and cells as above.
struct DdaAxis {
    float line = 0.0f;      // the held next grid line
    float t_line = 0.0f;    // (line - start) / delta
    float after = 0.0f;     // line + step
    float t_after = 0.0f;   // (after - start) / delta
};

__attribute__((always_inline)) inline void dda_take(DdaAxis* a, float line, float start, float delta, float step) {
    a->line = line;
    a->t_line = (line - start) / delta;
    a->after = line + step;
    a->t_after = (a->after - start) / delta;
}

__attribute__((always_inline)) inline Hit dda_pick_body(const Scene& scene, glm::vec2 pixel) {
    Hit hit;
    const Primitives::HeightMap& map = scene.height_map;
    const FastGrid g = fast_grid(map);
    WalkStart w;
    if (!start_walk(scene, g, pixel, &w)) {
        return hit;
    }
    const Ray& segment = w.segment;
    const float x0 = w.x0, z0 = w.z0, x1 = w.x1, z1 = w.z1;
    const float dx = w.dx, dz = w.dz, kx = w.kx, kz = w.kz;
    float px = x0;
    float pz = z0;
    float qx = x0;
    float qz = z0;
    DdaAxis ax;
    DdaAxis az;
    dda_take(&ax, kx < 0.0f ? std::ceil(px) + kx : std::floor(px) + kx, x0, dx, kx);
    dda_take(&az, kz < 0.0f ? std::ceil(pz) + kz : std::floor(pz) + kz, z0, dz, kz);
    const std::uint64_t limit = 2 * (std::uint64_t(g.columns) + g.rows + 2);
    bool met = false;
    for (std::uint64_t pass = 0; pass < limit; ++pass) {
        if (std::fabs(px - x1) < 1e-5f && std::fabs(pz - z1) < 1e-5f) {
            return hit;
        }
        const float bx = kx < 0.0f ? std::ceil(px) + kx : std::floor(px) + kx;
        const float bz = kz < 0.0f ? std::ceil(pz) + kz : std::floor(pz) + kz;
        if (__builtin_expect(bx != ax.line, 0)) {
            if (bx == ax.after) {
                ax.line = ax.after;
                ax.t_line = ax.t_after;
                ax.after = bx + kx;
                ax.t_after = (ax.after - x0) / dx;
            } else {
                dda_take(&ax, bx, x0, dx, kx);
            }
        }
        if (__builtin_expect(bz != az.line, 0)) {
            if (bz == az.after) {
                az.line = az.after;
                az.t_line = az.t_after;
                az.after = bz + kz;
                az.t_after = (az.after - z0) / dz;
            } else {
                dda_take(&az, bz, z0, dz, kz);
            }
        }
        const bool x_end = std::fabs(x1 - px) < std::fabs(ax.line - px);
        const bool z_end = std::fabs(z1 - pz) < std::fabs(az.line - pz);
        qx = x_end ? x1 : ax.line;
        qz = z_end ? z1 : az.line;
        const float tx = x_end ? (x1 - x0) / dx : ax.t_line;
        const float tz = z_end ? (z1 - z0) / dz : az.t_line;
        const PassEnd end = end_pass(g, w, tx, tz, px, pz, &qx, &qz);
        if (end == PassEnd::met_ground) {
            met = true;
            break;
        }
        if (end == PassEnd::settled) {
            return hit;
        }
        px = qx;
        pz = qz;
    }
    if (!met) {
        return hit;
    }
    finish_walk(map, g, segment, px, pz, qx, qz, &hit);
    return hit;
}

__attribute__((noinline)) Hit dda_pick(const Scene& scene, glm::vec2 pixel) {
    return dda_pick_body(scene, pixel);
}

__attribute__((noinline)) Hit fast_pick(const Scene& scene, glm::vec2 pixel) {
    return fast_pick_body<false>(scene, pixel);
}

__attribute__((noinline)) Hit fast_pick_cached(const Scene& scene, glm::vec2 pixel) {
    return fast_pick_body<true>(scene, pixel);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILLMERE_BENCH_ISA 1
__attribute__((noinline, target("sse4.1,fma"))) Hit fast_pick_isa(const Scene& scene, glm::vec2 pixel) {
    return fast_pick_body<true>(scene, pixel);
}

__attribute__((noinline, target("sse4.1,fma"))) Hit dda_pick_isa(const Scene& scene, glm::vec2 pixel) {
    return dda_pick_body(scene, pixel);
}

bool isa_available() {
    return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("fma");
}
#else
Hit dda_pick_isa(const Scene& scene, glm::vec2 pixel) {
    return dda_pick_body(scene, pixel);
}

#define QUILLMERE_BENCH_ISA 0
Hit fast_pick_isa(const Scene& scene, glm::vec2 pixel) {
    return fast_pick_body<true>(scene, pixel);
}

bool isa_available() {
    return false;
}
#endif

#if QUILLMERE_WITH_BULLET
// Bullet's height field over our samples (it keeps a pointer, no copy). With
// up axis y it puts sample (i, j) at ((i - (columns-1)/2) sx, h - mid, (j -
// (rows-1)/2) sz) with mid = (min + max) / 2 of the heights we declare, and
// with flipQuadEdges false it splits a cell along the same diagonal as ours.
std::unique_ptr<btHeightfieldTerrainShape> bullet_shape(const Primitives::HeightMap& map,
                                                        bool accelerated) {
    auto shape = std::make_unique<btHeightfieldTerrainShape>(
        static_cast<int>(map.columns), static_cast<int>(map.rows), map.heights.data(),
        map.bounds_min.y, map.bounds_max.y, 1, false);
    shape->setLocalScaling(btVector3(map.scale.x, 1.0f, map.scale.z));
    if (accelerated) {
        shape->buildAccelerator();
    }
    return shape;
}

// Keeps the closest hit: Bullet's triangle ray test reports only hits nearer
// than the fraction it holds, and the returned fraction becomes that limit.
struct ClosestHit : btTriangleRaycastCallback {
    const btVector3* current = nullptr;
    btVector3 corners[3];
    bool found = false;

    ClosestHit(const btVector3& from, const btVector3& to) : btTriangleRaycastCallback(from, to, 0) {}

    void processTriangle(btVector3* triangle, int part, int index) override {
        current = triangle;
        btTriangleRaycastCallback::processTriangle(triangle, part, index);
    }

    btScalar reportHit(const btVector3&, btScalar fraction, int, int) override {
        found = true;
        for (int k = 0; k < 3; ++k) {
            corners[k] = current[k];
        }
        return fraction;
    }
};

struct BulletSegment {
    btVector3 from{0, 0, 0};
    btVector3 to{0, 0, 0};
    bool valid = false;
};

BulletSegment to_bullet(const Primitives::HeightMap& map, const Ray& segment) {
    BulletSegment out;
    if (Primitives::is_degenerate(segment, 1e-5f)) {
        return out;
    }
    const float mid = 0.5f * (map.bounds_min.y + map.bounds_max.y);
    const glm::vec3 end = segment.origin + segment.direction;
    out.from = btVector3(segment.origin.x, segment.origin.y - mid, segment.origin.z);
    out.to = btVector3(end.x, end.y - mid, end.z);
    out.valid = true;
    return out;
}

// The cell and half of Bullet's closest triangle, from its corners.
Hit bullet_hit(const Primitives::HeightMap& map, const ClosestHit& callback) {
    Hit hit;
    if (!callback.found) {
        return hit;
    }
    glm::ivec2 corner[3];
    for (int k = 0; k < 3; ++k) {
        corner[k].x = static_cast<int>(std::lround(callback.corners[k].x() / map.scale.x +
                                                   (map.columns - 1.0) * 0.5));
        corner[k].y = static_cast<int>(std::lround(callback.corners[k].z() / map.scale.z +
                                                   (map.rows - 1.0) * 0.5));
    }
    const glm::ivec2 low = glm::min(glm::min(corner[0], corner[1]), corner[2]);
    hit.found = true;
    hit.cell = glm::uvec2(low);
    hit.triangle = 1;
    for (int k = 0; k < 3; ++k) {
        if (corner[k] == low) {
            hit.triangle = 0;
        }
    }
    return hit;
}

Hit bullet_cast(const btHeightfieldTerrainShape& shape, const Primitives::HeightMap& map,
                const Ray& segment) {
    const BulletSegment s = to_bullet(map, segment);
    if (!s.valid) {
        return Hit{};
    }
    ClosestHit callback(s.from, s.to);
    shape.performRaycast(&callback, s.from, s.to);
    return bullet_hit(map, callback);
}
#endif

struct RaySet {
    std::string name;
    glm::mat4 view{1.0f};
    std::vector<glm::vec2> pixels;
    std::vector<Ray> rays;               // camera rays, world space
    std::vector<std::uint32_t> subset;   // the clicks the brute-force pass takes
    double walked = 0.0;                 // mean height lookups of the replica walk
    double crossed = 0.0;                // mean grid-line crossings start to end
    double skippable = 0.0;              // mean lookups above their 16 x 16 block's highest sample
    double blocks = 0.0;                 // mean 16 x 16 blocks the walk enters
    std::uint64_t brute_cells = 0;       // cells the brute-force pass tests
};

struct Terrain {
    std::uint32_t n = 0;
    std::unique_ptr<Scene> scene;
    std::vector<RaySet> sets;
#if QUILLMERE_WITH_BULLET
    std::unique_ptr<btHeightfieldTerrainShape> plain;
    std::unique_ptr<btHeightfieldTerrainShape> accelerated;
#endif
};

// The bounds the terrain mesh builder would give, computed the same way.
std::unique_ptr<Scene> make_scene(std::uint32_t n, float top = terrain_top) {
    auto scene = std::make_unique<Scene>();
    Primitives::HeightMap& map = scene->height_map;
    map.rows = n;
    map.columns = n;
    map.heights = bench::make_hills(n, n, top);
    map.bounds_max.y = *std::max_element(map.heights.begin(), map.heights.end());
    const float half_width = (static_cast<float>(map.columns) - 1.0f) * map.scale.x * 0.5f;
    const float half_depth = (static_cast<float>(map.rows) - 1.0f) * map.scale.z * 0.5f;
    map.bounds_min.x = -half_width;
    map.bounds_max.x = half_width;
    map.bounds_min.z = -half_depth;
    map.bounds_max.z = half_depth;
    return scene;
}

std::vector<glm::vec2> random_pixels(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<glm::vec2> pixels(count);
    for (glm::vec2& p : pixels) {
        p.x = static_cast<float>(generator() % 1024u);
        p.y = static_cast<float>(generator() % 600u);
    }
    return pixels;
}

RaySet make_set(Scene* scene, const std::string& name, const glm::mat4& view, std::size_t clicks,
                std::uint32_t seed) {
    RaySet set;
    set.name = name;
    set.view = view;
    set.pixels = random_pixels(clicks, seed);
    scene->view = view;
    const Primitives::HeightMap& map = scene->height_map;
    std::uint64_t walked = 0;
    std::uint64_t crossed = 0;
    std::uint64_t skippable = 0;
    std::uint64_t entered = 0;
    std::vector<std::uint64_t> area;
    std::uint64_t total_area = 0;
    const BlockMax blocks = block_max(map);
    for (const glm::vec2& p : set.pixels) {
        set.rays.push_back(camera_ray(*scene, p.x, p.y));
        const Ray segment = clip(map, set.rays.back());
        const Walk walk = replica_walk(map, segment, &blocks);
        walked += walk.lookups;
        skippable += walk.skippable;
        entered += walk.blocks;
        crossed += segment_crossings(map, segment);
        area.push_back(cells_under(map, segment).count);
        total_area += area.back();
    }
    set.walked = double(walked) / double(clicks);
    set.crossed = double(crossed) / double(clicks);
    set.skippable = double(skippable) / double(clicks);
    set.blocks = double(entered) / double(clicks);
    // Every k-th click, k chosen so that one pass tests at most ~2e7 cells.
    const std::uint64_t budget = 20000000u;
    const std::uint64_t stride = std::max<std::uint64_t>(1u, (total_area + budget - 1u) / budget);
    for (std::uint64_t i = 0; i < clicks; i += stride) {
        set.subset.push_back(static_cast<std::uint32_t>(i));
        set.brute_cells += area[i];
    }
    return set;
}

// Mean nanoseconds per click, by benchmark name: one entry per reported row.
std::map<std::string, std::vector<double>> g_ns_per_click;

// Collects the median over the repetitions (or the one run when there is a
// single repetition) and prints only those rows.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!wanted(run)) {
                continue;
            }
            const auto clicks = run.counters.find("clicks");
            if (clicks == run.counters.end() || clicks->second.value <= 0.0) {
                continue;
            }
            const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            g_ns_per_click[run.run_name.function_name].push_back(ns / clicks->second.value);
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

protected:
    void PrintRunData(const Run& run) override {
        if (wanted(run)) {
            benchmark::ConsoleReporter::PrintRunData(run);
        }
    }

private:
    static bool wanted(const Run& run) {
        if (run.error_occurred) {
            return false;
        }
        return run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
    }
};

double ns_of(const std::string& name) {
    const auto found = g_ns_per_click.find(name);
    return found == g_ns_per_click.end() ? 0.0 : bench::median(found->second);
}

std::string key(const char* method, const Terrain& terrain, const RaySet& set) {
    return std::string(method) + "/N" + std::to_string(terrain.n) + "/" + set.name;
}

constexpr int warm_repeats = 8;

template <typename Body>
void add_benchmark(const std::string& name, std::size_t clicks, int reps, Body body) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [body, clicks](benchmark::State& state) {
                                     for (auto _ : state) {
                                         body();
                                     }
                                     state.counters["clicks"] = static_cast<double>(clicks);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(reps)
        ->MinTime(0.2)
        ->DisplayAggregatesOnly(true);
}

void register_benchmarks(std::vector<Terrain>& terrains, int reps) {
    for (Terrain& terrain : terrains) {
        for (RaySet& set : terrain.sets) {
            Scene* scene = terrain.scene.get();
            const RaySet* s = &set;
            const Primitives::HeightMap* map = &scene->height_map;
            add_benchmark(key("pick", terrain, set), set.pixels.size(), reps, [scene, s] {
                scene->view = s->view;
                for (const glm::vec2& p : s->pixels) {
                    pick(p.x, p.y, scene);
                    benchmark::DoNotOptimize(scene->picked_triangle);
                }
            });
            // Warm: each click eight times in a row, so that the terrain it
            // touches is in the cache from the second time on.
            add_benchmark(key("pick_warm", terrain, set), set.pixels.size() * warm_repeats, reps, [scene, s] {
                scene->view = s->view;
                for (const glm::vec2& p : s->pixels) {
                    for (int k = 0; k < warm_repeats; ++k) {
                        pick(p.x, p.y, scene);
                        benchmark::DoNotOptimize(scene->picked_triangle);
                    }
                }
            });
            using FastPick = Hit (*)(const Scene&, glm::vec2);
            const FastPick variants[5] = {fast_pick, fast_pick_cached, dda_pick, fast_pick_isa, dda_pick_isa};
            const char* variant_names[5] = {"fast_inline", "fast_cached", "fast_dda", "fast_isa", "fast_dda_isa"};
            for (int k = 0; k < (isa_available() ? 5 : 3); ++k) {
                const FastPick variant = variants[k];
                add_benchmark(key(variant_names[k], terrain, set), set.pixels.size(), reps, [scene, s, variant] {
                    scene->view = s->view;
                    for (const glm::vec2& p : s->pixels) {
                        Hit hit = variant(*scene, p);
                        benchmark::DoNotOptimize(hit);
                    }
                });
            }
            add_benchmark(key("pick_subset", terrain, set), set.subset.size(), reps, [scene, s] {
                scene->view = s->view;
                for (std::uint32_t i : s->subset) {
                    pick(s->pixels[i].x, s->pixels[i].y, scene);
                    benchmark::DoNotOptimize(scene->picked_triangle);
                }
            });
            add_benchmark(key("brute_subset", terrain, set), set.subset.size(), reps, [map, s] {
                for (std::uint32_t i : s->subset) {
                    Hit hit = brute_force(*map, clip(*map, s->rays[i]));
                    benchmark::DoNotOptimize(hit);
                }
            });
#if QUILLMERE_WITH_BULLET
            const btHeightfieldTerrainShape* shapes[2] = {terrain.accelerated.get(), terrain.plain.get()};
            const char* names[2] = {"bullet_accel", "bullet_plain"};
            add_benchmark(key("bullet_accel_warm", terrain, set), set.pixels.size() * warm_repeats, reps,
                          [map, s, shape = shapes[0]] {
                              for (const Ray& ray : s->rays) {
                                  const BulletSegment seg = to_bullet(*map, clip(*map, ray));
                                  for (int k = 0; seg.valid && k < warm_repeats; ++k) {
                                      ClosestHit callback(seg.from, seg.to);
                                      shape->performRaycast(&callback, seg.from, seg.to);
                                      benchmark::DoNotOptimize(callback.m_hitFraction);
                                  }
                              }
                          });
            for (int k = 0; k < 2; ++k) {
                const btHeightfieldTerrainShape* shape = shapes[k];
                add_benchmark(key(names[k], terrain, set), set.pixels.size(), reps, [map, s, shape] {
                    for (const Ray& ray : s->rays) {
                        const BulletSegment seg = to_bullet(*map, clip(*map, ray));
                        if (!seg.valid) {
                            continue;
                        }
                        ClosestHit callback(seg.from, seg.to);
                        shape->performRaycast(&callback, seg.from, seg.to);
                        benchmark::DoNotOptimize(callback.m_hitFraction);
                    }
                });
            }
#endif
        }
    }
}

struct Agreement {
    std::uint64_t both = 0;       // both met the terrain
    std::uint64_t same_cell = 0;  // ... in the same cell
    std::uint64_t same_half = 0;  // ... and the same triangle
    std::uint64_t only_ours = 0;
    std::uint64_t only_theirs = 0;

    void add(const Hit& ours, const Hit& theirs) {
        if (ours.found && theirs.found) {
            ++both;
            if (ours.cell == theirs.cell) {
                ++same_cell;
                same_half += ours.triangle == theirs.triangle ? 1u : 0u;
            }
        } else if (ours.found) {
            ++only_ours;
        } else if (theirs.found) {
            ++only_theirs;
        }
    }

    // Same cell over all clicks where either side met the terrain.
    double rate() const {
        const std::uint64_t either = both + only_ours + only_theirs;
        return either == 0 ? 1.0 : double(same_cell) / double(either);
    }

    void print(const char* what, bool with_triangle = true) const {
        char triangle[48] = "";
        if (with_triangle) {
            std::snprintf(triangle, sizeof triangle, ", same triangle %" PRIu64, same_half);
        }
        std::printf("    %-28s same cell %6.2f%%  (both hit %" PRIu64 ", same cell %" PRIu64
                    "%s, only pick %" PRIu64 ", only peer %" PRIu64 ")\n",
                    what, 100.0 * rate(), both, same_cell, triangle, only_ours, only_theirs);
    }
};

void check_agreement(Terrain& terrain) {
    Scene* scene = terrain.scene.get();
    const Primitives::HeightMap& map = scene->height_map;
    for (RaySet& set : terrain.sets) {
        scene->view = set.view;
        Agreement replica;
        Agreement brute;
#if QUILLMERE_WITH_BULLET
        Agreement accelerated;
        Agreement plain;
#endif
        std::size_t identical[5] = {0, 0, 0, 0, 0};
        std::size_t next = 0;
        for (std::size_t i = 0; i < set.pixels.size(); ++i) {
            const Hit ours = our_pick(scene, set.pixels[i]);
            const bool isa = isa_available();
            const Hit variants[5] = {fast_pick(*scene, set.pixels[i]), fast_pick_cached(*scene, set.pixels[i]),
                                     dda_pick(*scene, set.pixels[i]),
                                     isa ? fast_pick_isa(*scene, set.pixels[i]) : ours,
                                     isa ? dda_pick_isa(*scene, set.pixels[i]) : ours};
            for (int k = 0; k < 5; ++k) {
                identical[k] += variants[k].found == ours.found && variants[k].triangle == ours.triangle &&
                                (!ours.found || variants[k].cell == ours.cell);
            }
            const Ray segment = clip(map, set.rays[i]);
            replica.add(ours, replica_walk(map, segment).hit);
            if (next < set.subset.size() && set.subset[next] == i) {
                brute.add(ours, brute_force(map, segment));
                ++next;
            }
#if QUILLMERE_WITH_BULLET
            accelerated.add(ours, bullet_cast(*terrain.accelerated, map, segment));
            plain.add(ours, bullet_cast(*terrain.plain, map, segment));
#endif
        }
        std::printf("  N = %u, %s: %zu clicks, brute force on %zu of them (%.3g cells per pass)\n",
                    terrain.n, set.name.c_str(), set.pixels.size(), set.subset.size(),
                    double(set.brute_cells));
        std::printf("    experiments identical to pick (found, cell, triangle) of %zu: inline %zu, cached %zu, "
                    "dda %zu, isa %zu, dda+isa %zu%s\n",
                    set.pixels.size(), identical[0], identical[1], identical[2], identical[3], identical[4],
                    isa_available() ? "" : " (isa not run)");
        replica.print("pick vs replica walk", false);
        brute.print("pick vs brute force");
#if QUILLMERE_WITH_BULLET
        accelerated.print("pick vs Bullet (accel)");
        plain.print("pick vs Bullet (plain)");
#endif
    }
}

void print_tables(const std::vector<Terrain>& terrains) {
    std::printf("\n== Pick: ns per click (median of repetitions of the mean over the ray set)\n");
    std::printf("%-6s %-9s %9s %9s %9s %12s %12s %12s %11s %11s\n", "N", "rays", "pick",
                "bullet+a", "bullet", "brute(sub)", "pick(sub)", "lookups/clk", "cross/clk",
                "model ns");
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            const double model = 4.0 * set.walked + 100.0;
            std::printf("%-6u %-9s %9.1f %9.1f %9.1f %12.1f %12.1f %12.1f %11.1f %11.1f\n", terrain.n,
                        set.name.c_str(), ns_of(key("pick", terrain, set)),
                        ns_of(key("bullet_accel", terrain, set)), ns_of(key("bullet_plain", terrain, set)),
                        ns_of(key("brute_subset", terrain, set)), ns_of(key("pick_subset", terrain, set)),
                        set.walked, set.crossed, model);
        }
    }
    std::printf("\n== Pick: ratios (pick / peer; targets: <= 0.20 vs Bullet+accel, <= 0.10 vs brute, "
                "<= 2.00 vs model 4 ns x lookups + 100 ns)\n");
    std::printf("%-6s %-9s %14s %14s %14s %14s\n", "N", "rays", "vs bullet+a", "vs bullet",
                "vs brute", "vs model");
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            const double ours = ns_of(key("pick", terrain, set));
            const double accelerated = ns_of(key("bullet_accel", terrain, set));
            const double plain = ns_of(key("bullet_plain", terrain, set));
            const double brute = ns_of(key("brute_subset", terrain, set));
            const double ours_subset = ns_of(key("pick_subset", terrain, set));
            const double model = 4.0 * set.walked + 100.0;
            auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
            std::printf("%-6u %-9s %14.3f %14.3f %14.4f %14.3f\n", terrain.n, set.name.c_str(),
                        ratio(ours, accelerated), ratio(ours, plain), ratio(ours_subset, brute),
                        ratio(ours, model));
        }
    }
    std::printf("\n== Pick: warm (each click 8 times in a row) and experiments (same results as pick, see above)\n");
    std::printf("%-6s %-9s %9s %10s %10s %9s %8s %8s %8s %8s %8s %9s\n", "N", "rays", "pick warm", "bullet+a w",
                "warm ratio", "vs model", "inline", "cached", "dda", "isa", "dda+isa", "best/pick");
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            const double warm = ns_of(key("pick_warm", terrain, set));
            const double bullet_warm = ns_of(key("bullet_accel_warm", terrain, set));
            const double dda_isa = ns_of(key("fast_dda_isa", terrain, set));
            const double ours = ns_of(key("pick", terrain, set));
            std::printf("%-6u %-9s %9.1f %10.1f %10.3f %9.3f %8.1f %8.1f %8.1f %8.1f %8.1f %9.3f\n", terrain.n,
                        set.name.c_str(), warm, bullet_warm, bullet_warm > 0.0 ? warm / bullet_warm : 0.0,
                        warm / (4.0 * set.walked + 100.0), ns_of(key("fast_inline", terrain, set)),
                        ns_of(key("fast_cached", terrain, set)), ns_of(key("fast_dda", terrain, set)),
                        ns_of(key("fast_isa", terrain, set)), dda_isa,
                        ours > 0.0 ? std::min(ns_of(key("fast_isa", terrain, set)), dda_isa) / ours : 0.0);
        }
    }
    // Least squares over all rows: ns per click = fixed + per_lookup x lookups.
    for (const char* method : {"pick_warm", "fast_isa"}) {
        double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        for (const Terrain& terrain : terrains) {
            for (const RaySet& set : terrain.sets) {
                const double y = ns_of(key(method, terrain, set));
                if (y > 0.0) {
                    n += 1.0;
                    sx += set.walked;
                    sy += y;
                    sxx += set.walked * set.walked;
                    sxy += set.walked * y;
                }
            }
        }
        const double spread = n * sxx - sx * sx;
        if (n >= 2.0 && spread > 0.0) {
            const double slope = (n * sxy - sx * sy) / spread;
            std::printf("fit %-10s ns per click = %.0f + %.1f x lookups (model: 100 + 4 x lookups)\n", method,
                        (sy - slope * sx) / n, slope);
        }
    }
    std::printf("\n== Pick: what skipping 16 x 16 blocks whose highest sample is below the ray would leave "
                "(replica walk)\n");
    std::printf("%-6s %-9s %12s %14s %14s %16s\n", "N", "rays", "lookups/clk", "above block", "blocks/clk",
                "left + blocks");
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            std::printf("%-6u %-9s %12.1f %14.1f %14.1f %16.1f\n", terrain.n, set.name.c_str(), set.walked,
                        set.skippable, set.blocks, set.walked - set.skippable + set.blocks);
        }
    }
    std::printf("(0.000 means that peer did not run.)\nFlat in N for steep rays (overview), pick ns per click, "
                "random / warm:");
    for (const Terrain& terrain : terrains) {
        std::printf("  N %u: %.1f / %.1f", terrain.n, ns_of(key("pick", terrain, terrain.sets[0])),
                    ns_of(key("pick_warm", terrain, terrain.sets[0])));
    }
    std::printf("\n");
}

// Each click timed on its own (steady clock, the cost of reading the clock
// subtracted), on a second pass over the ray set: the median and the 90th
// percentile over the clicks, for pick and for Bullet with its accelerator.
struct Spread {
    double median = 0.0;
    double p90 = 0.0;
};

template <typename Click>
Spread time_each(std::size_t clicks, Click click) {
    std::vector<double> clock_cost;
    for (int k = 0; k < 1000; ++k) {
        const std::int64_t a = bench::now_ns();
        const std::int64_t b = bench::now_ns();
        clock_cost.push_back(double(b - a));
    }
    const double overhead = bench::median(clock_cost);
    std::vector<double> ns(clicks);
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < clicks; ++i) {
            const std::int64_t start = bench::now_ns();
            click(i);
            ns[i] = double(bench::now_ns() - start) - overhead;
        }
    }
    Spread spread;
    spread.median = bench::median(ns);
    std::sort(ns.begin(), ns.end());
    spread.p90 = ns[std::min(ns.size() - 1, ns.size() * 9 / 10)];
    return spread;
}

void print_per_click(std::vector<Terrain>& terrains) {
    std::printf("\n== Pick: each click timed alone, median and 90th percentile over the clicks (ns)\n");
    std::printf("%-6s %-9s %10s %10s %12s %12s %14s\n", "N", "rays", "pick p50", "pick p90", "bullet+a p50",
                "bullet+a p90", "p50 ratio");
    for (Terrain& terrain : terrains) {
        Scene* scene = terrain.scene.get();
        const Primitives::HeightMap& map = scene->height_map;
        for (const RaySet& set : terrain.sets) {
            scene->view = set.view;
            const Spread ours = time_each(set.pixels.size(), [&](std::size_t i) {
                pick(set.pixels[i].x, set.pixels[i].y, scene);
                benchmark::DoNotOptimize(scene->picked_triangle);
            });
            Spread theirs;
#if QUILLMERE_WITH_BULLET
            const btHeightfieldTerrainShape* shape = terrain.accelerated.get();
            theirs = time_each(set.rays.size(), [&](std::size_t i) {
                const BulletSegment seg = to_bullet(map, clip(map, set.rays[i]));
                if (seg.valid) {
                    ClosestHit callback(seg.from, seg.to);
                    shape->performRaycast(&callback, seg.from, seg.to);
                    benchmark::DoNotOptimize(callback.m_hitFraction);
                }
            });
#else
            (void)map;
#endif
            std::printf("%-6u %-9s %10.1f %10.1f %12.1f %12.1f %14.3f\n", terrain.n, set.name.c_str(), ours.median,
                        ours.p90, theirs.median, theirs.p90, theirs.median > 0.0 ? ours.median / theirs.median : 0.0);
        }
    }
}

// The picker as the viewer runs it: the start camera over a lattice of
// 125 x 80 clicks spread over the window, on N x N hills as high as the
// shipped terrain's (0 to 10 units; the camera sits about 39 units up).
void print_default_camera(const std::vector<std::uint32_t>& sizes) {
    constexpr int across = 125;
    constexpr int down = 80;
    constexpr int reps = 5;
    std::printf("\n== Pick: the start camera over a lattice of %d x %d clicks, hills 0 to 10 units (ns)\n",
                across, down);
    std::printf("%-6s %8s %10s %12s %10s %10s\n", "N", "hit %", "cross/clk", "ns per click", "p50", "p90");
    for (std::uint32_t n : sizes) {
        const std::unique_ptr<Scene> scene = make_scene(n, 10.0f);
        scene->view = default_view;
        const Primitives::HeightMap& map = scene->height_map;
        std::vector<glm::vec2> pixels;
        for (int b = 0; b < down; ++b) {
            for (int a = 0; a < across; ++a) {
                pixels.emplace_back(1023.0f * float(a) / float(across - 1), 599.0f * float(b) / float(down - 1));
            }
        }
        std::size_t hits = 0;
        std::uint64_t crossed = 0;
        for (const glm::vec2& p : pixels) {
            hits += our_pick(scene.get(), p).found;
            crossed += segment_crossings(map, clip(map, camera_ray(*scene, p.x, p.y)));
        }
        std::vector<double> mean_ns;
        for (int rep = 0; rep < reps; ++rep) {
            const std::int64_t start = bench::now_ns();
            for (const glm::vec2& p : pixels) {
                pick(p.x, p.y, scene.get());
                benchmark::DoNotOptimize(scene->picked_triangle);
            }
            mean_ns.push_back(double(bench::now_ns() - start) / double(pixels.size()));
        }
        const Spread each = time_each(pixels.size(), [&](std::size_t i) {
            pick(pixels[i].x, pixels[i].y, scene.get());
            benchmark::DoNotOptimize(scene->picked_triangle);
        });
        std::printf("%-6u %8.1f %10.1f %12.1f %10.1f %10.1f\n", n, 100.0 * double(hits) / double(pixels.size()),
                    double(crossed) / double(pixels.size()), bench::median(mean_ns), each.median, each.p90);
    }
}

std::vector<std::uint32_t> parse_sizes(const char* text) {
    std::vector<std::uint32_t> sizes;
    while (*text != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end == text) {
            break;
        }
        sizes.push_back(static_cast<std::uint32_t>(value));
        text = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint32_t> sizes = {256, 1024, 4096};
    std::size_t clicks = 10000;
    int reps = 5;
    // Repetitions of all benchmarks run in a random interleaved order, so that
    // a change in the machine's load spreads over every method alike.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> rest = {argv[0], interleave};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            sizes = parse_sizes(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--clicks=", 9) == 0) {
            clicks = std::strtoul(argv[i] + 9, nullptr, 10);
        } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::max(1, std::atoi(argv[i] + 7));
        } else {
            rest.push_back(argv[i]);
        }
    }
#if !QUILLMERE_WITH_BULLET
    std::printf("Bullet was not found when this benchmark was built: its columns stay empty.\n");
#endif

    std::printf("== Pick: set-up and agreement (cells compared where either side met the terrain)\n");
    std::vector<Terrain> terrains;
    for (std::uint32_t n : sizes) {
        Terrain terrain;
        terrain.n = n;
        terrain.scene = make_scene(n);
        const Primitives::HeightMap& map = terrain.scene->height_map;
        const float half_depth = map.bounds_max.z;
        // Overview: the centre ray lands mid-terrain, the upper rays beyond it.
        const glm::vec3 high_eye(0.0f, terrain_top + 1.19f * half_depth, half_depth);
        terrain.sets.push_back(make_set(terrain.scene.get(), "overview",
                                        camera_view(high_eye, 0.0f, 50.0f * degrees), clicks, 1u));
        const glm::vec3 low_eye(0.0f, 300.0f, half_depth);
        terrain.sets.push_back(make_set(terrain.scene.get(), "grazing",
                                        camera_view(low_eye, 0.0f, 12.0f * degrees), clicks, 2u));
#if QUILLMERE_WITH_BULLET
        terrain.plain = bullet_shape(map, false);
        terrain.accelerated = bullet_shape(map, true);
#endif
        check_agreement(terrain);
        terrains.push_back(std::move(terrain));
    }
    std::fflush(stdout);

    register_benchmarks(terrains, reps);
    int bench_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&bench_argc, rest.data());
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_tables(terrains);
    print_per_click(terrains);
    print_default_camera(sizes);
    return 0;
}
