// Grids made from a box, or the whole, of another grid.
#pragma once

#include "grid/box.hpp"
#include "grid/grid.hpp"

namespace calvox {

// Makes target (a fresh, empty grid record) the shape of the box and copies into
// it the box's elements and all of the source's tables and settings. Positions
// of the box that fail the source's position test keep the defaults. The box
// extents must pass the size checks (invalid_size before anything is made).
Status grid_copy_region(const Grid& source, Grid& target, const Box& box);

}  // namespace calvox
