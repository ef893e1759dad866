// The height map: index conversions, the surface height and the cell triangles.
//
// The main fixture is a 4-column, 3-row grid (rows != columns, so a swapped
// row and column shows) with scale (2, 3, 0.5): x and z steps differ, and
// scale.y is not 1 so that a height multiplied by it where raw heights are
// meant shows as well. Index coordinates with binary fractions keep every
// expected height exact.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/Primitives.h"
#include "test_support/terrain.h"

namespace {

using glm::uvec2;
using glm::vec3;
using Primitives::HeightMap;
using Primitives::Triangle;

// NaN serves in three roles here: a coordinate to look up, a sample that spoils what reads it, and
// an expected result. It never compares equal to itself, so an expected NaN needs std::isnan
// instead of EXPECT_EQ.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Heights go row by row: sample (i, j) sits at i + j * columns, so the vector must hold columns *
// rows values, and nothing here checks that. The box and the block ceilings are not set, so a map
// from here suits lookups and triangles but not code that needs those.
HeightMap make_map(std::uint32_t columns, std::uint32_t rows, const vec3& scale, std::vector<float> heights) {
    HeightMap map;
    map.columns = columns;
    map.rows = rows;
    map.scale = scale;
    map.heights = std::move(heights);
    return map;
}

// h(i, j), column i, row j:
//   row 0:  1  5  2  8
//   row 1:  4  0  6  3
//   row 2:  7  9  2  5
HeightMap four_by_three() {
    // With these scales x = 2 i - 3 and z = 0.5 j - 0.5. Both steps are powers of two, so going
    // from index to world and back loses nothing for the fractions used below.
    return make_map(4, 3, vec3(2.0f, 3.0f, 0.5f), {1, 5, 2, 8, 4, 0, 6, 3, 7, 9, 2, 5});
}

using test_support::expect_vec3_eq;

// Corners are compared position by position, so the same triangle started from another corner
// fails. The order of p0, p1 and p2 is part of what get_triangles is held to.
void expect_triangle_eq(const Triangle& actual, const Triangle& expected) {
    {
        SCOPED_TRACE("p0");
        expect_vec3_eq(actual.p0, expected.p0);
    }
    {
        SCOPED_TRACE("p1");
        expect_vec3_eq(actual.p1, expected.p1);
    }
    {
        SCOPED_TRACE("p2");
        expect_vec3_eq(actual.p2, expected.p2);
    }
}

// ---------------------------------------------------------- index conversion

TEST(HeightMapIndex, WorldToIndexClampsToZeroAndTheCount) {
    // 5 columns with scale.x 2: W = 4. 3 rows with scale.z 0.5: D = 0.5.
    const HeightMap map = make_map(5, 3, vec3(2.0f, 1.0f, 0.5f), std::vector<float>(15, 0.0f));
    struct Case {
        const char* name;
        float world;
        float index;
    };
    // The expected index is (x + 4) / 2 held to [0, 5]: -3 gives 0.5 and 5 gives 4.5. The upper
    // limit is the column count, one step beyond the last sample's index 4. NaN must come out as
    // 0, so a clamp whose comparisons let NaN through fails here.
    const Case x_cases[] = {
        {"centre", 0.0f, 2.0f},
        {"first sample", -4.0f, 0.0f},
        {"between samples", -3.0f, 0.5f},
        {"last sample", 4.0f, 4.0f},
        {"half a step past the last sample", 5.0f, 4.5f},
        {"one step past the last sample", 6.0f, 5.0f},
        {"far beyond clamps to the count, not count - 1", 100.0f, 5.0f},
        {"before the first sample", -5.0f, 0.0f},
        {"far before", -100.0f, 0.0f},
        {"NaN", nan_f, 0.0f},
        {"+inf", inf_f, 5.0f},
        {"-inf", -inf_f, 0.0f},
    };
    for (const Case& c : x_cases) {
        SCOPED_TRACE(std::string("x: ") + c.name);
        EXPECT_EQ(map.x_to_index(c.world), c.index);
    }
    // Here the index is (z + 0.5) / 0.5 held to [0, 3], so 0.25 gives 1.5. Using the column count
    // by mistake would move the centre from index 1 to 2.
    const Case z_cases[] = {
        {"centre", 0.0f, 1.0f},
        {"between samples", 0.25f, 1.5f},
        {"last sample", 0.5f, 2.0f},
        {"one step past the last sample", 1.0f, 3.0f},
        {"far beyond", 10.0f, 3.0f},
        {"first sample", -0.5f, 0.0f},
        {"before the first sample", -0.75f, 0.0f},
        {"NaN", nan_f, 0.0f},
    };
    for (const Case& c : z_cases) {
        SCOPED_TRACE(std::string("z: ") + c.name);
        EXPECT_EQ(map.z_to_index(c.world), c.index);
    }
}

TEST(HeightMapIndex, IndexToWorldIsNotClamped) {
    const HeightMap map = make_map(5, 3, vec3(2.0f, 1.0f, 0.5f), std::vector<float>(15, 0.0f));
    struct Case {
        const char* name;
        float index;
        float x;
        float z;
    };
    // x = 2 index - 4 and z = 0.5 index - 0.5 for any index, so 10 gives 16 and 4.5 although both
    // lie far outside the grid. Only the world-to-index direction clamps.
    const Case cases[] = {
        {"index 0", 0.0f, -4.0f, -0.5f},
        {"index 1", 1.0f, -2.0f, 0.0f},
        {"index 2.5", 2.5f, 1.0f, 0.75f},
        {"index 4", 4.0f, 4.0f, 1.5f},
        {"index -1", -1.0f, -6.0f, -1.0f},
        {"index 10", 10.0f, 16.0f, 4.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map.index_to_x(c.index), c.x);
        EXPECT_EQ(map.index_to_z(c.index), c.z);
    }
}

TEST(HeightMapIndex, HeightConversionsUseScaleY) {
    const HeightMap unit = make_map(2, 2, terrain_scale, {0, 0, 0, 0});
    // Exact equality for these values relies on terrain_scale.y being 1. The tiny 1e-30 would
    // expose an offset added and taken away again, which larger values could hide.
    for (const float v : {0.0f, -7.25f, 123.456f, 1e-30f}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(unit.y_to_index(v), v);
        EXPECT_EQ(unit.index_to_y(v), v);
    }
    // A scale.y of 4 tells division from multiplication: 10 / 4 = 2.5 one way and 2.5 * 4 = 10
    // back.
    const HeightMap scaled = make_map(2, 2, vec3(1.0f, 4.0f, 1.0f), {0, 0, 0, 0});
    EXPECT_EQ(scaled.y_to_index(10.0f), 2.5f);
    EXPECT_EQ(scaled.index_to_y(2.5f), 10.0f);
    EXPECT_EQ(scaled.y_to_index(-1000.0f), -250.0f) << "not clamped";
}

// index_to_x(x_to_index(x)) gives x back anywhere in [-W, W + one step] and
// the nearest end of that range outside it, for both horizontal axes.
TEST(HeightMapIndex, RoundTripInsideAndClampOutside) {
    // The program's scale; 7 columns and 4 rows.
    const HeightMap map = make_map(7, 4, terrain_scale, std::vector<float>(28, 0.0f));
    // Member pointers let one loop body check both axes. The count must be the columns for x and
    // the rows for z, since it is also the upper clamp limit.
    struct Axis {
        const char* name;
        float (HeightMap::*to_index)(float) const;
        float (HeightMap::*to_world)(float) const;
        float count;
        float step;
    };
    const Axis axes[] = {
        {"x", &HeightMap::x_to_index, &HeightMap::index_to_x, 7.0f, terrain_grid_step},
        {"z", &HeightMap::z_to_index, &HeightMap::index_to_z, 4.0f, terrain_grid_step},
    };
    // The fixed seed repeats the same draws on every run with a given standard library. Both axes
    // draw from this one generator, so changing the first axis's loops changes the second's
    // values.
    std::mt19937 rng(7u);
    for (const Axis& axis : axes) {
        SCOPED_TRACE(axis.name);
        // The ends come from index 0 and index count, not count - 1, so the range spans count
        // steps. For x with 7 columns it runs from -3 steps to +4 steps around the centre.
        const float low = (map.*axis.to_world)(0.0f);
        const float high = (map.*axis.to_world)(axis.count);
        EXPECT_NEAR(low, -(axis.count - 1.0f) * 0.5f * axis.step, 1e-5f * axis.count * axis.step);
        EXPECT_NEAR(high - low, axis.count * axis.step, 1e-5f * axis.count * axis.step);
        // The allowance grows with the span because float rounding grows with the size of the
        // coordinates.
        const float tolerance = 1e-5f * (high - low);
        std::uniform_real_distribution<float> inside(low, high);
        for (int n = 0; n < 200; ++n) {
            const float w = inside(rng);
            SCOPED_TRACE(w);
            const float index = (map.*axis.to_index)(w);
            EXPECT_GE(index, 0.0f);
            EXPECT_LE(index, axis.count);
            EXPECT_NEAR((map.*axis.to_world)(index), w, tolerance);
        }
        // At least one whole world unit beyond the end, so rounding cannot bring the point back
        // inside. The clamp then yields exactly 0 or the count, which is why these checks use
        // equality and no tolerance.
        std::uniform_real_distribution<float> beyond(1.0f, 1000.0f);
        for (int n = 0; n < 50; ++n) {
            const float d = beyond(rng);
            SCOPED_TRACE(d);
            EXPECT_EQ((map.*axis.to_index)(low - d), 0.0f);
            EXPECT_EQ((map.*axis.to_index)(high + d), axis.count);
            EXPECT_EQ((map.*axis.to_world)((map.*axis.to_index)(low - d)), low);
            EXPECT_EQ((map.*axis.to_world)((map.*axis.to_index)(high + d)), high);
        }
    }
}

// ------------------------------------------------------------ height lookups

TEST(HeightMapHeightAt, SampleLookupTakesRowThenColumn) {
    const HeightMap map = four_by_three();
    struct Case {
        unsigned int row;
        unsigned int column;
        float height;
    };
    // Swapping the arguments shows at once: row 2, column 1 is 9, while row 1, column 2 is 6. The
    // unsigned fields also matter, as they select the sample overload of height_at and not the one
    // taking world x and z as floats.
    const Case cases[] = {{0, 0, 1}, {0, 3, 8}, {1, 0, 4}, {2, 1, 9}, {1, 2, 6}, {2, 3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row) + " column " + std::to_string(c.column));
        EXPECT_EQ(map.height_at(c.row, c.column), c.height);
    }
}

