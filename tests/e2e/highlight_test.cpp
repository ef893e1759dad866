// The highlight as a user sees it, pixel by pixel: after a click, the whole
// visible part of the picked triangle is white, nothing else is, and terrain
// in front of it stays in front, on terrains of several shapes and in both
// polygon modes.
//
// The expectation is computed in the test from the same scene text: the
// library's own pick gives the triangle, and a small software rasteriser over
// every terrain triangle (the scene's projection and view, back faces culled,
// the part in front of the camera) gives, for each pixel centre, which
// surfaces cover it and how far away they are. Tolerances: a pixel must be
// white only when its centre lies a quarter pixel or more inside the picked
// triangle and the triangle is nearer, by a relative 1e-3, than every other
// surface that comes within a quarter pixel of that centre; a white pixel is
// accepted within 1.5 px of the triangle, and of the part of it that is the
// nearest surface.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "app/Scene.h"
#include "app/pick.h"
#include "harness.h"

namespace {

constexpr int width = window_width;
constexpr int height = window_height;
// Pixels: how far inside the triangle a pixel centre must lie to be required
// white, and how far from the triangle a white pixel may lie.
constexpr double inside_margin = 0.25;
constexpr double white_reach = 1.5;
// Relative depth difference below which two surfaces count as level.
constexpr double depth_tolerance = 1e-3;
// Grid units: a click whose hit lies this near a cell edge or the diagonal is
// left out, since the picker and the rasteriser may round it to either side.
constexpr double edge_skip = 1e-3;
// The software rasteriser keeps the part of a triangle this far (world
// units, along the view axis) or more in front of the camera.
constexpr double min_w = 1e-3;

constexpr double infinity = std::numeric_limits<double>::infinity();

Scene scene_from(const std::string& map_sdl) {
    Scene scene;
    Primitives::parse_SDL_text(map_sdl, "map.sdl", &scene.height_map, &scene.meshes);
    return scene;
}

bool is_pure_white(const e2e::Image& image, int x, int y) {
    const e2e::Rgb c = image.at(x, y);
    return c.r == 255 && c.g == 255 && c.b == 255;
}

// ------------------------------------------------------- software rasteriser

// One terrain triangle on screen: the part in front of the camera, in window
// pixels (top-left origin, y down), with 1/w as a plane over the window so
// that the depth of any pixel centre follows.
struct ScreenTriangle {
    bool drawn = false; // front-facing and not empty
    bool clipped = false; // part of it lies behind the camera
    std::vector<glm::dvec2> corners; // convex, counter-clockwise on screen with y down
    glm::dvec3 inverse_w{0.0};       // 1/w = a x + b y + c

    // Least signed distance (px) from the centre to the edges' lines:
    // positive inside.
    double margin(glm::dvec2 p) const {
        double least = infinity;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const glm::dvec2 a = corners[i];
            const glm::dvec2 b = corners[(i + 1) % corners.size()];
            const glm::dvec2 e = b - a;
            const double length = glm::length(e);
            least = std::min(least, (e.x * (p.y - a.y) - e.y * (p.x - a.x)) / length);
        }
        return least;
    }
    // Distance (px) from p to the edges as segments.
    double edge_distance(glm::dvec2 p) const {
        double least = infinity;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const glm::dvec2 a = corners[i];
            const glm::dvec2 e = corners[(i + 1) % corners.size()] - a;
            const double s = std::clamp(glm::dot(p - a, e) / glm::dot(e, e), 0.0, 1.0);
            least = std::min(least, glm::length(p - (a + s * e)));
        }
        return least;
    }
    // Distance (px) from p to the triangle: 0 inside.
    double distance(glm::dvec2 p) const { return margin(p) >= 0.0 ? 0.0 : edge_distance(p); }
    // Distance along the view axis of the surface under p.
    double depth(glm::dvec2 p) const {
        return 1.0 / (inverse_w.x * p.x + inverse_w.y * p.y + inverse_w.z);
    }
    glm::dvec2 box_min() const {
        glm::dvec2 m(infinity);
        for (const glm::dvec2& c : corners) m = glm::min(m, c);
        return m;
    }
    glm::dvec2 box_max() const {
        glm::dvec2 m(-infinity);
        for (const glm::dvec2& c : corners) m = glm::max(m, c);
        return m;
    }
};

