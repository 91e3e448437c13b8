#include "solver/solve.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <tuple>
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

// How many steps a pass over the layers takes at most. Each pass reads and
// writes every value once whatever its number of steps, so the grid moves
// through memory a quarter as often as it would step by step, and members
// wait for each other a quarter as often. Deeper passes keep more layers at
// hand than the caches hold.
constexpr int64_t steps_per_pass = 4;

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
    // How many steps to take: count, until rank 0 notices an interrupt and
    // lowers it to the step the team is finishing. A member that reads it
    // late, after rank 0 has gone on and lowered it for a later step, still
    // gets the same answer for its own step: a bare "stop" flag set for the
    // next step would send such a member away while the others wait for it.
    std::atomic<int64_t> to_take;

    Steps(Grid& grid, const stencil::Geometry& geometry, const Step& step, int64_t count,
          const InterruptCheck& interrupted)
        : grid(grid), geometry(geometry), step(step), count(count), interrupted(interrupted),
          layer_change(geometry.layers, 0.0), to_take(count)
    {
    }

    // Lowers the steps to take to `done` if rank 0 finds an interrupt.
    void stop_if_interrupted(int64_t done)
    {
        if (done < to_take.load(std::memory_order_relaxed) && interrupted && interrupted())
            to_take.store(done, std::memory_order_relaxed);
    }

    // Whether the member that has taken the first `done` steps goes on.
    bool goes_on(int64_t done) const { return done < to_take.load(std::memory_order_relaxed); }

    // For step_alternating: once a member has taken the first `done` steps,
    // waits for the others and tells whether to go on. The interrupt is
    // looked for while the others may still be at work; the steps are
    // complete for all of them once they meet.
    bool next(Team& team, int64_t done)
    {
        if (team.rank() == 0)
            stop_if_interrupted(done);
        team.sync();
        return goes_on(done);
    }
};

// Layers of val_new each member keeps for passes of up to `depth` steps: three
// for each step before the last of a pass, two for old values when a pass has
// one step, and its first and last `depth` layers published in two sets.
int64_t scratch_layers(int64_t depth)
{
    return 3 * (depth - 1) + 2 + 4 * depth;
}

// The deepest pass, up to steps_per_pass, whose layers fit in val_new and
// whose ghost layers (below) come from the neighbouring members alone; 0 when
// even single steps do not fit.
int64_t pass_depth(const stencil::Geometry& g, int members)
{
    for (int64_t depth = steps_per_pass; depth >= 1; --depth) {
        if (members * scratch_layers(depth) <= g.layers && g.layers / members >= depth)
            return depth;
    }
    return 0;
}

// What the members of an in-place team share besides the grid.
struct Exchange {
    explicit Exchange(int members) : published(2 * static_cast<size_t>(members)) {}

    // published[2 * member + side]: how many states (the values at the start,
    // then after each pass) the member has published from the first (side 0)
    // or the last (side 1) layers of its run.
    std::vector<Progress> published;
    // How many passes rank 0 has begun; no other member is more than one pass
    // ahead, so an interrupt noticed by rank 0 can still stop them all after
    // the same pass.
    Progress begun;
};

// Updates the values in place, each member a run of whole layers, several
// steps per pass. A pass of k steps runs a wavefront through the layers:
// while step 1 reaches layer l, step 2 works on the layer behind it, and so
// on; each layer's values between steps live in a ring of three layers per
// step.
//
// The last step of a member's run needs values of the layers beside the run at
// the step before, so the member also works out k-1 layers beyond each end of
// its run (ghost layers), starting from the values the neighbouring members
// published from their runs' ends at the end of the previous pass. The same
// arithmetic on the same values gives the very values the neighbour finds.
//
// Neighbouring members sweep in opposite directions, away from the end they
// share, so the layers one needs first are those the other publishes first:
// a member can start a pass while its neighbour is still finishing the last
// one, and one member held up by the system does not stop the others at once.
class InPlace {
public:
    InPlace(Steps& run, Team& team, Exchange& exchange, int64_t depth)
        : run_(run), team_(team), exchange_(exchange), g_(run.geometry), size_(g_.layer_size), depth_(depth),
          val_(run.grid.val.get()), rank_(team.rank()),
          before_((team.rank() + team.size() - 1) % team.size()), after_((team.rank() + 1) % team.size()),
          direction_(team.rank() % 2 == 0 ? -1 : 1)
    {
        std::tie(first_, end_) = team.share(g_.layers);
    }