// The loops include the last column and last row, where no cell starts, so the lookup has to use
// the cell before and still return the sample exactly.
TEST(HeightMapHeightAt, AtEverySampleGivesThatSample) {
    const HeightMap map = four_by_three();
    for (std::uint32_t j = 0; j < map.rows; ++j) {
        for (std::uint32_t i = 0; i < map.columns; ++i) {
            SCOPED_TRACE("column " + std::to_string(i) + " row " + std::to_string(j));
            const float x = map.index_to_x(static_cast<float>(i));
            const float z = map.index_to_z(static_cast<float>(j));
            EXPECT_EQ(map.height_at(x, z), map.heights[i + j * map.columns]);
        }
    }
}

TEST(HeightMapHeightAt, InterpolatesOnTheCellsTriangleAndExtrapolatesPastTheEnd) {
    const HeightMap map = four_by_three();
    // Positions in index coordinates (u column, v row); the expected values
    // are worked by hand from the table of four_by_three.
    struct Case {
        const char* name;
        float u;
        float v;
        float height;
    };
    // With fractions fu and fv in the cell, the first triangle weighs its corners (0, 0), (1, 0),
    // (0, 1) by 1 - fu - fv, fu, fv. The second weighs (1, 1), (1, 0), (0, 1) by fu + fv - 1, 1 -
    // fv, 1 - fu. Index (4, 1) stays in cell (2, 1) with fu = 2 and fv = 0, giving 5 + 3 - 2 = 6.
    const Case cases[] = {
        {"cell centre: first triangle, mean of the diagonal", 0.5f, 0.5f, 0.5f * 5 + 0.5f * 4},
        {"near the first corner", 0.25f, 0.25f, 0.5f * 1 + 0.25f * 5 + 0.25f * 4},
        {"near the second corner", 0.75f, 0.75f, 0.5f * 0 + 0.25f * 4 + 0.25f * 5},
        {"second triangle of cell (2, 1)", 2.75f, 1.5f, 0.25f * 5 + 0.25f * 2 + 0.5f * 3},
        {"first triangle of cell (2, 1)", 2.25f, 1.5f, 0.25f * 6 + 0.25f * 3 + 0.5f * 2},
        {"on the diagonal of cell (1, 0)", 1.25f, 0.75f, 0.25f * 2 + 0.75f * 0},
        {"last column, between rows", 3.0f, 0.5f, 0.5f * 8 + 0.5f * 3},
        {"last row, between columns", 1.5f, 2.0f, 0.5f * 9 + 0.5f * 2},
        {"last sample", 3.0f, 2.0f, 5.0f},
        {"x clamped to the count extrapolates", 4.0f, 1.0f, 1.0f * 5 - 1.0f * 2 + 1.0f * 3},
        {"z clamped to the count extrapolates", 0.5f, 3.0f, 1.5f * 9 + 0.5f * 7 - 1.0f * 0},
        {"before the first sample", -10.0f, -10.0f, 1.0f},
        {"before the first column only", -10.0f, 1.0f, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map.height_at(map.index_to_x(c.u), map.index_to_z(c.v)), c.height);
    }
}

