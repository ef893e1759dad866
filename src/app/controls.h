// What the keyboard and the mouse do to the scene. No window is needed: the
// window callbacks fetch the scene and hand the event on.
#pragma once

#include <cstdint>
#include <functional>

#include "app/Scene.h"

// GLFW's key, action and button codes, by value; the viewer checks at compile
// time that they match the window library's.
namespace keys {
constexpr int r = 82;
constexpr int escape = 256;
constexpr int digit_0 = 48;
constexpr int up = 265;
constexpr int down = 264;
constexpr int left = 263;
constexpr int right = 262;
constexpr int period = 46;
constexpr int comma = 44;
constexpr int d = 68;
constexpr int a = 65;
constexpr int w = 87;
constexpr int x = 88;
constexpr int z = 90;
constexpr int s = 83;
constexpr int keypad_add = 334;
constexpr int keypad_subtract = 333;
} // namespace keys

constexpr int action_release = 0;
constexpr int action_press = 1;
constexpr int mouse_button_left = 0;

// One key event. Acts on presses only (R resets the view, 0 toggles
// wireframe); returns true when the key asks for the window to close (Escape).
bool apply_key_event(Scene* scene, int key, int action);

// One mouse-button event at cursor (x, y): a left-button release picks there.
void apply_mouse_event(Scene* scene, int button, int action, double x, double y);

// The held-key step of one frame: every key that is down moves, turns or
// zooms the camera, in a fixed order, scaled by the frame time.
void apply_held_keys(Scene* scene, std::int64_t frame_time_ms,
                     const std::function<bool(int key)>& is_down);
