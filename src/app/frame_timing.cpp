#include "app/frame_timing.h"

#include <cassert>
#include <sstream>

std::int64_t frame_time_ms(std::int64_t previous_ns, std::int64_t now_ns) {
    return (now_ns - previous_ns) / 1000000;
}

FrameClock start_frame_clock(std::int64_t start_ns) {
    return FrameClock{start_ns};
}

std::int64_t next_frame_time_ms(FrameClock* clock, std::int64_t now_ns) {
    const std::int64_t milliseconds = frame_time_ms(clock->counted_ns, now_ns);
    // NOTE: advanced by the whole milliseconds only, not to now_ns: frames
    // under a millisecond would otherwise each read 0 and time would stop.
    clock->counted_ns += milliseconds * 1000000;
    return milliseconds;
}

std::uint32_t count_frame(TitleTiming* timing, std::int64_t frame_time_ms) {
    timing->title_time_ms += frame_time_ms;
    timing->title_frames += 1;
    if (timing->title_time_ms <= 999) {
        return 0;
    }
    const std::uint32_t frames = timing->title_frames;
    *timing = TitleTiming{};
    return frames;
}

std::string frame_time_title(std::uint32_t frames) {
    assert(frames > 0);
    // NOTE: the divisor is the frame count alone: the mean frame time of a
    // nominal second, not the summed time over the count.
    std::ostringstream title;
    title << initial_title << " ~ " << 1000.0 / frames << "ms/frame";
    return title.str();
}