struct Camera {
    glm::dmat4 pv{1.0};
    glm::dvec3 position{0.0};
};

Camera camera_of(const Scene& scene) {
    Camera camera;
    camera.pv = glm::dmat4(scene.projection) * glm::dmat4(scene.view);
    camera.position = glm::dvec3(glm::inverse(glm::dmat4(scene.view))[3]);
    return camera;
}

ScreenTriangle project(const Camera& camera, const std::array<glm::dvec3, 3>& p) {
    ScreenTriangle result;
    // Heightfield triangles always face up or down, never sideways.
    glm::dvec3 up = glm::cross(p[1] - p[0], p[2] - p[0]);
    if (up.y < 0.0) up = -up;
    if (!(glm::dot(up, camera.position - p[0]) > 0.0)) {
        return result; // a back face, culled
    }
    // Keep the part in front of the camera (w >= min_w), in clip space.
    glm::dvec4 corners[3];
    for (int i = 0; i < 3; ++i) {
        corners[i] = camera.pv * glm::dvec4(p[i], 1.0);
        result.clipped = result.clipped || corners[i].w < min_w;
    }
    std::vector<glm::dvec4> clip;
    for (int i = 0; i < 3; ++i) {
        const glm::dvec4 a = corners[i];
        const glm::dvec4 b = corners[(i + 1) % 3];
        if (a.w >= min_w) clip.push_back(a);
        if ((a.w >= min_w) != (b.w >= min_w)) {
            clip.push_back(a + (min_w - a.w) / (b.w - a.w) * (b - a));
        }
    }
    if (clip.size() < 3) {
        return result;
    }
    std::vector<glm::dvec3> screen; // x, y, 1/w
    for (const glm::dvec4& c : clip) {
        screen.emplace_back((c.x / c.w + 1.0) * 0.5 * width, (1.0 - c.y / c.w) * 0.5 * height, 1.0 / c.w);
    }
    // 1/w is affine over the screen for a plane: fit it through three corners.
    const glm::dmat3 corners_matrix(glm::dvec3(screen[0].x, screen[1].x, screen[2].x),
                                    glm::dvec3(screen[0].y, screen[1].y, screen[2].y),
                                    glm::dvec3(1.0));
    const double det = glm::determinant(corners_matrix);
    if (!(std::fabs(det) > 1e-9)) {
        return result; // seen edge on
    }
    result.inverse_w =
        glm::inverse(corners_matrix) * glm::dvec3(screen[0].z, screen[1].z, screen[2].z);
    for (const glm::dvec3& s : screen) result.corners.emplace_back(s.x, s.y);
    // Make the corners run so that margin() is positive inside.
    double area = 0.0;
    for (std::size_t i = 0; i < result.corners.size(); ++i) {
        const glm::dvec2 a = result.corners[i];
        const glm::dvec2 b = result.corners[(i + 1) % result.corners.size()];
        area += a.x * b.y - a.y * b.x;
    }
    if (area < 0.0) std::reverse(result.corners.begin(), result.corners.end());
    result.drawn = true;
    return result;
}

// The corners of triangle t of cell (x, y), as the mesh holds them.
std::array<glm::dvec3, 3> corners_of(const Scene& scene, std::size_t mesh, glm::uvec2 cell, int t) {
    const std::uint32_t columns = scene.height_map.columns;
    const std::uint32_t base = cell.x + cell.y * columns;
    const std::uint32_t first[3] = {base, base + 1, base + columns};
    const std::uint32_t second[3] = {base + 1, base + columns, base + columns + 1};
    const std::uint32_t* index = t == 0 ? first : second;
    std::array<glm::dvec3, 3> result;
    for (int i = 0; i < 3; ++i) {
        result[i] = glm::dvec3(glm::vec3(scene.meshes[mesh].vertices[index[i]].first));
    }
    return result;
}

