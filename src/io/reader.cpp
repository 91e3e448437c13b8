// The readers of versions 0, 1 and 2. Every line is taken by its position;
// keywords and header texts are never compared, and what follows the step
// line is only read through, to learn that the gzip stream is whole.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/fields.hpp"
#include "io/grid_file.hpp"
#include "io/open_file.hpp"

namespace calvox {

namespace {

// The longest line a grid file may hold. The writer's longest, an element
// line with local coefficients, has about 110 characters; the rest leaves room
// for hand-made files. Without a limit one long line could take any amount of
// memory.
constexpr size_t max_line_length = 4096;

// Why the lines stopped.
enum class LinesEnd {
    none,         // not yet
    complete,     // the data ended where the stream did
    too_long,     // the next line is longer than max_line_length
    cut_short,    // the gzip stream ends early (a cut file, or one without its trailer)
    corrupt,      // data that zlib refuses
    no_memory,    // zlib could not have its buffers
    interrupted,  // the caller asked to stop
};

// Hands out whole lines from large reads of the stream.
class LineSource {
public:
    LineSource(gzFile file, const InterruptCheck& interrupted) : file_(file), interrupted_(interrupted)
    {
        gzbuffer(file_, 256 * 1024);
    }

    // The next line without its line feed; the last line of a complete
    // stream may lack one. False once the lines stop: end() says why.
    bool next(std::string_view& line)
    {
        for (;;) {
            const char* start = buffer_.data() + begin_;
            const size_t held = end_ - begin_;
            if (const void* feed = std::memchr(start, '\n', std::min(held, max_line_length + 1))) {
                const size_t length = static_cast<const char*>(feed) - start;
                line = {start, length};
                begin_ += length + 1;
                ++count_;
                return true;
            }
            if (held > max_line_length) {
                end_reason_ = LinesEnd::too_long;
                return false;
            }
            if (end_reason_ != LinesEnd::none) {
                // Only a complete stream vouches for a last line without a line feed.
                if (held == 0 || end_reason_ != LinesEnd::complete)
                    return false;
                line = {start, held};
                begin_ = end_;
                ++count_;
                return true;
            }
            refill();
        }
    }

    // Reads what follows the lines taken so far without looking at it, to
    // learn whether the stream is whole. Plain text has nothing to check.
    LinesEnd finish()
    {
        if (gzdirect(file_) != 0)
            return LinesEnd::complete;
        while (end_reason_ == LinesEnd::none) {
            begin_ = end_ = 0;
            refill();
        }
        return end_reason_;
    }

    int64_t count() const { return count_; }
    LinesEnd end() const { return end_reason_; }

private:
    static constexpr size_t chunk = 1 << 20;

    void refill()
    {
        // The unfinished line, shorter than max_line_length, moves to the front.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        const int got = gzread(file_, buffer_.data() + end_, static_cast<unsigned>(buffer_.size() - end_));
        if (got > 0)
            end_ += static_cast<size_t>(got);
        else
            end_reason_ = reason_for_end();
        if (interrupted_ && interrupted_()) {
            end_reason_ = LinesEnd::interrupted;
            begin_ = end_ = 0;
        }
    }

    LinesEnd reason_for_end() const
    {
        int code = Z_OK;
        gzerror(file_, &code);
        switch (code) {
        case Z_OK: return LinesEnd::complete;
        case Z_BUF_ERROR: return LinesEnd::cut_short;  // zlib's "unexpected end of file"
        case Z_MEM_ERROR: return LinesEnd::no_memory;
        default: return LinesEnd::corrupt;
        }
    }

    gzFile file_;
    const InterruptCheck& interrupted_;
    std::vector<char> buffer_ = std::vector<char>(chunk);
    size_t begin_ = 0, end_ = 0;
    int64_t count_ = 0;
    LinesEnd end_reason_ = LinesEnd::none;
};

struct Header {
    int32_t nx = 0, ny = 0, nz = 0, ntype = 0, local_coef = 0;

    int64_t ntot() const { return int64_t{nx} * ny * nz; }
    int64_t npair() const { return int64_t{ntype} * ntype; }
};

// What a version's lines hold beyond the common groups.
struct Layout {
    bool local_flag;      // group 3, and with it the local coefficients
    bool rhoc;            // the rhoc header and lines
    bool one_pair_entry;  // version 0: one kind and one coefficient for all axes
};

Layout layout_of(int version)
{
    return Layout{version == 2, version >= 1, version == 0};
}

// Stores what the lines hold into a grid.
struct GridStore {
    Grid& grid;

