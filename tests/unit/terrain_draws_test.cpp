// What the terrain pass draws of a large terrain: the buffers it is split
// into, the shared index list, the chunks' boxes, the culling and the draw
// calls, each against a plain oracle (every point of a box projected, every
// cell a draw's strip reaches).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "app/Scene.h"
#include "app/draw_plan.h"
#include "app/terrain_draws.h"

namespace {

using Primitives::HeightMap;

// Builds a rolling terrain without reading a file. Columns vary fastest, so sample (i, j) sits at
// i + j * columns; the product is widened to std::size_t first because a 32-bit one could wrap for
// a large grid. The waves add at most 13 to the base of 12 or take 13 away, so heights stay
// between -1 and 25.
HeightMap hills(std::uint32_t rows, std::uint32_t columns) {
    HeightMap map;
    map.rows = rows;
    map.columns = columns;
    map.scale = terrain_scale;
    map.heights.resize(std::size_t(rows) * columns);
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            map.heights[i + std::size_t(j) * columns] =
                float(12.0 + 10.0 * std::sin(0.05 * i) * std::cos(0.07 * j) + 3.0 * std::sin(0.3 * i + 0.2 * j));
        }
    }
    map.bounds_max.y = *std::max_element(map.heights.begin(), map.heights.end());
    // Centres the grid on the origin in x and z. A row of n samples spans n - 1 cells, hence the
    // minus one: 600 columns at 13.3333 reach from about -3993.3 to 3993.3.
    map.bounds_max.x = (float(columns) - 1.0f) * map.scale.x * 0.5f;
    map.bounds_min.x = -map.bounds_max.x;
    map.bounds_max.z = (float(rows) - 1.0f) * map.scale.z * 0.5f;
    map.bounds_min.z = -map.bounds_max.z;
    return map;
}

// Lets the tests state buffer sizes in rows of vertices, so that they follow any change to
// VertexPair. The expected values in the layout table below still depend on its being 32 bytes.
constexpr std::size_t vertex_bytes = sizeof(Primitives::VertexPair);

