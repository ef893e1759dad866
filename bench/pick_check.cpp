// The pick check: the picker's walk (pick_along) against the plain serial
// walk that defines it, on every family of segments over every terrain of the
// differential check, with many rays each. Prints one line per terrain and
// family and the total of differences; exits 1 if there is any.
//
// Usage: bench_pick_check [--rays=N] [--engines=E]
//   N: rays per terrain and family, default 60000
//   E: the engines the picker may use: all (default), serial_pass,
//      plain_passes or march_at_once
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_support/pick_compare.h"
#include "test_support/pick_rays.h"
#include "test_support/pick_terrains.h"

namespace {

using pick_reference::Tally;

// Both walks run inside compare_walks, which gets the tally to update and returns a text that is
// empty when they agree. The messages come out above the row naming their terrain and family,
// because main prints that row only after its rays are done.
void compare(const Primitives::HeightMap& map, const Primitives::Ray& segment, PickEngines engines, Tally* tally) {
    const std::string difference = pick_reference::compare_walks(map, segment, tally, engines);
    // The limit goes by the tally passed in, and main starts a new one for each row, so one bad
    // family cannot use up the messages of the next.
    if (!difference.empty() && tally->differences <= 5) {
        std::printf("  DIFFERENCE %s\n", difference.c_str());
    }
}

void print(const char* terrain, const char* family, const Tally& t) {
    // A row may hold no rays, for instance when the 2-cycle search finds none; dividing by 1 then
    // prints zeros instead of NaN.
    const double rays = t.rays > 0 ? double(t.rays) : 1.0;
    // Met is a share and passes and lookups are means per ray, while the last four columns are
    // plain counts: 45 met of 60 rays prints 75.0%.
    std::printf("%-46s %-52s %9" PRIu64 " %6.1f%% %8.1f %8.1f %9" PRIu64 " %9" PRIu64 " %8" PRIu64 " %6" PRIu64 "\n",
                terrain, family, t.rays, 100.0 * double(t.met) / rays, double(t.passes) / rays,
                double(t.lookups) / rays, t.serial_passes, t.marched_passes, t.vertex_returns, t.differences);
}

// Sums raw counts, not the rows' averages, so the final row weights each ray equally though rows
// differ in size. A counter left out here would be missing from the final row, and the exit code
// rests on the summed differences.
void add(Tally* total, const Tally& t) {
    total->rays += t.rays;
    total->met += t.met;
    total->passes += t.passes;
    total->lookups += t.lookups;
    total->serial_passes += t.serial_passes;
    total->marched_passes += t.marched_passes;
    total->vertex_returns += t.vertex_returns;
    total->differences += t.differences;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t rays = 60000;
    PickEngines engines = PickEngines::all;
    const char* engines_name = "all";
    const struct {
        const char* name;
        PickEngines engines;
    } choices[] = {{"all", PickEngines::all},
                   {"serial_pass", PickEngines::serial_pass},
                   {"plain_passes", PickEngines::plain_passes},
                   {"march_at_once", PickEngines::march_at_once}};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rays=", 7) == 0) {
            rays = std::strtoul(argv[i] + 7, nullptr, 10);
            // Skips the engine lookup, which would leave known false and end in the usage message.
            continue;
        }
        bool known = false;
        for (const auto& choice : choices) {
            // The name after the 10-character prefix must match in full, so --engines=serial is
            // refused.
            if (std::strncmp(argv[i], "--engines=", 10) == 0 && std::strcmp(argv[i] + 10, choice.name) == 0) {
                engines = choice.engines;
                engines_name = choice.name;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "usage: %s [--rays=N] [--engines=all|serial_pass|plain_passes|march_at_once]\n",
                         argv[0]);
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<pick_reference::Terrain> terrains = pick_reference::check_terrains(1024);
    const std::vector<pick_reference::Family> families = pick_reference::check_families();
    std::printf("== Pick check: pick_along (engines: %s) against the serial walk (same cell, triangle, cell "
                "written, passes)\n",
                engines_name);
    // The widths repeat those in print: met takes 7 here because print uses 6 for the number and 1
    // for the percent sign.
    std::printf("%-46s %-52s %9s %7s %8s %8s %9s %9s %8s %6s\n", "terrain", "family", "rays", "met", "passes",
                "lookups", "serial", "marched", "2-cycle", "diff");
    std::printf("%-46s %-52s %9s %7s %8s %8s %9s %9s %8s %6s\n", "", "", "", "", "per ray", "per ray", "passes",
                "passes", "rays", "");
    Tally total;
    // Counts up once per row, 2-cycle rows included, from a fixed start. With 3 families the
    // second terrain begins at seed 5, so adding a family shifts the seeds of later terrains.
    std::uint64_t seed = 1;
    for (const pick_reference::Terrain& terrain : terrains) {
        for (const pick_reference::Family& family : families) {
            pick_reference::Random random(seed++);
            Tally tally;
            for (std::size_t k = 0; k < rays; ++k) {
                compare(terrain.map, family.make(terrain.map, random), engines, &tally);
            }
            print(terrain.name.c_str(), family.name, tally);
            add(&total, tally);
        }
        // The 2-cycles: about one vertex-aimed ray in a thousand; search for
        // a share of the rays' count.
        pick_reference::Random random(seed++);
        Tally tally;
        // With the default 60000 rays the two limits are 3000 and 600000.
        for (const Primitives::Ray& segment :
             pick_reference::vertex_two_cycles(terrain.map, random, rays / 20, rays * 10)) {
            compare(terrain.map, segment, engines, &tally);
        }
        print(terrain.name.c_str(), "vertex 2-cycles (found by search)", tally);
        add(&total, tally);
        // Shows each finished terrain during a long run even when the output goes to a pipe or
        // file.
        std::fflush(stdout);
    }
    print("all terrains", "all families", total);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pick check: %" PRIu64 " rays, %" PRIu64 " differences (%.0f s)\n", total.rays, total.differences,
                seconds);
    return total.differences == 0 ? 0 : 1;
}
