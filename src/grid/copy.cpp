/*
 * Builds a new grid from a box of another in three stages. The box's extents are checked and the
 * target allocated at that size, then the shared box walk copies element data run by run, and last
 * come the tables and settings, which don't depend on the box. A refused size or allocation
 * returns before anything is copied.
 */
#include "grid/copy.hpp"

#include <algorithm>
#include <iterator>

namespace calvox {

namespace {

template <class T>
void copy_array(const Array<T>& from, const Array<T>& to, int64_t count)
{
    std::copy(from.get(), from.get() + count, to.get());
}

int64_t extent(int32_t lo, int32_t hi)
{
    // Taken in 64 bits, since corners at both 32-bit limits span 2^32; hi == lo - 1 gives 0, an
    // empty grid.
    return int64_t{hi} - lo + 1;
}

}  // namespace

Status grid_copy_region(const Grid& source, Grid& target, const Box& box)
{
    const int64_t nx = extent(box.lo.x, box.hi.x);
    const int64_t ny = extent(box.lo.y, box.hi.y);
    const int64_t nz = extent(box.lo.z, box.hi.z);
    if (Status status = check_counts(nx, ny, nz); status != Status::ok)
        return status;
    if (Status status = grid_alloc(target, static_cast<int32_t>(nx), static_cast<int32_t>(ny),
                                   static_cast<int32_t>(nz), source.ntype, source.local_coef);
        status != Status::ok)
        return status;
    // Must follow grid_alloc, which resets length to 1.0; the same holds for bound, step and
    // rand_seed below.
    std::copy(std::begin(source.length), std::end(source.length), target.length);

    // Every run lies within one row of the box, so it is contiguous in the target too.
    walk_box(source, box, [&](int32_t x, int32_t y, int32_t z, int32_t from, int32_t count) {
        // For a box from (2, 1, 0) to (4, 2, 0), nx is 3 and ny is 2, so the run starting at (2,
        // 2, 0) lands at (0 * 2 + 1) * 3 + 0 = 3.
        const int64_t to = ((int64_t{z} - box.lo.z) * ny + (int64_t{y} - box.lo.y)) * nx + (int64_t{x} - box.lo.x);
        std::copy_n(source.type.get() + from, count, target.type.get() + to);
        std::copy_n(source.update.get() + from, count, target.update.get() + to);
        std::copy_n(source.val.get() + from, count, target.val.get() + to);
        if (source.has_local_coef()) {
            for (int axis = X; axis <= Z; ++axis)
                std::copy_n(source.local[axis].get() + from, count, target.local[axis].get() + to);
        }
    });

    const int64_t npair = source.pair_count();
    for (int axis = X; axis <= Z; ++axis) {
        copy_array(source.inter[axis], target.inter[axis], npair);
        copy_array(source.coef[axis], target.coef[axis], npair);
    }
    copy_array(source.rhoc, target.rhoc, source.ntype);
    std::copy(std::begin(source.bound), std::end(source.bound), target.bound);
    target.step = source.step;
    target.rand_seed = source.rand_seed;
    return Status::ok;
}

}  // namespace calvox
