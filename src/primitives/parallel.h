// Work shared out over the processors, for the passes of a load over every
// sample of a large terrain.
#pragma once

#include <cstddef>
#include <functional>

namespace Primitives {

// The processors this process may run on (its affinity, where the system
// tells it), at least 1.
unsigned usable_processors();

// Runs job(0) .. job(count - 1), each once, on up to usable_processors()
// threads, this one among them; returns when all have run. A single job, or
// a single processor, runs here alone. Jobs must not throw.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& job);

} // namespace Primitives
