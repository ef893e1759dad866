// What keys and clicks do to the scene: the held-key step, key events and
// mouse events, without a window.
#include "app/controls.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

namespace {

// The held keys of one frame.
struct Held {
    std::set<int> keys;
    bool operator()(int key) const { return keys.count(key) != 0; }
};

void hold(Scene* scene, std::int64_t frame_time_ms, std::initializer_list<int> keys) {
    const Held held{std::set<int>(keys)};
    apply_held_keys(scene, frame_time_ms, held);
}

// The view turned by theta about the camera's own axis (0 x, 1 y, 2 z), as
// glm builds the rotation: it multiplies the view on the left.
glm::mat4 turned(const glm::mat4& view, int axis, float theta) {
    glm::vec3 unit(0.0f);
    unit[axis] = 1.0f;
    return glm::rotate(glm::mat4(1.0f), theta, unit) * view;
}

// The largest difference between two views, each entry relative to its size
// (rotation entries are below 1, translations tens of units).
float relative_gap(const glm::mat4& actual, const glm::mat4& expected) {
    float gap = 0.0f;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            gap = std::max(gap, std::abs(actual[c][r] - expected[c][r]) / (1.0f + std::abs(expected[c][r])));
        }
    }
    return gap;
}

// A few float steps of the largest angle (a quarter turn) through cos, sin
// and glm's own rounding; a turn by the wrong angle, about the wrong axis or
// on the wrong side of the view is off by far more.
constexpr float view_tolerance = 1e-5f;

// A view that is neither the default nor axis-aligned, so that left and
// right multiplication, and the order of two turns, give different results.
glm::mat4 tilted_view() {
    return glm::translate(glm::rotate(default_view, 0.4f, glm::normalize(glm::vec3(1, 2, 3))),
                          glm::vec3(5.0f, -2.0f, 7.0f));
}

std::string name_of(int key) {
    std::ostringstream out;
    out << "key " << key;
    return out.str();
}

// ---------------------------------------------------------------------------
// The held-key step.

TEST(Controls, EachHeldKeyTurnsOrMovesTheCamera) {
    struct TurnCase {
        int key;
        int axis;
        float sign;
    };
    const TurnCase turns[] = {
        {keys::up, 0, -1.0f},     {keys::down, 0, 1.0f},  {keys::left, 1, -1.0f},
        {keys::right, 1, 1.0f},   {keys::period, 2, -1.0f}, {keys::comma, 2, 1.0f},
    };
    struct MoveCase {
        int key;
        int entry; // the row of the translation column it changes
        float sign;
    };
    const MoveCase moves[] = {
        {keys::d, 0, -1.0f}, {keys::a, 0, 1.0f}, {keys::w, 1, -1.0f},
        {keys::x, 1, 1.0f},  {keys::z, 2, -1.0f}, {keys::s, 2, 1.0f},
    };
    // 16 ms is a usual frame; 1048 ms (a first frame can be that long) turns
    // by just over a quarter turn, where the axis' own entry of a rotation
    // built as c + (1 - c) rounds away from 1: a turn about the camera's axis
    // must still leave that axis' row of the view as it was, bit for bit.
    for (std::int64_t ms : {std::int64_t(16), std::int64_t(1048)}) {
        const float move_step = float(ms) * 0.07f;
        const float turn_step = float(ms) * 0.0015f;
        for (const TurnCase& c : turns) {
            SCOPED_TRACE(name_of(c.key) + ", " + std::to_string(ms) + " ms");
            Scene scene;
            scene.view = tilted_view();
            const glm::mat4 projection = scene.projection;
            hold(&scene, ms, {c.key});
            EXPECT_LT(relative_gap(scene.view, turned(tilted_view(), c.axis, c.sign * turn_step)), view_tolerance);
            for (int column = 0; column < 4; ++column) {
                EXPECT_EQ(scene.view[column][c.axis], tilted_view()[column][c.axis]) << "column " << column;
            }
            EXPECT_EQ(scene.projection, projection);
        }
        for (const MoveCase& c : moves) {
            SCOPED_TRACE(name_of(c.key) + ", " + std::to_string(ms) + " ms");
            Scene scene;
            scene.view = tilted_view();
            hold(&scene, ms, {c.key});
            glm::mat4 expected = tilted_view();
            expected[3][c.entry] += c.sign * move_step;
            EXPECT_EQ(scene.view, expected);
        }
    }
}

