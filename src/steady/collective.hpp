// The processes that share one grid split along z into slabs, and the few
// collective operations the steady state needs from them. A process alone,
// without neighbours, is the whole-grid case: every operation is then local
// and calls no MPI, so a whole grid needs MPI only for HYPRE's multigrid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calvox::steady {

// MPI's state in this process: a call into MPI after it was finalised aborts.
enum class MpiState { not_started, running, finalised };
MpiState mpi_state();

struct Processes {
    int comm = -1;  // the MPI communicator's Fortran handle; -1: this process alone
    // The ranks whose facing layer fills our ghost layer below / above (-1: no ghost there).
    int below = -1;
    int above = -1;
    // The ranks whose ghost layer copies our lowest / highest own layer (-1: none).
    int down = -1;
    int up = -1;

    bool alone() const { return comm < 0; }
    int rank() const;
    int size() const;
    bool any(bool local) const;
    int64_t sum(int64_t local) const;
    int64_t sum_before(int64_t local) const;      // over the lower ranks
    void sum(std::vector<double>& values) const;  // element by element, in place
    double largest(double local) const;
    std::vector<int64_t> concatenate(const std::vector<int64_t>& local) const;  // in rank order, on every rank
    // The lowest rank's non-empty message, on every rank; empty when all are.
    std::string first(const std::string& message) const;

    // Copies the neighbours' facing own layers into the ghost layers next to
    // the own layers first_layer … last_layer of field.
    template <class T>
    void exchange(std::vector<T>& field, int64_t layer_size, int64_t first_layer, int64_t last_layer) const
    {
        const size_t layer_bytes = static_cast<size_t>(layer_size) * sizeof(T);
        exchange_bytes(reinterpret_cast<char*>(field.data()), layer_bytes, first_layer, last_layer);
    }

    // Sends count entries from first to the rank `down` and from last to `up`,
    // and receives what `below` and `above` send into below_at and above_at.
    template <class T>
    struct Ends {
        const T* first;
        int64_t first_count;
        const T* last;
        int64_t last_count;
        T* below_at;
        int64_t below_count;
        T* above_at;
        int64_t above_count;
    };
    template <class T>
    void exchange_ends(const Ends<T>& e) const
    {
        constexpr auto size = static_cast<int64_t>(sizeof(T));
        exchange_ranges({reinterpret_cast<const char*>(e.first), e.first_count * size,
                         reinterpret_cast<const char*>(e.last), e.last_count * size,
                         reinterpret_cast<char*>(e.below_at), e.below_count * size,
                         reinterpret_cast<char*>(e.above_at), e.above_count * size});
    }

private:
    void exchange_ranges(const Ends<char>& bytes) const;
    void exchange_bytes(char* data, size_t layer_bytes, int64_t first_layer, int64_t last_layer) const;
};

}  // namespace calvox::steady
