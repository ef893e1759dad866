// The picker: the listed cases, a brute-force oracle over every triangle of
// the grid, a projection round trip, the walk's end on large grids, inputs
// that must neither hang nor leave the grid, the fast walk against the plain
// serial one, and the block ceilings it relies on.
#include "pick/ceilings.h"
#include "pick/large_pages.h"
#include "pick/pick.h"
#include "test_support/pick_compare.h"
#include "test_support/pick_rays.h"
#include "test_support/pick_terrains.h"
#include "test_support/serial_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

namespace {

using HeightOf = std::function<float(std::uint32_t column, std::uint32_t row)>;

// Loads a terrain through the scene file reader, so the box is the one the
// viewer gets (the mesh builder sets its x and z extents).
void load_terrain(Scene* scene, std::uint32_t rows, std::uint32_t columns, const HeightOf& height) {
    std::ostringstream text;
    text.precision(9);
    text << "h " << rows << ' ' << columns << " 0 0 0 1 1 1 1 1\n";
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            text << height(i, j) << ' ';
        }
        text << '\n';
    }
    Primitives::parse_SDL_text(text.str(), "test terrain", &scene->height_map, &scene->meshes);
    ASSERT_EQ(scene->height_map.heights.size(), std::size_t(rows) * columns);
}

// The view of a camera at eye whose world-to-eye rotation is rotation.
glm::mat4 camera_at(const glm::vec3& eye, const glm::mat4& rotation) {
    glm::mat4 view = rotation;
    view[3] = glm::vec4(-(glm::mat3(rotation) * eye), 1.0f);
    return view;
}

// Looking straight down, screen-up towards world -z. Exact 0 and 1 entries,
// so the centre pixel's ray has no x or z component at all.
glm::mat4 straight_down(const glm::vec3& eye) {
    const glm::mat4 rotation(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(0, -1, 0, 0),
                             glm::vec4(0, 0, 0, 1));
    return camera_at(eye, rotation);
}

glm::mat4 rotation_about(float angle, const glm::vec3& axis) {
    return glm::rotate(glm::mat4(1.0f), angle, axis);
}

struct Click {
    float x = 0.0f;
    float y = 0.0f;
};

// Clicks over the whole window, its four corners included.
std::vector<Click> click_lattice(int across, int down) {
    std::vector<Click> clicks;
    for (int b = 0; b < down; ++b) {
        for (int a = 0; a < across; ++a) {
            clicks.push_back({1023.0f * float(a) / float(across - 1), 599.0f * float(b) / float(down - 1)});
        }
    }
    return clicks;
}

std::string describe(const Click& click) {
    std::ostringstream out;
    out << "click (" << click.x << ", " << click.y << ")";
    return out.str();
}

// ---------------------------------------------------------------------------
// Fixed clicks from the start camera, with the viewer's scale, on a flat
// 64 x 64 terrain and a ridged 16 x 16 one, and the cell and triangle each
// picks: they pin the whole road from a pixel to a cell (camera, projection,
// ray, clip, walk, triangle test) for the viewer as it starts.

struct StartViewClick {
    const char* terrain;
    Click click;
    glm::uvec2 cell;
    std::uint8_t triangle;
};

TEST(Pick, StartViewClicksOnAFlatAndARidgedTerrainPickTheirCells) {
    const StartViewClick cases[] = {
        {"flat 64", {512, 300}, {30, 32}, 0},   {"flat 64", {192, 300}, {28, 32}, 1},
        {"flat 64", {704, 300}, {30, 32}, 1},   {"flat 64", {0, 0}, {27, 30}, 0},
        {"flat 64", {1023, 599}, {31, 33}, 0},  {"ridges 16", {512, 300}, {6, 7}, 0},
        {"ridges 16", {512, 0}, {6, 5}, 1},     {"ridges 16", {256, 150}, {4, 6}, 1},
        {"ridges 16", {700, 280}, {6, 8}, 1},   {"ridges 16", {0, 0}, {3, 6}, 0},
    };
    Scene flat;
    load_terrain(&flat, 64, 64, [](std::uint32_t, std::uint32_t) { return 10.0f; });
    Scene ridges;
    load_terrain(&ridges, 16, 16, [](std::uint32_t i, std::uint32_t j) {
        return 2.0f * float((7 * i + 3 * j) % 11);
    });
    for (const StartViewClick& c : cases) {
        SCOPED_TRACE(std::string(c.terrain) + ", " + describe(c.click));
        Scene& scene = std::string(c.terrain) == "flat 64" ? flat : ridges;
        scene.picked_cell = glm::uvec2(99, 99);
        scene.picked_triangle = no_triangle;
        pick(c.click.x, c.click.y, &scene);
        EXPECT_EQ(scene.picked_cell, c.cell);
        EXPECT_EQ(int(scene.picked_triangle), int(c.triangle));
    }
}

// ---------------------------------------------------------------------------
// The picker against a brute-force pass over every triangle of the grid.

// The ray through a pixel, built independently of the picker: the pixel's
// points on the near and far planes through the inverse of projection * view,
// in double precision.
Primitives::Ray unprojected_ray(const Scene& scene, const Click& click) {
    const glm::dmat4 inverse = glm::inverse(glm::dmat4(scene.projection) * glm::dmat4(scene.view));
    const double nx = 2.0 * click.x / window_width - 1.0;
    const double ny = 1.0 - 2.0 * click.y / window_height;
    glm::dvec4 near_point = inverse * glm::dvec4(nx, ny, -1.0, 1.0);
    glm::dvec4 far_point = inverse * glm::dvec4(nx, ny, 1.0, 1.0);
    near_point /= near_point.w;
    far_point /= far_point.w;
    const glm::dvec4 eye = glm::inverse(glm::dmat4(scene.view))[3];
    const glm::dvec3 direction = glm::normalize(glm::dvec3(far_point - near_point));
    return {glm::vec3(eye), glm::vec3(direction)};
}

struct FirstHit {
    bool found = false;
    glm::uvec2 cell{0u, 0u};
    std::uint8_t triangle = no_triangle;
    float t = std::numeric_limits<float>::infinity();
};

FirstHit first_hit_of_all(const Primitives::HeightMap& map, const Primitives::Ray& ray) {
    FirstHit best;
    for (std::uint32_t iz = 0; iz + 1 < map.rows; ++iz) {
        for (std::uint32_t ix = 0; ix + 1 < map.columns; ++ix) {
            Primitives::Triangle halves[2];
            map.get_triangles({ix, iz}, &halves[0], &halves[1]);
            for (std::uint8_t k = 0; k < 2; ++k) {
                float t = 0.0f;
                if (Primitives::ray_triangle_intersect(ray, halves[k], &t) && t > 0.0f && t < best.t) {
                    best = {true, {ix, iz}, k, t};
                }
            }
        }
    }
    return best;
}

// How far, in grid units, a hit lies from the nearest edge of its cell or
// the cell's diagonal. Two rays built two ways differ by about 1e-5 grid
// units, so hits nearer than this to a triangle's edge may go either way.
float edge_distance(const Primitives::HeightMap& map, const FirstHit& hit, const glm::vec3& point) {
    const float u = map.x_to_index(point.x) - float(hit.cell.x);
    const float v = map.z_to_index(point.z) - float(hit.cell.y);
    return std::fmin(std::fmin(std::fmin(u, 1.0f - u), std::fmin(v, 1.0f - v)), std::fabs(u + v - 1.0f));
}

struct OracleView {
    const char* name;
    glm::mat4 view;
};

std::vector<OracleView> oracle_views() {
    return {
        {"default", default_view},
        {"turned right", rotation_about(0.6f, {0, 1, 0}) * default_view},
        {"rolled, pitched up and moved",
         rotation_about(0.3f, {0, 0, 1}) * rotation_about(-0.2f, {1, 0, 0}) *
             glm::translate(default_view, glm::vec3(60.0f, 0.0f, 40.0f))},
        {"high, looking back across",
         glm::lookAt(glm::vec3(150.0f, 300.0f, -260.0f), glm::vec3(-40.0f, 0.0f, 30.0f), glm::vec3(0, 1, 0))},
        {"straight down", straight_down({23.0f, 140.0f, -31.0f})},
    };
}