    void lengths(const double (&e)[3]) { std::copy(std::begin(e), std::end(e), grid.length); }
    void element(int32_t i, int16_t type, int16_t update, double val, const double (&lcoef)[3])
    {
        grid.type[i] = type;
        grid.update[i] = update;
        grid.val[i] = val;
        grid.val_new[i] = 0.0;
        if (grid.has_local_coef()) {
            for (int axis = X; axis <= Z; ++axis)
                grid.local[axis][i] = lcoef[axis];
        }
    }
    void pair(int32_t p, const int32_t (&inter)[3], const double (&coef)[3])
    {
        for (int axis = X; axis <= Z; ++axis) {
            grid.inter[axis][p] = inter[axis];
            grid.coef[axis][p] = coef[axis];
        }
    }
    void rhoc(int32_t i, double value) { grid.rhoc[i] = value; }
    void bound(const int32_t (&b)[6]) { std::copy(std::begin(b), std::end(b), grid.bound); }
    void step(int32_t step) { grid.step = step; }
};

// Checks the lines of a file whose counts are too large for it, without
// making a grid, so that the line at fault is the one a full read would name.
struct DiscardStore {
    void lengths(const double (&)[3]) {}
    void element(int32_t, int16_t, int16_t, double, const double (&)[3]) {}
    void pair(int32_t, const int32_t (&)[3], const double (&)[3]) {}
    void rhoc(int32_t, double) {}
    void bound(const int32_t (&)[6]) {}
    void step(int32_t) {}
};

class GridFileReader {
public:
    GridFileReader(gzFile file, int version, int64_t text_limit, ReadError& error, const InterruptCheck& interrupted)
        : lines_(file, interrupted), layout_(layout_of(version)), text_limit_(text_limit), error_(error)
    {
    }

    Status read(Grid& grid)
    {
        Header header;
        if (!read_header(header))
            return error_.status;
        if (!fits_in_file(header)) {
            DiscardStore discard;
            if (read_body(header, discard))
                fail(lines_.count() + 1);  // cannot happen: the file is too short
            return error_.status;
        }
        // The store writes every entry of the element arrays and pair tables,
        // so memory is touched only as lines arrive: a small file whose counts
        // promise more than it holds costs little before it is refused.
        if (Status status = grid_alloc(grid, header.nx, header.ny, header.nz, header.ntype, header.local_coef,
                                       Defaults::left_to_caller);
            status != Status::ok)
            return error_.status = status;
        GridStore store{grid};
        if (!read_body(header, store))
            return error_.status;
        return ends_whole() ? Status::ok : error_.status;
    }

private:
    // Parses the next line with parse(fields); false, with the error set,
    // when the line is missing or parse refuses it.
    template <class Parse>
    bool line(Parse&& parse)
    {
        std::string_view text;
        if (!lines_.next(text))
            return fail(lines_.count() + 1);
        FieldScanner fields(text.data(), text.data() + text.size());
        return parse(fields) || fail(lines_.count());
    }

    bool skip_line()
    {
        return line([](FieldScanner&) { return true; });
    }

    // line is the one at fault when the text is to blame; a stop asked for by
    // the caller, or missing memory, takes precedence.
    bool fail(int64_t line) { return fail(lines_.end(), line); }

    bool fail(LinesEnd end, int64_t line)
    {
        if (end == LinesEnd::interrupted) {
            error_.status = Status::interrupted;
        } else if (end == LinesEnd::no_memory) {
            error_.status = Status::no_memory;
        } else {
            error_.status = Status::invalid_file;
            error_.line = line;
        }
        return false;
    }

    // A stream that stops before its trailer may have lost text after the
    // last line read, so the last line is not to be trusted either.
    bool ends_whole()
    {
        const LinesEnd end = lines_.finish();
        return end == LinesEnd::complete || fail(end, lines_.count());
    }

    bool read_header(Header& h)
    {
        return line([&](FieldScanner& f) {
                   return f.word() && f.int32(h.nx) && f.int32(h.ny) && f.int32(h.nz)
                          && check_counts(h.nx, h.ny, h.nz) == Status::ok;
               })
               && line([&](FieldScanner& f) {
                      return f.word() && f.int32(h.ntype) && check_ntype(h.ntype) == Status::ok;
                  })
               && (!layout_.local_flag || line([&](FieldScanner& f) { return f.word() && f.int32(h.local_coef); }));
    }

    // Every field takes at least a character and a separator, and the text
    // that zlib can make of a file is bounded: deflate expands at most 1032
    // times. Counts past that would allocate for lines that cannot be there.
    bool fits_in_file(const Header& h) const
    {
        const int64_t element_fields = h.local_coef != 0 ? 6 : 3;
        const int64_t pair_fields = layout_.one_pair_entry ? 2 : 6;
        const int64_t rhoc_lines = layout_.rhoc ? h.ntype : 0;
        const int64_t least_text = 2 * (h.ntot() * element_fields + h.npair() * pair_fields + rhoc_lines);
        return least_text <= text_limit_;
    }

