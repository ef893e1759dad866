// OpenGL helpers: shader programs from files, the upload of a mesh, and the
// terrain and highlight passes. Everything here needs the window's 3.3 core
// context current and the loader initialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <GL/glew.h>

#include "app/Scene.h"
#include "app/terrain_draws.h"
#include "render/status_check.h"

namespace GL {

// Reads the file and compiles it as a shader of the given stage; returns its
// name. Throws std::invalid_argument with the path when the file is missing
// or empty, std::runtime_error with the driver's log when it does not compile.
GLuint compile_shader(GLenum type, const std::string& path);

// Compiles both files and links them; returns the program with both shaders
// detached. Throws as compile_shader does, or with the link log.
GLuint setup_program(const std::string& vertex_path, const std::string& fragment_path);

// GL's enum for a vertex component type.
template <typename T>
constexpr GLenum component_type();
template <>
constexpr GLenum component_type<float>() { return GL_FLOAT; }

// Makes a vertex array over an interleaved vertex buffer whose attribute i has
// counts[i] components of T, packed in attribute order, and records the index
// buffer in it. Leaves no buffer and no vertex array bound.
template <typename T, std::size_t N>
GLuint setup_attributes(GLuint vertex_buffer, const unsigned (&counts)[N], GLuint index_buffer) {
    GLuint vertex_array = 0;
    glGenVertexArrays(1, &vertex_array);
    glBindVertexArray(vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    unsigned components = 0;
    for (std::size_t i = 0; i < N; ++i) {
        components += counts[i];
    }
    const GLsizei stride = static_cast<GLsizei>(components * sizeof(T));
    std::uintptr_t offset = 0; // in components
    for (std::size_t i = 0; i < N; ++i) {
        glEnableVertexAttribArray(static_cast<GLuint>(i));
        glVertexAttribPointer(static_cast<GLuint>(i), static_cast<GLint>(counts[i]),
                              component_type<T>(), GL_FALSE, stride,
                              reinterpret_cast<const void*>(offset * sizeof(T)));
        offset += counts[i];
    }
    // The element buffer binding is part of the vertex array's state: bind it
    // while the array is bound, and unbind the array first so it keeps it.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer);
    glBindVertexArray(0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return vertex_array;
}

// Components of the two vertex attributes: position, then colour.
constexpr unsigned vertex_components[2] = {4, 4};

// A mesh on the GPU: a vertex array per vertex buffer of its layout, all
// recording its one index buffer, and the chunks its culling tests, taken
// from the very heights its vertices were written from. A mesh that is not
// drawn (one that does not fit the grid, such as the empty mesh of a record
// without heights) has no GL objects at all.
struct GpuMesh {
    std::vector<GLuint> vertex_arrays;
    TerrainChunks chunks;
};

// Called on the main thread now and then while an upload writes its
// vertices, with the share written, 0 to 1; whatever it throws ends the
// upload once its writers have stopped.
using UploadProgress = std::function<void(double)>;

// Puts a mesh that fits the map's grid on the GPU: static vertex buffers of
// at most max_buffer_bytes each, written once straight through a mapping
// from the mesh's vertices or, when they are deferred, from the map (on
// several threads), and the shared index list. Leaves no buffer bound.
// Throws std::runtime_error naming the terrain's size when the driver
// cannot hold its vertices.
GpuMesh upload_mesh(const Primitives::Mesh& mesh, const Primitives::HeightMap& map,
                    const UploadProgress& progress = nullptr);

// Draws every mesh on the GPU with the terrain program and the drawn matrix
// of each mesh: the chunks its view may show (or every band, for a
// reference), leaving the calls of the last mesh in draws. Leaves program 0,
// vertex array 0 and primitive restart off.
void terrain_pass(const Scene& scene, GLuint terrain_program, GLint pvm_location,
                  const std::vector<GpuMesh>& gpu_meshes, DrawExtent extent, std::vector<TerrainDraw>* draws);

// Draws the picked triangle of the terrain mesh again in opaque white, by
// drawing its chunk of its band again with the highlight program told which
// strip triangle to keep; does nothing when there is no pick to show. Leaves
// program 0, vertex array 0, front face GL_CCW and polygon offset off.
void highlight_pass(const Scene& scene, GLuint highlight_program, GLint pvm_location,
                    GLint solid_colour_location, GLint strip_triangle_location,
                    const std::vector<GpuMesh>& gpu_meshes);

} // namespace GL
