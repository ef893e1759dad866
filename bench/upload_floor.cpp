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

std::uint32_t read_u32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}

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
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot open\n", argv[1]);
        return 1;
    }
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(size)]);
    const std::size_t got = std::fread(bytes.get(), 1, static_cast<std::size_t>(size), file);
    std::fclose(file);
    const std::uint32_t columns = size >= 54 ? read_u32(bytes.get() + 18) : 0;
    const std::uint32_t rows = size >= 54 ? read_u32(bytes.get() + 22) : 0;
    const std::size_t count = static_cast<std::size_t>(rows) * columns;
    if (got != static_cast<std::size_t>(size) || 54u + count * 3u != got) {
        std::fprintf(stderr, "%s: not an unpadded 24-bit image\n", argv[1]);
        return 1;
    }
    const std::uint8_t* pixels = bytes.get() + 54;
    std::uint8_t top = 0;
    for (std::size_t k = 0; k < count; ++k) {
        top = std::max(top, pixels[3 * k]);
    }
    const auto vertices = bench::build_vertices(rows, columns, static_cast<float>(top), [pixels](std::size_t k) {
        return static_cast<float>(pixels[3 * k]);
    });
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
