// The terrains the picker is checked on: made from a height function, with
// the box and the ceilings the scene file reader leaves, and the fixed set of
// the differential check. Header-only: its users link quillmere_core.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/Scene.h"
#include "pick/ceilings.h"
#include "primitives/Primitives.h"

namespace pick_reference {

struct Terrain {
    std::string name;
    Primitives::HeightMap map;
};

// The box as the scene file reader and the mesh builder leave it, with the
// given top (the greatest height, unless a taller box is wanted), and the
// picker's ceilings, which the reader prepares.
inline void finish_terrain(Primitives::HeightMap* map, float top) {
    const float half_width = (float(map->columns) - 1.0f) * map->scale.x * 0.5f;
    const float half_depth = (float(map->rows) - 1.0f) * map->scale.z * 0.5f;
    map->bounds_min = glm::vec3(-half_width, 0.0f, -half_depth);
    map->bounds_max = glm::vec3(half_width, top, half_depth);
    picking::prepare_heights(map);
}

inline Terrain make_terrain(const std::string& name, std::uint32_t rows, std::uint32_t columns,
                            const glm::vec3& scale, const std::function<float(std::uint32_t, std::uint32_t)>& height,
                            float box_factor = 1.0f) {
    Terrain terrain;
    terrain.name = name;
    Primitives::HeightMap& map = terrain.map;
    map.rows = rows;
    map.columns = columns;
    map.scale = scale;
    map.heights.resize(std::size_t(rows) * columns);
    float top = -FLT_MIN;
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            const float h = height(i, j);
            map.heights[i + std::size_t(j) * columns] = h;
            top = std::max(top, h);
        }
    }
    finish_terrain(&map, top * box_factor);
    return terrain;
}

inline float smooth_height(std::uint32_t i, std::uint32_t j, std::uint32_t n) {
    const double u = double(i) / n, v = double(j) / n;
    return float(100.0 + 60.0 * std::sin(6.28 * 1.3 * u + 0.3) * std::cos(6.28 * 1.1 * v) +
                 30.0 * std::sin(6.28 * (3.0 * u + 2.0 * v) + 1.0) + 8.0 * std::cos(6.28 * (17.0 * u - 13.0 * v)));
}

// A hash of the sample's position: independent heights, cliffs everywhere.
inline float rough_height(std::uint32_t i, std::uint32_t j, float low, float high) {
    std::uint32_t h = i * 0x9E3779B1u ^ (j + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return low + (high - low) * float(h >> 8) / 16777216.0f;
}

// The terrains of the differential check; `largest` caps the grid side (the
// unit tests keep to small grids, the check program goes to 1024 x 1024).
inline std::vector<Terrain> check_terrains(std::uint32_t largest) {
    const glm::vec3 scene_scale = terrain_scale;
    const glm::vec3 unit(1.0f);
    std::vector<Terrain> terrains;
    terrains.push_back(make_terrain("smooth 65 x 65, unit scale", 65, 65, unit,
                                    [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 64); }));
    terrains.push_back(make_terrain("rough 97 rows x 129 columns, scale 2, 1, 0.5", 97, 129,
                                    glm::vec3(2.0f, 1.0f, 0.5f),
                                    [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 60.0f); }));
    terrains.push_back(make_terrain("rough 300 rows x 77 columns, scene scale", 300, 77, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 200.0f); }));
    terrains.push_back(
        make_terrain("heights below zero 129 x 129, unit scale", 129, 129, unit,
                     [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, -40.0f, 30.0f); }));
    terrains.push_back(make_terrain("tall box over smooth 257 x 257, scene scale", 257, 257, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 256) * 0.1f; },
                                    8.0f));
    // Flat plateaus a few blocks wide: level rays a few ulps above them meet
    // lookups that round a hair above the plateau's height.
    terrains.push_back(make_terrain("plateaus 81 x 81, scene scale", 81, 81, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) {
                                        return ((i / 20 + j / 20) % 2 == 0) ? 37.3f : 12.9f;
                                    }));
    // Walls one sample wide on the lines just past every other block (samples
    // 16 k + 9 on either axis), the one line beside a block that none inside
    // it hides, over flat ground: a ray that crosses a wall low meets the
    // lookups beside it only where the ceilings reach that line.
    terrains.push_back(make_terrain("walls past every other block 97 x 97, scene scale", 97, 97, scene_scale,
                                    [](std::uint32_t i, std::uint32_t j) {
                                        return (i % 16 == 9 || j % 16 == 9) ? 40.0f : 2.5f;
                                    }));
    if (largest >= 513) {
        terrains.push_back(make_terrain("smooth 513 rows x 1025 columns, unit scale", 513, 1025, unit,
                                        [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 1024); }));
    }
    if (largest >= 1024) {
        terrains.push_back(make_terrain("smooth 1024 x 1024, scene scale", 1024, 1024, scene_scale,
                                        [](std::uint32_t i, std::uint32_t j) { return smooth_height(i, j, 1024); }));
        terrains.push_back(
            make_terrain("rough 1024 x 1024, scene scale", 1024, 1024, scene_scale,
                         [](std::uint32_t i, std::uint32_t j) { return rough_height(i, j, 0.0f, 120.0f); }));
    }
    return terrains;
}

} // namespace pick_reference
