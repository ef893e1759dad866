// The floor of start-up for an OpenGL viewer: the plain floor (read the BMP,
// build the vertex array) plus creating the window and context and uploading
// the vertex array into one buffer, then glFinish. No shader, no draw. Prints
// the time of each phase; run it under /usr/bin/time -v for its peak memory.
//
// Usage: bench_upload_floor <file.bmp>
#include <GL/glew.h>
#include <GLFW/glfw3.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "bench_common.h"

namespace {

double ms_since(std::int64_t start) {
    return static_cast<double>(bench::now_ns() - start) * 1e-6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.bmp>\n", argv[0]);
        return 2;
    }
    const std::int64_t start = bench::now_ns();
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "glfwInit failed\n");
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(1024, 600, "upload floor", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "no window\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) {
        std::fprintf(stderr, "glewInit failed\n");
        glfwTerminate();
        return 1;
    }
    const double context_ms = ms_since(start);

    const std::int64_t read_start = bench::now_ns();
    const auto vertices = bench::floor_vertices(argv[1]);
    if (vertices.empty()) {
        std::fprintf(stderr, "%s: not an unpadded 24-bit image\n", argv[1]);
        glfwTerminate();
        return 1;
    }
    const double floor_ms = ms_since(read_start);

    const std::int64_t upload_start = bench::now_ns();
    GLuint vertex_array = 0;
    GLuint buffer = 0;
    glGenVertexArrays(1, &vertex_array);
    glBindVertexArray(vertex_array);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(vertices[0])), vertices.data(),
                 GL_STATIC_DRAW);
    glFinish();
    const double upload_ms = ms_since(upload_start);
    std::printf("context_ms %.1f\nfloor_ms %.1f\nupload_ms %.1f\ntotal_ms %.1f\n", context_ms, floor_ms, upload_ms,
                ms_since(start));
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
