// BMP files built byte by byte, for the tests and the benchmarks of the BMP
// reader and of the viewer that uses it.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// The header fields the reader looks at, and the bytes that follow the
// 54-byte header (pixels, or whatever a test puts there).
struct Bmp {
    std::string signature = "BM"; // the first two bytes; only two are written
    std::uint32_t pixel_offset = 54;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bits_per_pixel = 24;
    std::string body;
};

// The 54-byte header of the fields, for body_size bytes after it: the file
// size, the pixel offset, a 40-byte information header, the width and
// height, one plane, the bits per pixel, no compression and body_size as the
// image size. The body itself is not read.
std::string bmp_header(const Bmp& bmp, std::uint64_t body_size);

// The whole file: the header, then the body.
std::string bmp_bytes(const Bmp& bmp);

// A 24-bit bottom-up image of the given size whose pixel k, counted in file
// order, is grey level grey[k] in all three bytes.
std::string grey_bmp(std::int32_t width, std::int32_t height, const std::string& grey);

} // namespace test_support
