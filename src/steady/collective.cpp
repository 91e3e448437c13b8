/*
 * Carries the reductions, gathers and ghost exchanges over MPI. Each Processes method first
 * returns the local answer when alone; otherwise it turns the stored handle into a communicator
 * and passes the return codes through one check that throws. The reductions and gathers are
 * collective, so the ranks must all call them in the same order. The exchanges are point to point
 * and pair by rank and tag.
 */
#include "steady/collective.hpp"

#include <mpi.h>

#include <stdexcept>

#include "steady/communicator.hpp"

namespace calvox::steady {

namespace {

// Tags of their own, apart from those the Python side exchanges ghosts with.
constexpr int travels_down = 31, travels_up = 32;

// Under MPI's default error handler a failing call aborts instead; the throw needs a communicator
// whose handler returns errors.
void check(int error)
{
    if (error != MPI_SUCCESS)
        throw std::runtime_error("an MPI call failed");
}

}  // namespace

MPI_Comm communicator(const Processes& processes)
{
    return processes.alone() ? MPI_COMM_SELF : MPI_Comm_f2c(processes.comm);
}

MpiState mpi_state()
{
    int started = 0, finalised = 0;
    MPI_Initialized(&started);
    MPI_Finalized(&finalised);
    // Finalised is tested first because MPI_Initialized still reports true after MPI_Finalize.
    return finalised ? MpiState::finalised : started ? MpiState::running : MpiState::not_started;
}

int Processes::rank() const
{
    if (alone())
        return 0;
    int r = 0;
    check(MPI_Comm_rank(communicator(*this), &r));
    return r;
}

int Processes::size() const
{
    if (alone())
        return 1;
    int n = 1;
    check(MPI_Comm_size(communicator(*this), &n));
    return n;
}

bool Processes::any(bool local) const
{
    if (alone())
        return local;
    int flag = local ? 1 : 0, result = 0;
    check(MPI_Allreduce(&flag, &result, 1, MPI_INT, MPI_LOR, communicator(*this)));
    return result != 0;
}

int64_t Processes::sum(int64_t local) const
{
    if (alone())
        return local;
    int64_t result = 0;
    check(MPI_Allreduce(&local, &result, 1, MPI_INT64_T, MPI_SUM, communicator(*this)));
    return result;
}

int64_t Processes::sum_before(int64_t local) const
{
    if (alone())
        return 0;
    int64_t result = 0;
    // Local values 5, 3 and 4 on ranks 0 to 2 give 0, 5 and 8.
    check(MPI_Exscan(&local, &result, 1, MPI_INT64_T, MPI_SUM, communicator(*this)));
    return rank() == 0 ? 0 : result;  // Exscan leaves rank 0's result undefined
}

void Processes::sum(std::vector<double>& values) const
{
    if (alone())
        return;
    // Every rank must bring the same number of values, as they are added by position.
    check(MPI_Allreduce(MPI_IN_PLACE, values.data(), static_cast<int>(values.size()), MPI_DOUBLE, MPI_SUM,
                        communicator(*this)));
}

double Processes::largest(double local) const
{
    if (alone())
        return local;
    double result = 0.0;
    check(MPI_Allreduce(&local, &result, 1, MPI_DOUBLE, MPI_MAX, communicator(*this)));
    return result;
}

std::vector<int64_t> Processes::concatenate(const std::vector<int64_t>& local) const
{
    if (alone())
        return local;
    MPI_Comm c = communicator(*this);
    const int size = this->size();
    const int count = static_cast<int>(local.size());
    std::vector<int> counts(static_cast<size_t>(size)), offsets(static_cast<size_t>(size), 0);
    check(MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, c));
    // Counts 2, 0, 3 give offsets 0, 2, 2 and five entries in all; a rank may contribute none.
    for (int r = 1; r < size; ++r)
        offsets[r] = offsets[r - 1] + counts[r - 1];
    std::vector<int64_t> all(static_cast<size_t>(offsets[size - 1] + counts[size - 1]));
    check(
        MPI_Allgatherv(local.data(), count, MPI_INT64_T, all.data(), counts.data(), offsets.data(), MPI_INT64_T, c));
    return all;
}

std::string Processes::first(const std::string& message) const
{
    if (alone())
        return message;
    MPI_Comm c = communicator(*this);
    const int rank = this->rank(), size = this->size();
    // An empty message bids size, above every rank, so the minimum finds the lowest rank with
    // text: bids 3, 1, 2 choose rank 1, and a minimum of 3 means none.
    int mine = message.empty() ? size : rank, lowest = size;
    check(MPI_Allreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, c));
    if (lowest == size)
        return {};
    // The broadcast replaces each rank's own length with the sender's, so that text has room for
    // what arrives.
    int length = static_cast<int>(message.size());
    check(MPI_Bcast(&length, 1, MPI_INT, lowest, c));
    std::string text = rank == lowest ? message : std::string(static_cast<size_t>(length), ' ');
    check(MPI_Bcast(text.data(), length, MPI_CHAR, lowest, c));
    return text;
}

void Processes::exchange_bytes(char* data, size_t layer_bytes, int64_t first_layer, int64_t last_layer) const
{
    if (alone())
        return;
    MPI_Comm c = communicator(*this);
    const int count = static_cast<int>(layer_bytes);
    auto layer = [&](int64_t z) { return data + static_cast<size_t>(z) * layer_bytes; };
    MPI_Request requests[4];
    int n = 0;
    // What arrives from below was sent upwards, hence its tag. When two slabs meet at both ends,
    // below and above are the same rank, and only the tags tell the two layers apart.
    if (below >= 0)
        check(MPI_Irecv(layer(first_layer - 1), count, MPI_BYTE, below, travels_up, c, &requests[n++]));
    if (above >= 0)
        check(MPI_Irecv(layer(last_layer + 1), count, MPI_BYTE, above, travels_down, c, &requests[n++]));
    if (down >= 0)
        check(MPI_Isend(layer(first_layer), count, MPI_BYTE, down, travels_down, c, &requests[n++]));
    if (up >= 0)
        check(MPI_Isend(layer(last_layer), count, MPI_BYTE, up, travels_up, c, &requests[n++]));
    // Only the first n requests were posted. Until this returns, the ghost layers may be
    // incomplete and the sent layers must not change.
    check(MPI_Waitall(n, requests, MPI_STATUSES_IGNORE));
}

// The counts are already in bytes, and each end has its own. A count of zero still sends a
// message, so the neighbour's receive finds its match.
void Processes::exchange_ranges(const Ends<char>& bytes) const
{
    if (alone())
        return;
    MPI_Comm c = communicator(*this);
    MPI_Request requests[4];
    int n = 0;
    const auto count = [](int64_t b) { return static_cast<int>(b); };
    if (below >= 0)
        check(MPI_Irecv(bytes.below_at, count(bytes.below_count), MPI_BYTE, below, travels_up, c, &requests[n++]));
    if (above >= 0)
        check(MPI_Irecv(bytes.above_at, count(bytes.above_count), MPI_BYTE, above, travels_down, c, &requests[n++]));
    if (down >= 0)
        check(MPI_Isend(bytes.first, count(bytes.first_count), MPI_BYTE, down, travels_down, c, &requests[n++]));
    if (up >= 0)
        check(MPI_Isend(bytes.last, count(bytes.last_count), MPI_BYTE, up, travels_up, c, &requests[n++]));
    check(MPI_Waitall(n, requests, MPI_STATUSES_IGNORE));
}

}  // namespace calvox::steady
