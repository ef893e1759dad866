/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged, and gives a test a folder
 * that lasts as long as its TempDir object. TempDir builds paths below that folder and writes
 * through write_file, so a name may include subfolders.
 */
#include "test_support/files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace test_support {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream failed too, so this check covers it as well as a failed
    // write.
    if (!file) {
        throw std::runtime_error("cannot write " + path.u8string());
    }
}

TempDir::TempDir(const std::string& prefix) {
    // create_directory makes the folder only when the name is free, so of
    // any processes that draw the same name just one gets it.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 names(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / (prefix + std::to_string(names()));
        // False means a folder of that name exists, so another number is drawn; other errors
        // throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory under " + base.u8string());
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which would end the
    // process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::path_of(const std::string& name) const {
    return (path_ / std::filesystem::u8path(name)).u8string();
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
    const std::filesystem::path file = path_ / std::filesystem::u8path(name);
    write_file(file, content);
    return file.u8string();
}

} // namespace test_support
