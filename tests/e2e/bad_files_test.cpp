// The real viewer handed bad files: whatever lies at data/map.sdl, and
// whatever BMP image it names. Each case either runs (the window opens, clicks
// pick, Escape closes it and the process exits 0 with nothing on standard
// error) or ends through the designed failure path (the uncaught exception's
// message, naming the file, on standard error, then SIGABRT; exit code 3 for
// the Windows build). Never a crash, a sanitizer report, a hang or a silent
// exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support/bmp.h"

namespace {

enum class Expect {
    runs,   // opens its window and closes cleanly with Escape
    fails,  // ends as an uncaught exception does, its message on standard error
    either, // garbage: whichever of the two the reader's rules give
};

struct BadFile {
    const char* name;
    e2e::ViewerSetup setup;
    Expect expect;
    std::string message; // for a failure: must appear on standard error
};

e2e::ViewerSetup scene(const std::string& text) {
    e2e::ViewerSetup setup;
    setup.map_sdl = text;
    return setup;
}

const char* const image_path = "data/hills.bmp";

// A scene whose only record takes its heights from data/hills.bmp, which holds
// the given bytes.
e2e::ViewerSetup image(const std::string& bytes) {
    e2e::ViewerSetup setup = scene(std::string("t ") + image_path + " 0 0 1 1 1 0 0 1\n");
    setup.files = {{image_path, bytes}};
    return setup;
}

using test_support::Bmp;

// A BMP file: a good 4 x 4 24-bit image with the change made to its fields,
// then pixel_bytes bytes of a ramp (-1: width * height * bits / 8 of them),
// then nothing else.
template <typename Change>
std::string bmp(Change change, std::int64_t pixel_bytes = -1) {
    Bmp fields;
    fields.width = 4;
    fields.height = 4;
    change(fields);
    const std::int64_t count = pixel_bytes >= 0 ? pixel_bytes
                                                : std::int64_t(fields.width) * fields.height *
                                                      (fields.bits_per_pixel / 8);
    for (std::int64_t i = 0; i < count; ++i) fields.body += static_cast<char>((7 * i + 40) % 251);
    return test_support::bmp_bytes(fields);
}

// The good image itself.
void as_is(Bmp&) {}

// A scene whose data/hills.bmp ImageMagick writes as a user would, with
// `convert in.png <to_bmp...>`, from a grey picture of the given size whose
// heights, 0 to 30, keep the terrain under the start camera.
e2e::ViewerSetup written_by_imagemagick(const char* size, const std::vector<std::string>& to_bmp) {
    e2e::ViewerSetup setup = image("");
    setup.files.clear();
    std::vector<std::string> convert = {"convert", "in.png"};
    convert.insert(convert.end(), to_bmp.begin(), to_bmp.end());
    setup.commands = {{"convert", "-size", size, "-depth", "8", "gradient:gray(30)-black", "in.png"},
                      convert};
    return setup;
}

std::string garbage(std::size_t size, unsigned multiplier, unsigned offset) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * multiplier + offset) % 256);
    return bytes;
}

// Bytes of every value but the record tags, in lines: no record is read.
std::string garbage_without_records() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        if (c == 'h' || c == 't') continue;
        bytes += c;
        if (i % 16 == 15) bytes += "\n";
    }
    return bytes;
}

