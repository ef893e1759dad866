// Picking: our pick against Bullet's height-field ray cast (with and without
// its accelerator), a brute-force pass over the triangles under the segment,
// and the floor of a click, on the same clicks, in the same process.
//
// Terrains: N x N smooth hills, heights 0 to 200, the scene's scale, with
// the block ceilings the scene file reader prepares.
// Clicks: 10,000 random pixels (fixed seed) per camera:
//   overview  above the terrain's near edge, 50 degrees down, high enough to
//             see the whole terrain (steep rays, short walks);
//   grazing   300 units up at the near edge, 12 degrees down (rays near the
//             horizon walk far).
// Every method gets the clipped segment of the camera ray from the picker's
// own code: camera_ray, and clip_segment, the copy of the clip built for the
// CPU as pick's is (a copy built for the baseline CPU calls the library for
// each fused multiply-add, which would pad the floor with work pick does not
// do). The floor of a click is the camera ray, the clip, the grid set-up and
// the sample loads the walk must make: the corners of the cells of its
// height lookups (recorded from pick_along), read independently of each
// other. Before timing, every click's pick is compared with the serial walk
// of tests/support, and Bullet's and brute force's cells with pick's.
// Each method runs over a whole ray set per benchmark iteration; repetitions
// of all methods are interleaved in random order and the tables give the
// median over the repetitions of the mean time per click. Brute force runs
// on every k-th click (k bounds its work), and pick is timed on that subset too.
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
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>

#include "app/Scene.h"
#include "bench_common.h"
#include "pick/pick.h"
#include "primitives/Primitives.h"
#include "test_support/pick_terrains.h"
#include "test_support/serial_walk.h"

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
    const glm::vec3 forward(-std::sin(yaw) * std::cos(pitch), -std::sin(pitch), -std::cos(yaw) * std::cos(pitch));
    const glm::vec3 right(std::cos(yaw), 0.0f, -std::sin(yaw));
    const glm::vec3 up = glm::cross(right, forward);
    const glm::vec3 rows[3] = {right, up, -forward};
    glm::mat4 view(1.0f);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) view[c][r] = rows[r][c];
        view[3][r] = -glm::dot(rows[r], eye);
    }
    return view;
}

Ray segment_through(const Scene& scene, glm::vec2 pixel) {
    const Primitives::HeightMap& map = scene.height_map;
    return clip_segment(camera_ray(scene, pixel.x, pixel.y), map.bounds_min, map.bounds_max);
}

// The cells under the segment's 2D bounding box, inclusive, clamped to the grid.
struct CellBox {
    glm::uvec2 low{0u, 0u};
    glm::uvec2 high{0u, 0u};
    std::uint64_t count = 0;
};

CellBox cells_under(const Primitives::HeightMap& map, const Ray& segment) {
    CellBox box;
    if (Primitives::is_degenerate(segment, 1e-5f)) return box;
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
    float best = 2.0f;
    for (std::uint32_t iz = box.low.y; box.count > 0 && iz <= box.high.y; ++iz) {
        for (std::uint32_t ix = box.low.x; ix <= box.high.x; ++ix) {
            Primitives::Triangle halves[2];
            map.get_triangles(glm::uvec2(ix, iz), &halves[0], &halves[1]);
            for (int which = 0; which < 2; ++which) {
                float t = 0.0f;
                if (Primitives::ray_triangle_intersect(segment, halves[which], &t) && t >= 0.0f && t <= 1.0f &&
                    t < best) {
                    best = t;
                    hit = {true, glm::uvec2(ix, iz), which};
                }
            }
        }
    }
    return hit;
}

// The floor of one click: the camera ray, the clip, the grid set-up of the
// walk, and the loads of the samples at the corners of each looked-up cell
// (base, base + 1, base + columns, base + columns + 1: the cache lines the
// lookup reads), none waiting for another.
float click_floor(const Scene& scene, glm::vec2 pixel, const std::uint32_t* corners, std::size_t count) {
    const Primitives::HeightMap& map = scene.height_map;
    const Ray segment = segment_through(scene, pixel);
    if (Primitives::is_degenerate(segment, 1e-5f)) return 0.0f;
    float sum = map.x_to_index(segment.origin.x) + map.z_to_index(segment.origin.z) +
                map.x_to_index(segment.origin.x + segment.direction.x) +
                map.z_to_index(segment.origin.z + segment.direction.z);
    const float* h = map.heights.data();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t base = corners[k];
        sum += h[base] + h[base + 1] + h[base + map.columns] + h[base + map.columns + 1];
    }
    return sum;
}

