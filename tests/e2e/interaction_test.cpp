// The controls in the real window: picking by a left click and its white
// highlight, buttons and presses that do nothing, the wireframe toggle, the
// held keys and the reset, and Escape.
//
// Expectations come from the library itself: the test loads the same scene
// text into a Scene, finds its targets with pick() and the camera's
// projection, and then checks what the viewer draws there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "app/Scene.h"
#include "app/pick.h"
#include "harness.h"

namespace {

constexpr float blue[3] = {0.0f, 0.0f, 1.0f};
constexpr float red[3] = {1.0f, 0.0f, 0.0f};
const e2e::Rgb white{255, 255, 255};
const e2e::Rgb terrain_red{255, 0, 0};
const e2e::Rgb black{0, 0, 0};

// A flat 4 x 4 terrain at the top of its height range, so every terrain
// pixel is the high colour, red. Its cells are large on screen.
std::string flat_terrain() {
    return e2e::inline_terrain(4, 4, [](unsigned, unsigned) { return 10.0f; }, blue, red);
}

Scene scene_from(const std::string& map_sdl) {
    Scene scene;
    Primitives::parse_SDL_text(map_sdl, "map.sdl", &scene.height_map, &scene.meshes);
    return scene;
}

// A pixel well inside one triangle of the start view.
struct Target {
    int x = 0;
    int y = 0;
    glm::uvec2 cell{0u, 0u};
    int triangle = no_triangle;
    glm::ivec2 box_min{0, 0}; // the triangle's corners' pixel bounds
    glm::ivec2 box_max{0, 0};
};

glm::ivec2 pixel_of(const Scene& scene, glm::vec3 point) {
    const glm::vec4 clip = scene.projection * scene.view * glm::vec4(point, 1.0f);
    return {int((clip.x / clip.w + 1.0f) * 0.5f * float(window_width)),
            int((1.0f - clip.y / clip.w) * 0.5f * float(window_height))};
}

// The pixel of the centroid of one triangle of a cell. The click must pick
// that triangle at the pixel and a few pixels around it, so that the picture
// and the pick cannot disagree by an edge.
Target target(const Scene& scene, glm::uvec2 cell, int triangle) {
    Primitives::Triangle halves[2];
    scene.height_map.get_triangles(cell, &halves[0], &halves[1]);
    const Primitives::Triangle& t = halves[triangle];
    const glm::ivec2 centroid = pixel_of(scene, (t.p0 + t.p1 + t.p2) / 3.0f);
    Target result;
    result.x = centroid.x;
    result.y = centroid.y;
    result.cell = cell;
    result.triangle = triangle;
    const glm::ivec2 corners[3] = {pixel_of(scene, t.p0), pixel_of(scene, t.p1), pixel_of(scene, t.p2)};
    result.box_min = glm::min(corners[0], glm::min(corners[1], corners[2]));
    result.box_max = glm::max(corners[0], glm::max(corners[1], corners[2]));
    EXPECT_TRUE(result.x >= 8 && result.x < window_width - 8 && result.y >= 8 && result.y < window_height - 8)
        << "the centroid of cell (" << cell.x << ", " << cell.y << ") triangle " << triangle
        << " lies at (" << result.x << ", " << result.y << "), off the window";
    Scene probe = scene;
    for (int dy = -4; dy <= 4; dy += 4) {
        for (int dx = -4; dx <= 4; dx += 4) {
            pick(float(result.x + dx), float(result.y + dy), &probe);
            EXPECT_EQ(probe.picked_cell, cell);
            EXPECT_EQ(int(probe.picked_triangle), triangle);
        }
    }
    return result;
}

bool is_white(e2e::Rgb c) {
    return e2e::near_colour(white)(c);
}

int count_pixels(const e2e::Image& image, const std::function<bool(e2e::Rgb)>& test) {
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) count += test(image.at(x, y)) ? 1 : 0;
    }
    return count;
}

void expect_clean_exit(e2e::Viewer& viewer) {
    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
}

class Interaction : public ::testing::Test {
protected:
    void SetUp() override {
        setup_.map_sdl = flat_terrain();
        scene_ = scene_from(setup_.map_sdl);
        ASSERT_EQ(scene_.height_map.columns, 4u);
    }

    e2e::ViewerSetup setup_;
    Scene scene_;
};

// ---------------------------------------------------------------------------

