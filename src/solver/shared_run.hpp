// What the members of a solve team share, and the two ways they take their
// steps. The scheduler (solve.cpp) picks one and starts the team.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "solver/step.hpp"
#include "solver/team.hpp"

namespace calvox {

// The steps one call takes, shared by every member of its team.
struct SharedRun {
    Grid& grid;
    const stencil::Geometry& geometry;
    const Step& step;
    int64_t count;
    const InterruptCheck& interrupted;
    // The change of the last step, per layer: summed in layer order at the
    // end, so that the mean change does not depend on how the layers were
    // shared out.
    std::vector<double> layer_change;
    // How the run ended, final once the team has gone: the steps complete for
    // every member, and whether the interrupt check asked to stop or left a
    // type outside the tables.
    int64_t taken = 0;
    bool stopped = false;
    std::atomic<bool> invalid_type{false};

    SharedRun(Grid& grid, const stencil::Geometry& geometry, const Step& step, int64_t count,
              const InterruptCheck& interrupted)
        : grid(grid), geometry(geometry), step(step), count(count), interrupted(interrupted),
          layer_change(geometry.layers, 0.0)
    {
    }

    // Whether to take more steps, asked by every member once all have taken
    // the first `done` steps and met; every member gets the same answer. Rank
    // 0 alone looks for an interrupt, as the check belongs to the calling
    // thread, and the others wait meanwhile: the check may run Python code (a
    // signal handler) that writes the types. So each member then checks its
    // share of the types again before any is used.
    bool goes_on(Team& team, int64_t done);
};

inline void copy_layer(double* to, const double* from, int64_t size)
{
    std::memcpy(to, from, static_cast<size_t>(size) * sizeof(double));
}

// In-place wavefront (in_place.cpp): what its members share besides the grid.
struct Exchange {
    explicit Exchange(int members) : published(2 * static_cast<size_t>(members)) {}

    // published[2 * member + side]: how many states (the values at the start,
    // then after each pass) the member has published from the first (side 0)
    // or the last (side 1) layers of its run.
    std::vector<Progress> published;
};

// Layers of val_new each member of an in-place team keeps for passes of up
// to `depth` steps.
int64_t scratch_layers(int64_t depth);

// One member's part of the in-place wavefront: passes of up to `depth` steps.
void take_passes_in_place(SharedRun& run, Team& team, Exchange& exchange, int64_t depth);

// One member's part of the alternating steps (alternating.cpp).
void take_steps_alternating(SharedRun& run, Team& team);

}  // namespace calvox
