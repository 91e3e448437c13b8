/*
 * Finds the grid's largest face rate and turns it into a rounded time step. estimate_dt checks the
 * status conditions, then largest_rate either scans pairs of present types or, with local
 * coefficients, passes over the elements. Both paths keep their maximum in RunningMax.
 */
#include "solver/estimate.hpp"

#include <cmath>
#include <new>
#include <vector>

#include "grid/conductance.hpp"
#include "solver/flow.hpp"

namespace calvox {

namespace {

struct RunningMax {
    double value = -1e32;
    void offer(double rate)
    {
        if (rate > value)
            value = rate;
    }
};

// Every type that at least one element has, updated or not.
std::vector<bool> present_types(const Grid& grid)
{
    std::vector<bool> present(grid.ntype, false);
    for (int64_t k = 0; k < grid.ntot; ++k) {
        // Types outside the tables are skipped, so the pair scan never indexes with them.
        const int16_t t = grid.type[k];
        if (t >= 0 && t < grid.ntype)
            present[t] = true;
    }
    return present;
}

double largest_pair_rate(const Grid& grid)
{
    const std::vector<bool> present = present_types(grid);
    RunningMax largest;
    for (int32_t i = 0; i < grid.ntype; ++i) {
        if (!present[i])
            continue;
        // Pairs count even if their elements never touch, and i == j is included.
        for (int32_t j = 0; j < grid.ntype; ++j) {
            if (!present[j])
                continue;
            const int32_t pair = type_pair(j, i, grid.ntype);  // j below, i above
            for (int axis = X; axis <= Z; ++axis) {
                const double length = grid.length[axis];
                double conductance;
                // A false return means the pair offers no rate, and conductance is not used.
                if (face_conductance(grid.inter[axis][pair], grid.coef[axis][pair], length, conductance))
                    largest.offer((conductance / length) / grid.rhoc[i]);
            }
        }
    }
    return largest.value;
}

}  // namespace

void offer_local_rates(const Grid& grid, int64_t first, int64_t end, double& largest)
{
    // Starting from the caller's maximum lets consecutive ranges be chained.
    RunningMax running{largest};
    for (int64_t k = first; k < end; ++k) {
        const double capacity = grid.rhoc[grid.type[k]];
        for (int axis = X; axis <= Z; ++axis)
            running.offer((grid.local[axis][k] / grid.length[axis]) / capacity);
    }
    largest = running.value;
}

double largest_rate(const Grid& grid)
{
    if (!grid.has_local_coef())
        return largest_pair_rate(grid);
    double largest = RunningMax{}.value;
    offer_local_rates(grid, 0, grid.ntot, largest);
    return largest;
}

Status estimate_dt(const Grid& grid, double ratio, double& dt)
{
    // offer_local_rates indexes rhoc by type unchecked, so this must come first.
    if (grid.has_local_coef() && !types_in_range(grid))
        return Status::invalid_type;
    double rate;
    try {
        rate = largest_rate(grid);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;  // the presence flags
    }
    const double a = 1.0 / ((ratio + ratio) * rate);
    const double p = std::pow(10.0, std::floor(std::log10(a)));
    // With ratio 2 and rate 10, a is 0.025, p is 0.01 and dt is 0.02. If no rate was offered, a
    // positive ratio makes a negative and its logarithm NaN; a zero rate gives infinity over
    // infinity, also NaN.
    dt = std::floor(a / p) * p;
    return Status::ok;
}

}  // namespace calvox
