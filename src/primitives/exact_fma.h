// a * b + c for floats with one rounding, the same bits on every platform.
//
// The grid walk decides at knife edges by a single rounding, so its fused
// multiply-adds must be correctly rounded everywhere. std::fma promises that,
// but not every C library keeps the promise for float: MinGW-w64's fmaf, for
// one, is off in the last bit on many cancellation cases. glibc's is correct,
// and so is the instruction of a CPU with FMA; elsewhere software_fma below
// gives the correctly rounded result from double arithmetic alone.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Primitives {

// NOTE: the proof below needs doubles that round once per operation (no x87
// extended precision) and the default rounding mode, to nearest even.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");

// a * b + c rounded once to the nearest float (ties to even), from double
// arithmetic; NaN, infinities, signed zeros and overflow as fma gives them.
//
// Why it is exact: a * b of two floats has at most 48 significant bits and an
// exponent within double's range, so the product is exact in double. The sum
// is then rounded to odd in double (round to nearest, and where that was
// inexact and gave an even last bit, the neighbour on the side of the exact
// sum), and rounding a round-to-odd result with at least two extra bits (here
// 29) to nearest gives the correctly rounded result, normal or subnormal
// (Boldo and Melquiond, "Emulation of FMA and correctly rounded sums: proved
// algorithms using rounding to odd", 2008). The error of the rounded sum is
// exact by Knuth's two-sum.
inline float software_fma(float a, float b, float c) {
    const double product = static_cast<double>(a) * static_cast<double>(b);
    const double addend = static_cast<double>(c);
    const double sum = product + addend;
    if (!std::isfinite(sum)) {
        return static_cast<float>(sum); // an infinity or NaN among the inputs
    }
    const double addend_part = sum - product;
    const double error = (product - (sum - addend_part)) + (addend - addend_part);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &sum, sizeof bits);
    // An inexact sum is never zero: the exact sum of these magnitudes (at
    // least 2^-298 when not zero) rounds to a non-zero double.
    if (error != 0.0 && (bits & 1u) == 0) {
        // Away from zero when the exact sum lies further out, else towards it.
        if ((error > 0.0) == (sum > 0.0)) {
            ++bits;
        } else {
            --bits;
        }
    }
    double rounded_to_odd = 0.0;
    std::memcpy(&rounded_to_odd, &bits, sizeof bits);
    return static_cast<float>(rounded_to_odd);
}

#if !defined(__GLIBC__) && !defined(__FMA__) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
namespace detail {

// The CPU's fused multiply-add instruction; call only where has_fma_instruction().
__attribute__((target("fma"))) inline float fma_instruction(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}

// True when this CPU has the FMA instruction; asked once.
inline bool has_fma_instruction() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return has;
}

} // namespace detail
#endif

// a * b + c rounded once to the nearest float: the FMA instruction where the
// compiler may assume it or the CPU has it, glibc's fmaf (correctly rounded),
// otherwise software_fma.
inline float exact_fma(float a, float b, float c) {
#if defined(__GLIBC__) || defined(__FMA__)
    return std::fma(a, b, c);
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return detail::has_fma_instruction() ? detail::fma_instruction(a, b, c) : software_fma(a, b, c);
#else
    return software_fma(a, b, c);
#endif
}

} // namespace Primitives
