// The MPI communicator of the processes sharing a grid, for the few files that
// call MPI themselves: the one-process code sees no MPI header.
#pragma once

#include <mpi.h>

#include "steady/collective.hpp"

namespace calvox::steady {

// MPI_COMM_SELF for a process alone.
MPI_Comm communicator(const Processes& processes);

}  // namespace calvox::steady