struct OracleTerrain {
    const char* name;
    std::uint32_t rows;
    std::uint32_t columns;
};

// Smooth hills whose slopes (below 0.1) stay far below every ray's descent,
// so a ray meets the surface once and the walk's height test at the grid
// crossings cannot step over a hit that the brute force finds.
float smooth_hills(std::uint32_t i, std::uint32_t j) {
    return 10.0f + 5.0f * std::sin(0.21f * float(i) + 0.4f) * std::cos(0.17f * float(j) + 0.1f) +
           0.04f * float(i);
}

TEST(Pick, AgreesWithTheFirstTriangleOfAllThatTheRayMeets) {
    const OracleTerrain terrains[] = {{"37 rows x 52 columns", 37, 52}, {"61 rows x 29 columns", 61, 29}};
    for (const OracleTerrain& terrain : terrains) {
        Scene scene;
        load_terrain(&scene, terrain.rows, terrain.columns, smooth_hills);
        const Primitives::HeightMap& map = scene.height_map;
        int compared_hits = 0;
        for (const OracleView& view : oracle_views()) {
            scene.view = view.view;
            for (const Click& click : click_lattice(33, 21)) {
                SCOPED_TRACE(std::string(terrain.name) + ", " + view.name + ", " + describe(click));
                const Primitives::Ray ray = unprojected_ray(scene, click);
                const FirstHit expected = first_hit_of_all(map, ray);

                // A ray whose segment starts and ends at the same grid position
                // (a vertical ray) ends the walk before its first step: by rule
                // it picks nothing, whatever lies below.
                const Primitives::Ray segment = Primitives::clip_ray(ray, map.bounds_min, map.bounds_max);
                const glm::vec3 end = segment.origin + segment.direction;
                if (std::fabs(map.x_to_index(end.x) - map.x_to_index(segment.origin.x)) < 1e-4f &&
                    std::fabs(map.z_to_index(end.z) - map.z_to_index(segment.origin.z)) < 1e-4f) {
                    continue;
                }
                if (expected.found &&
                    edge_distance(map, expected, Primitives::get_point(ray, expected.t)) < 1e-3f) {
                    continue;
                }

                scene.picked_cell = glm::uvec2(999, 999);
                pick(click.x, click.y, &scene);
                if (expected.found) {
                    ++compared_hits;
                    EXPECT_EQ(scene.picked_cell, expected.cell);
                    EXPECT_EQ(int(scene.picked_triangle), int(expected.triangle));
                } else {
                    EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
                }
            }
        }
        // The lattice must reach the terrain in most views for the comparison to mean much.
        EXPECT_GT(compared_hits, 1000) << terrain.name;
    }
}

// A point on the surface, projected to its pixel and picked, comes back as
// its own cell and triangle.
TEST(Pick, RoundTripFromSurfacePointToPixelAndBack) {
    Scene scene;
    load_terrain(&scene, 29, 44, smooth_hills);
    const Primitives::HeightMap& map = scene.height_map;
    for (const OracleView& view : oracle_views()) {
        scene.view = view.view;
        const glm::mat4 projection_view = scene.projection * scene.view;
        int on_screen = 0;
        for (std::uint32_t iz = 0; iz + 1 < map.rows; ++iz) {
            for (std::uint32_t ix = 0; ix + 1 < map.columns; ++ix) {
                Primitives::Triangle halves[2];
                map.get_triangles({ix, iz}, &halves[0], &halves[1]);
                for (std::uint8_t k = 0; k < 2; ++k) {
                    // The centroid lies a third of a cell from every edge, far
                    // beyond any rounding of the projection.
                    const glm::vec3 point = (halves[k].p0 + halves[k].p1 + halves[k].p2) / 3.0f;
                    const glm::vec4 clip = projection_view * glm::vec4(point, 1.0f);
                    if (clip.w <= 0.0f) continue;
                    const float x = (clip.x / clip.w + 1.0f) * 0.5f * float(window_width);
                    const float y = (1.0f - clip.y / clip.w) * 0.5f * float(window_height);
                    if (!(x >= 0.0f && x < float(window_width) && y >= 0.0f && y < float(window_height))) {
                        continue;
                    }
                    ++on_screen;
                    std::ostringstream trace;
                    trace << view.name << ", cell (" << ix << ", " << iz << ") triangle " << int(k);
                    SCOPED_TRACE(trace.str());
                    pick(x, y, &scene);
                    EXPECT_EQ(scene.picked_cell, glm::uvec2(ix, iz));
                    EXPECT_EQ(int(scene.picked_triangle), int(k));
                }
            }
        }
        EXPECT_GT(on_screen, 20) << view.name;
    }
}

// ---------------------------------------------------------------------------
// The walk's end, and the cell kept inside the grid.

struct EndCase {
    const char* name;
    std::uint32_t size;
    float low;   // the height almost everywhere
    float spike; // one sample at the corner (0, 0) raises the box to this
    glm::mat4 view;
    float lowest_click = 600.0f; // clicks further down would meet the terrain
};

// Clicks around the horizon of a level camera: horizontal rays and rays that
// leave through the top or the floor after a long way across the grid.
std::vector<Click> clicks_around_the_horizon(float lowest) {
    std::vector<Click> clicks;
    for (float y : {290.0f, 297.0f, 299.5f, 300.0f, 300.5f, 303.0f, 310.0f}) {
        if (y > lowest) continue;
        for (float x = 0.0f; x < 1024.0f; x += 16.0f) clicks.push_back({x, y});
    }
    return clicks;
}

// A segment that crosses hundreds of cells ends at grid indices whose float
// steps are wider than the end tolerance, so the walk can settle a float step
// beside the end of its segment; it must still end there, with nothing picked.
TEST(Pick, WalkEndsAboveTheTerrainOnLargeGrids) {
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    const EndCase cases[] = {
        // Below-zero terrain lies under the box's floor: descending segments
        // end on it, level ones leave through a side, rising ones the top.
        {"300 x 300, from a corner inside the box", 300, -5.0f, 20.0f,
         glm::lookAt(glm::vec3(1900.0f, 10.0f, 1850.0f), glm::vec3(0.0f, 10.0f, 0.0f), up)},
        {"1000 x 1000, from a corner inside the box", 1000, -5.0f, 20.0f,
         glm::lookAt(glm::vec3(6500.0f, 10.0f, 6300.0f), glm::vec3(-500.0f, 10.0f, 0.0f), up)},
        // Low terrain under a high box, level and rising rays only: the
        // segments pass above it and leave through a side or the top.
        {"1000 x 1000, above low terrain", 1000, 1.0f, 60.0f,
         glm::lookAt(glm::vec3(-6600.0f, 30.0f, 6000.0f), glm::vec3(0.0f, 30.0f, -300.0f), up), 300.0f},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        load_terrain(&scene, c.size, c.size, [&](std::uint32_t i, std::uint32_t j) {
            return i == 0 && j == 0 ? c.spike : c.low;
        });
        scene.view = c.view;
        for (const Click& click : clicks_around_the_horizon(c.lowest_click)) {
            SCOPED_TRACE(describe(click));
            scene.picked_cell = glm::uvec2(7, 9);
            scene.picked_triangle = 1;
            pick(click.x, click.y, &scene);
            EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
            EXPECT_EQ(scene.picked_cell, glm::uvec2(7, 9));
        }
    }
}

