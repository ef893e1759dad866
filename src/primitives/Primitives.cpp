#include "primitives/Primitives.h"
#include "pick/ceilings.h"
#include "primitives/parallel.h"
#include "primitives/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace Primitives {

// ---------------------------------------------------------------------------
// Terrain mesh, scene file and BMP images

namespace {

bool is_finite(const glm::vec4& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

} // namespace

void write_terrain_vertices(const HeightMap& map, const TerrainColours& colours, std::uint32_t first_row,
                            std::uint32_t row_count, VertexPair* out) {
    const std::uint32_t columns = map.columns;
    assert(std::size_t(first_row + row_count) * columns <= map.heights.size());
    const float half_width = (float(columns) - 1.0f) * map.scale.x * 0.5f;
    const float half_depth = (float(map.rows) - 1.0f) * map.scale.z * 0.5f;
    const float span = map.bounds_max.y - map.bounds_min.y;
    // A terrain with nothing above 0 has no height range to blend over.
    const bool flat = !(span > 0.0f);
    const glm::vec4 colour_range = colours.high - colours.low;
    const float* height = map.heights.data() + std::size_t(first_row) * columns;
    for (std::uint32_t j = first_row; j < first_row + row_count; ++j) {
        const float z = map.scale.z * float(j) - half_depth;
        for (std::uint32_t c = 0; c < columns; ++c, ++height, ++out) {
            const float h = *height;
            glm::vec4 colour = colours.low;
            if (!flat) {
                const float t = (h - map.bounds_min.y) / span;
                colour = colours.low + t * colour_range;
                // A height far below a tiny span could overflow the blend.
                if (!is_finite(colour)) colour = t < 0.0f ? colours.low : colours.high;
            }
            *out = VertexPair(glm::vec4(map.scale.x * float(c) - half_width, h, z, 1.0f), colour);
        }
    }
}

namespace {

// Builds the one-band strip (see the convention block in the header) and the
// coloured vertex grid, or only notes the vertices when they are deferred,
// sets the box's x and z extents and appends the mesh.
void make_terrain_mesh(HeightMap* map, std::vector<Mesh>* meshes, const glm::vec4& low, const glm::vec4& high,
                       bool defer_vertices = false) {
    const std::uint32_t rows = map->rows;
    const std::uint32_t columns = map->columns;
    Mesh mesh;
    mesh.colours = {low, high};
    // No columns, no vertices: do not count up to four billion empty rows.
    const std::size_t vertex_count = columns > 0 ? std::size_t(rows) * columns : 0;

    const float half_width = (float(columns) - 1.0f) * map->scale.x * 0.5f;
    const float half_depth = (float(rows) - 1.0f) * map->scale.z * 0.5f;
    map->bounds_min.x = -half_width;
    map->bounds_max.x = half_width;
    map->bounds_min.z = -half_depth;
    map->bounds_max.z = half_depth;

    if (defer_vertices) {
        mesh.deferred_vertices = vertex_count;
    } else if (vertex_count > 0) {
        mesh.vertices.resize(vertex_count);
        write_terrain_vertices(*map, mesh.colours, 0, rows, mesh.vertices.data());
    }

    mesh.indices.reserve(std::size_t(columns) * 2);
    for (std::uint32_t i = 0; i < columns; ++i) {
        mesh.indices.push_back(static_cast<std::uint16_t>(i));
        mesh.indices.push_back(static_cast<std::uint16_t>(i + columns));
    }
    meshes->push_back(std::move(mesh));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Hands out the lines of a text one by one; a last line without a line feed
// still counts, an empty text has no line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}

    bool next(std::string_view* line) {
        if (next_ == end_) return false;
        const auto* feed = static_cast<const char*>(std::memchr(next_, '\n', std::size_t(end_ - next_)));
        const char* line_end = feed != nullptr ? feed : end_;
        *line = std::string_view(next_, std::size_t(line_end - next_));
        next_ = feed != nullptr ? feed + 1 : end_;
        ++number_;
        return true;
    }
    std::size_t number() const { return number_; }
    std::size_t remaining() const { return std::size_t(end_ - next_); }
    std::size_t consumed(std::string_view text) const { return std::size_t(next_ - text.data()); }

private:
    const char* next_;
    const char* end_;
    std::size_t number_ = 0;
};

// The longest number a message quotes whole.
constexpr std::size_t max_shown_number = 40;

// Reads the fields of one line left to right. A field that is missing or does
// not begin with a number ends the reading (the getters return false); a
// number beyond its type's range is an error that names the file and line.
class FieldReader {
public:
    FieldReader(std::string_view line, const std::string& source, std::size_t line_number)
        : p_(line.data()), end_(line.data() + line.size()), source_(source), line_number_(line_number) {}

