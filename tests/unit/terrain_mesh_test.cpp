// The terrain mesh, built through the scene reader from inline records: vertex
// positions and colours, the one-band strip, the box's x and z extents, and
// what appending does to the mesh array.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/Primitives.h"
#include "test_support/terrain.h"

namespace {

using glm::uvec2;
using glm::vec3;
using glm::vec4;
using Primitives::HeightMap;
using Primitives::Mesh;
using Primitives::Triangle;


using test_support::Loaded;
using test_support::load;

// One height line of the given count, every value the same.
std::string repeated_line(std::size_t count, const char* value) {
    // Every value is followed by a space, the last one included: a count of 3 with "1" gives "1 1
    // 1 " and a newline, and a count of 0 gives a bare newline.
    std::string line;
    for (std::size_t k = 0; k < count; ++k) {
        line += value;
        line += ' ';
    }
    line += '\n';
    return line;
}

// Exact comparison, for results that floats hold without rounding. Using EXPECT rather than ASSERT
// lets all four components be reported from one run.
void expect_vec4_eq(const vec4& actual, const vec4& expected) {
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE("component " + std::to_string(c));
        EXPECT_EQ(actual[c], expected[c]);
    }
}

// For blends whose inputs, such as 0.2 or 0.6, have no exact float form; the tolerance is absolute
// and applies to each component alone.
void expect_vec4_near(const vec4& actual, const vec4& expected, float tolerance) {
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE("component " + std::to_string(c));
        EXPECT_NEAR(actual[c], expected[c], tolerance);
    }
}

TEST(TerrainMesh, TwoByTwoGridAtScaleTwo) {
    // h00 = 1, h10 = 2, h01 = 3, h11 = 4.
    const Loaded loaded = load("h 2 2 0 0 0 1 1 1 1 1\n1 2\n3 4\n", vec3(2.0f, 1.0f, 2.0f));
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const Mesh& mesh = loaded.meshes[0];
    EXPECT_EQ(mesh.mode, 5u);
    // The strip pairs column i of one row with column i of the next, i + 2 here: 0 and 2, then 1
    // and 3.
    EXPECT_EQ(mesh.indices, (std::vector<std::uint16_t>{0, 2, 1, 3}));
    ASSERT_EQ(mesh.vertices.size(), 4u);
    // The grid is centred on the origin: with 2 samples and a step of 2, x and z are (0 - 0.5) * 2
    // = -1 and (1 - 0.5) * 2 = 1. Columns advance first, so h10 = 2 lands at x = 1, z = -1.
    const vec4 positions[] = {vec4(-1, 1, -1, 1), vec4(1, 2, -1, 1), vec4(-1, 3, 1, 1), vec4(1, 4, 1, 1)};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE("vertex " + std::to_string(k));
        expect_vec4_eq(mesh.vertices[k].first, positions[k]);
    }
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(mesh.model[c][r], c == r ? 1.0f : 0.0f) << "model column " << c << " row " << r;
        }
    }
    // The least height is 1, yet the box starts at y = 0: its floor does not rise to the lowest
    // sample.
    EXPECT_EQ(loaded.map.bounds_min, vec3(-1.0f, 0.0f, -1.0f));
    EXPECT_EQ(loaded.map.bounds_max, vec3(1.0f, 4.0f, 1.0f));
}

