// Height-map pictures as users have them: written by ImageMagick, turned
// into a scene by tools/heightmap_to_scene.py, then drawn by the viewer. The
// start view must show terrain, not the black of a camera under the surface.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string converter = std::string(QUILLMERE_SOURCE_DIR) + "/tools/heightmap_to_scene.py";

// Blue at height 0, red at the top: a pixel of the terrain has no green, and
// its red share tells its height as a fraction of the highest point.
const std::vector<std::string> blue_to_red = {"--low", "0,0,1", "--high", "1,0,0"};

struct PictureCase {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    // The red share of every terrain pixel in the start view lies in this
    // band: what the picture's grey is under the start camera.
    double least_height;
    double most_height;
};

std::vector<std::string> with(std::vector<std::string> command, const std::vector<std::string>& more) {
    command.insert(command.end(), more.begin(), more.end());
    return command;
}

TEST(HeightMapPictures, ConvertedPicturesFillTheStartViewWithTerrain) {
    // The start camera is about 39 units up over world (-19, 33): sample
    // (126.6, 130.5) of a 257 x 257 grid, 2.9 samples from its centre, and
    // row 102 of a 200-row one. Raw, the 16-bit hill's 65535 at the centre and
    // the 8-bit ramp's 0 to 255 would both put that camera under the surface.
    const PictureCase cases[] = {
        {"257 x 257 16-bit grey hill, highest at the centre",
         {{"convert", "-size", "257x257", "-depth", "16", "radial-gradient:white-black", "hill.png"},
          with({converter, "hill.png", "-o", "data/map.sdl"}, blue_to_red)},
         0.9, 1.0},
        {"300 x 200 8-bit grey ramp, high at the top of the picture",
         {{"convert", "-size", "300x200", "-depth", "8", "gradient:white-black", "ramp.png"},
          with({converter, "ramp.png", "-o", "data/map.sdl"}, blue_to_red)},
         0.47, 0.53},
        {"the same ramp 256 wide through the converter's BMP",
         {{"convert", "-size", "256x200", "-depth", "8", "gradient:white-black", "ramp.png"},
          with({converter, "ramp.png", "--bmp", "data/ramp.bmp", "-o", "data/map.sdl"}, blue_to_red)},
         0.47, 0.53},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ViewerSetup setup;
        setup.write_map = false;
        setup.commands = c.commands;
        e2e::Viewer viewer(setup);
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
        // A frame-time title: frames have been drawn and presented.
        ASSERT_TRUE(viewer.wait_for_title(e2e::shows_frame_time))
            << viewer.stderr_text();
        const e2e::Image picture = viewer.capture();
        ASSERT_EQ(picture.width, 1024);
        ASSERT_EQ(picture.height, 600);

        // A terrain of 200 rows and more is far wider than the start view:
        // every pixel of the window is terrain.
        int not_terrain = 0;
        int outside_band = 0;
        for (int y = 0; y < picture.height; y += 8) {
            for (int x = 0; x < picture.width; x += 8) {
                const e2e::Rgb pixel = picture.at(x, y);
                if (pixel.g > 3 || std::abs(pixel.r + pixel.b - 255) > 4) {
                    ++not_terrain;
                    continue;
                }
                const double height = pixel.r / 255.0;
                outside_band += height < c.least_height || height > c.most_height;
            }
        }
        if (not_terrain + outside_band > 0) {
            picture.save_ppm(viewer.working_directory() + "/../../quillmere-e2e-height-map.ppm");
        }
        EXPECT_EQ(not_terrain, 0) << "sampled pixels that are not a blend of the terrain's colours";
        EXPECT_EQ(outside_band, 0) << "sampled terrain pixels whose height is outside ["
                                   << c.least_height << ", " << c.most_height << "]";

        viewer.tap_key(XK_Escape);
        const e2e::ExitStatus status = viewer.wait_for_exit();
        EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
        EXPECT_EQ(viewer.stderr_text(), "");
    }
}

} // namespace
