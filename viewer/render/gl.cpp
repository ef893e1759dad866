#include "render/gl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <glm/gtc/type_ptr.hpp>

#include "app/draw_plan.h"
#include "primitives/parallel.h"
#include "primitives/read_file.h"
#include "render/system_memory.h"

namespace GL {

GLuint compile_shader(GLenum type, const std::string& path) {
    std::string source;
    std::string problem;
    if (Primitives::read_regular_file(path, &source, &problem) == Primitives::FileRead::unusable) {
        throw std::invalid_argument(Primitives::shown_text(path) + " " + problem);
    }
    if (source.empty()) {
        throw std::invalid_argument(path);
    }
    const GLuint shader = glCreateShader(type);
    check(shader != 0, "Failed to create new shader");
    const GLchar* source_text = source.data();
    const GLint source_length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &source_text, &source_length);
    glCompileShader(shader);
    check(shader, GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog);
    return shader;
}

GLuint setup_program(const std::string& vertex_path, const std::string& fragment_path) {
    const GLuint vertex_shader = compile_shader(GL_VERTEX_SHADER, vertex_path);
    const GLuint fragment_shader = compile_shader(GL_FRAGMENT_SHADER, fragment_path);
    const GLuint program = glCreateProgram();
    check(program != 0, "Failed to create new program");
    glAttachShader(program, vertex_shader);
    glAttachShader(program, fragment_shader);
    glLinkProgram(program);
    check(program, GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog);
    glDetachShader(program, vertex_shader);
    glDetachShader(program, fragment_shader);
    return program;
}

namespace {

// A buffer filled once with the bytes, left unbound.
GLuint make_static_buffer(GLenum target, std::size_t size, const void* data) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(target, buffer);
    glBufferData(target, static_cast<GLsizeiptr>(size), data, GL_STATIC_DRAW);
    glBindBuffer(target, 0);
    return buffer;
}

std::string terrain_size(const Primitives::HeightMap& map) {
    const double gib = double(map.rows) * map.columns * sizeof(Primitives::VertexPair) / double(1u << 30);
    std::ostringstream text;
    text.precision(3);
    text << "a terrain of " << map.rows << " x " << map.columns << " samples (" << gib << " GiB of vertices)";
    return text.str();
}

// A vertex buffer of the given size whose storage is mapped for writing;
// left unbound. Throws when the driver cannot give the storage.
GLuint make_mapped_buffer(std::size_t size, const Primitives::HeightMap& map, void** storage) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STATIC_DRAW);
    // NOTE: invalidating lets the driver hand out fresh storage, which it
    // need neither read back nor keep a copy of.
    *storage = glGetError() == GL_NO_ERROR
                   ? glMapBufferRange(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(size),
                                      GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT)
                   : nullptr;
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (*storage == nullptr) {
        throw std::runtime_error("The graphics driver cannot hold " + terrain_size(map));
    }
    return buffer;
}

// Rows a writer takes at a time: about a million vertices, small enough to
// share the work out evenly and to stop soon when the load is given up.
std::uint32_t rows_per_job(std::uint32_t columns) {
    return std::max<std::uint32_t>(1, (1u << 20) / columns);
}