// Distinct heights 1 to 12 in reading order make y identify the sample, so a transposed or
// reversed grid cannot pass. Rows and columns differ in number for the same reason.
TEST(TerrainMesh, VerticesFollowTheSamplesRowByRow) {
    // 4 columns and 3 rows at the program's scale; every height distinct.
    const Loaded loaded = load("h 3 4 0 0 0 1 1 1 1 1\n"
                               "1 2 3 4\n"
                               "5 6 7 8\n"
                               "9 10 11 12\n",
                               terrain_scale);
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const HeightMap& map = loaded.map;
    const Mesh& mesh = loaded.meshes[0];
    EXPECT_EQ(mesh.indices, (std::vector<std::uint16_t>{0, 4, 1, 5, 2, 6, 3, 7}));
    ASSERT_EQ(mesh.vertices.size(), 12u);
    // One millionth of four grid steps, a little more than the grid's widest extent of three
    // steps, which leaves room for float rounding in the centred positions.
    const float tolerance = 1e-6f * 4.0f * terrain_grid_step;
    for (std::uint32_t k = 0; k < 12; ++k) {
        SCOPED_TRACE("vertex " + std::to_string(k));
        const vec4& p = mesh.vertices[k].first;
        // The remainder by 4 is the column and the quotient is the row: vertex 6 is column 2, row
        // 1, and holds height 7.
        EXPECT_NEAR(p.x, map.index_to_x(static_cast<float>(k % 4)), tolerance);
        EXPECT_EQ(p.y, static_cast<float>(k + 1));
        EXPECT_NEAR(p.z, map.index_to_z(static_cast<float>(k / 4)), tolerance);
        EXPECT_EQ(p.w, 1.0f);
    }
    // The box spans the outermost samples; the first sample sits on its corner.
    EXPECT_EQ(map.bounds_min.x, -map.bounds_max.x);
    EXPECT_EQ(map.bounds_min.z, -map.bounds_max.z);
    // Four columns span three steps and three rows span two, so the half extents are 1.5 steps and
    // 1 step.
    EXPECT_NEAR(map.bounds_max.x, 1.5f * terrain_grid_step, tolerance);
    EXPECT_NEAR(map.bounds_max.z, terrain_grid_step, tolerance);
    EXPECT_EQ(mesh.vertices[0].first.x, map.bounds_min.x);
    EXPECT_EQ(mesh.vertices[0].first.z, map.bounds_min.z);
    EXPECT_EQ(map.bounds_min.y, 0.0f);
    EXPECT_EQ(map.bounds_max.y, 12.0f);
}

// Drawing three indices from t = 0 or 1 with base vertex ix + iz * columns
// must give the corners of the first or second triangle of cell (ix, iz); the
// whole band, drawn as a strip, must be counter-clockwise seen from above.
TEST(TerrainMesh, StripTrianglesAreTheCellTriangles) {
    // Unequal x and z scales and uneven heights make a swapped axis or the wrong cell diagonal
    // show up as a corner that does not match.
    const Loaded loaded = load("h 3 4 0 0 0 1 1 1 1 1\n"
                               "3 1 4 1\n"
                               "5 9 2 6\n"
                               "5 3 5 8\n",
                               vec3(2.0f, 1.0f, 0.5f));
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const HeightMap& map = loaded.map;
    const Mesh& mesh = loaded.meshes[0];
    const std::uint32_t columns = map.columns;
    ASSERT_EQ(mesh.indices.size(), 2u * columns);

    // The checked at() turns an index past the vertices into an exception instead of a stray read.
    // Only the position is used; the colour is the pair's second member.
    auto position = [&](std::uint32_t vertex) { return vec3(mesh.vertices.at(vertex).first); };
    // Compares corners regardless of order, since winding is tested separately below. Looking up
    // only the expected corners is enough: the three are distinct, at least 0.5 apart against a
    // tolerance of 1e-5, so each must match a different drawn vertex.
    auto same_corners = [](const vec3 (&drawn)[3], const Triangle& tri) {
        const vec3 corners[3] = {tri.p0, tri.p1, tri.p2};
        for (const vec3& corner : corners) {
            bool found = false;
            for (const vec3& d : drawn) {
                found = found || glm::length(d - corner) < 1e-5f;
            }
            if (!found) {
                return false;
            }
        }
        return true;
    };

    // Cells number one fewer than samples in each direction, here 3 by 2. Adding 1 on the left,
    // rather than subtracting on the right, keeps the unsigned bound from wrapping at a count of
    // 0.
    for (std::uint32_t iz = 0; iz + 1 < map.rows; ++iz) {
        for (std::uint32_t ix = 0; ix + 1 < columns; ++ix) {
            SCOPED_TRACE("cell " + std::to_string(ix) + ", " + std::to_string(iz));
            Triangle first;
            Triangle second;
            map.get_triangles(uvec2(ix, iz), &first, &second);
            // For cell (1, 1) the base is 1 + 1 * 4 = 5. Indices 0, 4, 1 then draw vertices 5, 9,
            // 6, and indices 4, 1, 5 draw 9, 6, 10: the two halves of that cell.
            const std::uint32_t base = ix + iz * columns;
            const Triangle* expected[2] = {&first, &second};
            for (std::uint32_t t = 0; t < 2; ++t) {
                SCOPED_TRACE(t == 0 ? "first" : "second");
                const vec3 drawn[3] = {position(base + mesh.indices[t]), position(base + mesh.indices[t + 1]),
                                       position(base + mesh.indices[t + 2])};
                EXPECT_TRUE(same_corners(drawn, *expected[t]));
            }
        }
    }

    // As a strip every odd triangle is drawn with its first two corners swapped.
    for (std::uint32_t band = 0; band + 1 < map.rows; ++band) {
        // Eight indices make six strip triangles, two for each of the band's three cells. The same
        // index list serves both bands, shifted by a whole row of vertices.
        for (std::size_t k = 0; k + 2 < mesh.indices.size(); ++k) {
            SCOPED_TRACE("band " + std::to_string(band) + " strip triangle " + std::to_string(k));
            const std::uint32_t base = band * columns;
            vec3 a = position(base + mesh.indices[k]);
            vec3 b = position(base + mesh.indices[k + 1]);
            const vec3 c = position(base + mesh.indices[k + 2]);
            // For k = 1 the indices 4, 1, 5 are taken as 1, 4, 5; without the swap the cross
            // product would point down for every odd triangle.
            if (k % 2 == 1) {
                std::swap(a, b);
            }
            // The y component of the cross product depends only on x and z, so the uneven heights
            // cannot change its sign. With cells of 2 by 0.5 it comes to about 1 for every
            // triangle.
            EXPECT_GT(glm::cross(b - a, c - a).y, 0.0f);
        }
    }
}