    void run()
    {
        begin_state(0);
        for (int64_t l = first_; l < end_; ++l)
            publish(l, val_ + l * size_);
        for (int64_t pass = 0; may_begin(pass); ++pass) {
            const int64_t done = pass * depth_;
            const int64_t k = std::min(depth_, run_.count - done);
            take_pass(pass, k, done + k == run_.count);
        }
    }

private:
    // Whether to take pass p. Rank 0 looks for an interrupt before each pass
    // but the first; the others wait until rank 0 has begun the pass before.
    bool may_begin(int64_t p)
    {
        if (rank_ == 0) {
            // Stopping after pass p is all an interrupt can change from here.
            if (p > 0)
                run_.stop_if_interrupted((p + 1) * depth_);
            exchange_.begun.advance_to(static_cast<uint32_t>(p + 1));
        } else {
            exchange_.begun.wait_for(static_cast<uint32_t>(p));
        }
        return run_.goes_on(p * depth_);
    }

    double* scratch(int member) const
    {
        return run_.grid.val_new.get() + member * scratch_layers(depth_) * size_;
    }

    // Values of layer l after `level` steps of the pass (level < k) at slot
    // mod 3 of the ring: levels 1 … k-1.
    double* ring(int64_t level, int64_t l) const
    {
        return scratch(rank_) + (3 * (level - 1) + mod(l, 3)) * size_;
    }

    // Old values of own layers during a one-step pass.
    double* saved(int64_t l) const { return scratch(rank_) + (3 * (depth_ - 1) + mod(l, 2)) * size_; }

    // Layer j from the first (side 0) or the last (side 1) end of a member's
    // run, in the set for states of the given parity.
    double* published(int member, int64_t state, int side, int64_t j) const
    {
        return scratch(member) + (3 * (depth_ - 1) + 2 + ((state % 2 * 2 + side) * depth_ + j)) * size_;
    }

    Progress& progress(int member, int side) const { return exchange_.published[2 * member + side]; }

    void begin_state(int64_t state)
    {
        state_ = state;
        copied_[0] = copied_[1] = 0;
        met_[0] = met_[1] = false;
    }

    // Copies the values of own layer l, if near an end of the run, for the
    // neighbours' ghost layers, and tells them once an end is complete.
    void publish(int64_t l, const double* values)
    {
        const int64_t from_end[2] = {l - first_, l - (end_ - depth_)};
        for (int side = 0; side < 2; ++side) {
            if (from_end[side] < 0 || from_end[side] >= depth_)
                continue;
            // The set written now held the state two passes back.
            if (state_ > 0 && read_beyond(side))
                meet(side);
            copy_layer(published(rank_, state_, side, from_end[side]), values, size_);
            if (++copied_[side] == depth_)
                progress(rank_, side).advance_to(static_cast<uint32_t>(state_ + 1));
        }
    }

    // Waits, once per pass, until the member beyond an end of the run has
    // published the values at the start of the pass from its end facing
    // this one. They are what the ghost layers start from; and the member
    // publishes them only after it has read all it reads of this run's end,
    // so the set it read may then be written again.
    void meet(int side)
    {
        if (met_[side])
            return;
        progress(neighbour(side), 1 - side).wait_for(static_cast<uint32_t>(state_));
        met_[side] = true;
    }

    // The member whose run lies beyond the first (side 0) or last (side 1)
    // end of this one.
    int neighbour(int side) const { return side == 0 ? before_ : after_; }

    // Whether the member beyond an end of the run reads the layers at that
    // end (one side of a grid's end may be joined without the other).
    bool read_beyond(int side) const
    {
        return side == 0 ? first_ > 0 || exists(g_.layers) : end_ < g_.layers || exists(-1);
    }

    static int64_t mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

    // Whether layer l (counted beyond the grid's ends, where they join) is a
    // layer anyone reads.
    bool exists(int64_t l) const
    {
        return l >= 0 ? l < g_.layers || g_.periodic_upper[g_.layer_axis] : g_.periodic_lower[g_.layer_axis];
    }

    // Values of layer l at the start of pass p; `overwritten` when l is an own
    // layer the pass has already written.
    const double* start_values(int64_t p, int64_t l, bool overwritten)
    {
        if (l >= first_ && l < end_)
            return overwritten ? saved(l) : val_ + l * size_;
        const int side = l < first_ ? 0 : 1;
        meet(side);
        const int member = neighbour(side);
        const auto [begin, end] = team_.share(g_.layers, member);
        const int64_t w = mod(l, g_.layers);
        // The neighbour's end facing this run: its last layers below, its first above.
        return published(member, p, 1 - side, side == 0 ? w - (end - depth_) : w - begin);
    }

