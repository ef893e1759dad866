// The scene description reader: record selection, inline height records,
// number reading, image records and the errors for records that cannot make
// a whole terrain. Most cases read text from memory; files are written to a
// temporary directory where the file itself is the point (a missing file, a
// path in a message, an image record naming a BMP on disk).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "primitives/Primitives.h"
#include "primitives/read_file.h"
#include "test_support/bmp.h"
#include "test_support/files.h"
#include "test_support/terrain.h"

namespace {

namespace fs = std::filesystem;
using glm::vec3;
using glm::vec4;
using Primitives::HeightMap;
using Primitives::Mesh;

// The running maximum's start: minus the smallest positive normal float.
constexpr std::uint32_t running_maximum_start_bits = 0x80800000u;

using test_support::Loaded;
using test_support::load;
using test_support::marked_map;

// The copy goes through memcpy because reading a float through an integer pointer is undefined.
// Comparing bits is stricter than == on floats: 0.0 and -0.0 are equal as values but differ in the
// sign bit.
std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

using test_support::TempDir;
using test_support::expect_invalid_argument;
using test_support::expect_map_eq;

// ---------------------------------------------------------- record selection

TEST(SceneFile, TextWithoutRecordsChangesNothing) {
    // A tag counts only as the first character of a line that is not blank. So "x h 2 2" and "# h
    // 2 2 ..." are no records, although a full record follows the first character, and bare number
    // lines outside a record are passed over too.
    const char* cases[] = {
        "",
        "\n\n\n",
        "   \t \r\n",
        "# a comment\n; another\n",
        "1 2 3\n4 5 6\n",
        "x h 2 2\n",
        "# h 2 2 0 0 0 1 1 1 1 1\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The map and the mesh list are built anew for each text, so a change made by one text
        // cannot carry over into the check of the next.
        HeightMap map = marked_map();
        std::vector<Mesh> meshes;
        Primitives::parse_SDL_text(text, "scene.sdl", &map, &meshes);
        expect_map_eq(map, marked_map());
        EXPECT_TRUE(meshes.empty());
    }
}

TEST(SceneFile, MapThatHoldsHeightsTakesNoRecord) {
    Loaded loaded = load("h 1 2\n3 4\n");
    // The copy is taken before the second parse, which gets the same map and the same mesh list to
    // write into.
    const HeightMap before = loaded.map;
    // Both records would leave a trace if they were taken: the first would replace the heights and
    // add a mesh, the second would throw because its image does not exist. Passing therefore shows
    // that the image is not even opened once the map holds heights.
    Primitives::parse_SDL_text("h 1 1\n5\nt missing.bmp\n", "again.sdl", &loaded.map, &loaded.meshes);
    expect_map_eq(loaded.map, before);
    EXPECT_EQ(loaded.meshes.size(), 1u);
}

TEST(SceneFile, InlineRecordLayouts) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t rows;
        std::uint32_t columns;
        // These are the values as the reader keeps them, which can be more than rows x columns.
        std::vector<float> heights;
        float top;
        // Counts the meshes of empty records too, so a case with an empty record before the real
        // one expects 2.
        std::size_t meshes;
    };
    // Two rows and three columns, then the low colour 0 0 0 1 and the high colour 1 1 1 1. It has
    // no line end, so each case can choose what follows.
    const std::string record = "h 2 3 0 0 0 1 1 1 1 1";
    const std::vector<float> one_to_six{1, 2, 3, 4, 5, 6};
    // A record reads as many lines as it has rows and joins their values, however they are spread.
    // With "h 3 2" the three lines are "1 2 3", a blank one and "4 5 6", which give the six
    // values; "7 8" is left over and starts no record. A line such as "hills" inside that span is
    // a height line without values, not a new record. Only a record that leaves the map without
    // heights lets the next one in, as "h 1 0" with "abc" does.
    const Case cases[] = {
        {"one row per line", record + "\n1 2 3\n4 5 6\n", 2, 3, one_to_six, 6, 1},
        {"values spread over the lines as they come", record + "\n1 2 3 4\n5 6\n", 2, 3, one_to_six, 6, 1},
        {"all values on the first line", record + "\n1 2 3 4 5 6\n\n", 2, 3, one_to_six, 6, 1},
        {"CRLF line ends", "h 2 3 0 0 0 1 1 1 1 1\r\n1 2 3\r\n4 5 6\r\n", 2, 3, one_to_six, 6, 1},
        {"last line without a line feed", record + "\n1 2 3\n4 5 6", 2, 3, one_to_six, 6, 1},
        {"leading whitespace before the tag", " \t  " + record + "\n1 2 3\n4 5 6\n", 2, 3, one_to_six, 6, 1},
        {"no blank after the tag", "h2 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5 6\n", 2, 3, one_to_six, 6, 1},
        {"commentary before the record", "# terrain\n\n; rows, columns, colours\n" + record + "\n1 2 3\n4 5 6\n", 2,
         3, one_to_six, 6, 1},
        {"tabs and stray text on height lines", record + "\n  1\t2\t3 junk 9\n4 5 6 # six\n", 2, 3, one_to_six, 6,
         1},
        {"a height line may begin with h", record + "\nhills\n1 2 3 4 5 6\n", 2, 3, one_to_six, 6, 1},
        {"a blank height line counts as a line", "h 3 2 0 0 0 1 1 1 1 1\n1 2 3\n\n4 5 6\n7 8\n", 3, 2, one_to_six, 6,
         1},
        {"a malformed value ends its line", "h 2 2 0 0 0 1 1 1 1 1\n1 2 x 3\n4 5\n", 2, 2, {1, 2, 4, 5}, 5, 1},
        {"surplus values are kept and count for the top", "h 1 2 0 0 0 1 1 1 1 1\n1 2 30\n", 1, 2, {1, 2, 30}, 30,
         1},
        {"a second inline record is skipped with its lines", record + "\n1 2 3\n4 5 6\nh 1 2 0 0 0 1 1 1 1 1\n70 80\n",
         2, 3, one_to_six, 6, 1},
        {"an image record after heights is skipped unread", record + "\n1 2 3\n4 5 6\nt no/such/image.bmp 0 0 0 1\n", 2,
         3, one_to_six, 6, 1},
        {"colours may be missing", "h 1 2\n-1 -2\n", 1, 2, {-1, -2}, -1.17549435e-38f, 1},
        {"signed counts", "h +1 +2\n3 4\n", 1, 2, {3, 4}, 4, 1},
        {"no columns: the lines are read, their values kept", "h 2 -3\n1\n2\nh 1 1\n5\n", 2, 0, {1, 2}, 2, 1},
        {"an empty record is followed by the next one", "h 0 0\nh 1 2 0 0 0 1 1 1 1 1\n3 4\n", 1, 2, {3, 4}, 4, 2},
        {"hello is an empty record", "hello\nh 1 2\n3 4\n", 1, 2, {3, 4}, 4, 2},
        {"a negative count ends the record line", "h -1 3\nh 1 2\n5 6\n", 1, 2, {5, 6}, 6, 2},
        {"heights with no values leave the map empty for the next", "h 1 0\nabc\nh 1 2\n5 6\n", 1, 2, {5, 6}, 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.text);
        EXPECT_EQ(loaded.map.rows, c.rows);
        EXPECT_EQ(loaded.map.columns, c.columns);
        EXPECT_EQ(loaded.map.heights, c.heights);
        // The top is the largest value kept, even one outside the grid: "1 2 30" for a 1 x 2
        // record gives 30. Negative heights alone leave the tiny negative start value in place.
        EXPECT_EQ(loaded.map.bounds_max.y, c.top);
        EXPECT_EQ(loaded.meshes.size(), c.meshes);
        // The last mesh is the one that belongs to the map's final rows and columns; any before it
        // comes from an empty record.
        if (!loaded.meshes.empty()) {
            // The mesh follows the declared grid and not the number of values: a 1 x 2 record with
            // three values has two vertices. Widening rows first keeps the product from being
            // formed in 32 bits.
            EXPECT_EQ(loaded.meshes.back().vertices.size(), std::size_t{c.rows} * c.columns);
        }
        EXPECT_EQ(loaded.map.scale, terrain_scale) << "the file carries no scale";
    }
}

