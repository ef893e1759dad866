// Fuzz target: the picker's walk against the serial walk that defines it,
// every engine choice, on the picker's fuzzed terrains, cameras and clicks
// (fuzz_checks.h gives the input layout, the pick target's).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_checks::abort_on(fuzz_checks::check_pick_walk_input(input));
    return 0;
}
