// What must hold after the scene file reader, the BMP reader and the picker
// have been handed hostile input. The fuzz targets and the unit test that
// replays the committed corpora and regression inputs run the same checks, so
// a finding that is fixed stays fixed in the ordinary test run.
//
// Every check_* function takes one raw input, runs it through the code under
// test and returns the broken invariants, one sentence each; an empty list
// means the input was handled as designed. A crash, a hang or an out-of-bounds
// access is left to the sanitizers and to libFuzzer's timeout.
//
// Input layouts:
//   scene file: the scene text, optionally followed by bmp_separator and the
//               bytes of a BMP image. Every bmp_placeholder in the text is
//               replaced by the path the image bytes were written to, so "t"
//               records can name the image the fuzzer made.
//   BMP:        the bytes of the file.
//   picker:     see decode_pick_input below; the picker's walk against the
//               serial walk reads the same layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>

#include "app/Scene.h"
#include "primitives/Primitives.h"

namespace fuzz_checks {

using Problems = std::vector<std::string>;

constexpr std::string_view bmp_separator = "\n--bmp--\n";
constexpr std::string_view bmp_placeholder = "@bmp";
// The name the scene text is read under, as the viewer reads it.
inline const std::string scene_source_name = "data/map.sdl";
// The name the BMP target's bytes are read under.
inline const std::string bmp_source_name = "fuzz/image.bmp";

// The four endings of a BMP error message, after the image's path.
constexpr std::string_view bmp_invalid = " isn't a valid BMP file";
constexpr std::string_view bmp_malformed = " is a malformed BMP file";
constexpr std::string_view bmp_not_24_bit = " isn't a 24-bit BMP file";
constexpr std::string_view bmp_too_wide = " is wider than 32768 pixels";

// What every height map and mesh list that a successful read leaves behind
// must satisfy, whatever the input: a box that holds the terrain, as many
// samples as the grid addresses, and meshes that draw exactly that grid.
Problems check_loaded_terrain(const Primitives::HeightMap& map, const std::vector<Primitives::Mesh>& meshes);

// What the two draw passes would read for the scene as it stands: every
// index inside its mesh's index array and every vertex that an index names,
// shifted by the base vertex, inside its vertex array (the GPU reads past
// neither without a sanitizer noticing). A picked triangle is highlighted
// when a mesh of the grid exists, and the highlight's three vertices are the
// corners of the picked triangle.
void check_draw_reads(const Scene& scene, const std::string& where, Problems* problems);

// Clicks on a scene one after another. Each call returns, writes a result of
// 0, 1 or 2, writes the cell only with a cell inside the grid and picks
// nothing on a grid without cells; none of them changes the camera or the
// height map. After each, the draw passes would read inside the meshes.
void check_clicks(Scene* scene, const std::vector<glm::vec2>& clicks, Problems* problems);

// The error of a scene read names the scene file, or it is a BMP error.
void check_scene_error(const std::string& message, const std::string& source, Problems* problems);

// Reads one scene input as the viewer would (image bytes, if any, written to
// image_path first), checks the loaded terrain and clicks on it. With a
// scene_path, the text is also written there and read through parse_SDL, which
// must give the same terrain or the same error as the reader from memory.
Problems check_scene_input(std::string_view data, const std::string& image_path,
                           const std::string* scene_path = nullptr);

// Reads one image into a map that already holds a record's counts and box
// (as a scene file can leave it before a "t" record) and checks that either
// the image is usable and became exactly its grid, or it is not and the
// error names why and leaves the map as it was. With an image_path, the bytes
// are also written there and read through read_BMP, which must agree.
Problems check_bmp_input(std::string_view bytes, const std::string* image_path = nullptr);

// One grid side from one byte: 0 to 31 for half of the values, so that most
// inputs stay small and quick, then every even side up to 286, past the grid
// indices (128 and more) where the walk's end test needs more than its fixed
// tolerance, which the picker must survive.
std::uint32_t pick_side(std::uint8_t b);

// A picker input decoded: the scene to click on and the clicks.
struct PickInput {
    Scene scene;
    std::vector<glm::vec2> clicks;
};

// Layout: flags (u8, the bits of PickFlags in fuzz_checks.cpp); rows and columns (u8 each, through pick_side);
// the number of heights given, n (u8), then n heights (f32 with raw_heights,
// otherwise i8), repeated over the grid in sample order (0 when n is 0); the
// view (view mode 1: yaw, pitch, roll as i16 in 1/4096 radians and the camera
// position as i16 in 1/4 world units; mode 2: 16 f32, column by column; mode
// 3: a translation of the start camera, 3 f32); with raw_projection aspect and
// m[1][1] (f32); with raw_box the two corners (6 f32); then clicks until the
// input ends (f32 pairs with raw_clicks, otherwise i16 pairs in 1/16 pixels).
PickInput decode_pick_input(std::string_view bytes);

// Decodes one picker input and checks its clicks (check_clicks).
Problems check_pick_input(std::string_view bytes);

// Decodes one picker input and walks, with every engine choice of the
// picker, the segment of each click and a long segment between each two
// clicks (from above the box's top, across the grid, down into the
// terrain): each walk must be the serial walk's (test_support/serial_walk.h),
// the same result after the same passes.
Problems check_pick_walk_input(std::string_view bytes);

// For the fuzz targets: a broken invariant is a finding, reported like a crash.
void abort_on(const Problems& problems);

} // namespace fuzz_checks