TEST(SceneFile, EmptyRecords) {
    {
        SCOPED_TRACE("h 0 0");
        const Loaded loaded = load("h 0 0\n");
        // Even a record without samples sets the upper bound, and with no height to raise it the
        // starting value stays. Comparing bits pins exactly that value.
        EXPECT_EQ(bits_of(loaded.map.bounds_max.y), running_maximum_start_bits);
        ASSERT_EQ(loaded.meshes.size(), 1u);
        EXPECT_TRUE(loaded.meshes[0].vertices.empty());
        EXPECT_TRUE(loaded.meshes[0].indices.empty());
    }
    {
        SCOPED_TRACE("hello");
        // No digits follow the h, so both counts read as 0. With zero rows no height line belongs
        // to the record, and "1 2 3" is then a line outside any record.
        const Loaded loaded = load("hello\n1 2 3\n");
        EXPECT_EQ(loaded.map.rows, 0u);
        EXPECT_EQ(loaded.map.columns, 0u);
        EXPECT_TRUE(loaded.map.heights.empty()) << "no height line is consumed";
        ASSERT_EQ(loaded.meshes.size(), 1u);
        EXPECT_TRUE(loaded.meshes[0].vertices.empty());
        EXPECT_TRUE(loaded.meshes[0].indices.empty());
    }
    {
        SCOPED_TRACE("only negative heights keep the running maximum's start");
        // Both heights lie below the start value of about -1.18e-38, so neither replaces it. The
        // reported top is thus not -3, the largest height given.
        const Loaded loaded = load("h 1 2\n-5 -3\n");
        EXPECT_EQ(bits_of(loaded.map.bounds_max.y), running_maximum_start_bits);
    }
}

// The largest count with no columns: no samples, so neither reading the
// height lines nor building the mesh may take time in proportion to the rows.
TEST(SceneFile, HugeRowCountWithoutColumnsEndsPromptly) {
    // A steady clock is used because a change of the system time during the test would spoil a
    // wall clock measurement.
    const auto start = std::chrono::steady_clock::now();
    // 4294967295 is 2^32 - 1, the largest count a record may hold. Times 0 columns it declares no
    // heights, so the missing lines are no shortfall and the record is valid.
    const Loaded loaded = load("h 4294967295 0\n\n");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(loaded.map.rows, 4294967295u);
    EXPECT_EQ(loaded.map.columns, 0u);
    EXPECT_TRUE(loaded.map.heights.empty());
    ASSERT_EQ(loaded.meshes.size(), 1u);
    EXPECT_TRUE(loaded.meshes[0].vertices.empty());
    EXPECT_TRUE(loaded.meshes[0].indices.empty());
    // The limit is wide enough for a slow machine, yet a loop doing real work for each of four
    // billion rows would overrun it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1000) << "milliseconds";
}

