// floor and ceil for the grid walk's hot loop.
//
// On baseline x86-64 std::floor and std::ceil on floats are library calls (an
// inline rounding instruction needs SSE4.1). These give the same value for
// every float, NaN and infinities included, except that a zero result is
// always +0: truncation through an integer is exact below 2^23, and every
// float of magnitude 2^23 or more is already whole.
#pragma once

#include <cmath>
#include <cstdint>

namespace Primitives {

inline float floor_whole(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return v;
    const auto truncated = static_cast<float>(static_cast<std::int32_t>(v));
    return truncated > v ? truncated - 1.0f : truncated;
}

inline float ceil_whole(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return v;
    const auto truncated = static_cast<float>(static_cast<std::int32_t>(v));
    return truncated < v ? truncated + 1.0f : truncated;
}

} // namespace Primitives
