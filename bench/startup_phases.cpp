// Start-up phase by phase, against its floor, on a BMP scene file
// (bench_make_data's working directory: data/map.sdl naming data/map.bmp,
// and shaders/). Every run is a fresh process, as a start-up is, so that
// first-touch page faults and the driver's allocations count as they do for
// a user; runs of the four kinds alternate and each phase's median is shown.
//
//   start-up  the viewer's steps in its order: window and context,
//             parse_SDL with deferred vertices (file to heights, large pages,
//             block ceilings), upload_mesh (mapped buffers written on
//             threads, chunk boxes), the two programs, the first culled frame
//             swapped and finished;
//   parts     the reading phase taken apart without a window: parse_SDL,
//             read_BMP alone, the heights' move onto large pages alone,
//             picking::prepare_heights (the move and the ceilings);
//   floor     the steps any viewer of this file must take, each in its
//             cheapest plain form: the window, one fread of the file, one
//             pass from its bytes to heights, and the vertex data written
//             once into GL buffers of the viewer's layout, the cheaper of a
//             threaded pass into mapped buffers and of a pass into fresh
//             memory followed by glBufferData (the mapped pass runs in a
//             process of its own). The driver's work for new buffers is in
//             the floor; the CPU floor, with the pass into fresh memory
//             standing for the upload, shows what that work costs.
//
// Usage: bench_startup_phases <directory> [--reps=3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "pick/ceilings.h"
#include "pick/large_pages.h"
#include "primitives/parallel.h"
#include "terrain_gl.h"

namespace {

// Written by bench_make_data; the scene file names it.
constexpr const char* bmp_path = "data/map.bmp";
constexpr const char* scene_path = "data/map.sdl";

// Every phase any run measures, ms; a run fills its own fields.
struct Phases {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    double window = 0.0;
    double parse = 0.0;
    double upload = 0.0;
    double programs = 0.0;
    double first_frame = 0.0;
    double parse_alone = 0.0;
    double read_bmp = 0.0;
    double large_pages = 0.0;
    double height_blocks = 0.0;
    double fread = 0.0;
    double heights_one = 0.0;
    double heights_threads = 0.0;
    double vertices_one = 0.0;
    double vertices_threads = 0.0;
    double buffer_data = 0.0;
    double mapped = 0.0;
    double mapped_storage = 0.0;
};

double ms_since(std::int64_t start) {
    return double(bench::now_ns() - start) * 1e-6;
}

// Runs work(first_row, row_count) over rows split into one even range per thread.
template <typename Work>
void on_threads(std::uint32_t rows, unsigned threads, const Work& work) {
    std::vector<std::thread> running;
    const std::uint32_t step = (rows + threads - 1) / threads;
    for (std::uint32_t first = 0; first < rows; first += step) {
        running.emplace_back(work, first, std::min(step, rows - first));
    }
    for (std::thread& thread : running) thread.join();
}

// Storage that is allocated, not touched, as a loader's fresh buffer is.
struct Untouched {
    explicit Untouched(std::size_t bytes) : data(::operator new(bytes)) {}
    Untouched(const Untouched&) = delete;
    Untouched& operator=(const Untouched&) = delete;
    ~Untouched() { ::operator delete(data); }
    void* data;
};

Phases start_up() {
    Phases p;
    std::int64_t start = bench::now_ns();
    const bench::WindowLibrary library;
    GLFWwindow* window = bench::open_viewer_window("start-up phases");
    p.window = ms_since(start);

    start = bench::now_ns();
    Scene scene;
    Primitives::SceneLoading reading;
    reading.defer_vertices = true;
    Primitives::parse_SDL(scene_path, &scene.height_map, &scene.meshes, reading);
    p.parse = ms_since(start);
    p.rows = scene.height_map.rows;
    p.columns = scene.height_map.columns;

    start = bench::now_ns();
    std::vector<GL::GpuMesh> gpu;
    for (const Primitives::Mesh& mesh : scene.meshes) gpu.push_back(GL::upload_mesh(mesh, scene.height_map));
    glFinish();
    p.upload = ms_since(start);

    start = bench::now_ns();
    const bench::TerrainProgram program = bench::terrain_program();
    bench::highlight_program();
    bench::set_viewer_state();
    p.programs = ms_since(start);

    start = bench::now_ns();
    std::vector<TerrainDraw> draws;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    GL::terrain_pass(scene, program.program, program.pvm_location, gpu, DrawExtent::in_view, &draws);
    glfwSwapBuffers(window);
    glFinish();
    p.first_frame = ms_since(start);
    glfwDestroyWindow(window);
    return p;
}

Phases parts() {
    Phases p;
    std::int64_t start = bench::now_ns();
    {
        Primitives::HeightMap read;
        read.scale = terrain_scale;
        std::vector<Primitives::Mesh> meshes;
        Primitives::SceneLoading reading;
        reading.defer_vertices = true;
        Primitives::parse_SDL(scene_path, &read, &meshes, reading);
    }
    p.parse_alone = ms_since(start);

    Primitives::HeightMap map;
    map.scale = terrain_scale;
    start = bench::now_ns();
    Primitives::read_BMP(bmp_path, &map);
    p.read_bmp = ms_since(start);
    p.rows = map.rows;
    p.columns = map.columns;

    // As parse_SDL does: the ceilings (with the move) straight after the
    // reading; then the move alone, on a copy.
    start = bench::now_ns();
    picking::prepare_heights(&map);
    p.height_blocks = ms_since(start);

    std::vector<float> copy = map.heights;
    start = bench::now_ns();
    picking::place_on_large_pages(&copy);
    p.large_pages = ms_since(start);
    return p;
}

Phases floor_steps() {
    Phases p;
    const unsigned threads = Primitives::usable_processors();
    std::int64_t start = bench::now_ns();
    const bench::WindowLibrary library;
    GLFWwindow* window = bench::open_viewer_window("start-up floor");
    p.window = ms_since(start);

    start = bench::now_ns();
    const bench::FileBytes file = bench::read_file(bmp_path);
    p.fread = ms_since(start);
    if (file.size < 54) throw std::runtime_error("cannot read data/map.bmp");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data.get());
    const std::uint32_t columns = bench::read_u32(bytes + 18);
    const std::uint32_t rows = bench::read_u32(bytes + 22);
    const std::size_t samples = std::size_t(rows) * columns;
    const std::uint8_t* pixels = bytes + 54;
    if (54 + 3 * samples != file.size) throw std::runtime_error("data/map.bmp is not an unpadded 24-bit image");
    p.rows = rows;
    p.columns = columns;

