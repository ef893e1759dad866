// Frame time of the terrain pass on large terrains: the view-culled draw the
// viewer makes against the full draw of every band, side by side in one
// process, on rolling hills made in memory (0 to 30 high, below the start
// camera) and uploaded through the viewer's own upload_mesh. Views: the start
// camera; turned 90 degrees right; pitched up until the top of the view is
// above the horizon; the start camera in wireframe. The turns are the
// viewer's own held-key steps (apply_held_keys).
//
// Each frame is glClear, the terrain pass and glFinish. Culled and full
// frames alternate; the full draw, up to seconds a frame on the largest
// terrains, gets as many frames as fit in a time budget (at least 3). Each
// view's culled and full pictures are read back and compared pixel by pixel.
// Triangles and draw calls per frame come from the draw plan the pass uses.
//
// Usage: bench_terrain_frames [--sizes=256,1024,2048,4096,8192] [--frames=15]
//          [--full-budget-ms=3000] [--thin=1000000] [--extra=8192x8193,32768x2049]
//   sizes  N of the N x N terrains; the first is the base of the ratios
//   thin   rows of a 2-column terrain, start view only (0: none)
//   extra  rows x columns terrains past 2 GiB of vertices, start view only
// Run from the repository's top folder (it reads shaders/) with a display.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/controls.h"
#include "terrain_gl.h"

namespace {

struct View {
    const char* name = "";
    int held_key = 0;  // a key held for held_ms before the frame, 0 for none
    std::int64_t held_ms = 0;
    bool wireframe = false;
};

// Right arrow for 1047 ms turns by 1.57 rad; up arrow for 465 ms pitches
// the start camera (51.7 degrees down, 22.5 degrees half field) up by 40
// degrees, so the top of the view is about 11 degrees above the horizon.
const View views[] = {
    {"start", 0, 0, false},
    {"turned", keys::right, 1047, false},
    {"horizon", keys::up, 465, false},
    {"wireframe", 0, 0, true},
};

struct Terrain {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    bool all_views = true;
};

struct Measured {
    std::string terrain;
    std::string view;
    double culled_ms = 0.0;
    double full_ms = 0.0;
    int full_frames = 0;
    std::uint64_t culled_triangles = 0;
    std::uint64_t full_triangles = 0;
    std::size_t culled_calls = 0;
    std::size_t full_calls = 0;
    std::size_t differing_pixels = 0;
    std::size_t lit_pixels = 0;
    GLenum error = GL_NO_ERROR;
};

std::vector<std::uint32_t> parse_list(const char* text) {
    std::vector<std::uint32_t> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) values.push_back(std::uint32_t(std::strtoul(item.c_str(), nullptr, 10)));
    }
    return values;
}

// "RxC,RxC" into terrains drawn at the start view only.
std::vector<Terrain> parse_extra(const char* text) {
    std::vector<Terrain> terrains;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const std::size_t x = item.find('x');
        if (x == std::string::npos) continue;
        terrains.push_back({std::uint32_t(std::strtoul(item.substr(0, x).c_str(), nullptr, 10)),
                            std::uint32_t(std::strtoul(item.substr(x + 1).c_str(), nullptr, 10)), false});
    }
    return terrains;
}

// The mesh record and box the scene reader gives for an inline record of the
// same heights, against what this benchmark builds; false with a message when
// they part, so the benchmark never times a terrain the viewer would not draw.
bool same_as_reader() {
    Scene made;
    bench::make_hills_scene(5, 7, 30.0f, &made);
    std::ostringstream text;
    text.precision(9);
    const Primitives::TerrainColours colours = bench::bench_colours();
    text << "h 5 7";
    for (int i = 0; i < 4; ++i) text << ' ' << colours.low[i];
    for (int i = 0; i < 4; ++i) text << ' ' << colours.high[i];
    text << '\n';
    for (std::uint32_t j = 0; j < 5; ++j) {
        for (std::uint32_t i = 0; i < 7; ++i) text << made.height_map.heights[i + j * 7] << (i == 6 ? '\n' : ' ');
    }
    Primitives::HeightMap read;
    read.scale = terrain_scale;
    std::vector<Primitives::Mesh> meshes;
    Primitives::SceneLoading loading;
    loading.defer_vertices = true;
    Primitives::parse_SDL_text(text.str(), "self-check", &read, &meshes, loading);
    const Primitives::Mesh& mine = made.meshes[0];
    const bool same = meshes.size() == 1 && meshes[0].indices == mine.indices &&
                      meshes[0].deferred_vertices == mine.deferred_vertices && meshes[0].vertices.empty() &&
                      meshes[0].mode == mine.mode && meshes[0].model == mine.model &&
                      meshes[0].colours.low == mine.colours.low && meshes[0].colours.high == mine.colours.high &&
                      read.heights == made.height_map.heights && read.bounds_min == made.height_map.bounds_min &&
                      read.bounds_max == made.height_map.bounds_max;
    if (!same) std::fprintf(stderr, "the benchmark's terrain mesh differs from the scene reader's\n");
    return same;
}

