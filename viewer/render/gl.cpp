#include "render/gl.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <glm/gtc/type_ptr.hpp>

#include "app/draw_plan.h"

namespace GL {

GLuint compile_shader(GLenum type, const std::string& path) {
    std::ifstream file(path, std::ios::in);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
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

} // namespace

GLuint upload_mesh(const Primitives::Mesh& mesh) {
    const GLuint vertex_buffer = make_static_buffer(
        GL_ARRAY_BUFFER, mesh.vertices.size() * sizeof(Primitives::VertexPair), mesh.vertices.data());
    const GLuint index_buffer = make_static_buffer(
        GL_ELEMENT_ARRAY_BUFFER, mesh.indices.size() * sizeof(std::uint16_t), mesh.indices.data());
    return setup_attributes<float, 2>(vertex_buffer, vertex_components, index_buffer);
}

void terrain_pass(const Scene& scene, GLuint terrain_program, GLint pvm_location,
                  const std::vector<GLuint>& vertex_arrays) {
    // State: the scene's polygon mode, the terrain program; one matrix upload
    // per mesh, one strip per band of the grid.
    glPolygonMode(GL_FRONT_AND_BACK, scene.polygon_mode);
    glUseProgram(terrain_program);
    for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
        const Primitives::Mesh& mesh = scene.meshes[i];
        // A mesh that was not built from this grid (the empty mesh of a record
        // without heights) would be read past its buffer by the band offsets.
        const std::uint32_t bands = band_count(mesh, scene.height_map);
        if (bands == 0) {
            continue;
        }
        glBindVertexArray(vertex_arrays[i]);
        const glm::mat4 pvm = drawn_pvm(scene, mesh.model);
        glUniformMatrix4fv(pvm_location, 1, GL_FALSE, glm::value_ptr(pvm));
        const GLsizei count = static_cast<GLsizei>(mesh.indices.size());
        for (std::uint32_t band = 0; band < bands; ++band) {
            glDrawElementsBaseVertex(mesh.mode, count, GL_UNSIGNED_SHORT, nullptr,
                                     band_base_vertex(band, scene.height_map));
        }
        glBindVertexArray(0);
    }
    glUseProgram(0);
}

void highlight_pass(const Scene& scene, GLuint highlight_program, GLint pvm_location,
                    GLint solid_colour_location, GLint strip_triangle_location,
                    const std::vector<GLuint>& vertex_arrays) {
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
    glBindVertexArray(vertex_arrays[plan.mesh]);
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
    glDrawElementsBaseVertex(mesh.mode, static_cast<GLsizei>(mesh.indices.size()), GL_UNSIGNED_SHORT,
                             nullptr, plan.base_vertex);
    glDisable(GL_POLYGON_OFFSET_LINE);
    glBindVertexArray(0);
    glUseProgram(0);
}

} // namespace GL
