// One time step of a slab of a larger grid, measured layer by layer, so that
// the slabs' changes can be added up in the order one whole grid adds them.
#pragma once

#include <vector>

#include "grid/grid.hpp"

namespace calvox {

// Takes one explicit step of size dt, exactly as solve does, and sets
// layer_change[l] to the sum of |new - old| over the updated elements of
// layer l (z layers, or y layers when nz is 1), each sum formed as solve forms
// it. Counts the step in grid.step. invalid_type, with nothing changed, when
// an element's type lies outside the tables.
Status step_measured(Grid& grid, double dt, std::vector<double>& layer_change);

}  // namespace calvox
