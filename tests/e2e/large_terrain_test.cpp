// A terrain far wider than the view, as a user meets it: the culled picture
// is the full draw's, pixel for pixel, at every view a user flies to, and a
// long load answers the window, shows its progress and can be given up.
//
// The reference is the same viewer built to draw every band whole. Both fly
// the same course on a test clock that stands still but where the test moves
// it, so that a key held across a move of D ms turns or moves the camera by
// exactly D ms of motion, however fast the machine runs its frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// 700 rows by 1500 columns of rolling hills under the start camera: some
// 20000 by 9300 world units, of which the start view sees a few hundred.
std::string wide_hills() {
    return e2e::inline_terrain(
        700, 1500,
        [](unsigned i, unsigned j) {
            return float(14.0 + 9.0 * std::sin(0.045 * i) * std::cos(0.06 * j) + 4.0 * std::sin(0.21 * i + 0.13 * j));
        },
        {0.05f, 0.3f, 0.1f}, {0.9f, 0.75f, 0.4f});
}

bool same_picture(const e2e::Image& a, const e2e::Image& b) {
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

std::size_t lit_pixels(const e2e::Image& image) {
    std::size_t lit = 0;
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        lit += image.rgb[i] + image.rgb[i + 1] + image.rgb[i + 2] != 0;
    }
    return lit;
}

// Waits until the picture differs from before; the new one on success.
bool wait_for_change(e2e::Viewer* viewer, e2e::Image before, e2e::Image* after) {
    return e2e::Viewer::wait_until(
        [&] {
            *after = viewer->capture();
            return !same_picture(*after, before);
        },
        e2e::step_deadline);
}

// One step of the course: a key held for some milliseconds of the test
// clock, a key tapped, or a click.
struct Step {
    const char* name;
    KeySym held = 0;
    int held_ms = 0;
    KeySym tapped = 0;
    int click_x = -1;
    int click_y = -1;
};

// Holds the key across exactly ms of the test clock. The wireframe key
// tapped after the press shows, once its picture appears, that the press
// has been handled (events are handled in order). The clock's move then
// shows as the moved picture, drawn by the frame after the one that read
// the move and applied it; nothing else moves while the clock stands. The
// wireframe key tapped after the release shows that the release has been
// handled too, and its picture is the step's last.
void hold(e2e::Viewer* viewer, KeySym key, int ms, e2e::Image* picture) {
    viewer->press_key(key);
    viewer->tap_key(XK_0);
    ASSERT_TRUE(wait_for_change(viewer, *picture, picture)) << "the wireframe key after the press";
    viewer->advance_clock(ms);
    ASSERT_TRUE(wait_for_change(viewer, *picture, picture)) << "the motion of the clock's move";
    viewer->release_key(key);
    viewer->tap_key(XK_0);
    ASSERT_TRUE(wait_for_change(viewer, *picture, picture)) << "the wireframe key after the release";
}

// Flies the course with one build and returns the picture after each step.
std::vector<e2e::Image> fly(const std::vector<Step>& course, bool full_draw) {
    e2e::ViewerSetup setup;
    setup.map_sdl = wide_hills();
    setup.linux_build = true;
    setup.full_draw = full_draw;
    setup.test_clock = true;
    e2e::Viewer viewer(setup);
    std::vector<e2e::Image> pictures;
    EXPECT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    e2e::Image picture;
    // The first frame has been drawn once the terrain shows.
    EXPECT_TRUE(e2e::Viewer::wait_until(
        [&] {
            picture = viewer.capture();
            return lit_pixels(picture) > 0;
        },
        e2e::start_deadline))
        << viewer.stderr_text();
    for (const Step& step : course) {
        SCOPED_TRACE(step.name);
        if (step.held != 0) {
            hold(&viewer, step.held, step.held_ms, &picture);
        } else if (step.tapped != 0) {
            viewer.tap_key(step.tapped);
            EXPECT_TRUE(wait_for_change(&viewer, picture, &picture));
        } else if (step.click_x >= 0) {
            viewer.click(step.click_x, step.click_y);
            EXPECT_TRUE(wait_for_change(&viewer, picture, &picture)) << "the click should highlight a triangle";
        }
        pictures.push_back(picture);
    }
    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
    return pictures;
}