// Rays aimed at grid vertices, found by search, along which the two
// crossings at the vertex each land a float step short of the other's line,
// so that a walk going only by its grid-line rule would turn back and forth
// there: the walk goes on through the vertex to the flat ground beyond. The
// corner spike only raises the box.
TEST(Pick, RayThroughAGridVertexWalksOnToTheTerrainBeyond) {
    struct VertexCase {
        glm::vec3 eye;
        glm::vec3 target; // a point above a grid vertex
    };
    const VertexCase cases[] = {
        {{-0x1.ad414p+5f, 0x1.0d0eb6p+5f, -0x1.805dacp+4f}, {-0x1.03ffd4p+8f, 0x1.80e3eep+3f, -0x1.03ffd4p+8f}},
        {{0x1.2a9e7ap+3f, 0x1.5b61b4p+5f, 0x1.3218fcp+8f}, {-0x1.ed5504p+7f, 0x1.ac100cp+3f, -0x1.4d551ep+7f}},
        {{0x1.f07032p+7f, 0x1.6039bcp+5f, 0x1.e818c8p+7f}, {-0x1.32aa78p+7f, 0x1.d149c6p+3f, -0x1.c5550ap+6f}},
        {{0x1.18e91p+8f, 0x1.5fd01ap+5f, 0x1.3416dep+8f}, {-0x1.faaa56p+6f, 0x1.0c8fbp+4f, -0x1.aaaa64p+2f}},
    };
    Scene scene;
    load_terrain(&scene, 64, 64, [](std::uint32_t i, std::uint32_t j) { return i == 0 && j == 0 ? 100.0f : 0.0f; });
    const Click centre{512.0f, 300.0f};
    for (const VertexCase& c : cases) {
        SCOPED_TRACE(describe(centre) + " looking from (" + std::to_string(c.eye.x) + ", " +
                     std::to_string(c.eye.y) + ", " + std::to_string(c.eye.z) + ")");
        scene.view = glm::lookAt(c.eye, c.target, glm::vec3(0.0f, 1.0f, 0.0f));
        const FirstHit expected = first_hit_of_all(scene.height_map, unprojected_ray(scene, centre));
        ASSERT_TRUE(expected.found);
        scene.picked_cell = glm::uvec2(999, 999);
        pick(centre.x, centre.y, &scene);
        EXPECT_EQ(int(scene.picked_triangle), int(expected.triangle));
        EXPECT_EQ(scene.picked_cell, expected.cell);
    }
}

// A camera exactly above the box's +x face, looking along -z, clicked on the
// centre column: the segment runs along the grid's last column line. The cell
// is the last one beside that line, never one outside the grid.
TEST(Pick, SegmentAlongTheLastGridLineKeepsTheCellInside) {
    Scene scene;
    load_terrain(&scene, 20, 24, [](std::uint32_t, std::uint32_t) { return 10.0f; });
    const Primitives::HeightMap& map = scene.height_map;
    ASSERT_EQ(map.x_to_index(map.bounds_max.x), float(map.columns - 1));
    const glm::mat4 pitch(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0.8f, 0.6f, 0), glm::vec4(0, -0.6f, 0.8f, 0),
                          glm::vec4(0, 0, 0, 1));
    scene.view = camera_at({map.bounds_max.x, 60.0f, 100.0f}, pitch);
    for (float y : {0.0f, 150.0f, 300.0f, 450.0f, 599.0f}) {
        SCOPED_TRACE("y " + std::to_string(y));
        scene.picked_cell = glm::uvec2(999, 999);
        pick(512.0f, y, &scene);
        ASSERT_NE(scene.picked_cell, glm::uvec2(999, 999)) << "the walk should meet the flat terrain";
        EXPECT_EQ(scene.picked_cell.x, map.columns - 2);
        EXPECT_LE(scene.picked_cell.y, map.rows - 2);
    }
}

// ---------------------------------------------------------------------------
// The other listed edge cases.

TEST(Pick, TerrainWithoutHeightPicksNothing) {
    for (float height : {0.0f, -3.0f}) {
        SCOPED_TRACE("height " + std::to_string(height));
        Scene scene;
        load_terrain(&scene, 16, 16, [&](std::uint32_t, std::uint32_t) { return height; });
        for (const Click& click : click_lattice(9, 5)) {
            SCOPED_TRACE(describe(click));
            scene.picked_triangle = 0;
            pick(click.x, click.y, &scene);
            EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
            EXPECT_EQ(scene.picked_cell, glm::uvec2(0, 0));
        }
    }
}

TEST(Pick, StraightDownPicksNothingAtTheCentreOnly) {
    Scene scene;
    load_terrain(&scene, 16, 16, [](std::uint32_t, std::uint32_t) { return 10.0f; });
    scene.view = straight_down({5.0f, 120.0f, -7.0f});
    scene.picked_cell = glm::uvec2(3, 4);
    pick(512.0f, 300.0f, &scene);
    EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
    EXPECT_EQ(scene.picked_cell, glm::uvec2(3, 4));

    // A little right and down of the centre: the ground there, x and z a bit
    // larger than the camera's.
    pick(600.0f, 380.0f, &scene);
    EXPECT_NE(int(scene.picked_triangle), int(no_triangle));
    EXPECT_EQ(scene.picked_cell, glm::uvec2(8, 7));
}

TEST(Pick, CameraBelowTheSurfaceStopsInItsOwnCell) {
    Scene scene;
    load_terrain(&scene, 16, 16, [](std::uint32_t, std::uint32_t) { return 10.0f; });
    const Primitives::HeightMap& map = scene.height_map;
    // The centre of cell (4, 9), halfway up the box, looking along -z.
    const glm::vec3 eye(map.index_to_x(4.5f), 5.0f, map.index_to_z(9.5f));
    struct BelowCase {
        const char* name;
        float pitch_down;
        std::uint8_t triangle;
    };
    const BelowCase cases[] = {
        // The line runs parallel to the flat surface and meets neither triangle.
        {"level", 0.0f, no_triangle},
        // 60 degrees down: the segment ends on the floor inside the cell, and
        // its line, extended behind the camera, rises through the surface
        // about 0.22 cells behind it, in the cell's second triangle. The
        // triangle test has no range on its parameter, so that counts.
        {"looking down", 1.0471976f, 1},
    };
    for (const BelowCase& c : cases) {
        SCOPED_TRACE(c.name);
        scene.view = camera_at(eye, rotation_about(c.pitch_down, {1, 0, 0}));
        pick(512.0f, 300.0f, &scene);
        EXPECT_EQ(scene.picked_cell, glm::uvec2(4, 9));
        EXPECT_EQ(int(scene.picked_triangle), int(c.triangle));
    }
}

// A level ray exactly at the height of a flat terrain, from inside the box:
// at the first crossing the two heights are equal (the crossing lies halfway
// along a row line, where the interpolation is exact), and equality stops the
// walk. The line lies in the triangles' plane, so neither counts as hit.
TEST(Pick, EqualHeightStopsTheWalk) {
    Scene scene;
    load_terrain(&scene, 16, 16, [](std::uint32_t, std::uint32_t) { return 10.0f; });
    const Primitives::HeightMap& map = scene.height_map;
    ASSERT_EQ(map.x_to_index(0.0f), 7.5f);
    scene.view = camera_at({0.0f, 10.0f, map.index_to_z(4.5f)}, glm::mat4(1.0f));
    scene.picked_cell = glm::uvec2(0, 0);
    pick(512.0f, 300.0f, &scene);
    EXPECT_EQ(scene.picked_cell, glm::uvec2(7, 4));
    EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
}

