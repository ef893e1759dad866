// GoogleTest helpers for the tests of the core library's terrain code: its
// users link quillmere_core and GoogleTest (the rest of test_support needs
// neither).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "app/Scene.h"
#include "primitives/Primitives.h"

namespace test_support {

// Each component exactly, with the component named on a failure.
inline void expect_vec3_eq(const glm::vec3& actual, const glm::vec3& expected) {
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE("component " + std::to_string(c));
        EXPECT_EQ(actual[c], expected[c]);
    }
}

// Every field of the two maps, heights included.
inline void expect_map_eq(const Primitives::HeightMap& actual, const Primitives::HeightMap& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.heights, expected.heights);
    EXPECT_EQ(actual.bounds_min, expected.bounds_min);
    EXPECT_EQ(actual.bounds_max, expected.bounds_max);
    EXPECT_EQ(actual.scale, expected.scale);
}

// Runs the call and expects std::invalid_argument with exactly this message.
template <typename Call>
void expect_invalid_argument(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, message \"" << e.what() << "\"";
    }
}

// The viewer's scale with every other field away from its fresh state
// (heights still empty, as the readers require), to show that a failure
// touches nothing.
inline Primitives::HeightMap marked_map() {
    Primitives::HeightMap map;
    map.rows = 7;
    map.columns = 9;
    map.bounds_min = glm::vec3(-3.0f, 0.0f, -4.0f);
    map.bounds_max = glm::vec3(3.0f, 17.0f, 4.0f);
    map.scale = terrain_scale;
    return map;
}

// What the scene file reader leaves behind.
struct Loaded {
    Primitives::HeightMap map;
    std::vector<Primitives::Mesh> meshes;
};

// Reads scene text, named "scene.sdl" in messages, into a fresh map of the
// given scale.
inline Loaded load(std::string_view text, const glm::vec3& scale = terrain_scale) {
    Loaded loaded;
    loaded.map.scale = scale;
    Primitives::parse_SDL_text(text, "scene.sdl", &loaded.map, &loaded.meshes);
    return loaded;
}

} // namespace test_support
