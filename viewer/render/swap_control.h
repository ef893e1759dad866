// Vertical sync asked of the driver directly, where the window library's own
// request can be ignored.
#pragma once

namespace GL {

// On Windows: asks WGL's swap-control extension for an interval of 1 unless
// the driver already reports a non-zero one. Elsewhere it does nothing.
// Needs the window's context current.
void request_driver_vertical_sync();

} // namespace GL