// Checks the layout's arithmetic against a table worked out by hand, then walks the buffers to
// show that they tile the bands. A band is the strip of cells between two neighbouring rows of
// samples, so a grid has one band fewer than it has rows.
TEST(TerrainLayout, SplitsTheVerticesIntoBuffersOfAtMost256MiBAndListsAsManyBandsAsSixteenBitsHold) {
    struct Case {
        const char* name;
        std::uint32_t rows, columns;
        std::uint32_t bands, bands_per_buffer, buffers, bands_per_list, chunks_across;
    };
    // Take 8193 rows of 8192. At 32 bytes a vertex, 256 MiB holds 1024 rows, which is 1023 bands,
    // and 8192 bands then need 9 buffers. In the index list, 6 bands use 7 rows, or indices up to
    // 57343; a seventh band would reach 65535, the value kept for the restart. The 8191 cells of a
    // band make 32 chunks of up to 256. The 257 and 258 column cases sit on either side of a
    // chunk's edge, as 21845 and 21846 do for the list.
    const Case cases[] = {
        {"the smallest grid", 2, 2, 1, 1, 1, 1, 1},
        {"the shipped 64 x 64", 64, 64, 63, 63, 1, 63, 1},
        {"8193 rows of 8192", 8193, 8192, 8192, 1023, 9, 6, 32},
        {"2049 rows of 32768: one band a list", 2049, 32768, 2048, 255, 9, 1, 128},
        {"a million rows of 2", 1000000, 2, 999999, 999999, 1, 32766, 1},
        {"21845 columns: two bands a list", 3, 21845, 2, 2, 1, 2, 86},
        {"21846 columns: one", 3, 21846, 2, 2, 1, 1, 86},
        {"257 columns: one chunk", 5, 257, 4, 4, 1, 4, 1},
        {"258 columns: two chunks", 5, 258, 4, 4, 1, 4, 2},
        {"one row: nothing to draw", 1, 100, 0, 0, 0, 0, 0},
        {"one column: nothing to draw", 100, 1, 0, 0, 0, 0, 0},
        {"wider than a strip can index", 4, 32769, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TerrainLayout layout = terrain_layout(c.rows, c.columns);
        EXPECT_EQ(layout.bands, c.bands);
        EXPECT_EQ(layout.bands_per_buffer, c.bands_per_buffer);
        EXPECT_EQ(layout.buffers, c.buffers);
        EXPECT_EQ(layout.bands_per_list, c.bands_per_list);
        EXPECT_EQ(layout.chunks_across, c.chunks_across);
        // Every band in exactly one buffer, and every buffer within its size.
        std::uint64_t bands_seen = 0;
        for (std::uint32_t buffer = 0; buffer < layout.buffers; ++buffer) {
            // Neighbouring buffers both hold the row on their border, since a band needs its two
            // rows in one buffer. A buffer of n rows therefore adds n - 1 bands, and its first row
            // equals the number of bands before it: with 1023 bands a buffer, the second starts at
            // row 1023, which is also the last row of the first.
            EXPECT_EQ(buffer_first_row(layout, buffer), bands_seen);
            const std::uint64_t rows = buffer_row_count(layout, buffer);
            EXPECT_LE(rows * c.columns * vertex_bytes, max_buffer_bytes);
            bands_seen += rows - 1;
        }
        EXPECT_EQ(bands_seen, layout.bands);
    }
}

// Compares the list entry by entry with the strip it should hold. With 3 columns it begins 0 3 1 4
// 2 5, then a restart, then 3 6 4 7 5 8.
TEST(TerrainIndexList, BeginsWithTheMeshsStripAndKeepsEveryIndexBelowTheRestartValue) {
    for (const std::uint32_t columns : {2u, 3u, 300u, 4096u, 21845u, 32768u}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const TerrainLayout layout = terrain_layout(40, columns);
        const std::vector<std::uint16_t> list = terrain_index_list(layout);
        // Each band takes two indices a column and one restart, except that no restart follows the
        // last band. Two bands of 3 columns make 2 * 7 - 1 = 13 entries.
        ASSERT_EQ(list.size(), std::size_t(layout.bands_per_list) * (2 * columns + 1) - 1);
        for (std::uint32_t band = 0; band < layout.bands_per_list; ++band) {
            const std::size_t start = std::size_t(band) * (2 * columns + 1);
            if (band > 0) {
                EXPECT_EQ(list[start - 1], strip_restart_index);
            }
            for (std::uint32_t i = 0; i < columns; ++i) {
                ASSERT_EQ(list[start + 2 * i], i + band * columns);
                ASSERT_EQ(list[start + 2 * i + 1], i + (band + 1) * columns);
            }
        }
        // A list of one band holds no restart, so the restart value may occur there as an ordinary
        // index: with 32768 columns the last entry is 32767 + 32768 = 65535. That is why this
        // check is limited to lists of several bands.
        if (layout.bands_per_list > 1) {
            for (std::size_t k = 0; k < list.size(); ++k) {
                if (list[k] != strip_restart_index) {
                    ASSERT_LT(list[k], strip_restart_index);
                }
            }
        }
    }
}

// ------------------------------------------------------------ the culling

// Views around and above a terrain, looking every way, with the scene's
// projection at several fields of view.
std::vector<glm::mat4> views(std::mt19937* random) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<glm::mat4> result;
    for (int k = 0; k < 200; ++k) {
        // The draw from -1 to 1 becomes a field of view from 0.3 to 2.7 radians, so both narrow
        // and very wide views are covered.
        const float fov = 0.3f + 1.2f * (unit(*random) + 1.0f);
        const glm::mat4 projection = perspective(fov, float(window_width) / float(window_height), 50.0f, 5000.0f);
        const glm::vec3 eye(3000.0f * unit(*random), 40.0f + 200.0f * unit(*random), 3000.0f * unit(*random));
        // The vertical part of the direction runs from -1.5 to 0.5, which favours looking down at
        // the terrain while still giving some views that look up.
        const glm::vec3 target = eye + glm::vec3(unit(*random), unit(*random) - 0.5f, unit(*random));
        const glm::vec3 up = glm::normalize(glm::vec3(0.3f * unit(*random), 1.0f, 0.3f * unit(*random)));
        result.push_back(projection * glm::lookAt(eye, target, up));
    }
    return result;
}

