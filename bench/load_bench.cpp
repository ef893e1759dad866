// Loading: Primitives::parse_SDL end to end (file to height map to terrain
// mesh) on an inline 2048 x 2048 scene file and on a 4096 x 4096 BMP record,
// beside baselines read in the same run:
//   inline  std::ifstream >> float over the same file's numbers; a
//           std::from_chars pass over the file in memory (what text can cost);
//   BMP     read_BMP alone (the reading phase), and the floor: the file read
//           with one fread and the vertex array built from its bytes.
// The mesh phase is estimated by a replica loop that builds the same vertex
// array (bench_common.h). Each case runs --reps times, interleaved, and the
// median is reported. Peak resident memory comes from a child process per
// case (fork before anything large is allocated, ru_maxrss from wait4).
//
// Usage: bench_load [--reps=5] [--inline=2048] [--bmp=4096] [--keep]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "primitives/Primitives.h"

namespace {

struct Files {
    std::string dir;
    std::string inline_sdl;
    std::string bmp_sdl;
    std::string bmp;
    std::uint32_t inline_n = 2048;
    std::uint32_t bmp_n = 4096;
    double inline_bytes = 0.0;
    double bmp_bytes = 0.0;
};

double file_size(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return 0.0;
    }
    std::fseek(file, 0, SEEK_END);
    const double size = static_cast<double>(std::ftell(file));
    std::fclose(file);
    return size;
}

// Heights 0 to 200 with one decimal, "h" record first; written row by row so
// that the writer stays small.
void write_inline_sdl(const std::string& path, std::uint32_t n) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    std::fprintf(file, "h %u %u 0.2 0.4 0.2 1 0.9 0.9 0.8 1\n", n, n);
    std::string line;
    for (std::uint32_t j = 0; j < n; ++j) {
        line.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            const double h = (bench::hills(i / double(n - 1), j / double(n - 1)) + 1.0) * 100.0;
            const long tenths = std::lround(std::clamp(h, 0.0, 200.0) * 10.0);
            line += std::to_string(tenths / 10);
            line += '.';
            line += static_cast<char>('0' + tenths % 10);
            line += i + 1 == n ? '\n' : ' ';
        }
        std::fwrite(line.data(), 1, line.size(), file);
    }
    if (std::fclose(file) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

Files make_files(std::uint32_t inline_n, std::uint32_t bmp_n) {
    Files files;
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-load-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    files.dir = pattern;
    files.inline_n = inline_n;
    files.bmp_n = bmp_n;
    files.inline_sdl = files.dir + "/inline.sdl";
    files.bmp_sdl = files.dir + "/bmp.sdl";
    files.bmp = files.dir + "/terrain.bmp";
    write_inline_sdl(files.inline_sdl, inline_n);
    bench::write_grey_bmp(files.bmp, bmp_n, bmp_n, [bmp_n](std::uint32_t i, std::uint32_t j) {
        return bench::valley_sample(i, j, bmp_n);
    });
    std::FILE* sdl = std::fopen(files.bmp_sdl.c_str(), "wb");
    if (sdl == nullptr) {
        throw std::runtime_error("cannot write " + files.bmp_sdl);
    }
    std::fprintf(sdl, "t %s 0.2 0.4 0.2 1 0.9 0.9 0.8 1\n", files.bmp.c_str());
    std::fclose(sdl);
    files.inline_bytes = file_size(files.inline_sdl);
    files.bmp_bytes = file_size(files.bmp);
    return files;
}

Primitives::HeightMap fresh_map() {
    Primitives::HeightMap map;
    map.scale = terrain_scale;
    return map;
}

// Something of a result that the optimiser cannot drop.
volatile double g_sink = 0.0;

void parse_sdl_case(const std::string& path) {
    Primitives::HeightMap map = fresh_map();
    std::vector<Primitives::Mesh> meshes;
    Primitives::parse_SDL(path.c_str(), &map, &meshes);
    g_sink = g_sink + (meshes.empty() ? 0.0 : meshes.back().vertices.size()) + map.bounds_max.y;
}

void ifstream_case(const std::string& path) {
    std::ifstream in(path);
    char tag = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    float colours[8] = {};
    in >> tag >> rows >> columns;
    for (float& c : colours) {
        in >> c;
    }
    std::vector<float> heights;
    heights.reserve(static_cast<std::size_t>(rows) * columns);
    float value = 0.0f;
    while (in >> value) {
        heights.push_back(value);
    }
    g_sink = g_sink + heights.size() + colours[7];
}

// The whole file in memory, then std::from_chars number after number.
void from_chars_case(const std::string& path) {
    const bench::FileBytes text = bench::read_text(path.c_str());
    if (text.size == 0) {
        return;
    }
    const std::size_t got = text.size;
    const char* at = text.data.get();
    const char* end = at + got;
    at = std::strchr(at, '\n') + 1;
    std::vector<float> heights;
    heights.reserve(static_cast<std::size_t>(got / 4));
    while (at < end) {
        while (at < end && (*at == ' ' || *at == '\n' || *at == '\t' || *at == '\r')) {
            ++at;
        }
        float value = 0.0f;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) {
            break;
        }
        heights.push_back(value);
        at = next;
    }
    g_sink = g_sink + heights.size();
}

