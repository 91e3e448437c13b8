#include "platform/limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace calvox {

namespace {

namespace fs = std::filesystem;

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a > no_memory_limit - b ? no_memory_limit : a + b;
}

std::string read_text(const fs::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

bool contains(const std::vector<std::string>& items, std::string_view item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The whole of text as an integer, if it is one that fits.
std::optional<int64_t> integer(std::string_view text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The mount table writes a space, tab, newline or backslash in a path as a
// backslash and three octal digits.
std::string decode_mount_path(const std::string& field)
{
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// A mounted control-group hierarchy: which of its groups the mount shows at
// its mount point.
struct Mount {
    fs::path root;
    fs::path mount_point;
};

// Whether a mount is of the unified hierarchy or of the version 1 hierarchy
// that holds the controller.
enum class Hierarchy { unified, controller };

std::optional<Hierarchy> mounted_hierarchy(const std::vector<std::string>& after, std::string_view controller)
{
    if (after[0] == "cgroup2")
        return Hierarchy::unified;
    if (after[0] == "cgroup" && contains(split(after[2], ','), controller))
        return Hierarchy::controller;
    return std::nullopt;
}

// The process's group in a hierarchy: the path of its line
// "id:controllers:path" of /proc/self/cgroup (the path may hold colons).
std::optional<fs::path> own_group(const std::string& proc_cgroup, Hierarchy hierarchy, std::string_view controller)
{
    std::istringstream lines(proc_cgroup);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool match = hierarchy == Hierarchy::unified ? line.substr(0, first) == "0" && controllers.empty()
                                                           : contains(split(controllers, ','), controller);
        if (match)
            return line.substr(second + 1);
    }
    return std::nullopt;
}

// The folders from the mount point down to the group; none when the mount
// shows only groups that are not the group's own or above it.
void add_folders(std::vector<fs::path>& folders, const Mount& mount, const fs::path& group)
{
    const fs::path below = group.lexically_relative(mount.root);
    if (below.empty() || *below.begin() == "..")
        return;
    folders.push_back(mount.mount_point);
    for (const fs::path& part : below) {
        if (part != ".")
            folders.push_back(folders.back() / part);
    }
}

template <class T, class Read>
std::optional<T> tightest(const std::vector<fs::path>& folders, Read read)
{
    std::optional<T> least;
    for (const fs::path& folder : folders) {
        const std::optional<T> value = read(folder);
        if (value && (!least || *value < *least))
            least = value;
    }
    return least;
}

// The value in bytes of a "Name:   123 kB" line of /proc/meminfo or /proc/self/status.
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

// The first number of a text file, or none (a missing file, "max").
std::optional<uint64_t> read_bytes(const fs::path& path)
{
    std::ifstream file(path);
    uint64_t value;
    if (file >> value)
        return value;
    return std::nullopt;
}

// Swap is counted on top: a group's limit bounds its memory, and swap is
// limited apart, so the group's limit with all swap is never too little.
uint64_t group_memory_limit(uint64_t swap)
{
    const GroupFolders folders = group_folders("memory");
    const auto unified =
        tightest<uint64_t>(folders.unified, [](const fs::path& f) { return read_bytes(f / "memory.max"); });
    const auto v1 = tightest<uint64_t>(folders.controller,
                                       [](const fs::path& f) { return read_bytes(f / "memory.limit_in_bytes"); });
    const uint64_t limit = std::min(unified.value_or(no_memory_limit), v1.value_or(no_memory_limit));
    return limit == no_memory_limit ? no_memory_limit : saturating_add(limit, swap);
}

// Whole CPUs' worth of a quota of time per period, rounded up.
std::optional<int64_t> whole_cpus(std::optional<int64_t> quota, std::optional<int64_t> period)
{
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return std::nullopt;
    return std::max<int64_t>(1, *quota / *period + (*quota % *period != 0));
}

// "<quota> <period>", or "max <period>" for no limit.
std::optional<int64_t> unified_cpu_quota(const fs::path& folder)
{
    std::ifstream file(folder / "cpu.max");
    std::string quota, period;
    if (!(file >> quota >> period))
        return std::nullopt;
    return whole_cpus(integer(quota), integer(period));
}

// A quota of -1 is no limit; the period is then not read, as reading each
// file of a group costs several microseconds.
std::optional<int64_t> cfs_cpu_quota(const fs::path& folder)
{
    const auto number = [&](const char* name) {
        std::string text;
        std::ifstream(folder / name) >> text;
        return integer(text);
    };
    const std::optional<int64_t> quota = number("cpu.cfs_quota_us");
    if (!quota || *quota <= 0)
        return std::nullopt;
    return whole_cpus(quota, number("cpu.cfs_period_us"));
}

}  // namespace

GroupFolders group_folders(std::string_view controller)
{
    GroupFolders folders;
    const std::string proc_cgroup = read_text("/proc/self/cgroup");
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
        const std::optional<Hierarchy> hierarchy = mounted_hierarchy(after, controller);
        if (!hierarchy)
            continue;
        const std::optional<fs::path> group = own_group(proc_cgroup, *hierarchy, controller);
        if (group) {
            add_folders(*hierarchy == Hierarchy::unified ? folders.unified : folders.controller,
                        {decode_mount_path(before[3]), decode_mount_path(before[4])}, *group);
        }
    }
    return folders;
}

uint64_t address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return no_memory_limit;
    return limit.rlim_cur;
}

uint64_t memory_limit()
{
    const std::string meminfo = read_text("/proc/meminfo");
    const uint64_t swap = meminfo_bytes(meminfo, "SwapTotal").value_or(0);
    const std::optional<uint64_t> physical = meminfo_bytes(meminfo, "MemTotal");
    const uint64_t physical_and_swap = physical ? saturating_add(*physical, swap) : no_memory_limit;
    return std::min({address_space_limit(), physical_and_swap, group_memory_limit(swap)});
}

uint64_t memory_headroom()
{
    const std::string meminfo = read_text("/proc/meminfo");
    const std::string status = read_text("/proc/self/status");
    const auto left = [](uint64_t limit, uint64_t used) {
        return limit == no_memory_limit ? limit : limit - std::min(limit, used);
    };
    const uint64_t swap = meminfo_bytes(meminfo, "SwapTotal").value_or(0);
    const uint64_t mapped = meminfo_bytes(status, "VmSize").value_or(0);
    const uint64_t resident = meminfo_bytes(status, "VmRSS").value_or(0);
    const std::optional<uint64_t> available = meminfo_bytes(meminfo, "MemAvailable");
    const uint64_t free_swap = meminfo_bytes(meminfo, "SwapFree").value_or(0);
    // What malloc holds free is counted as used, but is there to be reused.
    const uint64_t held_free = mallinfo2().fordblks;
    const uint64_t least = std::min({left(address_space_limit(), mapped), left(group_memory_limit(swap), resident),
                                     available ? saturating_add(*available, free_swap) : no_memory_limit});
    return saturating_add(least, held_free);
}

// Where the groups are is found once: reading the mount table each call would
// cost more than a small grid's step, and a process rarely moves to another
// group. Their quotas are read each call.
std::optional<int64_t> cpu_quota()
{
    static const GroupFolders folders = group_folders("cpu");
    const auto unified = tightest<int64_t>(folders.unified, unified_cpu_quota);
    const auto v1 = tightest<int64_t>(folders.controller, cfs_cpu_quota);
    if (unified && v1)
        return std::min(*unified, *v1);
    return unified ? unified : v1;
}

}  // namespace calvox
