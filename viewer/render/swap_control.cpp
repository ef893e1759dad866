#include "render/swap_control.h"

#ifdef _WIN32
#include <windows.h>

#include <GLFW/glfw3.h>
#endif

namespace GL {

#ifdef _WIN32
void request_driver_vertical_sync() {
    // GLFW leaves the interval unchanged while desktop composition is on, so
    // glfwSwapInterval(1) alone may not take effect there.
    using SwapIntervalEXT = BOOL(WINAPI*)(int);
    using GetSwapIntervalEXT = int(WINAPI*)();
    const auto set_interval =
        reinterpret_cast<SwapIntervalEXT>(glfwGetProcAddress("wglSwapIntervalEXT"));
    if (set_interval == nullptr) {
        return;
    }
    const auto get_interval =
        reinterpret_cast<GetSwapIntervalEXT>(glfwGetProcAddress("wglGetSwapIntervalEXT"));
    if (get_interval == nullptr || get_interval() == 0) {
        set_interval(1);
    }
}
#else
// NOTE: nothing to do here, and nothing may be looked up: under GLVND
// glfwGetProcAddress returns a callable-looking stub for any name, so finding
// "wglSwapIntervalEXT" would prove nothing and calling it is undefined.
void request_driver_vertical_sync() {}
#endif

} // namespace GL
