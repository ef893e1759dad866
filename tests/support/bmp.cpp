/*
 * Builds BMP files in memory as strings. A zeroed 54-byte header has its fields written at set
 * offsets, and the body is appended unchanged. The body isn't checked against the width, height or
 * depth, so a test can make a file that contradicts itself.
 */
#include "test_support/bmp.h"

namespace test_support {
namespace {

// Writes the lowest byte first: 54 in four bytes becomes 36 00 00 00 in hex. The string must
// already reach offset + size, since indexing doesn't grow it.
void put_le(std::string* bytes, std::size_t offset, std::uint32_t value, int size) {
    for (int k = 0; k < size; ++k) {
        (*bytes)[offset + static_cast<std::size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xFFu);
    }
}

} // namespace

std::string bmp_header(const Bmp& bmp, std::uint64_t body_size) {
    std::string bytes(54, '\0');
    for (std::size_t k = 0; k < 2 && k < bmp.signature.size(); ++k) {
        bytes[k] = bmp.signature[k];
    }
    put_le(&bytes, 2, static_cast<std::uint32_t>(54 + body_size), 4);
    put_le(&bytes, 10, bmp.pixel_offset, 4);
    put_le(&bytes, 14, 40, 4);
    put_le(&bytes, 18, static_cast<std::uint32_t>(bmp.width), 4);
    put_le(&bytes, 22, static_cast<std::uint32_t>(bmp.height), 4);
    put_le(&bytes, 26, 1, 2);
    put_le(&bytes, 28, bmp.bits_per_pixel, 2);
    put_le(&bytes, 34, static_cast<std::uint32_t>(body_size), 4);
    return bytes;
}

std::string bmp_bytes(const Bmp& bmp) {
    return bmp_header(bmp, bmp.body.size()) + bmp.body;
}

std::string grey_bmp(std::int32_t width, std::int32_t height, const std::string& grey) {
    Bmp bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.body.reserve(grey.size() * 3);
    for (const char level : grey) {
        bmp.body.append(3, level);
    }
    return bmp_bytes(bmp);
}

} // namespace test_support
