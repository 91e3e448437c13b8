// The time-step estimate.
#pragma once

#include "grid/grid.hpp"

namespace calvox {

// The largest face rate r of the grid: for each face, its conductance divided by
// the element length and by a capacity. In type-table mode every ordered pair
// of types present in the grid counts, divided by the upper type's rhoc; in
// local-coefficient mode every element's cx, cy, cz, divided by its own rhoc.
// Starts from -1e32, so that NaN rates never count.
double largest_rate(const Grid& grid);

// Carries local-coefficient mode's running maximum over elements first …
// end-1 in index order: each rate replaces largest only when larger. Their
// types must lie within the tables.
void offer_local_rates(const Grid& grid, int64_t first, int64_t end, double& largest);

// dt = 1 / (2 ratio r) rounded down to one significant digit: a NaN whenever
// that is not a positive finite number. invalid_type in local-coefficient mode
// when an element's type lies outside the tables.
Status estimate_dt(const Grid& grid, double ratio, double& dt);

}  // namespace calvox