// The two nearest surfaces over a pixel centre.
struct Nearest {
    float depth[2] = {float(infinity), float(infinity)};
    std::int32_t id[2] = {-1, -1};

    void add(float d, std::int32_t triangle) {
        if (d < depth[0]) {
            depth[1] = depth[0];
            id[1] = id[0];
            depth[0] = d;
            id[0] = triangle;
        } else if (d < depth[1]) {
            depth[1] = d;
            id[1] = triangle;
        }
    }
    // The nearest depth of a surface other than the triangle.
    double other_than(std::int32_t triangle) const {
        return id[0] != triangle ? depth[0] : depth[1];
    }
};

// Every pixel centre's nearest surfaces among the triangles that come within
// a quarter pixel of it (near) and that hold it a quarter pixel inside (held).
struct Raster {
    std::vector<Nearest> near = std::vector<Nearest>(std::size_t(width) * height);
    std::vector<Nearest> held = std::vector<Nearest>(std::size_t(width) * height);
};

std::int32_t triangle_id(const Scene& scene, glm::uvec2 cell, int t) {
    return std::int32_t(2 * (cell.x + cell.y * (scene.height_map.columns - 1)) + t);
}

template <typename Visit>
void for_each_pixel_near(const ScreenTriangle& triangle, double reach, Visit visit) {
    const glm::dvec2 lo = triangle.box_min() - reach;
    const glm::dvec2 hi = triangle.box_max() + reach;
    const int x0 = std::max(0, int(std::floor(std::max(lo.x, -1.0))));
    const int y0 = std::max(0, int(std::floor(std::max(lo.y, -1.0))));
    const int x1 = std::min(width - 1, int(std::ceil(std::min(hi.x, double(width)))));
    const int y1 = std::min(height - 1, int(std::ceil(std::min(hi.y, double(height)))));
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) visit(x, y, glm::dvec2(x + 0.5, y + 0.5));
    }
}

Raster rasterise(const Scene& scene, std::size_t mesh) {
    Raster raster;
    const Camera camera = camera_of(scene);
    const glm::uvec2 cells(scene.height_map.columns - 1, scene.height_map.rows - 1);
    for (std::uint32_t cy = 0; cy < cells.y; ++cy) {
        for (std::uint32_t cx = 0; cx < cells.x; ++cx) {
            for (int t = 0; t < 2; ++t) {
                const ScreenTriangle triangle = project(camera, corners_of(scene, mesh, {cx, cy}, t));
                if (!triangle.drawn) continue;
                const std::int32_t id = triangle_id(scene, {cx, cy}, t);
                for_each_pixel_near(triangle, inside_margin, [&](int x, int y, glm::dvec2 p) {
                    const double m = triangle.margin(p);
                    if (m < -inside_margin) return;
                    const float d = float(triangle.depth(p));
                    const std::size_t i = std::size_t(y) * width + x;
                    raster.near[i].add(d, id);
                    if (m >= inside_margin) raster.held[i].add(d, id);
                });
            }
        }
    }
    return raster;
}

// ------------------------------------------------------------------ clicks

struct Click {
    int x = 0;
    int y = 0;
    glm::uvec2 cell{0u, 0u};
    int triangle = no_triangle; // the library's pick
};

