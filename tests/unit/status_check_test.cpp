// The start-up status checks that turn a failed compile or link, or a false
// flag, into an exception; the GL calls are stand-ins.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "render/status_check.h"

namespace {

// Stand-ins for glGet*iv and glGet*InfoLog over one object whose status and
// log the test sets. The log is copied without its terminating zero when
// terminated is false, as a careless driver might.
struct FakeObject {
    int status = 0;
    std::string log;
    bool terminated = true;
    int reported_length() const {
        return log.empty() ? 0 : static_cast<int>(log.size()) + (terminated ? 1 : 0);
    }
    int log_reads = 0;
};

std::string failure_text(FakeObject* object, std::uint32_t status_query) {
    auto get_parameter = [object, status_query](std::uint32_t, std::uint32_t query, int* out) {
        *out = query == status_query ? object->status
               : query == GL::info_log_length ? object->reported_length()
                                              : -1;
    };
    auto get_info_log = [object](std::uint32_t, int size, int* written, char* buffer) {
        ++object->log_reads;
        EXPECT_EQ(written, nullptr);
        const std::size_t n = std::min(static_cast<std::size_t>(size), object->log.size() + 1);
        std::memcpy(buffer, object->log.c_str(), object->terminated ? n : object->log.size());
    };
    try {
        GL::check(7u, status_query, get_parameter, get_info_log);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

TEST(StatusCheck, ThrowsTheDriversLogExactlyWhenTheStatusIsFalse) {
    // Plain text in the table, the fake built from it in the loop: an array
    // of records holding strings draws a false -Wmaybe-uninitialized from
    // GCC 12 at -O3 for their destruction.
    struct Case {
        const char* name;
        std::uint32_t query;
        const char* log;
        bool terminated; // the driver writes the log's terminating zero
        const char* expected;
    };
    const char* const log = "0:3(19): error: `undeclared_xyz' undeclared\n";
    const Case cases[] = {
        {"compile error", GL::compile_status, log, true, log},
        {"link error", GL::link_status, "error: no main\n", true, "error: no main\n"},
        // Read no further than the reported length: the buffer is exactly
        // that long, and an overread shows up under AddressSanitizer.
        {"log without its zero", GL::compile_status, "abc", false, "abc"},
        {"empty compile log", GL::compile_status, "", true,
         "Shader compilation failed with an empty information log"},
        {"empty link log", GL::link_status, "", true,
         "Program link failed with an empty information log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObject object{0, c.log, c.terminated};
        EXPECT_EQ(failure_text(&object, c.query), c.expected);
        EXPECT_EQ(object.log_reads, *c.log == '\0' ? 0 : 1);
    }
}

TEST(StatusCheck, ReturnsWithoutReadingTheLogWhenTheStatusIsTrue) {
    FakeObject object{1, "warning: something harmless", true};
    EXPECT_EQ(failure_text(&object, GL::compile_status), "no exception");
    EXPECT_EQ(object.log_reads, 0);
}

TEST(StatusCheck, FlagCheckThrowsItsTextOnlyWhenFalse) {
    EXPECT_NO_THROW(GL::check(true, "Failed to create window"));
    try {
        GL::check(false, "Failed to create window");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to create window");
    }
}

} // namespace