// A floor for the text phase: the file read in one go, then one tight loop
// over short decimals (digits, an optional point and digits), each made exact
// with one division by a power of ten. It handles only what this file holds.
void tight_loop_case(const std::string& path) {
    const bench::FileBytes text = bench::read_text(path.c_str());
    if (text.size == 0) {
        return;
    }
    const std::size_t got = text.size;
    static constexpr float powers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
    const char* at = std::strchr(text.data.get(), '\n') + 1;
    std::vector<float> heights;
    heights.reserve(static_cast<std::size_t>(got / 4));
    for (;;) {
        while (*at == ' ' || *at == '\n') {
            ++at;
        }
        if (*at < '0' || *at > '9') {
            break;
        }
        std::uint32_t digits = 0;
        int decimals = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            digits = digits * 10u + std::uint32_t(*at - '0');
        }
        if (*at == '.') {
            for (++at; *at >= '0' && *at <= '9'; ++at, ++decimals) {
                digits = digits * 10u + std::uint32_t(*at - '0');
            }
        }
        heights.push_back(static_cast<float>(digits) / powers[decimals]);
    }
    g_sink = g_sink + heights.size();
}

void read_bmp_case(const std::string& path) {
    Primitives::HeightMap map = fresh_map();
    Primitives::read_BMP(path, &map);
    g_sink = g_sink + map.heights.size() + map.bounds_max.y;
}

// The floor: one fread of the file, the greatest sample, the vertex array.
void floor_case(const std::string& path, std::uint32_t n) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    const std::size_t size = 54u + static_cast<std::size_t>(n) * n * 3u;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    const std::size_t got = std::fread(bytes.get(), 1, size, file);
    std::fclose(file);
    if (got != size) {
        return;
    }
    const std::uint8_t* pixels = bytes.get() + 54;
    std::uint8_t top = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * n; ++k) {
        top = std::max(top, pixels[3 * k]);
    }
    const auto vertices = bench::build_vertices(n, n, static_cast<float>(top), [pixels](std::size_t k) {
        return static_cast<float>(pixels[3 * k]);
    });
    g_sink = g_sink + vertices.back().first.y;
}

// The mesh phase: the replica vertex array over a height map already read,
// in fresh storage (optionally advised to use huge pages).
void mesh_replica_case(const Primitives::HeightMap& map, bool huge_pages = false) {
    const auto vertices = bench::build_vertices(
        map.rows, map.columns, map.bounds_max.y, [&map](std::size_t k) { return map.heights[k]; }, huge_pages);
    g_sink = g_sink + vertices.back().first.y;
}

// The same replica writing into storage whose pages were touched by an
// earlier build: its compute and memory traffic without the page faults of
// fresh storage.
void mesh_prefaulted_case(const Primitives::HeightMap& map, std::vector<Primitives::VertexPair>* storage) {
    const glm::vec4 rise = bench::high_colour - bench::low_colour;
    const float half_width = (static_cast<float>(map.columns) - 1.0f) * terrain_grid_step * 0.5f;
    const float half_depth = (static_cast<float>(map.rows) - 1.0f) * terrain_grid_step * 0.5f;
    storage->clear();
    std::size_t k = 0;
    for (std::uint32_t j = 0; j < map.rows; ++j) {
        const float z = terrain_grid_step * static_cast<float>(j) - half_depth;
        for (std::uint32_t i = 0; i < map.columns; ++i, ++k) {
            const float h = map.heights[k];
            storage->emplace_back(glm::vec4(terrain_grid_step * static_cast<float>(i) - half_width, h, z, 1.0f),
                                  bench::low_colour + (h / map.bounds_max.y) * rise);
        }
    }
    g_sink = g_sink + storage->back().first.y;
}

