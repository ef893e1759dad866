// Geometry, the terrain height map, the terrain mesh and the scene file reader.
//
// The grid convention that every function below (and the picker and the
// highlight) relies on. Sample (i, j) is column i along +x and row j along +z;
// it is stored at heights[i + j * columns]. The grid is centred on the origin.
//
//        z (row j) grows downwards in this picture, x (column i) to the right
//
//        (ix, iz) ------------- (ix+1, iz)
//            |  first       /      |
//            |  triangle  /        |          cell (ix, iz), its diagonal
//            |          /  second  |          runs from (ix+1, iz) to (ix, iz+1)
//            |        /   triangle |
//        (ix, iz+1) ----------- (ix+1, iz+1)
//
//   first  triangle: p0 (ix, iz+1), p1 (ix+1, iz), p2 (ix, iz)      pick result 0
//   second triangle: p0 (ix, iz+1), p1 (ix+1, iz+1), p2 (ix+1, iz)  pick result 1
//   (the corners in the order get_triangles writes them; both triangles start
//   at (ix, iz+1), so the ray test's edges p1 - p0 and p2 - p0 of either one
//   are the diagonal and a side of the cell)
//   Points on the diagonal belong to the first triangle.
//
//   Terrain strip of one band r (base vertex r * columns): indices
//   0, C, 1, C+1, 2, C+2, ... (C = columns), that is the zigzag
//   (0,r) (0,r+1) (1,r) (1,r+1) ... Strip triangle 2*ix is the first triangle
//   of cell (ix, r), strip triangle 2*ix + 1 the second. Drawn as a strip all
//   triangles are counter-clockwise seen from above (+y).
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "gl_values.h"
#include "pick/ceilings_handle.h"

namespace Primitives {

// A half line: origin + t * direction. The direction need not be unit length;
// a clipped segment uses t in [0, 1]. An all-zero direction marks a failed clip.
struct Ray {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f};
};

// Three corners; the ray test is two-sided, the order fixes the edges p1-p0, p2-p0.
struct Triangle {
    glm::vec3 p0{0.0f};
    glm::vec3 p1{0.0f};
    glm::vec3 p2{0.0f};
};

// Oriented box: |dot(axes[i], p - centre)| <= half_extents[i] for each axis.
// Axes are expected unit length and orthogonal; nothing checks them.
struct OBB {
    glm::vec3 centre{0.0f};
    glm::vec3 half_extents{0.0f};
    glm::vec3 axes[3] = {glm::vec3(1, 0, 0), glm::vec3(0, 1, 0), glm::vec3(0, 0, 1)};
};

// The point at parameter t, one fused multiply-add per component.
inline glm::vec3 get_point(const Ray& ray, float t);

// True when every direction component is strictly below epsilon in magnitude
// (a NaN component makes it false). The origin is not looked at.
inline bool is_degenerate(const Ray& ray, float epsilon);

// The box between two corners with identity axes; a reversed corner gives a
// negative half extent, nothing is checked.
inline OBB aabb_to_obb(const glm::vec3& min, const glm::vec3& max);

// Slab test. On a miss returns false and writes neither output. On a hit:
// if the origin lies inside the box (1e-5 or more past the entry face) *near_t
// receives the exit parameter and far_t is not written; otherwise *near_t gets
// the entry and, when far_t is not null, *far_t the exit parameter.
inline bool ray_obb_intersect(const Ray& ray, const OBB& box, float* near_t, float* far_t);

// Two-sided Moller-Trumbore. On a hit writes the ray parameter (any sign, no
// range test) to *t and returns true; on a miss leaves *t alone.
inline bool ray_triangle_intersect(const Ray& ray, const Triangle& triangle, float* t);

// (left, top, right, bottom): the smaller and larger x and y of two points.
// Equal values and NaN comparisons keep the arguments' order.
inline glm::vec4 left_top_right_bottom(glm::vec2 a, glm::vec2 b);

// The part of the ray inside the axis-aligned box [min, max] as a segment
// (origin = start, direction = end - start). A miss gives the all-zero ray.
inline Ray clip_ray(const Ray& ray, const glm::vec3& min, const glm::vec3& max);

