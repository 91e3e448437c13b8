// Positions, boxes and the box walk shared by every box and shape operation.
#pragma once

#include <algorithm>
#include <cstdint>

#include "grid/grid.hpp"

namespace calvox {

struct Position {
    int32_t x = 0, y = 0, z = 0;
};

// The coordinate of a position along an axis (X, Y or Z).
inline int32_t& coordinate(Position& pos, int axis)
{
    return axis == X ? pos.x : axis == Y ? pos.y : pos.z;
}

inline int32_t coordinate(const Position& pos, int axis)
{
    return axis == X ? pos.x : axis == Y ? pos.y : pos.z;
}

// Both corners belong to the box; they are neither reordered nor clipped.
struct Box {
    Position lo, hi;
};

namespace detail {

inline int64_t floor_div(int64_t a, int64_t b)  // b > 0
{
    return a / b - (a % b < 0 ? 1 : 0);
}

inline int64_t ceil_div(int64_t a, int64_t b)  // b > 0
{
    return -floor_div(-a, b);
}

}  // namespace detail

// Visits the positions of a box that pass the position test, z outermost, then
// y, then x, as runs along x: run(x, y, z, index, count) covers the positions
// x … x+count-1 of row (y, z), whose linear indices are index … index+count-1.
// Positions outside the axis ranges land in neighbouring rows and layers, so an
// element can be reached more than once. Rows and layers in which no position
// can pass are skipped by arithmetic rather than visited, so a box with corners
// near the 32-bit limits ends at once. A box can still hold far more passing
// positions than the grid has elements (they alias), so the walk polls the
// interrupt check every so many rows and returns false when it stopped there.
template <class Run>
bool walk_box(const Grid& grid, const Box& box, Run&& run, const InterruptCheck& interrupted = {})
{
    using detail::ceil_div;
    using detail::floor_div;
    const int64_t x0 = box.lo.x, y0 = box.lo.y, z0 = box.lo.z;
    const int64_t x1 = box.hi.x, y1 = box.hi.y, z1 = box.hi.z;
    if (grid.ntot == 0 || x0 > x1 || y0 > y1 || z0 > z1)
        return true;
    constexpr uint32_t rows_between_checks = 1u << 16;
    uint32_t rows = 0;
    const int64_t nx = grid.nx;
    const int64_t nxy = nx * grid.ny;
    const int64_t last = int64_t{grid.ntot} - 1;

    // A layer holds a passing position only if its largest index is at least 0
    // and its smallest at most the last index; likewise for a row.
    const int64_t z_first = std::max(z0, ceil_div(-(y1 * nx + x1), nxy));
    const int64_t z_last = std::min(z1, floor_div(last - (y0 * nx + x0), nxy));
    for (int64_t z = z_first; z <= z_last; ++z) {
        const int64_t layer = z * nxy;
        const int64_t y_first = std::max(y0, ceil_div(-(layer + x1), nx));
        const int64_t y_last = std::min(y1, floor_div(last - (layer + x0), nx));
        for (int64_t y = y_first; y <= y_last; ++y) {
            const int64_t row = layer + y * nx;
            const int64_t x_first = std::max(x0, -row);
            const int64_t x_last = std::min(x1, last - row);
            run(static_cast<int32_t>(x_first), static_cast<int32_t>(y), static_cast<int32_t>(z),
                static_cast<int32_t>(row + x_first), static_cast<int32_t>(x_last - x_first + 1));
            if (++rows % rows_between_checks == 0 && interrupted && interrupted())
                return false;
        }
    }
    return true;
}

// The part of a box inside the axis ranges of the grid.
inline Box clip_to_grid(const Grid& grid, const Box& box)
{
    return Box{{std::max(box.lo.x, 0), std::max(box.lo.y, 0), std::max(box.lo.z, 0)},
               {std::min(box.hi.x, grid.nx - 1), std::min(box.hi.y, grid.ny - 1), std::min(box.hi.z, grid.nz - 1)}};
}

}  // namespace calvox