// With the default camera the centre column's rays have no x component
// (dx = 0, tx NaN at every crossing): every step takes the z crossing and the
// column stays the camera's. The exchanged case: a camera looking along -x.
TEST(Pick, RayParallelToAGridAxisKeepsItsColumnOrRow) {
    Scene scene;
    load_terrain(&scene, 40, 40, smooth_hills);
    const Primitives::HeightMap& map = scene.height_map;
    const glm::mat4 along_minus_x(glm::vec4(0, 0, 1, 0), glm::vec4(0, 1, 0, 0), glm::vec4(-1, 0, 0, 0),
                                  glm::vec4(0, 0, 0, 1));
    struct AxisCase {
        const char* name;
        glm::mat4 view;
        int fixed_axis; // 0: the column stays, 1: the row stays
    };
    const AxisCase cases[] = {
        {"along -z", default_view, 0},
        {"along -x", camera_at({150.0f, 45.0f, 21.0f}, rotation_about(0.9f, {1, 0, 0}) * along_minus_x), 1},
    };
    for (const AxisCase& c : cases) {
        scene.view = c.view;
        const glm::vec3 eye = glm::vec3(glm::inverse(c.view)[3]);
        const std::uint32_t expected = c.fixed_axis == 0 ? std::uint32_t(std::floor(map.x_to_index(eye.x)))
                                                         : std::uint32_t(std::floor(map.z_to_index(eye.z)));
        int picked = 0;
        for (float y = 0.0f; y < 600.0f; y += 37.0f) {
            SCOPED_TRACE(std::string(c.name) + ", y " + std::to_string(y));
            pick(512.0f, y, &scene);
            if (scene.picked_triangle == no_triangle) continue;
            ++picked;
            EXPECT_EQ(scene.picked_cell[c.fixed_axis], expected);
        }
        EXPECT_GT(picked, 5) << c.name;
    }
}

// Grids the walk cannot use: no cell, or fewer samples than the grid needs.
// Each would pick the centre cell if its samples were complete.
TEST(Pick, GridWithoutCellsOrWithMissingSamplesPicksNothing) {
    struct BadGrid {
        const char* name;
        std::uint32_t rows;
        std::uint32_t columns;
        std::size_t samples_kept;
    };
    const BadGrid cases[] = {
        {"one row", 1, 16, 16},
        {"one column", 16, 1, 16},
        {"last sample missing", 16, 16, 255},
        {"no samples", 16, 16, 0},
        {"counts far beyond the samples", 65536, 65536, 256},
        // Past 2^24 a float no longer holds every row count, and the height
        // lookup's last cell, float(rows) - 2, can lie beyond the samples.
        {"more rows than a float counts exactly", (1u << 24) + 1, 2, ((1u << 24) + 1) * 2u},
    };
    for (const BadGrid& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        load_terrain(&scene, 16, 16, [](std::uint32_t, std::uint32_t) { return 10.0f; });
        pick(512.0f, 300.0f, &scene);
        ASSERT_NE(int(scene.picked_triangle), int(no_triangle));
        scene.picked_cell = glm::uvec2(3, 3);
        scene.height_map.rows = c.rows;
        scene.height_map.columns = c.columns;
        scene.height_map.heights.resize(c.samples_kept);
        pick(512.0f, 300.0f, &scene);
        EXPECT_EQ(int(scene.picked_triangle), int(no_triangle));
        EXPECT_EQ(scene.picked_cell, glm::uvec2(3, 3));
    }
}

// Seeded random scenes, views and clicks with non-finite values mixed in:
// every call returns, and a cell it writes lies inside the grid.
TEST(Pick, ArbitraryInputsStayInsideTheGrid) {
    std::mt19937 random(20261222u);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3.0e38f, -1e-30f, 0.0f};
    auto any = [&](float low, float high) {
        if (random() % 8 == 0) return specials[random() % 6];
        return std::uniform_real_distribution<float>(low, high)(random);
    };
    for (int round = 0; round < 1500; ++round) {
        Scene scene;
        Primitives::HeightMap& map = scene.height_map;
        map.rows = 2 + random() % 40;
        map.columns = 2 + random() % 40;
        map.heights.resize(std::size_t(map.rows) * map.columns);
        for (float& h : map.heights) h = any(-20.0f, 40.0f);
        const float w = (float(map.columns) - 1.0f) * map.scale.x * 0.5f;
        const float d = (float(map.rows) - 1.0f) * map.scale.z * 0.5f;
        map.bounds_min = glm::vec3(-w, 0.0f, -d);
        map.bounds_max = glm::vec3(w, any(0.0f, 40.0f), d);
        if (random() % 4 == 0) {
            map.bounds_min = glm::vec3(any(-500, 0), any(-50, 0), any(-500, 0));
            map.bounds_max = glm::vec3(any(0, 500), any(0, 50), any(0, 500));
        }
        scene.view = rotation_about(any(-4, 4), glm::normalize(glm::vec3(any(-1, 1), 1.0f, any(-1, 1)))) *
                     glm::translate(default_view, glm::vec3(any(-300, 300), any(-40, 80), any(-300, 300)));
        if (random() % 6 == 0) scene.view[random() % 4][random() % 4] = any(-1e3f, 1e3f);
        for (int k = 0; k < 8; ++k) {
            const float x = any(-200.0f, 1300.0f);
            const float y = any(-200.0f, 800.0f);
            std::ostringstream trace;
            trace << "round " << round << ", click (" << x << ", " << y << ")";
            SCOPED_TRACE(trace.str());
            scene.picked_cell = glm::uvec2(0, 0);
            pick(x, y, &scene);
            ASSERT_LE(int(scene.picked_triangle), int(no_triangle));
            ASSERT_LE(scene.picked_cell.x, map.columns - 2);
            ASSERT_LE(scene.picked_cell.y, map.rows - 2);
        }
    }
}

// ---------------------------------------------------------------------------
// The fast walk against the plain serial walk, which defines it.

using pick_reference::Tally;

// Each engine choice, forced for a whole walk, so that each engine is checked
// against the serial walk alone and none hides behind another.
struct EngineCase {
    const char* name;
    PickEngines engines;
};
const EngineCase engine_cases[] = {
    {"all engines", PickEngines::all},
    {"the serial pass alone", PickEngines::serial_pass},
    {"plain passes, no march", PickEngines::plain_passes},
    {"the march at every chance", PickEngines::march_at_once},
};

// Compares pick_along with the serial walk on one segment: the same result
// (whether a cell is met, the cell, the triangle) after the same passes.
void expect_same_walk(const Primitives::HeightMap& map, const Primitives::Ray& segment, Tally* tally,
                      PickEngines engines = PickEngines::all) {
    const std::string difference = pick_reference::compare_walks(map, segment, tally, engines);
    if (!difference.empty()) {
        ADD_FAILURE() << difference;
    }
}

// What each choice lets the walk do, whatever the heuristics choose within
// it: the serial pass alone takes every pass; without the march nothing is
// marched; and where the march is tried at every chance, it takes some
// passes (in a build that has it).
void expect_engines_used(const EngineCase& engine, const Tally& tally) {
    switch (engine.engines) {
    case PickEngines::serial_pass:
        EXPECT_EQ(tally.serial_passes, tally.passes);
        break;
    case PickEngines::plain_passes:
        EXPECT_EQ(tally.marched_passes, 0u);
        if (pick_vector_engines_built) {
            EXPECT_LT(tally.serial_passes, tally.passes);
        }
        break;
    case PickEngines::march_at_once:
        if (pick_vector_engines_built) {
            EXPECT_GT(tally.marched_passes, 0u);
        }
        break;
    case PickEngines::all:
        break;
    }
    if (!pick_vector_engines_built) {
        EXPECT_EQ(tally.serial_passes, tally.passes);
    }
}

