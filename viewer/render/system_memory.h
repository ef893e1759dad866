// How much memory the system can still give the viewer.
#pragma once

#include <cstdint>

namespace GL {

// Bytes of memory available to a new allocation without swapping or
// failing, as the system estimates it; 0 when it cannot tell.
std::uint64_t available_memory_bytes();

} // namespace GL
