// A fresh Scene: the default camera, the projection it is built with, and an
// empty terrain with the program's fixed scale.
#include <cmath>

#include <gtest/gtest.h>

#include "app/Scene.h"

namespace {

// Relative tolerance for values given to about seven significant digits.
void expect_close(float actual, float expected) {
    EXPECT_NEAR(actual, expected, std::abs(expected) * 2e-6f + 1e-7f);
}

TEST(Scene, StartsWithTheDefaultCameraNoPickAndNoTerrain) {
    const Scene scene;
    EXPECT_EQ(scene.polygon_mode, 0x1B02u); // GL_FILL
    EXPECT_EQ(scene.picked_triangle, 2u);
    EXPECT_EQ(scene.picked_cell, glm::uvec2(0u, 0u));
    EXPECT_TRUE(scene.meshes.empty());
    EXPECT_EQ(scene.fov, 0.7853982f);
    EXPECT_EQ(scene.aspect, 1.7066667f);
    EXPECT_EQ(scene.near_plane, 50.0f);
    EXPECT_EQ(scene.far_plane, 5000.0f);
    EXPECT_EQ(scene.view, default_view);

    const Primitives::HeightMap& map = scene.height_map;
    EXPECT_EQ(map.rows, 0u);
    EXPECT_EQ(map.columns, 0u);
    EXPECT_TRUE(map.heights.empty());
    EXPECT_EQ(map.bounds_min, glm::vec3(0.0f));
    EXPECT_EQ(map.bounds_max, glm::vec3(0.0f));
    EXPECT_EQ(map.scale, glm::vec3(13.3333f, 1.0f, 13.3333f));
}

// With the camera's position and direction below, this pins the matrix: a
// rigid motion (no mirror, no stretch beyond the given values' own: their
// rotation rows are unit length to 2.2e-5 only, and are used as they stand)
// whose right axis is world +x.
TEST(DefaultView, IsARotationAboutXAndATranslation) {
    const float unit_tolerance = 3e-5f;
    const glm::mat3 rotation(default_view);
    const glm::mat3 product = glm::transpose(rotation) * rotation;
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(testing::Message() << "R^T R [" << column << "][" << row << "]");
            EXPECT_NEAR(product[column][row], column == row ? 1.0f : 0.0f, unit_tolerance);
        }
    }
    EXPECT_NEAR(glm::determinant(rotation), 1.0f, unit_tolerance);
    // The right axis is world +x exactly, and the last row is (0, 0, 0, 1).
    EXPECT_EQ(glm::vec4(default_view[0]), glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(glm::vec3(default_view[1][0], default_view[2][0], default_view[3][3]), glm::vec3(0.0f, 0.0f, 1.0f));
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(default_view[column][3], 0.0f) << "column " << column;
    }
}

TEST(DefaultView, PutsTheCameraAbout39UnitsUpLookingDownTowardsMinusZ) {
    // The camera's world position is -R^T t for the rotation block R and the
    // translation t; its viewing direction is the third row of R, negated.
    const glm::mat3 rotation(default_view);
    const glm::vec3 position = -(glm::transpose(rotation) * glm::vec3(default_view[3]));
    expect_close(position.x, -18.962925f);
    EXPECT_NEAR(position.y, 39.339f, 1e-3f);
    EXPECT_NEAR(position.z, 33.364f, 1e-3f);
    const glm::vec3 forward = -glm::transpose(rotation)[2];
    EXPECT_NEAR(forward.y, -0.78519684f, 1e-6f);
    EXPECT_NEAR(forward.z, -0.6192639f, 1e-6f);
}

struct ProjectionCase {
    const char* name;
    glm::mat4 matrix;
    float m00, m11;
};

TEST(Perspective, FollowsTheFieldOfViewWithFixedDepthTerms) {
    const Scene scene;
    const float aspect = 1.7066667f;
    const ProjectionCase cases[] = {
        {"a fresh scene", scene.projection, 1.41458f, 2.41421f},
        {"a right angle", perspective(1.5707964f, aspect, 50.0f, 5000.0f), 1.0f / aspect, 1.0f},
        {"a narrow view", perspective(0.2f, aspect, 50.0f, 5000.0f), 5.83983f, 9.96664f},
    };
    for (const ProjectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const glm::mat4& m = c.matrix;
        expect_close(m[0][0], c.m00);
        expect_close(m[1][1], c.m11);
        expect_close(m[0][0] / m[1][1], 1.0f / aspect);
        expect_close(m[2][2], -1.020202f);
        EXPECT_EQ(m[2][3], -1.0f);
        expect_close(m[3][2], -101.0101f);
        // Every other entry, m[3][3] included, is zero.
        for (int column = 0; column < 4; ++column) {
            for (int row = 0; row < 4; ++row) {
                const bool set = (column == row && column < 3) || (column == 2 && row == 3) ||
                                 (column == 3 && row == 2);
                if (!set) {
                    SCOPED_TRACE(testing::Message() << "m[" << column << "][" << row << "]");
                    EXPECT_EQ(m[column][row], 0.0f);
                }
            }
        }
    }
}

} // namespace