TEST_F(Interaction, LeftClickTurnsTheTriangleUnderTheCursorWhiteAndBackgroundClearsIt) {
    const Target first = target(scene_, {1, 1}, 0);
    const Target second = target(scene_, {1, 1}, 1);
    Scene probe = scene_;
    pick(150.0f, 500.0f, &probe);
    ASSERT_EQ(int(probe.picked_triangle), int(no_triangle)) << "(150, 500) should lie on the background";

    e2e::Viewer viewer(setup_);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_pixel(first.x, first.y, e2e::near_colour(terrain_red)));
    EXPECT_EQ(count_pixels(viewer.capture(), is_white), 0) << "nothing is highlighted before a click";

    // The first triangle, then the second of the same cell: only the picked
    // one is white, the other keeps the terrain's colour.
    const Target order[2][2] = {{first, second}, {second, first}};
    for (const auto& [t, other] : order) {
        SCOPED_TRACE("triangle " + std::to_string(t.triangle));
        viewer.click(t.x, t.y);
        EXPECT_TRUE(viewer.wait_for_pixel(t.x, t.y, is_white, e2e::step_deadline));
        EXPECT_TRUE(e2e::near_colour(terrain_red)(viewer.capture().at(other.x, other.y)));
    }

    // A click on the black background picks nothing: the highlight goes.
    viewer.click(150, 500);
    EXPECT_TRUE(viewer.wait_for_pixel(second.x, second.y, e2e::near_colour(terrain_red), e2e::step_deadline));
    EXPECT_EQ(count_pixels(viewer.capture(), is_white), 0);
    expect_clean_exit(viewer);
}

// The right button, and the left button's press, do nothing; the release
// picks where the cursor is then. The wireframe toggle, there and back, marks
// the point by which the viewer has handled the earlier events.
TEST_F(Interaction, OtherButtonsAndAPressAloneDoNothingAndTheReleasePicks) {
    const Target held = target(scene_, {1, 1}, 0);
    const Target elsewhere = target(scene_, {1, 0}, 1);
    const Target released = target(scene_, {0, 1}, 1);

    e2e::Viewer viewer(setup_);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    viewer.click(held.x, held.y);
    ASSERT_TRUE(viewer.wait_for_pixel(held.x, held.y, is_white));

    viewer.click(elsewhere.x, elsewhere.y, 3); // right button
    viewer.click(elsewhere.x, elsewhere.y, 2); // middle button
    viewer.press_button(1);                    // left press at elsewhere, held
    viewer.tap_key(XK_0);
    ASSERT_TRUE(viewer.wait_for_pixel(held.x, held.y, e2e::near_colour(black), e2e::step_deadline))
        << "wireframe should leave the triangle's inside black";
    viewer.tap_key(XK_0);
    ASSERT_TRUE(viewer.wait_for_pixel(elsewhere.x, elsewhere.y, e2e::near_colour(terrain_red), e2e::step_deadline));
    EXPECT_TRUE(is_white(viewer.capture().at(held.x, held.y))) << "the earlier pick should still be highlighted";

    // Drag to another triangle and release there.
    viewer.move_mouse(released.x, released.y);
    viewer.release_button(1);
    EXPECT_TRUE(viewer.wait_for_pixel(released.x, released.y, is_white, e2e::step_deadline));
    const e2e::Image after = viewer.capture();
    EXPECT_TRUE(e2e::near_colour(terrain_red)(after.at(held.x, held.y)));
    EXPECT_TRUE(e2e::near_colour(terrain_red)(after.at(elsewhere.x, elsewhere.y)));
    expect_clean_exit(viewer);
}