TEST(TerrainMesh, ColourBlendsFromLowAtZeroToHighAtTheTop) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t vertex;
        vec4 colour;
        float tolerance; // 0: exact
    };
    // Each header gives rows, columns, the low colour and the high colour. The blend is low +
    // (high - low) * height / greatest height: for 2.5 of 10, red is 0.2 + 0.8 * 0.25 = 0.4 and
    // green is 0.4 - 0.4 * 0.25 = 0.3. In the last case 2 / 8 gives 1, whereas measuring from the
    // least height would give (2 - 1) / 7.
    const Case cases[] = {
        {"height 0 is the low colour", "h 1 3 0 0 0 1 1 1 1 1\n0 5 10\n", 0, vec4(0, 0, 0, 1), 0.0f},
        {"height 5 of 10 is halfway", "h 1 3 0 0 0 1 1 1 1 1\n0 5 10\n", 1, vec4(0.5f, 0.5f, 0.5f, 1), 0.0f},
        {"the top is the high colour", "h 1 3 0 0 0 1 1 1 1 1\n0 5 10\n", 2, vec4(1, 1, 1, 1), 0.0f},
        {"below 0 extrapolates beyond the low colour", "h 1 3 0 0 0 1 1 1 1 1\n-5 0 10\n", 0,
         vec4(-0.5f, -0.5f, -0.5f, 1), 0.0f},
        {"per component, alpha too", "h 1 2 0.2 0.4 0.6 1 1 0 0.5 0.5\n2.5 10\n", 0,
         vec4(0.4f, 0.3f, 0.575f, 0.875f), 1e-6f},
        {"a quarter of the way up", "h 1 2 0.2 0.4 0.6 1 1 0 0.5 0.5\n2.5 10\n", 1, vec4(1, 0, 0.5f, 0.5f),
         1e-6f},
        {"the span is the greatest height: 2 of 8 is a quarter", "h 1 3 0 0 0 0 4 4 4 4\n8 2 1\n", 1, vec4(1, 1, 1, 1),
         0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.text, vec3(1.0f));
        ASSERT_EQ(loaded.meshes.size(), 1u);
        const vec4& colour = loaded.meshes[0].vertices.at(c.vertex).second;
        // The tolerance is a stored literal, never computed, so comparing it with zero is a
        // reliable switch to the exact check.
        if (c.tolerance == 0.0f) {
            expect_vec4_eq(colour, c.colour);
        } else {
            expect_vec4_near(colour, c.colour, c.tolerance);
        }
    }
}

