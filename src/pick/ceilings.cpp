#include "pick/ceilings.h"
#include "pick/large_pages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

namespace picking {

using Primitives::HeightMap;

namespace {

// Blocks are built only for grids whose indices a float holds to well within
// a cell through the picker's round trip from grid to world and back.
constexpr std::uint32_t block_grid_limit = 1u << 20;
// Heights beyond this could overflow the lookup's sums; such a terrain gets no blocks.
constexpr float block_height_limit = 1e37f;
// 1e-5 of the largest magnitude is far above the lookup's rounding (about
// 2^-20 of it); the absolute part covers products that round in the
// subnormal range.
constexpr float block_relative_margin = 1e-5f;
constexpr float block_absolute_margin = 1e-30f;

// The largest difference between two samples next to each other along x or
// along z: no triangle of the terrain rises faster than that per grid step on
// either axis, nor does the last cell's plane where a lookup extrapolates.
// Eight running maxima, so that the compiler can keep them in vector lanes
// and the pass over the heights is not one chain of compares.
float steepest_step(const HeightMap& map) {
    constexpr std::size_t lanes = 8;
    float steepest[lanes] = {};
    const auto take = [&steepest](std::size_t lane, float a, float b) {
        const float step = std::fabs(a - b);
        steepest[lane] = steepest[lane] < step ? step : steepest[lane];
    };
    const float* heights = map.heights.data();
    const std::size_t columns = map.columns;
    for (std::size_t j = 0; j < map.rows; ++j) {
        const float* row = heights + j * columns;
        const float* next = j + 1 < map.rows ? row + columns : row; // the last row has no row after it
        std::size_t i = 0;
        for (; i + lanes < columns; i += lanes) {
            for (std::size_t k = 0; k < lanes; ++k) {
                take(k, row[i + k + 1], row[i + k]);
                take(k, next[i + k], row[i + k]);
            }
        }
        for (; i < columns; ++i) {
            if (i + 1 < columns) take(0, row[i + 1], row[i]);
            take(0, next[i], row[i]);
        }
    }
    return *std::max_element(steepest, steepest + lanes);
}

// Ceilings::lookup_margin for a finite terrain whose samples are at most
// `largest` in magnitude. The round trip (a difference, a product and a
// quotient by the scale, a sum, each rounded once) moves an index within
// [0, n] by at most about 4 2^-24 n; 2^-21 (n + 1) is twice that. Inside the
// grid the terrain is continuous, so the height moves by at most the
// steepest step times the index's moves; where the round trip takes an index
// on the last line a hair past it, the lookup extrapolates, and neighbouring
// cells' planes there part by up to twice the steepest step times that hair:
// four times covers both. Each lookup's rounding stays within about 2^-20 of
// the largest sample it reads (three products and two sums); 2^-16 covers
// both lookups and the rounding of a comparison against the margin.
float lookup_margin(const HeightMap& map, float largest) {
    const double index_moves = 0x1p-21 * (double(map.columns) + 1.0) + 0x1p-21 * (double(map.rows) + 1.0);
    const double margin = 4.0 * double(steepest_step(map)) * index_moves + 0x1p-16 * double(largest) + 0x1p-120;
    return std::nextafter(float(margin), FLT_MAX);
}

} // namespace

std::uint64_t heights_digest(const std::vector<float>& heights) {
    // Four independent lanes of a multiply-xor hash over the bit patterns,
    // so that the loop is not one chain of multiplies.
    constexpr std::size_t lanes = 4;
    std::uint64_t lane[lanes] = {1, 2, 3, 4};
    const std::size_t count = heights.size();
    std::size_t k = 0;
    for (; k + lanes <= count; k += lanes) {
        for (std::size_t i = 0; i < lanes; ++i) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &heights[k + i], sizeof bits);
            lane[i] = (lane[i] ^ bits) * 0x9E3779B97F4A7C15u;
        }
    }
    for (; k < count; ++k) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &heights[k], sizeof bits);
        lane[0] = (lane[0] ^ bits) * 0x9E3779B97F4A7C15u;
    }
    return (lane[0] ^ (lane[1] << 1)) ^ ((lane[2] << 2) ^ (lane[3] << 3)) ^ count;
}

