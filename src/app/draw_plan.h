// What the two draw passes draw, decided without GL so that it can be tested.
//
// Both passes lay the one-band strip of a terrain mesh over the scene's height
// map (see the grid convention in primitives/Primitives.h): band r is the strip
// drawn with base vertex r * columns. That is sound only for a mesh built from
// this height map, so every decision below first asks whether the mesh fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/Scene.h"

// True when the mesh was built from this height map: rows and columns of at
// least 2, rows * columns vertices, a one-band strip of 2 * columns indices,
// and every base vertex of the grid representable as a signed 32-bit value.
bool mesh_fits_grid(const Primitives::Mesh& mesh, const Primitives::HeightMap& map);

// Number of bands (one draw call each) the terrain pass issues for a mesh:
// rows - 1 when the mesh fits the grid, otherwise 0.
std::uint32_t band_count(const Primitives::Mesh& mesh, const Primitives::HeightMap& map);

// Base vertex of band r: its first sample, r * columns.
std::int32_t band_base_vertex(std::uint32_t band, const Primitives::HeightMap& map);

// Index of the mesh that picking works on: the first mesh that fits the grid,
// or meshes.size() when none does (an empty record's mesh comes before it).
std::size_t terrain_mesh_index(const std::vector<Primitives::Mesh>& meshes,
                               const Primitives::HeightMap& map);

// The one draw of the highlight pass.
struct HighlightDraw {
    bool draw = false;             // false: the pass is skipped and sets nothing
    std::size_t mesh = 0;          // index into the scene's meshes and vertex arrays
    std::uint32_t front_face = 0;  // GL_CCW for the first triangle, GL_CW for the second
    std::uintptr_t index_offset_bytes = 0; // 2 * picked_triangle
    std::int32_t base_vertex = 0;  // the cell's corner sample, x + y * columns
};

// GL front-face values, by value, so this header needs no GL header.
constexpr std::uint32_t front_face_ccw = 0x0901; // GL_CCW
constexpr std::uint32_t front_face_cw = 0x0900;  // GL_CW

// The highlight of the scene's pick: drawn when a triangle is picked, a
// terrain mesh exists and the picked cell lies inside the grid's cells.
HighlightDraw highlight_draw(const Scene& scene);