TEST(SceneFile, ColoursReachTheMesh) {
    // Height 0 takes the low colour, the top the high colour; five numbers
    // given, the other three read as 0.
    const Loaded loaded = load("h 1 2 0.25 0.5 0.75 1 2\n0 8\n");
    // These are assertions that stop the test, because the lines below index into the mesh and its
    // vertices.
    ASSERT_EQ(loaded.meshes.size(), 1u);
    ASSERT_EQ(loaded.meshes[0].vertices.size(), 2u);
    // The second member of a vertex is its colour. Of the numbers 0.25 0.5 0.75 1 2, the first
    // four fill the low colour and the fifth starts the high one.
    EXPECT_EQ(loaded.meshes[0].vertices[0].second, vec4(0.25f, 0.5f, 0.75f, 1.0f));
    // The 2 arrives unchanged, so colours are not clamped to the range 0 to 1.
    EXPECT_EQ(loaded.meshes[0].vertices[1].second, vec4(2.0f, 0.0f, 0.0f, 0.0f));

    // A colour that is not a number ends the line: the numbers after it are
    // not read, and the height lines are still the next lines.
    const Loaded stopped = load("h 1 2 0.5 red 0.25 1 1 1 1 1\n0 8\n");
    ASSERT_EQ(stopped.meshes.size(), 1u);
    ASSERT_EQ(stopped.meshes[0].vertices.size(), 2u);
    // Only 0.5 was read before "red". If the reader had skipped the word and gone on, green would
    // be 0.25 here.
    EXPECT_EQ(stopped.meshes[0].vertices[0].second, vec4(0.5f, 0.0f, 0.0f, 0.0f));
    // The high colour comes wholly from numbers that were not reached. The vertex is there at all
    // because "0 8" was still read as the height line.
    EXPECT_EQ(stopped.meshes[0].vertices[1].second, vec4(0.0f));
}

// --------------------------------------------------------------- number forms