    template <class Store>
    bool read_body(const Header& h, Store& store)
    {
        double lengths[3];
        if (!line([&](FieldScanner& f) {
                return f.word() && f.real(lengths[X]) && f.real(lengths[Y]) && f.real(lengths[Z]);
            }))
            return false;
        store.lengths(lengths);
        return skip_line() && read_elements(h, store) && skip_line() && read_pairs(h, store) && read_rhoc(h, store)
               && read_tail(store);
    }

    template <class Store>
    bool read_elements(const Header& h, Store& store)
    {
        const bool local = h.local_coef != 0;
        const int32_t ntot = static_cast<int32_t>(h.ntot());
        for (int32_t i = 0; i < ntot; ++i) {
            int16_t type, update;
            double val, lcoef[3] = {0.0, 0.0, 0.0};
            if (!line([&](FieldScanner& f) {
                    return f.int16(type) && f.int16(update) && f.real(val)
                           && (!local || (f.real(lcoef[X]) && f.real(lcoef[Y]) && f.real(lcoef[Z])))
                           && storable_type(type, h.ntype);
                }))
                return false;
            store.element(i, type, update, val, lcoef);
        }
        return true;
    }

    template <class Store>
    bool read_pairs(const Header& h, Store& store)
    {
        const int32_t npair = static_cast<int32_t>(h.npair());
        int32_t inter[3];
        double coef[3];
        auto parse_pair = [&](FieldScanner& f) {
            if (!layout_.one_pair_entry)
                return f.int32(inter[X]) && f.int32(inter[Y]) && f.int32(inter[Z]) && f.real(coef[X])
                       && f.real(coef[Y]) && f.real(coef[Z]);
            if (!f.int32(inter[X]) || !f.real(coef[X]))
                return false;
            inter[Y] = inter[Z] = inter[X];
            coef[Y] = coef[Z] = coef[X];
            return true;
        };
        for (int32_t p = 0; p < npair; ++p) {
            if (!line(parse_pair))
                return false;
            store.pair(p, inter, coef);
        }
        return true;
    }

    template <class Store>
    bool read_rhoc(const Header& h, Store& store)
    {
        if (!layout_.rhoc)
            return true;
        if (!skip_line())
            return false;
        for (int32_t i = 0; i < h.ntype; ++i) {
            double rhoc;
            if (!line([&](FieldScanner& f) { return f.real(rhoc); }))
                return false;
            store.rhoc(i, rhoc);
        }
        return true;
    }

    template <class Store>
    bool read_tail(Store& store)
    {
        int32_t bound[6], step;
        if (!line([&](FieldScanner& f) {
                return f.word() && f.int32(bound[0]) && f.int32(bound[1]) && f.int32(bound[2]) && f.int32(bound[3])
                       && f.int32(bound[4]) && f.int32(bound[5]);
            }))
            return false;
        if (!line([&](FieldScanner& f) { return f.word() && f.int32(step); }))
            return false;
        store.bound(bound);
        store.step(step);
        return true;
    }

    LineSource lines_;
    Layout layout_;
    int64_t text_limit_;
    ReadError& error_;
};

// The most text that zlib can deliver from a file of this many bytes.
int64_t text_limit(const struct stat& file)
{
    if (!S_ISREG(file.st_mode))
        return std::numeric_limits<int64_t>::max();
    constexpr int64_t deflate_ratio = 1032;
    const int64_t bytes = file.st_size;
    return bytes > std::numeric_limits<int64_t>::max() / deflate_ratio - 1 ? std::numeric_limits<int64_t>::max()
                                                                           : (bytes + 1) * deflate_ratio;
}

struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};

}  // namespace

Status read_grid_file(const char* fname, int version, Grid& grid, ReadError& error, const InterruptCheck& interrupted)
{
    error = ReadError{};
    if (version < 0 || version > 2) {
        error.version = version;
        return error.status = Status::invalid_version;
    }
    struct stat info;
    const int fd = open_data_file(fname, O_RDONLY, info);
    if (fd < 0)
        return error.status = Status::open_failure;
    std::unique_ptr<gzFile_s, GzCloser> file(gzdopen(fd, "rb"));
    if (!file) {
        close(fd);
        return error.status = Status::no_memory;  // the descriptor and mode are good: zlib lacked memory
    }
    GridFileReader reader(file.get(), version, text_limit(info), error, interrupted);
    return reader.read(grid);
}

std::string read_error_line(const ReadError& error, const char* fname)
{
    switch (error.status) {
    case Status::invalid_version:
        return "Error : Invalid version, " + std::to_string(error.version) + "(CalvoxRead)\n";
    case Status::open_failure: return std::string("Error : can't open ") + fname + ".(CalvoxRead)\n";
    case Status::invalid_file:
        return std::string("Error : invalid file ") + fname + ", line " + std::to_string(error.line)
               + ".(CalvoxRead)\n";
    default: return {};
    }
}

}  // namespace calvox