TEST(Controls, RotationsMatchGlmForAUsualFrame) {
    Scene scene;
    hold(&scene, 16, {keys::right});
    EXPECT_EQ(scene.view, glm::rotate(glm::mat4(1.0f), 16.0f * 0.0015f, glm::vec3(0, 1, 0)) * default_view);
}

TEST(Controls, KeypadChangesTheFieldOfViewPerFrameAndRebuildsTheProjection) {
    for (std::int64_t ms : {std::int64_t(0), std::int64_t(16), std::int64_t(250)}) {
        for (const auto& [key, change] : {std::pair{keys::keypad_add, 0.002f}, std::pair{keys::keypad_subtract, -0.002f}}) {
            SCOPED_TRACE(name_of(key) + ", " + std::to_string(ms) + " ms");
            Scene scene;
            const float fov = scene.fov;
            hold(&scene, ms, {key});
            EXPECT_EQ(scene.fov, fov + change);
            EXPECT_EQ(scene.projection, glm::perspective(fov + change, scene.aspect, 50.0f, 5000.0f));
            EXPECT_NE(scene.projection[1][1], Scene().projection[1][1]);
            EXPECT_EQ(scene.view, default_view);
        }
    }
}

TEST(Controls, OppositeKeysCancel) {
    const std::pair<int, int> pairs[] = {
        {keys::up, keys::down},  {keys::left, keys::right}, {keys::period, keys::comma},
        {keys::d, keys::a},      {keys::w, keys::x},        {keys::z, keys::s},
    };
    for (const auto& [one, other] : pairs) {
        SCOPED_TRACE(name_of(one) + " with " + name_of(other));
        Scene scene;
        scene.view = tilted_view();
        hold(&scene, 16, {one, other});
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                // Translations are tens of units, rotation entries below 1.
                EXPECT_NEAR(scene.view[c][r], tilted_view()[c][r], 1e-5f) << "column " << c << ", row " << r;
            }
        }
    }
    Scene scene;
    const float fov = scene.fov;
    hold(&scene, 16, {keys::keypad_add, keys::keypad_subtract});
    EXPECT_NEAR(scene.fov, fov, 1e-6f);
    EXPECT_EQ(scene.projection, glm::perspective(scene.fov, scene.aspect, 50.0f, 5000.0f));
}

TEST(Controls, HeldKeysActInTheTableOrder) {
    const float turn_step = 16.0f * 0.0015f;
    Scene scene;
    scene.view = tilted_view();
    hold(&scene, 16, {keys::left, keys::up});
    const glm::mat4 pitch_then_turn = turned(turned(tilted_view(), 0, -turn_step), 1, -turn_step);
    const glm::mat4 turn_then_pitch = turned(turned(tilted_view(), 1, -turn_step), 0, -turn_step);
    ASSERT_GT(relative_gap(pitch_then_turn, turn_then_pitch), 10.0f * view_tolerance);
    EXPECT_LT(relative_gap(scene.view, pitch_then_turn), view_tolerance);

    // The moves come after the turns, so a move is along the turned axes.
    Scene moved;
    hold(&moved, 16, {keys::a, keys::comma});
    glm::mat4 expected = turned(default_view, 2, turn_step);
    expected[3][0] += 16.0f * 0.07f;
    glm::mat4 moved_first = default_view;
    moved_first[3][0] += 16.0f * 0.07f;
    ASSERT_GT(relative_gap(turned(moved_first, 2, turn_step), expected), 10.0f * view_tolerance);
    EXPECT_LT(relative_gap(moved.view, expected), view_tolerance);
}