TEST(SceneFile, NumbersAreTheLongestPrefixThatFormsOne) {
    struct Case {
        std::string_view line;
        std::vector<float> values;
    };
    // A value ends where the next character no longer fits, and the next may start right there:
    // "1.5.25" gives 1.5 and .25, "3-4+5" gives three values. Text that starts no number ends the
    // line, so in "1e 2" the 1 is read and the e stops the rest. 16777217 lies midway between two
    // floats and goes to the even one. 1.0000000596046448 is just above such a midpoint; rounding
    // it to double first would land on the midpoint and then give 1.0, so it must be rounded
    // straight to float.
    const Case cases[] = {
        {"+1.5 -2 .5 5. 1e1 2.5E-1 -0.25e+2", {1.5f, -2, 0.5f, 5, 10, 0.25f, -25}},
        {"inf 1", {}},
        {"-inf 1", {}},
        {"nan 1", {}},
        {". 1", {}},
        {"+ 1", {}},
        {"- 1", {}},
        {"0x5 7", {0}},
        {"1e 2", {1}},
        {"1.5.25", {1.5f, 0.25f}},
        {"3-4+5", {3, -4, 5}},
        {"12abc 5", {12}},
        {"1,5", {1}},
        {"1e-50", {0}},
        {"1e-45", {1.4012985e-45f}},
        {"3.4028235e38 -3.4028235e38", {3.4028235e38f, -3.4028235e38f}},
        {"007.50", {7.5f}},
        {"0.1 13.3333 0.000001 123456789 16777217", {0.1f, 13.3333f, 0.000001f, 123456789.0f, 16777216.0f}},
        {"1.0000000596046447 1.0000000596046448", {1.0f, 1.0f + 0x1p-23f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        // One value in front, so that every line gives the one sample needed.
        const Loaded loaded = load("h 1 1\n9 " + std::string(c.line) + "\n");
        // The leading 9 satisfies the 1 x 1 record, and the values of the case follow as surplus,
        // which the reader keeps. Without it, a line such as "inf 1" would fail for lack of a
        // height.
        std::vector<float> expected{9};
        expected.insert(expected.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(loaded.map.heights, expected);
    }
}

// Heights printed with a few or with enough digits read back as the C
// library's correctly rounded strtof reads them: a seeded grid of values of
// every magnitude, in fixed and exponent notation.
TEST(SceneFile, HeightsReadAsStrtofReadsThem) {
    // The fixed seed makes a failure repeatable with the same standard library. Other libraries
    // may draw other values, because the standard does not fix the algorithms of the
    // distributions.
    std::mt19937 rng(4711u);
    std::uniform_real_distribution<float> mantissa(-10.0f, 10.0f);
    // The exponents run from below the smallest normal float, about 1.18e-38, up to the largest
    // power of ten that a float can hold.
    std::uniform_int_distribution<int> exponent(-40, 38);
    std::uniform_int_distribution<int> pick(0, 3);
    const char* formats[] = {"%.9g", "%.6g", "%.3f", "%.8e"};
    const std::uint32_t rows = 40;
    const std::uint32_t columns = 25;
    // One column per row declared: the values past it are kept all the same.
    std::string text = "h " + std::to_string(rows) + " 1\n";
    std::vector<float> expected;
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < columns; ++i) {
            // Every third column gets a random power of ten; the others stay between -10 and 10,
            // where the fixed format with three decimals still prints useful digits.
            const int e = (i % 3 == 0) ? exponent(rng) : 0;
            const double value = static_cast<double>(mantissa(rng)) * std::pow(10.0, e);
            // Values close to or past the largest float, about 3.4e38, are left out because the
            // reader rejects such numbers with an error. Skipping shortens a line but cannot
            // starve the record: 16 of the 25 columns have exponent 0 and are never skipped, and
            // the record needs only 40 values in all.
            if (std::fabs(value) > 3.0e38) {
                continue;
            }
            // The longest text comes from the fixed format: a sign, 39 digits, a point and three
            // decimals are 44 characters, so 64 is enough.
            char number[64];
            std::snprintf(number, sizeof number, formats[pick(rng)], value);
            // The expected value is read from the printed text and not taken from the number that
            // was printed, so digits lost in printing do not count as errors of the reader.
            expected.push_back(std::strtof(number, nullptr));
            text += number;
            text += ' ';
        }
        text += '\n';
    }
    const Loaded loaded = load(text);
    // The test must stop here on a difference, since the loop below indexes both lists up to the
    // expected size.
    ASSERT_EQ(loaded.map.heights.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // Bits are compared so that the sign of zero counts: a tiny negative value printed with
        // three decimals becomes "-0.000", which must read as negative zero.
        if (bits_of(loaded.map.heights[k]) != bits_of(expected[k])) {
            ADD_FAILURE() << "height " << k << " read as " << loaded.map.heights[k] << ", strtof gives "
                          << expected[k];
        }
    }
}

TEST(SceneFile, SubnormalHeightIsKept) {
    const Loaded loaded = load("h 1 1\n1e-40\n");
    ASSERT_EQ(loaded.map.heights.size(), 1u);
    // 1e-40 is below the smallest normal float, so a reader that flushed such values would return
    // 0 and fail here. The next check alone would catch that too, but would not say it as plainly.
    EXPECT_GT(loaded.map.heights[0], 0.0f);
    // Floats this small are about 1.4e-45 apart, so the tolerance spans only a few steps.
    EXPECT_NEAR(loaded.map.heights[0], 1e-40f, 1e-44f);
}

// -------------------------------------------------------------------- errors

TEST(SceneFile, RecordsThatCannotMakeAWholeTerrain) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        // The default lets the other cases leave this member out. It marks the case in which an
        // earlier, empty record has already been applied when the error comes.
        bool after_empty_record = false;
    };
    // Exactly as many heights as 131073 x 32768 leaves after wrapping: the product is 4295000064,
    // which is 2^32 + 32768. A check done in 32 bits would find 32768 declared and 32768 given,
    // and accept the record.
    const std::string zeros_32768 = [] {
        std::string line;
        for (int k = 0; k < 32768; ++k) {
            line += "0 ";
        }
        return line + "\n";
    }();
    const Case cases[] = {
        {"a short line", "h 2 3 0 0 0 1 1 1 1 1\n1 2 3\n4 5\n",
         "scene.sdl:1: inline height record declares 2 x 3 = 6 heights but provides 5"},
        {"the text ends early", "h 2 3 0 0 0 1 1 1 1 1\n1 2 3",
         "scene.sdl:1: inline height record declares 2 x 3 = 6 heights but provides 3"},
        {"a blank height line", "h 2 2\n1 2\n\n3 4\n",
         "scene.sdl:1: inline height record declares 2 x 2 = 4 heights but provides 2"},
        {"a malformed height line", "h 1 4\n1 2 x 3\n",
         "scene.sdl:1: inline height record declares 1 x 4 = 4 heights but provides 2"},
        {"no height lines at all", "h 3 3",
         "scene.sdl:1: inline height record declares 3 x 3 = 9 heights but provides 0"},
        {"line number of a later record", "# a\n\n; b\nh 1 2\n5\n",
         "scene.sdl:4: inline height record declares 1 x 2 = 2 heights but provides 1"},
        {"CRLF lines are counted alike", "# a\r\n\r\nh 1 2\r\n5\r\n",
         "scene.sdl:3: inline height record declares 1 x 2 = 2 heights but provides 1"},
        {"a record after an empty one", "h 0 0\nh 1 2\n5\n",
         "scene.sdl:2: inline height record declares 1 x 2 = 2 heights but provides 1", true},
        {"billions of rows in a tiny text fail at once", "h 4000000000 2\n1 2\n",
         "scene.sdl:1: inline height record declares 4000000000 x 2 = 8000000000 heights but provides 2"},
        {"a product of exactly 2^32", "h 131072 32768\n",
         "scene.sdl:1: inline height record declares 131072 x 32768 = 4294967296 heights but provides 0"},
        {"a product that wraps to one row in 32 bits", "h 131073 32768\n" + zeros_32768,
         "scene.sdl:1: inline height record declares 131073 x 32768 = 4295000064 heights but provides 32768"},
        {"a count above 32 bits", "h 4294967296 1\n5\n", "scene.sdl:1: count 4294967296 is out of range"},
        {"a long count", "h 1 99999999999999999999\n5\n", "scene.sdl:1: count 99999999999999999999 is out of range"},
        {"a colour beyond float range", "h 1 1 1e39 0 0 1 1 1 1 1\n5\n", "scene.sdl:1: number 1e39 is out of range"},
        {"a negative colour beyond float range", "h 1 1 0 0 0 1 1 1 1 -1E+39\n5\n",
         "scene.sdl:1: number -1E+39 is out of range"},
        {"a colour just past the largest float", "h 1 1 3.5e38\n5\n", "scene.sdl:1: number 3.5e38 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map starts without heights; otherwise the reader would skip the record and no error
        // would come.
        HeightMap map = marked_map();
        std::vector<Mesh> meshes;
        expect_invalid_argument([&] { Primitives::parse_SDL_text(c.text, "scene.sdl", &map, &meshes); }, c.message);
        // Records are applied one by one, so the empty record before the failing one keeps its
        // effect: its mesh stays, and the map can no longer be compared with the marked one.
        if (c.after_empty_record) {
            ASSERT_EQ(meshes.size(), 1u);
            EXPECT_TRUE(meshes[0].vertices.empty());
            EXPECT_TRUE(map.heights.empty());
        } else {
            expect_map_eq(map, marked_map());
            EXPECT_TRUE(meshes.empty());
        }
    }
}

