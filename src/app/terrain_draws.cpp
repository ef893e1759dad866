/*
 * Splits a height map's triangle strips into bands, the strips between neighbouring rows, and
 * picks which stretches of them to draw for a given view. The layout fixes how bands fall into
 * vertex buffers and into one shared index list, and how columns fall into chunks. Height ranges
 * per chunk are gathered once, in the order start, add rows, finish, and planning then tests them
 * as boxes against four side planes. The layout, the index list and the draws must agree on the
 * same numbering, since a draw is just an offset into that list plus a base vertex.
 */
#include "app/terrain_draws.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <limits>

#include "app/Scene.h"

namespace {

constexpr std::size_t vertex_bytes = sizeof(Primitives::VertexPair);
// Strip indices are 16-bit and the last value restarts a strip, so a list
// of several bands must stay below it.
constexpr std::uint32_t largest_list_index = strip_restart_index - 1u;

// Two pixels of the fixed window in normalised device coordinates, each side.
constexpr double widened_x = 1.0 + 4.0 / double(window_width);
constexpr double widened_y = 1.0 + 4.0 / double(window_height);
// The GPU forms clip coordinates in float, a few roundings of 2^-24 of the
// terms' magnitudes; this is far above that and far below a pixel.
constexpr double plane_tolerance = 1e-5;

void take(HeightRange* range, float height) {
    range->low = std::min(range->low, height);
    range->high = std::max(range->high, height);
}

void take(HeightRange* range, const HeightRange& other) {
    range->low = std::min(range->low, other.low);
    range->high = std::max(range->high, other.high);
}

// The first and last column of chunk k, both included: neighbouring chunks
// share their border column, as their strips share those vertices.
std::uint32_t chunk_first_column(std::uint32_t chunk) {
    return chunk * chunk_cells;
}
// The last chunk may be narrower than the others. With 10 columns and chunk_cells at 4, chunk 1
// covers columns 4 to 8 and chunk 2 covers 8 to min(12, 9) = 9.
std::uint32_t chunk_last_column(const TerrainLayout& layout, std::uint32_t chunk) {
    return std::min((chunk + 1) * chunk_cells, layout.columns - 1);
}

// The strip indices of columns first to last of one band.
std::uint32_t run_index_count(std::uint32_t first_column, std::uint32_t last_column) {
    // Each column gives two indices, one per row of the band: columns 4 to 8 take 10 indices,
    // which make 8 triangles.
    return 2 * (last_column - first_column + 1);
}

// The arithmetic stays in float and is widened only afterwards; computing in double would round
// differently from the vertices and the box could miss them.
double column_x(const TerrainChunks& chunks, std::uint32_t column) {
    return double(chunks.scale_x * float(column) - chunks.half_width);
}
double row_z(const TerrainChunks& chunks, std::uint32_t row) {
    return double(chunks.scale_z * float(row) - chunks.half_depth);
}

// Rows and columns are inclusive, so a single band passes its own row and the next. The corners
// come out in order only while scale_x and scale_z are not negative.
bool range_seen(const TerrainChunks& chunks, const SidePlanes& planes, std::uint32_t chunk, std::uint32_t first_row,
                std::uint32_t last_row, const HeightRange& heights) {
    const glm::dvec3 low(column_x(chunks, chunk_first_column(chunk)), double(heights.low), row_z(chunks, first_row));
    const glm::dvec3 high(column_x(chunks, chunk_last_column(chunks.layout, chunk)), double(heights.high),
                          row_z(chunks, last_row));
    return box_may_be_seen(planes, low, high);
}

// Adds the draws of one band's visible runs, merging a whole band into the
// draw before it when that one holds whole bands of the same buffer just
// before it and has room in the index list.
class DrawList {
public:
    // Keeps a reference and pointers, so all three must outlive the list; triangles may be null
    // when no count is wanted.
    DrawList(const TerrainLayout& layout, std::vector<TerrainDraw>* draws, std::uint64_t* triangles)
        : layout_(layout), draws_(draws), triangles_(triangles) {}