// True when some point of the box, on a grid of 9 a side, projects in front
// of the camera onto a pixel centre's square of the window.
bool some_point_on_screen(const glm::mat4& pvm, const glm::dvec3& low, const glm::dvec3& high) {
    // Eight steps give nine points a side, corners included. The search is one-sided: a hit proves
    // that the box shows, but finding none proves nothing, as a visible part may lie between grid
    // points. The near and far planes are left out, so the test concerns the four sides of the
    // view alone.
    constexpr int steps = 8;
    for (int a = 0; a <= steps; ++a) {
        for (int b = 0; b <= steps; ++b) {
            for (int c = 0; c <= steps; ++c) {
                const glm::dvec3 t(a, b, c);
                const glm::dvec3 p = low + (high - low) * (t / double(steps));
                const glm::dvec4 clip = glm::dmat4(pvm) * glm::dvec4(p, 1.0);
                // Comparing x and y with w avoids the division. The test of w must hold too,
                // because a point behind the camera has a negative w and would otherwise be
                // mirrored into the window by the projection.
                if (clip.w > 0.0 && std::fabs(clip.x) < clip.w && std::fabs(clip.y) < clip.w) return true;
            }
        }
    }
    return false;
}

// Culling may keep a box that turns out not to show, but it must not drop one that does. So the
// oracle is asked about rejected boxes only, and kept ones pass unexamined. The fixed seed makes a
// failure repeatable.
TEST(SidePlanes, KeepEveryBoxWithAPointOnScreenAndRejectBoxesWhollyBesideTheView) {
    std::mt19937 random(20270104);
    std::uniform_real_distribution<double> coordinate(-4000.0, 4000.0);
    std::uniform_real_distribution<double> size(0.0, 800.0);
    std::uint64_t rejected = 0;
    std::uint64_t boxes = 0;
    for (const glm::mat4& pvm : views(&random)) {
        const SidePlanes planes = side_planes(pvm);
        for (int k = 0; k < 200; ++k) {
            const glm::dvec3 low(coordinate(random), coordinate(random) * 0.05, coordinate(random));
            const glm::dvec3 high = low + glm::dvec3(size(random), size(random) * 0.1, size(random));
            ++boxes;
            if (!box_may_be_seen(planes, low, high)) {
                ++rejected;
                ASSERT_FALSE(some_point_on_screen(pvm, low, high)) << "a box with a point on screen was culled";
            }
        }
    }
    // The test has teeth: most boxes lie beside a view and are culled.
    EXPECT_GT(rejected, boxes / 3);
}

// Ties in with the chunk ranges, which open to infinity around a sample that is not finite: such a
// chunk has to be drawn, since its heights give no ground for culling it.
TEST(SidePlanes, NeverRejectABoxWithNaNOrInfiniteCorners) {
    const glm::mat4 pvm = perspective(0.78f, 1.7f, 50.0f, 5000.0f) * default_view;
    const SidePlanes planes = side_planes(pvm);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Far beside the view, but with an unbounded height range.
    EXPECT_TRUE(box_may_be_seen(planes, {1e6, -inf, 1e6}, {1e6 + 10, inf, 1e6 + 10}));
    EXPECT_TRUE(box_may_be_seen(planes, {1e6, nan, 1e6}, {1e6 + 10, nan, 1e6 + 10}));
    // The control case: the same place with ordinary heights is rejected, so the two boxes above
    // are kept because of their heights and not their position.
    EXPECT_FALSE(box_may_be_seen(planes, {1e6, 0, 1e6}, {1e6 + 10, 10, 1e6 + 10}));
}

