// Helpers shared by the terrain reader tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "primitives/Primitives.h"

namespace test_support {

// Every field of the two maps, heights included.
inline void expect_map_eq(const Primitives::HeightMap& actual, const Primitives::HeightMap& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.heights, expected.heights);
    EXPECT_EQ(actual.bounds_min, expected.bounds_min);
    EXPECT_EQ(actual.bounds_max, expected.bounds_max);
    EXPECT_EQ(actual.scale, expected.scale);
}

// Runs the call and expects std::invalid_argument with exactly this message.
template <typename Call>
void expect_invalid_argument(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected \"" << message << "\"";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, message \"" << e.what() << "\"";
    }
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test: for the cases where a file on disk
// is the point (a path in a message, a missing file, an image record).
class TempDir {
public:
    TempDir() {
        // create_directory makes the directory only when the name is free, so
        // of any processes that draw the same name just one gets it.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 names(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = base / ("quillmere-test-" + std::to_string(names()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary directory under " + base.string());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes the bytes to the named file in the directory; returns its path.
    // Names and paths are UTF-8, as the readers take them.
    std::string write(const std::string& name, std::string_view content) const {
        const std::filesystem::path file = path_ / std::filesystem::u8path(name);
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + file.u8string());
        }
        return file.u8string();
    }
    std::string path_of(const std::string& name) const {
        return (path_ / std::filesystem::u8path(name)).u8string();
    }

private:
    std::filesystem::path path_;
};

} // namespace test_support