void check(const BadFile& c) {
    SCOPED_TRACE(c.name);
    e2e::Viewer viewer(c.setup);
    // The window opens before the scene file is read, so a start-up that
    // fails may show a window too. Escape during the load would end it
    // before a bad record is reached, so clicks and then Escape go only to a
    // viewer whose frame loop runs (its title shows a frame time): it picks
    // and then closes with exit status 0; one that fails its start-up ends
    // on SIGABRT first.
    bool shown = viewer.wait_for_window();
    shown = shown && e2e::Viewer::wait_until(
                         [&viewer] { return !viewer.running() || e2e::shows_frame_time(viewer.title()); },
                         e2e::start_deadline) &&
            viewer.running();
    if (shown) {
        const int clicks[][2] = {{512, 300}, {0, 0}, {1023, 599}, {200, 400}};
        for (const auto& click : clicks) viewer.click(click[0], click[1]);
        viewer.tap_key(XK_Escape);
    }
    const e2e::ExitStatus status = viewer.wait_for_exit(e2e::start_deadline);
    ASSERT_TRUE(status.ended) << "still running: a hang at start-up or a frame loop that "
                                 "does not handle Escape";
    const std::string errors = viewer.stderr_text();
    if (shown && status.succeeded()) {
        EXPECT_NE(c.expect, Expect::fails) << "the viewer ran; expected it to fail with: " << c.message;
        EXPECT_EQ(errors, "");
        return;
    }

    EXPECT_NE(c.expect, Expect::runs) << "the viewer did not run and close: " << status.describe()
                                      << "\nstandard error: " << errors;
    // An uncaught exception ends the process through std::terminate; any
    // other end is a crash or a silent exit.
    EXPECT_TRUE(e2e::ended_by_uncaught_exception(status, viewer.windows_build()))
        << status.describe() << "\nstandard error: " << errors;
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    if (c.expect == Expect::fails) {
        EXPECT_NE(errors.find(c.message), std::string::npos) << "standard error: " << errors;
    } else {
        const bool names_a_file = errors.find("data/map.sdl") != std::string::npos ||
                                  errors.find(" BMP file") != std::string::npos;
        EXPECT_TRUE(names_a_file) << "standard error: " << errors;
    }
}

TEST(BadSceneFiles, EachRunsAndClosesOrEndsWithItsMessage) {
    const std::string record = "h 2 2 0 0 1 1 1 0 0 1\n";
    e2e::ViewerSetup no_file = scene("");
    no_file.write_map = false;
    e2e::ViewerSetup directory = no_file;
    directory.files = {{"data/map.sdl/inside", "h 2 2 0 0 1 1 1 0 0 1\n1 2\n3 4\n"}};
    const std::string readme = "h 3 4  0.05 0.25 0.1 1  0.9 0.85 0.6 1\n0 2 3 1\n2 6 8 3\n1 3 4 2\n";
    std::string utf16;
    for (const char c : readme) utf16 += std::string(1, c) + '\0';
    std::string empty_records;
    for (int i = 0; i < 200000; ++i) empty_records += "h\n";

    const BadFile cases[] = {
        {"empty file", scene(""), Expect::runs, ""},
        {"no file at all", no_file, Expect::runs, ""},
        {"a directory where the file should be", directory, Expect::fails,
         "data/map.sdl is a directory, not a regular file"},
        {"the README's example saved with a UTF-8 mark", scene("\xEF\xBB\xBF" + readme), Expect::runs, ""},
        {"the same in UTF-16 without a mark", scene(utf16), Expect::fails,
         "data/map.sdl:1: the text is UTF-16: save it as UTF-8"},
        {"a NUL inside the counts", scene(std::string("h 3\0 4 0 0 1 1 1 0 0 1\n1 2 3 4\n", 31) + "1 2 3 4\n1 2 3 4\n"),
         Expect::fails, "data/map.sdl:1: the record line holds a NUL byte"},
        {"200000 empty records: no GL objects for them", scene(empty_records), Expect::runs, ""},
        {"comment lines only", scene("# nothing here\n; nor here\n\n   \n"), Expect::runs, ""},
        {"binary garbage without a record tag", scene(garbage_without_records()), Expect::runs, ""},
        {"1 x 5 terrain", scene("h 1 5 0 0 1 1 1 0 0 1\n1 2 3 4 5\n"), Expect::runs, ""},
        {"5 x 1 terrain", scene("h 5 1 0 0 1 1 1 0 0 1\n1\n2\n3\n4\n5\n"), Expect::runs, ""},
        {"0 x 0 record", scene("h 0 0\n"), Expect::runs, ""},
        {"record whose counts do not read", scene("hello\nhills\n"), Expect::runs, ""},
        {"4294967295 rows of no columns", scene("h 4294967295 0\n"), Expect::runs, ""},
        {"CRLF line ends and leading blanks", scene("  h 2 2 0 0 1 1 1 0 0 1\r\n 1 2\r\n\t3 4\r\n"), Expect::runs, ""},
        {"more heights than the grid", scene(record + "1 2 3\n4 5 6\n"), Expect::runs, ""},
        {"too few height lines", scene("h 3 3 0 0 1 1 1 0 0 1\n1 2 3\n4 5 6\n"), Expect::fails, "data/map.sdl"},
        {"a height line cut short by a word", scene(record + "1 x 2\n3 4\n"), Expect::fails, "data/map.sdl"},
        {"inf and nan are not numbers", scene("h 1 3 0 0 1 1 1 0 0 1\ninf nan 3\n"), Expect::fails, "data/map.sdl"},
        {"32769 columns", scene("h 1 32769 0 0 1 1 1 0 0 1\n1\n"), Expect::fails, "data/map.sdl"},
        {"32768 columns claimed, 3 given", scene("h 1 32768 0 0 1 1 1 0 0 1\n1 2 3\n"), Expect::fails,
         "data/map.sdl"},
        {"count above 4294967295", scene("h 4294967296 1 0 0 1 1 1 0 0 1\n1\n"), Expect::fails, "data/map.sdl"},
        {"both counts at their maximum", scene("h 4294967295 4294967295 0 0 1 1 1 0 0 1\n1 2\n"),
         Expect::fails, "data/map.sdl"},
        {"height beyond float range", scene("h 1 2 0 0 1 1 1 0 0 1\n1e39 2\n"), Expect::fails, "data/map.sdl"},
        {"colour beyond float range", scene("h 1 2 0 0 1 1 -1e39 0 0 1\n1 2\n"), Expect::fails, "data/map.sdl"},
        {"binary garbage", scene(garbage(300, 197, 31)), Expect::either, ""},
        {"a record tag followed by garbage", scene("h" + garbage(120, 89, 3)), Expect::either, ""},
    };
    for (const BadFile& c : cases) check(c);
}

