// Start-up to first frame: starts a command in a working directory and
// watches the X display (DISPLAY, a server with a black root such as
// Xvfb -br) for a viewable 1024 x 600 window with a pixel that is not black.
// Prints the time from the start of the command until the window was mapped
// and until it first showed a picture, and the viewer's peak resident memory
// so far (VmHWM of the window's _NET_WM_PID). Then asks the window to close
// (WM_DELETE_WINDOW) and waits for the command to end.
//
// Usage: bench_first_frame <directory> <timeout seconds> <command> [args...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/x_window.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A window may vanish between listing and reading it: ignore such errors.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

Window find_viewer(Display* display) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) {
        return 0;
    }
    for (unsigned int k = 0; k < count && found == 0; ++k) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[k], &attributes) != 0 &&
            attributes.map_state == IsViewable && attributes.width == 1024 && attributes.height == 600) {
            found = children[k];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

bool shows_picture(Display* display, Window window) {
    XImage* image = XGetImage(display, window, 0, 0, 1024, 600, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    bool lit = false;
    for (int y = 0; y < image->height && !lit; y += 2) {
        for (int x = 0; x < image->width && !lit; x += 2) {
            lit = (XGetPixel(image, x, y) & 0xFFFFFFul) != 0;
        }
    }
    XDestroyImage(image);
    return lit;
}

long window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) {
        return 0;
    }
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
        if (items == 1 && format == 32) {
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return pid;
}

double vm_hwm_mib(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return -1.0;
}


// Waits up to `limit` seconds for the child; returns its wait status or -1.
int wait_for(pid_t child, double limit) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (seconds_since(start) < limit) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <directory> <timeout seconds> <command> [args...]\n", argv[0]);
        return 2;
    }
    const double timeout = std::atof(argv[2]);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_error);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(argv[1]) != 0) {
            _exit(127);
        }
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    if (child < 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[3]);
        return 1;
    }

    double mapped = -1.0;
    double shown = -1.0;
    Window window = 0;
    while (shown < 0.0 && seconds_since(start) < timeout) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "the command ended before its first frame (status %d)\n", status);
            return 1;
        }
        if (window == 0) {
            window = find_viewer(display);
            if (window != 0) {
                mapped = seconds_since(start);
            }
        }
        if (window != 0 && shows_picture(display, window)) {
            shown = seconds_since(start);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (shown < 0.0) {
        std::fprintf(stderr, "no picture within %.0f s\n", timeout);
    }
    const long viewer = window != 0 ? window_pid(display, window) : 0;
    const double hwm = viewer > 0 ? vm_hwm_mib(viewer) : -1.0;
    std::printf("window_mapped_ms %.1f\nfirst_frame_ms %.1f\nviewer_vmhwm_at_first_frame_mib %.1f\n",
                mapped * 1e3, shown * 1e3, hwm);

    if (window != 0) {
        test_support::ask_window_to_close(display, window);
    }
    int status = wait_for(child, 30.0);
    if (status < 0 && viewer > 0) {
        std::fprintf(stderr, "the viewer did not close; ending process %ld\n", viewer);
        kill(static_cast<pid_t>(viewer), SIGTERM);
        status = wait_for(child, 10.0);
    }
    if (status < 0) {
        kill(child, SIGKILL);
        status = wait_for(child, 10.0);
    }
    XCloseDisplay(display);
    std::printf("command_status %d\n", status);
    return shown < 0.0 ? 1 : 0;
}
