// The version-2 writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "io/fields.hpp"
#include "io/grid_file.hpp"
#include "io/open_file.hpp"

namespace calvox {

namespace {

// Where the text goes: the file that fname names once its symbolic links are
// followed (so that the links survive), written through a temporary file
// beside it that replaces it only once complete.
class ReplacingFile {
public:
    explicit ReplacingFile(const char* fname) : fname_(fname) {}
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() { discard(); }

    // Opens what the text is written to; false where open() could not have
    // opened fname for writing either (no such directory, no permission, a
    // link loop, a directory), and for a FIFO or socket.
    bool create()
    {
        const std::optional<std::string> target = follow_links(fname_);
        if (!target)
            return false;
        target_ = *target;
        struct stat existing;
        const bool exists = stat(target_.c_str(), &existing) == 0;
        if (!exists)
            return create_temporary(nullptr);
        if (S_ISCHR(existing.st_mode) || S_ISBLK(existing.st_mode))
            return open_in_place(0);  // a device: there is no file to replace
        if (!S_ISREG(existing.st_mode) || access(target_.c_str(), W_OK) != 0)
            return false;
        if (create_temporary(&existing))
            return true;
        // In a directory the user may not write to, a file the user may
        // write is rewritten in place, as open() would. Any other failure (a
        // full disk) leaves the file as it was.
        return (errno == EACCES || errno == EPERM) && open_in_place(O_TRUNC);
    }

    int fd() const { return fd_; }

    // Puts the complete text on disk and in place of the target.
    bool commit()
    {
        const int fd = std::exchange(fd_, -1);
        if (temp_.empty())
            return close(fd) == 0;
        const bool stored = fsync(fd) == 0;
        const bool closed = close(fd) == 0;
        if (!stored || !closed || rename(temp_.c_str(), target_.c_str()) != 0)
            return false;
        temp_.clear();
        return true;
    }

    void discard()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (!temp_.empty())
            unlink(temp_.c_str());
        temp_.clear();
    }

private:
    // Linux gives up on a path after this many links.
    static constexpr int max_links = 40;

    // The path that fname's chain of symbolic links ends in, existing or
    // not; empty for a loop.
    static std::optional<std::string> follow_links(const char* fname)
    {
        namespace fs = std::filesystem;
        fs::path path = fname;
        for (int hops = 0; hops <= max_links; ++hops) {
            std::error_code error;
            if (!fs::is_symlink(fs::symlink_status(path, error)))
                return path.string();
            const fs::path target = fs::read_symlink(path, error);
            if (error)
                return std::nullopt;
            path = path.parent_path() / target;
        }
        return std::nullopt;
    }

    // existing: the target's status, when there is one to replace. On
    // failure errno says why.
    bool create_temporary(const struct stat* existing)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporary_name(target_);
            fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temp_ = std::move(name);
                break;
            }
            if (errno != EEXIST)
                return false;
        }
        if (fd_ < 0)
            return false;
        // Replacing keeps the permissions that truncating would have kept.
        if (existing != nullptr)
            fchmod(fd_, existing->st_mode & 07777);
        return true;
    }

    bool open_in_place(int flags)
    {
        struct stat opened;
        fd_ = open_data_file(target_.c_str(), O_WRONLY | flags, opened);
        return fd_ >= 0;
    }

    // ".<name>.<pid>.<n>.tmp" in the target's directory; the name is cut short
    // so that the whole stays within the file system's limit.
    static std::string temporary_name(const std::string& target)
    {
        static std::atomic<unsigned> counter{0};
        const size_t slash = target.rfind('/');
        const size_t base = slash == std::string::npos ? 0 : slash + 1;
        std::string name = target.substr(0, base);
        name.append(".").append(target, base, 200);
        name.append(".").append(std::to_string(getpid()));
        name.append(".").append(std::to_string(counter++)).append(".tmp");
        return name;
    }

    const char* fname_;
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

// Lines are formatted into one large buffer that goes to zlib in one call.
class TextOut {
public:
    TextOut(gzFile file, const InterruptCheck& interrupted) : file_(file), interrupted_(interrupted)
    {
        gzbuffer(file_, 256 * 1024);
    }

    // The line: the keyword, if any, then the values separated by spaces.
    template <class... Values>
    void line(const char* keyword, Values... values)
    {
        char* p = room();
        bool first = true;
        if (keyword != nullptr) {
            p = put_text(p, keyword);
            first = false;
        }
        ((p = put_value(p, values, first)), ...);
        *p++ = '\n';
        used_ = p - buffer_.get();
    }

    void text(const char* line)
    {
        char* p = put_text(room(), line);
        *p++ = '\n';
        used_ = p - buffer_.get();
    }

    bool ok() const { return status_ == Status::ok; }

    void fail(Status status)
    {
        if (status_ == Status::ok)
            status_ = status;
    }

