#include "app/controls.h"

#include <cmath>

#include "app/pick.h"

namespace {

// World units the camera moves, and radians it turns, per millisecond held.
constexpr float move_per_ms = 0.07f;
constexpr float turn_per_ms = 0.0015f;
// Radians the field of view changes per frame a keypad key is held.
constexpr float fov_per_frame = 0.002f;

// The rotation by theta about one world axis (0 = x, 1 = y, 2 = z), entry by
// entry as glm::rotate builds it for a unit axis. Written out because
// glm::rotate forms the axis' own diagonal entry as c + (1 - c), which is not
// exactly 1 once 1 - c rounds (large angles, such as the first frame's).
glm::mat4 axis_rotation(int axis, float theta) {
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const int a = (axis + 1) % 3; // the plane of the rotation is (a, b)
    const int b = (axis + 2) % 3;
    glm::mat4 r(1.0f);
    r[a][a] = c;
    r[a][b] = s;
    r[b][a] = -s;
    r[b][b] = c;
    return r;
}

// Turns the camera about its own axis: the rotation multiplies the view on the left.
void turn(Scene* scene, int axis, float theta) {
    scene->view = axis_rotation(axis, theta) * scene->view;
}

void zoom(Scene* scene, float change) {
    scene->fov += change;
    scene->projection = perspective(scene->fov, scene->aspect, scene->near_plane, scene->far_plane);
}

} // namespace

bool apply_key_event(Scene* scene, int key, int action) {
    if (action != action_press) {
        return false;
    }
    switch (key) {
    case keys::r:
        scene->view = default_view;
        return false;
    case keys::escape:
        return true;
    case keys::digit_0:
        scene->polygon_mode =
            scene->polygon_mode == polygon_mode_line ? polygon_mode_fill : polygon_mode_line;
        return false;
    default:
        return false;
    }
}

void apply_mouse_event(Scene* scene, int button, int action, double x, double y) {
    if (button != mouse_button_left || action != action_release) {
        return;
    }
    pick(static_cast<float>(x), static_cast<float>(y), scene);
}

void apply_held_keys(Scene* scene, std::int64_t frame_time_ms,
                     const std::function<bool(int key)>& is_down) {
    const float move_step = static_cast<float>(frame_time_ms) * move_per_ms;
    const float turn_step = static_cast<float>(frame_time_ms) * turn_per_ms;
    glm::mat4& view = scene->view;

    // NOTE: the order matters (rotations do not commute); every key that is
    // down acts before the next one is tested.
    if (is_down(keys::up)) turn(scene, 0, -turn_step);
    if (is_down(keys::down)) turn(scene, 0, turn_step);
    if (is_down(keys::left)) turn(scene, 1, -turn_step);
    if (is_down(keys::right)) turn(scene, 1, turn_step);
    if (is_down(keys::period)) turn(scene, 2, -turn_step);
    if (is_down(keys::comma)) turn(scene, 2, turn_step);

    // Moves write the translation column directly: along the camera's own
    // right (x), up (y) and backward (z) axes, orientation untouched.
    if (is_down(keys::d)) view[3][0] -= move_step;
    if (is_down(keys::a)) view[3][0] += move_step;
    if (is_down(keys::w)) view[3][1] -= move_step;
    if (is_down(keys::x)) view[3][1] += move_step;
    if (is_down(keys::z)) view[3][2] -= move_step;
    if (is_down(keys::s)) view[3][2] += move_step;

    // The field of view changes per frame, not per millisecond.
    if (is_down(keys::keypad_add)) zoom(scene, fov_per_frame);
    if (is_down(keys::keypad_subtract)) zoom(scene, -fov_per_frame);
}
