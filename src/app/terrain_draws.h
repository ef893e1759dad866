// What the terrain pass draws of a large terrain, decided without GL: how its
// vertices are split over GPU buffers, the index list every band shares, the
// chunks it is culled by, and the draw calls that cover what the view can
// show.
//
// Buffers. Vertex buffer g holds the sample rows g B .. g B + B (B =
// bands_per_buffer), so that each of its bands r joins two rows it holds; a
// buffer stays at max_buffer_bytes or less, far below the 2 GiB at which a
// driver's 32-bit byte offsets would wrap. Band r is drawn from buffer r / B
// with base vertex (r mod B) x columns.
//
// Index list. The one-band strip of the grid convention (primitives/
// Primitives.h), 2 columns indices, then for a narrow grid further bands of
// the same buffer after a restart index, so that whole bands next to each
// other are drawn with one call:
//
//   band 0: 0, C, 1, C+1, ..., C-1, 2C-1, restart,
//   band 1: C, 2C, C+1, 2C+1, ...,                  (C = columns)
//
// Its first 2 columns entries are the mesh's own indices.
//
// Chunks. Each band is cut into chunks of chunk_cells cells along x; a chunk's
// box spans its columns, its band's two rows, and the lowest to the highest
// height of those samples. Tiles of tile_bands bands by one chunk column
// bound their chunks' boxes, so a view is tested against a few thousand
// tiles and then only the chunks of the tiles it meets. A chunk is the unit
// a coarser mesh for far terrain would replace; a tile the unit it would be
// chosen by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "primitives/Primitives.h"

// The largest vertex buffer the terrain is split into: 8 Mi vertices.
constexpr std::size_t max_buffer_bytes = std::size_t(256) << 20;
// Cells along x of one chunk, and bands of one tile.
constexpr std::uint32_t chunk_cells = 256;
constexpr std::uint32_t tile_bands = 256;
// The index that starts a new strip inside one draw (GL's primitive restart).
constexpr std::uint16_t strip_restart_index = 0xFFFF;

struct TerrainLayout {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t bands = 0;            // rows - 1, or 0 for a grid with no cells
    std::uint32_t bands_per_buffer = 0; // B above
    std::uint32_t buffers = 0;
    std::uint32_t bands_per_list = 0;   // bands in the index list, 1 for grids of 21846 columns or more
    std::uint32_t chunks_across = 0;    // chunks of a band
};

// The layout of a rows x columns grid; all counts 0 when it has no cell
// (fewer than 2 rows or columns) or more than max_columns columns.
TerrainLayout terrain_layout(std::uint32_t rows, std::uint32_t columns,
                             std::size_t buffer_bytes = max_buffer_bytes);

// The first sample row of buffer g, and how many rows it holds.
std::uint32_t buffer_first_row(const TerrainLayout& layout, std::uint32_t buffer);
std::uint32_t buffer_row_count(const TerrainLayout& layout, std::uint32_t buffer);

// The shared index list (above); empty for a layout without bands.
std::vector<std::uint16_t> terrain_index_list(const TerrainLayout& layout);

// The lowest and highest height of some samples; low > high when there were
// none. A NaN or infinite sample makes the range unbounded (-inf, +inf), so
// that a chunk holding one is never culled.
struct HeightRange {
    float low = 3.4028235e38f;
    float high = -3.4028235e38f;
};

// The height ranges of every chunk and tile of a terrain, and where its
// columns and rows lie, in model space (the vertices' own coordinates).
struct TerrainChunks {
    TerrainLayout layout;
    std::vector<HeightRange> row_chunks; // row j, chunk k at j * chunks_across + k: the row's samples of the chunk's columns
    std::vector<HeightRange> tiles;      // tile t, chunk k at t * chunks_across + k: every sample of its bands' chunks
    float half_width = 0.0f;             // x of column c is scale_x c - half_width, as the vertices have it
    float half_depth = 0.0f;
    float scale_x = 0.0f;
    float scale_z = 0.0f;
};

// Sizes the tables for the map's grid and sets the positions; the ranges are
// empty until add_chunk_rows fills them.
TerrainChunks start_terrain_chunks(const Primitives::HeightMap& map);

// Takes the heights of sample rows first_row .. first_row + row_count - 1
// into row_chunks. Calls for disjoint row ranges may run on different threads.
void add_chunk_rows(const Primitives::HeightMap& map, std::uint32_t first_row, std::uint32_t row_count,
                    TerrainChunks* chunks);

// Fills the tiles once every row has been added.
void finish_terrain_chunks(TerrainChunks* chunks);

// The whole table for a map, in one call (tests and benchmarks).
TerrainChunks terrain_chunks(const Primitives::HeightMap& map);

// The four side planes of a view, a x + b y + c z + d >= 0 inside, in model
// space, widened by two pixels of the fixed window on each side. The near
// and far planes are left out: the depth clamp draws what lies beyond them.
struct SidePlanes {
    glm::dvec4 planes[4]{};
};
SidePlanes side_planes(const glm::mat4& pvm);

// False only when the box lies wholly outside one of the planes by more than
// the rounding of the plane's terms: such a box covers no pixel. A box with
// NaN or infinite corners is never rejected.
bool box_may_be_seen(const SidePlanes& planes, const glm::dvec3& low, const glm::dvec3& high);

// One glDrawElementsBaseVertex of the terrain pass.
struct TerrainDraw {
    std::uint32_t buffer = 0;      // the vertex buffer (and its vertex array) to draw from
    std::uint32_t first_index = 0; // into the shared index list
    std::uint32_t index_count = 0;
    std::int32_t base_vertex = 0;  // within the buffer
    bool operator==(const TerrainDraw& other) const {
        return buffer == other.buffer && first_index == other.first_index && index_count == other.index_count &&
               base_vertex == other.base_vertex;
    }
};

// How much of the terrain a pass draws: what the view can show, or every
// band whole, one call a band (the benchmarks' and tests' reference).
enum class DrawExtent { in_view, everything };

// Replaces draws with the calls that draw the chunks the view may show, in
// band order, each run of neighbouring chunks of a band one call and runs of
// whole bands of one buffer merged up to bands_per_list. With
// DrawExtent::everything, one whole band a call. Counts what it draws in
// triangles, when given.
void plan_terrain_draws(const TerrainChunks& chunks, const glm::mat4& pvm, DrawExtent extent,
                        std::vector<TerrainDraw>* draws, std::uint64_t* triangles = nullptr);

// The draw that holds cell (x, y): its chunk's run of its band, and the
// cell's first triangle's number within that draw's strip (the second is one
// more). Needs x <= columns - 2 and y <= rows - 2.
TerrainDraw cell_draw(const TerrainLayout& layout, glm::uvec2 cell, std::int32_t* strip_triangle);