// A seeded share of the differential check (the pick check program runs the
// same families with far more rays and larger terrains), for each engine.
TEST(PickAlong, WalksAsTheSerialWalkOnEveryFamilyOfSegments) {
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(300);
    const std::vector<pick_reference::Family> families = pick_reference::check_families();
    for (const EngineCase& engine : engine_cases) {
        SCOPED_TRACE(engine.name);
        Tally all;
        std::vector<Tally> of_family(families.size());
        for (const pick_reference::Terrain& terrain : terrains) {
            ASSERT_NE(picking::current_ceilings(terrain.map), nullptr) << terrain.name;
            for (std::size_t f = 0; f < families.size(); ++f) {
                SCOPED_TRACE(terrain.name + ", " + families[f].name);
                pick_reference::Random random(20261222u);
                Tally tally;
                for (int k = 0; k < 200 && !HasFailure(); ++k) {
                    expect_same_walk(terrain.map, families[f].make(terrain.map, random), &tally, engine.engines);
                }
                if (HasFailure()) return;
                of_family[f].met += tally.met;
                of_family[f].rays += tally.rays;
                all.passes += tally.passes;
                all.lookups += tally.lookups;
                all.serial_passes += tally.serial_passes;
                all.marched_passes += tally.marched_passes;
            }
        }
        // Every family meets the terrain on some rays and misses it on others.
        for (std::size_t f = 0; f < families.size(); ++f) {
            SCOPED_TRACE(families[f].name);
            EXPECT_GT(of_family[f].met, 0u);
            EXPECT_LT(of_family[f].met, of_family[f].rays);
        }
        // The ceilings spare lookups, whichever engine walks.
        EXPECT_LT(all.lookups, all.passes / 2);
        expect_engines_used(engine, all);
    }
}

// Only terrains of prefetch_from_samples or more, larger than the other unit
// tests' ones, have the walk ask the memory for the cells ahead of a start
// under the ceilings (cells that can lie beyond the grid's edge): the walks
// there are the serial walk's too.
TEST(PickAlong, WalksAsTheSerialWalkOnATerrainBeyondTheCaches) {
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(513);
    const pick_reference::Terrain& large = terrains.back();
    ASSERT_GE(large.map.heights.size(), prefetch_from_samples) << large.name;
    for (const EngineCase& engine : engine_cases) {
        Tally all;
        for (const pick_reference::Family& family : pick_reference::check_families()) {
            SCOPED_TRACE(std::string(engine.name) + ", " + family.name);
            pick_reference::Random random(20261224u);
            for (int k = 0; k < 40 && !HasFailure(); ++k) {
                expect_same_walk(large.map, family.make(large.map, random), &all, engine.engines);
            }
        }
        EXPECT_GT(all.met, 0u);
    }
}

// Once one axis has no line left before the end, the rest of the walk
// crosses the lines of the other axis only; the plain-pass loop takes those
// passes too, rather than leaving them to the serial pass (left to it,
// about three passes in five would be serial).
TEST(PickAlong, TakesPlainPassesWhereOneAxisHasNoLineLeft) {
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(300);
    const std::vector<pick_reference::Family> families = pick_reference::check_families();
    const auto family = std::find_if(families.begin(), families.end(), [](const pick_reference::Family& f) {
        return std::string(f.name) == "long rays across at most one line of the other axis";
    });
    ASSERT_NE(family, families.end());
    Tally all;
    for (const pick_reference::Terrain& terrain : terrains) {
        SCOPED_TRACE(terrain.name);
        pick_reference::Random random(20261223u);
        for (int k = 0; k < 300 && !HasFailure(); ++k) {
            expect_same_walk(terrain.map, family->make(terrain.map, random), &all, PickEngines::plain_passes);
        }
    }
    if (pick_vector_engines_built) {
        EXPECT_LT(all.serial_passes, all.passes / 4);
    }
}

TEST(PickAlong, WalksAsTheSerialWalkWhereItComesBackToAVertex) {
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(300);
    for (const EngineCase& engine : engine_cases) {
        SCOPED_TRACE(engine.name);
        std::size_t found = 0;
        for (const pick_reference::Terrain& terrain : terrains) {
            SCOPED_TRACE(terrain.name);
            pick_reference::Random random(7u);
            Tally tally;
            for (const Primitives::Ray& segment : pick_reference::vertex_two_cycles(terrain.map, random, 20, 40000)) {
                expect_same_walk(terrain.map, segment, &tally, engine.engines);
                ++found;
            }
        }
        EXPECT_GT(found, 10u) << "the search should find vertex 2-cycles to compare";
    }
}

// A segment whose minor coordinate comes within rounding distance of a grid
// vertex every seventh line, yet never so near that the walk's arithmetic
// could cross the two lines there out of their order: the march takes those
// lines too, rather than leaving each one to the pass loop, and the walk is
// still the serial walk's, pass for pass. The grid positions are exact: a
// 301 x 301 grid of scale 1 puts x = u - 150 and z = v - 150.
TEST(PickAlong, MarchesOnPastLinesThatPassNearAVertex) {
    const pick_reference::Terrain terrain = pick_reference::make_terrain(
        "flat, one tall corner", 301, 301, glm::vec3(1.0f), [](std::uint32_t i, std::uint32_t j) {
            return i == 0 && j == 0 ? 100.0f : 0.0f;
        });
    struct NearVertexCase {
        const char* name;
        glm::vec2 start, end; // grid positions (u, v)
    };
    const float off = 0x1p-15f; // within the march's margin of a line, some ulps from it
    const NearVertexCase cases[] = {
        {"down z, drifting up x", {100.0f + off, 290.0f}, {140.0f + off, 10.0f}},
        {"up z, drifting down x", {140.0f - off, 10.0f}, {100.0f - off, 290.0f}},
        {"up x, drifting down z", {10.0f, 140.0f - off}, {290.0f, 100.0f - off}},
        {"down x, drifting up z", {290.0f, 100.0f + off}, {10.0f, 140.0f + off}},
    };
    for (const NearVertexCase& c : cases) {
        SCOPED_TRACE(c.name);
        const glm::vec3 origin(c.start.x - 150.0f, 60.0f, c.start.y - 150.0f);
        const glm::vec3 end(c.end.x - 150.0f, 50.0f, c.end.y - 150.0f);
        for (const EngineCase& engine : engine_cases) {
            SCOPED_TRACE(engine.name);
            Tally tally;
            expect_same_walk(terrain.map, {origin, end - origin}, &tally, engine.engines);
            EXPECT_EQ(tally.met, 0u);
        }
        // Some 320 passes. Every march step spans a line near a vertex, so
        // a march that stopped before each one would take none of them.
        Tally marched;
        expect_same_walk(terrain.map, {origin, end - origin}, &marched, PickEngines::march_at_once);
        if (pick_vector_engines_built) {
            EXPECT_GT(marched.marched_passes, marched.passes * 9 / 10);
        }
    }
}

// Long marches high above a terrain, along lattice slopes that pass through
// or beside a vertex every few lines, so that steps end on such lines at
// every phase: where the two lines there can be crossed in either order,
// the march must leave that line to the pass loop rather than end a step on
// it. About one ray in three thousand of these families meets the case, so
// more rays than the other families get, on the terrain whose tall box keeps
// the walks marching.
TEST(PickAlong, MarchStepsEndingNearAVertexWalkAsTheSerialWalk) {
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(300);
    const auto terrain = std::find_if(terrains.begin(), terrains.end(), [](const pick_reference::Terrain& t) {
        return t.name.rfind("tall box", 0) == 0;
    });
    ASSERT_NE(terrain, terrains.end());
    Tally all;
    for (const pick_reference::Family& family : pick_reference::check_families()) {
        const std::string name = family.name;
        if (name.find("vertex every few lines") == std::string::npos &&
            name.find("through vertices every few lines") == std::string::npos) {
            continue;
        }
        SCOPED_TRACE(name);
        pick_reference::Random random(20270104u);
        for (int k = 0; k < 15000 && !HasFailure(); ++k) {
            expect_same_walk(terrain->map, family.make(terrain->map, random), &all, PickEngines::march_at_once);
        }
    }
    EXPECT_EQ(all.rays, 30000u);
    if (pick_vector_engines_built) {
        EXPECT_GT(all.marched_passes, all.passes / 2);
    }
}