// Peak resident memory of one run of the case, in MiB, from a child process.
double peak_rss_mib(const std::function<void()>& body) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    if (child < 0) {
        return -1.0;
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Case {
    std::string name;
    std::function<void()> body;
    double bytes = 0.0; // bytes of file read, for MB/s
    std::vector<double> ms;
    double rss = 0.0;
};

double time_ms(const std::function<void()>& body) {
    const std::int64_t start = bench::now_ns();
    body();
    return static_cast<double>(bench::now_ns() - start) * 1e-6;
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5;
    std::uint32_t inline_n = 2048;
    std::uint32_t bmp_n = 4096;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strncmp(argv[i], "--inline=", 9) == 0) {
            inline_n = static_cast<std::uint32_t>(std::strtoul(argv[i] + 9, nullptr, 10));
        } else if (std::strncmp(argv[i], "--bmp=", 6) == 0) {
            bmp_n = static_cast<std::uint32_t>(std::strtoul(argv[i] + 6, nullptr, 10));
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        }
    }
    const Files files = make_files(inline_n, bmp_n);
    std::printf("== Loading: files in a temporary directory: inline %u x %u scene file %.1f MB, "
                "%u x %u BMP %.1f MB\n",
                inline_n, inline_n, files.inline_bytes * 1e-6, bmp_n, bmp_n, files.bmp_bytes * 1e-6);

    // The replica mesh cases need a height map; each builds its own in the
    // child, and the timed runs below use maps read once up front.
    Primitives::HeightMap inline_map = fresh_map();
    Primitives::HeightMap bmp_map = fresh_map();
    std::vector<Primitives::VertexPair> inline_storage;
    std::vector<Primitives::VertexPair> bmp_storage;
    std::vector<Case> cases = {
        {"inline: parse_SDL end to end", [&] { parse_sdl_case(files.inline_sdl); }, files.inline_bytes, {}, 0.0},
        {"inline: ifstream >> float", [&] { ifstream_case(files.inline_sdl); }, files.inline_bytes, {}, 0.0},
        {"inline: from_chars in memory", [&] { from_chars_case(files.inline_sdl); }, files.inline_bytes, {}, 0.0},
        {"inline: tight loop in memory", [&] { tight_loop_case(files.inline_sdl); }, files.inline_bytes, {}, 0.0},
        {"inline: mesh replica", [&] { mesh_replica_case(inline_map); }, 0.0, {}, 0.0},
        {"inline: mesh, pages touched", [&] { mesh_prefaulted_case(inline_map, &inline_storage); }, 0.0, {}, 0.0},
        {"inline: mesh replica, huge pages", [&] { mesh_replica_case(inline_map, true); }, 0.0, {}, 0.0},
        {"bmp: parse_SDL end to end", [&] { parse_sdl_case(files.bmp_sdl); }, files.bmp_bytes, {}, 0.0},
        {"bmp: read_BMP alone", [&] { read_bmp_case(files.bmp); }, files.bmp_bytes, {}, 0.0},
        {"bmp: mesh replica", [&] { mesh_replica_case(bmp_map); }, 0.0, {}, 0.0},
        {"bmp: mesh, pages touched", [&] { mesh_prefaulted_case(bmp_map, &bmp_storage); }, 0.0, {}, 0.0},
        {"bmp: mesh replica, huge pages", [&] { mesh_replica_case(bmp_map, true); }, 0.0, {}, 0.0},
        {"bmp: floor (fread + vertices)", [&] { floor_case(files.bmp, bmp_n); }, files.bmp_bytes, {}, 0.0},
    };

    // Peak memory first, while this process is still small.
    const double idle_rss = peak_rss_mib([] {});
    for (Case& c : cases) {
        if (c.name.find("pages") != std::string::npos) {
            c.rss = 0.0;
        } else if (c.name.find("mesh replica") != std::string::npos) {
            const bool is_inline = c.name.rfind("inline", 0) == 0;
            c.rss = peak_rss_mib([&] {
                Primitives::HeightMap map = fresh_map();
                std::vector<Primitives::Mesh> meshes;
                if (is_inline) {
                    Primitives::parse_SDL(files.inline_sdl.c_str(), &map, &meshes);
                    meshes.clear();
                    meshes.shrink_to_fit();
                } else {
                    Primitives::read_BMP(files.bmp, &map);
                }
                mesh_replica_case(map);
            });
        } else {
            c.rss = peak_rss_mib(c.body);
        }
    }

    {
        std::vector<Primitives::Mesh> meshes;
        Primitives::parse_SDL(files.inline_sdl.c_str(), &inline_map, &meshes);
    }
    Primitives::read_BMP(files.bmp, &bmp_map);
    inline_storage.reserve(inline_map.heights.size());
    bmp_storage.reserve(bmp_map.heights.size());
    mesh_prefaulted_case(inline_map, &inline_storage);
    mesh_prefaulted_case(bmp_map, &bmp_storage);
    for (int r = 0; r < reps; ++r) {
        for (Case& c : cases) {
            c.ms.push_back(time_ms(c.body));
        }
    }

    std::map<std::string, double> ms;
    std::map<std::string, double> rss;
    std::printf("\n%-34s %10s %10s %12s\n", "case", "median ms", "MB/s", "peak RSS MiB");
    for (const Case& c : cases) {
        const double m = bench::median(c.ms);
        ms[c.name] = m;
        rss[c.name] = c.rss;
        if (c.bytes > 0.0) {
            std::printf("%-34s %10.1f %10.1f %12.1f\n", c.name.c_str(), m, c.bytes * 1e-6 / (m * 1e-3), c.rss);
        } else {
            char rss_text[32] = "-";
            if (c.rss > 0.0) {
                std::snprintf(rss_text, sizeof rss_text, "%.1f", c.rss);
            }
            std::printf("%-34s %10.1f %10s %12s\n", c.name.c_str(), m, "-", rss_text);
        }
    }
    std::printf("(peak RSS of an idle child: %.1f MiB; RSS of mesh replicas includes reading the input)\n",
                idle_rss);

    const double vertex_mib = static_cast<double>(bmp_n) * bmp_n * sizeof(Primitives::VertexPair) / 1048576.0;
    const double inline_total = ms["inline: parse_SDL end to end"];
    const double inline_mesh = ms["inline: mesh replica"];
    const double bmp_total = ms["bmp: parse_SDL end to end"];
    const double bmp_read = ms["bmp: read_BMP alone"];
    const double bmp_floor = ms["bmp: floor (fread + vertices)"];
    std::printf("\n== Loading: phases and ratios\n");
    std::printf("inline: parse_SDL %.1f ms = text about %.1f ms + mesh about %.1f ms (replica; %.1f ms of it "
                "compute, the rest first-touch page faults)\n",
                inline_total, inline_total - inline_mesh, inline_mesh, ms["inline: mesh, pages touched"]);
    std::printf("inline: text phase alone about %.1f MB/s, %.2f x ifstream >> float\n",
                files.inline_bytes * 1e-6 / ((inline_total - inline_mesh) * 1e-3),
                ms["inline: ifstream >> float"] / (inline_total - inline_mesh));
    std::printf("inline: speed-up over ifstream >> float: %.2f x (target >= 10)\n",
                ms["inline: ifstream >> float"] / inline_total);
    std::printf("inline: end to end %.1f MB/s of text (target >= 300)\n",
                files.inline_bytes * 1e-6 / (inline_total * 1e-3));
    std::printf("bmp: parse_SDL %.1f ms = read %.1f ms (read_BMP) + mesh %.1f ms (difference; replica %.1f ms)\n",
                bmp_total, bmp_read, bmp_total - bmp_read, ms["bmp: mesh replica"]);
    std::printf("bmp: parse_SDL / floor = %.2f (target <= 2)\n", bmp_total / bmp_floor);
    std::printf("bmp: vertex array %.1f MiB; peak RSS parse_SDL %.1f MiB, floor %.1f MiB: "
                "parse_SDL - floor = %.1f MiB (a second vertex array would add about %.0f MiB)\n",
                vertex_mib, rss["bmp: parse_SDL end to end"], rss["bmp: floor (fread + vertices)"],
                rss["bmp: parse_SDL end to end"] - rss["bmp: floor (fread + vertices)"], vertex_mib);

    if (!keep) {
        std::remove(files.inline_sdl.c_str());
        std::remove(files.bmp_sdl.c_str());
        std::remove(files.bmp.c_str());
        rmdir(files.dir.c_str());
    } else {
        std::printf("files kept in %s\n", files.dir.c_str());
    }
    return 0;
}
