// The unknowns a slab's stencil reads beyond its own: those of the ghost
// layers next to its own layers, numbered after the own unknowns, and the
// sums and exchanges that make a slab's vectors one vector over the processes.
// A whole grid on one process has none, and every operation is then local.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "steady/collective.hpp"

namespace calvox::steady {

struct Ghosts {
    const Processes* processes = nullptr;  // none: a whole grid on one process
    int64_t own = 0;                       // the own unknowns
    // Own unknowns in the first own layer (numbered from 0) and in the last
    // (numbered up to own): the ones the neighbours' ghost layers copy.
    int64_t first_layer = 0;
    int64_t last_layer = 0;
    // Unknowns of the ghost layer below (numbered from own), then above.
    int64_t below = 0;
    int64_t above = 0;

    int64_t count() const { return below + above; }

    double sum(double local) const
    {
        if (processes == nullptr)
            return local;
        std::vector<double> all{local};
        processes->sum(all);
        return all[0];
    }
    int64_t largest(int64_t local) const
    {
        if (processes == nullptr)
            return local;
        int64_t result = local;
        for (const int64_t v : processes->concatenate({local}))
            result = std::max(result, v);
        return result;
    }
    double largest(double local) const { return processes == nullptr ? local : processes->largest(local); }
    bool any(bool local) const { return processes == nullptr ? local : processes->any(local); }

    // Fills the ghost entries of v (after its own) with the neighbours' end entries.
    template <class T>
    void exchange(T* v) const
    {
        exchange(v, v + own - last_layer, v + own);
    }
    // The same with the ends to send given apart (first_layer entries at
    // first, last_layer at last), the ghosts' entries landing at ghost.
    template <class T>
    void exchange(const T* first, const T* last, T* ghost) const
    {
        if (processes != nullptr)
            processes->exchange_ends<T>({first, first_layer, last, last_layer, ghost, below, ghost + below, above});
    }
};

}  // namespace calvox::steady
