// Net flows of single elements and the mean flow of a grid.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"
#include "solver/stencil.hpp"

namespace calvox {

using stencil::Flow;

// The net flow into element id along x, y and z. invalid_id outside
// 0 … ntot-1; invalid_type in type-table mode when the grid has no types.
Status element_flow(const Grid& grid, int64_t id, Flow& flow);

// The sum of |flow x + flow y + flow z| over the updated elements, divided by
// ntot (a NaN for an empty grid). invalid_type in type-table mode when an
// element's type lies outside the tables.
Status mean_flow(const Grid& grid, double& mean);

// Whether every element's type lies in 0 … ntype-1.
bool types_in_range(const Grid& grid);

}  // namespace calvox