// The cells the walks of a row of clicks look up: click i's corner samples
// are corners[first[i]] up to corners[first[i + 1]].
struct LookedUp {
    std::vector<std::uint32_t> corners;
    std::vector<std::uint32_t> first{0u};
};

// Walks the segment as pick does, adding to counts and recording its lookups
// as the next click's.
void walk_recording(const Primitives::HeightMap& map, const Ray& segment, WalkCounts* counts, LookedUp* looked_up) {
    pick_along(map, segment, counts, &looked_up->corners);
    looked_up->first.push_back(static_cast<std::uint32_t>(looked_up->corners.size()));
}

// The floor of every click, in order.
void floor_pass(const Scene& scene, const std::vector<glm::vec2>& pixels, const LookedUp& looked_up) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint32_t start = looked_up.first[i];
        const float sum = click_floor(scene, pixels[i], looked_up.corners.data() + start,
                                      looked_up.first[i + 1] - start);
        benchmark::DoNotOptimize(sum);
    }
}

#if QUILLMERE_WITH_BULLET
// Bullet's height field over our samples (it keeps a pointer, no copy). With
// up axis y it puts sample (i, j) at ((i - (columns-1)/2) sx, h - mid, (j -
// (rows-1)/2) sz) with mid = (min + max) / 2 of the heights we declare, and
// with flipQuadEdges false it splits a cell along the same diagonal as ours.
std::unique_ptr<btHeightfieldTerrainShape> bullet_shape(const Primitives::HeightMap& map, bool accelerated) {
    auto shape = std::make_unique<btHeightfieldTerrainShape>(static_cast<int>(map.columns),
                                                             static_cast<int>(map.rows), map.heights.data(),
                                                             map.bounds_min.y, map.bounds_max.y, 1, false);
    shape->setLocalScaling(btVector3(map.scale.x, 1.0f, map.scale.z));
    if (accelerated) shape->buildAccelerator();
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
        for (int k = 0; k < 3; ++k) corners[k] = current[k];
        return fraction;
    }
};

// The segment in Bullet's frame, whose height field is centred on the
// middle of the declared height range.
struct BulletSegment {
    btVector3 from{0, 0, 0};
    btVector3 to{0, 0, 0};
};

BulletSegment to_bullet(const Primitives::HeightMap& map, const Ray& segment) {
    const float mid = 0.5f * (map.bounds_min.y + map.bounds_max.y);
    const glm::vec3 end = segment.origin + segment.direction;
    return {btVector3(segment.origin.x, segment.origin.y - mid, segment.origin.z), btVector3(end.x, end.y - mid, end.z)};
}

// The cell and half of Bullet's closest triangle, from its corners.
Hit bullet_hit(const Primitives::HeightMap& map, const ClosestHit& callback) {
    Hit hit;
    if (!callback.found) return hit;
    glm::ivec2 corner[3];
    for (int k = 0; k < 3; ++k) {
        corner[k].x = int(std::lround(callback.corners[k].x() / map.scale.x + (map.columns - 1.0) * 0.5));
        corner[k].y = int(std::lround(callback.corners[k].z() / map.scale.z + (map.rows - 1.0) * 0.5));
    }
    const glm::ivec2 low = glm::min(glm::min(corner[0], corner[1]), corner[2]);
    hit = {true, glm::uvec2(low), 1};
    for (int k = 0; k < 3; ++k) {
        if (corner[k] == low) hit.triangle = 0;
    }
    return hit;
}

Hit bullet_cast(const btHeightfieldTerrainShape& shape, const Primitives::HeightMap& map, const Ray& segment) {
    if (Primitives::is_degenerate(segment, 1e-5f)) return Hit{};
    const BulletSegment s = to_bullet(map, segment);
    ClosestHit callback(s.from, s.to);
    shape.performRaycast(&callback, s.from, s.to);
    return bullet_hit(map, callback);
}
#endif