TEST_F(Interaction, ZeroSwitchesToWireframeAndBackAndAPickThereShowsAsAWhiteOutline) {
    const Target inside = target(scene_, {1, 1}, 0);
    e2e::Viewer viewer(setup_);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, e2e::near_colour(terrain_red)));
    const auto is_red = e2e::near_colour(terrain_red);
    const int filled = count_pixels(viewer.capture(), is_red);

    viewer.tap_key(XK_0);
    ASSERT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, e2e::near_colour(black), e2e::step_deadline));
    // Lines remain, with the background between them.
    const int lines = count_pixels(viewer.capture(), [](e2e::Rgb c) { return c.r > 0 || c.g > 0 || c.b > 0; });
    EXPECT_GT(lines, 100);
    EXPECT_LT(lines, filled / 4);

    viewer.tap_key(XK_0);
    ASSERT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, is_red, e2e::step_deadline));
    EXPECT_EQ(count_pixels(viewer.capture(), is_red), filled);

    // A click in wireframe picks too: the triangle's outline turns white and
    // its inside stays background; back in filled mode the whole triangle is
    // white.
    viewer.tap_key(XK_0);
    ASSERT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, e2e::near_colour(black), e2e::step_deadline));
    viewer.click(inside.x, inside.y);
    ASSERT_TRUE(e2e::Viewer::wait_until([&] { return count_pixels(viewer.capture(), is_white) > 50; },
                                        e2e::step_deadline))
        << "the picked triangle's outline should turn white";
    const e2e::Image outlined = viewer.capture();
    EXPECT_TRUE(e2e::near_colour(black)(outlined.at(inside.x, inside.y)));
    int white_outside = 0;
    for (int y = 0; y < outlined.height; ++y) {
        for (int x = 0; x < outlined.width; ++x) {
            const bool in_box = x >= inside.box_min.x - 2 && x <= inside.box_max.x + 2 &&
                                y >= inside.box_min.y - 2 && y <= inside.box_max.y + 2;
            white_outside += !in_box && is_white(outlined.at(x, y)) ? 1 : 0;
        }
    }
    EXPECT_EQ(white_outside, 0) << "white should lie only on the picked triangle";
    viewer.tap_key(XK_0);
    EXPECT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, is_white, e2e::step_deadline));
    expect_clean_exit(viewer);
}

// A flat 6 x 6 terrain at height 0 (blue) with one sample at 10 (red): the
// red tip of its peak is a small mark on screen that the camera's turns and
// moves carry across the window.
struct Peak {
    std::string map_sdl = e2e::inline_terrain(
        6, 6, [](unsigned i, unsigned j) { return i == 3 && j == 3 ? 10.0f : 0.0f; }, blue, red);
    Scene scene = scene_from(map_sdl);
    glm::vec3 world{scene.height_map.index_to_x(3.0f), scene.height_map.index_to_y(10.0f),
                    scene.height_map.index_to_z(3.0f)};
};

// Where the peak's tip shows: the centre of the pixels near the high colour.
struct Mark {
    bool whole = false; // found, and clear of the window's edges
    double x = 0.0;
    double y = 0.0;
};

Mark find_mark(const e2e::Image& image) {
    long count = 0;
    double sum_x = 0.0;
    double sum_y = 0.0;
    int min_x = image.width;
    int max_x = -1;
    int min_y = image.height;
    int max_y = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const e2e::Rgb c = image.at(x, y);
            // Above 90 % of the height: the colour is mostly the high one.
            if (c.r >= 230 && c.b <= 25) {
                ++count;
                sum_x += x;
                sum_y += y;
                min_x = std::min(min_x, x);
                max_x = std::max(max_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            }
        }
    }
    Mark mark;
    if (count == 0) {
        return mark;
    }
    mark.whole = min_x > 2 && max_x < image.width - 3 && min_y > 2 && max_y < image.height - 3;
    mark.x = sum_x / count + 0.5;
    mark.y = sum_y / count + 0.5;
    return mark;
}

// The slope of the least-squares line through (t, value).
double slope(const std::vector<std::pair<double, double>>& samples) {
    double mean_t = 0.0;
    double mean_value = 0.0;
    for (const auto& [t, value] : samples) {
        mean_t += t;
        mean_value += value;
    }
    mean_t /= double(samples.size());
    mean_value /= double(samples.size());
    double covariance = 0.0;
    double variance = 0.0;
    for (const auto& [t, value] : samples) {
        covariance += (t - mean_t) * (value - mean_value);
        variance += (t - mean_t) * (t - mean_t);
    }
    return covariance / variance;
}

