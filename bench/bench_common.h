// Shared by the benchmarks: deterministic terrains, BMP writing, the replica
// of the terrain's vertex array (the "floor" of loading), and timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <glm/glm.hpp>

#include "app/Scene.h"
#include "primitives/Primitives.h"
#include "test_support/bmp.h"

namespace bench {

// A smooth field over the unit square: a few sine waves of different
// wavelengths, the same shape at every grid size. Not normalised.
inline double hills(double u, double v) {
    const double two_pi = 6.283185307179586;
    return 0.50 * std::sin(two_pi * (1.3 * u) + 0.3) * std::cos(two_pi * (1.1 * v))
         + 0.30 * std::sin(two_pi * (3.0 * u + 2.0 * v) + 1.0)
         + 0.15 * std::cos(two_pi * (7.0 * u - 5.0 * v) + 0.2)
         + 0.05 * std::sin(two_pi * (17.0 * u + 13.0 * v));
}

// rows x columns samples of hills(), stretched to exactly [0, top].
inline std::vector<float> make_hills(std::uint32_t rows, std::uint32_t columns, float top) {
    std::vector<double> raw(static_cast<std::size_t>(rows) * columns);
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            raw[i + static_cast<std::size_t>(j) * columns] =
                hills(i / double(columns - 1), j / double(rows - 1));
        }
    }
    const auto [lo, hi] = std::minmax_element(raw.begin(), raw.end());
    const double low = *lo;
    const double span = *hi - *lo;
    std::vector<float> heights(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
        heights[k] = static_cast<float>((raw[k] - low) / span * top);
    }
    return heights;
}

// A valley around the grid's centre with hills outside it, 0 to 255: the
// application's start camera, a few units above the centre, sees ground.
inline std::uint8_t valley_sample(std::uint32_t i, std::uint32_t j, std::uint32_t n) {
    const double u = i / double(n - 1) - 0.5;
    const double v = j / double(n - 1) - 0.5;
    const double r = std::min(1.0, std::sqrt(u * u + v * v) * 2.0);
    const double ripple = 0.5 + 0.5 * hills(u + 0.5, v + 0.5);
    const double h = 255.0 * r * r * (0.6 + 0.4 * ripple);
    return static_cast<std::uint8_t>(std::clamp(h, 0.0, 255.0));
}

// Writes a bottom-up 24-bit BMP with no row padding (columns * 3 must be a
// multiple of 4); sample(i, j) gives the grey level of column i, row j from
// the bottom. Throws std::runtime_error naming the path on a write failure.
template <typename Sample>
void write_grey_bmp(const std::string& path, std::uint32_t columns, std::uint32_t rows,
                    Sample sample) {
    test_support::Bmp fields;
    fields.width = static_cast<std::int32_t>(columns);
    fields.height = static_cast<std::int32_t>(rows);
    const std::string header = test_support::bmp_header(fields, std::uint64_t(columns) * rows * 3u);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(columns) * 3u);
    for (std::uint32_t j = 0; j < rows && ok; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            const std::uint8_t grey = sample(i, j);
            row[i * 3u] = grey;
            row[i * 3u + 1u] = grey;
            row[i * 3u + 2u] = grey;
        }
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The terrain colours the benchmarks' scene files carry.
const glm::vec4 low_colour(0.20f, 0.40f, 0.20f, 1.0f);
const glm::vec4 high_colour(0.90f, 0.90f, 0.80f, 1.0f);

// Asks the kernel to back [data, data + bytes) with transparent huge pages
// (Linux; elsewhere nothing). Only pages not yet touched are affected.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__)
    const std::uintptr_t page = 4096u;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1u) & ~(page - 1u);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1u);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

// The floor of mesh building: the vertex array the terrain mesh holds (one
// pair per sample: grid position with the raw height as y, then the colour
// blended by height), written in one pass into storage reserved up front,
// optionally advised to use huge pages before it is first touched.
// height(k) gives sample k in row-by-row order.
template <typename Height>
std::vector<Primitives::VertexPair> build_vertices(std::uint32_t rows, std::uint32_t columns,
                                                   float top, Height height, bool huge_pages = false) {
    const float half_width = (static_cast<float>(columns) - 1.0f) * terrain_grid_step * 0.5f;
    const float half_depth = (static_cast<float>(rows) - 1.0f) * terrain_grid_step * 0.5f;
    const glm::vec4 rise = high_colour - low_colour;
    std::vector<Primitives::VertexPair> vertices;
    vertices.reserve(static_cast<std::size_t>(rows) * columns);
    if (huge_pages) {
        advise_huge_pages(vertices.data(), vertices.capacity() * sizeof(Primitives::VertexPair));
    }
    std::size_t k = 0;
    for (std::uint32_t j = 0; j < rows; ++j) {
        const float z = terrain_grid_step * static_cast<float>(j) - half_depth;
        for (std::uint32_t i = 0; i < columns; ++i, ++k) {
            const float h = height(k);
            vertices.emplace_back(glm::vec4(terrain_grid_step * static_cast<float>(i) - half_width, h, z, 1.0f),
                                  low_colour + (h / top) * rise);
        }
    }
    return vertices;
}

// A whole file in memory, read with one fread into a buffer that is not
// cleared first (as a loader would read it), with padding bytes to spare at
// its end. size is 0 when the file cannot be read.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

inline FileBytes read_file(const char* path, std::size_t padding = 0) {
    FileBytes bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (size > 0) {
        bytes.data.reset(new char[static_cast<std::size_t>(size) + padding]);
        bytes.size = std::fread(bytes.data.get(), 1, static_cast<std::size_t>(size), file);
    }
    std::fclose(file);
    return bytes;
}

// The file as text with a NUL after its last byte, for parsers that stop at
// one; size 0 when the file cannot be read.
inline FileBytes read_text(const char* path) {
    FileBytes text = read_file(path, 1);
    if (text.size > 0) {
        text.data[text.size] = '\0';
    }
    return text;
}

inline std::uint32_t read_u32(const std::uint8_t* at) {
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
           std::uint32_t(at[3]) << 24;
}

// The floor of loading a BMP terrain: the file in one read, its greatest
// sample, the vertex array. Empty when the file is not an unpadded 24-bit
// image with its pixels right after the 54-byte header.
inline std::vector<Primitives::VertexPair> floor_vertices(const char* path) {
    const FileBytes file = read_file(path);
    if (file.size < 54) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data.get());
    const std::uint32_t columns = read_u32(bytes + 18);
    const std::uint32_t rows = read_u32(bytes + 22);
    const std::size_t count = static_cast<std::size_t>(rows) * columns;
    if (54u + count * 3u != file.size || count == 0) {
        return {};
    }
    const std::uint8_t* pixels = bytes + 54;
    std::uint8_t top = 0;
    for (std::size_t k = 0; k < count; ++k) {
        top = std::max(top, pixels[3 * k]);
    }
    return build_vertices(rows, columns, static_cast<float>(top),
                          [pixels](std::size_t k) { return static_cast<float>(pixels[3 * k]); });
}

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

} // namespace bench
