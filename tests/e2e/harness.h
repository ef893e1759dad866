// End-to-end harness: runs the real viewer on a private X server and talks to
// it as a user would, through the X server only.
//
// Each Viewer gets its own Xvfb (Mesa renders OpenGL 3.3 core there) and its
// own temporary working directory holding data/ and shaders/, so tests can run
// in parallel without sharing a screen, a pointer or a keyboard focus.
//
//   e2e::ViewerSetup setup;
//   setup.map_sdl = e2e::inline_terrain(4, 4, [](unsigned, unsigned) { return 10.0f; },
//                                       {0, 0, 1}, {1, 0, 0});
//   e2e::Viewer viewer(setup);
//   ASSERT_TRUE(viewer.wait_for_window());
//   ASSERT_TRUE(viewer.wait_for_pixel(512, 300, e2e::near_colour({255, 0, 0})));
//   viewer.tap_key(XK_Escape);
//   EXPECT_TRUE(viewer.wait_for_exit().succeeded());
//
// Every wait polls a condition until a deadline; the defaults are generous
// for a loaded two-core machine with software rendering.
//
// With QUILLMERE_E2E_WINDOWS_VIEWER naming the Windows build (quillmere.exe),
// the viewer is that program run through wine instead, with wine's settings
// (WINEPREFIX and so on) taken from the environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "test_support/files.h"

namespace e2e {

using Milliseconds = std::chrono::milliseconds;

// Deadline for the window to appear and for the first frame under llvmpipe.
constexpr Milliseconds start_deadline{30000};
// Deadline for anything after the first frame (a title update, a redraw, an exit).
constexpr Milliseconds step_deadline{20000};

// How many times slower than real time the viewer's steady clock runs: the
// value of QUILLMERE_CLOCK_DIVISOR, 1 when unset. Above 1, each viewer starts
// with a preloaded test library that slows its monotonic clock, so that every
// frame reads as a fraction of its real length, as on a fast machine. Tests
// that expect rates per millisecond scale them by this.
int clock_divisor();

// A title the viewer set, and the X server's time of the change, in its
// milliseconds (real time, whatever the viewer's clock).
struct TitleChange {
    std::string title;
    unsigned long server_ms = 0;
};

// What the viewer's working directory holds. The shipped shaders/ are copied
// first, then data/map.sdl is written, then files are written (replacing any
// copy), then the paths in missing are removed, then the commands run there.
struct ViewerSetup {
    std::string map_sdl;    // the text of data/map.sdl
    bool write_map = true;  // false: no data/map.sdl at all
    // Extra or replacing files: path relative to the working directory, bytes.
    std::vector<std::pair<std::string, std::string>> files{};
    // Paths relative to the working directory to delete, e.g. "shaders/col.frag".
    std::vector<std::string> missing{};
    // false: the viewer starts without DISPLAY, so the window library fails.
    bool with_display = true;
    // Programs run in the working directory before the viewer starts, each
    // an argument vector without a shell
    // (argv[0] looked up in PATH), e.g. {"convert", "in.png", "BMP3:data/a.bmp"}.
    // One that does not exit 0 makes the Viewer's constructor throw.
    std::vector<std::vector<std::string>> commands{};
    // true: the Linux build, even where the tests drive the Windows build.
    bool linux_build = false;
    // true: the Linux reference build that draws every band of the terrain
    // whole, whatever the view, to compare the culled picture with.
    bool full_draw = false;
    // true: the viewer's steady clock stands still but where advance_clock
    // moves it (Linux builds only).
    bool test_clock = false;
    // Above 0: every read of data/map.sdl first waits this long, so that a
    // load takes long on any machine (Linux builds only).
    int slow_read_ms = 0;
};

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// A picture read back from the X server, 8 bits per channel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // row by row from the top, 3 bytes a pixel

    // The pixel at (x, y), top-left origin; (0, 0, 0) outside the picture.
    Rgb at(int x, int y) const;
    // Writes a binary PPM, for looking at a failure.
    void save_ppm(const std::string& path) const;
};

// Matches colours within tolerance per channel.
std::function<bool(Rgb)> near_colour(Rgb expected, int tolerance = 3);

// How the viewer process ended.
struct ExitStatus {
    bool ended = false;    // false: still running at the deadline
    bool exited = false;   // ended through exit() / return from main
    int code = -1;         // exit code when exited
    int signal = 0;        // terminating signal otherwise (SIGABRT for an uncaught exception)

    bool succeeded() const { return ended && exited && code == 0; }
    // "exit code 0", "signal 6", "still running", for test messages.
    std::string describe() const;
};

// The Windows build the tests drive through wine; empty for the Linux build.
std::string windows_viewer();

