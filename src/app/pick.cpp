#include "app/pick.h"

#include "primitives/exact_fma.h"
#include "primitives/rounding.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

// The window the eye-space direction assumes; fixed, never read from the window.
constexpr float inverse_width = 0.0009765625f; // 1 / 1024, exact
constexpr float height_pixels = 600.0f;

// A clipped segment shorter than this on every axis has no usable direction.
constexpr float degenerate_epsilon = 1e-5f;
// Grid distance at which the walk counts as having reached the segment's end.
constexpr float end_tolerance = 1e-5f;
// A fraction this small (2^-23) counts as none when a grid position becomes a
// cell, so that a value a hair below a grid line lands on that line's cell.
constexpr float cell_fraction_epsilon = 1.1920929e-7f;

// Grid sides up to 2^24 are whole floats, which the height lookup's cell
// clamp (float(rows) - 2) relies on to stay inside the samples.
constexpr std::uint32_t float_exact_count = 1u << 24;

bool is_finite(float value) {
    return std::fabs(value) <= FLT_MAX;
}

// +1, 0 or -1 by the sign of a grid delta; a NaN delta gives -1.
float step_of(float delta) {
    if (delta > 0.0f) return 1.0f;
    if (delta == 0.0f) return 0.0f;
    return -1.0f;
}

// Where the piece from p ends along one axis: the next grid line in the step
// direction, or the segment's end when that is strictly nearer (a tie gives
// the grid line).
float next_crossing(float p, float step, float end) {
    const float line = step < 0.0f ? Primitives::ceil_whole(p) + step : Primitives::floor_whole(p) + step;
    return std::fabs(end - p) < std::fabs(line - p) ? end : line;
}

// The cell index of the smaller grid position of a piece. A fraction below
// 2^-23 is dropped (so -1e-8 gives 0, not -1), otherwise the value is floored.
// The index is then held inside [0, count - 2]: a piece on the grid's last line
// (index count - 1), or rounding a hair outside the grid, still names the
// cell beside it, which is the only one the highlight and get_triangles can
// address. Returns false for a value that names no cell (not finite).
bool to_cell_index(float value, std::uint32_t count, std::uint32_t* index) {
    float whole = 0.0f;
    const float fraction = std::modf(value, &whole);
    if (!(std::fabs(fraction) < cell_fraction_epsilon)) {
        whole = std::floor(value);
    }
    if (!is_finite(whole)) {
        return false;
    }
    const double last = static_cast<double>(count) - 2.0;
    const double clamped = std::fmin(std::fmax(static_cast<double>(whole), 0.0), last);
    *index = static_cast<std::uint32_t>(static_cast<std::int64_t>(clamped));
    return true;
}

// Picking runs on every click and its cost is the walk's arithmetic. Where the
// loader can choose between copies of a function (x86-64 Linux with GCC), a
// second copy for CPUs with FMA makes each exact_fma one instruction instead of
// a library call. Both copies give the same bits: exact_fma is correctly
// rounded either way, and contraction of other operations stays off.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define PICK_CLONES __attribute__((target_clones("default", "fma")))
#else
#define PICK_CLONES
#endif

} // namespace

