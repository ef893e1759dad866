// Start-up checks that turn a false flag or a failed GL status into an
// exception. No GL header is needed: the GL calls come in as arguments, so a
// test can hand in stand-ins.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "gl_values.h"

namespace GL {

// Throws std::runtime_error with the text when the flag is false.
inline void check(bool ok, const char* text) {
    if (!ok) {
        throw std::runtime_error(text);
    }
}

// Throws std::runtime_error with the object's information log when its
// status (compile_status or link_status) is false. A log the driver reports
// as empty gives a fixed text that names the failed step instead.
template <typename GetParameter, typename GetInfoLog>
void check(std::uint32_t object, std::uint32_t status_query, GetParameter get_parameter,
           GetInfoLog get_info_log) {
    int status = 0;
    get_parameter(object, status_query, &status);
    if (status != 0) {
        return;
    }
    int length = 0;
    get_parameter(object, info_log_length, &length);
    if (length <= 0) {
        throw std::runtime_error(status_query == link_status
                                     ? "Program link failed with an empty information log"
                                     : "Shader compilation failed with an empty information log");
    }
    std::unique_ptr<char[]> log(new char[static_cast<std::size_t>(length)]());
    get_info_log(object, length, nullptr, log.get());
    // NOTE: a driver may fill the buffer without its terminating zero; read no
    // further than the length it gave.
    char* const end = std::find(log.get(), log.get() + length, '\0');
    throw std::runtime_error(std::string(log.get(), end));
}

} // namespace GL
