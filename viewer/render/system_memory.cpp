#include "render/system_memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#include <string>
#endif

namespace GL {

std::uint64_t available_memory_bytes() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    // NOTE: the commit charge a process may still take, not the free RAM:
    // that is what an allocation fails against on Windows.
    return GlobalMemoryStatusEx(&status) ? std::uint64_t(status.ullAvailPageFile) : 0;
#else
    // Linux estimates it in MemAvailable (kB): free memory and what the page
    // cache can give back.
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> name >> kilobytes >> unit) {
        if (name == "MemAvailable:") return kilobytes * 1024;
    }
    return 0;
#endif
}

} // namespace GL