struct RaySet {
    std::string name;
    glm::mat4 view{1.0f};
    std::vector<glm::vec2> pixels;
    std::vector<std::uint32_t> subset;     // the clicks the brute-force pass takes
    LookedUp looked_up;                    // the cells each click's walk looks up
    double passes = 0.0;                   // mean passes of the walk
    double lookups = 0.0;                  // mean height lookups (passes not above their block)
    double serial = 0.0;                   // mean passes the serial rule took in full
    double marched = 0.0;                  // mean passes taken by marching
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

// The height map as the scene file reader leaves it: the box the mesh
// builder would give and the block ceilings.
std::unique_ptr<Scene> make_scene(std::uint32_t n, float top = terrain_top) {
    auto scene = std::make_unique<Scene>();
    Primitives::HeightMap& map = scene->height_map;
    map.rows = n;
    map.columns = n;
    map.heights = bench::make_hills(n, n, top);
    pick_reference::finish_terrain(&map, *std::max_element(map.heights.begin(), map.heights.end()));
    return scene;
}

RaySet make_set(Scene* scene, const std::string& name, const glm::mat4& view, std::size_t clicks,
                std::uint32_t seed) {
    RaySet set;
    set.name = name;
    set.view = view;
    scene->view = view;
    std::mt19937 generator(seed);
    set.pixels.resize(clicks);
    for (glm::vec2& p : set.pixels) {
        p.x = static_cast<float>(generator() % 1024u);
        p.y = static_cast<float>(generator() % 600u);
    }
    const Primitives::HeightMap& map = scene->height_map;
    WalkCounts counts;
    std::vector<std::uint64_t> area;
    std::uint64_t total_area = 0;
    for (const glm::vec2& p : set.pixels) {
        const Ray segment = segment_through(*scene, p);
        walk_recording(map, segment, &counts, &set.looked_up);
        area.push_back(cells_under(map, segment).count);
        total_area += area.back();
    }
    set.passes = double(counts.passes) / double(clicks);
    set.lookups = double(counts.lookups) / double(clicks);
    set.serial = double(counts.serial_passes) / double(clicks);
    set.marched = double(counts.marched_passes) / double(clicks);
    // Every k-th click, k chosen so that one pass tests at most ~2e7 cells.
    const std::uint64_t budget = 20000000u;
    const std::uint64_t stride = std::max<std::uint64_t>(1u, (total_area + budget - 1u) / budget);
    for (std::uint64_t i = 0; i < clicks; i += stride) set.subset.push_back(static_cast<std::uint32_t>(i));
    return set;
}

// pick, run so that its outcome can be read: picked_cell starts from a value
// no cell has, so a changed picked_cell means the walk met the terrain.
Hit our_pick(Scene* scene, glm::vec2 pixel) {
    const glm::uvec2 none(0xFFFFFFFFu, 0xFFFFFFFFu);
    scene->picked_cell = none;
    pick(pixel.x, pixel.y, scene);
    return {scene->picked_cell != none, scene->picked_cell, scene->picked_triangle};
}

struct Agreement {
    std::uint64_t both = 0, same_cell = 0, same_half = 0, only_ours = 0, only_theirs = 0;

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

