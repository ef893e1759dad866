#include "app/Scene.h"

#include <glm/gtc/matrix_transform.hpp>

namespace {
// Vertical field of view of a new scene: 45 degrees.
const float FoV = glm::pi<float>() / 4.0f;
} // namespace

// Given by rows in the comments; glm takes columns.
const glm::mat4 default_view(
    glm::vec4(1.0f, 0.0f, 0.0f, 0.0f),                // column 0
    glm::vec4(0.0f, 0.6192639f, 0.78519684f, 0.0f),   // column 1
    glm::vec4(0.0f, -0.78519684f, 0.6192639f, 0.0f),  // column 2
    glm::vec4(18.962925f, 1.8361828f, -51.548912f, 1.0f)); // column 3: translation

glm::mat4 perspective(float fov, float aspect, float near_plane, float far_plane) {
    return glm::perspective(fov, aspect, near_plane, far_plane);
}

float initial_fov() {
    return FoV;
}
