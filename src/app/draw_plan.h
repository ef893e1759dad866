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
// least 2, at most max_columns columns, rows * columns vertices (held or
// deferred) and a one-band strip of 2 * columns indices.
bool mesh_fits_grid(const Primitives::Mesh& mesh, const Primitives::HeightMap& map);

// Number of bands (one draw call each) the terrain pass issues for a mesh:
// rows - 1 when the mesh fits the grid, otherwise 0.
std::uint32_t band_count(const Primitives::Mesh& mesh, const Primitives::HeightMap& map);


// Index of the mesh that picking works on: the first mesh that fits the grid,
// or meshes.size() when none does (an empty record's mesh comes before it).
std::size_t terrain_mesh_index(const std::vector<Primitives::Mesh>& meshes,
                               const Primitives::HeightMap& map);

// The one draw of the highlight pass: the picked cell's chunk of its band,
// drawn again as the terrain pass draws it, of which the highlight program
// keeps the fragments of one strip triangle. The same triangles on the same
// vertices through the same vertex shader and matrix make the same
// fragments at the same depths, on any driver, so the depth test GL_LEQUAL
// lets every one of them pass over the terrain drawn beneath.
struct HighlightDraw {
    bool draw = false;              // false: the pass is skipped and sets nothing
    std::size_t mesh = 0;           // index into the scene's meshes
    std::uint32_t buffer = 0;       // the mesh's vertex buffer holding the band
    std::uint32_t first_index = 0;  // the chunk's first strip index
    std::uint32_t index_count = 0;
    std::int32_t base_vertex = 0;   // the band's first sample within its buffer
    std::int32_t strip_triangle = 0; // the picked triangle's number in the drawn strip, 2 x + picked_triangle from the chunk's first cell
};

// The highlight of the scene's pick: drawn when a triangle is picked, a
// terrain mesh exists and the picked cell lies inside the grid's cells.
HighlightDraw highlight_draw(const Scene& scene);

// Distance in front of the camera (world units, along the view axis) from
// which on the drawn depth keeps surfaces in their order; nearer ones all get
// the nearest depth.
constexpr float drawn_depth_near = 1.0f;

// The matrix both passes upload for a mesh: projection x view x model, except
// that depth follows the distance in front of the camera from
// drawn_depth_near to infinity, 1 - 2 drawn_depth_near / w in normalised
// device coordinates. The scene's near plane (50) would give every point
// nearer than it the same clamped depth. Rows x, y and w are bit for bit
// those of projection x view x model, so the picture lies where the picker
// looks.
glm::mat4 drawn_pvm(const Scene& scene, const glm::mat4& model);
