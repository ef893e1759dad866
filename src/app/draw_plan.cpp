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
    plan.base_vertex = band_base_vertex(scene.picked_cell.y, map);
    // Strip triangle 2 x is the first triangle of cell x of the band, 2 x + 1
    // the second.
    plan.strip_triangle = static_cast<std::int32_t>(2 * scene.picked_cell.x + scene.picked_triangle);
    return plan;
}

glm::mat4 drawn_pvm(const Scene& scene, const glm::mat4& model) {
    glm::mat4 projection = scene.projection;
    // NOTE: row r of a product depends on row r of its left factor only, so
    // changing the depth row (row 2) leaves the other rows' results as they were.
    for (int column = 0; column < 4; ++column) {
        projection[column][2] = scene.projection[column][3];
    }
    projection[3][2] -= 2.0f * drawn_depth_near;
    return projection * scene.view * model;
}