// Grid units from the pick ray's hit on the picked triangle to the nearest
// cell edge or the diagonal; infinity when nothing is picked.
double hit_to_edges(const Scene& scene, const Click& click, std::size_t mesh) {
    if (click.triangle >= no_triangle) return infinity;
    // The picker's ray: through the window position itself, x scaled by aspect.
    const glm::dvec3 eye((2.0 * click.x / width - 1.0) * scene.aspect, 1.0 - 2.0 * click.y / height,
                         -double(scene.projection[1][1]));
    const glm::dmat4 to_world = glm::inverse(glm::dmat4(scene.view));
    const glm::dvec3 origin(to_world[3]);
    const glm::dvec3 direction = glm::dmat3(to_world) * eye;
    const std::array<glm::dvec3, 3> p = corners_of(scene, mesh, click.cell, click.triangle);
    const glm::dvec3 normal = glm::cross(p[1] - p[0], p[2] - p[0]);
    const double s = glm::dot(normal, p[0] - origin) / glm::dot(normal, direction);
    const glm::dvec3 hit = origin + s * direction;
    const Primitives::HeightMap& map = scene.height_map;
    const double u = (double(map.columns) - 1.0) * 0.5 + hit.x / map.scale.x - click.cell.x;
    const double v = (double(map.rows) - 1.0) * 0.5 + hit.z / map.scale.z - click.cell.y;
    return std::min({u, 1.0 - u, v, 1.0 - v, std::fabs(u + v - 1.0)});
}

// ------------------------------------------------------------- screen check

struct FillFigures {
    int required = 0;     // pixels that must be white
    int missing = 0;      // of those, not white
    int white = 0;        // pure white pixels on screen
    int outside = 0;      // white farther than 1.5 px from the triangle
    int over_nearer = 0;  // white farther than 1.5 px from where it is the nearest surface
};

// What the picture shows of the picked triangle in filled mode.
FillFigures check_fill(const e2e::Image& image, const Raster& raster, const ScreenTriangle& picked,
                       std::int32_t id) {
    FillFigures f;
    // Where the triangle may be the surface seen, a little generously.
    std::vector<std::uint8_t> seen(std::size_t(width) * height, 0);
    if (picked.drawn) {
        for_each_pixel_near(picked, white_reach + 1.0, [&](int x, int y, glm::dvec2 p) {
            const std::size_t i = std::size_t(y) * width + x;
            const double m = picked.margin(p);
            const double d = picked.depth(p);
            if (m >= -inside_margin && d <= raster.held[i].other_than(id) * (1.0 + depth_tolerance)) {
                seen[i] = 1;
            }
            if (m >= inside_margin && d < raster.near[i].other_than(id) * (1.0 - depth_tolerance)) {
                ++f.required;
                f.missing += is_pure_white(image, x, y) ? 0 : 1;
            }
        });
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!is_pure_white(image, x, y)) continue;
            ++f.white;
            if (!picked.drawn || picked.distance(glm::dvec2(x + 0.5, y + 0.5)) > white_reach) {
                ++f.outside;
            }
            bool near_seen = false;
            for (int dy = -1; dy <= 1 && !near_seen; ++dy) {
                for (int dx = -1; dx <= 1 && !near_seen; ++dx) {
                    const int qx = x + dx;
                    const int qy = y + dy;
                    near_seen = qx >= 0 && qy >= 0 && qx < width && qy < height &&
                                seen[std::size_t(qy) * width + qx] != 0;
                }
            }
            f.over_nearer += near_seen ? 0 : 1;
        }
    }
    return f;
}

struct LineFigures {
    int required = 0;  // samples along the edges that must be white
    int missing = 0;   // of those, with no white pixel
    int white = 0;
    int off_edges = 0; // white farther than 1.5 px from the triangle's edges
};

