// Picking: the terrain cell and triangle under a cursor position, and the
// pieces of a pick for the picker's tests and benchmarks. How the walk stays
// exact is told in pick/exactness.md.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/Scene.h"
#include "primitives/always_inline.h"

// Casts the ray through window pixel (x, y) (top-left origin, y down, the
// fixed 1024 x 600 window; not clamped) from the scene's camera and walks the
// height-map grid along it. Always writes picked_triangle (0 first, 1 second,
// 2 nothing); writes picked_cell only when the walk meets the terrain, and
// then always with a cell inside [0, columns - 2] x [0, rows - 2]. A grid
// with fewer than 2 rows or columns, more than 2^24 of either, or fewer than
// rows * columns heights, picks nothing and is not read. Every call ends,
// whatever the view and the heights (NaN and infinities included); it
// allocates nothing.
void pick(float x, float y, Scene* scene);

// The ray from the scene's camera through window pixel (x, y) of the fixed
// 1024 x 600 window (top-left origin, y down, not clamped), in world
// coordinates, with a unit direction (NaN parts for a view without one).
// Inline, so that pick's CPU-specific copy takes it in whole; the same bits
// in every copy (no operation here is fused or left to a library).
QUILLMERE_ALWAYS_INLINE inline Primitives::Ray camera_ray(const Scene& scene, float x, float y) {
    // The window the eye-space direction assumes; fixed, never read from the window.
    constexpr float inverse_width = 1.0f / float(window_width); // exact: the width is a power of two
    constexpr float height_pixels = float(window_height);
    static_assert((window_width & (window_width - 1)) == 0, "1 / width is exact only for a power of two");
    // NOTE: x is scaled by aspect, not by projection[0][0]; only the vertical
    // focal length comes from the projection.
    const float ex = (2.0f * x * inverse_width - 1.0f) * scene.aspect;
    const float ey = 1.0f - 2.0f * y / height_pixels;
    const float ez = -scene.projection[1][1];

    // The view is rigid, so its rotation's inverse is its transpose and the
    // camera sits at -R^T t.
    const glm::mat4& v = scene.view;
    glm::vec3 direction(0.0f);
    glm::vec3 origin(0.0f);
    for (int i = 0; i < 3; ++i) {
        direction[i] = v[i][0] * ex + v[i][1] * ey + v[i][2] * ez;
        origin[i] = -(v[i][0] * v[3][0] + v[i][1] * v[3][1] + v[i][2] * v[3][2]) + v[i][3] * v[3][3];
    }
    const float length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                   direction.z * direction.z);
    const float inverse_length = 1.0f / length;
    direction *= inverse_length;
    return {origin, direction};
}

// Primitives::clip_ray's segment, the same bits on every ray, from the copy
// that pick compiles into its walk.
Primitives::Ray clip_segment(const Primitives::Ray& ray, const glm::vec3& min, const glm::vec3& max);

// What a pick along one segment found. met_terrain tells whether the walk
// stopped in a cell, which pick then writes to picked_cell; cell is then
// inside [0, columns - 2] x [0, rows - 2], otherwise (0, 0).
struct PickResult {
    bool met_terrain = false;
    glm::uvec2 cell{0u, 0u};
    std::uint8_t triangle = no_triangle; // 0 first, 1 second, 2 none
};

// How a walk went, for tests and measurements.
struct WalkCounts {
    std::uint64_t passes = 0;         // grid-line crossings and end pieces walked
    std::uint64_t lookups = 0;        // passes that read the terrain's height
    std::uint64_t serial_passes = 0;  // passes the serial pass took, every check made
    std::uint64_t marched_passes = 0; // plain passes the march took a run of lines at a time
};

// Which engines a walk may use. Each gives the serial walk's result; the
// choices other than all exist so that tests can check each engine alone.
enum class PickEngines : std::uint8_t {
    all,             // the serial pass, the plain-pass loop and the march, each where it pays
    serial_pass,     // the serial pass alone (with the ceilings)
    plain_passes,    // the serial pass and the plain-pass loop, no march
    march_at_once,   // all three, the march tried at every pass it could start from
};

// Whether this build has the plain-pass loop and the march (they need GCC's
// or clang's vector extensions); without them every choice walks as
// serial_pass does.
extern const bool pick_vector_engines_built;

// Terrains of at least this many samples (1 MiB of heights, more than a
// core's cache holds) have a walk that starts under the block ceilings ask
// the memory for the cells ahead before its passes reach them.
constexpr std::size_t prefetch_from_samples = std::size_t(1) << 18;

// Everything pick does after clipping: the degeneracy test, the walk along
// the segment (origin = start, direction = end - start, world coordinates)
// and the triangle test, for any segment and any map; pick(x, y, scene) is
// camera_ray, clip_segment and this. A grid that pick would not read (fewer
// than 2 rows or columns, more than 2^24 of either, fewer than rows * columns
// heights) gives nothing. With counts, adds this walk's counts to them; with
// samples_read, appends for each height lookup the index of its cell's
// corner sample (column ix, row iz: ix + iz * columns). Allocates nothing
// unless samples_read is given.
PickResult pick_along(const Primitives::HeightMap& map, const Primitives::Ray& segment,
                      WalkCounts* counts = nullptr, std::vector<std::uint32_t>* samples_read = nullptr,
                      PickEngines engines = PickEngines::all);
