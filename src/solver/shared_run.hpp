// What the members of a solve team share, and the two ways they take their
// steps. The scheduler (solve.cpp) picks one and starts the team.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "solver/shares.hpp"
#include "solver/step.hpp"
#include "solver/team.hpp"

namespace calvox {

// The steps one call takes, shared by every member of its team.
struct SharedRun {
    Grid& grid;
    const face_rows::Geometry& geometry;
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

    SharedRun(Grid& grid, const face_rows::Geometry& geometry, const Step& step, int64_t count,
              const InterruptCheck& interrupted)
        : grid(grid),
          geometry(geometry),
          step(step),
          count(count),
          interrupted(interrupted),
          layer_change(geometry.layers, 0.0),
          to_take(count)
    {
    }

    // Lowers the steps to take to `done` if an interrupt is found. Rank 0
    // alone calls it: the check belongs to the calling thread.
    void stop_if_interrupted(int64_t done)
    {
        if (done < to_take.load(std::memory_order_relaxed) && interrupted && interrupted())
            to_take.store(done, std::memory_order_relaxed);
    }

    // Whether the member that has taken the first `done` steps goes on.
    bool goes_on(int64_t done) const { return done < to_take.load(std::memory_order_relaxed); }
};

inline void copy_layer(double* to, const double* from, int64_t size)
{
    std::memcpy(to, from, static_cast<size_t>(size) * sizeof(double));
}

// In-place wavefront (in_place.cpp): what its members share besides the grid.
struct Exchange {
    explicit Exchange(int members) : published(2 * static_cast<size_t>(members)), rates(members) {}

    // published[2 * member + side]: how many states (the values at the start,
    // then after each pass) the member has published from the first (side 0)
    // or the last (side 1) layers of its run.
    std::vector<Progress> published;
    // How many passes rank 0 has begun; no other member is more than one pass
    // ahead, so an interrupt noticed by rank 0 can still stop them all after
    // the same pass.
    Progress begun;
    // The split the team starts from, made once by rank 0 (the process-wide
    // hint it reads may change meanwhile); each member then splits anew its
    // own copy, from the same rates.
    std::optional<LayerShares> start;
    // Each member's layers per second of work in the round just ended.
    std::vector<double> rates;
};

// Layers of val_new each member of an in-place team keeps for passes of up
// to `depth` steps.
int64_t scratch_layers(int64_t depth);

// One member's part of the in-place wavefront: passes of up to `depth` steps.
void take_passes_in_place(SharedRun& run, Team& team, Exchange& exchange, int64_t depth);

// One member's part of the alternating steps (alternating.cpp).
void take_steps_alternating(SharedRun& run, Team& team);

}  // namespace calvox