// What the picture shows of the picked triangle in wireframe: a white outline
// along its three edges and nothing else. Along each edge, one sample per
// pixel step of its major axis (1.5 px clear of the corners) must find a
// white pixel within one pixel across the line, unless a nearer surface comes
// near the sample (its lines might cross there).
LineFigures check_lines(const e2e::Image& image, const Raster& raster, const ScreenTriangle& picked,
                        std::int32_t id) {
    LineFigures f;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!is_pure_white(image, x, y)) continue;
            ++f.white;
            f.off_edges += picked.edge_distance(glm::dvec2(x + 0.5, y + 0.5)) > white_reach ? 1 : 0;
        }
    }
    const auto nearer_surface_close = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int qx = x + dx;
                const int qy = y + dy;
                if (qx < 0 || qy < 0 || qx >= width || qy >= height) return true;
                const double d = picked.depth(glm::dvec2(qx + 0.5, qy + 0.5));
                if (raster.near[std::size_t(qy) * width + qx].other_than(id) < d * (1.0 - depth_tolerance)) {
                    return true;
                }
            }
        }
        return false;
    };
    for (std::size_t e = 0; e < picked.corners.size(); ++e) {
        const glm::dvec2 a = picked.corners[e];
        const glm::dvec2 b = picked.corners[(e + 1) % picked.corners.size()];
        const int major = std::fabs(b.x - a.x) >= std::fabs(b.y - a.y) ? 0 : 1;
        const int minor = 1 - major;
        const double from = std::min(a[major], b[major]) + white_reach;
        const double to = std::max(a[major], b[major]) - white_reach;
        for (int c = int(std::ceil(from - 0.5)); c + 0.5 <= to; ++c) {
            const double s = (c + 0.5 - a[major]) / (b[major] - a[major]);
            const double across = a[minor] + s * (b[minor] - a[minor]);
            glm::ivec2 pixel;
            pixel[major] = c;
            pixel[minor] = int(std::floor(across));
            if (nearer_surface_close(pixel.x, pixel.y)) continue;
            ++f.required;
            bool found = false;
            for (int r = int(std::floor(across - 1.0)); r <= int(std::floor(across + 1.0)); ++r) {
                glm::ivec2 q = pixel;
                q[minor] = r;
                found = found || (std::fabs(r + 0.5 - across) <= 1.0 && is_pure_white(image, q.x, q.y));
            }
            f.missing += found ? 0 : 1;
        }
    }
    return f;
}

// ------------------------------------------------------------------ viewer

// The next picture that differs from the one before: with the camera still,
// a changed picture is a frame drawn after the event that changed it.
e2e::Image wait_for_change(e2e::Viewer& viewer, const e2e::Image& before) {
    e2e::Image after;
    e2e::Viewer::wait_until(
        [&] {
            after = viewer.capture();
            return after.width == width && after.rgb != before.rgb;
        },
        e2e::step_deadline);
    return after.rgb != before.rgb ? after : e2e::Image{};
}

// The first whole frame: something drawn, and the same twice in a row.
e2e::Image wait_for_first_frame(e2e::Viewer& viewer) {
    e2e::Image last;
    e2e::Image now;
    e2e::Viewer::wait_until(
        [&] {
            last = std::move(now);
            now = viewer.capture();
            const bool lit = std::any_of(now.rgb.begin(), now.rgb.end(), [](std::uint8_t c) { return c != 0; });
            return now.width == width && lit && now.rgb == last.rgb;
        },
        e2e::start_deadline);
    return now;
}

struct TerrainCase {
    const char* name;
    std::string (*map_sdl)();
};

constexpr float low[3] = {0.1f, 0.2f, 0.6f};
constexpr float high[3] = {0.9f, 0.5f, 0.1f};

// A repeatable hash of a sample position, in [0, 1).
float noise(unsigned i, unsigned j) {
    std::uint32_t h = i * 73856093u ^ j * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xffffu) / 65536.0f;
}

std::string shipped() { return e2e::source_file("data/map.sdl"); }

// Steep, uneven ground up to 40 units, near the start camera's height: hills
// hide one another, also closer to the camera than 50 units.
std::string rough() {
    return e2e::inline_terrain(33, 47, [](unsigned i, unsigned j) {
        return 40.0f * noise(i, j) * noise(i + 101, j + 7);
    }, low, high);
}

std::string below_zero() {
    return e2e::inline_terrain(40, 40, [](unsigned i, unsigned j) {
        return 5.0f + 20.0f * std::sin(0.45f * float(i)) * std::cos(0.35f * float(j)) - 8.0f * noise(i, j);
    }, low, high);
}

