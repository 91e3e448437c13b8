// Per-type-pair interface tables, capacities and the local coefficients derived from them.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

// The entry of the ordered pair (i, j): i is the type of the upper-side element
// of a face, j the type of the lower-side one.
struct PairEntry {
    int32_t inter[3];
    double coef[3];
};

Status get_pair(const Grid& grid, int32_t i, int32_t j, PairEntry& entry);
Status set_pair_inter(Grid& grid, int32_t i, int32_t j, const int32_t (&inter)[3]);
Status set_pair_coef(Grid& grid, int32_t i, int32_t j, const double (&coef)[3]);
Status set_pair(Grid& grid, int32_t i, int32_t j, const PairEntry& entry);

Status get_rhoc(const Grid& grid, int32_t i, double& rhoc);
Status set_rhoc(Grid& grid, int32_t i, double rhoc);

// Sets every local coefficient from the tables (local-coefficient mode only);
// invalid_type, with nothing changed, when a type lies outside the tables.
Status ref_local_coef(Grid& grid);

// Sets the local coefficients of faces with a type0 element below and a type1
// element above (local-coefficient mode only).
void set_local_coef_by_type(Grid& grid, const double (&lcoef)[3], int16_t type0, int16_t type1);

}  // namespace calvox
