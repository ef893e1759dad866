// Replays the fuzz targets' seed corpora and every input a fuzzer has found
// (fuzz/corpus/<target>/ and fuzz/regressions/<target>/) through the same
// invariant checks the fuzz targets run, so that the ordinary test run, and
// its sanitizer build, keep them fixed. The checks themselves are tested at
// the end on terrains broken on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "test_support/files.h"
#include "test_support/terrain.h"

namespace {

namespace fs = std::filesystem;

// The files of one target, corpus first, in name order. A target that reads
// another's layout (pick_walk reads pick's) starts from that one's corpus.
std::vector<fs::path> inputs_of(const std::string& target) {
    // A directory that does not exist adds nothing, so the list can come back empty. The caller
    // has to treat that as an error, as replay does, or a lost corpus would pass as a test with
    // nothing to check.
    std::vector<fs::path> inputs;
    const std::string corpus = target == "pick_walk" ? "pick" : target;
    for (const char* kind : {"corpus", "regressions"}) {
        // Only the corpus name is redirected. Regressions come from the target's own directory, so
        // pick_walk reads corpus/pick and then regressions/pick_walk.
        const fs::path dir = fs::path(QUILLMERE_SOURCE_DIR) / "fuzz" / kind / (kind[0] == 'c' ? corpus : target);
        // Iterating over a directory that does not exist would throw, and a target without
        // regressions may have no such directory.
        if (!fs::is_directory(dir)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // Directory iteration has no specified order. Sorting each directory by itself keeps the
        // replay order stable and still leaves the corpus ahead of the regressions.
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    return inputs;
}

// A directory of this test's own for the files the readers are given.
class FuzzReplay : public ::testing::Test {
protected:
    // Runs the check on the bytes of each input file and turns each returned problem into a
    // failure of its own. These failures are not fatal, so one bad input does not hide the results
    // of the inputs after it.
    void replay(const std::string& target, const std::function<fuzz_checks::Problems(const std::string&)>& check) {
        const std::vector<fs::path> inputs = inputs_of(target);
        // A fatal assertion in a helper returns from the helper only, not from the test. The tests
        // below call replay as their last statement, so nothing runs on after it.
        ASSERT_FALSE(inputs.empty()) << "no corpus found for " << target;
        for (const fs::path& input : inputs) {
            // The parent directory's name is the target whose files are read, so a shared corpus
            // file shows as pick/<name> even when pick_walk replays it.
            SCOPED_TRACE(input.parent_path().filename().string() + "/" + input.filename().string());
            const fuzz_checks::Problems problems = check(test_support::read_file(input));
            for (const std::string& problem : problems) ADD_FAILURE() << problem;
        }
    }

    // GoogleTest builds a new fixture object for each test, so two tests do not share this
    // directory even though they use the same file names in it.
    const test_support::TempDir dir_;
};

// The check gets the same image path and scene path for each input. The lambda holds both by
// reference, which works because replay calls it before the two strings go out of scope.
TEST_F(FuzzReplay, SceneFileInputsLoadWholeTerrainsOrFailByDesign) {
    const std::string image_path = dir_.path_of("image.bmp");
    const std::string scene_path = dir_.path_of("map.sdl");
    replay("scene_file",
           [&](const std::string& input) { return fuzz_checks::check_scene_input(input, image_path, &scene_path); });
}

TEST_F(FuzzReplay, BmpInputsBecomeTheirGridOrFailByDesign) {
    const std::string image_path = dir_.path_of("image.bmp");
    replay("bmp", [&](const std::string& input) { return fuzz_checks::check_bmp_input(input, &image_path); });
}

// The pick targets hand the input to the check as bytes in memory, so they need no path from the
// fixture's directory.
TEST_F(FuzzReplay, PickInputsReturnCellsInsideTheGrid) {
    replay("pick", [](const std::string& input) { return fuzz_checks::check_pick_input(input); });
}

TEST_F(FuzzReplay, PickWalkInputsWalkAsTheSerialWalk) {
    replay("pick_walk", [](const std::string& input) { return fuzz_checks::check_pick_walk_input(input); });
}

// ---------------------------------------------------------------------------
// The checks must see a broken terrain: each case spoils one thing of a
// correctly read one.

using test_support::Loaded;
using test_support::load;

TEST(FuzzChecks, AcceptAWellReadTerrain) {
    // Two rows of three samples with heights 1 to 6. The broken cases below start from this same
    // text, so this test shows that what they report comes from the damage and not from the
    // terrain itself.
    const Loaded loaded = load("h 2 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n");
    const fuzz_checks::Problems problems = fuzz_checks::check_loaded_terrain(loaded.map, loaded.meshes);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(FuzzChecks, ReportEachWayATerrainCanBeBroken) {
    struct Case {
        const char* name;
        // Changes one thing in a freshly loaded terrain, in place.
        std::function<void(Loaded*)> spoil;
    };
    // The top sample is 6, so a box top of 5.5 is too low and one of 7 too high. The mesh has six
    // vertices, one for each sample, and is the last in the list. A mesh in front of it that has
    // vertices counts as damage too.
    const Case cases[] = {
        {"a sample missing", [](Loaded* l) { l->map.heights.pop_back(); }},
        {"too many columns", [](Loaded* l) { l->map.columns = Primitives::max_columns + 1; }},
        {"an infinite box", [](Loaded* l) { l->map.bounds_max.x = INFINITY; }},
        {"a NaN box", [](Loaded* l) { l->map.bounds_min.z = NAN; }},
        {"a box below the top sample", [](Loaded* l) { l->map.bounds_max.y = 5.5f; }},
        {"a box above the top sample", [](Loaded* l) { l->map.bounds_max.y = 7.0f; }},
        {"a NaN height", [](Loaded* l) { l->map.heights[2] = NAN; }},
        {"a NaN colour", [](Loaded* l) { l->meshes.back().vertices[4].second.g = NAN; }},
        {"an infinite colour", [](Loaded* l) { l->meshes.back().vertices[0].second.a = INFINITY; }},
        {"a vertex off its sample's height", [](Loaded* l) { l->meshes.back().vertices[1].first.y += 1.0f; }},
        {"a vertex off its column", [](Loaded* l) { l->meshes.back().vertices[5].first.x += 0.5f; }},
        {"a vertex missing", [](Loaded* l) { l->meshes.back().vertices.pop_back(); }},
        {"a strip index wrong", [](Loaded* l) { l->meshes.back().indices[3] = 0; }},
        {"a strip too short", [](Loaded* l) { l->meshes.back().indices.resize(4); }},
        {"not a strip", [](Loaded* l) { l->meshes.back().mode = 4; }},
        {"no mesh", [](Loaded* l) { l->meshes.clear(); }},
        {"an earlier mesh with vertices", [](Loaded* l) { l->meshes.insert(l->meshes.begin(), l->meshes.back()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded again for each case, so that the damage of one case does not carry over into the
        // next.
        Loaded loaded = load("h 2 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n");
        c.spoil(&loaded);
        // Asks only that something is reported, not which problem or how many, since one change
        // can break several invariants at once.
        EXPECT_FALSE(fuzz_checks::check_loaded_terrain(loaded.map, loaded.meshes).empty());
    }
}

TEST(FuzzChecks, ReportADrawThatReadsOutsideTheMeshOrHighlightsTheWrongTriangle) {
    struct Case {
        const char* name;
        std::function<void(Scene*)> spoil;
        // The cases with false keep the check from raising false alarms: an intact scene, and
        // scenes whose mesh is gone or has no vertices, where nothing is drawn.
        bool reported;
    };
    // The grid has 3 by 3 samples, so valid strip indices run from 0 to 8 and 9 is the first one
    // outside. The index 2 is in range but names the wrong sample, which must be reported as well.
    const Case cases[] = {
        {"the first triangle of a cell, as built", [](Scene*) {}, false},
        {"the second triangle of the last cell, as built",
         [](Scene* s) {
             // Triangles of a cell count from 0, so 1 is the second. Three samples a side make two
             // cells a side, so (1, 1) is the last cell.
             s->picked_triangle = 1;
             s->picked_cell = glm::uvec2(1, 1);
         },
         false},
        {"a strip index that names another sample", [](Scene* s) { s->meshes.back().indices[1] = 2; }, true},
        {"a strip index past the band", [](Scene* s) { s->meshes.back().indices[0] = 9; }, true},
        {"a mesh that lost its vertices is not drawn from", [](Scene* s) { s->meshes.back().vertices.clear(); },
         false},
        {"a highlight without a terrain mesh", [](Scene* s) { s->meshes.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        Primitives::parse_SDL_text("h 3 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n7 8 9\n", "test.sdl", &scene.height_map,
                                   &scene.meshes);
        // The pick is set before spoil runs, so that a case can replace it with its own, as the
        // second one does.
        scene.picked_triangle = 0;
        scene.picked_cell = glm::uvec2(0, 1);
        c.spoil(&scene);
        fuzz_checks::Problems problems;
        fuzz_checks::check_draw_reads(scene, "", &problems);
        // This expectation can also fail with an empty list, when an expected problem was not
        // reported, so the message must test for that before it calls front().
        EXPECT_EQ(!problems.empty(), c.reported) << (problems.empty() ? "" : problems.front());
    }
}

TEST(FuzzChecks, ReportAnErrorThatNamesNoFile) {
    struct Case {
        const char* message;
        bool accepted;
    };
    // The count message passes with a file and line in front and is refused without them. A bare
    // file name and an empty message are refused too. For the BMP messages the name may be empty,
    // as in the third case.
    const Case cases[] = {
        {"data/map.sdl:3: count 99999999999 is out of range", true},
        {"images/height.bmp isn't a valid BMP file", true},
        {" is a malformed BMP file", true},
        {"x isn't a 24-bit BMP file", true},
        {"x is wider than 32768 pixels", true},
        {"count 99999999999 is out of range", false},
        {"data/map.sdl", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fuzz_checks::Problems problems;
        fuzz_checks::check_scene_error(c.message, fuzz_checks::scene_source_name, &problems);
        EXPECT_EQ(problems.empty(), c.accepted);
    }
}

TEST(FuzzChecks, DecodeGridSidesSmallFirstThenUpTo286) {
    // Below 128 the side is the byte modulo 32, so 32 gives 0 and 127 gives 31. From 128 on it is
    // 32 + 2 * (byte - 128): 129 gives 34, 144 gives 64 and 255 gives 286.
    const struct {
        std::uint8_t byte;
        std::uint32_t side;
    } cases[] = {{0, 0}, {1, 1}, {31, 31}, {32, 0}, {127, 31}, {128, 32}, {129, 34}, {144, 64}, {255, 286}};
    for (const auto& c : cases) {
        // Without the cast the byte would be printed as a character, not as a number.
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(fuzz_checks::pick_side(c.byte), c.side);
    }
}

// The click's coordinates are signed 16-bit values, low byte first: 08 01 is 264, and 264 / 16 =
// 16.5; e0 ff is -32, and -32 / 16 = -2.
TEST(FuzzChecks, DecodeAPickInputAsLaidOut) {
    // Flags 0x20 (unit scale), 3 rows, 2 columns, heights -1 and 5 repeated,
    // then one click at (16.5, -2) in 1/16 pixels.
    const std::string input("\x20\x03\x02\x02\xff\x05\x08\x01\xe0\xff", 10);
    const fuzz_checks::PickInput decoded = fuzz_checks::decode_pick_input(input);
    const Primitives::HeightMap& map = decoded.scene.height_map;
    EXPECT_EQ(map.rows, 3u);
    EXPECT_EQ(map.columns, 2u);
    EXPECT_EQ(map.scale, glm::vec3(1.0f));
    // The two given heights repeat until the 3 x 2 = 6 samples are filled, so with two columns the
    // first holds -1 and the second 5.
    EXPECT_EQ(map.heights, (std::vector<float>{-1, 5, -1, 5, -1, 5}));
    // The box as the loader leaves it: half extents (count - 1) / 2.
    EXPECT_EQ(map.bounds_min, glm::vec3(-0.5f, 0.0f, -1.0f));
    // Two columns give x a half extent of 0.5 and three rows give z one of 1. In y the box starts
    // at 0, although the lowest sample is -1, and ends at the highest sample, 5.
    EXPECT_EQ(map.bounds_max, glm::vec3(0.5f, 5.0f, 1.0f));
    // Fatal, because the next line reads clicks[0], which an empty list does not have.
    ASSERT_EQ(decoded.clicks.size(), 1u);
    EXPECT_EQ(decoded.clicks[0], glm::vec2(16.5f, -2.0f));
}

} // namespace