TEST(SceneFile, HeightBeyondFloatRangeNamesItsOwnLine) {
    HeightMap map = marked_map();
    std::vector<Mesh> meshes;
    expect_invalid_argument(
        [&] { Primitives::parse_SDL_text("h 2 2\n1 2\n3 1e39\n", "scene.sdl", &map, &meshes); },
        "scene.sdl:3: number 1e39 is out of range");
    expect_map_eq(map, marked_map());
    EXPECT_TRUE(meshes.empty());
}

TEST(SceneFile, FailedRecordLeavesEarlierMeshesAlone) {
    HeightMap map;
    map.scale = terrain_scale;
    // The list starts with one mesh that can be recognised by its indices. This catches both a
    // half-built mesh that was appended and a list that was cleared on failure.
    std::vector<Mesh> meshes(1);
    meshes[0].indices = {1, 2, 3};
    EXPECT_THROW(Primitives::parse_SDL_text("h 2 2\n1 2\n", "scene.sdl", &map, &meshes), std::invalid_argument);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].indices, (std::vector<std::uint16_t>{1, 2, 3}));
}

// --------------------------------------------------------------------- files

TEST(SceneFileOnDisk, MissingFileIsTreatedAsEmpty) {
    const TempDir dir;
    HeightMap map = marked_map();
    // A mesh with known indices is put in first, to show that a missing file does not empty the
    // list either.
    std::vector<Mesh> meshes(1);
    meshes[0].indices = {4, 5};
    Primitives::parse_SDL(dir.path_of("no-such-map.sdl").c_str(), &map, &meshes);
    expect_map_eq(map, marked_map());
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].indices, (std::vector<std::uint16_t>{4, 5}));

}

TEST(SceneFileOnDisk, AMissingFileIsEmptyAndOneThatIsThereButCannotBeReadSaysWhy) {
    const TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        const char* message; // after the path; null: an empty scene
    };
    // A vector and not an array, because the cases that need POSIX calls are added below.
    std::vector<Case> cases = {
        {"no such file", dir.path_of("missing.sdl"), nullptr},
        {"a directory", dir.path_of("") , " is a directory, not a regular file"},
    };
#ifndef _WIN32
    // Opening a FIFO for reading normally blocks until somebody opens it for writing. No one does
    // here, so a reader that simply opened the path would hang the test.
    const std::string fifo = dir.path_of("fifo.sdl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = dir.path_of("loop.sdl");
    // The link names itself as its target, so following it never reaches a file and the system
    // gives up with an error. That is a different outcome from a path that does not exist, which
    // counts as an empty scene.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    cases.push_back({"a FIFO: refused at once, not waited on", fifo, " is a FIFO, not a regular file"});
    cases.push_back({"a device, which never ends", "/dev/zero", " is a character device, not a regular file"});
    cases.push_back({"a symbolic link to itself", loop, " cannot be read: Too many levels of symbolic links"});
    // Root reads any file whatever its mode.
    const std::string locked = dir.write("locked.sdl", "h 2 2\n1 2\n3 4\n");
    // The user is tested first, so the mode is changed only when the case will be used. If chmod
    // fails the case is left out and the test does not fail.
    if (geteuid() != 0 && chmod(locked.c_str(), 0) == 0) {
        cases.push_back({"a file without read permission", locked, " cannot be read: Permission denied"});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map = marked_map();
        std::vector<Mesh> meshes;
        if (c.message == nullptr) {
            EXPECT_NO_THROW(Primitives::parse_SDL(c.path.c_str(), &map, &meshes));
        } else {
            expect_invalid_argument([&] { Primitives::parse_SDL(c.path.c_str(), &map, &meshes); },
                                    c.path + c.message);
        }
        // Holds for both outcomes: an empty scene and a refused path leave the map and the mesh
        // list as they were.
        expect_map_eq(map, marked_map());
        EXPECT_TRUE(meshes.empty());
    }
}

