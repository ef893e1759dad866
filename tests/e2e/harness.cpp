/*
 * Runs the viewer as a child process on a private X server and lets a test drive and observe it
 * from outside. Constructing a Viewer builds a scratch working directory, starts Xvfb, then forks
 * the viewer with its output sent to files. Input goes in as XTEST events; results come back as
 * window properties, pixels, standard error and the exit status. Two pieces of state are filled in
 * lazily and shared by the methods: the window id, cached by find_window, and the exit status,
 * stored when running reaps the child. The waiting methods poll through wait_until, so they end at
 * a deadline rather than block.
 */
#include "harness.h"
#include "test_support/x_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {
namespace {

using test_support::read_file;
using test_support::write_file;

using Clock = std::chrono::steady_clock;

// Xlib reports protocol errors through one process-wide handler, whose
// default ends the process. A window that vanishes between a look-up and a
// read is an ordinary event here, so errors are passed over.
int ignore_x_error(Display*, XErrorEvent*) {
    // Once this returns, the failed Xlib call reports through its own result, such as a null
    // XImage, so callers have to check those results.
    return 0;
}

// Forks; the child dies with the test process, so that a test killed by its
// timeout leaves no X server or viewer behind. Returns 0 in the child, the
// child's pid in the parent; throws std::runtime_error naming what when the
// fork fails.
pid_t fork_child(const std::string& what) {
    // Read before the fork, so that the child has a value to compare its current parent with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot fork for " + what);
    }
    if (pid == 0) {
        // The death signal covers only a parent that dies after this call. Had it died between the
        // fork and here, the child would already have a new parent, which the comparison below
        // detects. The setting survives exec. Linux ties it to the thread that forked, so that
        // thread must outlive the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            // _exit, unlike exit, does not run the exit handlers or flush the stdio buffers copied
            // from the test process.
            _exit(127);
        }
    }
    return pid;
}

// Points fd at a freshly truncated file. If the file cannot be opened, fd stays as it was. It is
// used between fork and exec, so the test's own streams are untouched.
void redirect(int fd, const std::string& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file >= 0) {
        dup2(file, fd);
        close(file);
    }
}

// Stops a child: the signal, then a wait with a deadline, then SIGKILL.
void stop_child(pid_t pid, int signal_number) {
    // A pid of 0 or less means no child was started. Passed on to kill it would address a whole
    // process group or more, not one process.
    if (pid <= 0) {
        return;
    }
    kill(pid, signal_number);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        // A successful waitpid reaps the child and frees its pid, so the pid must not be signalled
        // after this return.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(Milliseconds{10});
    }
    // SIGKILL cannot be caught or ignored, which is why the wait after it may block without a
    // deadline.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A setup command converts a picture or two: seconds, even on a loaded machine.
constexpr Milliseconds command_deadline{120000};

// Runs one setup command in the directory, its output in log, and waits for
// it until the deadline. Throws std::runtime_error unless it exits 0.
void run_command(const std::vector<std::string>& arguments, const std::string& directory,
                 const std::string& log) {
    if (arguments.empty()) {
        throw std::runtime_error("an empty setup command");
    }
    std::string shown;
    for (const std::string& argument : arguments) {
        shown += (shown.empty() ? "" : " ") + argument;
    }
    const pid_t pid = fork_child(shown);
    if (pid == 0) {
        redirect(STDOUT_FILENO, log);
        // Sharing one open file, and so one write offset, keeps the two streams in order instead
        // of writing over each other.
        dup2(STDOUT_FILENO, STDERR_FILENO);
        // The pointers refer to the strings in arguments, which stay alive in the child until exec
        // replaces it. execvp needs the closing null pointer.
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // Changing directory in the child leaves the test process where it is.
        if (chdir(directory.c_str()) == 0) {
            execvp(argv[0], argv.data());
        }
        // Reached only when chdir or execvp failed. Standard error is the log by now, so the
        // reason ends up in the exception the parent throws.
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    // waitpid gives 0 while the command runs and its pid once it has ended; that same call fills
    // in status.
    const bool ended = Viewer::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                          command_deadline);
    if (!ended) {
        // Also reaps the child, so that no process is left behind when the exception leaves.
        stop_child(pid, SIGKILL);
        throw std::runtime_error("`" + shown + "` still runs after its deadline");
    }
    // The exit code has a meaning only if WIFEXITED holds; a command killed by a signal is
    // reported by its number instead.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error("`" + shown + "` ended with " + how + ":\n" + read_file(log) +
                                 "(scripts/install-deps.sh test installs what the tests run)");
    }
}

