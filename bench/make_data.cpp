// Writes the working directory of the start-up measurement: data/map.bmp, an
// N x N valley (default 4096), and data/map.sdl naming it in a "t" record.
// The caller copies shaders/ next to data/.
//
// Usage: bench_make_data <directory> [N]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [N]\n", argv[0]);
        return 2;
    }
    const std::uint32_t n = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 4096u;
    const std::string data = std::string(argv[1]) + "/data";
    mkdir(argv[1], 0755);
    mkdir(data.c_str(), 0755);
    bench::write_grey_bmp(data + "/map.bmp", n, n, [n](std::uint32_t i, std::uint32_t j) {
        return bench::valley_sample(i, j, n);
    });
    std::FILE* sdl = std::fopen((data + "/map.sdl").c_str(), "wb");
    if (sdl == nullptr) {
        std::fprintf(stderr, "cannot write %s/map.sdl\n", data.c_str());
        return 1;
    }
    std::fprintf(sdl, "# terrain of the start-up benchmark, %u x %u samples\n", n, n);
    std::fprintf(sdl, "t data/map.bmp 0.2 0.4 0.2 1 0.9 0.9 0.8 1\n");
    return std::fclose(sdl) == 0 ? 0 : 1;
}
