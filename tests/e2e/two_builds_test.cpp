// The viewer under test draws the Linux build's start picture, pixel for
// pixel. Driven through wine (QUILLMERE_E2E_WINDOWS_VIEWER), this holds the
// Windows build to the Linux one: the same terrain, colours and camera
// through the same Mesa on identical private X servers. On Linux alone it
// holds two runs of the viewer to one picture.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "test_support/bmp.h"

namespace {

// A 64 x 64 grey BMP of a ramp with a ridge, heights 0 to 12 (below the
// start camera): from the start view it fills most of the window with
// terraces, so a wrong height, colour or camera shows in many pixels.
std::string hill_bmp() {
    const int side = 64; // 64 * 3 bytes a row: no padding
    std::string grey;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            const int ridge = 30 - (column > 32 ? column - 32 : 32 - column);
            const int height = row / 8 + (ridge > 0 ? ridge / 6 : 0);
            grey += static_cast<char>(height);
        }
    }
    return test_support::grey_bmp(side, side, grey);
}

// Runs one build on the setup until it has shown a second of frames, then
// captures its window and closes it with Escape.
e2e::Image start_picture(e2e::ViewerSetup setup, bool linux_build) {
    setup.linux_build = linux_build;
    e2e::Viewer viewer(setup);
    e2e::Image picture;
    EXPECT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    EXPECT_TRUE(viewer.wait_for_title(e2e::shows_frame_time)) << viewer.title();
    picture = viewer.capture();
    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
    return picture;
}

TEST(TwoBuilds, TheViewerUnderTestDrawsTheLinuxBuildsStartPicture) {
    e2e::ViewerSetup shipped;
    shipped.map_sdl = e2e::source_file("data/map.sdl");
    ASSERT_FALSE(shipped.map_sdl.empty());
    // A scene file is UTF-8, and so is the image path in it.
    const std::string image_path = "data/h\xc3\xbcgel.bmp";
    e2e::ViewerSetup image;
    image.map_sdl = "t " + image_path + " 0.1 0.3 0.1 1 0.9 0.7 0.3 1\n";
    image.files = {{image_path, hill_bmp()}};

    const struct {
        const char* name;
        e2e::ViewerSetup setup;
    } cases[] = {{"shipped terrain", shipped}, {"BMP terrain with a UTF-8 name", image}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::Image expected = start_picture(c.setup, true);
        const e2e::Image seen = start_picture(c.setup, false);
        ASSERT_EQ(expected.width, 1024);
        ASSERT_EQ(expected.height, 600);
        ASSERT_EQ(seen.width, expected.width);
        ASSERT_EQ(seen.height, expected.height);
        std::size_t lit = 0;
        std::size_t different = 0;
        for (std::size_t i = 0; i < expected.rgb.size(); i += 3) {
            lit += expected.rgb[i] + expected.rgb[i + 1] + expected.rgb[i + 2] != 0;
            different += expected.rgb[i] != seen.rgb[i] || expected.rgb[i + 1] != seen.rgb[i + 1] ||
                         expected.rgb[i + 2] != seen.rgb[i + 2];
        }
        // Most of the window is terrain, so equal pictures are not two blanks.
        EXPECT_GT(lit, expected.rgb.size() / 3 / 2) << "pixels the terrain lights";
        EXPECT_EQ(different, 0u) << "pixels that differ between the two builds";
        if (different != 0) {
            expected.save_ppm(testing::TempDir() + "quillmere-linux-build.ppm");
            seen.save_ppm(testing::TempDir() + "quillmere-build-under-test.ppm");
        }
    }
}

} // namespace
