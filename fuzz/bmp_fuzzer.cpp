// Fuzz target: the BMP height image reader. The input is the image file's
// bytes, read from memory and from a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "test_support/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Removed when the process exits normally (libFuzzer ends a run with
    // exit()); after a crash it is left to the caller's TMPDIR.
    static const test_support::TempDir dir("quillmere-fuzz-");
    static const std::string image_path = dir.path_of("image.bmp");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_checks::abort_on(fuzz_checks::check_bmp_input(input, &image_path));
    return 0;
}