TEST(Controls, FrameOfZeroMillisecondsMovesAndTurnsNothing) {
    Scene scene;
    scene.view = tilted_view();
    hold(&scene, 0,
         {keys::up, keys::down, keys::left, keys::right, keys::period, keys::comma, keys::d, keys::a, keys::w,
          keys::x, keys::z, keys::s});
    EXPECT_EQ(scene.view, tilted_view());
    EXPECT_EQ(scene.fov, Scene().fov);
}

// ---------------------------------------------------------------------------
// Key events.

TEST(Controls, KeyEventsActOnPressesOnly) {
    struct KeyCase {
        const char* name;
        int key;
        int action;
        bool closes;
        bool resets_view;
        bool toggles_mode;
    };
    constexpr int action_repeat = 2;
    const KeyCase cases[] = {
        {"R press", keys::r, action_press, false, true, false},
        {"R repeat", keys::r, action_repeat, false, false, false},
        {"R release", keys::r, action_release, false, false, false},
        {"Escape press", keys::escape, action_press, true, false, false},
        {"Escape release", keys::escape, action_release, false, false, false},
        {"0 press", keys::digit_0, action_press, false, false, true},
        {"0 repeat", keys::digit_0, action_repeat, false, false, false},
        {"0 release", keys::digit_0, action_release, false, false, false},
        {"keypad 0 press", 320, action_press, false, false, false},
        {"a held-key press", keys::up, action_press, false, false, false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.view = tilted_view();
        hold(&scene, 16, {keys::keypad_subtract});
        const float fov = scene.fov;
        const glm::mat4 projection = scene.projection;
        scene.picked_cell = glm::uvec2(3, 4);
        scene.picked_triangle = 1;

        EXPECT_EQ(apply_key_event(&scene, c.key, c.action), c.closes);
        EXPECT_EQ(scene.view, c.resets_view ? default_view : tilted_view());
        EXPECT_EQ(scene.polygon_mode, c.toggles_mode ? polygon_mode_line : polygon_mode_fill);
        // Nothing else: R after a zoom keeps the zoom, and no key picks.
        EXPECT_EQ(scene.fov, fov);
        EXPECT_EQ(scene.projection, projection);
        EXPECT_EQ(scene.picked_cell, glm::uvec2(3, 4));
        EXPECT_EQ(int(scene.picked_triangle), 1);
    }
}

TEST(Controls, ZeroTogglesBetweenLineAndFill) {
    Scene scene;
    for (std::uint32_t expected : {polygon_mode_line, polygon_mode_fill, polygon_mode_line}) {
        apply_key_event(&scene, keys::digit_0, action_press);
        EXPECT_EQ(scene.polygon_mode, expected);
    }
}

// ---------------------------------------------------------------------------
// Mouse events.

void load_flat_terrain(Scene* scene) {
    std::ostringstream text;
    text << "h 64 64 0 0 0 1 1 1 1 1\n";
    for (int j = 0; j < 64; ++j) {
        for (int i = 0; i < 64; ++i) text << "10 ";
        text << '\n';
    }
    Primitives::parse_SDL_text(text.str(), "flat terrain", &scene->height_map, &scene->meshes);
}

TEST(Controls, LeftReleasePicksAtTheCursorAndNothingElseDoes) {
    constexpr int right_button = 1;
    constexpr int middle_button = 2;
    struct MouseCase {
        const char* name;
        int button;
        int action;
        bool picks;
    };
    const MouseCase cases[] = {
        {"left release", mouse_button_left, action_release, true},
        {"left press", mouse_button_left, action_press, false},
        {"right release", right_button, action_release, false},
        {"right press", right_button, action_press, false},
        {"middle release", middle_button, action_release, false},
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        load_flat_terrain(&scene);
        scene.picked_cell = glm::uvec2(1, 1);
        scene.picked_triangle = 0;
        // (192.3, 300.4) lies in the second triangle of cell (28, 32).
        apply_mouse_event(&scene, c.button, c.action, 192.3, 300.4);
        EXPECT_EQ(scene.picked_cell, c.picks ? glm::uvec2(28, 32) : glm::uvec2(1, 1));
        EXPECT_EQ(int(scene.picked_triangle), c.picks ? 1 : 0);
    }
}

} // namespace
