// How an interface table entry conducts across a face.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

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

}  // namespace calvox