    // The bytes to heights, the greatest with them: once on one thread into
    // a growing vector (as a reader would), once on every core into storage
    // allocated up front.
    Primitives::HeightMap map;
    map.scale = terrain_scale;
    map.rows = rows;
    map.columns = columns;
    start = bench::now_ns();
    map.heights.reserve(samples);
    float top = 0.0f;
    for (std::size_t k = 0; k < samples; ++k) {
        const float h = float(pixels[3 * k]);
        map.heights.push_back(h);
        top = std::max(top, h);
    }
    p.heights_one = ms_since(start);
    map.bounds_max.y = top;
    {
        start = bench::now_ns();
        const Untouched heights(samples * sizeof(float));
        std::vector<float> tops(rows, 0.0f);
        on_threads(rows, threads, [&](std::uint32_t first, std::uint32_t count) {
            auto* out = static_cast<float*>(heights.data);
            for (std::uint32_t j = first; j < first + count; ++j) {
                float row_top = 0.0f;
                for (std::size_t k = std::size_t(j) * columns; k < std::size_t(j + 1) * columns; ++k) {
                    out[k] = float(pixels[3 * k]);
                    row_top = std::max(row_top, out[k]);
                }
                tops[j] = row_top;
            }
        });
        p.heights_threads = ms_since(start);
    }

    const std::size_t vertex_bytes = samples * sizeof(Primitives::VertexPair);
    const Primitives::TerrainColours colours = bench::bench_colours();
    {
        start = bench::now_ns();
        const Untouched vertices(vertex_bytes);
        Primitives::write_terrain_vertices(map, colours, 0, rows, static_cast<Primitives::VertexPair*>(vertices.data));
        p.vertices_one = ms_since(start);
    }
    start = bench::now_ns();
    const Untouched vertices(vertex_bytes);
    auto* prepared = static_cast<Primitives::VertexPair*>(vertices.data);
    on_threads(rows, threads, [&](std::uint32_t first, std::uint32_t count) {
        Primitives::write_terrain_vertices(map, colours, first, count, prepared + std::size_t(first) * columns);
    });
    p.vertices_threads = ms_since(start);

