// What the draw passes decide without GL: how many bands a mesh gets, which
// mesh is the terrain, the one draw of the highlight, and the matrix both
// passes upload.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/draw_plan.h"

namespace {

using Primitives::HeightMap;
using Primitives::Mesh;

HeightMap grid(std::uint32_t rows, std::uint32_t columns) {
    HeightMap map;
    map.rows = rows;
    map.columns = columns;
    map.heights.assign(std::size_t{rows} * columns, 1.0f);
    map.scale = terrain_scale;
    return map;
}

// The shape of a terrain mesh of the grid: a vertex per sample and a
// one-band strip of 2 * columns indices. The contents do not matter here.
Mesh mesh_with(std::size_t vertices, std::size_t indices) {
    Mesh mesh;
    mesh.vertices.resize(vertices);
    mesh.indices.resize(indices);
    return mesh;
}

Mesh terrain_of(const HeightMap& map) {
    return mesh_with(std::size_t{map.rows} * map.columns, std::size_t{2} * map.columns);
}

TEST(BandCount, IsRowsMinusOneOnlyForAMeshBuiltFromTheGrid) {
    struct Case {
        const char* name;
        std::uint32_t rows, columns;
        Mesh mesh;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"2 x 3 grid", 2, 3, mesh_with(6, 6), 1},
        {"64 x 64 grid", 64, 64, mesh_with(4096, 128), 63},
        {"rows != columns", 5, 3, mesh_with(15, 6), 4},
        {"one row: no band", 1, 8, mesh_with(8, 16), 0},
        // rows - 1 must not wrap to four billion draw calls.
        {"no rows", 0, 8, mesh_with(0, 16), 0},
        // Nor may four billion rows of nothing issue four billion empty draws.
        {"four billion rows, no columns", 4000000000u, 0, mesh_with(0, 0), 0},
        {"one column", 6, 1, mesh_with(6, 2), 0},
        // The empty mesh a record without heights leaves ahead of the terrain.
        {"empty mesh over a loaded grid", 4, 4, mesh_with(0, 0), 0},
        {"too few vertices", 4, 4, mesh_with(15, 8), 0},
        {"too many vertices", 4, 4, mesh_with(17, 8), 0},
        {"a strip longer than one band", 4, 4, mesh_with(16, 10), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map;
        map.rows = c.rows;
        map.columns = c.columns;
        EXPECT_EQ(band_count(c.mesh, map), c.expected);
        EXPECT_EQ(mesh_fits_grid(c.mesh, map), c.expected > 0);
    }
}

TEST(TerrainMeshIndex, IsTheFirstMeshBuiltFromTheGrid) {
    const HeightMap map = grid(4, 4);
    struct Case {
        const char* name;
        std::vector<Mesh> meshes;
        std::size_t expected;
    };
    const Case cases[] = {
        {"the terrain alone", {terrain_of(map)}, 0},
        {"an empty mesh ahead of it", {mesh_with(0, 0), terrain_of(map)}, 1},
        {"two terrains: the first", {terrain_of(map), terrain_of(map)}, 0},
        {"only an empty mesh: none", {mesh_with(0, 0)}, 1},
        {"no meshes: none", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terrain_mesh_index(c.meshes, map), c.expected);
    }
}

Scene scene_with_terrain(std::uint32_t rows, std::uint32_t columns) {
    Scene scene;
    scene.height_map = grid(rows, columns);
    scene.meshes.push_back(terrain_of(scene.height_map));
    return scene;
}

TEST(HighlightDraw, RedrawsThePickedCellsBandKeepingThePickedStripTriangle) {
    struct Case {
        const char* name;
        glm::uvec2 cell;
        std::uint8_t triangle;
        std::int32_t base_vertex;
        std::int32_t strip_triangle;
    };
    // A 5-row, 7-column grid: band y starts at sample 7 y; cell x of a band
    // is strip triangles 2 x (first) and 2 x + 1 (second).
    const Case cases[] = {
        {"first triangle of the first cell", {0, 0}, 0, 0, 0},
        {"second triangle of an inner cell", {2, 1}, 1, 7, 5},
        {"first triangle of an inner cell", {4, 3}, 0, 21, 8},
        {"second triangle of the last cell", {5, 3}, 1, 21, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = scene_with_terrain(5, 7);
        scene.picked_cell = c.cell;
        scene.picked_triangle = c.triangle;
        const HighlightDraw plan = highlight_draw(scene);
        ASSERT_TRUE(plan.draw);
        EXPECT_EQ(plan.mesh, 0u);
        EXPECT_EQ(plan.base_vertex, c.base_vertex);
        EXPECT_EQ(plan.strip_triangle, c.strip_triangle);
        // The strip of 2 * 7 indices has 12 triangles, numbered from 0.
        EXPECT_LT(plan.strip_triangle, 2 * 7 - 2);
    }
}

TEST(HighlightDraw, StripTriangleHasThePickedTrianglesCorners) {
    // A real terrain mesh: the strip triangle the plan names, drawn from the
    // plan's base vertex, has the corners get_triangles gives for the pick.
    Scene scene;
    const std::string text = "h 4 5 0 0 1 1 1 0 0 1\n"
                             "1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n";
    Primitives::parse_SDL_text(text, "map.sdl", &scene.height_map, &scene.meshes);
    ASSERT_EQ(scene.meshes.size(), 1u);
    const Mesh& mesh = scene.meshes[0];
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            for (std::uint8_t t = 0; t < 2; ++t) {
                SCOPED_TRACE("cell (" + std::to_string(x) + ", " + std::to_string(y) + ") triangle " +
                             std::to_string(t));
                scene.picked_cell = glm::uvec2(x, y);
                scene.picked_triangle = t;
                const HighlightDraw plan = highlight_draw(scene);
                ASSERT_TRUE(plan.draw);
                Primitives::Triangle halves[2];
                scene.height_map.get_triangles(scene.picked_cell, &halves[0], &halves[1]);
                const Primitives::Triangle& picked = halves[t];
                for (int k = 0; k < 3; ++k) {
                    const std::size_t vertex =
                        std::size_t(plan.base_vertex) + mesh.indices[std::size_t(plan.strip_triangle) + k];
                    ASSERT_LT(vertex, mesh.vertices.size());
                    const glm::vec3 corner(mesh.vertices[vertex].first);
                    bool found = false;
                    for (const glm::vec3& p : {picked.p0, picked.p1, picked.p2}) {
                        found = found || glm::all(glm::lessThan(glm::abs(p - corner), glm::vec3(1e-4f)));
                    }
                    EXPECT_TRUE(found) << "vertex " << vertex << " is not a corner of the picked triangle";
                }
            }
        }
    }
}

