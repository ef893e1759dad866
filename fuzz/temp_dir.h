// A private directory for the files a fuzz target writes, made on the first
// call and removed with everything in it when the process exits normally.
// libFuzzer ends a run with exit(); after a crash the directory is left to
// the caller's TMPDIR (scripts/fuzz.sh removes its own).
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz_checks {

inline std::string& temp_dir_path() {
    static std::string path;
    return path;
}

inline void remove_temp_dir() {
    const std::string& dir = temp_dir_path();
    if (dir.empty()) return;
    for (const char* name : {"image.bmp", "map.sdl"}) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// The path of a file called name inside the private directory.
inline std::string temp_file(const char* name) {
    std::string& dir = temp_dir_path();
    if (dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillmere-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::atexit(remove_temp_dir);
    }
    return dir + "/" + name;
}

} // namespace fuzz_checks