// A mountain in front of the camera, rising to 170 units, far above it.
std::string tall() {
    return e2e::inline_terrain(24, 20, [](unsigned i, unsigned j) {
        const float dx = float(i) - 9.0f;
        const float dz = float(j) - 6.0f;
        return 170.0f * std::exp(-(dx * dx + dz * dz) / 18.0f) + 6.0f * noise(i, j);
    }, low, high);
}

// Three rows by four columns: the whole terrain on screen with background
// all around it.
std::string tiny() {
    return e2e::inline_terrain(3, 4, [](unsigned i, unsigned j) { return 4.0f * float((i + 2 * j) % 3); },
                               low, high);
}

const TerrainCase terrain_cases[] = {
    {"shipped", shipped}, {"rough_33_by_47", rough}, {"below_zero", below_zero},
    {"tall", tall},       {"tiny", tiny},
};

void PrintTo(const TerrainCase& c, std::ostream* out) { *out << c.name; }

std::string case_name(const ::testing::TestParamInfo<TerrainCase>& info) { return info.param.name; }

class HighlightOnScreen : public ::testing::TestWithParam<TerrainCase> {};

// What a click should leave on screen: the picked triangle where it is the
// nearest surface; nothing when it picks nothing or a triangle that nearer
// terrain hides wholly.
struct Expected {
    Click click;
    ScreenTriangle picked;
    std::int32_t id = -1;
    int visible = 0; // pixels required white
};

Expected expect_for(const Scene& scene, std::size_t mesh, const Raster& raster, const Click& click) {
    Expected e;
    e.click = click;
    if (click.triangle < no_triangle) {
        e.picked = project(camera_of(scene), corners_of(scene, mesh, click.cell, click.triangle));
        e.id = triangle_id(scene, click.cell, click.triangle);
        e.visible = check_fill(e2e::Image{}, raster, e.picked, e.id).required;
    }
    return e;
}

struct ClickPlan {
    std::vector<Expected> clicks;
    int skipped = 0; // hits within edge_skip of a cell edge or the diagonal
    int hidden = 0;  // picks of a triangle that nearer terrain hides wholly
};

// Click positions over the whole window, off any regular pattern, and the
// library's pick of each: at most six first and six second triangles, each
// once, and two clicks that should leave no white (the background, or a
// hidden triangle), ordered so that every click changes what is drawn.
ClickPlan plan_clicks(const Scene& scene, std::size_t mesh, const Raster& raster) {
    ClickPlan plan;
    std::vector<Expected> first, second, nothing;
    for (int row = 0; row < 10; ++row) {
        for (int column = 0; column < 14; ++column) {
            Click click;
            click.x = 10 + column * 72 + int(noise(column, row) * 67.0f);
            click.y = 10 + row * 58 + int(noise(row + 50, column) * 55.0f);
            Scene probe = scene;
            pick(float(click.x), float(click.y), &probe);
            click.triangle = probe.picked_triangle;
            click.cell = probe.picked_cell;
            if (hit_to_edges(scene, click, mesh) < edge_skip) {
                ++plan.skipped;
                continue;
            }
            const Expected e = expect_for(scene, mesh, raster, click);
            const auto same_triangle = [&e](const Expected& other) { return other.id == e.id; };
            if (e.id >= 0 && (std::any_of(first.begin(), first.end(), same_triangle) ||
                              std::any_of(second.begin(), second.end(), same_triangle))) {
                continue; // one click per triangle
            }
            (e.visible == 0 ? nothing : click.triangle == 0 ? first : second).push_back(e);
        }
    }
    const auto spread = [](std::vector<Expected>* clicks, std::size_t keep) {
        std::vector<Expected> kept;
        for (std::size_t k = 0; k < keep && k < clicks->size(); ++k) {
            kept.push_back((*clicks)[k * clicks->size() / std::min(keep, clicks->size())]);
        }
        *clicks = kept;
    };
    spread(&first, 6);
    spread(&second, 6);
    spread(&nothing, 2);
    // Alternate first and second triangles; a click that should leave no
    // white follows one that left some.
    std::vector<Expected> order;
    for (std::size_t k = 0; k < std::max(first.size(), second.size()); ++k) {
        if (k < first.size()) order.push_back(first[k]);
        if (k < second.size()) order.push_back(second[k]);
        if (k < nothing.size()) order.push_back(nothing[k]);
    }
    // Two clicks in a row that show the same would change nothing to wait for.
    for (const Expected& e : order) {
        const bool same = !plan.clicks.empty() &&
                          (e.visible == 0 ? plan.clicks.back().visible == 0
                                          : plan.clicks.back().id == e.id);
        if (!same) plan.clicks.push_back(e);
    }
    plan.hidden = int(std::count_if(plan.clicks.begin(), plan.clicks.end(), [](const Expected& e) {
        return e.click.triangle < no_triangle && e.visible == 0;
    }));
    return plan;
}