// Makes and maps the vertex buffers one after another while writers fill
// those already mapped with the vertices and take the chunks' heights: the
// driver readies each buffer's fresh storage (a pass over all of it) on this
// thread while the writers fill the one before. Progress is reported from
// this thread, and whatever it or the driver throws stops the writers at
// their next job and is rethrown once they have stopped.
void write_buffers(const Primitives::Mesh& mesh, const Primitives::HeightMap& map, const TerrainLayout& layout,
                   std::vector<GLuint>* vertex_buffers, TerrainChunks* chunks, const UploadProgress& progress) {
    const std::uint32_t job_rows = rows_per_job(layout.columns);
    const std::uint32_t jobs = (layout.rows - 1) / job_rows + 1;
    std::vector<void*> storage(layout.buffers, nullptr);
    std::atomic<std::uint32_t> mapped{0}; // buffers whose storage may be written
    std::atomic<std::uint32_t> next_job{0};
    std::atomic<std::uint32_t> jobs_done{0};
    std::atomic<bool> stop{false};
    const auto write_rows = [&](std::uint32_t first, std::uint32_t count, std::uint32_t buffer) {
        const std::uint32_t buffer_row = first - buffer_first_row(layout, buffer);
        auto* out = static_cast<Primitives::VertexPair*>(storage[buffer]) + std::size_t(buffer_row) * layout.columns;
        if (mesh.vertices.empty()) {
            Primitives::write_terrain_vertices(map, mesh.colours, first, count, out);
        } else {
            const auto from = mesh.vertices.begin() + std::ptrdiff_t(std::size_t(first) * layout.columns);
            std::copy(from, from + std::ptrdiff_t(std::size_t(count) * layout.columns), out);
        }
    };
    const auto writer = [&] {
        for (std::uint32_t job = next_job++; job < jobs && !stop; job = next_job++) {
            const std::uint32_t first = job * job_rows;
            const std::uint32_t end = std::min(first + job_rows, layout.rows);
            // The last buffer holding the job's rows must be mapped; the jobs
            // are taken in row order, as the buffers are mapped.
            const std::uint32_t last_buffer = std::min((end - 1) / layout.bands_per_buffer, layout.buffers - 1);
            while (mapped.load(std::memory_order_acquire) <= last_buffer && !stop) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (stop) break;
            // A row on a buffer's border belongs to both buffers beside it.
            for (std::uint32_t buffer = 0; buffer <= last_buffer; ++buffer) {
                const std::uint32_t from = std::max(first, buffer_first_row(layout, buffer));
                const std::uint32_t to =
                    std::min(end, buffer_first_row(layout, buffer) + buffer_row_count(layout, buffer));
                if (from < to) write_rows(from, to - from, buffer);
            }
            add_chunk_rows(map, first, end - first, chunks);
            ++jobs_done;
        }
    };
    const auto map_buffer = [&](std::uint32_t buffer) {
        const std::size_t size =
            std::size_t(buffer_row_count(layout, buffer)) * layout.columns * sizeof(Primitives::VertexPair);
        (*vertex_buffers)[buffer] = make_mapped_buffer(size, map, &storage[buffer]);
        mapped.store(buffer + 1, std::memory_order_release);
    };
    // This thread readies the buffers, the others write.
    const unsigned writer_count = std::clamp(Primitives::usable_processors(), 2u, 17u) - 1;
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < writer_count && i < jobs && jobs > 1; ++i) threads.emplace_back(writer);
    } catch (const std::system_error&) {
        // Fewer writers than asked for still write everything.
    }
    std::exception_ptr failure;
    try {
        for (std::uint32_t buffer = 0; buffer < layout.buffers; ++buffer) {
            map_buffer(buffer);
            if (progress) progress(double(jobs_done) / double(jobs));
        }
        if (threads.empty()) writer();
        while (jobs_done < jobs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (progress) progress(double(jobs_done) / double(jobs));
        }
    } catch (...) {
        failure = std::current_exception();
        stop = true;
    }
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace

GpuMesh upload_mesh(const Primitives::Mesh& mesh, const Primitives::HeightMap& map, const UploadProgress& progress) {
    GpuMesh uploaded;
    if (!mesh_fits_grid(mesh, map)) {
        return uploaded;
    }
    const TerrainLayout layout = terrain_layout(map.rows, map.columns);
    const std::vector<std::uint16_t> indices = terrain_index_list(layout);
    const GLuint index_buffer =
        make_static_buffer(GL_ELEMENT_ARRAY_BUFFER, indices.size() * sizeof(std::uint16_t), indices.data());

    // NOTE: a driver may hand out storage it cannot back (Linux promises
    // memory freely and ends a process that then touches too much): refuse a
    // terrain the system cannot hold before writing a byte of it.
    const std::uint64_t needed = std::uint64_t(map.rows) * map.columns * sizeof(Primitives::VertexPair);
    const std::uint64_t available = available_memory_bytes();
    if (available > 0 && needed > available) {
        std::ostringstream text;
        text.precision(3);
        text << "The system cannot hold " << terrain_size(map) << ": it has " << double(available) / double(1u << 30)
             << " GiB of memory available";
        throw std::runtime_error(text.str());
    }
    std::vector<GLuint> vertex_buffers(layout.buffers);
    uploaded.chunks = start_terrain_chunks(map);
    write_buffers(mesh, map, layout, &vertex_buffers, &uploaded.chunks, progress);
    finish_terrain_chunks(&uploaded.chunks);
    for (std::uint32_t buffer = 0; buffer < layout.buffers; ++buffer) {
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffers[buffer]);
        const bool kept = glUnmapBuffer(GL_ARRAY_BUFFER) == GL_TRUE;
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        check(kept, "The graphics driver lost the vertices of the terrain while they were written");
        uploaded.vertex_arrays.push_back(setup_attributes<float, 2>(vertex_buffers[buffer], vertex_components,
                                                                    index_buffer));
    }
    return uploaded;
}

