// Reading the files the program is given: the scene file, the images it
// names and the shader sources. Each must be a regular file; it is read in
// one piece, never past the size the system reports for it, so that a FIFO,
// a device or a file that grows cannot stall or flood the program.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace Primitives {

// A name or a token from a file, as a message shows it: control bytes
// escaped (\x0a), so that nothing reaches the terminal as an escape
// sequence, and cut after max_shown bytes, marked "...(cut)".
std::string shown_text(std::string_view text, std::size_t max_shown = 256);

// What reading a file came to.
enum class FileRead {
    read,      // content holds the file
    missing,   // no file has that name (nor does a path holding a NUL)
    unusable,  // something is there that is not a regular file, or it cannot be read
};

// Reads the whole regular file named by a UTF-8 path into content (empty
// unless read). For an unusable file, problem receives why, to follow the
// path in a message: "is a FIFO, not a regular file", "cannot be read:
// Permission denied". With progress, reports the share read now and then;
// whatever it throws ends the read.
FileRead read_regular_file(const std::string& path, std::string* content, std::string* problem,
                           const std::function<void(double)>& progress = nullptr);

} // namespace Primitives