    void print(const char* what) const {
        const std::uint64_t either = both + only_ours + only_theirs;
        std::printf("    %-24s same cell %6.2f%%  (both hit %" PRIu64 ", same cell %" PRIu64 ", same triangle %" PRIu64
                    ", only pick %" PRIu64 ", only peer %" PRIu64 ")\n",
                    what, either == 0 ? 100.0 : 100.0 * double(same_cell) / double(either), both, same_cell,
                    same_half, only_ours, only_theirs);
    }
};

void check_agreement(Terrain& terrain) {
    Scene* scene = terrain.scene.get();
    const Primitives::HeightMap& map = scene->height_map;
    for (RaySet& set : terrain.sets) {
        scene->view = set.view;
        std::size_t identical = 0;
        Agreement brute;
#if QUILLMERE_WITH_BULLET
        Agreement accelerated, plain;
#endif
        std::size_t next = 0;
        for (std::size_t i = 0; i < set.pixels.size(); ++i) {
            const Hit ours = our_pick(scene, set.pixels[i]);
            const Ray segment = segment_through(*scene, set.pixels[i]);
            const PickResult serial = pick_reference::serial_pick_along(map, segment);
            identical += serial.met_terrain == ours.found && serial.triangle == ours.triangle &&
                         (!ours.found || serial.cell == ours.cell);
            if (next < set.subset.size() && set.subset[next] == i) {
                brute.add(ours, brute_force(map, segment));
                ++next;
            }
#if QUILLMERE_WITH_BULLET
            accelerated.add(ours, bullet_cast(*terrain.accelerated, map, segment));
            plain.add(ours, bullet_cast(*terrain.plain, map, segment));
#endif
        }
        std::printf("  N = %u, %s: %zu clicks, pick identical to the serial walk on %zu; brute force on %zu\n",
                    terrain.n, set.name.c_str(), set.pixels.size(), identical, set.subset.size());
        brute.print("pick vs brute force");
#if QUILLMERE_WITH_BULLET
        accelerated.print("pick vs Bullet (accel)");
        plain.print("pick vs Bullet (plain)");
#endif
    }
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
            if (!wanted(run)) continue;
            const auto clicks = run.counters.find("clicks");
            if (clicks == run.counters.end() || clicks->second.value <= 0.0) continue;
            const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            g_ns_per_click[run.run_name.function_name].push_back(ns / clicks->second.value);
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

protected:
    void PrintRunData(const Run& run) override {
        if (wanted(run)) benchmark::ConsoleReporter::PrintRunData(run);
    }

private:
    static bool wanted(const Run& run) {
        if (run.error_occurred) return false;
        return run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
    }
};

double ns_of(const std::string& name) {
    const auto found = g_ns_per_click.find(name);
    return found == g_ns_per_click.end() ? 0.0 : bench::median(found->second);
}

// a / b, or 0 where b was not measured.
double ratio(double a, double b) {
    return b > 0.0 ? a / b : 0.0;
}

std::string key(const char* method, const Terrain& terrain, const RaySet& set) {
    return std::string(method) + "/N" + std::to_string(terrain.n) + "/" + set.name;
}

template <typename Body>
void add_benchmark(const std::string& name, std::size_t clicks, int reps, Body body) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [body, clicks](benchmark::State& state) {
                                     for (auto _ : state) body();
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
            add_benchmark(key("floor", terrain, set), set.pixels.size(), reps, [scene, s] {
                scene->view = s->view;
                floor_pass(*scene, s->pixels, s->looked_up);
            });
            add_benchmark(key("pick_subset", terrain, set), set.subset.size(), reps, [scene, s] {
                scene->view = s->view;
                for (std::uint32_t i : s->subset) {
                    pick(s->pixels[i].x, s->pixels[i].y, scene);
                    benchmark::DoNotOptimize(scene->picked_triangle);
                }
            });
            add_benchmark(key("brute_subset", terrain, set), set.subset.size(), reps, [scene, map, s] {
                scene->view = s->view;
                for (std::uint32_t i : s->subset) {
                    Hit hit = brute_force(*map, segment_through(*scene, s->pixels[i]));
                    benchmark::DoNotOptimize(hit);
                }
            });
#if QUILLMERE_WITH_BULLET
            const btHeightfieldTerrainShape* shapes[2] = {terrain.accelerated.get(), terrain.plain.get()};
            const char* names[2] = {"bullet_accel", "bullet_plain"};
            for (int k = 0; k < 2; ++k) {
                const btHeightfieldTerrainShape* shape = shapes[k];
                add_benchmark(key(names[k], terrain, set), set.pixels.size(), reps, [scene, map, s, shape] {
                    scene->view = s->view;
                    for (const glm::vec2& p : s->pixels) {
                        const Ray segment = segment_through(*scene, p);
                        if (Primitives::is_degenerate(segment, 1e-5f)) continue;
                        const BulletSegment b = to_bullet(*map, segment);
                        ClosestHit callback(b.from, b.to);
                        shape->performRaycast(&callback, b.from, b.to);
                        benchmark::DoNotOptimize(callback.m_hitFraction);
                    }
                });
            }
#endif
        }
    }
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

void print_tables(const std::vector<Terrain>& terrains) {
    std::printf("\n== Pick: ns per click (median of interleaved repetitions of the mean over the ray set)\n");
    std::printf("%-6s %-9s %9s %9s %9s %9s %11s %11s %9s %9s %9s %9s\n", "N", "rays", "pick", "bullet+a", "bullet",
                "floor", "brute(sub)", "pick(sub)", "passes", "lookups", "serial", "marched");
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            std::printf("%-6u %-9s %9.1f %9.1f %9.1f %9.1f %11.1f %11.1f %9.1f %9.1f %9.1f %9.1f\n", terrain.n,
                        set.name.c_str(), ns_of(key("pick", terrain, set)), ns_of(key("bullet_accel", terrain, set)),
                        ns_of(key("bullet_plain", terrain, set)), ns_of(key("floor", terrain, set)),
                        ns_of(key("brute_subset", terrain, set)), ns_of(key("pick_subset", terrain, set)), set.passes,
                        set.lookups, set.serial, set.marched);
        }
    }
    std::printf("\n== Pick: ratios against the targets (Bullet+accel / pick >= 5, aim 8; brute / pick >= 10 on "
                "grazing rays; pick / floor <= 3)\n");
    std::printf("%-6s %-9s %16s %12s %12s %14s %10s\n", "N", "rays", "bullet+a / pick", "bullet / pick",
                "brute / pick", "pick / floor", "targets");
    bool all_met = true;
    for (const Terrain& terrain : terrains) {
        for (const RaySet& set : terrain.sets) {
            const double ours = ns_of(key("pick", terrain, set));
            const double accelerated = ratio(ns_of(key("bullet_accel", terrain, set)), ours);
            const double plain = ratio(ns_of(key("bullet_plain", terrain, set)), ours);
            const double brute = ratio(ns_of(key("brute_subset", terrain, set)), ns_of(key("pick_subset", terrain, set)));
            const double floor = ratio(ours, ns_of(key("floor", terrain, set)));
            const bool grazing = set.name == "grazing";
            const bool met = accelerated >= 5.0 && (!grazing || brute >= 10.0) && floor <= 3.0;
            all_met = all_met && met;
            std::printf("%-6u %-9s %16.2f %12.2f %12.1f %14.2f %10s\n", terrain.n, set.name.c_str(), accelerated,
                        plain, brute, floor, verdict(met));
        }
    }
    std::printf("all targets: %s%s\n", verdict(all_met),
                ns_of(key("bullet_accel", terrains.front(), terrains.front().sets.front())) > 0.0
                    ? ""
                    : " (Bullet did not run: its ratios are 0)");
}

