#include "app/draw_plan.h"

#include "app/terrain_draws.h"

bool mesh_fits_grid(const Primitives::Mesh& mesh, const Primitives::HeightMap& map) {
    if (map.rows < 2 || map.columns < 2 || map.columns > Primitives::max_columns) {
        return false;
    }
    const std::uint64_t samples = std::uint64_t{map.rows} * map.columns;
    return Primitives::vertex_count(mesh) == samples && mesh.indices.size() == std::uint64_t{2} * map.columns;
}

std::uint32_t band_count(const Primitives::Mesh& mesh, const Primitives::HeightMap& map) {
    return mesh_fits_grid(mesh, map) ? map.rows - 1 : 0u;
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
    std::int32_t first_triangle = 0;
    const TerrainDraw chunk = cell_draw(terrain_layout(map.rows, map.columns), scene.picked_cell, &first_triangle);
    plan.draw = true;
    plan.mesh = mesh;
    plan.buffer = chunk.buffer;
    plan.first_index = chunk.first_index;
    plan.index_count = chunk.index_count;
    plan.base_vertex = chunk.base_vertex;
    // Strip triangle 2 x is the first triangle of the strip's cell x, 2 x + 1
    // the second.
    plan.strip_triangle = first_triangle + scene.picked_triangle;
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