// Returns an empty string when the property is absent, has another type or is not made of 8-bit
// units, so a caller cannot tell these from an empty text. The length limit counts 32-bit units: 1
// << 16 of them is 262144 bytes.
std::string window_property_text(Display* display, Window window, const char* name,
                                 const char* type) {
    const Atom property = XInternAtom(display, name, False);
    const Atom wanted = XInternAtom(display, type, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, wanted, &actual, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
        if (actual == wanted && format == 8) {
            text.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    return text;
}

// Finds out whether a window belongs to the given process by its _NET_WM_PID property. A window
// without the property, or with one of another format, does not match.
bool window_pid_is(Display* display, Window window, pid_t pid) {
    const Atom property = XInternAtom(display, "_NET_WM_PID", False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actual, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
        // NOTE: Xlib hands 32-bit properties back as longs.
        match = format == 32 && count == 1 &&
                static_cast<pid_t>(*reinterpret_cast<const long*>(data)) == pid;
        XFree(data);
    }
    return match;
}

// Extracts one colour channel and scales it to 0..255, whatever its width. With mask 0xF800 and
// pixel 0x8000 the shift is 11, top is 31 and the channel is 16, giving 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask) {
    // An empty mask has no set bit for the loop below to stop at.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) {
        ++shift;
    }
    const unsigned long top = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / top);
}

} // namespace

