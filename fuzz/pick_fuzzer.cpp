// Fuzz target: the picker, on small terrains with any heights (NaN and
// infinities included), any camera and any clicks; fuzz_checks.h gives the
// input layout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_checks::abort_on(fuzz_checks::check_pick_input(input));
    return 0;
}
