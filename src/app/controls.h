// What the keyboard and the mouse do to the scene. No window is needed: the
// window callbacks fetch the scene and hand the event on.
#pragma once

#include <cstdint>
#include <functional>

#include "app/Scene.h"
#include "gl_values.h"

// One key event. Acts on presses only (R resets the view, 0 toggles
// wireframe); returns true when the key asks for the window to close (Escape).
bool apply_key_event(Scene* scene, int key, int action);

// One mouse-button event at cursor (x, y): a left-button release picks there.
void apply_mouse_event(Scene* scene, int button, int action, double x, double y);

// The held-key step of one frame: every key that is down moves, turns or
// zooms the camera, in a fixed order, scaled by the frame time.
void apply_held_keys(Scene* scene, std::int64_t frame_time_ms,
                     const std::function<bool(int key)>& is_down);
