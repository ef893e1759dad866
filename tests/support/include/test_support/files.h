// Files and temporary folders for tests, fuzz targets and benchmarks. Paths
// are std::filesystem paths, names and strings UTF-8, on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes the bytes as the whole file, making its folders first. Throws
// std::runtime_error naming the path when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh folder under the system's temporary folder (TMPDIR where set),
// named prefix and a random number, removed with everything in it when the
// object ends: for the cases where a file on disk is the point (a path in a
// message, a missing file, an image record, the viewer's working folder).
class TempDir {
public:
    // Throws std::runtime_error when no folder can be made.
    explicit TempDir(const std::string& prefix = "quillmere-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 path of the named file in the folder; name "" gives the
    // folder with a trailing separator.
    std::string path_of(const std::string& name) const;
    // Writes the bytes to the named file in the folder; returns its path.
    std::string write(const std::string& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

} // namespace test_support
