#include "app/draw_plan.h"

#include <limits>

bool mesh_fits_grid(const Primitives::Mesh& mesh, const Primitives::HeightMap& map) {
    if (map.rows < 2 || map.columns < 2) {
        return false;
    }
    const std::uint64_t samples = std::uint64_t{map.rows} * map.columns;
    // NOTE: base vertices are GLint; the last sample must be reachable.
    if (samples - 1 > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
        return false;
    }
    return mesh.vertices.size() == samples &&
           mesh.indices.size() == std::uint64_t{2} * map.columns;
}

std::uint32_t band_count(const Primitives::Mesh& mesh, const Primitives::HeightMap& map) {
    return mesh_fits_grid(mesh, map) ? map.rows - 1 : 0u;
}

std::int32_t band_base_vertex(std::uint32_t band, const Primitives::HeightMap& map) {
    return static_cast<std::int32_t>(std::uint64_t{band} * map.columns);
}

std::size_t terrain_mesh_index(const std::vector<Primitives::Mesh>& meshes,
                               const Primitives::HeightMap& map) {
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        if (mesh_fits_grid(meshes[i], map)) {
            return i;
        }
    }
    return meshes.size();
}

HighlightDraw highlight_draw(const Scene& scene) {
    HighlightDraw plan;
    if (scene.picked_triangle >= no_triangle) {
        return plan;
    }
    const Primitives::HeightMap& map = scene.height_map;
    const std::size_t mesh = terrain_mesh_index(scene.meshes, map);
    if (mesh == scene.meshes.size()) {
        return plan;
    }
    // The three indices from picked_triangle name the cell's corners only for
    // a cell of the grid; a cell on the last sample line would reach past the
    // vertex buffer.
    if (scene.picked_cell.x > map.columns - 2 || scene.picked_cell.y > map.rows - 2) {
        return plan;
    }
    plan.draw = true;
    plan.mesh = mesh;
    // NOTE: a three-index strip starting at index 1 does not get the strip's
    // reversal of odd triangles, so the second triangle comes clockwise.
    plan.front_face = scene.picked_triangle == 0 ? front_face_ccw : front_face_cw;
    plan.index_offset_bytes = std::uintptr_t{2} * scene.picked_triangle;
    plan.base_vertex = static_cast<std::int32_t>(
        scene.picked_cell.x + std::uint64_t{scene.picked_cell.y} * map.columns);
    return plan;
}