// A held key acts per millisecond of real time, whatever the frame rate: the
// peak's mark is followed across the window while the key is held, and the
// rate is the slope of the turn or the move over the test's own clock, which
// leaves out when the viewer saw the press and the release.
TEST(HeldKeys, RightTurnsTheView0point0015RadAndDMovesIt0point07UnitsPerMillisecond) {
    const Peak peak;
    const glm::vec4 eye = peak.scene.view * glm::vec4(peak.world, 1.0f);
    const double depth = -eye.z;
    // x in normalised device coordinates is the tangent of the mark's angle
    // right of the viewing axis times the projection's [0][0].
    const double x_scale = peak.scene.projection[0][0];
    const glm::ivec2 expected = pixel_of(peak.scene, peak.world);
    const auto tangent = [&](const Mark& mark) {
        return (mark.x / (0.5 * window_width) - 1.0) / x_scale;
    };

    const struct {
        const char* name;
        KeySym key;
        double per_ms; // the documented rate
        // What the mark's tangent tells, from the start's tangent and now's.
        std::function<double(double, double)> amount;
    } cases[] = {
        // A turn about the camera's up axis lowers every point's angle by the
        // turn, in any row of the picture.
        {"Right turns", XK_Right, 0.0015,
         [](double start, double now) { return std::atan(start) - std::atan(now); }},
        // A move along the camera's right axis keeps the point's depth.
        {"D moves", XK_d, 0.07, [depth](double start, double now) { return (start - now) * depth; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Viewer viewer({peak.map_sdl});
        ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
        Mark start;
        ASSERT_TRUE(e2e::Viewer::wait_until(
            [&] {
                start = find_mark(viewer.capture());
                return start.whole;
            },
            e2e::start_deadline))
            << "the peak's mark is not in the start view";
        // The mark's centre lies off the tip by a few pixels, as the high
        // colour fades unevenly over the tip's six triangles.
        EXPECT_NEAR(start.x, expected.x, 20.0);
        EXPECT_NEAR(start.y, expected.y, 20.0);

        // Held until the mark nears the left edge: about 0.9 rad or 50 units.
        // The mark keeps to its rows within a few pixels, and a band of rows
        // around them is read quickly, for many pictures while the key is held.
        const int band_top = int(start.y) - 80;
        using Clock = std::chrono::steady_clock;
        const auto pressed = Clock::now();
        std::vector<std::pair<double, double>> samples;
        viewer.press_key(c.key);
        Mark now = start;
        const bool crossed = e2e::Viewer::wait_until(
            [&] {
                const auto before = Clock::now();
                now = find_mark(viewer.capture_rows(band_top, 160));
                const auto after = Clock::now();
                if (!now.whole) {
                    return true;
                }
                const double t_ms =
                    std::chrono::duration<double, std::milli>((before - pressed) + (after - before) / 2).count();
                samples.emplace_back(t_ms, c.amount(tangent(start), tangent(now)));
                return now.x < 60.0;
            },
            e2e::step_deadline, e2e::Milliseconds{0});
        viewer.release_key(c.key);
        ASSERT_TRUE(crossed) << "the mark is still at x = " << now.x << " after holding the key";
        ASSERT_FALSE(samples.empty());

        // From the first sample that has moved on: the time before the viewer
        // saw the press is no part of the rate.
        const double total = samples.back().second;
        std::vector<std::pair<double, double>> moving;
        for (const auto& sample : samples) {
            if (sample.second > 0.05 * total) moving.push_back(sample);
        }
        ASSERT_GE(moving.size(), 5u) << "pictures taken while the key was held";
        const double per_viewer_ms = slope(moving) * e2e::clock_divisor();
        EXPECT_NEAR(per_viewer_ms / c.per_ms, 1.0, 0.15)
            << per_viewer_ms << " per ms of the viewer's clock over " << moving.size() << " pictures, "
            << moving.back().first - moving.front().first << " ms";
        expect_clean_exit(viewer);
    }
}

TEST_F(Interaction, HeldKeysChangeThePictureAndRBringsTheFirstOneBack) {
    const Target inside = target(scene_, {1, 1}, 0);
    e2e::Viewer viewer(setup_);
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    ASSERT_TRUE(viewer.wait_for_pixel(inside.x, inside.y, e2e::near_colour(terrain_red)));
    const e2e::Image first = viewer.capture();

    // Each key from the start view, which R brings back after it, so that
    // every key must move the picture by itself.
    for (KeySym key : {XK_Left, XK_w, XK_period}) {
        SCOPED_TRACE("key " + std::to_string(key));
        viewer.press_key(key);
        const bool changed =
            e2e::Viewer::wait_until([&] { return viewer.capture().rgb != first.rgb; }, e2e::step_deadline);
        viewer.release_key(key);
        EXPECT_TRUE(changed) << "holding the key should move the picture";

        viewer.tap_key(XK_r);
        EXPECT_TRUE(e2e::Viewer::wait_until([&] { return viewer.capture().rgb == first.rgb; },
                                            e2e::step_deadline))
            << "R should bring back the start view's picture";
    }
    expect_clean_exit(viewer);
}

} // namespace
