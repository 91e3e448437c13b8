// What a build without HYPRE and MPI says when a call needs them.
#pragma once

#include <string>

namespace calvox::steady {

// Throws std::runtime_error: what needs HYPRE and MPI, and how to get them.
[[noreturn]] void missing_hypre(const std::string& what);

}  // namespace calvox::steady