void terrain_pass(const Scene& scene, GLuint terrain_program, GLint pvm_location,
                  const std::vector<GpuMesh>& gpu_meshes, DrawExtent extent, std::vector<TerrainDraw>* draws) {
    // State: the scene's polygon mode, the terrain program, primitive restart
    // for index lists of several bands; one matrix upload per mesh, one call
    // per run of chunks the view may show.
    glPolygonMode(GL_FRONT_AND_BACK, scene.polygon_mode);
    glUseProgram(terrain_program);
    draws->clear();
    for (std::size_t i = 0; i < gpu_meshes.size(); ++i) {
        const GpuMesh& gpu = gpu_meshes[i];
        if (gpu.vertex_arrays.empty()) {
            continue;
        }
        const Primitives::Mesh& mesh = scene.meshes[i];
        const glm::mat4 pvm = drawn_pvm(scene, mesh.model);
        glUniformMatrix4fv(pvm_location, 1, GL_FALSE, glm::value_ptr(pvm));
        if (gpu.chunks.layout.bands_per_list > 1) {
            glEnable(GL_PRIMITIVE_RESTART);
            glPrimitiveRestartIndex(strip_restart_index);
        }
        // NOTE: the culling uses the projection's own planes: drawn_pvm
        // changes only the depth row, which no side plane reads.
        plan_terrain_draws(gpu.chunks, scene.projection * scene.view * mesh.model, extent, draws);
        std::uint32_t bound = ~0u;
        for (const TerrainDraw& draw : *draws) {
            if (draw.buffer != bound) {
                glBindVertexArray(gpu.vertex_arrays[draw.buffer]);
                bound = draw.buffer;
            }
            glDrawElementsBaseVertex(mesh.mode, static_cast<GLsizei>(draw.index_count), GL_UNSIGNED_SHORT,
                                     reinterpret_cast<const void*>(std::uintptr_t{draw.first_index} * 2),
                                     draw.base_vertex);
        }
        glBindVertexArray(0);
        glDisable(GL_PRIMITIVE_RESTART);
    }
    glUseProgram(0);
}

void highlight_pass(const Scene& scene, GLuint highlight_program, GLint pvm_location,
                    GLint solid_colour_location, GLint strip_triangle_location,
                    const std::vector<GpuMesh>& gpu_meshes) {
    const HighlightDraw plan = highlight_draw(scene);
    if (!plan.draw) {
        return;
    }
    // State: the terrain's polygon mode (an outline in wireframe), the
    // highlight program keeping one strip triangle, outlines pulled toward
    // the viewer; the offset is switched off again at the end.
    glPolygonMode(GL_FRONT_AND_BACK, scene.polygon_mode);
    glUseProgram(highlight_program);
    const Primitives::Mesh& mesh = scene.meshes[plan.mesh];
    glBindVertexArray(gpu_meshes[plan.mesh].vertex_arrays[plan.buffer]);
    const glm::mat4 pvm = drawn_pvm(scene, mesh.model);
    // NOTE: pvm_location was looked up in the terrain program; start-up has
    // made sure "PVM" sits at the same location in this one.
    glUniformMatrix4fv(pvm_location, 1, GL_FALSE, glm::value_ptr(pvm));
    const glm::vec4 white(1.0f, 1.0f, 1.0f, 1.0f);
    glUniform4fv(solid_colour_location, 1, glm::value_ptr(white));
    glUniform1i(strip_triangle_location, plan.strip_triangle);
    // In wireframe each edge of the picked triangle was also drawn by the
    // triangle across it, in the other direction, and a line's depth may
    // round differently by direction. One depth step and one pixel's worth
    // of the triangle's depth slope toward the viewer make the outline win
    // over those; filled, the fragments are the terrain's own and need none.
    glPolygonOffset(-1.0f, -1.0f);
    glEnable(GL_POLYGON_OFFSET_LINE);
    glDrawElementsBaseVertex(mesh.mode, static_cast<GLsizei>(plan.index_count), GL_UNSIGNED_SHORT,
                             reinterpret_cast<const void*>(std::uintptr_t{plan.first_index} * 2), plan.base_vertex);
    glDisable(GL_POLYGON_OFFSET_LINE);
    glBindVertexArray(0);
    glUseProgram(0);
}

} // namespace GL