    void take_pass(int64_t p, int64_t k, bool measure)
    {
        begin_state(p + 1);
        const int64_t near = direction_ > 0 ? first_ : end_ - 1;
        // Whether layer l lies behind the layer i the first step is at.
        auto behind = [&](int64_t l, int64_t i) { return (l - i) * direction_ < 0; };
        // Layer l after `level` steps of the pass, or null if no such layer.
        auto values = [&](int64_t level, int64_t l, int64_t i) -> const double* {
            if (!exists(l))
                return nullptr;
            return level == 0 ? start_values(p, l, k == 1 && behind(l, i)) : ring(level, l);
        };
        const int64_t sweep = end_ - first_ + 2 * (k - 1);
        for (int64_t s = 0; s < sweep; ++s) {
            const int64_t i = near + direction_ * (s - (k - 1));
            for (int64_t level = 1; level <= k; ++level) {
                const int64_t l = i - direction_ * (level - 1);
                const int64_t reach = k - level;  // ghost layers beyond each end at this level
                if (l < first_ - reach || l >= end_ + reach || !exists(l))
                    continue;
                const double* lower = values(level - 1, l - 1, i);
                const double* upper = values(level - 1, l + 1, i);
                // A missing neighbour's face is masked; any readable layer will do.
                stencil::LayerValues old{values(level - 1, l, i), nullptr, nullptr};
                old.lower = lower != nullptr ? lower : old.own;
                old.upper = upper != nullptr ? upper : old.own;
                const int64_t layer = mod(l, g_.layers);
                if (level < k) {
                    step_layer(run_.step, old, layer, ring(level, l), false);
                    continue;
                }
                double* dst = val_ + l * size_;
                if (k == 1) {
                    copy_layer(saved(l), dst, size_);
                    old.own = saved(l);
                }
                run_.layer_change[l] = step_layer(run_.step, old, layer, dst, measure);
                publish(l, dst);
            }
        }
    }

    Steps& run_;
    Team& team_;
    Exchange& exchange_;
    const stencil::Geometry& g_;
    int64_t size_;
    int64_t depth_;
    double* val_;
    int rank_, before_, after_;
    int direction_;  // +1: the first step of a pass goes from first_ to end_
    int64_t first_ = 0, end_ = 0;
    int64_t state_ = 0;          // the state publish() copies: passes taken so far
    int64_t copied_[2] = {0, 0};  // layers of that state copied at each end
    bool met_[2] = {false, false};   // whether meet() has waited at each end
};

// Alternates between val and val_new, each step reading one and writing the
// other whole; used when val_new has no room for the layers InPlace keeps.
void step_alternating(Steps& run, Team& team)
{
    const stencil::Geometry& g = run.geometry;
    double* buffers[2] = {run.grid.val.get(), run.grid.val_new.get()};
    const auto [first, end] = team.share(g.layers);
    int64_t taken = 0;
    do {
        const double* src = buffers[taken % 2];
        double* dst = buffers[(taken + 1) % 2];
        const bool last_step = taken + 1 == run.count;
        for (int64_t layer = first; layer < end; ++layer)
            run.layer_change[layer] = step_layer(run.step, g.layer_values(src, layer), layer,
                                                 dst + layer * g.layer_size, last_step);
    } while (run.next(team, ++taken));
    // After an odd number of steps the values are in val_new.
    if (taken % 2 == 1) {
        const auto [begin, stop] = team.share(run.grid.ntot);
        copy_layer(buffers[0] + begin, buffers[1] + begin, stop - begin);
    }
}

// As many threads as the grid has layers and runs of elements_per_thread
// elements, but no more than thread_limit() says; that is only asked when
// there is a choice to make, as it reads system files.
int team_size(const Grid& grid, const stencil::Geometry& geometry, const std::function<int()>& thread_limit)
{
    const int64_t useful = std::min(geometry.layers, std::max<int64_t>(1, grid.ntot / elements_per_thread));
    return useful > 1 ? static_cast<int>(std::clamp<int64_t>(thread_limit(), 1, useful)) : 1;
}

Status take_steps(Grid& grid, double dt, int64_t count, const InterruptCheck& interrupted, double& change,
                  const std::function<int()>& thread_limit)
{
    const stencil::Geometry geometry(grid);
    const stencil::Conductances conductances(grid);
    const Divisors divisors(grid);
    const Step step{geometry, conductances, divisors, dt};
    Steps run(grid, geometry, step, count, interrupted);

    const int threads = team_size(grid, geometry, thread_limit);
    // A smaller team than wanted is possible; the depth is decided for the
    // team that was wanted and suits any smaller one.
    const int64_t depth = pass_depth(geometry, threads);
    Exchange exchange(threads);
    run_team(threads, [&](Team& team) {
        if (depth > 0)
            InPlace(run, team, exchange, depth).run();
        else
            step_alternating(run, team);
    });

    const int64_t taken = run.to_take;
    add_steps(grid, taken);
    if (taken < count)
        return Status::interrupted;
    double sum = 0.0;
    for (double layer : run.layer_change)
        sum += layer;
    change = sum / grid.ntot;
    return Status::ok;
}

Status solve_on_threads(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change,
                        const std::function<int()>& thread_limit)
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
        return take_steps(grid, dt, steps, interrupted, change, thread_limit);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;  // for the per-call tables, before any step
    }
}

}  // namespace

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change,
             int max_threads)
{
    return solve_on_threads(grid, dt, nloop, interrupted, change, [max_threads] { return max_threads; });
}

Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change)
{
    return solve_on_threads(grid, dt, nloop, interrupted, change, usable_threads);
}

}  // namespace calvox
