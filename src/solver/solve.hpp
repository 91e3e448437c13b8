// Explicit time stepping.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

// Takes max(nloop, 1) explicit steps of size dt over the updated elements and
// sets change to the mean absolute change of the last one (sum over the updated
// elements divided by ntot; a NaN for an empty grid). Every step is counted in
// grid.step.
//
// interrupted is polled between steps; when it returns true the grid holds the
// values after the last complete step, grid.step counts exactly the steps taken
// and the result is Status::interrupted. invalid_type, with nothing changed,
// when an element's type lies outside the tables.
Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change);

// The same on at most max_threads threads; solve() above uses as many as
// usable_threads() (team.hpp) allows. Results do not depend on the number.
Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change,
             int max_threads);

}  // namespace calvox