// Coordinates outside the image give a default Rgb instead of reading past the buffer. Pixels lie
// row by row, three bytes each: in an image 4 wide, (1, 2) starts at (2 * 4 + 1) * 3 = 27.
Rgb Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return Rgb{};
    }
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Writes a binary PPM: a text header, then the rgb bytes unchanged, since P6 uses the same row
// order and three-byte pixels.
void Image::save_ppm(const std::string& path) const {
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << width << ' ' << height << "\n255\n";
    file.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

// The returned test holds copies of both arguments, so it may outlive this call. Channels are
// compared separately and the limits are included: 100 with tolerance 5 accepts 95 to 105.
std::function<bool(Rgb)> near_colour(Rgb expected, int tolerance) {
    return [expected, tolerance](Rgb seen) {
        return std::abs(seen.r - expected.r) <= tolerance &&
               std::abs(seen.g - expected.g) <= tolerance &&
               std::abs(seen.b - expected.b) <= tolerance;
    };
}

namespace {

// The file the test clock of a viewer in this working directory reads.
std::string clock_file_path(const std::string& directory) {
    return directory + "/test-clock-ms";
}

} // namespace

// Falls back to 1 when the variable is unset, not a number, zero or negative, so the result can be
// used as a divisor without a check.
int clock_divisor() {
    const char* text = std::getenv("QUILLMERE_CLOCK_DIVISOR");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return value > 1 ? static_cast<int>(value) : 1;
}

std::string ExitStatus::describe() const {
    if (!ended) {
        return "still running";
    }
    if (exited) {
        return "exit code " + std::to_string(code);
    }
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

std::string windows_viewer() {
    const char* path = std::getenv("QUILLMERE_E2E_WINDOWS_VIEWER");
    return path != nullptr ? path : "";
}

// A SIGABRT death leaves exited false, while the Windows form is an ordinary exit with code 3, so
// the two cannot share one test. A process still running satisfies neither.
bool ended_by_uncaught_exception(const ExitStatus& status, bool windows_build) {
    if (windows_build) {
        return status.ended && status.exited && status.code == 3;
    }
    return status.ended && !status.exited && status.signal == SIGABRT;
}

// The order of the steps matters. Entries in files are written after the map and may replace it;
// missing files are removed next; commands run last, so they can work on what was written or put
// something in a removed file's place. The FIFO shader case needs this: shaders/col.frag must be
// gone before mkfifo creates it.
Viewer::Viewer(const ViewerSetup& setup) {
    // The working directory: shaders/ from the source tree, then the setup.
    directory_ = root_.path_of("work");
    fs::create_directories(directory_ + "/data");
    fs::copy(fs::path(QUILLMERE_SOURCE_DIR) / "shaders", fs::path(directory_) / "shaders",
             fs::copy_options::recursive);
    if (setup.write_map) {
        write_file(fs::path(directory_) / "data/map.sdl", setup.map_sdl);
    }
    for (const auto& [path, bytes] : setup.files) {
        write_file(fs::path(directory_) / path, bytes);
    }
    for (const std::string& path : setup.missing) {
        fs::remove(fs::path(directory_) / path);
    }
    for (const std::vector<std::string>& command : setup.commands) {
        run_command(command, directory_, root_.path_of("command.log"));
    }

    // Set before the first X request. The viewer is started after the server because its
    // environment needs the display name.
    XSetErrorHandler(ignore_x_error);
    start_x_server();
    start_viewer(setup);
}

// running() reaps a viewer that has already ended, so its pid, which the system may have reused,
// is not signalled. The display is closed while the server still lives: Xlib ends the whole
// process when it finds its connection broken.
Viewer::~Viewer() {
    if (running()) {
        stop_child(viewer_pid_, SIGKILL);
    }
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
    stop_child(server_pid_, SIGTERM);
}

void Viewer::start_x_server() {
    // Xvfb picks a free display number itself and writes it to the pipe.
    int ready[2] = {-1, -1};
    // Close-on-exec keeps both ends of the pipe out of programs started later; the child lifts it
    // for the one end Xvfb needs.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe for Xvfb");
    }
    server_pid_ = fork_child("Xvfb");
    if (server_pid_ == 0) {
        fcntl(ready[1], F_SETFD, 0);
        redirect(STDOUT_FILENO, root_.path_of("xvfb.log"));
        redirect(STDERR_FILENO, root_.path_of("xvfb.log"));
        const std::string fd = std::to_string(ready[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end open, read would not report end of file when Xvfb dies, and the
    // loop would wait out the deadline.
    close(ready[1]);

    std::string number;
    const auto deadline = Clock::now() + start_deadline;
    // The number may arrive in pieces, so only the newline shows that it is complete: "1" could be
    // the start of "12\n".
    while (Clock::now() < deadline && (number.empty() || number.back() != '\n')) {
        pollfd wait_for{ready[0], POLLIN, 0};
        // The short timeout brings the loop back to its deadline check even if Xvfb writes
        // nothing.
        if (poll(&wait_for, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t got = read(ready[0], buffer, sizeof buffer);
        if (got <= 0) {
            break; // Xvfb ended without a display
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(ready[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
        number.pop_back();
    }
    // Covers both an Xvfb that ended early and one that wrote nothing in time.
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start: " + read_file(root_.path_of("xvfb.log")));
    }
    display_name_ = ":" + number;
    // Connecting shares the deadline set above, so both phases together get one start_deadline.
    while (Clock::now() < deadline) {
        display_ = XOpenDisplay(display_name_.c_str());
        if (display_ != nullptr) {
            return;
        }
        std::this_thread::sleep_for(Milliseconds{20});
    }
    throw std::runtime_error("cannot connect to Xvfb on " + display_name_);
}

void Viewer::start_viewer(const ViewerSetup& setup) {
    // Asking for the Linux build or the full-draw viewer overrides a configured Windows viewer.
    // The result is stored before the fork, so the child's choice of program and windows_build()
    // agree.
    const std::string windows_path = setup.linux_build || setup.full_draw ? "" : windows_viewer();
    windows_build_ = !windows_path.empty();
    viewer_pid_ = fork_child("the viewer");
    if (viewer_pid_ == 0) {
        // The viewer opens data/ and shaders/ by relative path, so it has to start inside the
        // prepared directory.
        if (chdir(directory_.c_str()) != 0) {
            _exit(127);
        }
        redirect(STDOUT_FILENO, root_.path_of("stdout.txt"));
        redirect(STDERR_FILENO, root_.path_of("stderr.txt"));
        if (setup.with_display) {
            setenv("DISPLAY", display_name_.c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        // Otherwise a Wayland session on the developer's machine could attract the window, which
        // must appear on the private Xvfb.
        unsetenv("WAYLAND_DISPLAY");
        if (windows_build_) {
            // wine runs the program in this process, so the window's pid is ours.
            execlp("wine", "wine", windows_path.c_str(), static_cast<char*>(nullptr));
        } else {
            // The changed clock and reads for the viewer alone;
            // QUILLMERE_CLOCK_DIVISOR is inherited and tells the library how
            // slow the clock runs.
            if (setup.test_clock) {
                setenv("QUILLMERE_CLOCK_FILE", clock_file_path(directory_).c_str(), 1);
            }
            if (setup.slow_read_ms > 0) {
                setenv("QUILLMERE_SLOW_READ_MS", std::to_string(setup.slow_read_ms).c_str(), 1);
            }
            // One library serves the slowed clock, the test clock and the slow reads, so it is
            // preloaded if at least one is wanted. Setting it here, after the fork, keeps it out
            // of the test process.
            if (clock_divisor() > 1 || setup.test_clock || setup.slow_read_ms > 0) {
                setenv("LD_PRELOAD", QUILLMERE_VIEWER_PRELOAD_PATH, 1);
            }
            const char* program = setup.full_draw ? QUILLMERE_FULL_DRAW_VIEWER_PATH : QUILLMERE_VIEWER_PATH;
            execl(program, program, static_cast<char*>(nullptr));
        }
        // exec returns only on failure; the parent then sees exit code 127.
        _exit(127);
    }
}

// Checks the viewer without blocking and, on finding it ended, records how. A child can be reaped
// only once, so later calls answer from exit_status_ and do not ask waitpid again.
bool Viewer::running() {
    if (viewer_pid_ <= 0 || exit_status_.ended) {
        return false;
    }
    int status = 0;
    if (waitpid(viewer_pid_, &status, WNOHANG) != viewer_pid_) {
        return true;
    }
    exit_status_.ended = true;
    exit_status_.exited = WIFEXITED(status);
    // code and signal exclude each other; the one that does not apply gets -1 or 0.
    exit_status_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit_status_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
}

// Looks for the viewer's window among the root's direct children, which suffices because the
// harness starts no window manager that would wrap it in a frame. A window must be viewable to
// count, since an unmapped one cannot be captured or focused. Once found, the id is kept even if
// the window later closes.
bool Viewer::find_window() {
    if (window_ != 0) {
        return true;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
        return false;
    }
    for (unsigned int i = 0; i < count && window_ == 0; ++i) {
        XWindowAttributes attributes;
        if (window_pid_is(display_, children[i], viewer_pid_) &&
            XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            window_ = children[i];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return window_ != 0;
}

// Also stops waiting when the viewer ends, so a failed start-up does not cost the full deadline;
// the last condition tells the two outcomes apart.
bool Viewer::wait_for_window(Milliseconds deadline) {
    return wait_until([this] { return find_window() || !running(); }, deadline) &&
           window_ != 0;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. The text is empty while there is no
// window.
std::string Viewer::title() {
    if (!find_window()) {
        return {};
    }
    std::string text = window_property_text(display_, window_, "_NET_WM_NAME", "UTF8_STRING");
    if (text.empty()) {
        text = window_property_text(display_, window_, "WM_NAME", "STRING");
    }
    return text;
}

std::pair<int, int> Viewer::size() {
    XWindowAttributes attributes;
    if (!find_window() || XGetWindowAttributes(display_, window_, &attributes) == 0) {
        return {0, 0};
    }
    return {attributes.width, attributes.height};
}

Image Viewer::capture() {
    return capture_rows(0, size().second);
}

// Copies a band of full-width rows, with top counted from the window's upper edge. The image stays
// empty if there is no window or XGetImage refuses, as it does for rows outside the window.
Image Viewer::capture_rows(int top, int count) {
    Image image;
    const int width = size().first;
    if (width == 0 || count <= 0) {
        return image;
    }
    XImage* x_image = XGetImage(display_, window_, 0, top, static_cast<unsigned>(width),
                                static_cast<unsigned>(count), AllPlanes, ZPixmap);
    if (x_image == nullptr) {
        return image;
    }
    image.width = width;
    image.height = count;
    image.rgb.resize(static_cast<std::size_t>(width) * count * 3);
    // NOTE: the usual 24-bit visual, 32 little-endian bits a pixel, is read
    // straight from the bytes: XGetPixel for each pixel makes a capture slow
    // enough to matter on a loaded machine.
    const bool plain = x_image->bits_per_pixel == 32 && x_image->red_mask == 0xFF0000 &&
                       x_image->green_mask == 0xFF00 && x_image->blue_mask == 0xFF &&
                       x_image->byte_order == LSBFirst;
    std::size_t i = 0;
    for (int y = 0; y < count; ++y) {
        // Rows are bytes_per_line apart, a distance that may include padding, so the offset is not
        // computed from the width.
        const auto* row = reinterpret_cast<const std::uint8_t*>(x_image->data) +
                          static_cast<std::size_t>(y) * x_image->bytes_per_line;
        for (int x = 0; x < width; ++x) {
            if (plain) {
                // Little-endian pixels lie in memory as blue, green, red and an unused byte:
                // 0x112233 is stored as 33 22 11 00 and comes out as 11 22 33.
                image.rgb[i++] = row[4 * x + 2];
                image.rgb[i++] = row[4 * x + 1];
                image.rgb[i++] = row[4 * x];
                continue;
            }
            const unsigned long pixel = XGetPixel(x_image, x, y);
            image.rgb[i++] = static_cast<std::uint8_t>(channel(pixel, x_image->red_mask));
            image.rgb[i++] = static_cast<std::uint8_t>(channel(pixel, x_image->green_mask));
            image.rgb[i++] = static_cast<std::uint8_t>(channel(pixel, x_image->blue_mask));
        }
    }
    XDestroyImage(x_image);
    return image;
}

// Fetches a single pixel per poll, which is much cheaper than a capture. A missing window or
// failed read counts as not yet matching, so a viewer that has died makes this run to its
// deadline.
bool Viewer::wait_for_pixel(int x, int y, const std::function<bool(Rgb)>& test,
                            Milliseconds deadline) {
    return wait_until(
        [&] {
            if (!find_window()) {
                return false;
            }
            XImage* x_image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
            if (x_image == nullptr) {
                return false;
            }
            const unsigned long pixel = XGetPixel(x_image, 0, 0);
            const Rgb seen{channel(pixel, x_image->red_mask), channel(pixel, x_image->green_mask),
                           channel(pixel, x_image->blue_mask)};
            XDestroyImage(x_image);
            return test(seen);
        },
        deadline);
}

// The test also receives the empty string while no window exists, so it should accept that only on
// purpose.
bool Viewer::wait_for_title(const std::function<bool(const std::string&)>& test,
                            Milliseconds deadline) {
    return wait_until([&] { return test(title()); }, deadline);
}

// Starts the recording that wait_for_title_changes relies on, so it has to be called first and
// with the window already open; otherwise it returns false and selects nothing.
bool Viewer::watch_titles() {
    if (!find_window()) {
        return false;
    }
    XSelectInput(display_, window_, PropertyChangeMask);
    // Makes sure the server has handled the selection and that earlier events are in the local
    // queue, where the loop below can discard them.
    sync();
    // Whatever was queued before the selection is not a change to record.
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
    }
    title_changes_.clear();
    return true;
}

void Viewer::record_title_changes() {
    const Atom title_atom = XInternAtom(display_, "_NET_WM_NAME", False);
    XEvent event;
    // Takes matching events off the queue without blocking and stops when none are left.
    while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
        // NOTE: the window library writes _NET_WM_NAME once per title it sets
        // (and WM_NAME besides); the text read now is that title, as the
        // next one follows a second of frames later.
        if (event.xproperty.atom == title_atom && event.xproperty.state == PropertyNewValue) {
            // The event carries the server's own timestamp, so intervals between changes do not
            // depend on how late this poll runs.
            title_changes_.push_back(TitleChange{title(), event.xproperty.time});
        }
    }
}

// count is the total since watch_titles, not since this call: after two recorded changes, waiting
// for 3 needs one more. XSync brings pending events into the queue before they are recorded.
bool Viewer::wait_for_title_changes(std::size_t count, Milliseconds deadline) {
    return wait_until(
        [&] {
            XSync(display_, False);
            record_title_changes();
            return title_changes_.size() >= count;
        },
        deadline);
}

// Tests the condition before the deadline, so it is tried at least once even with a zero deadline,
// and again after the last sleep. With a quick condition, a deadline of 100 ms and a poll of 30
// ms, the tries fall near 0, 30, 60, 90 and 120 ms; the call can therefore overrun by about one
// poll.
bool Viewer::wait_until(const std::function<bool()>& condition, Milliseconds deadline,
                        Milliseconds poll) {
    const auto end = Clock::now() + deadline;
    while (true) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

// Takes window coordinates, while XTEST wants root ones: for a window at (100, 50), (5, 5) becomes
// (105, 55). Without a window they are used as root coordinates.
void Viewer::move_mouse(int x, int y) {
    int root_x = x;
    int root_y = y;
    if (find_window()) {
        Window child = 0;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &root_x,
                              &root_y, &child);
    }
    XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
    XFlush(display_);
}

void Viewer::press_button(unsigned button) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XFlush(display_);
}

void Viewer::release_button(unsigned button) {
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
}

// Syncs so that the server has handled the motion before the button goes down. The final sync
// covers only the server; the viewer may not have read the click yet.
void Viewer::click(int x, int y, unsigned button) {
    move_mouse(x, y);
    sync();
    press_button(button);
    release_button(button);
    sync();
}

// Key events go to the window with the input focus, and no window manager is there to assign it.
void Viewer::focus() {
    if (find_window()) {
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    }
}

// Presses the bare key, without modifiers: XK_A and XK_a lead to the same key. A keysym missing
// from the keymap throws, as no event could be sent for it.
void Viewer::press_key(KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    if (code == 0) {
        throw std::runtime_error("the X server's keymap has no key for keysym " +
                                 std::to_string(key));
    }
    focus();
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XFlush(display_);
}

void Viewer::release_key(KeySym key) {
    focus();
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    XFlush(display_);
}

void Viewer::tap_key(KeySym key) {
    press_key(key);
    release_key(key);
    sync();
}

void Viewer::sync() {
    XSync(display_, False);
}

// True means only that the request was sent; wait_for_exit shows whether the viewer acted on it.
bool Viewer::close_window() {
    if (!find_window()) {
        return false;
    }
    test_support::ask_window_to_close(display_, window_);
    sync();
    return true;
}

// On a timeout the returned status has ended false, so callers must check that before the code or
// signal.
ExitStatus Viewer::wait_for_exit(Milliseconds deadline) {
    wait_until([this] { return !running(); }, deadline);
    return exit_status_;
}

// While the viewer runs this may be only part of its output, so wait_for_exit belongs before it
// when the whole text matters.
std::string Viewer::stderr_text() const {
    return read_file(root_.path_of("stderr.txt"));
}

// Moves the test clock on by ms. The file holds the running total, not the step: two calls with
// 250 add 500.
void Viewer::advance_clock(int ms) {
    clock_ms_ += ms;
    // Renamed into place, so that the viewer never reads half a number.
    const std::string path = clock_file_path(directory_);
    {
        // The enclosing block destroys the stream, which flushes and closes the file before the
        // rename. Both names lie in one directory, so the rename replaces the old file in a single
        // step.
        std::ofstream file(path + ".new");
        file << clock_ms_ << '\n';
    }
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot move the test clock: " + path);
    }
}

// The whole title must match, with the decimals optional: a time of 16 or 16.7 passes, 16. does
// not. The static pattern is compiled once, which helps as this is called while polling.
bool shows_frame_time(const std::string& title) {
    static const std::regex frame_time_title(R"(Quillmere ~ [0-9]+(\.[0-9]+)?ms/frame)");
    return std::regex_match(title, frame_time_title);
}

std::string source_file(const std::string& relative_path) {
    return read_file(fs::path(QUILLMERE_SOURCE_DIR) / relative_path);
}

// Builds the text of an "h" record: the counts, the low and high colours each followed by 1, then
// one line per row. The callback takes the column first, so 2 rows of 3 columns ask for (0, 0),
// (1, 0), (2, 0) and then (0, 1).
std::string inline_terrain(unsigned rows, unsigned columns,
                           const std::function<float(unsigned i, unsigned j)>& height,
                           const float (&low)[3], const float (&high)[3]) {
    std::ostringstream text;
    // Nine significant digits are enough for a float to read back as exactly the same value.
    text << std::setprecision(9);
    text << "h " << rows << ' ' << columns;
    for (const float component : low) {
        text << ' ' << component;
    }
    text << " 1";
    for (const float component : high) {
        text << ' ' << component;
    }
    text << " 1\n";
    for (unsigned j = 0; j < rows; ++j) {
        for (unsigned i = 0; i < columns; ++i) {
            text << (i == 0 ? "" : " ") << height(i, j);
        }
        text << '\n';
    }
    return text.str();
}

} // namespace e2e
