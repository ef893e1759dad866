// Frame times from steady-clock readings, the title period and its text.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame_timing.h"

namespace {

TEST(FrameTime, IsWholeMillisecondsWithTheRemainderDropped) {
    struct Case {
        const char* name;
        std::int64_t previous_ns, now_ns, expected_ms;
    };
    const Case cases[] = {
        {"under a millisecond", 0, 999999, 0},
        {"exactly one millisecond", 0, 1000000, 1},
        {"a 60 Hz frame", 5000000, 5000000 + 16666667, 16},
        {"readings far from the clock's zero", 4000000000000000000, 4000000000033999999, 33},
        {"a frame over a second", 1000, 1000 + 1500000000, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_time_ms(c.previous_ns, c.now_ns), c.expected_ms);
    }
}

TEST(FrameClock, FirstFrameMeasuresFromTheLoopsStartNotTheClocksZero) {
    // A steady clock reads days or years after its zero point; the first
    // frame must still count as one frame's time.
    const std::int64_t start_ns = 3600LL * 24 * 365 * 1000000000;
    FrameClock clock = start_frame_clock(start_ns);
    EXPECT_EQ(next_frame_time_ms(&clock, start_ns + 16700000), 16);
    EXPECT_EQ(next_frame_time_ms(&clock, start_ns + 33400000), 16);
    EXPECT_EQ(next_frame_time_ms(&clock, start_ns + 33400000), 0);
    // So the first frame alone does not end the title period.
    FrameClock fresh = start_frame_clock(start_ns);
    TitleTiming timing;
    EXPECT_EQ(count_frame(&timing, next_frame_time_ms(&fresh, start_ns + 20000000)), 0u);
}

TEST(TitlePeriod, EndsOnceTheSummedTimePasses999AndReportsItsFrames) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> frame_times;
        std::vector<std::uint32_t> expected; // count_frame's result after each frame
    };
    const std::vector<std::int64_t> sixty_hz(60, 17);
    std::vector<std::uint32_t> sixty_hz_results(60, 0);
    sixty_hz_results[58] = 59; // 59 x 17 = 1003 ms
    sixty_hz_results[59] = 0;  // a new period has begun
    const Case cases[] = {
        {"a frame of a second or more ends the period alone", {1000}, {1}},
        {"999 ms is not enough", {999, 0, 1}, {0, 0, 3}},
        {"steady 17 ms frames", sixty_hz, sixty_hz_results},
        {"frames under a millisecond add nothing but count", {0, 0, 0, 0, 1000}, {0, 0, 0, 0, 5}},
        {"each period starts from zero", {600, 600, 600, 600}, {0, 2, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleTiming timing;
        for (std::size_t i = 0; i < c.frame_times.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(count_frame(&timing, c.frame_times[i]), c.expected[i]);
        }
    }
}

TEST(TitlePeriod, RestartsItsSumsWhenItEnds) {
    TitleTiming timing;
    count_frame(&timing, 400);
    EXPECT_EQ(timing.title_time_ms, 400);
    EXPECT_EQ(timing.title_frames, 1u);
    ASSERT_EQ(count_frame(&timing, 700), 2u);
    EXPECT_EQ(timing.title_time_ms, 0);
    EXPECT_EQ(timing.title_frames, 0u);
}

TEST(FrameTimeTitle, ShowsAThousandOverTheFrameCountWithSixSignificantDigits) {
    struct Case {
        std::uint32_t frames;
        const char* expected;
    };
    const Case cases[] = {
        {60, "Quillmere ~ 16.6667ms/frame"},
        {1, "Quillmere ~ 1000ms/frame"},
        {3, "Quillmere ~ 333.333ms/frame"},
        {16, "Quillmere ~ 62.5ms/frame"},
        {1000, "Quillmere ~ 1ms/frame"},
        {144, "Quillmere ~ 6.94444ms/frame"},
        {30000, "Quillmere ~ 0.0333333ms/frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(frame_time_title(c.frames), c.expected);
    }
}

} // namespace