void prepare_heights(HeightMap* map) {
    map->pick_ceilings.reset();
    place_on_large_pages(&map->heights);
    const std::uint32_t rows = map->rows;
    const std::uint32_t columns = map->columns;
    if (rows < 2 || columns < 2 || rows > block_grid_limit || columns > block_grid_limit ||
        map->heights.size() < std::size_t(rows) * columns) {
        return;
    }
    const std::uint32_t shift = Ceilings::cells_shift;
    const std::uint32_t across = ((columns - 1) >> shift) + 1;
    const std::uint32_t down = ((rows - 1) >> shift) + 1;
    // Per block: the greatest sample and the largest magnitude of the cells
    // 8 b - 1 to 8 b + 8, that is the samples 8 b - 1 to 8 b + 9, each axis.
    std::vector<float> highest(std::size_t(across) * down, -FLT_MAX);
    std::vector<float> largest(std::size_t(across) * down, 0.0f);
    const float* heights = map->heights.data();
    for (std::uint32_t bz = 0; bz < down; ++bz) {
        const std::uint32_t first_row = bz == 0 ? 0 : (bz << shift) - 1;
        const std::uint32_t last_row = std::min((bz << shift) + 9, rows - 1);
        for (std::uint32_t j = first_row; j <= last_row; ++j) {
            const float* row = heights + std::size_t(j) * columns;
            for (std::uint32_t bx = 0; bx < across; ++bx) {
                const std::uint32_t first = bx == 0 ? 0 : (bx << shift) - 1;
                const std::uint32_t last = std::min((bx << shift) + 9, columns - 1);
                float high = highest[bx + std::size_t(bz) * across];
                float magnitude = largest[bx + std::size_t(bz) * across];
                for (std::uint32_t i = first; i <= last; ++i) {
                    const float h = row[i];
                    // NaN and infinities fail this too: no blocks at all.
                    if (!(std::fabs(h) <= block_height_limit)) return;
                    high = std::max(high, h);
                    magnitude = std::max(magnitude, std::fabs(h));
                }
                highest[bx + std::size_t(bz) * across] = high;
                largest[bx + std::size_t(bz) * across] = magnitude;
            }
        }
    }
    float largest_anywhere = 0.0f;
    for (std::size_t b = 0; b < highest.size(); ++b) {
        const float margin = block_relative_margin * largest[b] + block_absolute_margin;
        highest[b] = std::nextafter(highest[b] + margin, FLT_MAX);
        largest_anywhere = std::max(largest_anywhere, largest[b]);
    }
    Ceilings blocks;
    blocks.lookup_margin = lookup_margin(*map, largest_anywhere);
    blocks.rows = rows;
    blocks.columns = columns;
    blocks.samples = heights;
    blocks.sample_count = map->heights.size();
    blocks.across = across;
    constexpr std::uint32_t coarse_shift = Ceilings::coarse_cells_shift - Ceilings::cells_shift;
    const std::uint32_t coarse_across = ((across - 1) >> coarse_shift) + 1;
    const std::uint32_t coarse_down = ((down - 1) >> coarse_shift) + 1;
    std::vector<float> coarse(std::size_t(coarse_across) * coarse_down, -FLT_MAX);
    for (std::uint32_t bz = 0; bz < down; ++bz) {
        for (std::uint32_t bx = 0; bx < across; ++bx) {
            float& ceiling = coarse[(bx >> coarse_shift) + std::size_t(bz >> coarse_shift) * coarse_across];
            ceiling = std::max(ceiling, highest[bx + std::size_t(bz) * across]);
        }
    }
    blocks.fine = std::move(highest);
    blocks.coarse_across = coarse_across;
    blocks.coarse = std::move(coarse);
    blocks.digest = heights_digest(map->heights);
    map->pick_ceilings.reset(std::make_shared<const Ceilings>(std::move(blocks)));
}

std::vector<float>& edit_heights(HeightMap* map) {
    map->pick_ceilings.reset();
    return map->heights;
}

} // namespace picking