TEST(TerrainChunks, BoundEverySampleOfTheirBandsAndOpenUpForSamplesThatAreNotFinite) {
    // 599 cells make three chunks. The two samples set below fall in different chunks, column 5 in
    // the first and column 400 in the second, and in different rows.
    HeightMap map = hills(70, 600);
    map.heights[5 + 600 * 35] = std::numeric_limits<float>::quiet_NaN();
    map.heights[400 + 600 * 33] = std::numeric_limits<float>::infinity();
    const TerrainChunks chunks = terrain_chunks(map);
    const TerrainLayout& layout = chunks.layout;
    ASSERT_EQ(layout.chunks_across, 3u);
    for (std::uint32_t j = 0; j < map.rows; ++j) {
        for (std::uint32_t i = 0; i < map.columns; ++i) {
            const float h = map.heights[i + std::size_t(j) * map.columns];
            // Chunk k holds columns 256 k to 256 k + 256: a border column is in both.
            const std::uint32_t first_chunk = i > 0 && i % chunk_cells == 0 ? i / chunk_cells - 1 : i / chunk_cells;
            // Column 256 is checked against chunks 0 and 1, column 255 against chunk 0 alone. The
            // upper limit matters when the last column is a multiple of 256: with 513 columns,
            // column 512 divides to 2 although the last chunk is 1.
            for (std::uint32_t k = first_chunk; k <= std::min(i / chunk_cells, layout.chunks_across - 1); ++k) {
                const HeightRange& row = chunks.row_chunks[std::size_t(j) * layout.chunks_across + k];
                const HeightRange& tile = chunks.tiles[std::size_t(j / tile_bands) * layout.chunks_across + k];
                if (std::isfinite(h)) {
                    ASSERT_LE(row.low, h);
                    ASSERT_GE(row.high, h);
                    // The tile is compared with the row's range and not just with the sample, so a
                    // row opened to infinity must open its tile as well. Otherwise a test on the
                    // tile could cull what a test on the row would keep.
                    ASSERT_LE(tile.low, row.low);
                    ASSERT_GE(tile.high, row.high);
                } else {
                    // One bad sample opens the range of its whole chunk in that row. Finite
                    // samples beside it still pass the checks above, as infinite bounds hold them
                    // too.
                    EXPECT_EQ(row.low, -std::numeric_limits<float>::infinity());
                    EXPECT_EQ(row.high, std::numeric_limits<float>::infinity());
                }
            }
        }
    }
}

// ------------------------------------------------------------ draw calls

// The cells, as (band, column), that the draws' strips cover.
std::set<std::pair<std::uint32_t, std::uint32_t>> drawn_cells(const TerrainLayout& layout,
                                                              const std::vector<TerrainDraw>& draws) {
    // Draws are windows into this one shared list, and base_vertex shifts the window's indices to
    // the wanted rows of a buffer. Rebuilding the list here lets the walk recover cells from the
    // same numbers that a draw call would use.
    const std::vector<std::uint16_t> list = terrain_index_list(layout);
    std::set<std::pair<std::uint32_t, std::uint32_t>> cells;
    for (const TerrainDraw& draw : draws) {
        EXPECT_LT(draw.buffer, layout.buffers);
        EXPECT_EQ(draw.first_index % 2, 0u) << "an odd start would flip the strip's winding";
        EXPECT_LE(std::size_t(draw.first_index) + draw.index_count, list.size());
        // Turns the draw's offset back into a band of the terrain. With 3 columns, a buffer that
        // starts at row 8 and a base_vertex of 6, the list's band 0 stands for band 8 + 6 / 3 =
        // 10. The check below makes sure that the division is exact.
        const std::uint32_t first_band =
            buffer_first_row(layout, draw.buffer) + std::uint32_t(draw.base_vertex) / layout.columns;
        EXPECT_EQ(std::uint32_t(draw.base_vertex) % layout.columns, 0u);
        // Walk the strip as GL does: a triangle of each three indices in a row
        // that holds no restart.
        std::uint32_t run = 0;
        for (std::uint32_t k = draw.first_index; k < draw.first_index + draw.index_count; ++k) {
            if (list[k] == strip_restart_index) {
                run = 0;
                continue;
            }
            // The first two indices after a start or a restart complete no triangle, so counting
            // them keeps a triangle from joining two bands.
            if (++run < 3) continue;
            // The triangle's cell: its smallest sample's band and smallest column.
            const std::uint32_t corners[3] = {list[k - 2], list[k - 1], list[k]};
            // A strip triangle touches both rows of its band, so its smallest index lies in the
            // upper one. With 3 columns, indices 3, 1, 4 give row 1 / 3 = 0 and columns 0, 1, 1,
            // hence cell (0, 0).
            const std::uint32_t band = first_band + *std::min_element(corners, corners + 3) / layout.columns;
            std::uint32_t column = layout.columns;
            for (const std::uint32_t corner : corners) column = std::min(column, corner % layout.columns);
            EXPECT_LT(std::uint64_t(draw.base_vertex) + *std::max_element(corners, corners + 3),
                      std::uint64_t(buffer_row_count(layout, draw.buffer)) * layout.columns);
            // Both triangles of a cell insert the same pair, so the set ends with one entry for
            // each cell covered, however often it is drawn.
            cells.insert({band, column});
        }
    }
    return cells;
}

