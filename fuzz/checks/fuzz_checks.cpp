// The invariant checks; their contracts are in fuzz_checks.h.
#include "fuzz_checks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/draw_plan.h"
#include "app/terrain_draws.h"
#include "app/pick.h"
#include "pick/ceilings.h"
#include "test_support/pick_compare.h"

namespace fuzz_checks {

namespace {

// The size test comes first because text.size() - tail.size() is unsigned: for a text shorter than
// the tail it would wrap to a huge offset, and substr would throw.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_finite(const glm::vec4& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

bool is_finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// std::to_string prints six decimals, so a coordinate such as 1e-7 shows as 0.000000 in a report.
std::string describe(const glm::vec3& v) {
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

// Bitwise equality, so that NaN samples compare equal to themselves.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    // The empty() test keeps memcmp from being handed the data pointers of empty vectors, which
    // may be null. Being bitwise, the test also tells 0 from -0.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Compares the grid's sides, heights, box and scale, and nothing else that a HeightMap may hold. A
// new field that the readers or the picker must agree on has to be added here by hand.
bool same_map(const Primitives::HeightMap& a, const Primitives::HeightMap& b) {
    return a.rows == b.rows && a.columns == b.columns && same_floats(a.heights, b.heights) &&
           std::memcmp(&a.bounds_min, &b.bounds_min, sizeof(glm::vec3)) == 0 &&
           std::memcmp(&a.bounds_max, &b.bounds_max, sizeof(glm::vec3)) == 0 &&
           std::memcmp(&a.scale, &b.scale, sizeof(glm::vec3)) == 0;
}

// Compares mode, indices, model matrix and vertices, the floats bitwise. Colours and the count of
// deferred vertices are left out, so a difference in those goes unreported.
bool same_meshes(const std::vector<Primitives::Mesh>& a, const std::vector<Primitives::Mesh>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t m = 0; m < a.size(); ++m) {
        const Primitives::Mesh& x = a[m];
        const Primitives::Mesh& y = b[m];
        // The vertex counts must be found equal here, before the memcmp below reads as many bytes
        // from y as x holds.
        if (x.mode != y.mode || x.indices != y.indices || x.vertices.size() != y.vertices.size() ||
            std::memcmp(&x.model, &y.model, sizeof(glm::mat4)) != 0) {
            return false;
        }
        if (!x.vertices.empty() &&
            std::memcmp(x.vertices.data(), y.vertices.data(), x.vertices.size() * sizeof(x.vertices[0])) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// A loaded terrain

Problems check_loaded_terrain(const Primitives::HeightMap& map, const std::vector<Primitives::Mesh>& meshes) {
    Problems problems;
    // The product is widened to 64 bits first: 65536 x 65536 is 2^32, which would wrap to 0 in 32
    // bits and make a huge grid look empty.
    const std::uint64_t samples = std::uint64_t(map.rows) * map.columns;

    // A strip joins two grid rows, so its highest index is 2 * columns - 1. With 32768 columns
    // that is 65535, the last value 16 bits can hold.
    if (map.columns > Primitives::max_columns) {
        problems.push_back(std::to_string(map.columns) + " columns, more than a 16-bit strip can index");
    }
    // Only too few heights are a problem here; extra ones pass. The vertex loop at the end repeats
    // this test before it indexes the heights.
    if (map.heights.size() < samples) {
        problems.push_back("the grid is " + std::to_string(map.rows) + " x " + std::to_string(map.columns) +
                           " but holds only " + std::to_string(map.heights.size()) + " heights");
    }
    if (!is_finite(map.bounds_min) || !is_finite(map.bounds_max)) {
        problems.push_back("the box " + describe(map.bounds_min) + " - " + describe(map.bounds_max) +
                           " is not finite");
    }
    if (map.bounds_min.y != 0.0f) problems.push_back("bounds_min.y moved from 0");

    // Starting from -FLT_MAX rather than 0 gives a grid of negative samples its true maximum:
    // heights -3 and -5 give -3. The loop stops at the first sample that is not finite, so highest
    // then covers only the samples before it.
    float highest = -FLT_MAX;
    for (std::size_t k = 0; k < map.heights.size(); ++k) {
        const float h = map.heights[k];
        if (!std::isfinite(h)) {
            problems.push_back("height " + std::to_string(k) + " is not finite");
            break;
        }
        highest = std::max(highest, h);
    }
    // Written as a negated >= so that a NaN top is reported too. With samples 2 and 5, a top of 4
    // fails here and a top of 6 fails in the next test. With samples -3 and -5, a top of 0 passes
    // both.
    if (!map.heights.empty() && !(map.bounds_max.y >= highest)) {
        problems.push_back("bounds_max.y " + std::to_string(map.bounds_max.y) + " is below the highest sample " +
                           std::to_string(highest));
    }
    // Nothing but a sample raises the top of the box above 0.
    if (map.bounds_max.y > 0.0f && map.bounds_max.y != highest) {
        problems.push_back("bounds_max.y " + std::to_string(map.bounds_max.y) + " is not the highest sample " +
                           std::to_string(highest));
    }

    // Without a mesh record the map must be as empty as it began. The return is also needed
    // because meshes.back() further down is undefined on an empty vector.
    if (meshes.empty()) {
        if (map.rows != 0 || map.columns != 0 || !map.heights.empty()) {
            problems.push_back("the map was filled but no mesh was made");
        }
        return problems;
    }

    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const Primitives::Mesh& mesh = meshes[m];
        const std::string which = "mesh " + std::to_string(m) + " of " + std::to_string(meshes.size());
        const bool last = m + 1 == meshes.size();
        if (mesh.mode != Primitives::triangle_strip_mode) problems.push_back(which + " is not a triangle strip");
        if (mesh.model != glm::mat4(1.0f)) problems.push_back(which + " has a model matrix other than the identity");
        // Only the record that filled the map has vertices: an earlier one
        // left the heights empty, so its grid had no sample.
        if (!last && !mesh.vertices.empty()) {
            problems.push_back(which + " has vertices although a later record was read");
        }
        const std::size_t strip = mesh.indices.size();
        // The strip holds one index pair per column, hence the even count and the limit of twice
        // max_columns. A strip that fails is not taken apart further, since the loop below relies
        // on the pairs.
        if (strip % 2 != 0 || strip > 2 * std::size_t(Primitives::max_columns)) {
            problems.push_back(which + " has a strip of " + std::to_string(strip) + " indices");
            continue;
        }
        const std::size_t columns = strip / 2;
        for (std::size_t i = 0; i < columns; ++i) {
            // For three columns the expected strip is 0 3 1 4 2 5: each column's vertex in the
            // upper row, then the one a whole row later.
            if (mesh.indices[2 * i] != i || mesh.indices[2 * i + 1] != i + columns) {
                problems.push_back(which + ": strip indices " + std::to_string(2 * i) + " and " +
                                   std::to_string(2 * i + 1) + " do not zigzag between two grid rows");
                break;
            }
        }
        for (std::size_t k = 0; k < mesh.vertices.size(); ++k) {
            const glm::vec4& colour = mesh.vertices[k].second;
            // One bad colour is enough for a report; the break keeps a broken mesh from filling
            // the output with a line per vertex.
            if (!is_finite(colour)) {
                problems.push_back(which + ": vertex " + std::to_string(k) + " has a colour that is not finite");
                break;
            }
        }
    }

    // The last mesh draws the grid that the map holds.
    const Primitives::Mesh& mesh = meshes.back();
    // The vertices must really be there: a mesh that only counts them in deferred_vertices and
    // keeps its vertex list empty fails this test, unless the grid has no samples. The return
    // keeps the loop below from indexing a list of another length.
    if (mesh.vertices.size() != samples) {
        problems.push_back("the last mesh has " + std::to_string(mesh.vertices.size()) + " vertices for a " +
                           std::to_string(map.rows) + " x " + std::to_string(map.columns) + " grid");
        return problems;
    }
    if (mesh.indices.size() != 2 * std::size_t(map.columns)) {
        problems.push_back("the last mesh's strip has " + std::to_string(mesh.indices.size()) + " indices for " +
                           std::to_string(map.columns) + " columns");
    }
    // Keeps the loop within both arrays. A grid without samples has no vertex to place, and
    // leaving here also means that map.columns is not 0 where the loop divides by it.
    if (samples == 0 || map.heights.size() < samples) return problems;

    // Vertex k is sample k, placed where the map's own conversions put it and
    // inside the map's box. The tolerance is a few float steps of the largest
    // coordinate involved.
    const float extent_x = map.scale.x * float(map.columns) + 1.0f;
    const float extent_z = map.scale.z * float(map.rows) + 1.0f;
    // 8 * FLT_EPSILON is 2^-20, so the tolerance grows with the grid. With a scale of 1 and 1023
    // columns the extent is 1024 and the tolerance 2^-10, about 0.001.
    const float tolerance_x = 8.0f * FLT_EPSILON * extent_x;
    const float tolerance_z = 8.0f * FLT_EPSILON * extent_z;
    for (std::size_t k = 0; k < samples; ++k) {
        const glm::vec4& position = mesh.vertices[k].first;
        // Samples are stored row by row, so with 4 columns sample 6 is column 2 of row 1.
        const float column = float(k % map.columns);
        const float row = float(k / map.columns);
        const std::string which = "vertex " + std::to_string(k);
        // The height has to be the sample itself, bit for bit, while x and z below are computed
        // values and get a tolerance.
        if (std::memcmp(&position.y, &map.heights[k], sizeof(float)) != 0) {
            problems.push_back(which + " is not at the height of its sample");
            break;
        }
        if (position.w != 1.0f) {
            problems.push_back(which + " has w other than 1");
            break;
        }
        // Both comparisons are negated, so that a NaN coordinate, for which <= is false, counts as
        // misplaced.
        if (!(std::fabs(position.x - map.index_to_x(column)) <= tolerance_x) ||
            !(std::fabs(position.z - map.index_to_z(row)) <= tolerance_z)) {
            problems.push_back(which + " is not where its column and row put it");
            break;
        }
        if (!(position.x >= map.bounds_min.x - tolerance_x && position.x <= map.bounds_max.x + tolerance_x &&
              position.z >= map.bounds_min.z - tolerance_z && position.z <= map.bounds_max.z + tolerance_z)) {
            problems.push_back(which + " lies outside the box");
            break;
        }
    }
    return problems;
}

// ---------------------------------------------------------------------------
// Picking on a scene

namespace {

// Sentinel cell: no real pick writes it, since no grid has 2^32 columns.
constexpr glm::uvec2 unpicked_cell{0xFFFFFFFFu, 0xFFFFFFFFu};
// Not a pick result; every call must overwrite it.
constexpr std::uint8_t unwritten_triangle = 7;

} // namespace

// Works out on the CPU which indices and vertices the terrain pass and the highlight would fetch
// for this scene, without a GL call, and reports any that fall outside their arrays. The text in
// where is put in front of each report. The highlight part relies on picked_cell and
// picked_triangle as the last pick left them.
void check_draw_reads(const Scene& scene, const std::string& where, Problems* problems) {
    const Primitives::HeightMap& map = scene.height_map;
    const TerrainLayout layout = terrain_layout(map.rows, map.columns);
    const std::vector<std::uint16_t> index_list = terrain_index_list(layout);
    for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
        const Primitives::Mesh& mesh = scene.meshes[m];
        if (band_count(mesh, map) == 0) continue;
        // The size test must come first, because this form of std::equal reads as many elements
        // from the second list as the first one has.
        if (mesh.indices.size() > index_list.size() ||
            !std::equal(mesh.indices.begin(), mesh.indices.end(), index_list.begin())) {
            problems->push_back(where + "the uploaded index list does not begin with the strip of mesh " + std::to_string(m));
        }
        // Every call the pass can make, each within its own buffer's vertices.
        std::vector<TerrainDraw> draws;
        plan_terrain_draws(terrain_chunks(map), glm::mat4(1.0f), DrawExtent::everything, &draws);
        for (const TerrainDraw& draw : draws) {
            // The vertices of one buffer, not of the whole mesh: base_vertex counts from the start
            // of the draw's own buffer. A buffer of 4 rows and 4 columns holds 16, so base vertex
            // 8 with index 7 reaches 15 and is the last that fits.
            const std::uint64_t buffer_vertices = std::uint64_t(buffer_row_count(layout, draw.buffer)) * map.columns;
            for (std::uint32_t k = draw.first_index; k < draw.first_index + draw.index_count; ++k) {
                // The order matters: k is checked before it indexes the list, and the sign of
                // base_vertex before the cast. A base vertex of -1 with index 1 would wrap to 0 in
                // 64 bits and pass as a valid read.
                if (k >= index_list.size() || draw.base_vertex < 0 ||
                    std::uint64_t(draw.base_vertex) + index_list[k] >= buffer_vertices) {
                    problems->push_back(where + "the terrain pass would read past the vertices of mesh " +
                                        std::to_string(m));
                    // Ends this draw only; the remaining draws are still checked, which gives one
                    // report per broken draw.
                    break;
                }
            }
        }
    }

    const HighlightDraw plan = highlight_draw(scene);
    // terrain_mesh_index signals that no mesh fits the map with a value that is not below the mesh
    // count.
    const bool has_terrain_mesh = terrain_mesh_index(scene.meshes, map) < scene.meshes.size();
    if (scene.picked_triangle < 2 && has_terrain_mesh && !plan.draw) {
        problems->push_back(where + "a picked triangle is not highlighted");
    }
    if (!plan.draw) return;
    // The converse of the test above. It also guards the code below, which indexes the mesh list
    // with plan.mesh and an array of two triangles with picked_triangle.
    if (scene.picked_triangle >= 2 || plan.mesh >= scene.meshes.size()) {
        problems->push_back(where + "a highlight is drawn without a picked triangle or mesh");
        return;
    }
    const Primitives::Mesh& mesh = scene.meshes[plan.mesh];
    // The highlight draws the band's strip; the picked triangle is strip
    // triangle k, indices k, k + 1, k + 2.
    const std::size_t first = std::size_t(plan.first_index) + std::size_t(plan.strip_triangle);
    // A strip triangle takes three consecutive indices, so a strip of 8 indices has triangles 0 to
    // 5, and 5 + 3 = 8 still fits. A negative strip_triangle has already turned into a huge value
    // in first, but is caught here before first is used.
    if (plan.strip_triangle < 0 || plan.strip_triangle + 3 > std::int32_t(plan.index_count) ||
        first + 3 > mesh.indices.size() || plan.base_vertex < 0) {
        problems->push_back(where + "the highlight would read past the strip's indices");
        return;
    }
    Primitives::Triangle triangles[2];
    map.get_triangles(scene.picked_cell, &triangles[0], &triangles[1]);
    const Primitives::Triangle& picked = triangles[scene.picked_triangle];
    const float tolerance = 8.0f * FLT_EPSILON * (map.scale.x * float(map.columns) + map.scale.z * float(map.rows) + 1.0f);
    for (std::size_t k = first; k < first + 3; ++k) {
        // Turns the buffer's numbering back into the mesh's own. With 4 columns, a buffer that
        // starts at row 2, base vertex 4 and index 5 the vertex is 8 + 4 + 5 = 17, which is column
        // 1 of row 4.
        const std::uint64_t vertex = std::uint64_t(buffer_first_row(layout, plan.buffer)) * map.columns +
                                     std::uint64_t(plan.base_vertex) + mesh.indices[k];
        if (vertex >= mesh.vertices.size()) {
            problems->push_back(where + "the highlight would read past the vertices");
            return;
        }
        const glm::vec3 position(mesh.vertices[vertex].first);
        // The vertex may match any of the three corners, so the test does not depend on the order
        // in which get_triangles lists them. Heights must agree bit for bit; x and z may differ by
        // rounding.
        bool is_corner = false;
        for (const glm::vec3& corner : {picked.p0, picked.p1, picked.p2}) {
            is_corner = is_corner || (std::fabs(position.x - corner.x) <= tolerance &&
                                      std::memcmp(&position.y, &corner.y, sizeof(float)) == 0 &&
                                      std::fabs(position.z - corner.z) <= tolerance);
        }
        if (!is_corner) {
            problems->push_back(where + "the highlight draws a vertex that is not a corner of the picked triangle");
            return;
        }
    }
}

// Runs the picker once per click on the same scene and checks what it wrote, then whether it left
// its inputs alone. On return the scene holds the result of the last click. Since map refers into
// the scene, before has to be a full copy taken ahead of the first pick.
void check_clicks(Scene* scene, const std::vector<glm::vec2>& clicks, Problems* problems) {
    const Primitives::HeightMap& map = scene->height_map;
    const glm::mat4 view = scene->view;
    const glm::mat4 projection = scene->projection;
    const float aspect = scene->aspect;
    const Primitives::HeightMap before = map;

    for (const glm::vec2& click : clicks) {
        // Both results are reset for each click; otherwise an answer left over from the previous
        // click could pass for a fresh one.
        scene->picked_cell = unpicked_cell;
        scene->picked_triangle = unwritten_triangle;
        pick(click.x, click.y, scene);

        const std::string where = "click (" + std::to_string(click.x) + ", " + std::to_string(click.y) +
                                  ") on a " + std::to_string(map.rows) + " x " + std::to_string(map.columns) +
                                  " grid: ";
        const std::uint8_t triangle = scene->picked_triangle;
        const glm::uvec2 cell = scene->picked_cell;
        // 0 and 1 name the two triangles of the cell and 2 means that none was picked. A value of
        // 7 here shows that the picker returned without writing a result.
        if (triangle > 2) problems->push_back(where + "picked_triangle " + std::to_string(triangle));
        // A cell may be written although no triangle was picked, but it must then lie inside the
        // grid as well.
        const bool cell_written = cell != unpicked_cell;
        if (triangle < 2 && !cell_written) problems->push_back(where + "a triangle was picked without a cell");
        if (cell_written) {
            // A grid of n columns has n - 1 cells across, so with 5 columns the last cell is 3,
            // which is columns - 2. With fewer than 2 rows or columns that unsigned subtraction
            // would wrap and let any cell pass, so has_cells is tested first.
            const bool has_cells = map.rows >= 2 && map.columns >= 2;
            if (!has_cells || cell.x > map.columns - 2 || cell.y > map.rows - 2) {
                problems->push_back(where + "picked cell (" + std::to_string(cell.x) + ", " +
                                    std::to_string(cell.y) + ") lies outside the grid");
                // Leaves out the draw check, which could otherwise ask for the triangles of a cell
                // that the grid does not have.
                continue;
            }
        }
        // Also run when nothing was picked, because the highlight must then not be drawn.
        if (triangle <= 2) check_draw_reads(*scene, where, problems);
    }
    // Compared bitwise because decoded pick inputs may put NaN into the camera or the heights, and
    // NaN is not equal to itself under ==. The test runs once after all clicks, so its report does
    // not say which click made the change.
    if (std::memcmp(&scene->view, &view, sizeof(glm::mat4)) != 0 ||
        std::memcmp(&scene->projection, &projection, sizeof(glm::mat4)) != 0 ||
        std::memcmp(&scene->aspect, &aspect, sizeof(float)) != 0 || !same_map(map, before)) {
        problems->push_back("the picker changed the camera or the height map");
    }
}

// ---------------------------------------------------------------------------
// The scene file reader

namespace {

struct SceneInput {
    std::string text;
    // Tells a separator with nothing after it, which means an empty image file, from no separator
    // at all, which means no image file.
    bool has_image = false;
    std::string image;
};

// Splits a raw input at the first separator and points the placeholders at
// image_path.
SceneInput split_scene_input(std::string_view data, const std::string& image_path) {
    SceneInput input;
    // Only the first separator cuts; any later one stays part of the image's bytes.
    const std::size_t cut = data.find(bmp_separator);
    const std::string_view text = cut == std::string_view::npos ? data : data.substr(0, cut);
    if (cut != std::string_view::npos) {
        input.has_image = true;
        input.image = std::string(data.substr(cut + bmp_separator.size()));
    }
    input.text.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Near the end of the text compare takes just the characters that remain, so a placeholder
        // cut short does not match and is copied as plain text. The inserted path is not searched
        // again, because the scan reads text and writes to input.text.
        if (text.compare(i, bmp_placeholder.size(), bmp_placeholder) == 0) {
            input.text += image_path;
            i += bmp_placeholder.size();
        } else {
            input.text += text[i++];
        }
    }
    return input;
}

bool write_file(const std::string& path, std::string_view bytes) {
    // Truncating matters because the same path is written for one input after another: the tail of
    // a longer earlier file must not remain. A failed open sets the stream's fail state, which the
    // return value then shows.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(file);
}

// How one read ended: normally, or with the message of the invalid-argument
// error that the design names for bad input. Any other exception is a problem.
struct ReadOutcome {
    bool threw = false;
    std::string message;
};

// Runs one read and sorts its ending. Only std::invalid_argument counts as a proper refusal and
// fills message; the other handlers set threw too, but add a problem. The handler for
// std::exception has to stay last, since it is a base of the types before it and would catch them
// first.
template <typename Read>
ReadOutcome run_read(Read read, const std::string& what, Problems* problems) {
    ReadOutcome outcome;
    try {
        read();
    } catch (const std::invalid_argument& error) {
        outcome.threw = true;
        outcome.message = error.what();
    } catch (const std::bad_alloc& error) {
        outcome.threw = true;
        problems->push_back(what + " ran out of memory (" + error.what() + ") on a small input");
    } catch (const std::length_error& error) {
        outcome.threw = true;
        problems->push_back(what + " asked for an impossible size (" + std::string(error.what()) + ")");
    } catch (const std::exception& error) {
        outcome.threw = true;
        problems->push_back(what + " threw " + typeid(error).name() + ": " + error.what());
    }
    return outcome;
}

// A BMP error's message is the image's path followed by one of four texts;
// an image that cannot be read at all also says why.
bool is_bmp_error(std::string_view message) {
    return ends_with(message, bmp_invalid) || ends_with(message, bmp_malformed) ||
           ends_with(message, bmp_not_24_bit) || ends_with(message, bmp_too_wide) ||
           message.find(std::string(bmp_invalid) + ": it ") != std::string_view::npos;
}

} // namespace

void check_scene_error(const std::string& message, const std::string& source, Problems* problems) {
    // rfind with position 0 can match only at the very start, so this asks whether the message
    // begins with the source name and a colon.
    const bool names_scene = message.rfind(source + ":", 0) == 0;
    if (!names_scene && !is_bmp_error(message)) {
        problems->push_back("the error \"" + message + "\" names neither the scene file nor a BMP image");
    }
}

// Splits the input, reads the scene from memory and, if scene_path is given, again from a file,
// and compares the two. A refused scene then has only its message checked; an accepted one has its
// terrain checked and is clicked on. Most stages return as soon as there is a problem, because the
// next one builds on their result. The files at image_path and scene_path are overwritten or
// removed.
Problems check_scene_input(std::string_view data, const std::string& image_path,
                           const std::string* scene_path) {
    Problems problems;
    const SceneInput input = split_scene_input(data, image_path);
    if (input.has_image) {
        if (!write_file(image_path, input.image)) return {"cannot write the image to " + image_path};
    } else {
        // An image left by an earlier input must not be found through this input's placeholders,
        // or the outcome would depend on the order of the runs. The result is ignored because
        // there may be nothing to remove.
        std::remove(image_path.c_str());
    }

    Scene scene;
    const ReadOutcome outcome = run_read(
        [&] { Primitives::parse_SDL_text(input.text, scene_source_name, &scene.height_map, &scene.meshes); },
        "the scene file reader", &problems);
    if (!problems.empty()) return problems;

    if (scene_path != nullptr) {
        if (!write_file(*scene_path, input.text)) return {"cannot write the scene to " + *scene_path};
        Scene from_file;
        const ReadOutcome file_outcome = run_read(
            [&] { Primitives::parse_SDL(scene_path->c_str(), &from_file.height_map, &from_file.meshes); },
            "the scene file reader on a file", &problems);
        if (file_outcome.threw != outcome.threw) {
            problems.push_back("reading from a file and from memory disagree on whether the scene is usable");
        } else if (outcome.threw) {
            // A BMP error names the image, the same in both reads; any other
            // error names the scene, each read by its own name.
            const bool scene_error = !is_bmp_error(outcome.message);
            // Each message loses its own source name before the comparison: with sources a and
            // dir/b, the messages a:3: x and dir/b:3: x both become :3: x. The min keeps the
            // offset inside the message, as substr throws beyond its end.
            const std::size_t name = scene_error ? std::min(scene_source_name.size(), outcome.message.size()) : 0;
            const std::size_t file_name = scene_error ? std::min(scene_path->size(), file_outcome.message.size()) : 0;
            if (outcome.message.substr(name) != file_outcome.message.substr(file_name)) {
                problems.push_back("reading from a file fails with \"" + file_outcome.message +
                                   "\", from memory with \"" + outcome.message + "\"");
            }
        } else if (!same_map(scene.height_map, from_file.height_map) || !same_meshes(scene.meshes, from_file.meshes)) {
            problems.push_back("reading from a file and from memory give different terrains");
        }
    }

    // Refusing a scene is a valid outcome, so only the message is judged here and not what the
    // reader had put into the map by then.
    if (outcome.threw) {
        check_scene_error(outcome.message, scene_source_name, &problems);
        return problems;
    }

    Problems terrain = check_loaded_terrain(scene.height_map, scene.meshes);
    problems.insert(problems.end(), terrain.begin(), terrain.end());
    // The clicks index meshes, strips and heights, so they are tried only on a terrain that passed
    // its own check.
    if (!problems.empty()) return problems;

    // Clicks from the start camera: the window's centre, its corners and a
    // few points between.
    const std::vector<glm::vec2> clicks = {{512, 300}, {0, 0},     {1023, 599}, {0, 599},
                                           {1023, 0},  {256, 150}, {700, 280}};
    check_clicks(&scene, clicks, &problems);
    return problems;
}

// ---------------------------------------------------------------------------
// The BMP reader

namespace {

// Reads four bytes, lowest first: 36 04 00 00 in hex gives 0x436, or 1078. The cast to uint8_t
// comes before the widening because char may be signed, and a byte of FF would then fill the upper
// bits with ones. The caller makes sure that offset + 4 lies within the bytes.
std::uint32_t le32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t(std::uint8_t(bytes[offset + i])) << (8 * i);
    return value;
}

// The header fields that decide whether an image is usable, read independently
// of the reader under test.
struct BmpHeader {
    bool readable = false; // 54 bytes or more, starting with "BM"
    std::uint32_t pixel_offset = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint64_t pixel_bytes = 0; // what follows the 54-byte header
};

BmpHeader read_header(std::string_view bytes) {
    BmpHeader header;
    // The length is tested first so that a short input is not indexed. 54 bytes also cover the
    // fields below, the last of which is read from bytes 28 to 31.
    header.readable = bytes.size() >= 54 && bytes[0] == 'B' && bytes[1] == 'M';
    if (!header.readable) return header;
    header.pixel_offset = le32(bytes, 10);
    // Width and height are taken as signed, so FF FF FF FF becomes -1 and the image counts as
    // unusable instead of enormous.
    header.width = std::int32_t(le32(bytes, 18));
    header.height = std::int32_t(le32(bytes, 22));
    // The four bytes at 28 hold two 16-bit fields; the mask keeps the first, the bit count.
    header.bits_per_pixel = le32(bytes, 28) & 0xFFFFu;
    header.pixel_bytes = bytes.size() - 54;
    return header;
}

} // namespace

Problems check_bmp_input(std::string_view bytes, const std::string* image_path) {
    Problems problems;
    Primitives::HeightMap start;
    // The box below is that of a grid with 3 rows and 0 columns: half its width is (0 - 1) / 2 =
    // -0.5 steps, which puts the minimum x above the maximum, and half its depth is (3 - 1) / 2 =
    // 1 step. The reader must leave these x and z extents as they are.
    start.rows = 3;
    start.columns = 0;
    start.scale = terrain_scale;
    start.bounds_min = glm::vec3(0.5f * terrain_grid_step, 0.0f, -terrain_grid_step);
    start.bounds_max = glm::vec3(-0.5f * terrain_grid_step, 0.0f, terrain_grid_step);

    // The reader gets a copy, so that start stays available for telling what the read changed.
    Primitives::HeightMap map = start;
    const ReadOutcome outcome =
        run_read([&] { Primitives::read_BMP_bytes(bytes, bmp_source_name, &map); }, "the BMP reader", &problems);
    if (!problems.empty()) return problems;

    if (image_path != nullptr) {
        if (!write_file(*image_path, bytes)) return {"cannot write the image to " + *image_path};
        Primitives::HeightMap from_file = start;
        const ReadOutcome file_outcome =
            run_read([&] { Primitives::read_BMP(*image_path, &from_file); }, "the BMP reader on a file", &problems);
        const std::string message = outcome.threw ? outcome.message.substr(bmp_source_name.size()) : "";
        const std::string file_message = file_outcome.threw ? file_outcome.message.substr(image_path->size()) : "";
        // The maps are compared even when both reads fail, so a refused image must leave the same
        // map behind either way.
        if (file_outcome.threw != outcome.threw || message != file_message || !same_map(map, from_file)) {
            problems.push_back("reading the image from a file and from memory disagree");
        }
    }

    const BmpHeader header = read_header(bytes);
    // The signs are tested before the casts, which would turn a negative side into a huge count.
    // The size must match exactly, without row padding: a 2 x 2 image needs 12 pixel bytes, while
    // rows padded to 8 bytes would give 16 and not count. The largest product, about 3 * 2^62,
    // still fits in 64 bits.
    const bool sized = header.width > 0 && header.height > 0 &&
                       header.pixel_bytes == std::uint64_t(header.width) * std::uint64_t(header.height) * 3;
    const bool usable = header.readable && header.bits_per_pixel == 24 && sized &&
                        std::uint32_t(header.width) <= Primitives::max_columns;

    if (outcome.threw) {
        const std::string& message = outcome.message;
        // A refusal must be all or nothing: no side, height or box value may have been written
        // before the error.
        if (!same_map(map, start)) problems.push_back("a rejected image changed the height map");
        if (message.rfind(bmp_source_name, 0) != 0) {
            problems.push_back("the error \"" + message + "\" does not start with the image's path");
        }
        const std::string_view why = std::string_view(message).substr(std::min(message.size(), bmp_source_name.size()));
        // Each reason must be borne out by the header.
        const bool justified =
            (why == bmp_invalid && !header.readable) ||
            (why == bmp_malformed && header.readable &&
             (header.width <= 0 || header.height <= 0 || !sized ||
              header.pixel_bytes != std::uint64_t(header.width) * std::uint64_t(header.height) *
                                        (header.bits_per_pixel / 8))) ||
            (why == bmp_not_24_bit && header.readable && header.bits_per_pixel != 24) ||
            (why == bmp_too_wide && header.readable && header.width > std::int32_t(Primitives::max_columns));
        // An image can be wrong in several ways at once, and any reason that holds is accepted. A
        // 32-bit image of the wrong size may be called malformed or not 24-bit; the order of the
        // reader's tests is left open.
        if (!justified) {
            problems.push_back("the image was rejected with \"" + message + "\", which its header does not bear out");
        }
        if (usable) problems.push_back("a usable " + std::to_string(header.width) + " x " +
                                       std::to_string(header.height) + " image was rejected");
        return problems;
    }

    // The other direction: whatever the reader accepts must be usable by the header as read here.
    // The return matters because the code below takes width and height as positive counts.
    if (!usable) {
        problems.push_back("an image that is not a " + std::to_string(Primitives::max_columns) +
                           "-wide-or-narrower 24-bit image of the right size was read");
        return problems;
    }
    const std::uint64_t samples = std::uint64_t(header.width) * std::uint64_t(header.height);
    if (map.columns != std::uint32_t(header.width) || map.rows != std::uint32_t(header.height)) {
        problems.push_back("the grid is " + std::to_string(map.rows) + " x " + std::to_string(map.columns) +
                           " for a " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                           " image");
    }
    if (map.heights.size() != samples) {
        problems.push_back(std::to_string(map.heights.size()) + " heights for " + std::to_string(samples) +
                           " pixels");
        // The loop below indexes the heights up to samples, so a list of another length ends the
        // check.
        return problems;
    }
    // Sample k is the first byte of pixel k, counted from the header's pixel
    // offset; bytes the file does not have read as 0.
    float highest = start.bounds_max.y;
    for (std::size_t k = 0; k < samples; ++k) {
        // Computed in 64 bits, since the pixel offset may be close to 2^32. In a 66-byte file of 2
        // x 2 pixels with a pixel offset of 60, samples 0 and 1 come from bytes 60 and 63, while
        // samples 2 and 3 would start at 66 and 69 and are expected to be 0.
        const std::uint64_t at = std::uint64_t(header.pixel_offset) + 3 * std::uint64_t(k);
        const float expected = at < bytes.size() ? float(std::uint8_t(bytes[std::size_t(at)])) : 0.0f;
        if (map.heights[k] != expected) {
            problems.push_back("height " + std::to_string(k) + " is " + std::to_string(map.heights[k]) +
                               ", its pixel's first byte " + std::to_string(expected));
            break;
        }
        highest = std::max(highest, expected);
    }
    // The maximum started from the top of the start box, which is 0, so an image whose samples are
    // all 0 must leave the top at 0.
    if (map.bounds_max.y != highest) {
        problems.push_back("bounds_max.y is " + std::to_string(map.bounds_max.y) + ", the highest sample " +
                           std::to_string(highest));
    }
    // The y of bounds_max is left out here because the samples may raise it; the test above covers
    // it.
    if (std::memcmp(&map.bounds_min, &start.bounds_min, sizeof(glm::vec3)) != 0 ||
        map.bounds_max.x != start.bounds_max.x || map.bounds_max.z != start.bounds_max.z ||
        std::memcmp(&map.scale, &start.scale, sizeof(glm::vec3)) != 0) {
        problems.push_back("the BMP reader changed the box's x or z extents or the scale");
    }
    return problems;
}

// ---------------------------------------------------------------------------
// The picker

namespace {

// Hands out the bytes of an input as numbers; past the end every read is 0.
class ByteReader {
public:
    // Keeps only a view, so the input's bytes must outlive the reader.
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return at_end() ? 0 : std::uint8_t(bytes_[next_++]); }
    std::uint16_t u16() {
        const std::uint8_t low = u8(); // two statements: the operands of | are unsequenced
        // The low byte comes first: 34 12 in hex gives 0x1234. Through i16, FF FF gives -1.
        return std::uint16_t(low | (u8() << 8));
    }
    std::int16_t i16() { return std::int16_t(u16()); }
    // Any bit pattern is let through, NaN and infinities included; 00 00 80 3F in hex gives 1.0.
    // Each byte is read in a statement of its own, which fixes the order, and memcpy moves the
    // bits without converting the number.
    float f32() {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= std::uint32_t(u8()) << (8 * i);
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    bool at_end() const { return next_ >= bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t next_ = 0;
};

} // namespace

// Bytes below 128 give sides 0 to 31, each reached by four bytes, so small grids and those without
// a cell come up often. From 128 on the sides are even and grow by 2: 128 gives 32 and 255 gives
// 286.
std::uint32_t pick_side(std::uint8_t b) {
    return b < 128 ? b % 32u : 32u + 2u * (b - 128u);
}

namespace {

constexpr std::size_t max_pick_clicks = 16;

// The flag bits of a pick input's first byte.
enum PickFlags : std::uint8_t {
    view_mode_mask = 0x03,   // 0 start camera, 1 from angles and a position, 2 raw matrix, 3 start camera moved
    raw_projection = 0x04,   // aspect and the focal length m[1][1] are raw floats
    raw_box = 0x08,          // the box corners are raw floats, not the ones the loader would set
    raw_heights = 0x10,      // heights are raw floats (NaN and infinities included), not small integers
    scale_mask = 0x60,       // one of four grid scales
    raw_clicks = 0x80,       // clicks are raw floats, not 1/16 pixel steps
};

} // namespace

// Turns any bytes into a scene and its clicks. The order of the reads is the input format: flags,
// rows, columns, height count, heights, view, projection, box, clicks. Moving or adding a read
// changes what existing inputs mean. As reads past the end give 0, an empty input becomes a 0 x 0
// grid with the start camera and one click.
PickInput decode_pick_input(std::string_view bytes) {
    ByteReader in(bytes);
    PickInput input;
    Scene& scene = input.scene;
    Primitives::HeightMap& map = scene.height_map;

    const std::uint8_t flags = in.u8();
    map.rows = pick_side(in.u8());
    map.columns = pick_side(in.u8());
    const glm::vec3 scales[4] = {terrain_scale, glm::vec3(1.0f), glm::vec3(0.5f, 1.0f, 2.0f),
                                 glm::vec3(1000.0f, 1.0f, 0.001f)};
    // The mask keeps two bits and the shift brings them down to 0 to 3, so the index stays inside
    // the array: flags of 0x40 choose entry 2, the scale (0.5, 1, 2).
    map.scale = scales[(flags & scale_mask) >> 5];

    std::vector<float> given(in.u8());
    for (float& h : given) h = (flags & raw_heights) ? in.f32() : float(std::int8_t(in.u8()));
    const std::size_t samples = std::size_t(map.rows) * map.columns;
    map.heights.resize(samples, 0.0f);
    // Up to 255 given heights are repeated over the grid: three values a, b, c fill eight samples
    // as a b c a b c a b. The empty test avoids a remainder by 0 and leaves the heights at 0.
    for (std::size_t k = 0; !given.empty() && k < samples; ++k) map.heights[k] = given[k % given.size()];

    // The box and the block ceilings as the scene file reader and the mesh
    // builder leave them.
    float highest = -FLT_MIN;
    // A NaN height compares false and is passed over, so it does not become the top of the box. If
    // no sample is above the starting value, the top stays just below 0.
    for (float h : map.heights) highest = h > highest ? h : highest;
    // The grid is centred on the origin: 5 columns at scale 1 span -2 to 2. With 0 columns the
    // half width is -0.5, so the box is inside out.
    const float half_width = (float(map.columns) - 1.0f) * map.scale.x * 0.5f;
    const float half_depth = (float(map.rows) - 1.0f) * map.scale.z * 0.5f;
    map.bounds_min = glm::vec3(-half_width, 0.0f, -half_depth);
    map.bounds_max = glm::vec3(half_width, highest, half_depth);
    // Needs the heights in their final state. A raw box, read further down, replaces the corners
    // afterwards but not the heights.
    picking::prepare_heights(&map);

    switch (flags & view_mode_mask) {
    case 1: {
        // Dividing by 4096 gives angles from -8 to just under 8 radians, more than a full turn
        // either way. The eye position below moves in quarter units between -8192 and 8192.
        const float yaw = float(in.i16()) / 4096.0f;
        const float pitch = float(in.i16()) / 4096.0f;
        const float roll = float(in.i16()) / 4096.0f;
        glm::vec3 eye(0.0f);
        for (int i = 0; i < 3; ++i) eye[i] = float(in.i16()) / 4.0f;
        glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), roll, glm::vec3(0, 0, 1));
        rotation = glm::rotate(rotation, pitch, glm::vec3(1, 0, 0));
        rotation = glm::rotate(rotation, yaw, glm::vec3(0, 1, 0));
        // The world is first moved so that the eye is at the origin, then turned by yaw, pitch and
        // roll in that order, since the rightmost factor acts first.
        scene.view = glm::translate(rotation, -eye);
        break;
    }
    case 2:
        for (int c = 0; c < 4; ++c) {
            // The matrix is taken as it comes, column by column. It need not be a rotation or even
            // invertible, and its elements may be NaN.
            for (int r = 0; r < 4; ++r) scene.view[c][r] = in.f32();
        }
        break;
    case 3:
        // Only the translation column of the start view is changed; its rotation stays.
        for (int r = 0; r < 3; ++r) scene.view[3][r] += in.f32();
        break;
    default:
        break;
    }
    if (flags & raw_projection) {
        scene.aspect = in.f32();
        scene.projection[1][1] = in.f32();
    }
    if (flags & raw_box) {
        // The corners are not ordered, so a minimum may exceed its maximum.
        for (int i = 0; i < 3; ++i) map.bounds_min[i] = in.f32();
        for (int i = 0; i < 3; ++i) map.bounds_max[i] = in.f32();
    }