    // The first non-blank character, or 0 on a blank line.
    char tag() {
        skip_blanks();
        return p_ == end_ ? '\0' : *p_++;
    }

    std::string_view token() {
        skip_blanks();
        const char* start = p_;
        while (p_ != end_ && !is_blank(*p_)) ++p_;
        return {start, std::size_t(p_ - start)};
    }

    bool count(std::uint32_t* value) {
        skip_blanks();
        const char* digits = (p_ != end_ && *p_ == '+') ? p_ + 1 : p_;
        if (digits == end_ || !is_digit(*digits)) return false;
        const auto result = std::from_chars(digits, end_, *value);
        if (result.ec == std::errc::result_out_of_range) {
            fail("count", {p_, std::size_t(result.ptr - p_)});
        }
        p_ = result.ptr;
        return true;
    }

    bool number(float* value) {
        skip_blanks();
        // from_chars takes no leading '+' and does take "inf" and "nan", which
        // are not numbers in a scene file: insist on a digit after the sign.
        const char* start = p_;
        const char* body = start;
        if (body != end_ && (*body == '+' || *body == '-')) ++body;
        const char* first = body;
        if (first != end_ && *first == '.') ++first;
        if (first == end_ || !is_digit(*first)) return false;
        if (const char* after = read_short_decimal(body, *start == '-', value)) {
            p_ = after;
            return true;
        }
        const char* parse_from = (*start == '+') ? body : start;
        const auto result = std::from_chars(parse_from, end_, *value);
        if (result.ec == std::errc::result_out_of_range) {
            *value = out_of_range_value({start, std::size_t(result.ptr - start)});
        }
        p_ = result.ptr;
        return true;
    }

    void fail(const char* what, std::string_view text) const {
        throw std::invalid_argument(where() + what + " " + shown_text(text, max_shown_number) + " is out of range");
    }

    std::string where() const { return shown_text(source_) + ":" + std::to_string(line_number_) + ": "; }

    // A NUL byte ends a count without a word: the record would read as one
    // of no heights, silently.
    void refuse_nul(std::string_view line) const {
        if (line.find('\0') != std::string_view::npos) {
            throw std::invalid_argument(where() + "the record line holds a NUL byte");
        }
    }

private:
    void skip_blanks() {
        while (p_ != end_ && is_blank(*p_)) ++p_;
    }

