// The MPI communicator of the processes that share a grid.
#pragma once

#include <mpi.h>

#include "steady/collective.hpp"

namespace calvox::steady {

MPI_Comm communicator(const Processes& processes);

}  // namespace calvox::steady