TEST(SceneFileOnDisk, ReadsTheFileAsTheTextReaderDoes) {
    const TempDir dir;
    // The text mixes a comment line, CRLF line ends and a last line without any line end, so bytes
    // changed or lost on the way from disk would show.
    const std::string text = "# map\r\nh 2 3 0 0 0 1 1 1 1 1\r\n1 2 3\r\n4 5 6";
    const std::string path = dir.write("map.sdl", text);
    HeightMap map;
    map.scale = terrain_scale;
    std::vector<Mesh> meshes;
    Primitives::parse_SDL(path.c_str(), &map, &meshes);
    // The same text read from memory is the reference, so this test need not repeat the expected
    // heights and vertices.
    const Loaded from_text = load(text);
    expect_map_eq(map, from_text.map);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].vertices, from_text.meshes[0].vertices);
    EXPECT_EQ(meshes[0].indices, from_text.meshes[0].indices);

    SCOPED_TRACE("an empty file");
    HeightMap untouched = marked_map();
    std::vector<Mesh> none;
    // The temporary path string lives until the end of the whole call, so the pointer from c_str
    // stays valid while the file is read.
    Primitives::parse_SDL(dir.write("empty.sdl", "").c_str(), &untouched, &none);
    expect_map_eq(untouched, marked_map());
    EXPECT_TRUE(none.empty());
}

TEST(SceneFileOnDisk, ErrorsNameTheFile) {
    const TempDir dir;
    const std::string path = dir.write("short.sdl", "\nh 2 2\n1 2 3\n");
    HeightMap map;
    map.scale = terrain_scale;
    std::vector<Mesh> meshes;
    expect_invalid_argument([&] { Primitives::parse_SDL(path.c_str(), &map, &meshes); },
                            path + ":2: inline height record declares 2 x 2 = 4 heights but provides 3");
    EXPECT_TRUE(meshes.empty());
}

// ------------------------------------------------------------- image records

// A 4 x 2 image: file-order blue bytes 0 10 20 30 / 40 50 60 250, with green
// and red bytes that would show if the wrong byte of a pixel were taken.
std::string four_by_two_bmp() {
    test_support::Bmp bmp;
    bmp.width = 4;
    bmp.height = 2;
    const std::uint8_t blue[] = {0, 10, 20, 30, 40, 50, 60, 250};
    for (const std::uint8_t b : blue) {
        // Pixels are stored as blue, green, red. A row of 4 pixels takes 12 bytes, already a
        // multiple of four, so it needs none of the padding that BMP rows otherwise have. The
        // casts are needed because braces do not allow narrowing to char.
        bmp.body += {static_cast<char>(b), static_cast<char>(255), static_cast<char>(128)};
    }
    return test_support::bmp_bytes(bmp);
}

TEST(SceneFileImageRecord, ReadsTheImageAndTheColoursAfterThePath) {
    const TempDir dir;
    const std::string image = dir.write("ramp.bmp", four_by_two_bmp());
    struct Case {
        const char* name;
        std::string text;
        std::size_t meshes;
        vec4 low;
        vec4 high;
    };
    const vec4 low(0.25f, 0.5f, 0.75f, 1.0f);
    const vec4 high(1.0f);
    // The path runs from the first character after the tag that is not blank up to the next blank,
    // tab or line end. The carriage return must not become part of it, or the image in the case
    // without colours would not be found. An empty inline record leaves the map without heights,
    // so the image record after it is still taken.
    const Case cases[] = {
        {"plain", "t " + image + " 0.25 0.5 0.75 1 1 1 1 1\n", 1, low, high},
        {"path straight after the tag", "t" + image + " 0.25 0.5 0.75 1 1 1 1 1\n", 1, low, high},
        {"leading whitespace and CRLF", "  \tt " + image + "\t0.25 0.5 0.75 1 1 1 1 1\r\n", 1, low, high},
        {"no colours, CRLF", "t " + image + "\r\n", 1, vec4(0.0f), vec4(0.0f)},
        {"after an empty inline record", "h 0 0\nt " + image + " 0.25 0.5 0.75 1 1 1 1 1\n", 2, low, high},
        {"a later record is skipped", "t " + image + " 0.25 0.5 0.75 1 1 1 1 1\nh 1 1\n7\n", 1, low, high},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded loaded = load(c.text);
        // The width of the image becomes the columns and its height the rows.
        EXPECT_EQ(loaded.map.columns, 4u);
        EXPECT_EQ(loaded.map.rows, 2u);
        EXPECT_EQ(loaded.map.heights, (std::vector<float>{0, 10, 20, 30, 40, 50, 60, 250}));
        EXPECT_EQ(loaded.map.bounds_max.y, 250.0f);
        ASSERT_EQ(loaded.meshes.size(), c.meshes);
        // In the case with an empty inline record the first mesh has no vertices, so the image's
        // mesh is looked up from the back.
        const Mesh& mesh = loaded.meshes.back();
        ASSERT_EQ(mesh.vertices.size(), 8u);
        // The first sample is 0 and takes the low colour; the last is 250, the top, and takes the
        // high colour.
        EXPECT_EQ(mesh.vertices[0].second, c.low);
        EXPECT_EQ(mesh.vertices[7].second, c.high);
        // The 4 x 2 grid has three cells, which as separate triangles would need 18 indices. Eight
        // pins the shorter form.
        EXPECT_EQ(mesh.indices.size(), 8u);
    }
}

