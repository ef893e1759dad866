#include "pick/large_pages.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace picking {

void place_on_large_pages(std::vector<float>* heights) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bytes = heights->size() * sizeof(float);
    if (bytes < large_pages_threshold) return;
    constexpr std::uintptr_t page = std::uintptr_t(2) << 20;
    // Reserved, not yet touched: the request holds for the pages the copy
    // then faults in. Only whole 2 MiB pages inside the storage can be large.
    std::vector<float> fresh;
    try {
        fresh.reserve(heights->size());
    } catch (const std::bad_alloc&) {
        // No room for a second copy: the heights stay where they are.
        return;
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(fresh.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + bytes) & ~(page - 1);
    if (last <= first) return;
    // Advice the kernel may ignore (no such pages, or the feature off);
    // either way the copy below is the same heights.
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) != 0) return;
    fresh.assign(heights->begin(), heights->end());
    heights->swap(fresh);
#else
    (void)heights;
#endif
}

} // namespace picking
