// Frame timing of the frame loop and the title text it shows about once a second.
// Plain arithmetic, so it runs and is tested without a window.
#pragma once

#include <cstdint>
#include <string>

// Whole milliseconds from one steady-clock reading to the next, both in
// nanoseconds; the remainder is dropped (signed 64-bit division).
std::int64_t frame_time_ms(std::int64_t previous_ns, std::int64_t now_ns);

// The frame loop's clock: the steady-clock reading, in nanoseconds, up to
// which time has been handed out as whole frame milliseconds. It trails the
// latest reading by less than a millisecond, so the part of a millisecond
// that one frame drops is counted in a later frame.
struct FrameClock {
    std::int64_t counted_ns = 0;
};

// A clock whose first frame measures from start_ns, the reading just before
// the loop, rather than from the clock's zero point: the first frame then
// counts as one frame's time, for the title and for keys held in it.
FrameClock start_frame_clock(std::int64_t start_ns);

// The time of the frame starting at now_ns: the whole milliseconds from the
// time already counted to now_ns, which then count as well. However short the
// frames, the results add up to the whole milliseconds elapsed from start_ns
// to the latest now_ns. now_ns must not go back in time.
std::int64_t next_frame_time_ms(FrameClock* clock, std::int64_t now_ns);

// The title's running sums since its last update.
struct TitleTiming {
    std::int64_t title_time_ms = 0;  // sum of the frame times counted so far
    std::uint32_t title_frames = 0;  // frames counted so far
};

// A title period that has ended: its frames and their summed time.
struct TitlePeriod {
    std::uint32_t frames = 0; // 0: the period goes on, the title stays
    std::int64_t time_ms = 0;
};

// Counts one frame of frame_time_ms. Returns the period when the summed time
// has passed 999 ms (the title must change now) and starts a new one;
// returns a period of 0 frames otherwise.
TitlePeriod count_frame(TitleTiming* timing, std::int64_t frame_time_ms);

// "Quillmere ~ <time / frames>ms/frame": the period's mean frame time, with
// the default stream formatting (6 significant digits, no trailing zeros).
// The period must hold a frame.
std::string frame_time_title(const TitlePeriod& period);

// A load's share done, 0 to 1, as a whole percentage, 0 to 100; rounded
// down, so that 100 means done.
int loading_percent(double share);

// "Quillmere ~ loading <percent>%", the title while the scene loads.
std::string loading_title(int percent);

// The title the window starts with.
inline constexpr const char* initial_title = "Quillmere";