// What lies at a path may be no file at all. Each is refused at once with a
// message naming the path and what it is, never read for ever or waited on.
// POSIX special files: the Linux build.
TEST(SpecialFiles, EndStartUpPromptlyWithAMessageNamingThePathAndWhatItIs) {
    const auto made = [](std::vector<std::vector<std::string>> commands, const std::string& map_sdl = "") {
        e2e::ViewerSetup setup = scene(map_sdl);
        setup.write_map = !map_sdl.empty();
        setup.commands = std::move(commands);
        setup.linux_build = true;
        return setup;
    };
    e2e::ViewerSetup fifo_shader = made({{"mkfifo", "shaders/col.frag"}}, "h 2 2 0 0 1 1 1 0 0 1\n1 2\n3 4\n");
    fifo_shader.missing = {"shaders/col.frag"};
    const BadFile cases[] = {
        {"a FIFO as the scene file", made({{"mkfifo", "data/map.sdl"}}), Expect::fails,
         "data/map.sdl is a FIFO, not a regular file"},
        {"a FIFO as the image", made({{"mkfifo", "data/h.bmp"}}, "t data/h.bmp 0 0.3 0 1 1 1 0 1\n"), Expect::fails,
         "data/h.bmp isn't a valid BMP file: it is a FIFO, not a regular file"},
        {"a device as the image", made({}, "t /dev/zero 0 0.3 0 1 1 1 0 1\n"), Expect::fails,
         "/dev/zero isn't a valid BMP file: it is a character device, not a regular file"},
        {"a link to a device as the scene file", made({{"ln", "-s", "/dev/urandom", "data/map.sdl"}}), Expect::fails,
         "data/map.sdl is a character device, not a regular file"},
        {"a symbolic link loop as the scene file", made({{"ln", "-s", "map.sdl", "data/map.sdl"}}), Expect::fails,
         "data/map.sdl cannot be read: Too many levels of symbolic links"},
        {"a FIFO as a shader", fifo_shader, Expect::fails, "shaders/col.frag is a FIFO, not a regular file"},
    };
    for (const BadFile& c : cases) check(c);
}