// The terrain grid. See the convention block at the top of this file.
// A fresh map is all zero and empty; its owner sets scale. Once loaded it is
// read-only: heights change through picking::edit_heights (pick/ceilings.h),
// which drops the picker's ceilings, built for the heights as they were loaded.
struct HeightMap {
    std::uint32_t rows = 0;     // samples along z
    std::uint32_t columns = 0;  // samples along x
    std::vector<float> heights; // row by row; at least rows * columns once loaded
    glm::vec3 bounds_min{0.0f}; // y stays 0: the box spans heights >= 0 only
    glm::vec3 bounds_max{0.0f};
    glm::vec3 scale{0.0f};      // world units per column step, height unit, row step
    picking::CeilingsHandle pick_ceilings; // the picker's, for these heights (pick/ceilings.h)

    // heights[i + j * columns]; no bounds check (row first, then column).
    float height_at(unsigned int j, unsigned int i) const;
    // Surface height at a world position, raw height units, interpolated on
    // the cell's triangle; positions outside the grid clamp or extrapolate.
    // Needs rows >= 2 and columns >= 2.
    float height_at(float x, float z) const;
    // The same at a continuous grid index, u in [0, columns] and v in [0, rows]
    // (what x_to_index and z_to_index give): height_at(x, z) is
    // height_at_index(x_to_index(x), z_to_index(z)).
    float height_at_index(float u, float v) const;
    // Fills both triangles of the cell (x = column, y = row). Needs
    // cell.x <= columns - 2 and cell.y <= rows - 2.
    inline void get_triangles(const glm::uvec2& cell, Triangle* first, Triangle* second) const;

    // World x to continuous column index, clamped to [0, columns] (NaN gives 0).
    float x_to_index(float x) const;
    // World z to continuous row index, clamped to [0, rows] (NaN gives 0).
    float z_to_index(float z) const;
    // World y to height units, not clamped.
    float y_to_index(float y) const;
    // Continuous column index to world x, not clamped.
    float index_to_x(float i) const;
    // Continuous row index to world z, not clamped.
    float index_to_z(float j) const;
    // Height units to world y.
    float index_to_y(float h) const;
};

// The grid queries are inline: the picker calls them on every crossing.

inline float HeightMap::height_at(unsigned int j, unsigned int i) const {
    return heights[std::size_t(i) + std::size_t(j) * columns];
}

inline float HeightMap::x_to_index(float x) const {
    float u = (float(columns) - 1.0f) * 0.5f + x / scale.x;
    if (!(u > 0.0f)) u = 0.0f;
    if (!(u < float(columns))) u = float(columns);
    return u;
}

inline float HeightMap::z_to_index(float z) const {
    float v = (float(rows) - 1.0f) * 0.5f + z / scale.z;
    if (!(v > 0.0f)) v = 0.0f;
    if (!(v < float(rows))) v = float(rows);
    return v;
}

inline float HeightMap::y_to_index(float y) const {
    return y / scale.y;
}

inline float HeightMap::index_to_x(float i) const {
    return (i - (float(columns) - 1.0f) * 0.5f) * scale.x;
}

inline float HeightMap::index_to_z(float j) const {
    return (j - (float(rows) - 1.0f) * 0.5f) * scale.z;
}

inline float HeightMap::index_to_y(float h) const {
    return h * scale.y;
}

inline float HeightMap::height_at(float x, float z) const {
    return height_at_index(x_to_index(x), z_to_index(z));
}

inline float HeightMap::height_at_index(float u, float v) const {
    assert(rows >= 2 && columns >= 2 && heights.size() >= std::size_t(rows) * columns);
    assert(u >= 0.0f && u <= float(columns) && v >= 0.0f && v <= float(rows));
    // The cell is capped at the last one, so an index up to one step past the
    // last sample extrapolates from the last cell's second triangle.
    const float ix = std::min(std::floor(u), float(columns) - 2.0f);
    const float iz = std::min(std::floor(v), float(rows) - 2.0f);
    const auto column = static_cast<unsigned int>(ix);
    const auto row = static_cast<unsigned int>(iz);
    const float dx = u - ix;
    const float dz = v - iz;
    if (dx + dz <= 1.0f) {
        return (1.0f - dx - dz) * height_at(row, column) + dx * height_at(row, column + 1) +
               dz * height_at(row + 1, column);
    }
    return (dx + dz - 1.0f) * height_at(row + 1, column + 1) + (1.0f - dx) * height_at(row + 1, column) +
           (1.0f - dz) * height_at(row, column + 1);
}

// One vertex as the GPU receives it: position (w = 1), then colour.
using VertexPair = std::pair<glm::vec4, glm::vec4>;
static_assert(sizeof(VertexPair) == 8 * sizeof(float), "a vertex is eight consecutive floats");

