#include "grid/grid.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace calvox {

namespace {

constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

template <class T>
void fill_array(const Array<T>& array, int64_t count, T value)
{
    std::fill(array.get(), array.get() + count, value);
}

// Below this the arrays are small enough for ordinary pages.
constexpr size_t huge_page_threshold = size_t{4} << 20;
constexpr size_t huge_page_size = size_t{2} << 20;

constexpr uint64_t no_limit = std::numeric_limits<uint64_t>::max();

// A running interpreter already holds more than this, so a grid this small
// cannot exceed a limit the process lives under; it skips reading the limits.
constexpr uint64_t smallest_limited_grid = uint64_t{1} << 20;

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a > no_limit - b ? no_limit : a + b;
}

// The first number of a text file, or none (a missing file, "max").
std::optional<uint64_t> read_number(const std::string& path)
{
    std::ifstream file(path);
    uint64_t value;
    if (file >> value)
        return value;
    return std::nullopt;
}

// The value in bytes of a "Name:   123 kB" line of /proc/meminfo.
std::optional<uint64_t> meminfo_bytes(const std::string& text, const std::string& name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        uint64_t kib;
        if (fields >> key >> kib && key == name + ":")
            return kib << 10;
    }
    return std::nullopt;
}

std::string read_text(const char* path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

uint64_t swap_bytes(const std::string& meminfo)
{
    return meminfo_bytes(meminfo, "SwapTotal").value_or(0);
}

uint64_t physical_memory_and_swap(const std::string& meminfo)
{
    const std::optional<uint64_t> memory = meminfo_bytes(meminfo, "MemTotal");
    if (!memory)
        return no_limit;
    return saturating_add(*memory, swap_bytes(meminfo));
}

uint64_t address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_limit;
    return limit.rlim_cur;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

bool contains(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// A mounted control-group hierarchy that limits memory, with the file that
// holds each group's limit.
struct MemoryHierarchy {
    std::string root;         // the mounted directory within the hierarchy
    std::string mount_point;  // where it is mounted
    std::string limit_file;
    bool unified;             // version 2, else the version 1 memory controller
};

std::vector<MemoryHierarchy> memory_hierarchies()
{
    std::vector<MemoryHierarchy> found;
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mount-point options [tags] - type source super-options
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos)
            continue;
        const std::vector<std::string> before = split(line.substr(0, separator), ' ');
        const std::vector<std::string> after = split(line.substr(separator + 3), ' ');
        if (before.size() < 5 || after.size() < 3)
            continue;
        if (after[0] == "cgroup2")
            found.push_back({before[3], before[4], "memory.max", true});
        else if (after[0] == "cgroup" && contains(split(after[2], ','), "memory"))
            found.push_back({before[3], before[4], "memory.limit_in_bytes", false});
    }
    return found;
}

// The process's group in a hierarchy, from /proc/self/cgroup.
std::optional<std::string> own_group(const std::string& proc_cgroup, bool unified)
{
    std::istringstream lines(proc_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // id:controllers:path; the path may itself hold colons.
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool match = unified ? line.substr(0, first) == "0" && controllers.empty()
                                   : contains(split(controllers, ','), "memory");
        if (match)
            return line.substr(second + 1);
    }
    return std::nullopt;
}

// The smallest limit on the way from the process's group up to the mounted
// root of the hierarchy; a group inside a container sees its own limit there.
uint64_t hierarchy_limit(const MemoryHierarchy& hierarchy, const std::string& proc_cgroup)
{
    const std::optional<std::string> group = own_group(proc_cgroup, hierarchy.unified);
    if (!group)
        return no_limit;
    std::string relative;
    if (hierarchy.root == "/")
        relative = *group;
    else if (group->rfind(hierarchy.root + "/", 0) == 0)
        relative = group->substr(hierarchy.root.size());
    std::string directory = hierarchy.mount_point + (relative == "/" ? "" : relative);
    uint64_t limit = no_limit;
    for (;;) {
        limit = std::min(limit, read_number(directory + "/" + hierarchy.limit_file).value_or(no_limit));
        if (directory.size() <= hierarchy.mount_point.size())
            return limit;
        directory.erase(directory.rfind('/'));
    }
}

// Swap is counted on top: a group's limit bounds its memory, and swap is
// limited apart, so the group's limit with all swap is never too little.
uint64_t control_group_limit(const std::string& meminfo)
{
    const std::string proc_cgroup = read_text("/proc/self/cgroup");
    uint64_t limit = no_limit;
    for (const MemoryHierarchy& hierarchy : memory_hierarchies())
        limit = std::min(limit, hierarchy_limit(hierarchy, proc_cgroup));
    return limit == no_limit ? no_limit : saturating_add(limit, swap_bytes(meminfo));
}

}  // namespace

void* allocate_bytes(size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    if (bytes >= huge_page_threshold) {
        void* memory = nullptr;
        if (posix_memalign(&memory, huge_page_size, bytes) != 0)
            return nullptr;
        madvise(memory, bytes, MADV_HUGEPAGE);  // only advice: refused, the pages stay ordinary
        return memory;
    }
#endif
    return std::malloc(bytes);
}

const char* status_message(Status status)
{
    switch (status) {
    case Status::ok: return "ok";
    case Status::no_memory: return "out of memory";
    case Status::invalid_size: return "invalid size";
    case Status::invalid_ntype: return "invalid ntype";
    case Status::invalid_pos: return "invalid pos";
    case Status::invalid_type: return "invalid type";
    case Status::invalid_pair: return "invalid i, j";
    case Status::invalid_i: return "invalid i";
    case Status::invalid_id: return "invalid id";
    case Status::invalid_dir: return "invalid dir";
    case Status::invalid_num: return "invalid num";
    case Status::invalid_rand_seed: return "invalid rand_seed";
    case Status::invalid_layer: return "invalid layer";
    case Status::no_stable_step: return "no stable time step: a conductance or rhoc is negative or not a number";
    case Status::write_failure: return "write failure";
    case Status::open_failure: return "can't open file";
    case Status::invalid_version: return "invalid version";
    case Status::invalid_file: return "invalid file";
    case Status::interrupted: return "interrupted";
    }
    return "unknown error";
}

