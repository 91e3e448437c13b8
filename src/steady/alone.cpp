// The collective operations in a build without MPI, where every process
// holds whole grids alone.
#include "steady/collective.hpp"
#include "steady/missing.hpp"

namespace calvox::steady {

namespace {

// Answers the collective calls for a group of one: the caller's value comes back unchanged as the
// group's result, and the exchanges copy nothing. Each Processes member first passes through this
// check, which hands a set holding a communicator to missing_hypre, as one slab's value is not the
// whole grid's.
void require_alone(const Processes& processes)
{
    if (!processes.alone())
        missing_hypre("the steady state of a grid shared by processes");
}

}  // namespace

MpiState mpi_state()
{
    return MpiState::not_started;
}

int Processes::rank() const
{
    require_alone(*this);
    return 0;
}

int Processes::size() const
{
    require_alone(*this);
    return 1;
}

bool Processes::any(bool local) const
{
    require_alone(*this);
    return local;
}

int64_t Processes::sum(int64_t local) const
{
    require_alone(*this);
    return local;
}

// No rank lies below the only one, so the sum is 0 whatever the argument.
int64_t Processes::sum_before(int64_t) const
{
    require_alone(*this);
    return 0;
}

// With one process the vector already holds its total, so it stays as it is.
void Processes::sum(std::vector<double>&) const
{
    require_alone(*this);
}

double Processes::largest(double local) const
{
    require_alone(*this);
    return local;
}

std::vector<int64_t> Processes::concatenate(const std::vector<int64_t>& local) const
{
    require_alone(*this);
    return local;
}

std::string Processes::first(const std::string& message) const
{
    require_alone(*this);
    return message;
}

void Processes::exchange_bytes(char*, size_t, int64_t, int64_t) const
{
    require_alone(*this);
}

void Processes::exchange_ranges(const Ends<char>&) const
{
    require_alone(*this);
}

}  // namespace calvox::steady