// Plans the draws twice over: once for everything, then for 41 views. Each time the strips are
// walked back into cells, which are compared with what the chunks' boxes call for.
TEST(TerrainDraws, CoverExactlyTheChunksThatMayBeSeenAndEveryBandWhenAllAreAsked) {
    struct Case {
        const char* name;
        std::uint32_t rows, columns;
    };
    const Case cases[] = {
        {"wider than deep, several chunks", 300, 1100},
        {"deeper than wide, one chunk a band", 900, 40},
        {"a narrow strip of many bands a list", 2000, 3},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeightMap map = hills(c.rows, c.columns);
        const TerrainChunks chunks = terrain_chunks(map);
        const TerrainLayout& layout = chunks.layout;
        std::vector<TerrainDraw> draws;
        std::uint64_t triangles = 0;
        plan_terrain_draws(chunks, glm::mat4(1.0f), DrawExtent::everything, &draws, &triangles);
        // Asking for everything gives one draw a band, with no merging across bands. For 300 rows
        // of 1100 columns that is 299 draws and 2 * 299 * 1099 = 657202 triangles.
        ASSERT_EQ(draws.size(), layout.bands);
        EXPECT_EQ(triangles, 2ull * layout.bands * (layout.columns - 1));
        EXPECT_EQ(drawn_cells(layout, draws).size(), std::size_t(layout.bands) * (layout.columns - 1));

        // The generator runs on from case to case, so each terrain gets views of its own. Cutting
        // them to 40 limits the cost of the cell-by-cell comparison.
        std::vector<glm::mat4> course = views(&random);
        course.resize(40);
        course.push_back(perspective(0.78f, 1.7f, 50.0f, 5000.0f) * default_view);
        for (const glm::mat4& pvm : course) {
            triangles = 0;
            // The same vector is passed again without being cleared, so the checks rely on the
            // planner replacing its old contents. The triangle count is reset just above, which
            // makes its check hold whether the planner sets the total or adds to it.
            plan_terrain_draws(chunks, pvm, DrawExtent::in_view, &draws, &triangles);
            const auto cells = drawn_cells(layout, draws);
            // Cells are held once in the set, so a cell drawn and counted twice would break this
            // equality.
            EXPECT_EQ(triangles, 2 * cells.size());
            const SidePlanes planes = side_planes(pvm);
            for (std::uint32_t band = 0; band < layout.bands; ++band) {
                for (std::uint32_t k = 0; k < layout.chunks_across; ++k) {
                    HeightRange heights = chunks.row_chunks[std::size_t(band) * layout.chunks_across + k];
                    const HeightRange& next = chunks.row_chunks[std::size_t(band + 1) * layout.chunks_across + k];
                    // A band's surface lies between two rows of samples, so its height range is
                    // the union of both. Using one row alone would give a box that cuts off
                    // slopes.
                    heights.low = std::min(heights.low, next.low);
                    heights.high = std::max(heights.high, next.high);
                    const std::uint32_t first = k * chunk_cells;
                    // Chunks are 256 cells wide except perhaps the last. With 1100 columns the
                    // fifth starts at 1024 and ends at sample 1099, the right edge of the last
                    // cell, which is why the loop over columns below stops short of it.
                    const std::uint32_t last = std::min(first + chunk_cells, layout.columns - 1);
                    const glm::dvec3 low(map.scale.x * float(first) - chunks.half_width, heights.low,
                                         map.scale.z * float(band) - chunks.half_depth);
                    const glm::dvec3 high(map.scale.x * float(last) - chunks.half_width, heights.high,
                                          map.scale.z * float(band + 1) - chunks.half_depth);
                    // The comparison is exact in both directions: a cell of a kept chunk must be
                    // drawn and one of a rejected chunk must not. The box therefore has to match
                    // the planner's, as a differently rounded one could fall on the other side of
                    // a plane.
                    const bool seen = box_may_be_seen(planes, low, high);
                    for (std::uint32_t column = first; column < last; ++column) {
                        ASSERT_EQ(cells.count({band, column}), seen ? 1u : 0u)
                            << "band " << band << " column " << column;
                    }
                }
            }
        }
    }
}

