/*
 * Reads and writes elements singly by position or in bulk over a box. Single-element calls go
 * through locate, which turns a position into a linear index or refuses it before an array is
 * touched. Box calls give walk_box a callback that handles a run of consecutive indices at once
 * and adds to a running count.
 */
#include "edit/point.hpp"

namespace calvox {

Status locate(const Grid& grid, const Position& pos, int32_t& index)
{
    const auto found = element_index(grid, pos.x, pos.y, pos.z);
    if (!found)
        return Status::invalid_pos;
    // Written only on success, so callers can pass an uninitialised index but must test the status
    // before using it.
    index = *found;
    return Status::ok;
}

Status check_type(const Grid& grid, int64_t type)
{
    // The 64-bit parameter is compared before any narrowing; with ntype 0 every type is refused.
    return type >= 0 && type < grid.ntype ? Status::ok : Status::invalid_type;
}

Status get_local_coef(const Grid& grid, const Position& pos, Triple& lcoef)
{
    int32_t index;
    if (Status status = locate(grid, pos, index); status != Status::ok)
        return status;
    for (int axis = X; axis <= Z; ++axis)
        lcoef[axis] = grid.has_local_coef() ? grid.local[axis][index] : 0.0;
    return Status::ok;
}

Status set_local_coef(Grid& grid, const Triple& lcoef, const Position& pos)
{
    int32_t index;
    if (Status status = locate(grid, pos, index); status != Status::ok)
        return status;
    // Without local coefficients a valid position still gives ok, though nothing is stored.
    if (grid.has_local_coef()) {
        for (int axis = X; axis <= Z; ++axis)
            grid.local[axis][index] = lcoef[axis];
    }
    return Status::ok;
}

Counted fill_local_coef(Grid& grid, const Triple& lcoef, const Box& box)
{
    if (!grid.has_local_coef())
        return {};
    int64_t count = 0;
    // Unlike the other fills, positions past the end of an axis are refused.
    walk_box(grid, clip_to_grid(grid, box), [&](int32_t, int32_t, int32_t, int32_t index, int32_t run) {
        for (int axis = X; axis <= Z; ++axis)
            std::fill(grid.local[axis].get() + index, grid.local[axis].get() + index + run, lcoef[axis]);
        count += run;
    });
    return {Status::ok, count};
}

std::optional<double> ave_val(const Grid& grid, const Box& box, const InterruptCheck& interrupted)
{
    double sum = 0.0;
    int64_t count = 0;
    const bool complete = walk_box(
        grid, box,
        [&](int32_t, int32_t, int32_t, int32_t index, int32_t run) {
            for (int32_t i = index; i < index + run; ++i)
                sum += grid.val[i];
            count += run;
        },
        interrupted);
    if (!complete)
        return std::nullopt;
    // A walk that met no element gives 0.0 instead of 0/0; nullopt is kept for an interrupted
    // walk.
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

Counted count_type(const Grid& grid, int16_t type, const Box& box, const InterruptCheck& interrupted)
{
    int64_t count = 0;
    const bool complete = walk_box(
        grid, box,
        [&](int32_t, int32_t, int32_t, int32_t index, int32_t run) {
            // type is not checked against ntype; one that no element holds counts 0.
            count += std::count(grid.type.get() + index, grid.type.get() + index + run, type);
        },
        interrupted);
    return counted_walk(complete, count);
}

}  // namespace calvox