PICK_CLONES void pick(float x, float y, Scene* scene) {
    scene->picked_triangle = no_triangle;
    const Primitives::HeightMap& map = scene->height_map;

    // A grid without a single cell, or without all of its samples, has nothing
    // to walk and nothing the height lookup may read; nor has one whose sides
    // a float cannot count exactly.
    if (map.rows < 2 || map.columns < 2 || map.rows > float_exact_count ||
        map.columns > float_exact_count ||
        map.heights.size() < static_cast<std::uint64_t>(map.rows) * map.columns) {
        return;
    }

    // --- Ray through the cursor -------------------------------------------
    // NOTE: x is scaled by aspect, not by projection[0][0]; only the vertical
    // focal length comes from the projection.
    const float ex = (2.0f * x * inverse_width - 1.0f) * scene->aspect;
    const float ey = 1.0f - 2.0f * y / height_pixels;
    const float ez = -scene->projection[1][1];

    // The view is rigid, so its rotation's inverse is its transpose and the
    // camera sits at -R^T t.
    const glm::mat4& v = scene->view;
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
    const Primitives::Ray camera_ray{origin, direction};

    // --- Clip to the box ---------------------------------------------------
    const Primitives::Ray segment = Primitives::clip_ray(camera_ray, map.bounds_min, map.bounds_max);
    if (Primitives::is_degenerate(segment, degenerate_epsilon)) {
        return; // missed the box, or met it in a single point
    }

    // --- To grid coordinates -----------------------------------------------
    // x_to_index and z_to_index clamp, so every grid position below is finite.
    const float end_x = segment.origin.x + segment.direction.x;
    const float end_z = segment.origin.z + segment.direction.z;
    const glm::vec2 start(map.x_to_index(segment.origin.x), map.z_to_index(segment.origin.z));
    const glm::vec2 end(map.x_to_index(end_x), map.z_to_index(end_z));
    const glm::vec2 delta = end - start;
    const glm::vec2 step(step_of(delta.x), step_of(delta.y));

    // --- Walk cell by cell ---------------------------------------------------
    // p and q are grid positions (x = column, y = row); t is q's parameter on
    // the segment. Each pass crosses one grid line or reaches the end; rounding
    // can make a pass cross again a line just crossed where two lines meet, so
    // twice the lines the segment can cross bounds every walk that ends. The
    // bound is only a backstop: a pass that moves nothing is recognised below.
    const std::uint64_t max_passes =
        2 * (static_cast<std::uint64_t>(map.columns) + map.rows + 2);
    glm::vec2 p = start;
    glm::vec2 q = start;
    glm::vec2 before(NAN, NAN); // the position p held one pass ago; none yet
    bool met_terrain = false;
    for (std::uint64_t pass = 0; pass < max_passes; ++pass) {
        if (std::fabs(p.x - end.x) < end_tolerance && std::fabs(p.y - end.y) < end_tolerance) {
            return; // reached the end above the terrain all the way
        }

        q.x = next_crossing(p.x, step.x, end.x);
        q.y = next_crossing(p.y, step.y, end.y);
        // A zero delta gives an infinity or a NaN here, never chosen below.
        const float tx = (q.x - start.x) / delta.x;
        const float tz = (q.y - start.y) / delta.y;

        // The axis crossed first keeps its grid line; the other coordinate is
        // moved onto the ray. A tie goes to x. fma: one rounding, so the
        // recomputed coordinate does not depend on the compiler fusing.
        float t = 0.0f;
        const bool along_z = is_finite(tz) && (!is_finite(tx) || tz < tx);
        if (along_z) {
            t = tz;
            q.x = Primitives::exact_fma(t, delta.x, start.x);
        } else {
            t = tx;
            q.y = Primitives::exact_fma(t, delta.y, start.y);
        }

        const float ray_height = Primitives::exact_fma(t, segment.direction.y, segment.origin.y);
        const float terrain_height = map.height_at(map.index_to_x(q.x), map.index_to_z(q.y));
        // Equality stops the walk; a NaN in either height does not.
        if (terrain_height >= ray_height) {
            met_terrain = true;
            break;
        }
        // The walk's state is p alone, so a pass that ends where it began
        // would repeat for ever. That is how a walk settles at its end when
        // the coordinate moved onto the ray lands a float step beside the end:
        // at large grid indices one float step exceeds the end tolerance.
        if (q.x == p.x && q.y == p.y) {
            return;
        }
        // Where the segment passes within rounding of a grid vertex, each of
        // the two crossings there can land a float step short of the other's
        // line, and the walk would go back and forth between them until the
        // bound, missing the terrain beyond. Both have been tested: go on
        // from the vertex, where the two lines meet.
        if (q.x == before.x && q.y == before.y) {
            p = along_z ? glm::vec2(p.x, q.y) : glm::vec2(q.x, p.y);
            continue;
        }
        before = p;
        p = q;
    }
    if (!met_terrain) {
        return;
    }

    // The piece from p to q lies in the cell of its smaller corner, so a piece
    // walked in the negative direction gets the cell on its far side.
    const glm::vec4 rect = Primitives::left_top_right_bottom(p, q);
    glm::uvec2 cell(0u, 0u);
    if (!to_cell_index(rect.x, map.columns, &cell.x) || !to_cell_index(rect.y, map.rows, &cell.y)) {
        return;
    }

    // --- Test the cell's two triangles ---------------------------------------
    Primitives::Triangle first;
    Primitives::Triangle second;
    map.get_triangles(cell, &first, &second);
    // The test has no range on its parameter: a hit anywhere on the segment's
    // line counts, and the parameter is not used.
    float t_hit = INFINITY;
    std::uint8_t result = no_triangle;
    if (Primitives::ray_triangle_intersect(segment, first, &t_hit)) {
        result = 0;
    } else if (Primitives::ray_triangle_intersect(segment, second, &t_hit)) {
        result = 1;
    }
    scene->picked_triangle = result;
    scene->picked_cell = cell;
}
