#include "solver/solve.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

#include "solver/shared_run.hpp"

namespace calvox {

namespace {

// Below this many elements a step takes about as long as waking a thread.
constexpr int64_t elements_per_thread = int64_t{1} << 15;

void add_steps(Grid& grid, int64_t steps)
{
    // The counter wraps like the 32-bit integer it is.
    grid.step = static_cast<int32_t>(static_cast<uint32_t>(grid.step) + static_cast<uint32_t>(steps));
}

// How many steps a pass over the layers takes at most. Each pass reads and
// writes every value once whatever its number of steps, so the grid moves
// through memory a quarter as often as it would step by step, and members
// wait for each other a quarter as often. Deeper passes keep more layers at
// hand than the caches hold.
constexpr int64_t steps_per_pass = 4;

// The deepest pass, up to steps_per_pass, whose layers fit in val_new and
// whose ghost layers (in_place.cpp) come from the neighbouring members alone;
// 0 when even single steps do not fit.
int64_t pass_depth(const face_rows::Geometry& g, int members)
{
    for (int64_t depth = steps_per_pass; depth >= 1; --depth) {
        if (members * scratch_layers(depth) <= g.layers && g.layers / members >= depth)
            return depth;
    }
    return 0;
}

// As many threads as the grid has layers and runs of elements_per_thread
// elements, but no more than thread_limit() says; that is only asked when
// there is a choice to make, as it reads system files.
int team_size(const Grid& grid, const face_rows::Geometry& geometry, const std::function<int()>& thread_limit)
{
    const int64_t useful = std::min(geometry.layers, std::max<int64_t>(1, grid.ntot / elements_per_thread));
    return useful > 1 ? static_cast<int>(std::clamp<int64_t>(thread_limit(), 1, useful)) : 1;
}

// change is the last step's mean; layer_change, when given, receives the
// per-layer sums it is formed from.
Status take_steps(Grid& grid, double dt, int64_t count, const InterruptCheck& interrupted, double& change,
                  const std::function<int()>& thread_limit, std::vector<double>* layer_change)
{
    const face_rows::Geometry geometry(grid);
    const face_rows::Conductances conductances(grid);
    const Divisors divisors(grid);
    const Step step{geometry, conductances, divisors, dt};
    SharedRun run(grid, geometry, step, count, interrupted);

    const int threads = team_size(grid, geometry, thread_limit);
    // A smaller team than wanted is possible; the depth is decided for the
    // team that was wanted and suits any smaller one.
    const int64_t depth = pass_depth(geometry, threads);
    Exchange exchange(threads);
    run_team(
        threads,
        [&](Team& team) {
            if (depth > 0)
                take_passes_in_place(run, team, exchange, depth);
            else
                take_steps_alternating(run, team);
        },
        depth > 0);

    const int64_t taken = run.to_take;
    add_steps(grid, taken);
    if (taken < count)
        return Status::interrupted;
    double sum = 0.0;
    for (double layer : run.layer_change)
        sum += layer;
    change = sum / grid.ntot;
    if (layer_change != nullptr)
        *layer_change = std::move(run.layer_change);
    return Status::ok;
}

Status solve_on_threads(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change,
                        const std::function<int()>& thread_limit, std::vector<double>* layer_change = nullptr)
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
        return take_steps(grid, dt, steps, interrupted, change, thread_limit, layer_change);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;  // for the per-call tables, before any step
    }
}

}  // namespace

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change, int max_threads)
{
    return solve_on_threads(grid, dt, nloop, interrupted, change, [max_threads] { return max_threads; });
}

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, int max_threads,
             std::vector<double>& layer_change)
{
    double change;
    return solve_on_threads(
        grid, dt, nloop, interrupted, change, [max_threads] { return max_threads; }, &layer_change);
}

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change)
{
    return solve_on_threads(grid, dt, nloop, interrupted, change, usable_threads);
}

}  // namespace calvox
