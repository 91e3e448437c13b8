// Measures of a slab of a larger grid, each taken over a run of its own layers
// and carried from one run to the next, so that the slabs' parts join into
// what one whole grid gives.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

// mean_flow's sum in two halves, so that slabs can measure at the same time
// and then add up one after another. The first stores |(Nx + Ny) + Nz| of
// each updated element of rows first_row … end_row-1 (r = y + ny*z), and 0.0
// of each fixed one, in the grid's scratch array val_new, as mean_flow
// measures them; the second adds those entries to sum one by one in index
// order. A sum handed from each part of a grid to the next is the sum
// mean_flow forms over the whole. invalid_pos for rows outside the grid;
// invalid_type in type-table mode when a type lies outside the tables.
Status measure_flow_sizes(Grid& grid, int64_t first_row, int64_t end_row);
Status add_flow_sizes(const Grid& grid, int64_t first_row, int64_t end_row, double& sum);

// Continues estimate_dt's running maximum of local-coefficient mode over the
// elements of z layers first_layer … end_layer-1, in index order: each rate
// replaces largest only when it is larger. invalid_pos for layers outside the
// grid; invalid_type when such an element's type lies outside the tables.
Status offer_layer_rates(const Grid& grid, int64_t first_layer, int64_t end_layer, double& largest);

}  // namespace calvox
