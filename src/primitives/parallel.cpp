/*
 * Hands out job indices from one shared atomic counter, so a thread that finishes early takes the
 * next index and uneven jobs balance themselves.
 */
#include "primitives/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace Primitives {

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t k = next++; k < count; k = next++) job(k);
    };
    // The calling thread works too, hence one helper fewer: 3 jobs on 8 processors start 2. For a
    // count of 0 nothing is subtracted, as the unsigned 0 - 1 would wrap.
    const std::size_t helpers = std::min<std::size_t>(usable_processors(), count) - (count > 0 ? 1 : 0);
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads still run every job.
    }
    work();
    for (std::thread& thread : threads) thread.join();
}

} // namespace Primitives
