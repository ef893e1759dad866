// The BMP height image reader. Images are built byte by byte in the test;
// files are written to a temporary directory only where the file is the
// point (a missing path, raw bytes that a text read would change).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/Primitives.h"
#include "test_support/bmp.h"
#include "test_support/files.h"
#include "test_support/terrain.h"

namespace {

namespace fs = std::filesystem;
using glm::vec3;
using Primitives::HeightMap;

using test_support::Bmp;
using test_support::bmp_bytes;

// Pixels of three bytes, blue first; green and red are kept well above every
// blue value so that taking the wrong byte of a pixel shows.
std::string pixels_24(const std::vector<std::uint8_t>& blue) {
    // Rows follow each other with no padding to a multiple of four bytes, the layout the reader
    // expects: a 3 x 3 image is 27 pixel bytes, not 36, and the padded form appears among the
    // rejections below.
    std::string body;
    for (const std::uint8_t b : blue) {
        body += static_cast<char>(b);
        body += static_cast<char>(251);
        body += static_cast<char>(252);
    }
    return body;
}

// The body's length follows from the list of blue values and not from the two sides, so a
// well-formed image needs exactly width x height values. The depth and the pixel offset stay at
// Bmp's defaults.
Bmp image_24(std::int32_t width, std::int32_t height, const std::vector<std::uint8_t>& blue) {
    Bmp bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.body = pixels_24(blue);
    return bmp;
}

// Every byte value is exactly representable as a float, so the tests can compare whole height
// vectors with EXPECT_EQ and need no tolerance.
std::vector<float> as_heights(const std::vector<std::uint8_t>& blue) {
    return std::vector<float>(blue.begin(), blue.end());
}

// Only the scale is set. The heights stay empty, which the readers require, and the box stays at
// zero, so a test can tell which of its fields the reader wrote.
HeightMap fresh_map() {
    HeightMap map;
    map.scale = terrain_scale;
    return map;
}

using test_support::TempDir;
using test_support::marked_map;
using test_support::expect_invalid_argument;
using test_support::expect_map_eq;

// ------------------------------------------------------------------- reading

TEST(BmpReader, FourByFourGivesOneSamplePerPixelInFileOrder) {
    // The greatest value, 250, is neither first nor last, so a maximum taken from the ends of the
    // data would show. The values follow no pattern, so swapped rows or columns would show too.
    const std::vector<std::uint8_t> blue{7, 0, 93, 12, 200, 45, 45, 1, 99, 128, 3, 64, 250, 5, 17, 33};
    HeightMap map = fresh_map();
    Primitives::read_BMP_bytes(bmp_bytes(image_24(4, 4, blue)), "four.bmp", &map);
    EXPECT_EQ(map.rows, 4u);
    EXPECT_EQ(map.columns, 4u);
    EXPECT_EQ(map.heights, as_heights(blue));
    EXPECT_EQ(map.bounds_max.y, 250.0f);
    EXPECT_EQ(map.bounds_min, vec3(0.0f)) << "only bounds_max.y is the reader's";
    EXPECT_EQ(map.bounds_max.x, 0.0f);
    EXPECT_EQ(map.bounds_max.z, 0.0f);
}

TEST(BmpReader, FourByTwoRowsRunFromTheBottomOfThePicture) {
    // File order: the picture's bottom row first, so it becomes row 0 (the
    // smallest z) and each run of 4 samples is one row.
    const std::vector<std::uint8_t> blue{10, 11, 12, 13, 20, 21, 22, 23};
    HeightMap map = fresh_map();
    Primitives::read_BMP_bytes(bmp_bytes(image_24(4, 2, blue)), "wide.bmp", &map);
    // These are assertions that stop the test, because the loops below index the map by row and
    // column and would read outside it if the sides were wrong.
    ASSERT_EQ(map.columns, 4u);
    ASSERT_EQ(map.rows, 2u);
    for (unsigned int row = 0; row < 2; ++row) {
        for (unsigned int column = 0; column < 4; ++column) {
            SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
            // Row 1, column 2 expects 10 * 2 + 2 = 22, the seventh blue byte in the file. Swapped
            // sides or a flipped row order would give another number.
            EXPECT_EQ(map.height_at(row, column), static_cast<float>(10 * (row + 1) + column));
        }
    }
}

// The expected top is the greater of the value already in the map and the greatest sample. Callers
// may thus have raised the box before the image is read, and the reader must not lower it.
TEST(BmpReader, TopOfTheBoxIsRaisedNotReset) {
    struct Case {
        const char* name;
        float before;
        std::vector<std::uint8_t> blue;
        float after;
    };
    // The tiny negative start value is minus the smallest normal float, so even a black image has
    // to raise it to 0. The 2 x 2 images put their greatest sample in different places.
    const Case cases[] = {
        {"fresh map, black image", 0.0f, {0, 0, 0, 0}, 0.0f},
        {"fresh map", 0.0f, {3, 90, 4, 1}, 90.0f},
        {"after an empty record's start value", -1.17549435e-38f, {0, 0, 0, 0}, 0.0f},
        {"higher before", 300.0f, {3, 90, 4, 1}, 300.0f},
        {"negative before", -5.0f, {3, 90, 4, 1}, 90.0f},
        {"the largest byte", 0.0f, {255, 254, 0, 1}, 255.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map = fresh_map();
        map.bounds_max.y = c.before;
        Primitives::read_BMP_bytes(bmp_bytes(image_24(2, 2, c.blue)), "box.bmp", &map);
        EXPECT_EQ(map.bounds_max.y, c.after);
        // A box that was already higher or lower must not scale or clip the samples themselves.
        EXPECT_EQ(map.heights, as_heights(c.blue));
    }
}

TEST(BmpReader, PixelsStartAtTheHeadersOffset) {
    // Body bytes b0 b1 ... b11 of a 2 x 2 image: blue bytes 1, 4, 7, 10 at a
    // normal offset.
    std::string body;
    // Byte k holds k + 1, so no body byte is 0. A 0 read at offset 57 or 1000 can therefore only
    // stand for a byte beyond the end of the file.
    for (int k = 0; k < 12; ++k) {
        body += static_cast<char>(k + 1);
    }
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::vector<float> heights;
    };
    // An odd offset is not an error, since the size check goes by the header and pixel bytes
    // alone. The file has 54 + 12 = 66 bytes, so from offset 57 the blue bytes lie at 57, 60, 63
    // and 66, and the last of these is one past the end.
    const Case cases[] = {
        {"right after the header", 54, {1, 4, 7, 10}},
        {"three bytes later: the last pixel runs off the file and reads 0", 57, {4, 7, 10, 0}},
        {"past the end of the file: all 0", 1000, {0, 0, 0, 0}},
        {"inside the header", 0, {'B', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bmp bmp;
        bmp.width = 2;
        bmp.height = 2;
        bmp.pixel_offset = c.offset;
        bmp.body = body;
        std::string bytes = bmp_bytes(bmp);
        if (c.offset == 0) {
            // Samples at bytes 0, 3, 6 and 9: 'B', then the file size's upper
            // bytes and the reserved words, which bmp_bytes leaves 0 here.
            ASSERT_EQ(bytes[3], '\0');
        }
        HeightMap map = fresh_map();
        Primitives::read_BMP_bytes(bytes, "offset.bmp", &map);
        EXPECT_EQ(map.heights, c.heights);
        EXPECT_EQ(map.rows, 2u);
        EXPECT_EQ(map.columns, 2u);
    }
}

// The upper side of the width limit: 32768 passes here and 32769 is refused in the rejection test.
// A height of 1 keeps the image small, at 98304 pixel bytes.
TEST(BmpReader, WidestImageIsAccepted) {
    HeightMap map = fresh_map();
    Bmp bmp;
    bmp.width = 32768;
    bmp.height = 1;
    bmp.body.assign(3u * 32768u, '\x09');
    Primitives::read_BMP_bytes(bmp_bytes(bmp), "widest.bmp", &map);
    EXPECT_EQ(map.columns, 32768u);
    EXPECT_EQ(map.rows, 1u);
    EXPECT_EQ(map.heights.size(), 32768u);
    EXPECT_EQ(map.bounds_max.y, 9.0f);
}

// Seeded images of many shapes: one sample per pixel, the blue byte, in file
// order, and the top of the box the greatest of them.
TEST(BmpReader, RandomImagesReadBackPixelByPixel) {
    // The fixed seed lets a failing image be made again with the same standard library. The
    // distributions may turn the same engine output into other numbers under another library.
    std::mt19937 rng(1234u);
    // Sides from 1 to 40 include many widths whose rows are not a multiple of four bytes, such as
    // 3 pixels or 9 bytes, which a reader that skips padding would get wrong.
    std::uniform_int_distribution<int> side(1, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int n = 0; n < 50; ++n) {
        const int width = side(rng);
        const int height = side(rng);
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        std::vector<std::uint8_t> blue(static_cast<std::size_t>(width * height));
        std::string body;
        // Starting from 0 matches the fresh map's top, so the expected value also holds for an
        // image whose blue bytes are all 0.
        float greatest = 0.0f;
        for (std::uint8_t& b : blue) {
            b = static_cast<std::uint8_t>(byte(rng));
            greatest = std::max(greatest, static_cast<float>(b));
            body += static_cast<char>(b);
            // Green and red are random here, so they are often greater than blue and would spoil
            // the expected top if they were counted in it.
            body += static_cast<char>(byte(rng));
            body += static_cast<char>(byte(rng));
        }
        Bmp bmp;
        bmp.width = width;
        bmp.height = height;
        bmp.body = body;
        HeightMap map = fresh_map();
        Primitives::read_BMP_bytes(bmp_bytes(bmp), "random.bmp", &map);
        EXPECT_EQ(map.columns, static_cast<std::uint32_t>(width));
        EXPECT_EQ(map.rows, static_cast<std::uint32_t>(height));
        EXPECT_EQ(map.heights, as_heights(blue));
        EXPECT_EQ(map.bounds_max.y, greatest);
    }
}

// ---------------------------------------------------------------- rejections

TEST(BmpReader, RejectsWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    // The image is taken by value, so each case changes its own copy and the shared good image
    // stays as it was for the next one.
    auto with = [](Bmp bmp, auto&& change) {
        change(bmp);
        return bmp_bytes(bmp);
    };
    // The base image has 4 x 4 x 3 = 48 pixel bytes. A case that changes the sides or the depth
    // must also resize the body if it is meant to get past the size check.
    const Bmp good = image_24(4, 4, std::vector<std::uint8_t>(16, 1));
    // One row of the width, with body_bytes bytes of pixels.
    auto one_row = [](std::int32_t width, std::uint16_t bits, std::size_t body_bytes) {
        Bmp bmp;
        bmp.width = width;
        bmp.height = 1;
        bmp.bits_per_pixel = bits;
        bmp.body.assign(body_bytes, '\x01');
        return bmp_bytes(bmp);
    };
    // Each reason starts with a space because it is appended directly to the path.
    const char* invalid = " isn't a valid BMP file";
    const char* malformed = " is a malformed BMP file";
    const char* not_24 = " isn't a 24-bit BMP file";
    const char* too_wide = " is wider than 32768 pixels";
    // The cases pin the order of the checks: length and signature, then sides and size, then
    // depth, then width. The signs need a test of their own, because -4 x -4 x 3 is still 48 and
    // matches the body.
    const Case cases[] = {
        {"no bytes", "", invalid},
        {"53 bytes", bmp_bytes(good).substr(0, 53), invalid},
        {"signature BA", with(good, [](Bmp& b) { b.signature[1] = 'A'; }), invalid},
        {"signature MB", with(good, [](Bmp& b) { b.signature[0] = 'M'; b.signature[1] = 'B'; }), invalid},
        {"bad signature checked before the size", with(good, [](Bmp& b) { b.signature[0] = 'b'; b.body += "xx"; }),
         invalid},
        {"rows padded to 4 bytes", with(image_24(3, 3, std::vector<std::uint8_t>(9, 1)),
                                        [](Bmp& b) { b.body.assign(36, '\x01'); }),
         malformed},
        {"one byte too many", with(good, [](Bmp& b) { b.body += '\0'; }), malformed},
        {"one byte too few", with(good, [](Bmp& b) { b.body.pop_back(); }), malformed},
        {"8-bit with a colour table", with(good, [](Bmp& b) {
             // At one byte per pixel the size check expects 4 x 4 = 16 pixel bytes, so the 1024
             // bytes of the table make the file too long before the depth is looked at. The same
             // image without the table gets as far as the depth check.
             b.bits_per_pixel = 8;
             b.body.assign(1024 + 16, '\x01');
         }),
         malformed},
        {"width 0", with(good, [](Bmp& b) { b.width = 0; b.body.clear(); }), malformed},
        {"height 0", with(good, [](Bmp& b) { b.height = 0; b.body.clear(); }), malformed},
        {"top-down", with(good, [](Bmp& b) { b.height = -4; }), malformed},
        {"negative width", with(good, [](Bmp& b) { b.width = -4; }), malformed},
        {"both negative, product positive", with(good, [](Bmp& b) { b.width = -4; b.height = -4; }), malformed},
        {"huge image whose 32-bit size wraps to 0", with(good, [](Bmp& b) {
             // The true size is 65536 x 65536 x 3 bytes, three times 2^32, which is 0 in 32 bits
             // and would match the empty body. The image would then be refused for its width, with
             // a different message.
             b.width = 65536;
             b.height = 65536;
             b.body.clear();
         }),
         malformed},
        {"signed dimensions whose 32-bit size wraps to 0", with(good, [](Bmp& b) {
             // Here 2^30 x 4 x 1 is exactly 2^32, again 0 in 32 bits. With the wrapped size this
             // image would be reported for its depth instead.
             b.width = 0x40000000;
             b.height = 4;
             b.bits_per_pixel = 8;
             b.body.clear();
         }),
         malformed},
        {"32 bits per pixel", with(good, [](Bmp& b) {
             // 4 x 4 x 4 = 64 bytes is the right size for this depth, so the size check passes and
             // the depth alone is at fault.
             b.bits_per_pixel = 32;
             b.body.assign(64, '\x01');
         }),
         not_24},
        {"8-bit without a colour table", with(good, [](Bmp& b) {
             b.bits_per_pixel = 8;
             b.body.assign(16, '\x01');
         }),
         not_24},
        {"16 bits per pixel", with(good, [](Bmp& b) {
             b.bits_per_pixel = 16;
             b.body.assign(32, '\x01');
         }),
         not_24},
        {"25 bits per pixel: three bytes, but not 24-bit", with(good, [](Bmp& b) { b.bits_per_pixel = 25; }), not_24},
        {"0 bits per pixel and no pixel bytes", with(good, [](Bmp& b) {
             // Zero bits per pixel call for zero pixel bytes, so the empty body agrees with the
             // header and the depth check has to catch the image.
             b.bits_per_pixel = 0;
             b.body.clear();
         }),
         not_24},
        {"32769 pixels wide", one_row(32769, 24, 3u * 32769u), too_wide},
        {"too wide and 32-bit: the depth is checked first", one_row(32769, 32, 4u * 32769u), not_24},
        {"too wide and the wrong size: the size is checked first", one_row(32769, 24, 3u * 32769u - 1u), malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A map with distinctive fields is made anew for each case and compared with a second one
        // afterwards, so a reader that stores the sides before it has finished checking is found
        // out.
        HeightMap map = marked_map();
        expect_invalid_argument([&] { Primitives::read_BMP_bytes(c.bytes, "images/height map.bmp", &map); },
                                std::string("images/height map.bmp") + c.reason);
        expect_map_eq(map, marked_map());
    }
}

TEST(BmpReader, MessageStartsWithThePathAsGiven) {
    // Two bytes with the right signature are the shortest way to a refusal, being less than a
    // header. No file is opened, so the path is just a label and must come back neither normalised
    // nor replaced when empty.
    HeightMap map = fresh_map();
    expect_invalid_argument([&] { Primitives::read_BMP_bytes("BM", "", &map); }, " isn't a valid BMP file");
    expect_invalid_argument([&] { Primitives::read_BMP_bytes("BM", "./a/../b.bmp", &map); },
                            "./a/../b.bmp isn't a valid BMP file");
}

// --------------------------------------------------------------------- files

TEST(BmpReaderOnDisk, ReadsRawBytes) {
    // Line feeds, carriage returns and a DOS end-of-file byte among the
    // samples: a text-mode read would change or drop them.
    const std::vector<std::uint8_t> blue{0x0A, 0x0D, 0x1A, 0x00, 0x0D, 0x0A, 0xFF, 0x0A};
    Bmp bmp;
    bmp.width = 4;
    bmp.height = 2;
    for (const std::uint8_t b : blue) {
        bmp.body += static_cast<char>(b);
        // Green and red form a carriage return and line feed in every pixel. A read that folded
        // such pairs into one byte would lose 8 of the 24 pixel bytes.
        bmp.body += "\r\n";
    }
    const TempDir dir;
    const std::string path = dir.write("raw.bmp", bmp_bytes(bmp));
    HeightMap map = fresh_map();
    Primitives::read_BMP(path, &map);
    EXPECT_EQ(map.columns, 4u);
    EXPECT_EQ(map.rows, 2u);
    EXPECT_EQ(map.heights, as_heights(blue));
    EXPECT_EQ(map.bounds_max.y, 255.0f);
}

TEST(BmpReaderOnDisk, FileErrorsNameThePath) {
    const TempDir dir;
    // A 1 x 1 image takes 54 + 3 = 57 bytes. Cutting it to 53 leaves it one byte short of a full
    // header, while the extra byte in the next file leaves the header intact and breaks only the
    // size.
    const std::string short_file = dir.write("short.bmp", bmp_bytes(image_24(1, 1, {5})).substr(0, 53));
    const std::string malformed = dir.write("long.bmp", bmp_bytes(image_24(1, 1, {5})) + "x");
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"missing file", dir.path_of("missing.bmp"), " isn't a valid BMP file"},
        {"53-byte file", short_file, " isn't a valid BMP file"},
        {"one byte too many", malformed, " is a malformed BMP file"},
        // Something that is there but cannot be read says why.
        {"a directory", dir.path_of(""), " isn't a valid BMP file: it is a directory, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map = marked_map();
        // A missing file and one that is too short share the same message. The directory's message
        // goes on to give the cause, and the whole text is compared, so an added or dropped suffix
        // fails.
        expect_invalid_argument([&] { Primitives::read_BMP(c.path, &map); }, c.path + c.reason);
        expect_map_eq(map, marked_map());
    }
}

// The path comes from the user's scene file. A NUL must neither open the file
// its first part names nor cut the message short, and control bytes must not
// reach the terminal raw.
TEST(BmpReaderOnDisk, ControlBytesInThePathAreRefusedAndShownEscaped) {
    const TempDir dir;
    // This file must be a valid image: if the path were cut at the NUL, the read would succeed and
    // the missing exception would fail the test.
    const std::string good = dir.write("good.bmp", bmp_bytes(image_24(1, 1, {5})));
    struct Case {
        const char* name;
        std::string path;
        std::string shown;
    };
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. In the shown form the backslashes are doubled, so the message must hold the visible
    // characters \x00 and not the byte.
    const Case cases[] = {
        {"NUL after a readable file's name", good + std::string(1, '\0') + "x", good + "\\x00x"},
        // Joined by hand: on Windows a name that starts with a backslash is a
        // path from the drive's root, not a name in the directory.
        {"escape sequence", dir.path_of("\x1b[2Jmissing.bmp"), dir.path_of("") + "\\x1b[2Jmissing.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeightMap map = marked_map();
        expect_invalid_argument([&] { Primitives::read_BMP(c.path, &map); }, c.shown + " isn't a valid BMP file");
        expect_map_eq(map, marked_map());
    }
}

} // namespace
