// The floor of start-up: read a BMP height image with one fread and build the
// terrain's vertex array from its bytes, nothing else. Run it under
// /usr/bin/time -v for its peak memory; it prints its own time.
//
// Usage: bench_floor <file.bmp>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bench_common.h"

namespace {

std::uint32_t read_u32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.bmp>\n", argv[0]);
        return 2;
    }
    const std::int64_t start = bench::now_ns();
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
    if (size < 54 || got != static_cast<std::size_t>(size)) {
        std::fprintf(stderr, "%s: short read\n", argv[1]);
        return 1;
    }
    const std::uint32_t columns = read_u32(bytes.get() + 18);
    const std::uint32_t rows = read_u32(bytes.get() + 22);
    const std::uint8_t* pixels = bytes.get() + read_u32(bytes.get() + 10);
    const std::size_t count = static_cast<std::size_t>(rows) * columns;
    if (54u + count * 3u != static_cast<std::size_t>(size)) {
        std::fprintf(stderr, "%s: not an unpadded 24-bit image\n", argv[1]);
        return 1;
    }
    std::uint8_t top = 0;
    for (std::size_t k = 0; k < count; ++k) {
        top = std::max(top, pixels[3 * k]);
    }
    const auto vertices = bench::build_vertices(rows, columns, static_cast<float>(top), [pixels](std::size_t k) {
        return static_cast<float>(pixels[3 * k]);
    });
    const double ms = static_cast<double>(bench::now_ns() - start) * 1e-6;
    std::printf("floor_ms %.1f vertices %zu last_y %.1f\n", ms, vertices.size(),
                static_cast<double>(vertices.back().first.y));
    return 0;
}