TEST(SceneFileImageRecord, RelativePathResolvesAgainstTheWorkingDirectory) {
    const TempDir dir;
    fs::create_directories(dir.path_of("images"));
    dir.write("images/ramp.bmp", four_by_two_bmp());
    // Back to the previous working directory before the directory goes.
    struct WorkingDirectory {
        // Members are initialised before the constructor body runs, so this holds the old
        // directory and not the new one.
        fs::path previous = fs::current_path();
        explicit WorkingDirectory(const fs::path& path) { fs::current_path(path); }
        ~WorkingDirectory() {
            // The form with an error code does not throw, which matters in a destructor: an
            // exception leaving it would end the program.
            std::error_code ignored;
            fs::current_path(previous, ignored);
        }
        // A copy would change the directory back a second time when it is destroyed.
        WorkingDirectory(const WorkingDirectory&) = delete;
        WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    };
    // Declared after dir and therefore destroyed before it, which gives the order needed: first
    // leave the directory, then let it go.
    const WorkingDirectory inside(dir.path_of(""));
    const Loaded loaded = load("t images/ramp.bmp 0 0 0 1 1 1 1 1\n");
    EXPECT_EQ(loaded.map.heights, (std::vector<float>{0, 10, 20, 30, 40, 50, 60, 250}));
    EXPECT_EQ(loaded.meshes.size(), 1u);
}

// Scene files are written in UTF-8, and so are the image paths in them: a
// name with letters beyond ASCII opens the file of that name (which Windows
// would miss by reading the bytes in its ANSI code page), and a message shows
// the path as the file wrote it.
TEST(SceneFileImageRecord, Utf8PathsOpenTheFileTheyNameAndShowAsWritten) {
    const TempDir dir;
    // A hex escape takes in every hex digit that follows, so the letter after it matters: g is
    // none and ends the escape, and the literal needs no splitting.
    const std::string image = dir.write("h\xc3\xbcgel.bmp", four_by_two_bmp());
    // Both names go beyond ASCII: that of the scene file, passed in by the caller, and that of the
    // image, read from the text.
    const std::string scene = dir.write("karte-\xc3\xa4.sdl", "t " + image + " 0 0 0 1 1 1 1 1\n");
    HeightMap map;
    map.scale = terrain_scale;
    std::vector<Mesh> meshes;
    Primitives::parse_SDL(scene.c_str(), &map, &meshes);
    EXPECT_EQ(map.heights, (std::vector<float>{0, 10, 20, 30, 40, 50, 60, 250}));
    EXPECT_EQ(meshes.size(), 1u);

    const struct {
        const char* name;
        std::string path;
    } unreadable[] = {
        {"missing, beyond ASCII", dir.path_of("\xc3\xb6lberg.bmp")},
        // Not UTF-8 at all: no file can have this name on Windows.
        {"not UTF-8", dir.path_of("") + "\xff\xfe.bmp"},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        // The expected message holds the same bytes as the path, even those that are not UTF-8, so
        // they are neither replaced nor escaped.
        expect_invalid_argument([&] { load("t " + c.path + " 0 0 0 1 1 1 1 1\n"); },
                                c.path + " isn't a valid BMP file");
    }
}

TEST(SceneFileImageRecord, ImageErrorsPropagateAndNothingIsApplied) {
    const TempDir dir;
    std::string malformed = four_by_two_bmp();
    // One byte more than the header accounts for, with everything else intact, so only the size
    // check can object.
    malformed.push_back('\0');
    std::string wide_pixels = four_by_two_bmp();
    wide_pixels[28] = 32; // 32 bits per pixel; 4 x 2 x 4 bytes = 32 bytes would fit
    // The headers take 54 bytes, 14 for the file and 40 for the image. Fitting the pixel data to
    // the new depth keeps the sample from being merely too short.
    wide_pixels.resize(54 + 32, '\0');
    const std::string malformed_path = dir.write("malformed.bmp", malformed);
    const std::string not_24_path = dir.write("rgba.bmp", wide_pixels);
    const std::string missing_path = dir.path_of("missing.bmp");
    // The text has 59 bytes, more than the 54 of the headers, so it cannot be turned down just for
    // being short.
    const std::string text_path = dir.write("text.bmp", "this is not an image, although it is long enough to be one\n");
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Without a path token the name is empty, so the message begins with the blank that would
    // follow it. The carriage return in "t \r\n" does not count as a name.
    const Case cases[] = {
        {"missing image", "t " + missing_path + " 0 0 0 1 1 1 1 1\n", missing_path + " isn't a valid BMP file"},
        {"no signature", "t " + text_path + "\n", text_path + " isn't a valid BMP file"},
        {"no path token", "t\n", " isn't a valid BMP file"},
        {"no path token before CRLF", "t \r\n", " isn't a valid BMP file"},
        {"size does not fit the header", "t " + malformed_path + " 0 0 0 1 1 1 1 1\n",
         malformed_path + " is a malformed BMP file"},
        {"32 bits per pixel", "t " + not_24_path + "\n", not_24_path + " isn't a 24-bit BMP file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map = marked_map();
        std::vector<Mesh> meshes;
        expect_invalid_argument([&] { Primitives::parse_SDL_text(c.text, "scene.sdl", &map, &meshes); }, c.message);
        expect_map_eq(map, marked_map());
        EXPECT_TRUE(meshes.empty());
    }

    SCOPED_TRACE("after an empty inline record only that record's mesh is there");
    HeightMap map;
    map.scale = terrain_scale;
    std::vector<Mesh> meshes;
    expect_invalid_argument(
        [&] { Primitives::parse_SDL_text("h 0 0\nt " + missing_path + "\n", "scene.sdl", &map, &meshes); },
        missing_path + " isn't a valid BMP file");
    // The empty record was applied before the image failed, and the failure neither takes its mesh
    // back nor adds another.
    EXPECT_TRUE(map.heights.empty());
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_TRUE(meshes[0].vertices.empty());
}

} // namespace

