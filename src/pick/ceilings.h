// The block ceilings: the highest terrain around each block of cells, so that
// a walk can tell that a ray passes above a block without reading its
// samples. The scene file reader calls prepare_heights once a grid is loaded;
// the walk asks current_ceilings for them on every pick.
//
// Staleness. The ceilings bound the heights as they were when they were
// built, so nothing may change a height behind them. They are dropped or
// refused on every path a change can take but one:
//  - edit_heights hands the heights out for writing and drops the ceilings
//    first (a brush, a reload into the same storage);
//  - a grid whose counts, storage or sample count differ from the ones the
//    ceilings were built for (the vector replaced, resized, swapped) gets
//    none from current_ceilings;
//  - a copied map, or one assigned a copy, holds none (CeilingsHandle);
//  - the scene file reader builds them afresh for what it reads.
// The one path left: a write into the elements of HeightMap::heights (or an
// assignment of as many heights, which reuses the storage), once the
// ceilings are built. No test short of reading every sample can see it, so
// the loaded map is read-only by contract and its writers use edit_heights;
// builds with assertions on check the heights' digest on every pick, so that
// a writer that breaks the contract fails loudly in the tests.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "primitives/Primitives.h"

namespace picking {

// ceilings[bx + bz * across] is at least every height_at(float, float) whose
// cell (ix, iz) lies in the block or next to it (8 bx - 1 <= ix <= 8 bx + 8,
// likewise iz) and whose grid index stays within the last cell (u <= columns
// - 1, v <= rows - 1: no extrapolation). It is the greatest sample of those
// cells raised by a margin for the lookup's rounding (its weights can fall
// 2^-23 outside [0, 1], so it can exceed its samples by about 2^-20 of the
// largest magnitude among them).
// The coarse table holds the same for blocks of 32 x 32 cells (4 x 4 blocks):
// the greatest of their ceilings, small enough to stay in a core's cache on
// the largest grids, so that a ray far above the terrain is known to be so a
// long stretch at a time.
struct Ceilings {
    static constexpr std::uint32_t cells_shift = 3;        // 8 cells a side
    static constexpr std::uint32_t coarse_cells_shift = 5; // 32 cells a side
    std::uint32_t rows = 0;           // the grid the tables were built for
    std::uint32_t columns = 0;
    const float* samples = nullptr;   // and its heights' storage
    std::size_t sample_count = 0;
    std::uint32_t across = 0;         // blocks along x
    std::vector<float> fine;          // row by row of blocks
    std::uint32_t coarse_across = 0;  // coarse blocks along x
    std::vector<float> coarse;        // row by row of coarse blocks
    // At least |height_at_index(u, v) - height_at(index_to_x(u), index_to_z(v))|
    // for every u in [0, columns - 1] and v in [0, rows - 1]: the lookup's
    // round trip from grid to world and back moves its index by a few float
    // steps, the terrain's steepest step between neighbouring samples bounds
    // what that changes, and the rest is the two lookups' rounding.
    float lookup_margin = 0.0f;
    std::uint64_t digest = 0; // heights_digest of the heights they were built for
};

// A hash of every height's bits and of their count: changes with any height.
std::uint64_t heights_digest(const std::vector<float>& heights);

// Moves large heights onto large pages (place_on_large_pages: same values,
// new storage) and builds map->pick_ceilings for them. A grid with fewer
// than 2 rows or columns, more than 2^20 of either, fewer than rows * columns
// heights, or a height that is not finite or beyond 1e37 in magnitude gets
// none (null).
void prepare_heights(Primitives::HeightMap* map);

// Drops the map's ceilings and returns its heights for writing. Picks walk
// without ceilings (exact, only slower) until prepare_heights builds them again.
std::vector<float>& edit_heights(Primitives::HeightMap* map);

// The map's ceilings when they were built for its grid as it is now (the
// same counts, the same storage, the same sample count), otherwise null.
inline const Ceilings* current_ceilings(const Primitives::HeightMap& map) {
    const Ceilings* ceilings = map.pick_ceilings.get();
    const bool current = ceilings != nullptr && ceilings->rows == map.rows && ceilings->columns == map.columns &&
                         ceilings->samples == map.heights.data() && ceilings->sample_count == map.heights.size();
    assert((!current || heights_digest(map.heights) == ceilings->digest) &&
           "heights written behind the pick ceilings: write them through picking::edit_heights");
    return current ? ceilings : nullptr;
}

} // namespace picking
