// The OpenGL and GLFW values the core library works with, by value, so that
// no core header needs a GL or window-library header. The viewer checks each
// one against those headers at compile time (viewer/main.cpp).
#pragma once

#include <cstdint>

// GL polygon modes (GL_LINE, GL_FILL).
constexpr std::uint32_t polygon_mode_line = 0x1B01;
constexpr std::uint32_t polygon_mode_fill = 0x1B02;

namespace Primitives {
// GL primitive mode of the terrain strip (GL_TRIANGLE_STRIP).
constexpr std::uint32_t triangle_strip_mode = 5;
} // namespace Primitives

namespace GL {
// GL_INFO_LOG_LENGTH and the two status queries, GL_COMPILE_STATUS and
// GL_LINK_STATUS.
constexpr std::uint32_t info_log_length = 0x8B84;
constexpr std::uint32_t compile_status = 0x8B81;
constexpr std::uint32_t link_status = 0x8B82;
} // namespace GL

// GLFW's key codes (GLFW_KEY_...).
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

// GLFW's actions (GLFW_RELEASE, GLFW_PRESS) and its left mouse button.
constexpr int action_release = 0;
constexpr int action_press = 1;
constexpr int mouse_button_left = 0;
