// The viewer on screen: its window, its title, its picture of a terrain, its
// exit on Escape, and the start-up failures it reports.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_support/bmp.h"

namespace {

constexpr float blue[3] = {0.0f, 0.0f, 1.0f};
constexpr float red[3] = {1.0f, 0.0f, 0.0f};
const e2e::Rgb black{0, 0, 0};

// A 4 x 4 terrain spans world x and z in [-20, 20]; the start camera sees it
// in the right half of the window, from the top edge down to about y = 480
// (at height 10) or y = 556 (at height 0), with black to its left and below.
std::string four_by_four(const std::function<float(unsigned, unsigned)>& height) {
    return e2e::inline_terrain(4, 4, height, blue, red);
}

// A terrain record that reads but holds no heights leaves nothing to draw.
const char* const no_terrain = "Quillmere scene file without a terrain\n# nothing here\n";

using e2e::shows_frame_time;

TEST(ViewerWindow, OpensAt1024By600TitledQuillmereThenShowsTheMeanFrameTimeEachSecond) {
    const struct {
        const char* name;
        std::string map_sdl;
    } cases[] = {
        {"4 x 4 terrain", four_by_four([](unsigned, unsigned) { return 10.0f; })},
        {"nothing to draw, the shortest frames", no_terrain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Viewer viewer({c.map_sdl});
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();

        // The title changes only after a second of frames, long after the
        // window appears; the first look sees the start title.
        EXPECT_EQ(viewer.title(), "Quillmere");
        EXPECT_EQ(viewer.size(), std::make_pair(1024, 600));

        // Four titles mark three whole periods, timed by the X server. A
        // period ends once its frames add up to a second, and its title shows
        // 1000 over the period's frames: that is the mean frame time when,
        // and only when, the period lasted about a second of the viewer's
        // clock.
        ASSERT_TRUE(viewer.watch_titles());
        const bool four = viewer.wait_for_title_changes(4);
        const std::vector<e2e::TitleChange>& changes = viewer.title_changes();
        ASSERT_TRUE(four) << changes.size() << " titles set; the title reads: " << viewer.title();
        std::vector<double> periods_ms;
        for (std::size_t i = 1; i < changes.size(); ++i) {
            EXPECT_TRUE(shows_frame_time(changes[i].title)) << changes[i].title;
            periods_ms.push_back(double(changes[i].server_ms - changes[i - 1].server_ms) /
                                 e2e::clock_divisor());
        }
        // The middle one, so that a single period stretched by a busy machine
        // does not decide.
        std::sort(periods_ms.begin(), periods_ms.end());
        EXPECT_NEAR(periods_ms[1], 1000.0, 150.0)
            << "the viewer's milliseconds between title updates (" << periods_ms[0] << ", "
            << periods_ms[1] << ", " << periods_ms[2] << "), last title " << changes.back().title;

        viewer.tap_key(XK_Escape);
        const e2e::ExitStatus status = viewer.wait_for_exit();
        EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
    }
}

struct PictureCase {
    const char* name;
    std::function<float(unsigned, unsigned)> height;
    int x, y;           // a pixel over the terrain
    e2e::Rgb expected;  // the vertex colour there
    int black_x, black_y; // a pixel beside the terrain
};

TEST(ViewerPicture, DrawsVertexColoursWhereTheTerrainLiesAndBlackAroundIt) {
    const PictureCase cases[] = {
        // All samples at the top of the height range: the high colour.
        {"constant height 10", [](unsigned, unsigned) { return 10.0f; }, 700, 250, {255, 0, 0},
         200, 300},
        // Only the far right corner raised: cell (0, 2), near the camera's
        // left, has all its corners at height 0 and shows the low colour.
        {"one raised corner", [](unsigned i, unsigned j) { return i == 3 && j == 0 ? 10.0f : 0.0f; },
         611, 439, {0, 0, 255}, 700, 585},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ViewerSetup setup;
        setup.map_sdl = four_by_four(c.height);
        e2e::Viewer viewer(setup);
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
        const bool drawn = viewer.wait_for_pixel(c.x, c.y, e2e::near_colour(c.expected));
        const e2e::Image picture = viewer.capture();
        if (!drawn) {
            picture.save_ppm(viewer.working_directory() + "/../../quillmere-e2e-picture.ppm");
        }
        const e2e::Rgb seen = picture.at(c.x, c.y);
        EXPECT_TRUE(drawn) << "pixel (" << c.x << ", " << c.y << ") is " << seen.r << ' '
                           << seen.g << ' ' << seen.b;
        const e2e::Rgb beside = picture.at(c.black_x, c.black_y);
        EXPECT_TRUE(e2e::near_colour(black, 0)(beside))
            << "pixel (" << c.black_x << ", " << c.black_y << ") is " << beside.r << ' '
            << beside.g << ' ' << beside.b;
        viewer.tap_key(XK_Escape);
        EXPECT_TRUE(viewer.wait_for_exit().succeeded());
    }
}

TEST(ViewerPicture, SceneWithNothingToDrawIsBlackAndStillRunsAndCloses) {
    const struct {
        const char* name;
        std::string map_sdl;
    } cases[] = {
        {"no terrain record", no_terrain},
        // One row of samples, or one column, makes no band to draw.
        {"one row", "h 1 4 0 0 1 1 1 0 0 1\n1 2 3 4\n"},
        {"one column", "h 3 1 0 0 1 1 1 0 0 1\n5\n6\n7\n"},
        // rows - 1 bands of nothing: four billion empty draws a frame if the
        // band count looked at rows alone.
        {"four billion rows, no columns", "h 4000000000 0 0 0 1 1 1 0 0 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Viewer viewer({c.map_sdl});
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
        ASSERT_TRUE(viewer.wait_for_title(shows_frame_time));
        const e2e::Image picture = viewer.capture();
        ASSERT_EQ(picture.width, 1024);
        ASSERT_EQ(picture.height, 600);
        int lit = 0;
        for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
            lit += picture.rgb[i] != 0;
        }
        EXPECT_EQ(lit, 0) << "colour channels that are not black";

        viewer.tap_key(XK_Escape);
        const e2e::ExitStatus status = viewer.wait_for_exit();
        EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
        EXPECT_EQ(viewer.stderr_text(), "");
    }
}

TEST(ViewerPicture, TerrainAfterAnEmptyRecordIsDrawnAndHighlightedFromItsOwnMesh) {
    // "hello" reads as a terrain record with no samples: its empty mesh comes
    // first in the mesh list, the real terrain second.
    e2e::ViewerSetup setup;
    setup.map_sdl = "hello\n" + four_by_four([](unsigned, unsigned) { return 10.0f; });
    e2e::Viewer viewer(setup);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_pixel(700, 250, e2e::near_colour({255, 0, 0})))
        << viewer.stderr_text();

    viewer.click(700, 250);
    EXPECT_TRUE(viewer.wait_for_pixel(700, 250, e2e::near_colour({255, 255, 255}), e2e::step_deadline))
        << "the picked triangle under the cursor is not drawn white";
    // Only the picked triangle: the rest of the terrain keeps its colour.
    EXPECT_TRUE(e2e::near_colour({255, 0, 0})(viewer.capture().at(950, 20)));

    viewer.tap_key(XK_Escape);
    EXPECT_TRUE(viewer.wait_for_exit().succeeded()) << viewer.stderr_text();
}

TEST(ViewerPicture, ShippedTerrainFillsTheStartViewAndLeavesWhiteToTheHighlight) {
    e2e::ViewerSetup setup;
    setup.map_sdl = e2e::source_file("data/map.sdl");
    ASSERT_FALSE(setup.map_sdl.empty());
    e2e::Viewer viewer(setup);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_title(shows_frame_time));
    const e2e::Image picture = viewer.capture();
    ASSERT_EQ(picture.width, 1024);
    int unlit = 0;
    int pale = 0;
    for (int y = 0; y < picture.height; y += 8) {
        for (int x = 0; x < picture.width; x += 8) {
            const e2e::Rgb pixel = picture.at(x, y);
            unlit += pixel.r + pixel.g + pixel.b == 0;
            // The white highlight must stand out: no terrain colour comes
            // near it in any channel mix.
            pale += std::min({pixel.r, pixel.g, pixel.b}) > 160;
        }
    }
    EXPECT_EQ(unlit, 0) << "sampled pixels where the terrain leaves the window black";
    EXPECT_EQ(pale, 0) << "sampled pixels close to the highlight's white";
    viewer.tap_key(XK_Escape);
    EXPECT_TRUE(viewer.wait_for_exit().succeeded()) << viewer.stderr_text();
}