// ------------------------------------------------------------ drawn matrix

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Normalised device depth of a world point under the matrix.
float ndc_depth(const glm::mat4& pvm, const glm::vec3& point) {
    const glm::vec4 clip = pvm * glm::vec4(point, 1.0f);
    return clip.z / clip.w;
}

TEST(DrawnMatrix, KeepsXYAndWBitForBitAndOrdersDepthFromNearToFar) {
    struct Case {
        const char* name;
        float fov;
        glm::mat4 view;
        glm::mat4 model;
    };
    const glm::mat4 turned = glm::mat4(glm::vec4(0.0f, 0.0f, -1.0f, 0.0f), glm::vec4(0.0f, 1.0f, 0.0f, 0.0f),
                                       glm::vec4(1.0f, 0.0f, 0.0f, 0.0f), glm::vec4(3.5f, -20.25f, -7.0f, 1.0f));
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(12.0f, 3.0f, -40.0f, 1.0f);
    const Case cases[] = {
        {"start camera", initial_fov(), default_view, glm::mat4(1.0f)},
        {"zoomed in", 0.2f, default_view, glm::mat4(1.0f)},
        {"zoomed out, turned camera", 1.9f, turned, glm::mat4(1.0f)},
        {"moved mesh", initial_fov(), default_view, moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.fov = c.fov;
        scene.view = c.view;
        scene.projection = perspective(scene.fov, scene.aspect, scene.near_plane, scene.far_plane);
        const glm::mat4 drawn = drawn_pvm(scene, c.model);
        const glm::mat4 plain = scene.projection * scene.view * c.model;
        for (int column = 0; column < 4; ++column) {
            for (const int row : {0, 1, 3}) {
                EXPECT_TRUE(same_bits(drawn[column][row], plain[column][row]))
                    << "column " << column << " row " << row << ": " << drawn[column][row] << " vs "
                    << plain[column][row];
            }
        }

        // Points ahead of the camera, from just past drawn_depth_near out to
        // far beyond the far plane: depth inside [-1, 1], growing with the
        // distance; the scene's own projection clamps all those nearer than
        // its near plane to -1.
        const glm::mat4 to_world = glm::inverse(scene.view);
        const glm::mat4 from_model = glm::inverse(c.model);
        float last = -2.0f;
        int clamped_by_scene = 0;
        for (const float distance : {1.5f, 5.0f, 20.0f, 39.0f, 49.0f, 51.0f, 400.0f, 4999.0f,
                                     5001.0f, 50000.0f}) {
            SCOPED_TRACE("distance " + std::to_string(distance));
            const glm::vec3 ahead(from_model * to_world * glm::vec4(0.3f, -0.2f, -distance, 1.0f));
            const float depth = ndc_depth(drawn, ahead);
            EXPECT_GE(depth, -1.0f);
            EXPECT_LE(depth, 1.0f);
            EXPECT_GT(depth, last);
            last = depth;
            clamped_by_scene += ndc_depth(plain, ahead) < -1.0f ? 1 : 0;
        }
        EXPECT_EQ(clamped_by_scene, 5) << "the scene's projection should put 1.5 to 49 units before its near plane";
    }
}

TEST(HighlightDraw, UsesTheTerrainMeshNotAnEmptyOneAheadOfIt) {
    Scene scene = scene_with_terrain(4, 4);
    scene.meshes.insert(scene.meshes.begin(), mesh_with(0, 0));
    scene.picked_cell = glm::uvec2(1, 2);
    scene.picked_triangle = 0;
    const HighlightDraw plan = highlight_draw(scene);
    ASSERT_TRUE(plan.draw);
    EXPECT_EQ(plan.mesh, 1u);
    EXPECT_EQ(plan.base_vertex, 8);
    EXPECT_EQ(plan.strip_triangle, 2);
}

TEST(HighlightDraw, DrawsNothingWithoutAPickATerrainOrACellOfTheGrid) {
    struct Case {
        const char* name;
        std::uint8_t triangle;
        glm::uvec2 cell;
        bool with_terrain;
    };
    const Case cases[] = {
        {"nothing picked", 2, {1, 1}, true},
        {"no terrain mesh", 0, {1, 1}, false},
        {"cell on the last column of samples", 0, {6, 1}, true},
        {"cell on the last row of samples", 1, {1, 4}, true},
        {"cell far outside", 0, {4000000000u, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = scene_with_terrain(5, 7);
        if (!c.with_terrain) {
            scene.meshes.front() = mesh_with(0, 0);
        }
        scene.picked_cell = c.cell;
        scene.picked_triangle = c.triangle;
        EXPECT_FALSE(highlight_draw(scene).draw);
    }
}

} // namespace
