/*
 * Turns a path into the file's bytes or a reason why not, and makes text fit to show in a message.
 * read_regular_file empties both outputs and hands over to the platform's read_file, which checks
 * that the name is a regular file, sizes content to the reported size and fills it in pieces. Both
 * versions trim content to the bytes that arrived and empty it when a read fails. The small
 * helpers write the problem and yield the unusable result in one step.
 */
#include "primitives/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Primitives {

namespace {

// How often a read reports its progress.
constexpr std::size_t progress_bytes = std::size_t(256) << 10;
// One read call at most; a file is read in such pieces, so that its progress
// is told while a slow disk or network delivers it.
constexpr std::size_t piece_bytes = std::size_t(1) << 20;

FileRead cannot_read(std::string* problem, const std::string& reason) {
    *problem = "cannot be read: " + reason;
    return FileRead::unusable;
}

FileRead too_large(std::string* problem, std::size_t size) {
    *problem = "cannot be read: its " + std::to_string(size) + " bytes do not fit in memory";
    return FileRead::unusable;
}

// Sizes the content for the whole file; false when the memory cannot hold it.
bool room_for(std::size_t size, std::string* content) {
    // resize throws length_error for a size beyond what a string can ever hold and bad_alloc when
    // the allocation fails; either way content keeps its old value, here empty.
    try {
        content->resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

FileRead not_regular(std::string* problem, const char* kind) {
    *problem = std::string("is ") + kind + ", not a regular file";
    return FileRead::unusable;
}

#ifndef _WIN32

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Closes the descriptor when the read is left.
struct Descriptor {
    int value = -1;
    ~Descriptor() {
        // A failed open leaves a negative value, which must not be closed. As a destructor this
        // also runs when progress throws out of the read.
        if (value >= 0) close(value);
    }
};

FileRead read_file(const std::string& path, std::string* content, std::string* problem,
                   const std::function<void(double)>& progress) {
    // NOTE: opened without blocking, then asked what it is: a FIFO would
    // otherwise block the open until a writer came, and a name checked
    // before opening could meanwhile be replaced.
    Descriptor file;
    file.value = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.value < 0) {
        if (errno == ENOENT) return FileRead::missing;
        return cannot_read(problem, std::strerror(errno));
    }
    struct stat status {};
    if (fstat(file.value, &status) != 0) return cannot_read(problem, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return not_regular(problem, kind_of(status.st_mode));
    // Only the open had to be non-blocking; the other status flags are kept as they are.
    const int flags = fcntl(file.value, F_GETFL);
    if (flags < 0 || fcntl(file.value, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return cannot_read(problem, std::strerror(errno));
    }

    const auto size = static_cast<std::size_t>(status.st_size);
    if (!room_for(size, content)) return too_large(problem, size);
    std::size_t done = 0;
    // Starting at 0 makes the first piece report. With reads of 64 KiB, that report sets the next
    // one at 320 KiB, which the fifth read reaches. An empty file never enters the loop, so the
    // share is never divided by 0.
    std::size_t next_report = 0;
    while (done < size) {
        const ssize_t got = read(file.value, &(*content)[done], std::min(piece_bytes, size - done));
        // A signal interrupted the call before any byte came; done has not moved, so the same
        // piece is asked for again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // content already has its full size and perhaps some pieces, but must be empty unless
            // the file was read.
            content->clear();
            return cannot_read(problem, std::strerror(errno));
        }
        if (got == 0) break; // the file shrank while it was read: what it holds now
        done += std::size_t(got);
        if (progress && done >= next_report) {
            next_report = done + progress_bytes;
            progress(double(done) / double(size));
        }
    }
    // Drops the zero bytes that room_for put past the last byte read.
    content->resize(done);
    return FileRead::read;
}

#else

FileRead read_file(const std::string& path, std::string* content, std::string* problem,
                   const std::function<void(double)>& progress) {
    // NOTE: a narrow path would be read in the ANSI code page: decode the
    // UTF-8 name first.
    std::filesystem::path name;
    try {
        name = std::filesystem::u8path(path);
    } catch (const std::system_error&) {
        // A name that is not valid UTF-8 cannot be decoded, and counts as no file.
        return FileRead::missing;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(name, error);
    // Tested before error, which may be set as well for a name that is not there.
    if (status.type() == std::filesystem::file_type::not_found) return FileRead::missing;
    if (error) return cannot_read(problem, error.message());
    if (status.type() == std::filesystem::file_type::directory) return not_regular(problem, "a directory");
    if (status.type() != std::filesystem::file_type::regular) return not_regular(problem, "a special file");
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(name, error));
    if (error) return cannot_read(problem, error.message());
    std::FILE* file = _wfopen(name.c_str(), L"rb");
    if (file == nullptr) return cannot_read(problem, std::strerror(errno));
    if (!room_for(size, content)) {
        std::fclose(file);
        return too_large(problem, size);
    }
    std::size_t done = 0;
    std::size_t next_report = 0;
    while (done < size) {
        const std::size_t got = std::fread(&(*content)[done], 1, std::min(piece_bytes, size - done), file);
        if (got == 0) break;
        done += got;
        if (progress && done >= next_report) {
            next_report = done + progress_bytes;
            progress(double(done) / double(size));
        }
    }
    // fread gives 0 both at the end of the file and on failure, so ferror tells them apart, and
    // must do so before fclose ends the stream.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        content->clear();
        return cannot_read(problem, "a read error");
    }
    content->resize(done);
    return FileRead::read;
}

#endif

} // namespace

std::string shown_text(std::string_view text, std::size_t max_shown) {
    std::string shown;
    const std::size_t kept = std::min(text.size(), max_shown);
    for (std::size_t i = 0; i < kept; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte;
        // unsigned, the bytes of UTF-8 letters go through unchanged.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char hex[] = "0123456789abcdef";
            shown += "\\x";
            // High half first: a newline, 0x0a, gives 0 and then a. max_shown counts bytes of the
            // input, so 256 control bytes show as 1024 characters.
            shown += hex[byte >> 4];
            shown += hex[byte & 0xF];
        } else {
            shown += text[i];
        }
    }
    if (kept < text.size()) shown += "...(cut)";
    return shown;
}

FileRead read_regular_file(const std::string& path, std::string* content, std::string* problem,
                           const std::function<void(double)>& progress) {
    content->clear();
    problem->clear();
    // The system calls take a path up to its first NUL, so a longer name would open whatever file
    // its beginning names.
    if (path.find('\0') != std::string::npos) return FileRead::missing;
    return read_file(path, content, problem, progress);
}

} // namespace Primitives