TEST(BadImages, EachRunsAndClosesOrEndsWithItsMessage) {
    const std::string invalid = std::string(image_path) + " isn't a valid BMP file";
    const std::string malformed = std::string(image_path) + " is a malformed BMP file";
    const std::string not_24_bit = std::string(image_path) + " isn't a 24-bit BMP file";
    const std::string too_wide = std::string(image_path) + " is wider than 32768 pixels";

    e2e::ViewerSetup missing = image("");
    missing.files.clear();
    e2e::ViewerSetup directory = scene("t data 0 0 1 1 1 0 0 1\n");

    const BadFile cases[] = {
        {"a good 4 x 4 image", image(bmp(as_is)), Expect::runs, ""},
        {"1 x 4 image", image(bmp([](Bmp& b) { b.width = 1; })), Expect::runs, ""},
        {"4 x 1 image", image(bmp([](Bmp& b) { b.height = 1; })), Expect::runs, ""},
        {"1 x 1 image", image(bmp([](Bmp& b) { b.width = b.height = 1; })), Expect::runs, ""},
        {"pixel offset past the end of the file", image(bmp([](Bmp& b) { b.pixel_offset = 4096; })), Expect::runs,
         ""},
        {"32768 x 2 image, the widest", image(bmp([](Bmp& b) { b.width = 32768; b.height = 2; })), Expect::runs, ""},
        {"missing image", missing, Expect::fails, invalid},
        {"a directory named as the image", directory, Expect::fails, "data isn't a valid BMP file"},
        {"empty image file", image(""), Expect::fails, invalid},
        {"53 bytes", image(bmp(as_is).substr(0, 53)), Expect::fails, invalid},
        {"wrong signature", image(bmp([](Bmp& b) { b.signature = "MB"; })), Expect::fails, invalid},
        {"binary garbage", image(garbage(200, 131, 17)), Expect::fails, invalid},
        {"truncated pixels", image(bmp(as_is, 20)), Expect::fails, malformed},
        {"one byte too many", image(bmp(as_is, 49)), Expect::fails, malformed},
        // Rows rounded up to 12 bytes.
        {"rows padded to four bytes", image(bmp([](Bmp& b) { b.width = b.height = 3; }, 36)), Expect::fails,
         malformed},
        {"top-down (negative height)", image(bmp([](Bmp& b) { b.height = -4; }, 48)), Expect::fails, malformed},
        {"zero width", image(bmp([](Bmp& b) { b.width = 0; })), Expect::fails, malformed},
        // 3 x 1431655766 wraps to 2 in 32 bits: two pixel bytes would pass.
        {"size that wraps in 32 bits", image(bmp([](Bmp& b) { b.width = 1; b.height = 1431655766; }, 2)),
         Expect::fails, malformed},
        {"width 2147483647", image(bmp([](Bmp& b) { b.width = 0x7FFFFFFF; b.height = 1; }, 3)), Expect::fails,
         malformed},
        {"8 bits with a colour table", image(bmp([](Bmp& b) { b.bits_per_pixel = 8; }, 16 + 1024)), Expect::fails,
         malformed},
        {"32 bits a pixel", image(bmp([](Bmp& b) { b.bits_per_pixel = 32; })), Expect::fails, not_24_bit},
        {"16 bits a pixel", image(bmp([](Bmp& b) { b.bits_per_pixel = 16; })), Expect::fails, not_24_bit},
        {"32769 pixels wide", image(bmp([](Bmp& b) { b.width = 32769; b.height = 1; })), Expect::fails, too_wide},
        // What the README tells users to run on a picture.
        {"ImageMagick's TrueColor BMP3 of a grey picture",
         written_by_imagemagick("256x64", {"-type", "TrueColor", "BMP3:data/hills.bmp"}), Expect::runs, ""},
        {"the same 257 wide: its rows are padded",
         written_by_imagemagick("257x64", {"-type", "TrueColor", "BMP3:data/hills.bmp"}), Expect::fails,
         malformed},
        // 8 bits a pixel with a palette, behind a 108-byte information header.
        {"ImageMagick's default BMP of a grey picture", written_by_imagemagick("256x64", {"data/hills.bmp"}),
         Expect::fails, malformed},
    };
    for (const BadFile& c : cases) check(c);
}

} // namespace