    // Status::ok once everything has gone to zlib.
    Status flush()
    {
        if (status_ == Status::ok && used_ > 0) {
            if (gzwrite(file_, buffer_.get(), static_cast<unsigned>(used_)) != static_cast<int>(used_))
                status_ = Status::write_failure;
            else if (interrupted_ && interrupted_())
                status_ = Status::interrupted;
        }
        used_ = 0;
        return status_;
    }

private:
    static constexpr size_t capacity = 1 << 20;
    static constexpr size_t longest_line = 256;  // six reals and three integers at most

    char* room()
    {
        if (capacity - used_ < longest_line)
            flush();
        return buffer_.get() + used_;
    }

    static char* put_text(char* p, const char* text)
    {
        const size_t length = std::strlen(text);
        std::memcpy(p, text, length);
        return p + length;
    }

    static char* put(char* p, int32_t value) { return put_int(p, value); }
    static char* put(char* p, int16_t value) { return put_int(p, value); }
    static char* put(char* p, double value) { return put_real(p, value); }

    template <class Value>
    static char* put_value(char* p, Value value, bool& first)
    {
        if (!first)
            *p++ = ' ';
        first = false;
        return put(p, value);
    }

    gzFile file_;
    const InterruptCheck& interrupted_;
    std::unique_ptr<char[]> buffer_{new char[capacity]};
    size_t used_ = 0;
    Status status_ = Status::ok;
};

// Whether element i goes on: a type outside the tables (set through a view,
// perhaps by Python code run by the interrupt check while writing) would make
// a file that read refuses, so each type is checked as it is written.
bool element_goes_on(const Grid& grid, int32_t i, TextOut& out)
{
    if (!storable_type(grid.type[i], grid.ntype))
        out.fail(Status::invalid_type);
    return out.ok();
}

void write_layout(const Grid& grid, TextOut& out)
{
    const double* e = grid.length;
    out.line("size", grid.nx, grid.ny, grid.nz);
    out.line("ntype", grid.ntype);
    out.line("local_coef", grid.local_coef);
    out.line("element", e[X], e[Y], e[Z]);
    if (grid.has_local_coef()) {
        out.text("type,update,val,cxl,cxu,cyl,cyu,czl,czu");
        for (int32_t i = 0; i < grid.ntot && element_goes_on(grid, i, out); ++i)
            out.line(nullptr, grid.type[i], grid.update[i], grid.val[i], grid.local[X][i], grid.local[Y][i],
                     grid.local[Z][i]);
    } else {
        out.text("type,update,val");
        for (int32_t i = 0; i < grid.ntot && element_goes_on(grid, i, out); ++i)
            out.line(nullptr, grid.type[i], grid.update[i], grid.val[i]);
    }
    out.text("inter_x,inter_y,inter_z,coef_x,coef_y,coef_z");
    for (int32_t p = 0; p < grid.pair_count() && out.ok(); ++p)
        out.line(nullptr, grid.inter[X][p], grid.inter[Y][p], grid.inter[Z][p], grid.coef[X][p], grid.coef[Y][p],
                 grid.coef[Z][p]);
    out.text("rhoc");
    for (int32_t i = 0; i < grid.ntype; ++i)
        out.line(nullptr, grid.rhoc[i]);
    const int32_t* b = grid.bound;
    out.line("bound", b[0], b[1], b[2], b[3], b[4], b[5]);
    out.line("step", grid.step);
}

// zlib's verdict on a failed write or close.
Status failure_of(gzFile file)
{
    int code = Z_OK;
    gzerror(file, &code);
    return code == Z_MEM_ERROR ? Status::no_memory : Status::write_failure;
}

struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};

}  // namespace

Status write_grid_file(const Grid& grid, const char* fname, int comp, const InterruptCheck& interrupted)
{
    ReplacingFile file(fname);
    if (!file.create())
        return Status::open_failure;
    // zlib closes the descriptor it is given; the original stays open so that
    // the text can be synced before it replaces the target.
    const int zlib_fd = dup(file.fd());
    if (zlib_fd < 0)
        return Status::open_failure;
    const std::string mode = "wb" + std::to_string(comp) + "f";
    std::unique_ptr<gzFile_s, GzCloser> gz(gzdopen(zlib_fd, mode.c_str()));
    if (!gz) {
        close(zlib_fd);
        return Status::no_memory;  // the descriptor and mode are good: zlib lacked memory
    }
    Status status;
    {
        TextOut out(gz.get(), interrupted);
        write_layout(grid, out);
        status = out.flush();
    }
    if (status == Status::write_failure)
        status = failure_of(gz.get());
    const int closed = gzclose(gz.release());
    if (status == Status::ok && closed != Z_OK)
        status = closed == Z_MEM_ERROR ? Status::no_memory : Status::write_failure;
    if (status == Status::ok && !file.commit())
        status = Status::write_failure;
    return status;  // the temporary file goes with `file` unless committed
}

std::string write_error_line(Status status, const char* fname)
{
    if (status == Status::open_failure)
        return std::string("Error : can't open ") + fname + ".(CalvoxWrite)\n";
    if (status == Status::write_failure)
        return std::string("Error : can't write ") + fname + ".(CalvoxWrite)\n";
    return {};
}

}  // namespace calvox