    // The common case of a height file, a few significant digits and a small
    // exponent, exactly: when the digits and the power of ten are both exact
    // floats, one IEEE multiply or divide rounds correctly, as from_chars
    // would. Returns the end of the number, or null to leave it to from_chars.
    const char* read_short_decimal(const char* p, bool negative, float* value) const {
        static constexpr float powers_of_ten[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
        std::uint32_t digits = 0;
        int digit_count = 0;
        int exponent = 0;
        for (; p != end_ && is_digit(*p); ++p, ++digit_count) digits = digits * 10 + std::uint32_t(*p - '0');
        if (p != end_ && *p == '.') {
            for (++p; p != end_ && is_digit(*p); ++p, ++digit_count, --exponent) {
                digits = digits * 10 + std::uint32_t(*p - '0');
            }
        }
        // Exponents, long digit runs and values past 2^24 take the general path.
        if (digit_count > 8 || (p != end_ && (*p == 'e' || *p == 'E'))) return nullptr;
        if (digits > (1u << 24)) return nullptr;
        const float magnitude = exponent == 0 ? float(digits) : float(digits) / powers_of_ten[-exponent];
        *value = negative ? -magnitude : magnitude;
        return p;
    }

    // Underflow reads as the nearest float (0 or a subnormal); overflow is an
    // error, so no infinity reaches the heights or the box.
    float out_of_range_value(std::string_view text) const {
        const std::string copy(text);
        errno = 0;
        const double wide = std::strtod(copy.c_str(), nullptr);
        const auto narrow = static_cast<float>(wide);
        if (std::isinf(narrow) || std::fabs(wide) > double(FLT_MAX)) fail("number", text);
        return narrow;
    }

    const char* p_;
    const char* end_;
    const std::string& source_;
    std::size_t line_number_;
};

// "a terrain of 8192 x 8192 samples (0.25 GiB of heights)".
std::string terrain_size_text(std::uint32_t rows, std::uint32_t columns) {
    const double gib = double(rows) * double(columns) * sizeof(float) / double(1u << 30);
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.3g", gib);
    return "a terrain of " + std::to_string(rows) + " x " + std::to_string(columns) + " samples (" + amount +
           " GiB of heights)";
}

// Reserves room for the heights, or ends the load with a message naming the
// terrain's size when the memory cannot hold them.
void reserve_heights(std::vector<float>* heights, std::size_t count, const std::string& terrain) {
    try {
        heights->reserve(count);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(terrain + " does not fit in memory");
    } catch (const std::length_error&) {
        throw std::runtime_error(terrain + " does not fit in memory");
    }
}

// Tells the loading's progress callback how much of the text has been read,
// about every progress_step bytes: often enough for a window to stay
// responsive, rarely enough to cost nothing.
class ReadProgress {
public:
    static constexpr std::size_t progress_step = std::size_t(1) << 20;

    ReadProgress(const SceneLoading& loading, std::string_view text, double from, double to)
        : loading_(loading), text_(text), from_(from), to_(to) {}

