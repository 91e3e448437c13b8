#include "solver/solve.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "solver/flow.hpp"
#include "solver/step.hpp"
#include "solver/team.hpp"

namespace calvox {

namespace {

using stencil::LayerValues;

// Below this many elements a step takes about as long as waking a thread.
constexpr int64_t elements_per_thread = int64_t{1} << 15;

void add_steps(Grid& grid, int64_t steps)
{
    // The counter wraps like the 32-bit integer it is.
    grid.step = static_cast<int32_t>(static_cast<uint32_t>(grid.step) + static_cast<uint32_t>(steps));
}

void copy_layer(double* to, const double* from, int64_t size)
{
    std::memcpy(to, from, static_cast<size_t>(size) * sizeof(double));
}

// What every member of a team shares during the steps of one call.
struct Steps {
    Grid& grid;
    const stencil::Geometry& geometry;
    const Step& step;
    int64_t count;
    const InterruptCheck& interrupted;
    // The change of the last step, per layer: summed in layer order at the
    // end, so that the mean change does not depend on how the layers were
    // shared out.
    std::vector<double> layer_change;
    int64_t taken = 0;
    std::atomic<bool> stopped_early{false};

    // After a member's share of step s: waits for the others and tells
    // whether to go on. The interrupt is looked for while the others may still
    // be at work; the step is complete for all of them once they meet.
    bool next(Team& team, int64_t s)
    {
        const bool more = s + 1 < count;
        if (team.rank() == 0) {
            taken = s + 1;
            if (more && interrupted && interrupted())
                stopped_early.store(true, std::memory_order_relaxed);
        }
        team.sync();
        return more && !stopped_early.load(std::memory_order_relaxed);
    }
};

// Updates the values in place, each member a run of whole layers in order.
// Layers below a member's current one are already new, so their old values
// come from copies: the member keeps the layer it works on and the one before,
// and once it has updated its first and last layer it copies them for its
// neighbours' next step, whose layers border on them. Those copies alternate
// between two sets, one read during a step while the other is written. All
// copies live in val_new, which needs room for six layers per member.
void step_in_place(Steps& run, Team& team)
{
    const stencil::Geometry& g = run.geometry;
    const int64_t size = g.layer_size;
    double* val = run.grid.val.get();
    double* scratch = run.grid.val_new.get();
    const int members = team.size();
    auto first_copy = [&](int member, int64_t s) { return scratch + (2 * (s % 2) * members + member) * size; };
    auto last_copy = [&](int member, int64_t s) { return scratch + ((2 * (s % 2) + 1) * members + member) * size; };
    double* own_copies[2] = {scratch + (4 * members + 2 * team.rank()) * size,
                             scratch + (4 * members + 2 * team.rank() + 1) * size};
    const int before = (team.rank() + members - 1) % members;
    const int after = (team.rank() + 1) % members;
    const auto [first, end] = team.share(g.layers);

    copy_layer(first_copy(team.rank(), 0), val + first * size, size);
    copy_layer(last_copy(team.rank(), 0), val + (end - 1) * size, size);
    team.sync();
    for (int64_t s = 0;; ++s) {
        const bool last_step = s + 1 == run.count;
        const double* previous = last_copy(before, s);
        for (int64_t layer = first; layer < end; ++layer) {
            const double* own = first_copy(team.rank(), s);
            if (layer > first) {
                double* copy = own_copies[layer % 2];
                copy_layer(copy, val + layer * size, size);
                own = copy;
            }
            const double* upper = layer + 1 < end ? val + (layer + 1) * size : first_copy(after, s);
            run.layer_change[layer] = step_layer(run.step, {own, previous, upper}, layer, val + layer * size, last_step);
            if (layer == first)
                copy_layer(first_copy(team.rank(), s + 1), val + layer * size, size);
            if (layer == end - 1)
                copy_layer(last_copy(team.rank(), s + 1), val + layer * size, size);
            previous = own;
        }
        if (!run.next(team, s))
            return;
    }
}

// Alternates between val and val_new, each step reading one and writing the
// other whole; used when val_new has no room for the copies of step_in_place.
void step_alternating(Steps& run, Team& team)
{
    const stencil::Geometry& g = run.geometry;
    double* buffers[2] = {run.grid.val.get(), run.grid.val_new.get()};
    const auto [first, end] = team.share(g.layers);
    for (int64_t s = 0;; ++s) {
        const double* src = buffers[s % 2];
        double* dst = buffers[(s + 1) % 2];
        const bool last_step = s + 1 == run.count;
        for (int64_t layer = first; layer < end; ++layer)
            run.layer_change[layer] = step_layer(run.step, g.layer_values(src, layer), layer,
                                                 dst + layer * g.layer_size, last_step);
        if (!run.next(team, s))
            break;
    }
    // After an odd number of steps the values are in val_new.
    if (run.taken % 2 == 1) {
        const auto [begin, stop] = team.share(run.grid.ntot);
        copy_layer(buffers[0] + begin, buffers[1] + begin, stop - begin);
    }
}

Status take_steps(Grid& grid, double dt, int64_t count, const InterruptCheck& interrupted, double& change)
{
    const stencil::Geometry geometry(grid);
    const stencil::Conductances conductances(grid);
    const Divisors divisors(grid);
    const Step step{geometry, conductances, divisors, dt};
    Steps run{grid, geometry, step, count, interrupted, std::vector<double>(geometry.layers, 0.0)};

    const int threads = static_cast<int>(std::min<int64_t>(
        {available_cpus(), geometry.layers, std::max<int64_t>(1, grid.ntot / elements_per_thread)}));
    // A smaller team than wanted is possible; whether the copies fit is
    // decided for the team that was wanted, which is at least as large.
    const bool in_place = 6 * threads * geometry.layer_size <= grid.ntot;
    run_team(threads, [&](Team& team) {
        if (in_place)
            step_in_place(run, team);
        else
            step_alternating(run, team);
    });

    add_steps(grid, run.taken);
    if (run.stopped_early)
        return Status::interrupted;
    double sum = 0.0;
    for (double layer : run.layer_change)
        sum += layer;
    change = sum / grid.ntot;
    return Status::ok;
}

}  // namespace

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change)
{
    const int64_t steps = std::max<int64_t>(nloop, 1);
    if (grid.ntot == 0) {
        add_steps(grid, steps);
        const double nothing = 0.0;
        change = nothing / grid.ntot;  // 0/0: a NaN, as the sum over no elements
        return Status::ok;
    }
    if (!types_in_range(grid))
        return Status::invalid_type;
    try {
        return take_steps(grid, dt, steps, interrupted, change);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;  // for the per-call tables, before any step
    }
}

}  // namespace calvox