std::string describe(const Click& click) {
    std::ostringstream text;
    text << "click (" << click.x << ", " << click.y << ") ";
    if (click.triangle >= no_triangle) {
        text << "on the background";
    } else {
        text << "cell (" << click.cell.x << ", " << click.cell.y << ") triangle " << click.triangle;
    }
    return text.str();
}

// True when the triangle lies wholly in front of the camera and inside the
// window, so that its whole outline can be looked for.
bool wholly_on_screen(const ScreenTriangle& t) {
    const glm::dvec2 lo = t.box_min();
    const glm::dvec2 hi = t.box_max();
    return t.drawn && !t.clipped && lo.x >= 2.0 && lo.y >= 2.0 && hi.x <= width - 2.0 && hi.y <= height - 2.0;
}

void add(FillFigures* total, const FillFigures& f) {
    total->required += f.required;
    total->missing += f.missing;
    total->white += f.white;
    total->outside += f.outside;
    total->over_nearer += f.over_nearer;
}

void expect_fill(const Expected& e, const FillFigures& f) {
    if (e.click.triangle >= no_triangle) {
        EXPECT_EQ(f.white, 0) << "a click on the background leaves white pixels";
        return;
    }
    EXPECT_EQ(f.missing, 0) << "of " << f.required << " pixels of the visible triangle, not white";
    EXPECT_EQ(f.outside, 0) << "of " << f.white << " white pixels, farther than 1.5 px from the triangle";
    EXPECT_EQ(f.over_nearer, 0) << "of " << f.white << " white pixels, over terrain in front of the triangle";
}