// pick is the camera ray, clipped, then pick_along: the same cells and
// triangles as the serial walk along the same segments, and picked_cell
// written exactly when the walk meets the terrain.
TEST(PickAlong, PickWritesWhatTheSerialWalkFinds) {
    Scene scene;
    load_terrain(&scene, 61, 83, smooth_hills);
    ASSERT_NE(picking::current_ceilings(scene.height_map), nullptr);
    const Primitives::HeightMap& map = scene.height_map;
    for (const OracleView& view : oracle_views()) {
        scene.view = view.view;
        for (const Click& click : click_lattice(41, 25)) {
            SCOPED_TRACE(std::string(view.name) + ", " + describe(click));
            const Primitives::Ray segment =
                Primitives::clip_ray(camera_ray(scene, click.x, click.y), map.bounds_min, map.bounds_max);
            const PickResult expected = pick_reference::serial_pick_along(map, segment);
            scene.picked_cell = glm::uvec2(999, 999);
            scene.picked_triangle = 1;
            pick(click.x, click.y, &scene);
            EXPECT_EQ(int(scene.picked_triangle), int(expected.triangle));
            EXPECT_EQ(scene.picked_cell, expected.met_terrain ? expected.cell : glm::uvec2(999, 999));
        }
    }
}

// clip_ray as compiled into the picker's CPU-specific copy gives the segment
// of the library's baseline build bit for bit (NaNs, zero signs and all),
// since the walk's every decision starts from those bits.
namespace {

bool same_bits(const Primitives::Ray& a, const Primitives::Ray& b) {
    return std::memcmp(&a.origin, &b.origin, sizeof a.origin) == 0 &&
           std::memcmp(&a.direction, &b.direction, sizeof a.direction) == 0;
}

std::string describe(const Primitives::Ray& ray) {
    std::ostringstream out;
    out.precision(9);
    out << "(" << ray.origin.x << ", " << ray.origin.y << ", " << ray.origin.z << ") + t ("
        << ray.direction.x << ", " << ray.direction.y << ", " << ray.direction.z << ")";
    return out.str();
}

void expect_clip_as_clip_ray(const Primitives::Ray& ray, const glm::vec3& min, const glm::vec3& max) {
    const Primitives::Ray expected = Primitives::clip_ray(ray, min, max);
    const Primitives::Ray actual = clip_segment(ray, min, max);
    EXPECT_TRUE(same_bits(actual, expected)) << describe(ray) << ": clip_ray " << describe(expected)
                                             << ", clip_segment " << describe(actual);
}

} // namespace

