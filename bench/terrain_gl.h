// Shared by the GL benchmarks of the terrain pass (terrain_frames.cpp,
// startup_phases.cpp): the viewer's window and context, its fixed GL state,
// its two programs, a terrain scene built in memory through the library, one
// timed frame, and the release of an uploaded mesh.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include "app/Scene.h"
#include "app/terrain_draws.h"
#include "bench_common.h"
#include "primitives/Primitives.h"
#include "render/gl.h"

namespace bench {

// Ends the window library when the benchmark leaves its scope.
struct WindowLibrary {
    WindowLibrary() {
        if (glfwInit() != GLFW_TRUE) throw std::runtime_error("glfwInit failed");
    }
    WindowLibrary(const WindowLibrary&) = delete;
    WindowLibrary& operator=(const WindowLibrary&) = delete;
    ~WindowLibrary() { glfwTerminate(); }
};

// A visible window of the viewer's size with the viewer's 3.3 core context,
// current, the loader initialised and no swap interval (a benchmark must not
// wait for a display refresh). Throws when any step fails.
inline GLFWwindow* open_viewer_window(const char* title) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(window_width, window_height, title, nullptr, nullptr);
    if (window == nullptr) throw std::runtime_error("no window");
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) throw std::runtime_error("glewInit failed");
    // NOTE: the loader's query of the whole extension string is refused by a
    // core context with GL_INVALID_ENUM; drop that error, as the viewer does.
    glGetError();
    return window;
}

// The viewer's fixed GL state, set once after start-up (viewer/main.cpp):
// black clear, back faces culled, depth test GL_LEQUAL, no near or far clipping.
inline void set_viewer_state() {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_CLAMP);
}

// The terrain program and its matrix location, from shaders/ in the working
// directory, as the viewer makes them.
struct TerrainProgram {
    GLuint program = 0;
    GLint pvm_location = -1;
};
inline TerrainProgram terrain_program() {
    TerrainProgram made;
    made.program = GL::setup_program("shaders/pos.vert", "shaders/col.frag");
    made.pvm_location = glGetUniformLocation(made.program, "PVM");
    return made;
}

// The highlight program is compiled at start-up too; only its cost matters here.
inline GLuint highlight_program() {
    return GL::setup_program("shaders/pos.vert", "shaders/solid.frag");
}

// The terrain mesh record the scene reader appends for a map, with deferred
// vertices (the viewer's way of loading): the grid's one-band strip, which is
// the start of the terrain pass's shared index list, and the map's box in x
// and z as the reader sets it. The self-check of terrain_frames compares it
// with what the reader gives for the same heights.
inline Primitives::Mesh deferred_terrain_mesh(Primitives::HeightMap* map, const Primitives::TerrainColours& colours) {
    Primitives::Mesh mesh;
    mesh.colours = colours;
    mesh.deferred_vertices = std::size_t(map->rows) * map->columns;
    const std::vector<std::uint16_t> list = terrain_index_list(terrain_layout(map->rows, map->columns));
    mesh.indices.assign(list.begin(), list.begin() + std::ptrdiff_t(2 * std::size_t(map->columns)));
    const float half_width = (float(map->columns) - 1.0f) * map->scale.x * 0.5f;
    const float half_depth = (float(map->rows) - 1.0f) * map->scale.z * 0.5f;
    map->bounds_min.x = -half_width;
    map->bounds_max.x = half_width;
    map->bounds_min.z = -half_depth;
    map->bounds_max.z = half_depth;
    return mesh;
}

// The benchmarks' terrain colours.
inline Primitives::TerrainColours bench_colours() {
    return {low_colour, high_colour};
}

// A scene holding rows x columns samples of rolling hills 0 to top high (below
// the start camera for top < 39) and its deferred terrain mesh.
inline void make_hills_scene(std::uint32_t rows, std::uint32_t columns, float top, Scene* scene) {
    Primitives::HeightMap& map = scene->height_map;
    map.rows = rows;
    map.columns = columns;
    map.heights = make_hills(rows, columns, top);
    map.bounds_min.y = 0.0f;
    map.bounds_max.y = top;
    scene->meshes.clear();
    scene->meshes.push_back(deferred_terrain_mesh(&map, bench_colours()));
}

// One frame of the viewer's terrain pass, from clear to glFinish, so that the
// time covers the rasteriser's work and not only the calls; in ms.
inline double timed_terrain_frame(const Scene& scene, const TerrainProgram& program,
                                  const std::vector<GL::GpuMesh>& gpu, DrawExtent extent,
                                  std::vector<TerrainDraw>* draws) {
    const std::int64_t start = now_ns();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    GL::terrain_pass(scene, program.program, program.pvm_location, gpu, extent, draws);
    glFinish();
    return double(now_ns() - start) * 1e-6;
}

// Deletes what upload_mesh made. GpuMesh keeps only its vertex arrays, so the
// buffers are found through them: each array's vertex buffer, and the index
// buffer they share.
inline void release_gpu_mesh(GL::GpuMesh* gpu) {
    std::vector<GLuint> buffers;
    GLint index_buffer = 0;
    for (const GLuint array : gpu->vertex_arrays) {
        glBindVertexArray(array);
        GLint vertex_buffer = 0;
        glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &vertex_buffer);
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &index_buffer);
        buffers.push_back(GLuint(vertex_buffer));
    }
    glBindVertexArray(0);
    if (!gpu->vertex_arrays.empty()) buffers.push_back(GLuint(index_buffer));
    glDeleteVertexArrays(GLsizei(gpu->vertex_arrays.size()), gpu->vertex_arrays.data());
    glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    glFinish();
    gpu->vertex_arrays.clear();
}

} // namespace bench
