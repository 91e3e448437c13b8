// The in-place wavefront: the path taken whenever val_new has room for the
// layers each member keeps (see solve.hpp).
#include <algorithm>
#include <chrono>
#include <tuple>

#include "solver/shared_run.hpp"

namespace calvox {

namespace {

int64_t mod(int64_t a, int64_t b)
{
    return ((a % b) + b) % b;
}

using Clock = std::chrono::steady_clock;

// The most passes between splits of the layers anew. Each split costs two
// meetings of the team, and a member that shares its CPU may be off it for a
// whole time slice of several milliseconds when the others arrive: with a
// split every four passes at 128^3 the team went at 650 M element-steps/s,
// its members' passes at 860. A team that does not start from the last
// call's weights starts with short rounds (two passes, then twice as many
// each time) to learn the speeds soon.
constexpr int64_t longest_round = 16;

// Where a member's layers lie in val_new, for passes of up to `depth` steps:
// a ring of three layers for each step before the last of a pass, two for old
// values when a pass has one step, and its first and last `depth` layers
// published in two sets.
struct ScratchLayout {
    double* val_new;
    int64_t layer_size;
    int64_t depth;

    static int64_t layers(int64_t depth) { return 3 * (depth - 1) + 2 + 4 * depth; }

    // Values of layer l after `level` steps of the pass (level < k) at slot
    // mod 3 of the ring: levels 1 … k-1.
    double* ring(int member, int64_t level, int64_t l) const { return at(member, 3 * (level - 1) + mod(l, 3)); }

    // Old values of own layers during a one-step pass.
    double* saved(int member, int64_t l) const { return at(member, 3 * (depth - 1) + mod(l, 2)); }

    // Layer j from the first (side 0) or the last (side 1) end of a member's
    // run, in the set for states of the given parity.
    double* published(int member, int64_t state, int side, int64_t j) const
    {
        return at(member, 3 * (depth - 1) + 2 + ((state % 2 * 2 + side) * depth + j));
    }

private:
    double* at(int member, int64_t layer) const
    {
        return val_new + member * layers(depth) * layer_size + layer * layer_size;
    }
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
//
// A member held up for longer, as one whose CPU another process also runs on,
// would still set the pace of them all. So the team splits the layers anew
// between rounds of passes, in runs proportional to the layers per second
// each member worked out in the last round (shares.hpp). The values are then
// all in val, and the members publish their new runs' ends from there.
class InPlace {
public:
    InPlace(SharedRun& shared, Team& team, Exchange& exchange, int64_t depth)
        : shared_(shared),
          team_(team),
          exchange_(exchange),
          g_(shared.geometry),
          size_(g_.layer_size),
          depth_(depth),
          val_(shared.grid.val.get()),
          scratch_{shared.grid.val_new.get(), size_, depth},
          rank_(team.rank()),
          before_((team.rank() + team.size() - 1) % team.size()),
          after_((team.rank() + 1) % team.size()),
          direction_(team.rank() % 2 == 0 ? -1 : 1),
          shares_(*exchange.start)
    {
        std::tie(first_, end_) = shares_.run(rank_);
    }

    void take_passes()
    {
        publish_run(0);
        begin_round(0);
        int64_t pass = 0;
        for (; may_begin(pass); ++pass) {
            const int64_t done = pass * depth_;
            const int64_t k = std::min(depth_, shared_.count - done);
            take_pass(pass, k, done + k == shared_.count);
            // By count, not by to_take, which rank 0 may lower meanwhile: all
            // members must meet.
            if (team_.size() > 1 && pass + 1 == round_end_ && (pass + 1) * depth_ < shared_.count)
                split_anew(pass + 1);
        }
        // The call's last round, if it did all its passes, still tells the
        // next call how fast each member was.
        if (team_.size() > 1 && pass * depth_ >= shared_.count)
            measure_round();
        if (rank_ == 0 && team_.size() > 1)
            shares_.keep_for_next_call();
    }

private:
    // Every member's rate of the round ending now in its copy of the shares.
    void measure_round()
    {
        const std::chrono::duration<double> working = Clock::now() - round_start_ - waited_;
        exchange_.rates[rank_] = static_cast<double>(end_ - first_) / working.count();
        team_.sync();
        shares_.resplit(exchange_.rates);
    }

