// Test tool, loaded into the viewer with LD_PRELOAD: its monotonic clock runs
// QUILLMERE_CLOCK_DIVISOR times slower than real time, counted from the
// first reading. A frame that really takes 2 ms then reads as well under a
// millisecond, as on a fast machine, while the test machine stays as it is.
//
// Only CLOCK_MONOTONIC, the steady clock's source, is slowed: the X server
// and the test itself keep real time, and so do the other clocks the
// viewer's libraries read.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

constexpr std::int64_t ns_per_s = 1000000000;

// Set up by the first call, from whichever thread makes it: atomics with
// constant initial values need no static set-up, which may not have run yet.
std::atomic<ClockGettime> real_clock_gettime{nullptr};
std::atomic<std::int64_t> divisor{0};    // 0: not read yet
std::atomic<std::int64_t> origin_ns{-1}; // the first monotonic reading; -1: none yet

std::int64_t read_divisor() {
    const char* text = std::getenv("QUILLMERE_CLOCK_DIVISOR");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return value > 1 ? value : 1;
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
    const std::int64_t slowed_ns = origin + (now_ns - origin) / divisor.load();
    time->tv_sec = static_cast<time_t>(slowed_ns / ns_per_s);
    time->tv_nsec = static_cast<long>(slowed_ns % ns_per_s);
    return result;
}
