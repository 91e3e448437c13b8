// What the kernel lets this process use: memory and CPU time, from its
// resource limits and the control groups it belongs to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace calvox {

inline constexpr uint64_t no_memory_limit = UINT64_MAX;

// The folders of the process's own control group and of each group above it,
// as far up as the hierarchy is mounted (the mount's root first): in the
// unified (version 2) hierarchy and in the version 1 hierarchy of one
// controller. A hierarchy that is not mounted, or that does not show the
// process's group, gives none.
struct GroupFolders {
    std::vector<std::filesystem::path> unified;
    std::vector<std::filesystem::path> controller;
};
GroupFolders group_folders(std::string_view controller);

// The process's address space limit (RLIMIT_AS); costs no file read.
uint64_t address_space_limit();

// The most memory the process could ever hold: the least of its address space
// limit, physical memory with swap, and its groups' tightest memory limit with
// swap.
uint64_t memory_limit();

// How many more bytes the process could take now before a limit refuses
// them: what it has mapped counts against its address space limit, what it
// holds against physical memory and its groups' limits, and other processes
// against the memory still available.
uint64_t memory_headroom();

// How many CPUs' worth of time the process's groups grant it, rounded up to a
// whole CPU: the tightest version 2 `cpu.max` or version 1 CFS quota of its
// groups, or none when they set no quota. The groups are found on the first
// call only; their quotas are read on each.
std::optional<int64_t> cpu_quota();

}  // namespace calvox
