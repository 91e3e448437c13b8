// Explicit time stepping.
//
// Which path a call takes (the scheduler, solve.cpp, decides the last column;
// step.cpp and step_kernel.cpp the others, layer by layer):
//
//   conductances            interface kinds           instruction set            loop
//   ----------------------  ------------------------  -------------------------  -----------------------
//   local coefficients      (not read)                best the CPU runs          stretches of doubles
//   copied pair table       all carry flow, table     best the CPU runs          stretches of doubles;
//                           small enough to copy                                 rows of >= 1 vector with
//                                                                                <= 2 types (<= 4 on AVX-512):
//                                                                                register lookups, whole rows
//                                                                                (update_rows_few)
//   grid tables, face by    some carry none, or too   generic only               element by element
//   face (direct)           many types to copy
//
//   schedule: in place (in_place.cpp), passes of up to 4 steps, when val_new
//   holds each member's scratch layers; otherwise alternating between val and
//   val_new (alternating.cpp), one step per meeting of the team.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace calvox {

// Takes max(nloop, 1) explicit steps of size dt over the updated elements and
// sets change to the mean absolute change of the last one (sum over the updated
// elements divided by ntot; a NaN for an empty grid). Every step is counted in
// grid.step.
//
// interrupted is polled on the calling thread between passes (each of one or
// more steps); when it returns true the grid holds the values after the last
// complete pass, grid.step counts exactly the steps taken and the result is
// Status::interrupted. invalid_type, with nothing changed, when an element's
// type lies outside the tables.
Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change);

// The same on at most max_threads threads; solve() above uses as many as
// usable_threads() (team.hpp) allows. Results do not depend on the number.
Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, double& change,
             int max_threads);

// The same on at most max_threads threads, giving instead of the mean change
// the sums it is formed from: the last step's change summed over each layer
// (z layers, or y layers when nz is 1), which solve adds up in layer order.
// For slabs of a larger grid, whose sums join the other slabs' in that order.
Status solve(Grid& grid, double dt, int32_t nloop, const InterruptCheck& interrupted, int max_threads,
             std::vector<double>& layer_change);

}  // namespace calvox
