// The face model both solvers share: which boundaries join a grid's ends, where
// a face looks up the pair tables, and what a table entry conducts.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

// Whether the lower / upper end of an axis is joined to the other end: any
// boundary kind but insulation makes the axis periodic on that side.
inline bool periodic_lower(const Grid& grid, int axis)
{
    return grid.bound[axis] != BoundInsulate;
}
inline bool periodic_upper(const Grid& grid, int axis)
{
    return grid.bound[axis + 3] != BoundInsulate;
}

// The place in the pair tables of the face between a lower-side element of
// type `lower` and an upper-side one of type `upper`. Types are 16-bit and a
// count's square fits 32 bits, so 32 bits hold even a type outside the
// tables, and the kernel's lookups stay 32-bit.
constexpr int32_t type_pair(int32_t lower, int32_t upper, int32_t ntype)
{
    return lower * ntype + upper;
}

inline int32_t type_pair(const Grid& grid, int64_t lower, int64_t upper)
{
    return type_pair(grid.type[lower], grid.type[upper], grid.ntype);
}

// Kinds InterCond and InterTrans carry flow; the others give a face none.
constexpr bool carries_flow(int32_t kind)
{
    return kind == InterCond || kind == InterTrans;
}

// Face conductance of a table entry: kind InterCond divides by the element
// length, InterTrans takes the coefficient; other kinds give none.
inline bool face_conductance(int32_t kind, double coef, double length, double& conductance)
{
    if (kind == InterCond) {
        conductance = coef / length;
        return true;
    }
    if (kind == InterTrans) {
        conductance = coef;
        return true;
    }
    return false;
}

// The conductance of the face with element `lower` below and `upper` above
// along axis: in local-coefficient mode the lower element's coefficient, else
// its type pair's table entry; false when the face carries nothing. Types
// must lie inside the tables.
inline bool face_conductance(const Grid& grid, int axis, int64_t lower, int64_t upper, double& conductance)
{
    if (grid.has_local_coef()) {
        conductance = grid.local[axis][lower];
        return true;
    }
    const int32_t pair = type_pair(grid, lower, upper);
    return face_conductance(grid.inter[axis][pair], grid.coef[axis][pair], grid.length[axis], conductance);
}

}  // namespace calvox