    // Publishes the ends of the run, `state` passes taken, from val.
    void publish_run(int64_t state)
    {
        begin_state(state);
        for (int64_t l = first_; l < end_; ++l)
            publish(l, val_ + l * size_);
    }

    void begin_round(int64_t pass)
    {
        const int64_t shortest = shares_.from_last_call() ? longest_round : 2;
        round_end_ = pass + std::min(longest_round, std::max(shortest, pass));
        round_start_ = Clock::now();
        waited_ = Clock::duration::zero();
    }

    // Once every member has taken `state` passes: the new runs, and their
    // ends published before anyone reads them. The sets of that state written
    // before are read by no one any more once all have met.
    void split_anew(int64_t state)
    {
        measure_round();
        std::tie(first_, end_) = shares_.run(rank_);
        publish_run(state);
        team_.sync();
        begin_round(state);
    }

    // Waits while what `ready` waits for is not there, not counted as work.
    template <class Ready>
    void wait(Ready ready)
    {
        const Clock::time_point start = Clock::now();
        ready();
        waited_ += Clock::now() - start;
    }

    // Whether to take pass p. Rank 0 looks for an interrupt before each pass
    // but the first; the others wait until rank 0 has begun the pass before.
    bool may_begin(int64_t p)
    {
        if (rank_ == 0) {
            // Stopping after pass p is all an interrupt can change from here.
            if (p > 0)
                shared_.stop_if_interrupted((p + 1) * depth_);
            exchange_.begun.advance_to(static_cast<uint32_t>(p + 1));
        } else {
            wait([&] { exchange_.begun.wait_for(static_cast<uint32_t>(p)); });
        }
        return shared_.goes_on(p * depth_);
    }

    double* ring(int64_t level, int64_t l) const { return scratch_.ring(rank_, level, l); }
    double* saved(int64_t l) const { return scratch_.saved(rank_, l); }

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
            copy_layer(scratch_.published(rank_, state_, side, from_end[side]), values, size_);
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
        wait([&] { progress(neighbour(side), 1 - side).wait_for(static_cast<uint32_t>(state_)); });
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
        const auto [begin, end] = shares_.run(member);
        const int64_t w = mod(l, g_.layers);
        // The neighbour's end facing this run: its last layers below, its first above.
        return scratch_.published(member, p, 1 - side, side == 0 ? w - (end - depth_) : w - begin);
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
                face_rows::LayerValues old{values(level - 1, l, i), nullptr, nullptr};
                old.lower = lower != nullptr ? lower : old.own;
                old.upper = upper != nullptr ? upper : old.own;
                const int64_t layer = mod(l, g_.layers);
                if (level < k) {
                    step_layer(shared_.step, old, layer, ring(level, l), false);
                    continue;
                }
                double* dst = val_ + l * size_;
                if (k == 1) {
                    copy_layer(saved(l), dst, size_);
                    old.own = saved(l);
                }
                shared_.layer_change[l] = step_layer(shared_.step, old, layer, dst, measure);
                publish(l, dst);
            }
        }
    }

    SharedRun& shared_;
    Team& team_;
    Exchange& exchange_;
    const face_rows::Geometry& g_;
    int64_t size_;
    int64_t depth_;
    double* val_;
    ScratchLayout scratch_;
    int rank_, before_, after_;
    int direction_;  // +1: the first step of a pass goes from first_ to end_
    LayerShares shares_;
    int64_t first_ = 0, end_ = 0;
    int64_t state_ = 0;             // the state publish() copies: passes taken so far
    int64_t copied_[2] = {0, 0};    // layers of that state copied at each end
    bool met_[2] = {false, false};  // whether meet() has waited at each end
    int64_t round_end_ = 0;         // the pass the round ends before
    Clock::time_point round_start_;
    Clock::duration waited_{};  // in this round, for what others had to do first
};

}  // namespace

int64_t scratch_layers(int64_t depth)
{
    return ScratchLayout::layers(depth);
}

void take_passes_in_place(SharedRun& run, Team& team, Exchange& exchange, int64_t depth)
{
    if (team.rank() == 0) {
        // An eighth of an even run at least, so that a member held up for a
        // while keeps enough work to show its speed again.
        const int64_t least = std::max(depth, run.geometry.layers / (8 * team.size()));
        exchange.start.emplace(run.geometry.layers, team.size(), least);
    }
    team.sync();
    InPlace(run, team, exchange, depth).take_passes();
}

}  // namespace calvox