    void at(const LineReader& lines) {
        const std::size_t consumed = lines.consumed(text_);
        if (!loading_.progress || consumed < next_report_) return;
        next_report_ = consumed + progress_step;
        loading_.progress(from_ + (to_ - from_) * double(consumed) / double(text_.size()));
    }
    bool defer_vertices() const { return loading_.defer_vertices; }
    void report(double share) const {
        if (loading_.progress) loading_.progress(share);
    }

private:
    const SceneLoading& loading_;
    std::string_view text_;
    double from_;
    double to_;
    std::size_t next_report_ = 0;
};

void read_colours(FieldReader* fields, glm::vec4* low, glm::vec4* high) {
    for (int i = 0; i < 8; ++i) {
        float value = 0.0f;
        if (!fields->number(&value)) return;
        (i < 4 ? (*low)[i] : (*high)[i - 4]) = value;
    }
}

void read_inline_record(std::string_view record_line, FieldReader fields, LineReader* lines, const std::string& source,
                        HeightMap* map, std::vector<Mesh>* meshes, ReadProgress* progress) {
    fields.refuse_nul(record_line);
    // Counts that fail to read keep the map's values, 0 in a fresh map.
    std::uint32_t rows = map->rows;
    std::uint32_t columns = map->columns;
    glm::vec4 low(0.0f);
    glm::vec4 high(0.0f);
    if (fields.count(&rows) && fields.count(&columns)) read_colours(&fields, &low, &high);
    if (columns > max_columns) {
        throw std::invalid_argument(fields.where() + std::to_string(columns) +
                                    " columns is more than the 32768 a terrain row can hold");
    }

    const std::uint64_t wanted = std::uint64_t(rows) * columns;
    std::vector<float> heights;
    // A number takes at least two characters with its separator, so a record
    // cannot hold more heights than that: a huge claim in a small file fails
    // below without reserving its claimed size first.
    reserve_heights(&heights, std::size_t(std::min<std::uint64_t>(wanted, lines->remaining() / 2 + 1)),
                    fields.where() + terrain_size_text(rows, columns));
    // NOTE: -FLT_MIN, the negative of the smallest normal float, not -FLT_MAX:
    // a record with no heights leaves the box's top this hair below 0, and
    // the BMP reader raises a top from there.
    float highest = -FLT_MIN;
    std::string_view line;
    for (std::uint32_t r = 0; r < rows && lines->next(&line); ++r) {
        progress->at(*lines);
        FieldReader values(line, source, lines->number());
        float value = 0.0f;
        while (values.number(&value)) {
            heights.push_back(value);
            if (value > highest) highest = value;
        }
    }
    if (heights.size() < wanted) {
        throw std::invalid_argument(fields.where() + "inline height record declares " + std::to_string(rows) +
                                    " x " + std::to_string(columns) + " = " + std::to_string(wanted) +
                                    " heights but provides " + std::to_string(heights.size()));
    }

    map->rows = rows;
    map->columns = columns;
    map->heights = std::move(heights);
    map->bounds_max.y = highest;
    make_terrain_mesh(map, meshes, low, high, progress->defer_vertices());
    picking::prepare_heights(map);
}

void read_image_record(FieldReader fields, HeightMap* map, std::vector<Mesh>* meshes, ReadProgress* progress) {
    const std::string path(fields.token());
    read_BMP(path, map);
    glm::vec4 low(0.0f);
    glm::vec4 high(0.0f);
    read_colours(&fields, &low, &high);
    make_terrain_mesh(map, meshes, low, high, progress->defer_vertices());
    picking::prepare_heights(map);
}

std::uint32_t read_le32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= std::uint32_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

constexpr std::size_t bmp_header_size = 54;

// The error for a BMP path. The path comes from the user's scene file: it is
// shown escaped and cut short.
std::invalid_argument bmp_error(const std::string& path, const std::string& what) {
    return std::invalid_argument(shown_text(path) + what);
}

// A leading byte-order mark of UTF-8 is no part of the text; a text in
// UTF-16, marked or not (every other byte a NUL among the first few), cannot
// be read as the format.
std::string_view without_utf8_mark(std::string_view text, const std::string& source) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return text.substr(3);
    const bool marked = text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF");
    std::size_t even_nuls = 0;
    std::size_t odd_nuls = 0;
    const std::size_t looked_at = std::min<std::size_t>(text.size(), 64) & ~std::size_t(1);
    for (std::size_t i = 0; i < looked_at; ++i) (i % 2 == 0 ? even_nuls : odd_nuls) += text[i] == '\0';
    const bool unmarked = looked_at >= 4 && (even_nuls == looked_at / 2 || odd_nuls == looked_at / 2) &&
                          even_nuls + odd_nuls < looked_at;
    if (marked || unmarked) {
        throw std::invalid_argument(shown_text(source) + ":1: the text is UTF-16: save it as UTF-8 to read it");
    }
    return text;
}

// The reader's body, reporting progress from `from` to `to` of the loading.
void parse_text(std::string_view text, const std::string& source_name, HeightMap* map, std::vector<Mesh>* meshes,
                const SceneLoading& loading, double from, double to) {
    text = without_utf8_mark(text, source_name);
    ReadProgress progress(loading, text, from, to);
    LineReader lines(text);
    std::string_view line;
    while (lines.next(&line)) {
        FieldReader fields(line, source_name, lines.number());
        const char tag = fields.tag();
        // Only the first record that yields heights takes effect; later record
        // lines, and the height lines after them, are skipped as commentary.
        if (!map->heights.empty()) continue;
        if (tag == 'h') {
            read_inline_record(line, fields, &lines, source_name, map, meshes, &progress);
        } else if (tag == 't') {
            read_image_record(fields, map, meshes, &progress);
        }
    }
    progress.report(to);
}

// Share of a load's reading taken by reading the file's bytes; parsing them
// takes the rest.
constexpr double file_read_share = 0.2;

} // namespace

void parse_SDL_text(std::string_view text, const std::string& source_name, HeightMap* map,
                    std::vector<Mesh>* meshes, const SceneLoading& loading) {
    parse_text(text, source_name, map, meshes, loading, 0.0, 1.0);
}

void parse_SDL(const char* path, HeightMap* map, std::vector<Mesh>* meshes) {
    parse_SDL(path, map, meshes, SceneLoading{});
}

void parse_SDL(const char* path, HeightMap* map, std::vector<Mesh>* meshes, const SceneLoading& loading) {
    std::string text;
    std::string problem;
    const std::function<void(double)> progress = [&loading](double share) {
        if (loading.progress) loading.progress(file_read_share * share);
    };
    const FileRead read = read_regular_file(path, &text, &problem, progress);
    // A scene file that is not there is an empty scene; one that is there
    // and cannot be read is a failure to tell.
    if (read == FileRead::missing) return;
    if (read == FileRead::unusable) throw std::invalid_argument(shown_text(path) + " " + problem);
    parse_text(text, path, map, meshes, loading, file_read_share, 1.0);
}

void read_BMP_bytes(std::string_view bytes, const std::string& path, HeightMap* map) {
    if (bytes.size() < bmp_header_size || bytes[0] != 'B' || bytes[1] != 'M') {
        throw bmp_error(path, " isn't a valid BMP file");
    }
    const std::uint32_t pixel_offset = read_le32(bytes, 10);
    const auto width = static_cast<std::int32_t>(read_le32(bytes, 18));
    const auto height = static_cast<std::int32_t>(read_le32(bytes, 22));
    const unsigned bits_per_pixel = static_cast<unsigned char>(bytes[28]) |
                                    (unsigned(static_cast<unsigned char>(bytes[29])) << 8);
    // Formed in 64 bits: a 32-bit product can wrap and let a huge declared
    // image pass with no pixel bytes at all. Top-down images (negative
    // height) and empty ones are not read.
    const std::uint64_t pixel_bytes =
        width > 0 && height > 0 ? std::uint64_t(width) * std::uint64_t(height) * (bits_per_pixel / 8) : 0;
    if (width <= 0 || height <= 0 || bytes.size() - bmp_header_size != pixel_bytes) {
        throw bmp_error(path, " is a malformed BMP file");
    }
    // Only three bytes per pixel give one sample per pixel.
    if (bits_per_pixel != 24) throw bmp_error(path, " isn't a 24-bit BMP file");
    if (std::uint32_t(width) > max_columns) throw bmp_error(path, " is wider than 32768 pixels");

    const std::size_t sample_count = std::size_t(pixel_bytes / 3);
    // Pixels start at the header's offset; bytes the file does not have (an
    // offset past the header) read as 0.
    std::vector<float> samples;
    reserve_heights(&samples, sample_count,
                    shown_text(path) + ": " + terrain_size_text(std::uint32_t(height), std::uint32_t(width)));
    samples.resize(sample_count, 0.0f);
    const std::size_t available =
        pixel_offset < bytes.size() ? std::min<std::size_t>(sample_count, (bytes.size() - pixel_offset + 2) / 3) : 0;
    const auto* pixels = reinterpret_cast<const unsigned char*>(bytes.data()) + std::min<std::size_t>(pixel_offset, bytes.size());
    // A large image's pixels are taken a few million at a time on several
    // processors, each piece keeping its own highest value.
    constexpr std::size_t piece = std::size_t(1) << 21;
    const std::size_t pieces = (available + piece - 1) / piece;
    std::vector<float> piece_highest(pieces, 0.0f);
    run_in_parallel(pieces, [&](std::size_t p) {
        const std::size_t end = std::min(available, (p + 1) * piece);
        float highest = 0.0f;
        for (std::size_t k = p * piece; k < end; ++k) {
            const float value = float(pixels[3 * k]);
            samples[k] = value;
            highest = std::max(highest, value);
        }
        piece_highest[p] = highest;
    });
    float highest = map->bounds_max.y;
    for (const float value : piece_highest) highest = std::max(highest, value);
    if (available < sample_count && 0.0f > highest) highest = 0.0f;

    if (map->heights.empty()) {
        map->heights = std::move(samples);
    } else {
        map->heights.insert(map->heights.end(), samples.begin(), samples.end());
    }
    map->bounds_max.y = highest;
    map->columns = std::uint32_t(width);
    map->rows = std::uint32_t(height);
}

void read_BMP(const std::string& path, HeightMap* map) {
    std::string bytes;
    std::string problem;
    // A path with a NUL in it would open the file named by its first part:
    // it names no file.
    if (read_regular_file(path, &bytes, &problem) == FileRead::unusable) {
        throw bmp_error(path, " isn't a valid BMP file: it " + problem);
    }
    read_BMP_bytes(bytes, path, map);
}

} // namespace Primitives