// The picker as the viewer runs it: the start camera over a lattice of
// 125 x 80 clicks spread over the window, on N x N hills as high as the
// shipped terrain's (0 to 10 units; the camera sits about 39 units up), with
// the floor of the same clicks. Their walks are about one pass long, so what
// a click costs besides its walk shows here.
void print_default_camera(const std::vector<std::uint32_t>& sizes) {
    constexpr int across = 125;
    constexpr int down = 80;
    std::printf("\n== Pick: the start camera over a lattice of %d x %d clicks, hills 0 to 10 units\n", across, down);
    std::printf("%-6s %8s %10s %14s %10s %14s\n", "N", "hit %", "passes", "ns per click", "floor", "pick / floor");
    for (std::uint32_t n : sizes) {
        const std::unique_ptr<Scene> scene = make_scene(n, 10.0f);
        scene->view = default_view;
        std::vector<glm::vec2> pixels;
        for (int b = 0; b < down; ++b) {
            for (int a = 0; a < across; ++a) {
                pixels.emplace_back(1023.0f * float(a) / float(across - 1), 599.0f * float(b) / float(down - 1));
            }
        }
        std::size_t hits = 0;
        WalkCounts counts;
        LookedUp looked_up;
        for (const glm::vec2& p : pixels) {
            hits += our_pick(scene.get(), p).found;
            walk_recording(scene->height_map, segment_through(*scene, p), &counts, &looked_up);
        }
        // Pick and the floor in turn, so that a change in the machine's speed
        // reaches both.
        std::vector<double> pick_ns;
        std::vector<double> floor_ns;
        for (int rep = 0; rep < 7; ++rep) {
            std::int64_t start = bench::now_ns();
            for (const glm::vec2& p : pixels) {
                pick(p.x, p.y, scene.get());
                benchmark::DoNotOptimize(scene->picked_triangle);
            }
            pick_ns.push_back(double(bench::now_ns() - start) / double(pixels.size()));
            start = bench::now_ns();
            floor_pass(*scene, pixels, looked_up);
            floor_ns.push_back(double(bench::now_ns() - start) / double(pixels.size()));
        }
        const double ours = bench::median(pick_ns);
        const double floor = bench::median(floor_ns);
        std::printf("%-6u %8.1f %10.1f %14.1f %10.1f %14.2f\n", n, 100.0 * double(hits) / double(pixels.size()),
                    double(counts.passes) / double(pixels.size()), ours, floor, ratio(ours, floor));
    }
}

std::vector<std::uint32_t> parse_sizes(const char* text) {
    std::vector<std::uint32_t> sizes;
    while (*text != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 10);
        if (end == text) break;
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
        const float half_depth = terrain.scene->height_map.bounds_max.z;
        // Overview: the centre ray lands mid-terrain, the upper rays beyond it.
        const glm::vec3 high_eye(0.0f, terrain_top + 1.19f * half_depth, half_depth);
        terrain.sets.push_back(
            make_set(terrain.scene.get(), "overview", camera_view(high_eye, 0.0f, 50.0f * degrees), clicks, 1u));
        const glm::vec3 low_eye(0.0f, 300.0f, half_depth);
        terrain.sets.push_back(
            make_set(terrain.scene.get(), "grazing", camera_view(low_eye, 0.0f, 12.0f * degrees), clicks, 2u));
#if QUILLMERE_WITH_BULLET
        terrain.plain = bullet_shape(terrain.scene->height_map, false);
        terrain.accelerated = bullet_shape(terrain.scene->height_map, true);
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
    print_default_camera(sizes);
    return 0;
}
