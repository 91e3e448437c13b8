// Ellipsoids and cylinders inscribed in a box, and gradients along an axis.
#pragma once

#include <cstdint>

#include "grid/box.hpp"
#include "grid/grid.hpp"

namespace calvox {

constexpr double default_margin = 0.33;

// Centre and semi-axes of the shape inscribed in a box, per axis, in
// element-index units: element lengths play no part.
struct ShapeFrame {
    double centre[3];
    double semi[3];
};

ShapeFrame shape_frame(const Box& box, double margin);

// Strict tests: a position whose sum is exactly 1, or not a number, is outside.
bool in_ellipsoid(const ShapeFrame& frame, int32_t x, int32_t y, int32_t z);
bool in_cylinder(const ShapeFrame& frame, int32_t dir, int32_t x, int32_t y, int32_t z);

inline bool valid_dir(int32_t dir)
{
    return dir == X || dir == Y || dir == Z;
}

// Stores value into field at every position of the box that passes the position
// test and the shape test inside(x, y, z), each tested with its own
// coordinates; returns the number of positions written, or interrupted when
// the interrupt check stopped the walk.
template <class T, class Inside>
Counted fill_shape(Grid& grid, Array<T> Grid::*field, T value, const Box& box, Inside&& inside,
                   const InterruptCheck& interrupted)
{
    T* data = (grid.*field).get();
    int64_t count = 0;
    const bool complete = walk_box(
        grid, box,
        [&](int32_t x, int32_t y, int32_t z, int32_t index, int32_t run) {
            for (int32_t i = 0; i < run; ++i) {
                if (inside(x + i, y, z)) {
                    data[index + i] = value;
                    ++count;
                }
            }
        },
        interrupted);
    return counted_walk(complete, count);
}

template <class T>
Counted fill_ellipsoid(Grid& grid, Array<T> Grid::*field, T value, const Box& box, double margin,
                       const InterruptCheck& interrupted = {})
{
    const ShapeFrame frame = shape_frame(box, margin);
    return fill_shape(
        grid, field, value, box, [&](int32_t x, int32_t y, int32_t z) { return in_ellipsoid(frame, x, y, z); },
        interrupted);
}

// invalid_dir, with nothing written, unless dir selects an axis.
template <class T>
Counted fill_cylinder(Grid& grid, Array<T> Grid::*field, T value, const Box& box, int32_t dir, double margin,
                      const InterruptCheck& interrupted = {})
{
    if (!valid_dir(dir))
        return {Status::invalid_dir};
    const ShapeFrame frame = shape_frame(box, margin);
    return fill_shape(
        grid, field, value, box, [&](int32_t x, int32_t y, int32_t z) { return in_cylinder(frame, dir, x, y, z); },
        interrupted);
}

// Gives layer k of the axis dir the value k*(v1-v0)/(n-1) + v0; an axis of one
// layer gets v0. A dir that selects no axis changes nothing.
void grad_val(Grid& grid, int32_t dir, double v0, double v1);

}  // namespace calvox
