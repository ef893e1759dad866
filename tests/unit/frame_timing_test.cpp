// Frame times from steady-clock readings, the title period and its text, and
// what they add up to for the title and the held keys over runs of frames.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "app/Scene.h"
#include "app/controls.h"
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
    // The 0.7 ms the first frame left over count in the second.
    EXPECT_EQ(next_frame_time_ms(&clock, start_ns + 33400000), 17);
    EXPECT_EQ(next_frame_time_ms(&clock, start_ns + 33400000), 0);
    // So the first frame alone does not end the title period.
    FrameClock fresh = start_frame_clock(start_ns);
    TitleTiming timing;
    EXPECT_EQ(count_frame(&timing, next_frame_time_ms(&fresh, start_ns + 20000000)).frames, 0u);
}

// Frame lengths in nanoseconds, the clock's readings following one another
// from a start far from the clock's zero.
struct FrameRun {
    const char* name;
    std::vector<std::int64_t> frame_ns;
};

std::vector<std::int64_t> repeated(std::int64_t frame_ns, std::size_t count) {
    return std::vector<std::int64_t>(count, frame_ns);
}

std::vector<FrameRun> frame_runs() {
    std::vector<std::int64_t> stall = repeated(16666667, 100);
    stall.push_back(4500000000); // a window dragged, a debugger stop
    const std::vector<std::int64_t> after = repeated(300000, 5000);
    stall.insert(stall.end(), after.begin(), after.end());
    std::vector<std::int64_t> uneven;
    for (int i = 0; i < 4000; ++i) {
        uneven.push_back(100000 + (i * 7919) % 2900000); // 0.1 to 3 ms
    }
    return {
        {"0.3 ms frames", repeated(300000, 10000)},
        {"0.92 ms frames", repeated(920000, 4000)},
        {"0.999999 ms frames", repeated(999999, 3000)},
        {"2.77 ms frames", repeated(2770000, 1500)},
        {"16.67 ms frames", repeated(16666667, 300)},
        {"a long stall between 60 Hz and 0.3 ms frames", stall},
        {"uneven frames of 0.1 to 3 ms", uneven},
    };
}

const std::int64_t loop_start_ns = 987654321987654321;

TEST(FrameClock, FrameTimesAddUpToTheElapsedWholeMillisecondsAtAnyFrameLength) {
    for (const FrameRun& run : frame_runs()) {
        SCOPED_TRACE(run.name);
        FrameClock clock = start_frame_clock(loop_start_ns);
        std::int64_t now_ns = loop_start_ns;
        std::int64_t summed_ms = 0;
        for (std::size_t i = 0; i < run.frame_ns.size(); ++i) {
            now_ns += run.frame_ns[i];
            const std::int64_t frame_ms = next_frame_time_ms(&clock, now_ns);
            summed_ms += frame_ms;
            // Each frame reads its own length, give or take the millisecond
            // carried over: no frame gets a burst of time owed from earlier.
            const std::int64_t whole_ms = run.frame_ns[i] / 1000000;
            ASSERT_GE(frame_ms, whole_ms) << "frame " << i;
            ASSERT_LE(frame_ms, whole_ms + 1) << "frame " << i;
            ASSERT_EQ(summed_ms, (now_ns - loop_start_ns) / 1000000) << "frame " << i;
        }
    }
}

TEST(FrameClock, TitleShowsTheMeanFrameTimeAboutOnceASecondAtAnyFrameLength) {
    struct Case {
        const char* name;
        std::int64_t frame_ns;
    };
    const Case cases[] = {
        {"0.3 ms frames", 300000},       {"0.92 ms frames", 920000},
        {"2.77 ms frames", 2770000},     {"6.94 ms frames (144 Hz)", 6944444},
        {"16.67 ms frames (60 Hz)", 16666667},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double frame_ms = c.frame_ns / 1e6;
        FrameClock clock = start_frame_clock(loop_start_ns);
        TitleTiming timing;
        std::int64_t now_ns = loop_start_ns;
        std::int64_t last_title_ns = loop_start_ns;
        int titles = 0;
        // Five titles, within the frames of ten seconds.
        const std::int64_t frame_count = 10000000000 / c.frame_ns;
        for (std::int64_t frame = 0; frame < frame_count && titles < 5; ++frame) {
            now_ns += c.frame_ns;
            const TitlePeriod period = count_frame(&timing, next_frame_time_ms(&clock, now_ns));
            const std::uint32_t frames = period.frames;
            if (frames == 0) {
                continue;
            }
            ++titles;
            SCOPED_TRACE("title " + std::to_string(titles));
            // A period lasts its 1000 ms, plus at most the frame that ends it.
            const double period_ms = (now_ns - last_title_ns) / 1e6;
            EXPECT_GE(period_ms, 999.0);
            EXPECT_LE(period_ms, 1001.0 + frame_ms);
            last_title_ns = now_ns;
            // The frames of a nominal second: the number reads the frame
            // length, low by at most the share of the frame that ends the
            // period and of the carried millisecond.
            const double shown_ms = 1000.0 / frames;
            EXPECT_LE(shown_ms, frame_ms * 1.001);
            EXPECT_GE(shown_ms, frame_ms / (1.0 + (frame_ms + 1.0) / 1000.0) * 0.999);
            const std::string title = frame_time_title(period);
            EXPECT_NEAR(std::stod(title.substr(title.find('~') + 2)), frame_ms, frame_ms * 0.02)
                << title;
        }
        EXPECT_EQ(titles, 5) << "titles in ten seconds of frames";
    }
}