TEST(TerrainDraws, MergeWholeBandsOfOneBufferUpToTheList) {
    const HeightMap map = hills(50, 3);
    TerrainChunks chunks = terrain_chunks(map);
    // Buffers of 8 bands: merges stop at a buffer's end as at the list's.
    chunks.layout = terrain_layout(map.rows, map.columns, 9 * 3 * vertex_bytes);
    ASSERT_EQ(chunks.layout.bands_per_buffer, 8u);
    std::vector<TerrainDraw> draws;
    // Far above, looking down on the whole terrain.
    const glm::mat4 pvm = perspective(1.5f, 1.7f, 50.0f, 5000.0f) *
                          glm::lookAt(glm::vec3(0.0f, 3000.0f, 0.0f), glm::vec3(0.0f), glm::vec3(0, 0, -1));
    plan_terrain_draws(chunks, pvm, DrawExtent::in_view, &draws);
    ASSERT_EQ(draws.size(), 7u); // 49 bands in buffers of 8
    for (std::size_t i = 0; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(draws[i].buffer, i);
        EXPECT_EQ(draws[i].first_index, 0u);
        EXPECT_EQ(draws[i].base_vertex, 0);
        // Six buffers hold 8 bands and the last holds the one left over. A band of 3 columns takes
        // 7 entries with its restart, so the draws have 55 indices and the last has 6.
        const std::uint32_t bands = std::min(8u, 49u - 8u * std::uint32_t(i));
        EXPECT_EQ(draws[i].index_count, bands * 7 - 1);
    }
}

// Resolves a cell's two triangles through the draw, the list and the buffer back to grid samples,
// and compares them with the corners that get_triangles reports for the same cell.
TEST(CellDraw, NamesTheCellsTrianglesInItsChunksStripOfItsBuffer) {
    const HeightMap map = hills(40, 700);
    // Small buffers, so that cells lie in several.
    const TerrainLayout layout = terrain_layout(map.rows, map.columns, 5 * 700 * vertex_bytes);
    ASSERT_GT(layout.buffers, 5u);
    const std::vector<std::uint16_t> list = terrain_index_list(layout);
    // The cells sit on borders. With 4 bands a buffer and 256 cells a chunk, (255, 3) ends both
    // the first buffer and the first chunk and (256, 4) begins the next of each; (511, 20) and
    // (512, 21) lie on either side of another chunk's edge, and (698, 38) is the last cell.
    for (const glm::uvec2 cell : {glm::uvec2(0, 0), glm::uvec2(255, 3), glm::uvec2(256, 4), glm::uvec2(698, 38),
                                  glm::uvec2(511, 20), glm::uvec2(512, 21)}) {
        SCOPED_TRACE("cell (" + std::to_string(cell.x) + ", " + std::to_string(cell.y) + ")");
        std::int32_t strip_triangle = -1;
        const TerrainDraw draw = cell_draw(layout, cell, &strip_triangle);
        Primitives::Triangle halves[2];
        map.get_triangles(cell, &halves[0], &halves[1]);
        for (int t = 0; t < 2; ++t) {
            // Triangle n of a strip uses indices n to n + 2, so the draw must hold at least n + 3
            // of them.
            ASSERT_LE(std::uint32_t(strip_triangle + t + 3), draw.index_count);
            std::set<std::pair<std::uint32_t, std::uint32_t>> corners;
            for (int k = 0; k < 3; ++k) {
                // Adds up the three offsets: the buffer's first sample, the draw's base and the
                // list's entry. For cell (256, 4) of 700 columns the buffer starts at 4 * 700 =
                // 2800; a further 256 gives sample 3056, which is column 256 of row 4.
                const std::uint32_t sample = buffer_first_row(layout, draw.buffer) * map.columns +
                                             std::uint32_t(draw.base_vertex) +
                                             list[draw.first_index + std::uint32_t(strip_triangle + t + k)];
                corners.insert({sample % map.columns, sample / map.columns});
            }
            std::set<std::pair<std::uint32_t, std::uint32_t>> expected;
            for (const glm::vec3& p : {halves[t].p0, halves[t].p1, halves[t].p2}) {
                // Converting a position back to an index may land just beside a whole number, so
                // it is rounded; plain truncation could turn 255.9999 into 255. Corners are
                // compared as sets, which leaves their order unchecked.
                expected.insert({std::uint32_t(std::lround(map.x_to_index(p.x))),
                                 std::uint32_t(std::lround(map.z_to_index(p.z)))});
            }
            EXPECT_EQ(corners, expected) << "triangle " << t;
        }
    }
}

