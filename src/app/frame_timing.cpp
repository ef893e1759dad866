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

TitlePeriod count_frame(TitleTiming* timing, std::int64_t frame_time_ms) {
    timing->title_time_ms += frame_time_ms;
    timing->title_frames += 1;
    if (timing->title_time_ms <= 999) {
        return {};
    }
    const TitlePeriod period{timing->title_frames, timing->title_time_ms};
    *timing = TitleTiming{};
    return period;
}

std::string frame_time_title(const TitlePeriod& period) {
    assert(period.frames > 0);
    // NOTE: the summed time, not a nominal second: a period ends once it has
    // passed 999 ms, so frames of a second or more each end one, and 1000
    // over the count would show every one of them as 1000.
    std::ostringstream title;
    title << initial_title << " ~ " << double(period.time_ms) / period.frames << "ms/frame";
    return title.str();
}

int loading_percent(double share) {
    if (!(share > 0.0)) return 0;
    return share >= 1.0 ? 100 : int(share * 100.0);
}

std::string loading_title(int percent) {
    return std::string(initial_title) + " ~ loading " + std::to_string(percent) + "%";
}