namespace {

TEST(SceneText, AUtf8MarkIsSkippedAndUtf16IsRefusedWithWhatToDo) {
    const std::string readme = "h 3 4  0.05 0.25 0.1 1  0.9 0.85 0.6 1\n0 2 3 1\n2 6 8 3\n1 3 4 2\n";
    const Loaded plain = load(readme);
    // These three bytes are the UTF-8 byte order mark. Left in place, they would stand before the
    // h, the line would not begin with a tag and the scene would seem empty.
    const Loaded marked = load("\xEF\xBB\xBF" + readme);
    expect_map_eq(marked.map, plain.map);
    ASSERT_EQ(marked.meshes.size(), 1u);

    std::string utf16le;
    std::string utf16be;
    // The text is plain ASCII, so each character becomes a UTF-16 unit by adding one zero byte:
    // after it in little-endian order, before it in big-endian order.
    for (const char c : readme) {
        utf16le += c;
        utf16le += '\0';
        utf16be += '\0';
        utf16be += c;
    }
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"UTF-16 little-endian with its mark", "\xFF\xFE" + utf16le},
        {"UTF-16 big-endian with its mark", "\xFE\xFF" + utf16be},
        {"UTF-16 little-endian without a mark (PowerShell 5)", utf16le},
        {"UTF-16 big-endian without a mark", utf16be},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        HeightMap map = marked_map();
        std::vector<Mesh> meshes;
        // The same message is expected with and without a mark, so the missing mark must not turn
        // the text into a silent empty scene or another error.
        expect_invalid_argument([&] { Primitives::parse_SDL_text(c.text, "data/map.sdl", &map, &meshes); },
                                "data/map.sdl:1: the text is UTF-16: save it as UTF-8 to read it");
        EXPECT_TRUE(meshes.empty());
    }
}

TEST(SceneText, MessagesQuoteAShortPrefixOfAHugeTokenOrNameMarkedAsCut) {
    // A 1 with 100000 zeros is far past the float range, and quoted in full it would fill the
    // message.
    const std::string huge_number = "1" + std::string(100000, '0');
    HeightMap map = marked_map();
    std::vector<Mesh> meshes;
    // Caught by hand and not through the helper, since the length of the message is checked as
    // well as its words.
    try {
        Primitives::parse_SDL_text("h 1 2\n" + huge_number + " 2\n", "data/map.sdl", &map, &meshes);
        FAIL() << "a number past the float range reads";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_LT(message.size(), 200u) << message;
        // The first 40 characters of the number are kept, the 1 and 39 zeros, and the mark of the
        // cut follows.
        EXPECT_EQ(message, "data/map.sdl:2: number " + std::string("1") + std::string(39, '0') +
                               "...(cut) is out of range");
    }
    const std::string long_path = "data/" + std::string(10000, 'x') + ".bmp";
    try {
        // The same map can be used again: the failed record before left it without heights, so
        // this record is not skipped.
        Primitives::parse_SDL_text("t " + long_path + "\n", "data/map.sdl", &map, &meshes);
        FAIL() << "a missing image reads";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_LT(message.size(), 400u) << message;
        // Only the end of the message is pinned, not how much of the name is kept; the bound above
        // limits that to a few hundred of its 10009 characters.
        EXPECT_NE(message.find("...(cut) isn't a valid BMP file"), std::string::npos) << message;
    }
    // Control bytes become a backslash, an x and two hex digits, while printable ones such as
    // "[31m" stay. A name with a terminal escape sequence can thus not colour or break up the
    // output that shows it.
    EXPECT_EQ(Primitives::shown_text("a\x1b[31mb\n"), "a\\x1b[31mb\\x0a");
}

TEST(SceneText, ANulByteInARecordLineIsAnError) {
    HeightMap map = marked_map();
    std::vector<Mesh> meshes;
    expect_invalid_argument(
        [&] {
            using namespace std::string_literals;
            // The s suffix makes a string that knows its full length. A plain literal turned into
            // text would end at the NUL, and the reader would see just "h 3". The blank after \0
            // also ends the octal escape, which would otherwise take in the digit 4.
            Primitives::parse_SDL_text("h 3\0 4 0 0 0 1 1 1 1 1\n1 2 3 4\n1 2 3 4\n1 2 3 4\n"s, "data/map.sdl",
                                       &map, &meshes);
        },
        "data/map.sdl:1: the record line holds a NUL byte");
    // The record is refused as a whole: the 3 before the NUL does not lead to a mesh.
    EXPECT_TRUE(meshes.empty());
}

} // namespace