TEST(CulledPicture, IsTheFullDrawsPixelForPixelAtEveryViewOfTheCourse) {
    if (!e2e::windows_viewer().empty()) {
        GTEST_SKIP() << "the test clock hooks a Linux viewer only; the two builds' pictures are compared elsewhere";
    }
    const std::vector<Step> course = {
        {"start view"},
        {"turned left", XK_Left, 700},
        {"towards the horizon", XK_Up, 420},
        {"rolled", XK_period, 300},
        {"wireframe", 0, 0, XK_0},
        {"a highlight in wireframe", 0, 0, 0, 512, 420},
        {"the highlight filled", 0, 0, XK_0},
        {"back at the start", 0, 0, XK_r},
        {"turned right", XK_Right, 500},
        {"flown backwards and up", XK_z, 1500},
        {"looking further down", XK_Down, 300},
    };
    const std::vector<e2e::Image> culled = fly(course, false);
    const std::vector<e2e::Image> full = fly(course, true);
    ASSERT_EQ(culled.size(), course.size());
    ASSERT_EQ(full.size(), course.size());
    for (std::size_t i = 0; i < course.size(); ++i) {
        SCOPED_TRACE(course[i].name);
        ASSERT_EQ(culled[i].width, 1024);
        ASSERT_EQ(culled[i].height, 600);
        EXPECT_GT(lit_pixels(full[i]), std::size_t(1024 * 600 / 10)) << "the view should hold terrain";
        std::size_t different = 0;
        for (std::size_t k = 0; k < culled[i].rgb.size(); k += 3) {
            different += culled[i].rgb[k] != full[i].rgb[k] || culled[i].rgb[k + 1] != full[i].rgb[k + 1] ||
                         culled[i].rgb[k + 2] != full[i].rgb[k + 2];
        }
        EXPECT_EQ(different, 0u) << "pixels that differ from the full draw";
        if (different != 0) {
            culled[i].save_ppm(testing::TempDir() + "quillmere-culled-" + std::to_string(i) + ".ppm");
            full[i].save_ppm(testing::TempDir() + "quillmere-full-" + std::to_string(i) + ".ppm");
        }
    }
}

// An 8 MB scene file, read at 25 ms or more for each 64 KiB: its load takes
// over three seconds on any machine.
e2e::ViewerSetup slow_load() {
    e2e::ViewerSetup setup;
    setup.map_sdl = e2e::inline_terrain(
        800, 2000, [](unsigned i, unsigned j) { return float((i * 7 + j * 3) % 23) + 0.25f; }, {0.1f, 0.3f, 0.1f},
        {0.9f, 0.8f, 0.5f});
    setup.linux_build = true;
    setup.slow_read_ms = 25;
    return setup;
}

// The titles the window shows, in order, each once, until done holds for
// the title just read (empty once the window is gone).
std::vector<std::string> titles_until(e2e::Viewer* viewer, const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> titles;
    e2e::Viewer::wait_until(
        [&] {
            const std::string title = viewer->running() ? viewer->title() : std::string();
            if (!title.empty() && (titles.empty() || titles.back() != title)) titles.push_back(title);
            return done(title);
        },
        e2e::start_deadline);
    return titles;
}

bool shows_loading(const std::string& title) {
    return title.rfind("Quillmere ~ loading ", 0) == 0 && title.back() == '%';
}

TEST(LongLoad, ShowsItsProgressAndEndsWithExitZeroWhenClosedOrOnEscape) {
    if (!e2e::windows_viewer().empty()) {
        GTEST_SKIP() << "the slowed reads hook a Linux viewer only";
    }
    const struct {
        const char* name;
        bool escape;
    } cases[] = {{"Escape", true}, {"the window's close button", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Viewer viewer(slow_load());
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
        // The title tells how far the load has got, and the window handles
        // events meanwhile: the close request is acted on during the load.
        ASSERT_TRUE(viewer.wait_for_title(shows_loading)) << viewer.title();
        if (c.escape) {
            viewer.tap_key(XK_Escape);
        } else {
            ASSERT_TRUE(viewer.close_window());
        }
        const std::vector<std::string> titles =
            titles_until(&viewer, [](const std::string& title) { return title.empty(); });
        const e2e::ExitStatus status = viewer.wait_for_exit();
        EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
        EXPECT_EQ(viewer.stderr_text(), "");
        // A finished load gives the window its own title back: the load
        // was given up before it finished.
        ASSERT_FALSE(titles.empty());
        for (const std::string& title : titles) {
            EXPECT_TRUE(shows_loading(title)) << "a title other than the load's: " << title;
        }
    }
}

TEST(LongLoad, EndsInTheFrameLoopWithTheTerrainDrawn) {
    if (!e2e::windows_viewer().empty()) {
        GTEST_SKIP() << "the slowed reads hook a Linux viewer only";
    }
    e2e::Viewer viewer(slow_load());
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    const std::vector<std::string> titles = titles_until(&viewer, e2e::shows_frame_time);
    // The window's own title, the load's, its own again, then a frame time.
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ(titles.front(), "Quillmere");
    EXPECT_TRUE(std::all_of(titles.begin() + 1, titles.end() - 2, shows_loading));
    EXPECT_EQ(titles[titles.size() - 2], "Quillmere");
    EXPECT_TRUE(e2e::shows_frame_time(titles.back())) << titles.back();
    EXPECT_GT(lit_pixels(viewer.capture()), std::size_t(1024 * 600 / 2));
    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
}

} // namespace