TEST(ClipSegment, GivesClipRaysBitsOnEdgeCases) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const glm::vec3 min(-4.0f, -1.0f, -2.5f);
    const glm::vec3 max(4.0f, 3.0f, 2.5f);
    struct Case {
        const char* name;
        glm::vec3 origin;
        glm::vec3 direction;
    };
    const Case cases[] = {
        {"straight through", {-10, 1, 0}, {1, 0, 0}},
        {"parallel to the x faces, inside their slab", {0, 10, 0}, {0, -1, 0}},
        {"parallel to a face, on it", {-4, 10, 1}, {0, -1, 0}},
        {"parallel to a face, a hair outside", {std::nextafter(-4.0f, -5.0f), 10, 1}, {0, -1, 0}},
        {"negative zero direction parts", {-0.0f, 10, -0.0f}, {-0.0f, -1, -0.0f}},
        {"direction part at the slab threshold", {0, 10, 0}, {1e-19f, -1, -1e-19f}},
        {"direction part just above the threshold", {0, 10, 0}, {1.1e-19f, -1, 0}},
        {"through an edge", {-10, 3, 0}, {1, 0, 0}},
        {"through a corner", {-12, -3, -4.5f}, {8, 4, 7}},
        {"grazing a corner from outside", {-12, 3, -2.5f}, {8, 0, 0}},
        {"from inside", {1, 1, 1}, {0.3f, -0.7f, 0.2f}},
        {"from inside, a hair behind the entry", {-3.999995f, 1, 0}, {1, 0, 0}},
        {"from inside, just past the inside margin", {-3.9999f, 1, 0}, {1, 0, 0}},
        {"on a face, pointing out", {4, 1, 0}, {1, 0, 0}},
        {"pointing away", {10, 1, 0}, {1, 0, 0}},
        {"missing beside the box", {-10, 10, 0}, {1, 0, 0}},
        {"NaN direction", {-10, 1, 0}, {nan, 0, 1}},
        {"NaN in a parallel part", {0, 10, 0}, {0, -1, nan}},
        {"infinite direction", {-10, 1, 0}, {inf, 0, 0}},
        {"infinite and tiny parts", {-10, 1, 0}, {inf, 1e-30f, -inf}},
        {"infinite origin", {-inf, 1, 0}, {1, 0, 0}},
        {"NaN origin", {nan, 1, 0}, {1, 0, 0}},
        {"zero direction", {0, 1, 0}, {0, 0, 0}},
        {"huge origin", {-3e38f, 1, 0}, {1e38f, 0, 0}},
        {"subnormal direction", {-10, 1, 0}, {1e-40f, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_clip_as_clip_ray({c.origin, c.direction}, min, max);
    }
    // A flat box (the terrain without height) and a reversed one.
    SCOPED_TRACE("flat and reversed boxes");
    expect_clip_as_clip_ray({{-10, 0, 0}, {1, 0, 0}}, glm::vec3(-4, 0, -2), glm::vec3(4, 0, 2));
    expect_clip_as_clip_ray({{0, 5, 0}, {0, -1, 0}}, glm::vec3(-4, 0, -2), glm::vec3(4, 0, 2));
    expect_clip_as_clip_ray({{-10, 1, 0}, {1, 0, 0}}, max, min);
}

TEST(ClipSegment, GivesClipRaysBitsOnSeededRays) {
    std::mt19937 random(20261222u);
    std::uniform_real_distribution<float> wide(-20.0f, 20.0f);
    std::uniform_int_distribution<int> pick_kind(0, 11);
    const float specials[] = {0.0f, -0.0f, 1e-19f, -1e-19f, 1e-20f, 1e-30f, 1e-40f, 1.0f, -1.0f,
                              std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    // A part of a vector: mostly wide, sometimes a special value, a box
    // bound or a float step beside one, so that faces, edges and corners are hit.
    const auto part = [&](float low, float high) {
        const int kind = pick_kind(random);
        if (kind < 5) return wide(random);
        if (kind < 8) return specials[std::size_t(random()) % (sizeof specials / sizeof specials[0])];
        const float bound = (kind & 1) ? low : high;
        return kind == 8 ? bound : std::nextafter(bound, (kind & 2) ? 100.0f : -100.0f);
    };
    const glm::vec3 boxes[][2] = {
        {{-4.0f, -1.0f, -2.5f}, {4.0f, 3.0f, 2.5f}},
        {{-511.5f, 0.0f, -255.5f}, {511.5f, 100.0f, 255.5f}},
        {{-0.75f, -3.0f, -0.75f}, {0.75f, -1.0f, 0.75f}},
    };
    for (const auto& box : boxes) {
        const glm::vec3 min = box[0];
        const glm::vec3 max = box[1];
        for (int n = 0; n < 20000; ++n) {
            const glm::vec3 origin(part(min.x, max.x), part(min.y, max.y), part(min.z, max.z));
            glm::vec3 direction(part(-1, 1), part(-1, 1), part(-1, 1));
            // Half of them aimed at a point on the box's faces, edges or corners.
            if (n % 2 == 0) {
                const glm::vec3 target(part(min.x, max.x), part(min.y, max.y), part(min.z, max.z));
                direction = target - origin;
            }
            expect_clip_as_clip_ray({origin, direction}, min, max);
            if (HasFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------
// The block ceilings.

// Every lookup the walk may skip lies below its block's ceiling and its
// coarse block's (32 x 32 cells): at grid positions anywhere in a block, a
// few float steps either side of block lines, on terrains whose highest
// samples sit just outside a block (spikes on the lines 8 b - 1 and 8 b + 9)
// and on flat ground, where the lookup's rounding lands a hair above the
// samples.
TEST(Ceilings, CeilingIsAboveEveryLookupInOrBesideItsBlock) {
    struct CeilingCase {
        const char* name;
        std::uint32_t size;
        glm::vec3 scale;
        std::function<float(std::uint32_t, std::uint32_t)> height;
    };
    const CeilingCase cases[] = {
        {"spikes just outside the blocks", 50, terrain_scale,
         [](std::uint32_t i, std::uint32_t j) { return (i % 8 == 7 || j % 8 == 7) ? 900.0f : 3.0f; }},
        {"spikes on the far side", 50, glm::vec3(0.7f, 1.0f, 3.1f),
         [](std::uint32_t i, std::uint32_t j) { return (i % 8 == 1 || j % 8 == 1) ? 500.0f : -2.0f; }},
        // Only on the line 8 b + 9 of every other block: the one sample of
        // the cell beyond a block that no sample inside the block hides.
        {"spikes one line past every other block", 66, glm::vec3(0.7f, 1.0f, 3.1f),
         [](std::uint32_t i, std::uint32_t j) { return (i % 16 == 9 || j % 16 == 9) ? 500.0f : -2.0f; }},
        {"flat", 40, terrain_scale, [](std::uint32_t, std::uint32_t) { return 37.3f; }},
        {"flat below zero", 40, glm::vec3(1.0f), [](std::uint32_t, std::uint32_t) { return -12.9f; }},
    };
    std::mt19937 random(5u);
    for (const CeilingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const pick_reference::Terrain terrain = pick_reference::make_terrain(c.name, c.size, c.size, c.scale, c.height);
        const Primitives::HeightMap& map = terrain.map;
        const picking::Ceilings* ceilings = picking::current_ceilings(map);
        ASSERT_NE(ceilings, nullptr);
        const float last = float(c.size) - 2.0f;
        int above_samples = 0;
        for (int k = 0; k < 200000; ++k) {
            float at[2] = {0.0f, 0.0f};
            for (float& a : at) {
                // Half the positions within 3 float steps of a block line.
                const float line = float(8 * (random() % (c.size / 8 + 1)));
                a = k % 2 == 0 ? pick_reference::ulps_from(line, int(random() % 7) - 3)
                               : std::uniform_real_distribution<float>(0.0f, last)(random);
                a = std::fmin(std::fmax(a, 0.0f), last);
            }
            const float lookup = map.height_at(map.index_to_x(at[0]), map.index_to_z(at[1]));
            // Every block whose cells, or the cells beside them, hold the
            // lookup's cell stands for it: fine blocks of 8 cells, coarse of 32.
            for (const std::uint32_t shift : {3u, 5u}) {
                const bool coarse = shift == 5u;
                const std::vector<float>& table = coarse ? ceilings->coarse : ceilings->fine;
                const std::uint32_t across = coarse ? ceilings->coarse_across : ceilings->across;
                const std::uint32_t side = 1u << shift;
                const std::uint32_t cell_x = std::uint32_t(at[0]), cell_z = std::uint32_t(at[1]);
                const std::uint32_t blocks_down = std::uint32_t(table.size() / across);
                for (std::uint32_t bz = cell_z + 1 > side ? (cell_z - side + side - 1) / side : 0;
                     bz <= (cell_z + 1) / side && bz < blocks_down; ++bz) {
                    for (std::uint32_t bx = cell_x + 1 > side ? (cell_x - side + side - 1) / side : 0;
                         bx <= (cell_x + 1) / side && bx < across; ++bx) {
                        const float ceiling = table[bx + std::size_t(bz) * across];
                        if (!(lookup <= ceiling)) {
                            ADD_FAILURE() << "lookup at (" << at[0] << ", " << at[1] << ") gives " << lookup
                                          << " above the ceiling " << ceiling << " of " << (coarse ? "coarse " : "")
                                          << "block (" << bx << ", " << bz << ")";
                            return;
                        }
                    }
                }
            }
            above_samples += lookup > c.height(0, 0) && c.height(0, 0) == c.height(1, 1) ? 1 : 0;
        }
        if (std::string(c.name).rfind("flat", 0) == 0) {
            // The margin matters: some lookups on flat ground do exceed the samples.
            EXPECT_GT(above_samples, 0);
        }
    }
}

// The walk reads a height straight at a grid position and asks for the
// lookup itself only where the ray lies within the lookup margin of it, so
// the margin must hold wherever the walk can stand: on steep noise, on a
// cliff between flat ground, on the widest grid the blocks are built for
// (where the round trip moves an index most), at odd scales, near lines and
// on the last lines, where the round trip can take the lookup a hair past
// them.
TEST(Ceilings, LookupMarginHoldsBetweenTheGridPositionAndTheRoundTrip) {
    struct MarginCase {
        const char* name;
        std::uint32_t rows, columns;
        glm::vec3 scale;
        std::function<float(std::uint32_t, std::uint32_t)> height;
    };
    const auto noise = [](std::uint32_t i, std::uint32_t j) {
        const std::uint32_t hash = (i * 73856093u) ^ (j * 19349663u);
        return float(hash % 20001u) * 0.1f - 1000.0f;
    };
    const MarginCase cases[] = {
        {"steep noise", 200, 300, terrain_scale, noise},
        {"a cliff between flat ground", 129, 129, glm::vec3(0.7f, 1.0f, 3.1f),
         [](std::uint32_t i, std::uint32_t) { return i < 64 ? 2.0f : 3.0e5f; }},
        {"the widest grid, noise", 2, 1u << 20, glm::vec3(0.37f, 1.0f, 1.0f), noise},
        {"tall and narrow, tiny scale", 5000, 3, glm::vec3(1e-3f, 1.0f, 7e-4f), noise},
        {"huge scale", 64, 64, glm::vec3(3e4f, 1.0f, 5e4f), noise},
    };
    std::mt19937 random(11u);
    for (const MarginCase& c : cases) {
        SCOPED_TRACE(c.name);
        const pick_reference::Terrain terrain =
            pick_reference::make_terrain(c.name, c.rows, c.columns, c.scale, c.height);
        const Primitives::HeightMap& map = terrain.map;
        const picking::Ceilings* ceilings = picking::current_ceilings(map);
        ASSERT_NE(ceilings, nullptr);
        const float margin = ceilings->lookup_margin;
        int moved = 0;
        for (int k = 0; k < 200000; ++k) {
            const float sides[2] = {float(c.columns) - 1.0f, float(c.rows) - 1.0f};
            float at[2] = {0.0f, 0.0f};
            for (int axis = 0; axis < 2; ++axis) {
                const float side = sides[axis];
                float& a = at[axis];
                if (k % 3 == 0) {
                    a = pick_reference::ulps_from(float(random() % (std::uint32_t(side) + 1)), int(random() % 9) - 4);
                } else if (k % 3 == 1) {
                    a = std::uniform_real_distribution<float>(side - 1.0f, side)(random);
                } else {
                    a = std::uniform_real_distribution<float>(0.0f, side)(random);
                }
                a = std::fmin(std::fmax(a, 0.0f), side);
            }
            const float near = map.height_at_index(at[0], at[1]);
            const float lookup = map.height_at(map.index_to_x(at[0]), map.index_to_z(at[1]));
            moved += near != lookup ? 1 : 0;
            if (!(std::fabs(near - lookup) <= margin)) {
                ADD_FAILURE() << "at (" << at[0] << ", " << at[1] << ") the grid position gives " << near
                              << " and the lookup " << lookup << ", more than the margin " << margin << " apart";
                return;
            }
        }
        // The round trip does move the lookup on these grids, so the margin is
        // tested where it matters.
        EXPECT_GT(moved, 0);
    }
}

// A margin as wide as the terrain's heights would send every lookup the walk
// makes through the round trip: on smooth hills it is a small part of them.
TEST(Ceilings, LookupMarginIsSmallOnSmoothHills) {
    const pick_reference::Terrain terrain =
        pick_reference::make_terrain("hills", 1025, 1025, terrain_scale, [](std::uint32_t i, std::uint32_t j) {
            return pick_reference::smooth_height(i, j, 1024);
        });
    const auto range = std::minmax_element(terrain.map.heights.begin(), terrain.map.heights.end());
    ASSERT_NE(picking::current_ceilings(terrain.map), nullptr);
    EXPECT_LT(picking::current_ceilings(terrain.map)->lookup_margin, 1e-3f * (*range.second - *range.first));
}

TEST(Ceilings, BuiltByTheSceneReaderAndUnusableOnceTheGridChanges) {
    Scene scene;
    load_terrain(&scene, 20, 30, smooth_hills);
    const Primitives::HeightMap& loaded = scene.height_map;
    const picking::Ceilings* built = picking::current_ceilings(loaded);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->across, 4u);
    EXPECT_EQ(built->fine.size(), 4u * 3u);

    struct ChangeCase {
        const char* name;
        std::function<void(Primitives::HeightMap*)> change;
    };
    const ChangeCase cases[] = {
        {"copied", [](Primitives::HeightMap*) {}},
        {"a sample more", [](Primitives::HeightMap* m) { m->heights.push_back(1.0f); }},
        {"rows and columns exchanged", [](Primitives::HeightMap* m) { std::swap(m->rows, m->columns); }},
        {"heights replaced", [](Primitives::HeightMap* m) { m->heights = std::vector<float>(m->heights); }},
        {"handed out for writing", [](Primitives::HeightMap* m) { picking::edit_heights(m); }},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Primitives::HeightMap map = loaded;
        c.change(&map);
        EXPECT_EQ(picking::current_ceilings(map), nullptr);
    }
    Primitives::HeightMap moved = std::move(scene.height_map);
    EXPECT_NE(picking::current_ceilings(moved), nullptr);

    // A terrain with a height that is not finite gets no ceilings.
    for (float bad : {NAN, INFINITY, 2e37f}) {
        SCOPED_TRACE(bad);
        Primitives::HeightMap map = moved;
        map.heights[17] = bad;
        picking::prepare_heights(&map);
        EXPECT_EQ(map.pick_ceilings.get(), nullptr);
        EXPECT_EQ(picking::current_ceilings(map), nullptr);
    }
}

// Heights changed after the ceilings were built, through every path that
// changes them: each pick afterwards is the serial walk's on the heights as
// they are now, whichever engine walks. The terrain is flat at 0 with a level
// ray at height 50 across sample (39, 32); raised to 80 there, that sample
// stops the ray in a cell beside it, which ceilings built for the flat
// terrain would let it fly over.
TEST(Ceilings, NeverStandForHeightsChangedAfterThem) {
    const auto flat = [] {
        return pick_reference::make_terrain("flat", 65, 65, glm::vec3(1.0f),
                                            [](std::uint32_t, std::uint32_t) { return 0.0f; });
    };
    const std::size_t raised = 39 + 32 * 65;
    const auto raise = [raised](std::vector<float>* heights) { (*heights)[raised] = 80.0f; };
    struct EditCase {
        const char* name;
        std::function<void(Primitives::HeightMap*)> edit;
    };
    const EditCase cases[] = {
        {"in place, through edit_heights", [&](Primitives::HeightMap* m) { raise(&picking::edit_heights(m)); }},
        {"in place, then prepared again",
         [&](Primitives::HeightMap* m) {
             raise(&picking::edit_heights(m));
             picking::prepare_heights(m);
         }},
        {"swapped with a changed copy",
         [&](Primitives::HeightMap* m) {
             std::vector<float> heights = m->heights;
             raise(&heights);
             m->heights.swap(heights);
         }},
        {"resized to reallocate, then changed",
         [&](Primitives::HeightMap* m) {
             m->heights.reserve(m->heights.capacity() * 2 + 1);
             raise(&m->heights);
         }},
        {"assigned a changed copy of the map",
         [&](Primitives::HeightMap* m) {
             Primitives::HeightMap copy = *m;
             raise(&copy.heights);
             *m = copy;
         }},
        {"moved from a changed copy of the map",
         [&](Primitives::HeightMap* m) {
             Primitives::HeightMap copy = *m;
             raise(&copy.heights);
             *m = std::move(copy);
         }},
        {"emptied and read again by the scene reader",
         [&](Primitives::HeightMap* m) {
             std::ostringstream text;
             text << "h 65 65 0 0 0 1 1 1 1 1\n";
             for (std::size_t k = 0; k < m->heights.size(); ++k) {
                 text << (k == raised ? 80.0f : 0.0f) << (k % 65 == 64 ? '\n' : ' ');
             }
             // The reader takes the first record into a map without heights.
             m->heights.clear();
             std::vector<Primitives::Mesh> meshes;
             Primitives::parse_SDL_text(text.str(), "edited terrain", m, &meshes);
         }},
    };
    const glm::vec3 from(-32.0f, 50.0f, 0.0f);
    const glm::vec3 to(32.0f, 50.0f, 0.0f);
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        pick_reference::Terrain terrain = flat();
        Primitives::HeightMap& map = terrain.map;
        // The ceilings stand for the flat terrain, and the ray flies over it.
        ASSERT_NE(picking::current_ceilings(map), nullptr);
        const Primitives::Ray segment{from, to - from};
        EXPECT_FALSE(pick_along(map, segment).met_terrain);
        c.edit(&map);
        map.bounds_max.y = 80.0f;
        const PickResult expected = pick_reference::serial_pick_along(map, segment);
        // The serial walk stops in a cell with the raised sample for a corner.
        ASSERT_TRUE(expected.met_terrain);
        EXPECT_TRUE(expected.cell.x + 1 >= 39 && expected.cell.x <= 39 && expected.cell.y + 1 >= 32 &&
                    expected.cell.y <= 32)
            << pick_reference::describe(expected);
        for (const EngineCase& engine : engine_cases) {
            SCOPED_TRACE(engine.name);
            const PickResult actual = pick_along(map, segment, nullptr, nullptr, engine.engines);
            EXPECT_TRUE(pick_reference::same(actual, expected)) << pick_reference::describe(actual);
        }
    }
}

// The one path the ceilings cannot see, a write into the heights' elements
// behind them, is a contract broken; where assertions are on, the next pick
// says so rather than pick through the stale ceilings.
TEST(Ceilings, AWriteBehindThemFailsLoudlyWhereAssertionsAreOn) {
#if defined(NDEBUG)
    GTEST_SKIP() << "assertions are off in this build";
#else
    pick_reference::Terrain flat = pick_reference::make_terrain(
        "flat", 65, 65, glm::vec3(1.0f), [](std::uint32_t, std::uint32_t) { return 0.0f; }, 1.0f);
    Primitives::HeightMap& map = flat.map;
    ASSERT_NE(picking::current_ceilings(map), nullptr);
    map.heights[39 + 32 * 65] = 80.0f;
    const Primitives::Ray segment{{-32.0f, 50.0f, 0.0f}, {64.0f, 0.0f, 0.0f}};
    EXPECT_DEATH(pick_along(map, segment), "heights written behind the pick ceilings");
#endif
}

// Heights of 8 MiB or more may move to storage on large pages while the
// blocks are built: the same values in the same order, and blocks that
// describe the storage the map holds afterwards.
TEST(Ceilings, LargeHeightsKeepTheirValuesWhereverTheyAreStored) {
    const std::uint32_t below = std::uint32_t(picking::large_pages_threshold / sizeof(float) / 1024) - 1;
    for (std::uint32_t rows : {64u, below, below + 1, below + 100}) {
        SCOPED_TRACE(rows);
        Primitives::HeightMap map;
        map.rows = rows;
        map.columns = 1024;
        map.heights.resize(std::size_t(rows) * map.columns);
        for (std::size_t k = 0; k < map.heights.size(); ++k) map.heights[k] = float(k % 977) * 0.25f - 40.0f;
        const std::vector<float> original = map.heights;
        picking::prepare_heights(&map);
        EXPECT_TRUE(map.heights == original);
        const picking::Ceilings* ceilings = picking::current_ceilings(map);
        ASSERT_NE(ceilings, nullptr);
        EXPECT_EQ(ceilings->samples, map.heights.data());
    }
}

} // namespace