    // The same buffers as the viewer's layout, each filled by one call.
    start = bench::now_ns();
    const TerrainLayout layout = terrain_layout(rows, columns);
    std::vector<GLuint> buffers(layout.buffers);
    glGenBuffers(GLsizei(buffers.size()), buffers.data());
    for (std::uint32_t b = 0; b < layout.buffers; ++b) {
        glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
        glBufferData(GL_ARRAY_BUFFER,
                     GLsizeiptr(std::size_t(buffer_row_count(layout, b)) * columns * sizeof(Primitives::VertexPair)),
                     prepared + std::size_t(buffer_first_row(layout, b)) * columns, GL_STATIC_DRAW);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFinish();
    p.buffer_data = ms_since(start);
    if (glGetError() != GL_NO_ERROR) throw std::runtime_error("glBufferData failed");
    glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    glfwDestroyWindow(window);
    return p;
}

// The vertex pass straight into the layout's buffers mapped for writing, on
// every core, in a process of its own, so that the driver's new storage
// costs what it costs a viewer that has just started: the least a mapped
// upload costs.
Phases mapped_floor() {
    Phases p;
    const unsigned threads = Primitives::usable_processors();
    const bench::WindowLibrary library;
    GLFWwindow* window = bench::open_viewer_window("mapped floor");
    Primitives::HeightMap map;
    map.scale = terrain_scale;
    Primitives::read_BMP(bmp_path, &map);
    p.rows = map.rows;
    p.columns = map.columns;
    const std::uint32_t columns = map.columns;
    const Primitives::TerrainColours colours = bench::bench_colours();
    const TerrainLayout layout = terrain_layout(map.rows, columns);

    const std::int64_t start = bench::now_ns();
    std::vector<GLuint> buffers(layout.buffers);
    glGenBuffers(GLsizei(buffers.size()), buffers.data());
    std::vector<Primitives::VertexPair*> storage(layout.buffers);
    for (std::uint32_t b = 0; b < layout.buffers; ++b) {
        const GLsizeiptr size =
            GLsizeiptr(std::size_t(buffer_row_count(layout, b)) * columns * sizeof(Primitives::VertexPair));
        glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
        glBufferData(GL_ARRAY_BUFFER, size, nullptr, GL_STATIC_DRAW);
        storage[b] = static_cast<Primitives::VertexPair*>(
            glMapBufferRange(GL_ARRAY_BUFFER, 0, size, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
        if (storage[b] == nullptr) throw std::runtime_error("glMapBufferRange failed");
    }
    p.mapped_storage = ms_since(start);
    for (std::uint32_t b = 0; b < layout.buffers; ++b) {
        on_threads(buffer_row_count(layout, b), threads, [&](std::uint32_t first, std::uint32_t count) {
            Primitives::write_terrain_vertices(map, colours, buffer_first_row(layout, b) + first, count,
                                               storage[b] + std::size_t(first) * columns);
        });
    }
    for (std::uint32_t b = 0; b < layout.buffers; ++b) {
        glBindBuffer(GL_ARRAY_BUFFER, buffers[b]);
        glUnmapBuffer(GL_ARRAY_BUFFER);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glFinish();
    p.mapped = ms_since(start);
    glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    glfwDestroyWindow(window);
    return p;
}

// Runs one kind of run in a child process; its phases, and its peak resident
// memory in MiB. Exits the benchmark when the child fails.
Phases in_child(Phases (*run)(), double* peak_mib) {
    int pipe_ends[2] = {-1, -1};
    if (pipe(pipe_ends) != 0) throw std::runtime_error("no pipe");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        try {
            const Phases p = run();
            const bool written = write(pipe_ends[1], &p, sizeof p) == ssize_t(sizeof p);
            _exit(written ? 0 : 1);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            _exit(1);
        }
    }
    close(pipe_ends[1]);
    Phases p;
    const bool read_all = child > 0 && read(pipe_ends[0], &p, sizeof p) == ssize_t(sizeof p);
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !read_all) {
        std::fprintf(stderr, "a measuring process failed\n");
        std::exit(1);
    }
    *peak_mib = double(usage.ru_maxrss) / 1024.0;
    return p;
}

// The median over runs of one field.
double median_of(const std::vector<Phases>& runs, double Phases::*field) {
    std::vector<double> values;
    for (const Phases& p : runs) values.push_back(p.*field);
    return bench::median(values);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [--reps=3]\n", argv[0]);
        return 2;
    }
    int reps = 3;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[i] + 7));
    }
    if (chdir(argv[1]) != 0) {
        std::fprintf(stderr, "cannot enter %s\n", argv[1]);
        return 1;
    }

    std::vector<Phases> start_ups;
    std::vector<Phases> taken_apart;
    std::vector<Phases> floors;
    std::vector<Phases> mapped;
    std::vector<double> start_up_peaks;
    std::vector<double> floor_peaks;
    for (int r = 0; r < reps; ++r) {
        double peak = 0.0;
        start_ups.push_back(in_child(start_up, &peak));
        start_up_peaks.push_back(peak);
        taken_apart.push_back(in_child(parts, &peak));
        floors.push_back(in_child(floor_steps, &peak));
        floor_peaks.push_back(peak);
        mapped.push_back(in_child(mapped_floor, &peak));
    }

    const auto s = [&start_ups](double Phases::*field) { return median_of(start_ups, field); };
    const auto a = [&taken_apart](double Phases::*field) { return median_of(taken_apart, field); };
    const auto f = [&floors](double Phases::*field) { return median_of(floors, field); };
    const auto m = [&mapped](double Phases::*field) { return median_of(mapped, field); };
    const std::uint32_t rows = start_ups[0].rows;
    const std::uint32_t columns = start_ups[0].columns;
    const double samples = double(rows) * columns;
    const unsigned cores = Primitives::usable_processors();
    std::printf("== Start-up phases: %u x %u BMP scene, median of %d runs, each a fresh process; the file is in the "
                "page cache; %u usable cores; upload_mesh writes on %u threads\n",
                rows, columns, reps, cores, std::clamp(Primitives::usable_processors(), 2u, 17u) - 1);
    const double start_up_ms = s(&Phases::window) + s(&Phases::parse) + s(&Phases::upload) + s(&Phases::programs) +
                               s(&Phases::first_frame);
    std::printf("start-up, in the viewer's order                          ms\n");
    std::printf("  window, context, loader                        %9.1f\n", s(&Phases::window));
    std::printf("  parse_SDL, vertices deferred                   %9.1f\n", s(&Phases::parse));
    std::printf("    apart, no window: parse_SDL                  %9.1f\n", a(&Phases::parse_alone));
    std::printf("    apart: read_BMP (file to heights)            %9.1f\n", a(&Phases::read_bmp));
    std::printf("    apart: prepare_heights (pages+ceilings)      %9.1f\n", a(&Phases::height_blocks));
    std::printf("    apart: heights onto large pages, a copy      %9.1f\n", a(&Phases::large_pages));
    std::printf("  upload_mesh (mapped, threads, chunk boxes)     %9.1f\n", s(&Phases::upload));
    std::printf("  programs and fixed state                       %9.1f\n", s(&Phases::programs));
    std::printf("  first frame (culled, swapped, glFinish)        %9.1f\n", s(&Phases::first_frame));
    std::printf("  start-up total                                 %9.1f\n", start_up_ms);

    // The floor: the window, the file's bytes, the heights, and the vertex
    // data written once into GL buffers, each in its cheapest measured form:
    // the cheaper of writing into mapped buffers and of a pass into memory
    // followed by glBufferData. The driver's own work for new buffers is
    // part of it, since no viewer can skip it; the CPU floor beside it
    // leaves the driver out (the vertex pass into fresh memory stands for
    // the upload) and shows what that work costs. No frame is in either.
    const double heights_ms = std::min(f(&Phases::heights_one), f(&Phases::heights_threads));
    const double pass_ms = std::min(f(&Phases::vertices_one), f(&Phases::vertices_threads));
    const double in_buffers_ms = std::min(m(&Phases::mapped), pass_ms + f(&Phases::buffer_data));
    const double floor_ms = f(&Phases::window) + f(&Phases::fread) + heights_ms + in_buffers_ms;
    const double cpu_floor_ms = f(&Phases::window) + f(&Phases::fread) + heights_ms + pass_ms;
    std::printf("floor, each step once in its plain form                  ms\n");
    std::printf("  window, context, loader                        %9.1f\n", f(&Phases::window));
    std::printf("  fread of the whole file                        %9.1f\n", f(&Phases::fread));
    std::printf("  bytes to heights: 1 thread / %2u threads        %9.1f / %.1f\n", cores, f(&Phases::heights_one),
                f(&Phases::heights_threads));
    std::printf("  vertex pass into fresh memory: 1 / %2u threads  %9.1f / %.1f\n", cores, f(&Phases::vertices_one),
                f(&Phases::vertices_threads));
    std::printf("  glBufferData of the prepared vertices          %9.1f\n", f(&Phases::buffer_data));
    std::printf("  vertex pass into mapped buffers, %2u threads    %9.1f  of which new storage mapped %.1f\n", cores,
                m(&Phases::mapped), m(&Phases::mapped_storage));
    std::printf("  floor = window + fread + heights + vertices into GL buffers (cheapest) %9.1f\n", floor_ms);
    std::printf("  CPU floor = the same with the vertex pass into fresh memory, no driver %9.1f\n", cpu_floor_ms);
    const double ratio = start_up_ms / floor_ms;
    const double window_ms = s(&Phases::window);
    std::printf("start-up / floor = %.2f (target <= 1.3: %s); without the window on either side %.2f; "
                "start-up / CPU floor = %.2f\n",
                ratio, ratio <= 1.3 ? "met" : "MISSED", (start_up_ms - window_ms) / (floor_ms - f(&Phases::window)),
                start_up_ms / cpu_floor_ms);
    const double start_up_peak = bench::median(start_up_peaks);
    const double floor_peak = bench::median(floor_peaks);
    std::printf("peak resident memory: start-up process %.1f MiB (%.1f bytes a sample, llvmpipe's buffers "
                "included), floor process %.1f MiB (%.1f bytes a sample)\n",
                start_up_peak, start_up_peak * 1048576.0 / samples, floor_peak, floor_peak * 1048576.0 / samples);
    return 0;
}
