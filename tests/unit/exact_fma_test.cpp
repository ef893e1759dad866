// The picker's fused multiply-add against an exact reference: exact_fma (as
// the platform resolves it) and software_fma (the path of platforms without a
// correct fmaf, tested here on every platform) must both give a * b + c rounded
// once to the nearest float.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "primitives/exact_fma.h"

namespace {

using Primitives::exact_fma;
using Primitives::software_fma;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

bool same_bits(float x, float y) {
    if (std::isnan(x) || std::isnan(y)) {
        return std::isnan(x) && std::isnan(y);
    }
    return std::memcmp(&x, &y, sizeof x) == 0;
}

#if defined(__SIZEOF_FLOAT128__)
__extension__ typedef __float128 Quad;

// a * b + c rounded once to float, from quad precision (113 bits): the product
// (48 bits) is exact there, and the sum is exact when the inputs' exponents lie
// close enough, which the two-sum error tells. False when it is not exact.
bool reference_fma(float a, float b, float c, float* result) {
    const Quad product = static_cast<Quad>(a) * static_cast<Quad>(b);
    const Quad addend = static_cast<Quad>(c);
    const Quad sum = product + addend;
    const Quad addend_part = sum - product;
    const Quad error = (product - (sum - addend_part)) + (addend - addend_part);
    *result = static_cast<float>(sum);
    return error == 0;
}

// A float of random significand in [1, 2), scaled by 2^exponent, random sign.
float random_float(std::mt19937& random, int low_exponent, int high_exponent) {
    std::uniform_real_distribution<float> significand(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(low_exponent, high_exponent);
    std::bernoulli_distribution negative(0.5);
    const float magnitude = std::ldexp(significand(random), exponent(random));
    return negative(random) ? -magnitude : magnitude;
}

struct Tally {
    int cases = 0;
    int plain_double_wrong = 0; // where float(double(a) * b + c) rounds twice wrongly
};

// Checks both paths on one case against the reference; false on a failure.
bool check_case(float a, float b, float c, Tally* tally) {
    float expected = 0.0f;
    if (!reference_fma(a, b, c, &expected)) {
        ADD_FAILURE() << "the reference is not exact for " << a << " * " << b << " + " << c;
        return false;
    }
    ++tally->cases;
    const auto plain = static_cast<float>(static_cast<double>(a) * b + c);
    tally->plain_double_wrong += !same_bits(plain, expected);
    const float fused = exact_fma(a, b, c);
    const float software = software_fma(a, b, c);
    EXPECT_TRUE(same_bits(fused, expected) && same_bits(software, expected))
        << std::hexfloat << a << " * " << b << " + " << c << ": expected " << expected
        << ", exact_fma " << fused << ", software_fma " << software;
    return same_bits(fused, expected) && same_bits(software, expected);
}

TEST(ExactFma, NamedCasesAreRoundedOnce) {
    const float tiny = std::ldexp(1.0f, -75); // tiny * tiny = 2^-150, half the least subnormal
    const struct {
        const char* name;
        float a, b, c;
        float expected;
    } cases[] = {
        // A C library whose fmaf is off by a bit here gives 0.000899296952.
        {"cancellation", 95.1715164f, 41.7184677f, -3970.40894f, 0.000899296894f},
        {"exact cancellation is +0", 2.0f, -3.0f, 6.0f, 0.0f},
        {"-0 * 5 + -0 is -0", -0.0f, 5.0f, -0.0f, -0.0f},
        {"0 * 5 + -0 is +0", 0.0f, 5.0f, -0.0f, 0.0f},
        {"half the least subnormal ties to 0", tiny, tiny, 0.0f, 0.0f},
        {"just over half the least subnormal", tiny, std::nextafter(tiny, 1.0f), 0.0f,
         std::numeric_limits<float>::denorm_min()},
        {"FLT_MAX plus half its spacing ties to infinity", FLT_MAX, 1.0f, std::ldexp(1.0f, 103),
         infinity},
        {"FLT_MAX plus less than half its spacing", FLT_MAX, 1.0f, std::ldexp(1.0f, 102), FLT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float reference = 0.0f;
        ASSERT_TRUE(reference_fma(c.a, c.b, c.c, &reference));
        EXPECT_TRUE(same_bits(reference, c.expected)) << std::hexfloat << reference;
        Tally tally;
        check_case(c.a, c.b, c.c, &tally);
    }
}

TEST(ExactFma, InfinitiesAndNaNsAreThoseOfFma) {
    const struct {
        const char* name;
        float a, b, c;
        float expected;
    } cases[] = {
        {"overflowing product", FLT_MAX, 2.0f, 0.0f, infinity},
        {"infinity times zero", infinity, 0.0f, 1.0f, not_a_number},
        {"infinite product minus infinity", infinity, 1.0f, -infinity, not_a_number},
        {"finite product plus infinity", FLT_MAX, FLT_MAX, -infinity, -infinity},
        {"NaN factor", not_a_number, 1.0f, 1.0f, not_a_number},
        {"NaN addend", 1.0f, 1.0f, not_a_number, not_a_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(exact_fma(c.a, c.b, c.c), c.expected));
        EXPECT_TRUE(same_bits(software_fma(c.a, c.b, c.c), c.expected));
    }
}

// c close to -a * b: the result is what is left of the product's low bits.
TEST(ExactFma, SeededCancellationsMatchTheReference) {
    std::mt19937 random(20261107);
    std::uniform_int_distribution<int> nudge(-4, 4);
    Tally tally;
    for (int k = 0; k < 200000; ++k) {
        const float a = random_float(random, -10, 10);
        const float b = random_float(random, -10, 10);
        float c = -static_cast<float>(static_cast<double>(a) * b);
        for (int n = nudge(random); n != 0; n += n > 0 ? -1 : 1) {
            c = std::nextafter(c, n > 0 ? infinity : -infinity);
        }
        if (!check_case(a, b, c, &tally)) return;
    }
}

// A product of about half the float spacing at c: the exact sum lies next to
// a midpoint between two floats, often within half a double spacing of it,
// where rounding to double and then to float picks the wrong side. Covers
// subnormal and normal results.
TEST(ExactFma, SeededSumsNextToAMidpointMatchTheReference) {
    std::mt19937 random(20261108);
    std::bernoulli_distribution negative(0.5);
    std::uniform_int_distribution<std::uint32_t> subnormal_bits(1, (1u << 23) - 1);
    std::uniform_real_distribution<float> significand(1.0f, 2.0f);
    Tally tally;
    for (int k = 0; k < 200000; ++k) {
        float c = 0.0f;
        if (k % 8 == 0) {
            const std::uint32_t bits = subnormal_bits(random);
            std::memcpy(&c, &bits, sizeof c);
        } else {
            c = random_float(random, -60, 60);
        }
        const float magnitude = std::fabs(c);
        const double half_spacing =
            (static_cast<double>(std::nextafter(magnitude, infinity)) - magnitude) / 2.0;
        const double wanted = negative(random) ? -half_spacing : half_spacing;
        // Split the wanted product between two normal floats.
        const float a = std::ldexp(significand(random), std::ilogb(wanted) / 2);
        const auto b = static_cast<float>(wanted / a);
        if (!check_case(a, b, c, &tally)) return;
    }
    EXPECT_GT(tally.plain_double_wrong, tally.cases / 100)
        << "too few cases where rounding twice goes wrong to test the single rounding";
}

#else

TEST(ExactFma, NeedsAQuadPrecisionReference) {
    GTEST_SKIP() << "this compiler has no quad-precision type for the exact reference";
}

#endif

} // namespace
