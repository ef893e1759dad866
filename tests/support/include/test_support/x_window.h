// What the end-to-end harness and the start-up benchmark both ask of an X
// window. Header-only: the support library itself needs no X11.
#pragma once

#include <X11/Xlib.h>

namespace test_support {

// Asks the window to close, as a window manager's close button does: a
// WM_DELETE_WINDOW client message. Flushed before it returns.
inline void ask_window_to_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace test_support
