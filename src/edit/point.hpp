// Reading and writing elements by position and by box.
#pragma once

#include <cstdint>
#include <optional>

#include "grid/box.hpp"
#include "grid/grid.hpp"

namespace calvox {

using Triple = double[3];

// The element a position names, or invalid_pos when it fails the position test.
Status locate(const Grid& grid, const Position& pos, int32_t& index);

// invalid_type unless 0 <= type < ntype.
Status check_type(const Grid& grid, int64_t type);

// The box operations below return interrupted when the interrupt check stopped
// them; what a fill wrote until then stays written.

// Stores value into field at every position of the box that passes the position
// test; returns the number of positions written.
template <class T>
Counted fill_box(Grid& grid, Array<T> Grid::*field, T value, const Box& box, const InterruptCheck& interrupted = {})
{
    T* data = (grid.*field).get();
    int64_t count = 0;
    const bool complete = walk_box(
        grid, box,
        [&](int32_t, int32_t, int32_t, int32_t index, int32_t run) {
            std::fill(data + index, data + index + run, value);
            count += run;
        },
        interrupted);
    return counted_walk(complete, count);
}

Status get_local_coef(const Grid& grid, const Position& pos, Triple& lcoef);
Status set_local_coef(Grid& grid, const Triple& lcoef, const Position& pos);
Counted fill_local_coef(Grid& grid, const Triple& lcoef, const Box& box);

std::optional<double> ave_val(const Grid& grid, const Box& box, const InterruptCheck& interrupted = {});
Counted count_type(const Grid& grid, int16_t type, const Box& box, const InterruptCheck& interrupted = {});

}  // namespace calvox