// True when the process ended the way an uncaught exception ends the viewer:
// std::terminate's SIGABRT on Linux; under wine, Windows' abort() exits with
// code 3 (no signal).
bool ended_by_uncaught_exception(const ExitStatus& status, bool windows_build);

class Viewer {
public:
    // Makes the working directory, runs the setup's commands, starts a
    // private Xvfb and then the viewer in that directory with stderr captured.
    // Throws std::runtime_error when the directory, a command or the X server
    // fails; a command's message holds what it wrote.
    explicit Viewer(const ViewerSetup& setup);
    // Kills the viewer if it still runs, stops the X server and removes the
    // working directory.
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Waits until the viewer's own top-level window (found by the viewer's
    // pid) is mapped. False at the deadline or when the viewer has ended.
    bool wait_for_window(Milliseconds deadline = start_deadline);
    // The window's title; empty before the window exists.
    std::string title();
    // The window's client size; (0, 0) before the window exists.
    std::pair<int, int> size();

    // Reads the window's client area from the X server.
    Image capture();
    // Reads count rows of the client area from row top on, in less time than
    // the whole area: pixel (x, y) of the window is at (x, y - top).
    Image capture_rows(int top, int count);
    // Polls until the pixel (x, y) of a fresh capture satisfies the test.
    bool wait_for_pixel(int x, int y, const std::function<bool(Rgb)>& test,
                        Milliseconds deadline = start_deadline);
    // Polls until the title satisfies the test.
    bool wait_for_title(const std::function<bool(const std::string&)>& test,
                        Milliseconds deadline = step_deadline);
    // Starts recording every title the viewer sets from now on, also a title
    // set to the text it already had. False before the window exists.
    bool watch_titles();
    // Waits until count titles have been recorded since watch_titles; false
    // at the deadline. title_changes holds them, oldest first.
    bool wait_for_title_changes(std::size_t count, Milliseconds deadline = step_deadline);
    const std::vector<TitleChange>& title_changes() const { return title_changes_; }
    // Polls any condition until the deadline; true as soon as it holds.
    static bool wait_until(const std::function<bool()>& condition, Milliseconds deadline,
                           Milliseconds poll = Milliseconds{20});

    // Input through XTest. Positions are window client coordinates, buttons
    // X's (1 left, 2 middle, 3 right), keys X keysyms (XK_Escape, XK_KP_Add).
    // Each call is flushed to the server before it returns; key calls first
    // give the window the keyboard focus.
    void move_mouse(int x, int y);
    void press_button(unsigned button = 1);
    void release_button(unsigned button = 1);
    void click(int x, int y, unsigned button = 1); // move, press, release
    void press_key(KeySym key);
    void release_key(KeySym key);
    void tap_key(KeySym key); // press and release
    // Waits until the X server has handled every request sent so far.
    void sync();
    // Asks the window to close, as a window manager's close button does
    // (WM_DELETE_WINDOW). False before the window exists.
    bool close_window();
    // With ViewerSetup::test_clock: moves the viewer's clock on by ms.
    void advance_clock(int ms);

    // True while the viewer process has not ended.
    bool running();
    // Waits for the viewer to end and reports how.
    ExitStatus wait_for_exit(Milliseconds deadline = step_deadline);
    // Everything the viewer wrote to standard error so far.
    std::string stderr_text() const;

    // True when this viewer is the Windows build under wine.
    bool windows_build() const { return windows_build_; }
    const std::string& working_directory() const { return directory_; }

private:
    void start_x_server();
    void start_viewer(const ViewerSetup& setup);
    bool find_window();
    void focus();
    void record_title_changes();

    // The temporary root, work/ and the logs; removed after the destructor's
    // body has stopped the processes that use it.
    test_support::TempDir root_{"quillmere-e2e-"};
    std::string directory_;      // the viewer's working directory
    std::string display_name_;   // ":N" of the private server
    pid_t server_pid_ = -1;
    pid_t viewer_pid_ = -1;
    Display* display_ = nullptr;
    Window window_ = 0;
    bool windows_build_ = false;
    ExitStatus exit_status_;
    std::int64_t clock_ms_ = 0;
    std::vector<TitleChange> title_changes_;
};

// True for a frame-time title, "Quillmere ~ <number>ms/frame": frames have
// been drawn and presented (a loading title is not one).
bool shows_frame_time(const std::string& title);

// Reads a file of the source tree, e.g. "shaders/pos.vert"; empty if missing.
std::string source_file(const std::string& relative_path);

// Scene-file text for a rows x columns inline terrain whose sample of column i
// and row j is height(i, j), with the given low and high colours (RGB in 0..1,
// alpha 1).
std::string inline_terrain(unsigned rows, unsigned columns,
                           const std::function<float(unsigned i, unsigned j)>& height,
                           const float (&low)[3], const float (&high)[3]);

} // namespace e2e