TEST_P(HighlightOnScreen, PickedTriangleIsWhiteWhereVisibleAndNowhereElseInFillAndWireframe) {
    e2e::ViewerSetup setup;
    setup.map_sdl = GetParam().map_sdl();
    const Scene scene = scene_from(setup.map_sdl);
    const std::size_t mesh = 0;
    ASSERT_FALSE(scene.meshes.empty());
    ASSERT_EQ(scene.meshes[mesh].vertices.size(), std::size_t(scene.height_map.rows) * scene.height_map.columns);
    const Raster raster = rasterise(scene, mesh);
    const ClickPlan plan = plan_clicks(scene, mesh, raster);
    ASSERT_GE(plan.clicks.size(), 6u);

    e2e::Viewer viewer(setup);
    // Beside the viewer's temporary folder, kept after the test for a look.
    const std::string failure_picture =
        viewer.working_directory() + "/../../quillmere-highlight-" + std::string(GetParam().name) + ".ppm";
    ASSERT_TRUE(viewer.wait_for_window()) << viewer.stderr_text();
    e2e::Image picture = wait_for_first_frame(viewer);
    ASSERT_EQ(picture.width, width) << "no first frame";

    // Filled mode: each click, then the frame it changed.
    int picks = 0;
    int second_triangles = 0;
    int with_holes = 0;
    int no_picks = 0;
    FillFigures total;
    for (const Expected& e : plan.clicks) {
        SCOPED_TRACE(describe(e.click));
        viewer.click(e.click.x, e.click.y);
        picture = wait_for_change(viewer, picture);
        ASSERT_EQ(picture.width, width) << "the click changed nothing on screen";
        const FillFigures f = check_fill(picture, raster, e.picked, e.id);
        expect_fill(e, f);
        (e.click.triangle < no_triangle ? picks : no_picks) += 1;
        second_triangles += e.click.triangle == 1 ? 1 : 0;
        with_holes += f.missing > 0 ? 1 : 0;
        add(&total, f);
        if (::testing::Test::HasFailure()) picture.save_ppm(failure_picture);
    }
    EXPECT_GE(picks, 4);

    // Wireframe: the outline of one picked triangle of each kind, wholly on
    // screen where there is one; then filled mode fills the last one again.
    std::vector<Expected> outlines;
    for (int t = 0; t < 2; ++t) {
        const auto kind = [t](const Expected& e) {
            return e.click.triangle == t && e.visible > 0 && !e.picked.clipped;
        };
        auto found = std::find_if(plan.clicks.begin(), plan.clicks.end(), [&](const Expected& e) {
            return kind(e) && wholly_on_screen(e.picked);
        });
        if (found == plan.clicks.end()) found = std::find_if(plan.clicks.begin(), plan.clicks.end(), kind);
        if (found != plan.clicks.end()) outlines.push_back(*found);
    }
    ASSERT_FALSE(outlines.empty()) << "no picked triangle lies wholly in front of the camera";
    viewer.tap_key(XK_0);
    picture = wait_for_change(viewer, picture);
    ASSERT_EQ(picture.width, width) << "the 0 key changed nothing on screen";
    LineFigures lines;
    for (const Expected& e : outlines) {
        SCOPED_TRACE("wireframe, " + describe(e.click));
        if (e.id != plan.clicks.back().id) {
            viewer.click(e.click.x, e.click.y);
            picture = wait_for_change(viewer, picture);
            ASSERT_EQ(picture.width, width) << "the click changed nothing on screen";
        }
        const LineFigures l = check_lines(picture, raster, e.picked, e.id);
        EXPECT_GT(l.required, 0) << "the outline should be visible";
        EXPECT_EQ(l.missing, 0) << "of " << l.required << " samples along the edges, with no white pixel";
        EXPECT_EQ(l.off_edges, 0) << "of " << l.white << " white pixels, off the triangle's edges";
        lines.required += l.required;
        lines.missing += l.missing;
        lines.white += l.white;
        lines.off_edges += l.off_edges;
        if (::testing::Test::HasFailure()) picture.save_ppm(failure_picture);
    }
    viewer.tap_key(XK_0);
    picture = wait_for_change(viewer, picture);
    ASSERT_EQ(picture.width, width) << "the 0 key changed nothing on screen";
    {
        SCOPED_TRACE("filled again, " + describe(outlines.back().click));
        const FillFigures f = check_fill(picture, raster, outlines.back().picked, outlines.back().id);
        expect_fill(outlines.back(), f);
        add(&total, f);
    }

    std::printf("[ figures  ] %s: %d clicks on a triangle (%d on a second one, %d hidden behind nearer "
                "terrain), %d on the background, %d left out near an edge; filled: %d clicks with pixels "
                "missing, %d of %d required pixels not white, of %d white pixels %d off the triangle and %d "
                "over nearer terrain; wireframe: %d outlines, %d of %d edge samples not white, %d of %d white "
                "pixels off the edges\n",
                GetParam().name, picks, second_triangles, plan.hidden, no_picks, plan.skipped, with_holes,
                total.missing, total.required, total.white, total.outside, total.over_nearer,
                int(outlines.size()), lines.missing, lines.required, lines.off_edges, lines.white);

    viewer.tap_key(XK_Escape);
    const e2e::ExitStatus status = viewer.wait_for_exit();
    EXPECT_TRUE(status.succeeded()) << status.describe() << '\n' << viewer.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Terrains, HighlightOnScreen, ::testing::ValuesIn(terrain_cases), case_name);

} // namespace
