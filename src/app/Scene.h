// The one record of application state, and the camera defaults it starts from.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "gl_values.h"
#include "primitives/Primitives.h"

// Pick result meaning "no triangle picked".
constexpr std::uint8_t no_triangle = 2;

// The fixed window the projection and the picker assume.
constexpr int window_width = 1024;
constexpr int window_height = 600;

// World units per column step and per row step of the viewer's terrain
// (the terrain tools in tools/ assume the same).
constexpr float terrain_grid_step = 13.3333f;
// The height map's scale in the viewer: a grid step across, one unit per
// height unit.
inline const glm::vec3 terrain_scale{terrain_grid_step, 1.0f, terrain_grid_step};

// World-to-eye transform of the start camera: it sits at about
// (-18.96, 39.34, 33.36), right axis +x, looking towards -z about 51.7 degrees
// down. The values are used as they stand, not rebuilt from an angle.
extern const glm::mat4 default_view;

// Right-handed perspective with clip depth from -w to +w (glm's default).
glm::mat4 perspective(float fov, float aspect, float near_plane, float far_plane);

// The global vertical field of view (45 degrees) that a new scene copies.
float initial_fov();

struct Scene {
    std::uint32_t polygon_mode = polygon_mode_fill;
    glm::mat4 view = default_view;
    float fov = initial_fov();
    float aspect = float(window_width) / float(window_height);
    float near_plane = 50.0f;
    float far_plane = 5000.0f;
    glm::mat4 projection = perspective(fov, aspect, near_plane, far_plane);
    Primitives::HeightMap height_map{0, 0, {}, glm::vec3(0.0f), glm::vec3(0.0f), terrain_scale, {}};
    glm::uvec2 picked_cell{0u, 0u};
    std::uint8_t picked_triangle = no_triangle; // 0 first, 1 second, 2 none
    std::vector<Primitives::Mesh> meshes;
};