std::vector<std::uint8_t> read_picture() {
    std::vector<std::uint8_t> pixels(std::size_t(window_width) * window_height * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, window_width, window_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::size_t differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t count = 0;
    for (std::size_t p = 0; p + 3 < a.size(); p += 4) {
        count += (a[p] != b[p] || a[p + 1] != b[p + 1] || a[p + 2] != b[p + 2]) ? 1 : 0;
    }
    return count;
}

std::size_t lit(const std::vector<std::uint8_t>& a) {
    std::size_t count = 0;
    for (std::size_t p = 0; p + 3 < a.size(); p += 4) count += (a[p] | a[p + 1] | a[p + 2]) != 0 ? 1 : 0;
    return count;
}

struct Settings {
    int frames = 15;
    double full_budget_ms = 3000.0;
};

// Puts the scene's camera where the view asks, from the start camera.
void set_view(const View& view, Scene* scene) {
    scene->view = default_view;
    scene->polygon_mode = view.wireframe ? polygon_mode_line : polygon_mode_fill;
    if (view.held_key != 0) {
        const int key = view.held_key;
        apply_held_keys(scene, view.held_ms, [key](int asked) { return asked == key; });
    }
}

// The elevation of the top edge's middle ray above the horizon, in degrees.
double top_edge_elevation(const Scene& scene) {
    const glm::vec4 eye(0.0f, std::tan(scene.fov * 0.5f), -1.0f, 0.0f);
    const glm::vec3 world = glm::vec3(glm::inverse(scene.view) * eye);
    return glm::degrees(std::asin(double(world.y) / double(glm::length(world))));
}

Measured measure_view(const std::string& terrain, const View& view, const Settings& settings,
                      const bench::TerrainProgram& program, const std::vector<GL::GpuMesh>& gpu, Scene* scene) {
    set_view(view, scene);
    Measured m;
    m.terrain = terrain;
    m.view = view.name;
    const glm::mat4 pvm = scene->projection * scene->view * scene->meshes[0].model;
    std::vector<TerrainDraw> draws;
    plan_terrain_draws(gpu[0].chunks, pvm, DrawExtent::in_view, &draws, &m.culled_triangles);
    m.culled_calls = draws.size();
    plan_terrain_draws(gpu[0].chunks, pvm, DrawExtent::everything, &draws, &m.full_triangles);
    m.full_calls = draws.size();

    // A first frame of each warms the driver's caches and gives the pictures.
    bench::timed_terrain_frame(*scene, program, gpu, DrawExtent::in_view, &draws);
    const std::vector<std::uint8_t> culled_picture = read_picture();
    const double first_full = bench::timed_terrain_frame(*scene, program, gpu, DrawExtent::everything, &draws);
    const std::vector<std::uint8_t> full_picture = read_picture();
    m.differing_pixels = differing(culled_picture, full_picture);
    m.lit_pixels = lit(full_picture);

    const int full_frames =
        std::max(3, std::min(settings.frames, int(settings.full_budget_ms / std::max(first_full, 1e-3))));
    std::vector<double> culled_ms;
    std::vector<double> full_ms;
    for (int f = 0; f < settings.frames; ++f) {
        culled_ms.push_back(bench::timed_terrain_frame(*scene, program, gpu, DrawExtent::in_view, &draws));
        if (f < full_frames) {
            full_ms.push_back(bench::timed_terrain_frame(*scene, program, gpu, DrawExtent::everything, &draws));
        }
    }
    m.culled_ms = bench::median(culled_ms);
    m.full_ms = bench::median(full_ms);
    m.full_frames = int(full_ms.size());
    m.error = glGetError();
    return m;
}

void print_row(const Measured& m) {
    std::printf("%-16s %-10s %10.3f %10.1f %3d %9.1f %12llu %12llu %8zu %8zu %7zu %8zu%s\n", m.terrain.c_str(),
                m.view.c_str(), m.culled_ms, m.full_ms, m.full_frames, m.full_ms / m.culled_ms,
                static_cast<unsigned long long>(m.culled_triangles),
                static_cast<unsigned long long>(m.full_triangles), m.culled_calls, m.full_calls,
                m.differing_pixels, m.lit_pixels, m.error == GL_NO_ERROR ? "" : "  GL ERROR");
    std::fflush(stdout);
}

const Measured* find(const std::vector<Measured>& all, const std::string& terrain, const std::string& view) {
    for (const Measured& m : all) {
        if (m.terrain == terrain && m.view == view) return &m;
    }
    return nullptr;
}

void print_ratio(const std::vector<Measured>& all, const std::string& terrain, const std::string& base,
                 double target) {
    const Measured* a = find(all, terrain, "start");
    const Measured* b = find(all, base, "start");
    if (a == nullptr || b == nullptr) return;
    const double ratio = a->culled_ms / b->culled_ms;
    std::printf("start view, culled: %s / %s = %.3f / %.3f ms = %.2f (target <= %.0f: %s)\n", terrain.c_str(),
                base.c_str(), a->culled_ms, b->culled_ms, ratio, target, ratio <= target ? "met" : "MISSED");
}

std::string terrain_name(const Terrain& t) {
    return std::to_string(t.rows) + "x" + std::to_string(t.columns);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint32_t> sizes = {256, 1024, 2048, 4096, 8192};
    Settings settings;
    std::uint32_t thin_rows = 1000000;
    std::vector<Terrain> extra = parse_extra("8192x8193,32768x2049");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            sizes = parse_list(argv[i] + 8);
        } else if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            settings.frames = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--full-budget-ms=", 17) == 0) {
            settings.full_budget_ms = std::atof(argv[i] + 17);
        } else if (std::strncmp(argv[i], "--thin=", 7) == 0) {
            thin_rows = std::uint32_t(std::strtoul(argv[i] + 7, nullptr, 10));
        } else if (std::strncmp(argv[i], "--extra=", 8) == 0) {
            extra = parse_extra(argv[i] + 8);
        }
    }
    if (sizes.empty() || !same_as_reader()) return 1;

    std::vector<Terrain> terrains;
    for (const std::uint32_t n : sizes) terrains.push_back({n, n, true});
    if (thin_rows >= 2) terrains.push_back({thin_rows, 2, false});
    terrains.insert(terrains.end(), extra.begin(), extra.end());

    const bench::WindowLibrary library;
    GLFWwindow* window = bench::open_viewer_window("terrain frames");
    bench::set_viewer_state();
    const bench::TerrainProgram program = bench::terrain_program();

    std::printf("== Terrain frames: glClear + terrain pass + glFinish, %dx%d, median of %d culled frames and of the "
                "full frames that fit %.0f ms (at least 3)\n",
                window_width, window_height, settings.frames, settings.full_budget_ms);
    std::printf("   rolling hills 0..30 made in memory and uploaded with upload_mesh; n: full frames timed; px diff: "
                "pixels where the culled picture differs from the full one\n");
    std::printf("   views, top edge of the picture against the horizon:");
    for (const View& view : views) {
        Scene scene;
        set_view(view, &scene);
        std::printf(" %s %+.1f deg;", view.name, top_edge_elevation(scene));
    }
    std::printf("\n");
    std::printf("%-16s %-10s %10s %10s %3s %9s %12s %12s %8s %8s %7s %8s\n", "rows x columns", "view", "culled ms",
                "full ms", "n", "full/cull", "tri culled", "tri full", "calls c", "calls f", "px diff", "px lit");
    std::vector<Measured> all;
    for (const Terrain& terrain : terrains) {
        Scene scene;
        bench::make_hills_scene(terrain.rows, terrain.columns, 30.0f, &scene);
        std::vector<GL::GpuMesh> gpu;
        gpu.push_back(GL::upload_mesh(scene.meshes[0], scene.height_map));
        glFinish();
        if (gpu[0].vertex_arrays.empty()) {
            std::printf("%-16s not drawable: the mesh does not fit the grid\n", terrain_name(terrain).c_str());
            continue;
        }
        for (const View& view : views) {
            if (!terrain.all_views && std::strcmp(view.name, "start") != 0) continue;
            all.push_back(measure_view(terrain_name(terrain), view, settings, program, gpu, &scene));
            print_row(all.back());
        }
        bench::release_gpu_mesh(&gpu[0]);
    }

    std::printf("\n== Terrain frames: ratios (culled start view against the smallest square terrain)\n");
    const std::string base = terrain_name({sizes[0], sizes[0], true});
    for (const std::uint32_t n : sizes) {
        if (n == 4096) print_ratio(all, terrain_name({n, n, true}), base, 2.0);
        if (n == 8192) print_ratio(all, terrain_name({n, n, true}), base, 3.0);
    }
    if (thin_rows >= 2) print_ratio(all, terrain_name({thin_rows, 2, false}), base, 3.0);
    std::size_t differing_views = 0;
    bool errors = false;
    for (const Measured& m : all) {
        differing_views += m.differing_pixels > 0 ? 1 : 0;
        errors = errors || m.error != GL_NO_ERROR;
    }
    for (const Terrain& t : extra) {
        const Measured* m = find(all, terrain_name(t), "start");
        std::printf("%s (%.4f GiB of vertices): %s\n", terrain_name(t).c_str(),
                    double(t.rows) * t.columns * 32.0 / double(1u << 30),
                    m == nullptr ? "NOT DRAWN"
                    : m->lit_pixels > 0 && m->error == GL_NO_ERROR ? "drawn, culled and full"
                                                                     : "DRAWN WRONG (no picture or a GL error)");
    }
    std::printf("pictures: culled and full draw identical in %zu of %zu views%s\n", all.size() - differing_views,
                all.size(), errors ? "; GL ERRORS seen" : "");
    glfwDestroyWindow(window);
    return differing_views == 0 && !errors ? 0 : 1;
}