    // Both chunks are included. Bands must arrive in rising order for merging to happen, and
    // nothing else may append to draws meanwhile, because a merge extends the last element.
    void add_run(std::uint32_t band, std::uint32_t first_chunk, std::uint32_t last_chunk) {
        const std::uint32_t first_column = chunk_first_column(first_chunk);
        const std::uint32_t last_column = chunk_last_column(layout_, last_chunk);
        if (triangles_ != nullptr) *triangles_ += 2u * std::uint64_t(last_column - first_column);
        const std::uint32_t buffer = band / layout_.bands_per_buffer;
        const bool whole_band = first_chunk == 0 && last_chunk + 1 == layout_.chunks_across;
        // A merge is sound because the next band in the index list is also the next band in the
        // buffer, so one base vertex serves both. With 5 columns, two merged bands take 10 + 1 +
        // 10 = 21 indices. A skipped band, a new buffer or a full list starts a fresh draw.
        if (whole_band && merged_bands_ > 0 && merged_bands_ < layout_.bands_per_list && band == last_band_ + 1 &&
            draws_->back().buffer == buffer) {
            // The restart index, then the next band of the list.
            draws_->back().index_count += 1 + 2 * layout_.columns;
            ++merged_bands_;
        } else {
            TerrainDraw draw;
            draw.buffer = buffer;
            // The run is read from the list's first band, and base_vertex moves it to the right
            // rows.
            draw.first_index = 2 * first_column;
            draw.index_count = run_index_count(first_column, last_column);
            // Counted from the start of the band's own buffer: with 3 bands per buffer and 5
            // columns, band 4 is in buffer 1 at base vertex (4 % 3) * 5 = 5.
            draw.base_vertex = std::int32_t((band % layout_.bands_per_buffer) * layout_.columns);
            draws_->push_back(draw);
            // A partial run leaves 0 here, which stops the next band from being appended to it.
            merged_bands_ = whole_band ? 1 : 0;
        }
        last_band_ = band;
    }

private:
    const TerrainLayout& layout_;
    std::vector<TerrainDraw>* draws_;
    std::uint64_t* triangles_;
    std::uint32_t merged_bands_ = 0; // whole bands in the last draw; 0 when it is not whole bands
    std::uint32_t last_band_ = 0;
};

} // namespace

TerrainLayout terrain_layout(std::uint32_t rows, std::uint32_t columns, std::size_t buffer_bytes) {
    TerrainLayout layout;
    layout.rows = rows;
    layout.columns = columns;
    // The early return leaves the fields below unset by this function; the other functions test
    // bands == 0 to recognise a map with nothing to draw.
    if (rows < 2 || columns < 2 || columns > Primitives::max_columns) {
        return layout;
    }
    layout.bands = rows - 1;
    const std::size_t vertices_per_buffer = buffer_bytes / vertex_bytes;
    // A buffer holds at least one band, two rows, whatever its size limit.
    const std::size_t rows_per_buffer = std::max<std::size_t>(vertices_per_buffer / columns, 2);
    // N rows make N - 1 bands, so neighbouring buffers both store their border row. With 250 rows
    // and room for 100 per buffer, 249 bands go 99 to a buffer, which takes 248 / 99 + 1 = 3
    // buffers.
    layout.bands_per_buffer = std::uint32_t(std::min<std::size_t>(rows_per_buffer - 1, layout.bands));
    layout.buffers = (layout.bands - 1) / layout.bands_per_buffer + 1;
    // Band b of the list reaches index (b + 1) columns + columns - 1.
    const std::uint32_t list_bands = (largest_list_index + 1 - columns) / columns;
    layout.bands_per_list = std::max(1u, std::min(list_bands, layout.bands_per_buffer));
    // The columns - 1 cells divided by chunk_cells, rounded up: 2 * chunk_cells + 1 columns give
    // exactly 2 chunks.
    layout.chunks_across = (columns - 2) / chunk_cells + 1;
    return layout;
}

std::uint32_t buffer_first_row(const TerrainLayout& layout, std::uint32_t buffer) {
    return buffer * layout.bands_per_buffer;
}

// The last buffer may be shorter. With 249 bands at 99 per buffer, buffer 2 starts at row 198 and
// holds min(99, 51) + 1 = 52 rows. The buffer must exist, or the unsigned subtraction wraps.
std::uint32_t buffer_row_count(const TerrainLayout& layout, std::uint32_t buffer) {
    const std::uint32_t first_band = buffer * layout.bands_per_buffer;
    return std::min(layout.bands_per_buffer, layout.bands - first_band) + 1;
}

// Alternates between a band's two rows, column by column. For 3 columns the list runs 0 3 1 4 2 5,
// restart, 3 6 4 7 5 8. The one list serves all buffers through base_vertex.
std::vector<std::uint16_t> terrain_index_list(const TerrainLayout& layout) {
    std::vector<std::uint16_t> indices;
    if (layout.bands == 0) return indices;
    const std::uint32_t columns = layout.columns;
    indices.reserve(std::size_t(layout.bands_per_list) * (2 * columns + 1));
    for (std::uint32_t band = 0; band < layout.bands_per_list; ++band) {
        if (band > 0) indices.push_back(strip_restart_index);
        for (std::uint32_t i = 0; i < columns; ++i) {
            indices.push_back(static_cast<std::uint16_t>(i + band * columns));
            indices.push_back(static_cast<std::uint16_t>(i + (band + 1) * columns));
        }
    }
    return indices;
}