Status check_counts(int64_t nx, int64_t ny, int64_t nz)
{
    if (nx < 0 || ny < 0 || nz < 0 || nx > int32_max || ny > int32_max || nz > int32_max)
        return Status::invalid_size;
    if (nx == 0 || ny == 0 || nz == 0)
        return Status::ok;  // an empty grid, whatever the other counts
    // Each factor is below 2^31, so nx*ny fits in 64 bits; it is multiplied by nz
    // only once it is known to be small.
    const int64_t nxy = nx * ny;
    if (nxy > int32_max || nxy * nz > int32_max)
        return Status::invalid_size;
    return Status::ok;
}

Status check_ntype(int64_t ntype)
{
    if (ntype < 0 || ntype > int32_max || ntype * ntype > int32_max)
        return Status::invalid_ntype;
    return Status::ok;
}

uint64_t grid_bytes(int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef)
{
    const uint64_t ntot = static_cast<uint64_t>(int64_t{nx} * ny * nz);
    const uint64_t npair = static_cast<uint64_t>(int64_t{ntype} * ntype);
    const uint64_t per_element = 2 * sizeof(int16_t) + 2 * sizeof(double) + (local_coef != 0 ? 3 * sizeof(double) : 0);
    const uint64_t per_pair = 3 * sizeof(int32_t) + 3 * sizeof(double);
    return ntot * per_element + npair * per_pair + static_cast<uint64_t>(ntype) * sizeof(double);
}

bool memory_could_hold(uint64_t bytes)
{
    if (bytes > address_space_limit())
        return false;
    if (bytes < smallest_limited_grid)
        return true;
    const std::string meminfo = read_text("/proc/meminfo");
    return bytes <= physical_memory_and_swap(meminfo) && bytes <= control_group_limit(meminfo);
}

Status grid_alloc(Grid& grid, int32_t nx, int32_t ny, int32_t nz, int32_t ntype, int32_t local_coef,
                  Defaults defaults)
{
    if (!memory_could_hold(grid_bytes(nx, ny, nz, ntype, local_coef)))
        return Status::no_memory;
    grid.nx = nx;
    grid.ny = ny;
    grid.nz = nz;
    grid.ntype = ntype;
    std::fill(std::begin(grid.length), std::end(grid.length), 1.0);
    grid.ntot = static_cast<int32_t>(int64_t{nx} * ny * nz);

    const int64_t ntot = grid.ntot;
    const int64_t npair = grid.pair_count();
    grid.type.allocate(ntot);
    grid.update.allocate(ntot);
    grid.val.allocate(ntot);
    grid.val_new.allocate(ntot);
    for (auto& table : grid.inter)
        table.allocate(npair);
    for (auto& table : grid.coef)
        table.allocate(npair);
    grid.rhoc.allocate(ntype);
    bool complete = grid.type && grid.update && grid.val && grid.val_new && grid.rhoc;
    for (int axis = X; axis <= Z; ++axis)
        complete = complete && grid.inter[axis] && grid.coef[axis];
    if (!complete)
        return Status::no_memory;

    const bool write_defaults = defaults == Defaults::write;
    if (write_defaults) {
        fill_array<int16_t>(grid.type, ntot, 0);
        fill_array<int16_t>(grid.update, ntot, 1);
        fill_array(grid.val, ntot, 0.0);
        fill_array(grid.val_new, ntot, 0.0);
        for (int axis = X; axis <= Z; ++axis) {
            fill_array(grid.inter[axis], npair, 0);
            fill_array(grid.coef[axis], npair, 0.0);
        }
    }
    fill_array(grid.rhoc, ntype, 1.0);

    if (local_coef != 0) {
        grid.local.allocate(ntot);
        if (!grid.local)
            return Status::no_memory;
        if (write_defaults)
            std::fill(grid.local.get(), grid.local.get() + 3 * ntot, 0.0);
    }

    std::fill(std::begin(grid.bound), std::end(grid.bound), BoundInsulate);
    grid.step = 0;
    grid.rand_seed = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
    grid.local_coef = local_coef;
    return Status::ok;
}

bool types_in_range(const Grid& grid)
{
    // Negative types become large unsigned ones; a loop that only ORs the
    // tests together vectorises.
    const int16_t* type = grid.type.get();
    const uint32_t ntype = static_cast<uint32_t>(grid.ntype);
    uint32_t outside = 0;
    for (int64_t i = 0; i < grid.ntot; ++i)
        outside |= static_cast<uint32_t>(int32_t{type[i]}) >= ntype;
    return outside == 0;
}

std::optional<int32_t> element_index(const Grid& grid, int64_t x, int64_t y, int64_t z)
{
    // Coordinates are 32-bit, so z*ny + y fits in 64 bits; the last product may not.
    int64_t index;
    if (__builtin_mul_overflow(z * grid.ny + y, static_cast<int64_t>(grid.nx), &index))
        return std::nullopt;
    index += x;
    if (index < 0 || index >= grid.ntot)
        return std::nullopt;
    return static_cast<int32_t>(index);
}

std::optional<int32_t> pair_index(const Grid& grid, int64_t i, int64_t j)
{
    const int64_t position = i + int64_t{grid.ntype} * j;
    if (position < 0 || position >= grid.pair_count())
        return std::nullopt;
    return static_cast<int32_t>(position);
}

}  // namespace calvox