TEST(FrameClock, StallEndsTheTitlePeriodAloneAndTheNextPeriodIsWholeAgain) {
    FrameClock clock = start_frame_clock(loop_start_ns);
    TitleTiming timing;
    std::int64_t now_ns = loop_start_ns;
    auto frame = [&](std::int64_t frame_ns) {
        now_ns += frame_ns;
        return count_frame(&timing, next_frame_time_ms(&clock, now_ns)).frames;
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(frame(16666667), 0u);
    }
    // 20 frames and the stall: the stall's frame is counted with them.
    EXPECT_EQ(frame(4500000000), 21u);
    // What the stall left over under a millisecond does not shorten the next
    // period: 0.3 ms frames again need a full second.
    std::uint32_t frames = 0;
    int count = 0;
    while (frames == 0 && count < 10000) {
        frames = frame(300000);
        ++count;
    }
    EXPECT_EQ(frames, static_cast<std::uint32_t>(count));
    EXPECT_NEAR(count * 0.3, 1000.0, 1.0);
}

TEST(FrameClock, HeldKeysTurnAndMoveByTheirRatePerMillisecondOfRealTime) {
    // Right turns about the camera's up axis, D moves along its right axis;
    // both are read back from the view after the run.
    for (const FrameRun& run : frame_runs()) {
        SCOPED_TRACE(run.name);
        for (const int key : {keys::right, keys::d}) {
            SCOPED_TRACE(key == keys::right ? "Right" : "D");
            Scene scene;
            const glm::mat4 start_view = scene.view;
            FrameClock clock = start_frame_clock(loop_start_ns);
            std::int64_t now_ns = loop_start_ns;
            const auto is_down = [key](int tested) { return tested == key; };
            for (const std::int64_t frame_ns : run.frame_ns) {
                now_ns += frame_ns;
                apply_held_keys(&scene, next_frame_time_ms(&clock, now_ns), is_down);
            }
            const double held_ms = (now_ns - loop_start_ns) / 1e6;
            if (key == keys::right) {
                // view = Ry(angle) x start_view, so Ry(angle) = view x start_view^-1.
                const glm::mat4 turn = scene.view * glm::inverse(start_view);
                const double angle = std::atan2(turn[2][0], turn[0][0]);
                // Turns wrap at 2 pi; compare on the circle.
                const double expected = 0.0015 * held_ms;
                const double difference = std::remainder(angle - expected, 2.0 * 3.14159265358979);
                EXPECT_NEAR(difference, 0.0, 0.0015 * 1.0 + 1e-3) << "angle " << angle;
            } else {
                const double moved = start_view[3][0] - scene.view[3][0];
                EXPECT_NEAR(moved, 0.07 * held_ms, 0.07 * 1.0 + 1e-4 * 0.07 * held_ms);
            }
        }
    }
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
            EXPECT_EQ(count_frame(&timing, c.frame_times[i]).frames, c.expected[i]);
        }
    }
}

TEST(TitlePeriod, RestartsItsSumsWhenItEnds) {
    TitleTiming timing;
    count_frame(&timing, 400);
    EXPECT_EQ(timing.title_time_ms, 400);
    EXPECT_EQ(timing.title_frames, 1u);
    const TitlePeriod period = count_frame(&timing, 700);
    ASSERT_EQ(period.frames, 2u);
    EXPECT_EQ(period.time_ms, 1100);
    EXPECT_EQ(timing.title_time_ms, 0);
    EXPECT_EQ(timing.title_frames, 0u);
}

TEST(FrameTimeTitle, ShowsThePeriodsSummedTimeOverItsFramesWithSixSignificantDigits) {
    struct Case {
        std::uint32_t frames;
        std::int64_t time_ms;
        const char* expected;
    };
    const Case cases[] = {
        {60, 1000, "Quillmere ~ 16.6667ms/frame"},
        {1, 1000, "Quillmere ~ 1000ms/frame"},
        {3, 1000, "Quillmere ~ 333.333ms/frame"},
        {16, 1000, "Quillmere ~ 62.5ms/frame"},
        {1000, 1000, "Quillmere ~ 1ms/frame"},
        {144, 1000, "Quillmere ~ 6.94444ms/frame"},
        {30000, 1000, "Quillmere ~ 0.0333333ms/frame"},
        // Long frames: each of a second or more ends its period alone.
        {5, 1150, "Quillmere ~ 230ms/frame"},
        {1, 3400, "Quillmere ~ 3400ms/frame"},
        {59, 1003, "Quillmere ~ 17ms/frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames in " + std::to_string(c.time_ms) + " ms");
        EXPECT_EQ(frame_time_title({c.frames, c.time_ms}), c.expected);
    }
}

TEST(LoadingTitle, ShowsTheWholePercentDoneRoundedDown) {
    struct Case {
        double share;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "Quillmere ~ loading 0%"},     {0.404, "Quillmere ~ loading 40%"},
        {0.999, "Quillmere ~ loading 99%"},  {1.0, "Quillmere ~ loading 100%"},
        {-0.5, "Quillmere ~ loading 0%"},    {NAN, "Quillmere ~ loading 0%"},
        {1.5, "Quillmere ~ loading 100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        EXPECT_EQ(loading_title(loading_percent(c.share)), c.expected);
    }
}

} // namespace
