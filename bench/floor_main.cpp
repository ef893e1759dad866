// The floor of start-up: read a BMP height image with one fread and build the
// terrain's vertex array from its bytes, nothing else. Run it under
// /usr/bin/time -v for its peak memory; it prints its own time.
//
// Usage: bench_floor <file.bmp>
#include <cstdint>
#include <cstdio>

#include "bench_common.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.bmp>\n", argv[0]);
        return 2;
    }
    const std::int64_t start = bench::now_ns();
    const auto vertices = bench::floor_vertices(argv[1]);
    if (vertices.empty()) {
        std::fprintf(stderr, "%s: not an unpadded 24-bit image\n", argv[1]);
        return 1;
    }
    const double ms = static_cast<double>(bench::now_ns() - start) * 1e-6;
    std::printf("floor_ms %.1f vertices %zu last_y %.1f\n", ms, vertices.size(),
                static_cast<double>(vertices.back().first.y));
    return 0;
}
