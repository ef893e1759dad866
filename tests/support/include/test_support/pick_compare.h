// The picker against the serial walk on one segment, and the running sums of
// many such comparisons. Header-only: its users link quillmere_core.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pick/pick.h"
#include "primitives/Primitives.h"
#include "test_support/serial_walk.h"

namespace pick_reference {

// The segment in hexadecimal floats, to replay a difference.
inline std::string describe(const Primitives::Ray& segment) {
    char text[256];
    std::snprintf(text, sizeof text, "origin (%a, %a, %a) direction (%a, %a, %a)", double(segment.origin.x),
                  double(segment.origin.y), double(segment.origin.z), double(segment.direction.x),
                  double(segment.direction.y), double(segment.direction.z));
    return text;
}

inline bool same(const PickResult& a, const PickResult& b) {
    return a.met_terrain == b.met_terrain && a.triangle == b.triangle && (!a.met_terrain || a.cell == b.cell);
}

inline std::string describe(const PickResult& r) {
    if (!r.met_terrain) return "nothing met";
    return "cell (" + std::to_string(r.cell.x) + ", " + std::to_string(r.cell.y) + ") triangle " +
           std::to_string(int(r.triangle));
}

// Running sums of a differential comparison over many segments.
struct Tally {
    std::uint64_t rays = 0;
    std::uint64_t met = 0;
    std::uint64_t passes = 0;
    std::uint64_t lookups = 0;
    std::uint64_t serial_passes = 0;
    std::uint64_t marched_passes = 0;
    std::uint64_t vertex_returns = 0; // rays whose serial walk came back to a vertex
    std::uint64_t differences = 0;
};

// pick_along with the given engines against the serial walk on one segment,
// counted into the tally. Returns "" when both give the same result (whether
// a cell is met, the cell, the triangle) after the same passes, otherwise
// what differs.
inline std::string compare_walks(const Primitives::HeightMap& map, const Primitives::Ray& segment, Tally* tally,
                                 PickEngines engines = PickEngines::all) {
    SerialTrace trace;
    const PickResult expected = serial_pick_along(map, segment, &trace);
    WalkCounts counts;
    const PickResult actual = pick_along(map, segment, &counts, nullptr, engines);
    ++tally->rays;
    tally->met += expected.met_terrain ? 1 : 0;
    tally->passes += counts.passes;
    tally->lookups += counts.lookups;
    tally->serial_passes += counts.serial_passes;
    tally->marched_passes += counts.marched_passes;
    tally->vertex_returns += trace.vertex_returns > 0 ? 1 : 0;
    if (same(actual, expected) && counts.passes == trace.passes) {
        return "";
    }
    ++tally->differences;
    return describe(segment) + ": serial walk " + describe(expected) + " after " + std::to_string(trace.passes) +
           " passes, pick_along " + describe(actual) + " after " + std::to_string(counts.passes);
}

} // namespace pick_reference
