// Test tool, loaded into the viewer with LD_PRELOAD, that changes what the
// viewer sees of time and of its scene file, each by an environment variable:
//
// - QUILLMERE_CLOCK_DIVISOR=N: the monotonic clock runs N times slower than
//   real time, counted from the first reading. A frame that really takes
//   2 ms then reads as well under a millisecond, as on a fast machine, while
//   the test machine stays as it is.
// - QUILLMERE_CLOCK_FILE=path: the monotonic clock stands still at its first
//   reading plus the whole milliseconds written in that file, which the test
//   raises: every frame then lasts 0 ms but the one that reads a raise, so a
//   key held across a raise of D moves the camera by exactly D ms of motion,
//   whatever the machine's speed. Only the C++ library's steady clock, the
//   frame loop's, stands still: the graphics driver's threads wait on each
//   other by the monotonic clock and would never wake.
// - QUILLMERE_SLOW_READ_MS=N: every read of data/map.sdl first sleeps N ms
//   for each 64 KiB it asks for, so that loading a scene takes at least that
//   long on any machine.
//
// Only CLOCK_MONOTONIC, the steady clock's source, is changed: the X server
// and the test itself keep real time, and so do the other clocks the
// viewer's libraries read.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using Read = ssize_t (*)(int, void*, size_t);

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::int64_t ns_per_ms = 1000000;

// Set up by the first call, from whichever thread makes it: atomics with
// constant initial values need no static set-up, which may not have run yet.
std::atomic<ClockGettime> real_clock_gettime{nullptr};
std::atomic<Read> real_read{nullptr};
std::atomic<std::int64_t> divisor{0};    // 0: not read yet
std::atomic<std::int64_t> origin_ns{-1}; // the first monotonic reading; -1: none yet

std::int64_t read_divisor() {
    const char* text = std::getenv("QUILLMERE_CLOCK_DIVISOR");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return value > 1 ? value : 1;
}

// The milliseconds in the clock file, 0 while it cannot be read.
std::int64_t clock_file_ms(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    long long value = 0;
    if (std::fscanf(file, "%lld", &value) != 1) value = 0;
    std::fclose(file);
    return value;
}

// True when the call comes from the C++ standard library (std::chrono).
bool called_by_cxx_library(const void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

// True when the descriptor is open on a file named map.sdl.
bool is_scene_file(int descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[4096];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* name = std::strrchr(target, '/');
    return name != nullptr && std::strcmp(name + 1, "map.sdl") == 0;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
    ClockGettime real = real_clock_gettime.load();
    if (real == nullptr) {
        // The divisor first: a call that finds the function also finds it.
        divisor.store(read_divisor());
        real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
        real_clock_gettime.store(real);
    }
    const int result = real(clock, time);
    if (result != 0 || clock != CLOCK_MONOTONIC) {
        return result;
    }
    const std::int64_t now_ns = std::int64_t(time->tv_sec) * ns_per_s + time->tv_nsec;
    std::int64_t origin = -1;
    // The first reading becomes the origin; a failed exchange loads the
    // origin that another call made.
    if (origin_ns.compare_exchange_strong(origin, now_ns)) {
        origin = now_ns;
    }
    const char* clock_file = std::getenv("QUILLMERE_CLOCK_FILE");
    if (clock_file != nullptr && !called_by_cxx_library(__builtin_return_address(0))) {
        return result;
    }
    const std::int64_t shown_ns = clock_file != nullptr ? origin + clock_file_ms(clock_file) * ns_per_ms
                                                        : origin + (now_ns - origin) / divisor.load();
    time->tv_sec = static_cast<time_t>(shown_ns / ns_per_s);
    time->tv_nsec = static_cast<long>(shown_ns % ns_per_s);
    return result;
}

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
    Read real = real_read.load();
    if (real == nullptr) {
        real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
        real_read.store(real);
    }
    const char* delay = std::getenv("QUILLMERE_SLOW_READ_MS");
    if (delay != nullptr && is_scene_file(descriptor)) {
        const long ms = std::strtol(delay, nullptr, 10) * long((count + 65535) / 65536);
        const timespec pause{static_cast<time_t>(ms / 1000), (ms % 1000) * ns_per_ms};
        nanosleep(&pause, nullptr);
    }
    return real(descriptor, buffer, count);
}
