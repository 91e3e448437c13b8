// The alternating fallback: the path taken when val_new has no room for the
// layers the in-place wavefront keeps (see solve.hpp).
#include "solver/shared_run.hpp"

namespace calvox {

namespace {

// Once a member has taken the first `done` steps, waits for the others and
// tells whether to go on. The interrupt is looked for while the others may
// still be at work; the steps are complete for all of them once they meet.
bool next(SharedRun& run, Team& team, int64_t done)
{
    if (team.rank() == 0)
        run.stop_if_interrupted(done);
    team.sync();
    return run.goes_on(done);
}

}  // namespace

// Alternates between val and val_new, each step reading one and writing the
// other whole.
void take_steps_alternating(SharedRun& run, Team& team)
{
    const face_rows::Geometry& g = run.geometry;
    double* buffers[2] = {run.grid.val.get(), run.grid.val_new.get()};
    const auto [first, end] = team.share(g.layers);
    int64_t taken = 0;
    do {
        const double* src = buffers[taken % 2];
        double* dst = buffers[(taken + 1) % 2];
        const bool last_step = taken + 1 == run.count;
        for (int64_t layer = first; layer < end; ++layer)
            run.layer_change[layer] =
                step_layer(run.step, g.layer_values(src, layer), layer, dst + layer * g.layer_size, last_step);
    } while (next(run, team, ++taken));
    // After an odd number of steps the values are in val_new.
    if (taken % 2 == 1) {
        const auto [begin, stop] = team.share(run.grid.ntot);
        copy_layer(buffers[0] + begin, buffers[1] + begin, stop - begin);
    }
}

}  // namespace calvox
