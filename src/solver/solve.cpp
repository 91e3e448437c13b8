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

// Work is dealt out in blocks of whole rows, fixed by the grid's shape alone,
// and the mean change is summed block by block in order: so neither the
// values nor the change depend on how many threads took part, nor on which
// thread took which block. Threads claim blocks as they go, so that one that
// the system holds up for a while delays a step by a block, not by a share.
constexpr int64_t block_elements = int64_t{1} << 14;

// Below this many elements a step takes about as long as waking a thread.
constexpr int64_t elements_per_thread = int64_t{1} << 15;

void add_steps(Grid& grid, int64_t steps)
{
    // The counter wraps like the 32-bit integer it is.
    grid.step = static_cast<int32_t>(static_cast<uint32_t>(grid.step) + static_cast<uint32_t>(steps));
}

Status take_steps(Grid& grid, double dt, int64_t steps, const InterruptCheck& interrupted, double& change)
{
    const stencil::Geometry geometry(grid);
    const stencil::Conductances conductances(grid);
    const Divisors divisors(grid);
    const int64_t rows_per_block = std::max<int64_t>(1, block_elements / grid.nx);
    const int64_t blocks = (geometry.nrows + rows_per_block - 1) / rows_per_block;
    std::vector<double> block_change(blocks, 0.0);

    // Steps alternate between val and val_new: each reads one and writes every
    // element of the other, fixed elements by copy.
    double* buffers[2] = {grid.val.get(), grid.val_new.get()};
    const int wanted = static_cast<int>(
        std::min<int64_t>({available_cpus(), blocks, std::max<int64_t>(1, grid.ntot / elements_per_thread)}));
    int64_t taken = 0;
    bool stopped_early = false;
    // Next block to claim, one counter per parity of the step: the counter of
    // the coming step is reset while every thread waits between steps.
    std::atomic<int64_t> next_block[2] = {0, 0};

    run_team(wanted, [&](Team& team) {
        for (int64_t s = 0;; ++s) {
            const StepRows step{geometry, conductances, divisors, dt, buffers[s % 2], buffers[(s + 1) % 2]};
            const bool last = s + 1 == steps;
            for (int64_t b; (b = next_block[s % 2].fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                const int64_t row = b * rows_per_block;
                block_change[b] = step_rows(step, row, std::min(row + rows_per_block, geometry.nrows), last);
            }
            team.sync();
            if (team.rank() == 0) {
                taken = s + 1;
                stopped_early = !last && interrupted && interrupted();
                next_block[(s + 1) % 2].store(0, std::memory_order_relaxed);
            }
            team.sync();
            if (last || stopped_early)
                break;
        }
        // After an odd number of steps the values are in val_new.
        if (taken % 2 == 1) {
            const auto [begin, end] = team.share(grid.ntot);
            std::memcpy(buffers[0] + begin, buffers[1] + begin, (end - begin) * sizeof(double));
        }
    });

    add_steps(grid, taken);
    if (stopped_early)
        return Status::interrupted;
    double sum = 0.0;
    for (double block : block_change)
        sum += block;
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
