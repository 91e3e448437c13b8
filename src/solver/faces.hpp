// Measures taken face by face: the heat flow through a plane of faces and the
// largest stable explicit step.
#pragma once

#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

// The total heat flow through the faces between layer and layer + 1 along
// axis, positive towards +axis: each face's conductance times the value
// difference, times the face's area (the product of the other two element
// lengths), the conductances being those of the step. layer = n-1 names the
// seam, which carries flow when a boundary kind of the axis is periodic and
// gives 0.0 when both are insulated. invalid_dir for an axis outside 0 … 2,
// invalid_pos for a layer outside 0 … n-1, invalid_type in type-table mode
// when a type lies outside the tables.
Status face_flow(const Grid& grid, int axis, int64_t layer, double& flow);

// The largest dt for which every updated element's next value is a weighted
// mean of its own and its neighbours' values, with no negative weight:
// min over updated elements of rhoc / sum of (face conductance / element
// length) over the element's faces. Steps up to it keep every value within the
// range of the values before it, so nothing can grow. +inf when no updated
// element has a face that conducts. invalid_type when a type lies outside the
// tables; no_stable_step when a conductance or capacity is negative or NaN
// (no positive step keeps the values bounded then).
Status stable_dt(const Grid& grid, double& dt);

}  // namespace calvox
