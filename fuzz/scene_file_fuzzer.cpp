// Fuzz target: the scene description file, as the viewer reads "data/map.sdl".
// The input is the file's text, optionally followed by a separator and the
// bytes of a BMP image that the text's "t" records can name (see
// fuzz_checks.h). Every input is read from memory and from a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string image_path = fuzz_checks::temp_file("image.bmp");
    static const std::string scene_path = fuzz_checks::temp_file("map.sdl");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz_checks::abort_on(fuzz_checks::check_scene_input(input, image_path, &scene_path));
    return 0;
}