    while (!in.at_end() && input.clicks.size() < max_pick_clicks) {
        if (flags & raw_clicks) {
            // x is read in its own statement because the order in which call arguments are
            // evaluated is unspecified; two reads in one call could swap x and y.
            const float x = in.f32();
            input.clicks.emplace_back(x, in.f32());
        } else {
            // 1/16 pixel steps reach from -2048 to just under 2048, so clicks outside the window
            // occur too. A raw value of 8192 is pixel 512.
            const float x = float(in.i16()) / 16.0f;
            input.clicks.emplace_back(x, float(in.i16()) / 16.0f);
        }
    }
    // An input without clicks still clicks once, at the window's centre.
    if (input.clicks.empty()) input.clicks.emplace_back(512.0f, 300.0f);
    return input;
}

Problems check_pick_input(std::string_view bytes) {
    Problems problems;
    PickInput input = decode_pick_input(bytes);
    check_clicks(&input.scene, input.clicks, &problems);
    return problems;
}

// Builds segments through the grid and walks each one with several engine choices through
// pick_reference::compare_walks, whose text is empty when the walks agree. The segments come from
// two sources: the camera rays of the clicks clipped to the box, and lines drawn between
// neighbouring clicks read as grid positions.
Problems check_pick_walk_input(std::string_view bytes) {
    Problems problems;
    const PickInput input = decode_pick_input(bytes);
    const Scene& scene = input.scene;
    const Primitives::HeightMap& map = scene.height_map;
    std::vector<Primitives::Ray> segments;
    for (const glm::vec2& click : input.clicks) {
        segments.push_back(clip_segment(camera_ray(scene, click.x, click.y), map.bounds_min, map.bounds_max));
    }
    // Clicks read as grid positions too (x across the columns, y across the
    // rows): from one, a hair or a tenth above the box's top, to the next,
    // somewhere between the box's top and its floor.
    const auto grid_point = [&](const glm::vec2& click, float y) {
        // Scales window pixels to grid units: a click halfway across the window falls at column 32
        // of 64. Clicks outside the window give positions outside the grid.
        const float u = click.x / float(window_width) * float(map.columns);
        const float v = click.y / float(window_height) * float(map.rows);
        return glm::vec3(map.index_to_x(u), y, map.index_to_z(v));
    };
    const float top = map.bounds_max.y;
    // Each click is paired with the next, so n clicks give n - 1 segments and a single click gives
    // none.
    for (std::size_t k = 0; k + 1 < input.clicks.size(); ++k) {
        // The + 1 keeps the lift above 0 for a flat map whose top is 0. With a top of 255 the
        // start lies about 0.000256 above the box for even k and 25.6 above it for odd k.
        const float lift = (k % 2 == 0 ? 1e-6f : 0.1f) * (std::fabs(top) + 1.0f);
        const glm::vec3 from = grid_point(input.clicks[k], top + lift);
        // The fraction of the next click's y decides how far the segment descends: 300.25 gives
        // 0.25, and with a top of 9 the end lies at 9 - 0.25 * 10 = 6.5.
        const float fall = std::fabs(std::fmod(input.clicks[k + 1].y, 1.0f));
        const glm::vec3 to = grid_point(input.clicks[k + 1], top - fall * (std::fabs(top) + 1.0f));
        // The direction is the full difference and is not normalised, so origin plus direction is
        // the segment's end.
        segments.push_back({from, to - from});
    }
    const PickEngines choices[] = {PickEngines::all, PickEngines::serial_pass, PickEngines::plain_passes,
                                   PickEngines::march_at_once};
    for (const Primitives::Ray& segment : segments) {
        for (const PickEngines engines : choices) {
            pick_reference::Tally tally;
            const std::string difference = pick_reference::compare_walks(map, segment, &tally, engines);
            if (!difference.empty()) {
                // The loops go on after a difference, so one input can report several engines and
                // segments.
                problems.push_back("engines " + std::to_string(int(engines)) + ", " + difference);
            }
        }
    }
    return problems;
}

void abort_on(const Problems& problems) {
    if (problems.empty()) return;
    // All problems are printed before the process ends, as std::abort does not return. The abort
    // is what makes libFuzzer record the input as a crash.
    for (const std::string& problem : problems) std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
    std::abort();
}

} // namespace fuzz_checks
