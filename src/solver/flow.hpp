// Net flows of single elements and the mean flow of a grid.
#pragma once

#include <cmath>
#include <cstdint>

#include "grid/grid.hpp"
#include "solver/face_rows.hpp"

namespace calvox {

using face_rows::Flow;

// The net flow into element id along x, y and z. invalid_id outside
// 0 … ntot-1; invalid_type in type-table mode when a type its faces look up
// lies outside the tables.
Status element_flow(const Grid& grid, int64_t id, Flow& flow);

// What mean_flow adds up for element x of a row: the size of its net flow
// f, or 0.0 for a fixed element. Slabs of a distributed grid add it up too.
inline double flow_size(const face_rows::RowSides& sides, int64_t x, const Flow& f)
{
    return sides.update[x] != 0 ? std::fabs((f.x + f.y) + f.z) : 0.0;
}

// The sum of |flow x + flow y + flow z| over the updated elements, divided by
// ntot (a NaN for an empty grid). invalid_type in type-table mode when an
// element's type lies outside the tables.
Status mean_flow(const Grid& grid, double& mean);

}  // namespace calvox
