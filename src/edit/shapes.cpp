#include "edit/shapes.hpp"

#include "edit/point.hpp"

namespace calvox {

namespace {

// The term of one axis: squared distance from the centre over squared semi-axis.
double term(const ShapeFrame& frame, int axis, int32_t coord)
{
    const double d = coord - frame.centre[axis];
    const double r = frame.semi[axis];
    return (d * d) / (r * r);
}

}  // namespace

ShapeFrame shape_frame(const Box& box, double margin)
{
    ShapeFrame frame;
    for (int axis = X; axis <= Z; ++axis) {
        // 64-bit sums and differences: the same as 32-bit ones wherever those do
        // not overflow, and defined where they would.
        const int64_t lo = coordinate(box.lo, axis);
        const int64_t hi = coordinate(box.hi, axis);
        frame.centre[axis] = static_cast<double>(lo + hi) * 0.5;
        frame.semi[axis] = static_cast<double>(hi - lo) * 0.5 + margin;
    }
    return frame;
}

// The terms are added in the order y, x, z; a different order can move a
// position lying on the surface across it.
bool in_ellipsoid(const ShapeFrame& frame, int32_t x, int32_t y, int32_t z)
{
    return (term(frame, Y, y) + term(frame, X, x)) + term(frame, Z, z) < 1.0;
}

bool in_cylinder(const ShapeFrame& frame, int32_t dir, int32_t x, int32_t y, int32_t z)
{
    switch (dir) {
    case X: return term(frame, Y, y) + term(frame, Z, z) < 1.0;
    case Y: return term(frame, X, x) + term(frame, Z, z) < 1.0;
    case Z: return term(frame, X, x) + term(frame, Y, y) < 1.0;
    }
    return false;
}

void grad_val(Grid& grid, int32_t dir, double v0, double v1)
{
    if (!valid_dir(dir))
        return;
    const int32_t n = grid.size(dir);
    // With one layer the step would divide by zero; that layer gets v0.
    const double step = n > 1 ? (v1 - v0) / static_cast<double>(n - 1) : 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double value = n > 1 ? static_cast<double>(k) * step + v0 : v0;
        Box layer{{0, 0, 0}, {grid.nx - 1, grid.ny - 1, grid.nz - 1}};
        coordinate(layer.lo, dir) = k;
        coordinate(layer.hi, dir) = k;
        fill_box(grid, &Grid::val, value, layer);
    }
}

}  // namespace calvox