TEST(TerrainMesh, NoHeightAboveZeroColoursEveryVertexLow) {
    // No span to blend over: bounds_max.y is 0 or, with only negative
    // heights, still the running maximum's start just below 0.
    const char* cases[] = {
        "h 2 2 0.1 0.2 0.3 0.4 0.9 0.8 0.7 0.6\n0 0\n0 0\n",
        "h 1 3 0.1 0.2 0.3 0.4 0.9 0.8 0.7 0.6\n-3 -1 -2\n",
        "h 1 2 0.1 0.2 0.3 0.4 0.9 0.8 0.7 0.6\n0 -3\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const Loaded loaded = load(text, vec3(1.0f));
        ASSERT_EQ(loaded.meshes.size(), 1u);
        // Without this, a mesh with no vertices would skip the loop below and pass without
        // checking a colour.
        ASSERT_FALSE(loaded.meshes[0].vertices.empty());
        for (const auto& vertex : loaded.meshes[0].vertices) {
            expect_vec4_eq(vertex.second, vec4(0.1f, 0.2f, 0.3f, 0.4f));
        }
    }
}

TEST(TerrainMesh, OverflowingBlendFallsBackToAnEndColour) {
    // high - low overflows to infinity; a blend is then replaced by the low
    // colour below 0 and by the high colour otherwise, never left infinite.
    const Loaded loaded = load("h 1 3 -3e38 -3e38 -3e38 -3e38 3e38 3e38 3e38 3e38\n-1 5 10\n", vec3(1.0f));
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const auto& vertices = loaded.meshes[0].vertices;
    ASSERT_EQ(vertices.size(), 3u);
    expect_vec4_eq(vertices[0].second, vec4(-3e38f));
    expect_vec4_eq(vertices[1].second, vec4(3e38f));
    expect_vec4_eq(vertices[2].second, vec4(3e38f));
}

TEST(TerrainMesh, EmptyDimensions) {
    // The count minus one is formed in floating point: a zero count gives a
    // box extent of minus half a step, not a wrapped unsigned count.
    {
        SCOPED_TRACE("rows 0");
        const Loaded loaded = load("h 0 3\n", vec3(2.0f, 1.0f, 2.0f));
        ASSERT_EQ(loaded.meshes.size(), 1u);
        EXPECT_TRUE(loaded.meshes[0].vertices.empty());
        // The index list depends on the column count alone, so three columns yield a full strip
        // even with no rows and no vertices.
        EXPECT_EQ(loaded.meshes[0].indices, (std::vector<std::uint16_t>{0, 3, 1, 4, 2, 5}));
        EXPECT_EQ(loaded.map.bounds_min.x, -2.0f);
        EXPECT_EQ(loaded.map.bounds_max.x, 2.0f);
        // The half extent is (0 - 1) * 2 / 2 = -1, which leaves the minimum above the maximum: the
        // box is inverted along z while x keeps its normal -2 to 2.
        EXPECT_EQ(loaded.map.bounds_min.z, 1.0f);
        EXPECT_EQ(loaded.map.bounds_max.z, -1.0f);
    }
    {
        SCOPED_TRACE("columns 0");
        // The two empty lines stand for two rows of no heights. With no columns there is nothing
        // to pair, so the index list is empty too.
        const Loaded loaded = load("h 2 0\n\n\n", vec3(2.0f, 1.0f, 2.0f));
        ASSERT_EQ(loaded.meshes.size(), 1u);
        EXPECT_TRUE(loaded.meshes[0].vertices.empty());
        EXPECT_TRUE(loaded.meshes[0].indices.empty());
        EXPECT_EQ(loaded.map.bounds_min.x, 1.0f);
        EXPECT_EQ(loaded.map.bounds_max.x, -1.0f);
        EXPECT_EQ(loaded.map.bounds_min.z, -1.0f);
        EXPECT_EQ(loaded.map.bounds_max.z, 1.0f);
    }
}