// How a terrain mesh's vertices follow from its height map: a vertex per
// sample, coloured from low at the box's floor to high at its top.
struct TerrainColours {
    glm::vec4 low{0.0f};
    glm::vec4 high{0.0f};
};

struct Mesh {
    std::uint32_t mode = triangle_strip_mode;
    std::vector<std::uint16_t> indices; // relative to the draw's base vertex
    std::vector<VertexPair> vertices;   // empty when they are deferred
    glm::mat4 model{1.0f};
    TerrainColours colours;
    // Vertices the mesh has but does not hold: a loader that defers them
    // writes them from the height map straight into the GPU's buffer
    // (write_terrain_vertices), so that no second copy is ever made.
    std::size_t deferred_vertices = 0;
};

// The vertices the mesh has, held or deferred.
inline std::size_t vertex_count(const Mesh& mesh) {
    return mesh.vertices.size() + mesh.deferred_vertices;
}

// Writes the terrain vertices of sample rows first_row .. first_row +
// row_count - 1 of the map to out, row after row, exactly as the scene
// reader builds them (position from the grid and the height, colour between
// the two colours by height). Needs the map loaded (heights, bounds, scale)
// and the rows inside the grid. Calls for different rows may run on
// different threads.
void write_terrain_vertices(const HeightMap& map, const TerrainColours& colours, std::uint32_t first_row,
                            std::uint32_t row_count, VertexPair* out);

// The largest column count whose one-band strip indices fit in 16 bits.
constexpr std::uint32_t max_columns = 32768;

// How a scene is read besides its text.
struct SceneLoading {
    // true: terrain meshes get deferred vertices instead of held ones.
    bool defer_vertices = false;
    // Called now and then on the reading thread with the share of the
    // reading done, 0 to 1; whatever it throws ends the reading.
    std::function<void(double)> progress;
};

// Reads a scene description file (UTF-8 path) into the height map and appends
// one terrain mesh per record read. A file that cannot be opened is treated as empty.
// Throws std::invalid_argument naming the file for records that cannot make a
// whole terrain, and for unusable BMP images (message: the BMP path, then why).
void parse_SDL(const char* path, HeightMap* map, std::vector<Mesh>* meshes);
void parse_SDL(const char* path, HeightMap* map, std::vector<Mesh>* meshes, const SceneLoading& loading);

// The same reader over text already in memory; source_name names the text in
// error messages. Image records still open their BMP path.
void parse_SDL_text(std::string_view text, const std::string& source_name, HeightMap* map,
                    std::vector<Mesh>* meshes, const SceneLoading& loading = {});

// Reads an uncompressed 24-bit bottom-up BMP, named by a UTF-8 path, into rows,
// columns and heights (the blue byte of each pixel) and raises bounds_max.y to
// the greatest sample.
// Throws std::invalid_argument "<path> isn't a valid BMP file" when the file
// cannot be read or lacks the signature, "<path> is a malformed BMP file" when
// its size does not fit its header; the map is unchanged on failure.
void read_BMP(const std::string& path, HeightMap* map);

// The same over the file's bytes in memory; path is used in messages only.
void read_BMP_bytes(std::string_view bytes, const std::string& path, HeightMap* map);

} // namespace Primitives

#include "primitives/ray_box.h"

namespace Primitives {

// The lookups a click makes once, after its walk, are inline too, so that
// they share the picker's registers instead of a call's spills.

QUILLMERE_ALWAYS_INLINE inline void HeightMap::get_triangles(const glm::uvec2& cell, Triangle* first,
                                                             Triangle* second) const {
    assert(cell.x + 1 < columns && cell.y + 1 < rows);
    const unsigned int ix = cell.x;
    const unsigned int iz = cell.y;
    const float x0 = index_to_x(float(ix));
    const float x1 = index_to_x(float(ix + 1));
    const float z0 = index_to_z(float(iz));
    const float z1 = index_to_z(float(iz + 1));
    first->p0 = {x0, height_at(iz + 1, ix), z1};
    first->p1 = {x1, height_at(iz, ix + 1), z0};
    first->p2 = {x0, height_at(iz, ix), z0};
    second->p0 = {x0, height_at(iz + 1, ix), z1};
    second->p1 = {x1, height_at(iz + 1, ix + 1), z1};
    second->p2 = {x1, height_at(iz, ix + 1), z0};
}

} // namespace Primitives