// ------------------------------------------------------------ deferred vertices

TEST(DeferredVertices, AreWrittenAsTheReaderBuildsThemRowRangeByRowRange) {
    // Five rows of seven samples, small enough to try all row ranges. The text is read twice, once
    // with the vertices held in the mesh and once with them deferred, and the held ones serve as
    // the reference.
    const std::string text = "h 5 7 0 0 1 1 1 0 0 1\n"
                             "1 2 3 4 5 6 7\n-2 0 9 1 1 1 1\n3 3 3 3 3 3 3\n0 0 0 8 0 0 0\n4 5 6 7 8 9 10\n";
    Scene held;
    Primitives::parse_SDL_text(text, "map.sdl", &held.height_map, &held.meshes);
    Scene deferred;
    Primitives::SceneLoading loading;
    loading.defer_vertices = true;
    Primitives::parse_SDL_text(text, "map.sdl", &deferred.height_map, &deferred.meshes, loading);
    ASSERT_EQ(deferred.meshes.size(), 1u);
    const Primitives::Mesh& mesh = deferred.meshes[0];
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_EQ(mesh.deferred_vertices, 35u);
    EXPECT_EQ(mesh.indices, held.meshes[0].indices);
    EXPECT_TRUE(mesh_fits_grid(mesh, deferred.height_map));
    for (std::uint32_t first = 0; first < 5; ++first) {
        // Includes empty ranges and ranges that begin or end inside the grid. Those must give the
        // same vertices as the whole, since a terrain split into buffers is written in such pieces
        // and border rows are written twice.
        for (std::uint32_t count = 0; first + count <= 5; ++count) {
            SCOPED_TRACE("rows " + std::to_string(first) + " + " + std::to_string(count));
            std::vector<Primitives::VertexPair> written(std::size_t(count) * 7);
            Primitives::write_terrain_vertices(deferred.height_map, mesh.colours, first, count, written.data());
            const auto from = held.meshes[0].vertices.begin() + std::ptrdiff_t(first) * 7;
            EXPECT_TRUE(std::equal(written.begin(), written.end(), from));
        }
    }
}

TEST(SceneLoading, ReportsProgressThatRisesToOne) {
    // 600000 samples of four or five characters make nearly 3 million bytes, enough for the reader
    // to report several times on the way.
    std::string text = "h 3000 200 0 0 0 1 1 1 1 1\n";
    for (int j = 0; j < 3000; ++j) {
        for (int i = 0; i < 200; ++i) text += std::to_string((i * j) % 97) + ".5 ";
        text += "\n";
    }
    Scene scene;
    std::vector<double> shares;
    Primitives::SceneLoading loading;
    loading.progress = [&shares](double share) { shares.push_back(share); };
    Primitives::parse_SDL_text(text, "map.sdl", &scene.height_map, &scene.meshes, loading);
    ASSERT_GE(shares.size(), 3u) << "a text of several MiB reports as it goes";
    // Sorted order allows a share to be repeated but not to fall back, and the last must be
    // exactly 1.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GE(shares.front(), 0.0);
    EXPECT_EQ(shares.back(), 1.0);
}

TEST(SceneLoading, EndsWhenTheProgressCallbackThrows) {
    std::string text = "h 2000 40 0 0 0 1 1 1 1 1\n";
    // The rows hold nothing but spaces, so the heights promised by the header are missing. Since
    // only GivenUp is accepted below, the first progress report has to come before any complaint
    // about them.
    for (int j = 0; j < 2000; ++j) text += std::string(40 * 6, ' ') + "\n";
    // Unrelated to std::exception, so a handler for that type in the reader could not swallow it
    // or turn it into another error.
    struct GivenUp {};
    Scene scene;
    Primitives::SceneLoading loading;
    loading.progress = [](double) { throw GivenUp{}; };
    EXPECT_THROW(Primitives::parse_SDL_text(text, "map.sdl", &scene.height_map, &scene.meshes, loading), GivenUp);
    // The mesh must not be added before loading is complete, so a caller that gives up finds no
    // half-built one in its list.
    EXPECT_TRUE(scene.meshes.empty());
}

} // namespace