TEST(TerrainMesh, WidestRowStillFitsSixteenBitIndices) {
    // The strip's largest index is 2 * columns - 1, which is 65535 here, the most a 16-bit index
    // can hold; one more column would need 65537.
    const std::uint32_t columns = 32768;
    const Loaded loaded = load("h 2 32768 0 0 0 1 1 1 1 1\n" + repeated_line(columns, "1") + repeated_line(columns, "2"),
                               vec3(1.0f));
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const Mesh& mesh = loaded.meshes[0];
    EXPECT_EQ(mesh.vertices.size(), 2u * columns);
    ASSERT_EQ(mesh.indices.size(), 2u * columns);
    for (std::uint32_t i = 0; i < columns; ++i) {
        // Stops at the first wrong pair, so that a systematic error does not report up to 32768
        // failures.
        if (mesh.indices[2 * i] != i || mesh.indices[2 * i + 1] != i + columns) {
            ADD_FAILURE() << "indices " << 2 * i << " and " << 2 * i + 1 << " are " << mesh.indices[2 * i] << ", "
                          << mesh.indices[2 * i + 1];
            break;
        }
    }
    EXPECT_EQ(mesh.indices.back(), 65535u);
}

TEST(TerrainMesh, RowOfMoreThan32768ColumnsIsRejected) {
    // A single row is enough: the limit is on the width of a row, whatever the number of rows or
    // vertices.
    const std::string text = "h 1 32769 0 0 0 1 1 1 1 1\n" + repeated_line(32769, "1");
    HeightMap map;
    map.scale = vec3(1.0f);
    std::vector<Mesh> meshes;
    try {
        Primitives::parse_SDL_text(text, "scene.sdl", &map, &meshes);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "scene.sdl:1: 32769 columns is more than the 32768 a terrain row can hold");
    }
    // A rejected terrain must leave the caller's array as it was, with no half-built mesh
    // appended.
    EXPECT_TRUE(meshes.empty());
}

TEST(TerrainMesh, MoreVerticesThanSixteenBitsCanIndex) {
    // 400 rows of 200: 80000 vertices, reached through the base vertex.
    std::string text = "h 400 200 0 0 0 1 1 1 1 1\n";
    // Only the last row has height 7, so the final vertex can be told from those of earlier rows.
    for (int row = 0; row < 400; ++row) {
        text += repeated_line(200, row == 399 ? "7" : "3");
    }
    const Loaded loaded = load(text, vec3(1.0f));
    ASSERT_EQ(loaded.meshes.size(), 1u);
    const Mesh& mesh = loaded.meshes[0];
    ASSERT_EQ(mesh.vertices.size(), 80000u);
    // Two indices for each of the 200 columns, however many rows there are. The largest is 399;
    // rows further down are reached by the base vertex, not by larger indices.
    EXPECT_EQ(mesh.indices.size(), 400u);
    const vec4& last = mesh.vertices.back().first;
    EXPECT_EQ(last, vec4(loaded.map.bounds_max.x, 7.0f, loaded.map.bounds_max.z, 1.0f));
    // With a step of 1 the half extents are (200 - 1) / 2 = 99.5 and (400 - 1) / 2 = 199.5.
    EXPECT_EQ(loaded.map.bounds_max.x, 99.5f);
    EXPECT_EQ(loaded.map.bounds_max.z, 199.5f);
}

TEST(TerrainMesh, AppendingKeepsTheEarlierMeshFirst) {
    Mesh earlier;
    // Mode, indices and model all differ from what a terrain mesh gets, so overwriting any of them
    // would be noticed.
    earlier.mode = 4;
    earlier.indices = {7, 8, 9};
    earlier.vertices = {{vec4(1, 2, 3, 1), vec4(0.5f)}};
    earlier.model = glm::mat4(2.0f);

    HeightMap map;
    map.scale = vec3(1.0f);
    std::vector<Mesh> meshes;
    meshes.push_back(earlier);
    Primitives::parse_SDL_text("h 1 2 0 0 0 1 1 1 1 1\n4 8\n", "scene.sdl", &map, &meshes);

    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes[0].mode, 4u);
    EXPECT_EQ(meshes[0].indices, earlier.indices);
    ASSERT_EQ(meshes[0].vertices.size(), 1u);
    EXPECT_EQ(meshes[0].vertices[0], earlier.vertices[0]);
    EXPECT_EQ(meshes[0].model, earlier.model);
    EXPECT_EQ(meshes[1].mode, 5u);
    EXPECT_EQ(meshes[1].vertices.size(), 2u);
    // Indices count from the new mesh's own first vertex, not from the end of the earlier mesh.
    // They again follow the two columns only, so a single row has the same list as the 2 by 2
    // grid.
    EXPECT_EQ(meshes[1].indices, (std::vector<std::uint16_t>{0, 2, 1, 3}));
}

} // namespace
