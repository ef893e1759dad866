/*
 * Checks Primitives::floor_whole and Primitives::ceil_whole against std::floor and std::ceil,
 * first on a hand-picked list of edge values and then on 100000 values from a fixed seed. Both
 * tests pass their results through expect_same_value, which sets how close the match must be.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "primitives/rounding.h"

namespace {

// Same value as the library's, bit for bit, except that a zero may be +0.
void expect_same_value(float actual, float expected) {
    // A NaN compares unequal even to itself, and its payload bits may differ, so being NaN is
    // enough.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual));
    } else if (expected == 0.0f) {
        EXPECT_EQ(actual, 0.0f);
    } else {
        EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << actual << " vs " << expected;
    }
}

TEST(Rounding, FloorAndCeilAgreeWithTheLibraryAtTheEdges) {
    // From 8388608 = 2^23 on, a float has no fraction bits left, so 8388607.5 is the largest one
    // that rounding changes.
    const float edge_values[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1e-8f, -1e-8f, 2.5f, -2.5f,
                                 8388607.5f, -8388607.5f, 8388608.0f, -8388608.0f, 16777217.0f,
                                 3e9f, -3e9f, 1e30f, std::nextafter(1.0f, 0.0f), std::nextafter(64.0f, 100.0f),
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
    for (const float v : edge_values) {
        SCOPED_TRACE(v);
        expect_same_value(Primitives::floor_whole(v), std::floor(v));
        expect_same_value(Primitives::ceil_whole(v), std::ceil(v));
    }
}

TEST(Rounding, FloorAndCeilAgreeWithTheLibraryOnSeededValues) {
    std::mt19937 random(20261222);
    std::uniform_real_distribution<float> grid(-5000.0f, 5000.0f);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int k = 0; k < 100000; ++k) {
        float v = grid(random);
        // Odd rounds take any 32-bit pattern, so infinities, NaNs and subnormals can turn up too.
        if (k % 2 == 1) {
            const std::uint32_t b = bits(random);
            std::memcpy(&v, &b, sizeof v);
        }
        SCOPED_TRACE(v);
        expect_same_value(Primitives::floor_whole(v), std::floor(v));
        expect_same_value(Primitives::ceil_whole(v), std::ceil(v));
        // Stops at the first bad value instead of flooding the log.
        if (HasFailure()) return;
    }
}

} // namespace