// Sizes the range arrays that add_chunk_rows and finish_terrain_chunks fill in, so it has to run
// first. Ranges are stored row by row, chunks_across to a row.
TerrainChunks start_terrain_chunks(const Primitives::HeightMap& map) {
    TerrainChunks chunks;
    chunks.layout = terrain_layout(map.rows, map.columns);
    const TerrainLayout& layout = chunks.layout;
    if (layout.bands == 0) return chunks;
    chunks.row_chunks.assign(std::size_t(layout.rows) * layout.chunks_across, HeightRange{});
    const std::uint32_t tiles_down = (layout.bands - 1) / tile_bands + 1;
    chunks.tiles.assign(std::size_t(tiles_down) * layout.chunks_across, HeightRange{});
    // The same expressions as the vertices' positions, so that a box holds
    // its vertices exactly.
    chunks.half_width = (float(map.columns) - 1.0f) * map.scale.x * 0.5f;
    chunks.half_depth = (float(map.rows) - 1.0f) * map.scale.z * 0.5f;
    chunks.scale_x = map.scale.x;
    chunks.scale_z = map.scale.z;
    return chunks;
}

// Rows may be added in several portions and in any order, since each call writes just the entries
// of its own rows. All rows must be in before finish_terrain_chunks.
void add_chunk_rows(const Primitives::HeightMap& map, std::uint32_t first_row, std::uint32_t row_count,
                    TerrainChunks* chunks) {
    const TerrainLayout& layout = chunks->layout;
    assert(first_row + row_count <= layout.rows || row_count == 0);
    for (std::uint32_t j = first_row; j < first_row + row_count; ++j) {
        const float* row = map.heights.data() + std::size_t(j) * layout.columns;
        for (std::uint32_t k = 0; k < layout.chunks_across; ++k) {
            HeightRange range;
            bool unbounded = false;
            for (std::uint32_t i = chunk_first_column(k); i <= chunk_last_column(layout, k); ++i) {
                take(&range, row[i]);
                // False for NaN as well as infinity. std::min and std::max would silently drop a
                // NaN here, so the chunk's range is opened to infinity instead, and the plane test
                // then keeps it.
                unbounded |= !(std::fabs(row[i]) <= FLT_MAX);
            }
            if (unbounded) range = {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
            chunks->row_chunks[std::size_t(j) * layout.chunks_across + k] = range;
        }
    }
}

// Folds the row ranges into tiles of tile_bands bands. The loop includes last_row because a tile's
// lowest band also uses the row beneath it, so neighbouring tiles both count that row.
void finish_terrain_chunks(TerrainChunks* chunks) {
    const TerrainLayout& layout = chunks->layout;
    const std::size_t across = layout.chunks_across;
    // The across > 0 test comes first to avoid dividing by zero for an empty layout.
    for (std::size_t tile = 0; across > 0 && tile < chunks->tiles.size() / across; ++tile) {
        const std::uint32_t first_row = std::uint32_t(tile) * tile_bands;
        const std::uint32_t last_row = std::min(first_row + tile_bands, layout.bands);
        for (std::uint32_t j = first_row; j <= last_row; ++j) {
            for (std::size_t k = 0; k < across; ++k) {
                take(&chunks->tiles[tile * across + k], chunks->row_chunks[j * across + k]);
            }
        }
    }
}

TerrainChunks terrain_chunks(const Primitives::HeightMap& map) {
    TerrainChunks chunks = start_terrain_chunks(map);
    add_chunk_rows(map, 0, chunks.layout.bands > 0 ? chunks.layout.rows : 0, &chunks);
    finish_terrain_chunks(&chunks);
    return chunks;
}

// A point is inside a plane when the plane's dot product with (x, y, z, 1) is not negative. Row 2
// is left out, so nothing is rejected for being too near or too far.
SidePlanes side_planes(const glm::mat4& pvm) {
    // Row r of the matrix gives clip coordinate r of a model-space point.
    const auto row = [&pvm](int r) { return glm::dvec4(pvm[0][r], pvm[1][r], pvm[2][r], pvm[3][r]); };
    const glm::dvec4 x = row(0);
    const glm::dvec4 y = row(1);
    const glm::dvec4 w = row(3);
    SidePlanes planes;
    // -k w <= x <= k w and the same for y.
    planes.planes[0] = widened_x * w + x;
    planes.planes[1] = widened_x * w - x;
    planes.planes[2] = widened_y * w + y;
    planes.planes[3] = widened_y * w - y;
    return planes;
}

// False means the whole box lies outside one plane. True is no promise of visibility: a box near a
// corner of the view can be outside without any single plane rejecting it.
bool box_may_be_seen(const SidePlanes& planes, const glm::dvec3& low, const glm::dvec3& high) {
    for (const glm::dvec4& plane : planes.planes) {
        // The corner furthest inside the plane: if even it is outside, all are.
        double value = plane.w;
        // The tolerance grows with the size of the terms, not of their sum. Terms of 1000 and
        // -1000.005 sum to -0.005, but the allowance is about 0.02, so the box is kept.
        double magnitude = std::fabs(plane.w);
        for (int axis = 0; axis < 3; ++axis) {
            const double term = plane[axis] * (plane[axis] >= 0.0 ? high[axis] : low[axis]);
            value += term;
            magnitude += std::fabs(term);
        }
        // NOTE: a NaN value fails this comparison and keeps the box.
        if (value < -plane_tolerance * magnitude) return false;
    }
    return true;
}

// Replaces the contents of draws but adds to *triangles, so the caller sets the count's starting
// value. triangles may be null.
void plan_terrain_draws(const TerrainChunks& chunks, const glm::mat4& pvm, DrawExtent extent,
                        std::vector<TerrainDraw>* draws, std::uint64_t* triangles) {
    draws->clear();
    const TerrainLayout& layout = chunks.layout;
    if (layout.bands == 0) return;
    // One draw per band with no merging and no plane tests; pvm is not used.
    if (extent == DrawExtent::everything) {
        for (std::uint32_t band = 0; band < layout.bands; ++band) {
            TerrainDraw draw;
            draw.buffer = band / layout.bands_per_buffer;
            draw.index_count = 2 * layout.columns;
            draw.base_vertex = std::int32_t((band % layout.bands_per_buffer) * layout.columns);
            draws->push_back(draw);
        }
        if (triangles != nullptr) *triangles += 2u * std::uint64_t(layout.bands) * (layout.columns - 1);
        return;
    }

    const SidePlanes planes = side_planes(pvm);
    const std::uint32_t across = layout.chunks_across;
    std::vector<bool> tile_seen(across);
    std::vector<bool> seen(across);
    DrawList list(layout, draws, triangles);
    for (std::uint32_t first_band = 0; first_band < layout.bands; first_band += tile_bands) {
        const std::uint32_t end_band = std::min(first_band + tile_bands, layout.bands);
        const std::size_t tile = first_band / tile_bands;
        bool any = false;
        for (std::uint32_t k = 0; k < across; ++k) {
            // end_band is one past the last band and also the index of that band's lower row, so
            // the box covers the tile's border row too.
            tile_seen[k] = range_seen(chunks, planes, k, first_band, end_band, chunks.tiles[tile * across + k]);
            any = any || tile_seen[k];
        }
        for (std::uint32_t band = first_band; any && band < end_band; ++band) {
            for (std::uint32_t k = 0; k < across; ++k) {
                seen[k] = false;
                // The tile's box encloses this chunk's box in every band of the tile, so one
                // failed tile test spares the tests per band.
                if (!tile_seen[k]) continue;
                HeightRange heights = chunks.row_chunks[std::size_t(band) * across + k];
                take(&heights, chunks.row_chunks[std::size_t(band + 1) * across + k]);
                seen[k] = range_seen(chunks, planes, k, band, band + 1, heights);
            }
            // Joins neighbouring visible chunks into one run, so a band yields a separate run only
            // where a hidden chunk breaks it.
            for (std::uint32_t k = 0; k < across;) {
                if (!seen[k]) {
                    ++k;
                    continue;
                }
                std::uint32_t last = k;
                while (last + 1 < across && seen[last + 1]) ++last;
                list.add_run(band, k, last);
                k = last + 1;
            }
        }
    }
}

// The draw covers the whole chunk holding the cell, and cell.y is the band. *strip_triangle gets
// the first of the cell's two triangles, counted from the start of that draw: a cell 3 columns
// into its chunk has triangles 6 and 7, and 6 is stored.
TerrainDraw cell_draw(const TerrainLayout& layout, glm::uvec2 cell, std::int32_t* strip_triangle) {
    assert(layout.bands > 0 && cell.x + 1 < layout.columns && cell.y < layout.bands);
    const std::uint32_t chunk = cell.x / chunk_cells;
    const std::uint32_t first_column = chunk_first_column(chunk);
    TerrainDraw draw;
    draw.buffer = cell.y / layout.bands_per_buffer;
    draw.first_index = 2 * first_column;
    draw.index_count = run_index_count(first_column, chunk_last_column(layout, chunk));
    draw.base_vertex = std::int32_t((cell.y % layout.bands_per_buffer) * layout.columns);
    *strip_triangle = std::int32_t(2 * (cell.x - first_column));
    return draw;
}