TEST(ViewerExit, EscapeClosesTheWindowAndTheProcessExitsZero) {
    e2e::ViewerSetup setup;
    setup.map_sdl = four_by_four([](unsigned, unsigned) { return 10.0f; });
    e2e::Viewer viewer(setup);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_pixel(700, 250, e2e::near_colour({255, 0, 0})));

    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
    EXPECT_EQ(viewer.stderr_text(), "");
}

struct FailureCase {
    const char* name;
    e2e::ViewerSetup setup;
    std::string message; // must appear on standard error
};

TEST(ViewerStartUp, EachFailureEndsTheProcessWithItsMessage) {
    const std::string terrain = four_by_four([](unsigned, unsigned) { return 10.0f; });
    const std::string image_record = "t data/hills.bmp 0 0 1 1 1 0 0 1\n";
    // A 2 x 2 24-bit image has 12 pixel bytes.
    const std::string one_byte_too_many = test_support::grey_bmp(2, 2, std::string(4, '\x40')) + '\x40';
    // A fragment shader that names something it never declares: the message
    // is the driver's log, which names the identifier.
    const std::string broken_shader =
        "#version 330 core\nout vec4 fragment_colour;\n"
        "void main() { fragment_colour = undeclared_colour_xyz; }\n";
    FailureCase cases[] = {
        {"missing vertex shader", {terrain, true, {}, {"shaders/pos.vert"}}, "shaders/pos.vert"},
        {"missing terrain fragment shader", {terrain, true, {}, {"shaders/col.frag"}},
         "shaders/col.frag"},
        {"empty highlight fragment shader", {terrain, true, {{"shaders/solid.frag", ""}}, {}},
         "shaders/solid.frag"},
        {"fragment shader that does not compile",
         {terrain, true, {{"shaders/col.frag", broken_shader}}, {}}, "undeclared_colour_xyz"},
        {"BMP without its signature",
         {image_record, true, {{"data/hills.bmp", "PK" + std::string(60, '\0')}}, {}},
         "data/hills.bmp isn't a valid BMP file"},
        {"missing BMP", {image_record, true, {}, {}}, "data/hills.bmp isn't a valid BMP file"},
        {"BMP with one byte too many",
         {image_record, true, {{"data/hills.bmp", one_byte_too_many}}, {}},
         "data/hills.bmp is a malformed BMP file"},
    };
    // The window library's own words: on X11 they name the missing DISPLAY;
    // under wine, without an X display, its Win32 helper window cannot be made.
    FailureCase no_display{"no display for the window library", {terrain, true, {}, {}},
                           e2e::windows_viewer().empty() ? "DISPLAY"
                                                         : "Win32: Failed to create helper window"};
    no_display.setup.with_display = false;
    std::vector<FailureCase> all(std::begin(cases), std::end(cases));
    all.push_back(no_display);
    for (const FailureCase& c : all) {
        SCOPED_TRACE(c.name);
        e2e::Viewer viewer(c.setup);
        const e2e::ExitStatus status = viewer.wait_for_exit(e2e::start_deadline);
        ASSERT_TRUE(status.ended) << "the viewer kept running";
        EXPECT_FALSE(status.succeeded()) << status.describe();
        // An uncaught exception ends the process through std::terminate.
        EXPECT_TRUE(e2e::ended_by_uncaught_exception(status, viewer.windows_build()))
            << status.describe();
        const std::string errors = viewer.stderr_text();
        EXPECT_NE(errors.find(c.message), std::string::npos) << "standard error: " << errors;
    }
}

} // namespace