// A NaN sample poisons only the triangles that use it, which shows which
// triangle a position is read from: the diagonal belongs to the first.
TEST(HeightMapHeightAt, DiagonalBelongsToTheFirstTriangle) {
    // Only the second triangle uses the far corner. A weight of zero would not hide it, since 0 *
    // NaN is NaN, so a finite result on the diagonal proves that the first triangle was read. At
    // the centre that is 0.5 * 4 + 0.5 * 6 = 5.
    const HeightMap far_corner_unknown = make_map(2, 2, vec3(1.0f), {2, 4, 6, nan_f});
    struct Case {
        const char* name;
        float u;
        float v;
        float height; // NaN: read from the second triangle
    };
    const Case cases[] = {
        {"cell centre", 0.5f, 0.5f, 5.0f},
        {"on the diagonal near (1, 0)", 0.75f, 0.25f, 4.5f},
        {"on the diagonal at sample (0, 1)", 0.0f, 1.0f, 6.0f},
        {"inside the first triangle", 0.25f, 0.25f, 3.5f},
        {"inside the second triangle", 0.75f, 0.5f, nan_f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float h = far_corner_unknown.height_at(far_corner_unknown.index_to_x(c.u),
                                                     far_corner_unknown.index_to_z(c.v));
        if (std::isnan(c.height)) {
            EXPECT_TRUE(std::isnan(h)) << h;
        } else {
            EXPECT_EQ(h, c.height);
        }
    }
}

TEST(HeightMapHeightAt, NaNCoordinateReadsAsIndexZero) {
    const HeightMap map = four_by_three();
    // Column 0 of row 1 holds 4. The next line reads row 0 of column 2, which is 2, and with both
    // coordinates NaN the first sample, 1, comes back.
    EXPECT_EQ(map.height_at(nan_f, map.index_to_z(1.0f)), 4.0f);
    EXPECT_EQ(map.height_at(map.index_to_x(2.0f), nan_f), 2.0f);
    EXPECT_EQ(map.height_at(nan_f, nan_f), 1.0f);
}

TEST(HeightMapHeightAt, ClampedIndexExtrapolatesFromTheLastSecondTriangle) {
    // The last cell is flat at 0 except its far corner: one step past the
    // last column, on the cell's first row, the plane of the second triangle
    // has risen to 1.
    const HeightMap map = make_map(3, 2, vec3(1.0f), {0, 0, 0, 0, 0, 1});
    // Index 3 stays in cell (1, 0) with fu = 2 and fv = 0, so the far corner has weight 1 and the
    // flat corners add nothing. The next line is much further out but clamps to the same index, so
    // the height stops rising there.
    EXPECT_EQ(map.height_at(map.index_to_x(3.0f), map.index_to_z(0.0f)), 1.0f);
    EXPECT_EQ(map.height_at(1000.0f, map.index_to_z(0.0f)), 1.0f);
}

// Oracle: a vertical ray through a point of a cell hits the triangle that
// height_at interpolates on, at that height.
TEST(HeightMapHeightAt, AgreesWithTheCellTriangles) {
    const std::uint32_t columns = 7;
    const std::uint32_t rows = 5;
    std::mt19937 rng(99u);
    std::uniform_real_distribution<float> height(-50.0f, 100.0f);
    std::vector<float> heights(columns * rows);
    for (float& h : heights) {
        h = height(rng);
    }
    const HeightMap map = make_map(columns, rows, terrain_scale, heights);
    // 150 is the width of the range the heights are drawn from, -50 to 100, which makes the
    // allowance relative to it.
    const float tolerance = 1e-5f * 150.0f;
    std::uniform_real_distribution<float> u_dist(0.0f, static_cast<float>(columns - 1));
    std::uniform_real_distribution<float> v_dist(0.0f, static_cast<float>(rows - 1));
    for (int n = 0; n < 500; ++n) {
        const float x = map.index_to_x(u_dist(rng));
        const float z = map.index_to_z(v_dist(rng));
        SCOPED_TRACE("x " + std::to_string(x) + " z " + std::to_string(z));
        // The indices are taken back from x and z because height_at sees only those; the drawn
        // values may differ from them by rounding, enough to change cell or triangle.
        const float u = map.x_to_index(x);
        const float v = map.z_to_index(z);
        // Truncation equals floor because the index is never negative. The cap puts a point on the
        // last column or row into the last cell: with 7 columns, u = 6 belongs to cell 5.
        const auto ix = std::min(static_cast<std::uint32_t>(u), columns - 2);
        const auto iz = std::min(static_cast<std::uint32_t>(v), rows - 2);
        Triangle first;
        Triangle second;
        map.get_triangles(uvec2(ix, iz), &first, &second);

        // The start at 200 is above every possible height, and the direction has length 1, so the
        // surface height at a hit is 200 - t.
        const Primitives::Ray down{vec3(x, 200.0f, z), vec3(0.0f, -1.0f, 0.0f)};
        float t_first = 0.0f;
        float t_second = 0.0f;
        const bool hit_first = Primitives::ray_triangle_intersect(down, first, &t_first);
        const bool hit_second = Primitives::ray_triangle_intersect(down, second, &t_second);
        const float expected = map.height_at(x, z);
        // Negative on the first triangle's side of the diagonal, positive on the second's:
        // fractions 0.25 and 0.5 give -0.25.
        const float side = (u - static_cast<float>(ix)) + (v - static_cast<float>(iz)) - 1.0f;
        if (side < -1e-4f) {
            // An assertion that stops the test, because t_first means nothing without a hit.
            ASSERT_TRUE(hit_first);
            EXPECT_FALSE(hit_second);
            EXPECT_NEAR(200.0f - t_first, expected, tolerance);
        } else if (side > 1e-4f) {
            ASSERT_TRUE(hit_second);
            EXPECT_FALSE(hit_first);
            EXPECT_NEAR(200.0f - t_second, expected, tolerance);
        } else {
            // This close to the diagonal rounding may decide which triangle the ray meets, so
            // either will do; both planes have the same height along their shared edge.
            ASSERT_TRUE(hit_first || hit_second);
            EXPECT_NEAR(200.0f - (hit_first ? t_first : t_second), expected, tolerance);
        }
    }
}

// ----------------------------------------------------------------- triangles

TEST(HeightMapTriangles, TwoByTwoCell) {
    const HeightMap map = make_map(2, 2, vec3(1.0f), {10, 11, 12, 13});
    // h(0,0) = 10, h(1,0) = 11, h(0,1) = 12, h(1,1) = 13.
    Triangle first;
    Triangle second;
    map.get_triangles(uvec2(0, 0), &first, &second);
    {
        SCOPED_TRACE("first");
        // Both triangles start at corner (0, 1) and share the diagonal to (1, 0). The first ends
        // at (0, 0), and the second passes through (1, 1) on the way.
        expect_triangle_eq(first, Triangle{vec3(-0.5f, 12, 0.5f), vec3(0.5f, 11, -0.5f), vec3(-0.5f, 10, -0.5f)});
    }
    {
        SCOPED_TRACE("second");
        expect_triangle_eq(second, Triangle{vec3(-0.5f, 12, 0.5f), vec3(0.5f, 13, 0.5f), vec3(0.5f, 11, -0.5f)});
    }
}

TEST(HeightMapTriangles, InnerCellOfARectangularGridUsesRawHeights) {
    const HeightMap map = four_by_three();
    // Cell (2, 1): X0 = 1, X1 = 3, Z0 = 0, Z1 = 0.5; scale.y 3 is not applied.
    Triangle first;
    Triangle second;
    // The cell is given as column, then row. Swapped, it would name row 2, the last one, where no
    // cell starts.
    map.get_triangles(uvec2(2, 1), &first, &second);
    {
        SCOPED_TRACE("first");
        expect_triangle_eq(first, Triangle{vec3(1, 2, 0.5f), vec3(3, 3, 0), vec3(1, 6, 0)});
    }
    {
        SCOPED_TRACE("second");
        expect_triangle_eq(second, Triangle{vec3(1, 2, 0.5f), vec3(3, 5, 0.5f), vec3(3, 3, 0)});
    }
}

TEST(HeightMapTriangles, EveryCellIsCounterClockwiseFromAbove) {
    // Level ground makes each normal vertical, so the sign of its y depends on the corner order
    // alone.
    const HeightMap map = make_map(4, 3, vec3(2.0f, 1.0f, 0.5f), std::vector<float>(12, 1.0f));
    // Adding 1 to the index avoids subtracting from an unsigned count. There is one cell fewer
    // than samples on each axis, 3 by 2 here.
    for (std::uint32_t iz = 0; iz + 1 < map.rows; ++iz) {
        for (std::uint32_t ix = 0; ix + 1 < map.columns; ++ix) {
            SCOPED_TRACE("cell " + std::to_string(ix) + ", " + std::to_string(iz));
            Triangle first;
            Triangle second;
            map.get_triangles(uvec2(ix, iz), &first, &second);
            for (const Triangle* tri : {&first, &second}) {
                // For the first triangle the edges are (2, 0, -0.5) and (0, 0, -0.5), so y = -0.5
                // * 0 - 2 * -0.5 = 1. Exchanging two corners would turn it to -1.
                const vec3 normal = glm::cross(tri->p1 - tri->p0, tri->p2 - tri->p0);
                EXPECT_GT(normal.y, 0.0f);
            }
            // The first triangle holds the corner (ix, iz), the second (ix + 1, iz + 1).
            EXPECT_EQ(first.p2.x, map.index_to_x(static_cast<float>(ix)));
            EXPECT_EQ(first.p2.z, map.index_to_z(static_cast<float>(iz)));
            EXPECT_EQ(second.p1.x, map.index_to_x(static_cast<float>(ix + 1)));
            EXPECT_EQ(second.p1.z, map.index_to_z(static_cast<float>(iz + 1)));
        }
    }
}

} // namespace
