// Height storage the picker's lookups reach through few address translations.
#pragma once

#include <cstddef>
#include <vector>

namespace picking {

// Moves heights of at least large_pages_threshold bytes into fresh storage
// that the system backs with 2 MiB pages where it offers them (Linux with
// transparent huge pages on request); elsewhere, or for fewer heights,
// leaves them as they are. The values and their order never change; only
// where they live may. A pick on a large terrain reads a few samples far
// apart, and with 4 KiB pages nearly every such read also misses the
// processor's address cache.
void place_on_large_pages(std::vector<float>* heights);

constexpr std::size_t large_pages_threshold = std::size_t(8) << 20;

} // namespace picking
