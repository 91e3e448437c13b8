#include "solver/faces.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "grid/conductance.hpp"
#include "solver/face_rows.hpp"

namespace calvox {

namespace {

using face_rows::Conductances;

bool type_in_tables(const Grid& grid, int64_t index)
{
    return grid.type[index] >= 0 && grid.type[index] < grid.ntype;
}

// The conductance the step gives the face from lower-side element a to
// upper-side element b along axis; false when the face carries nothing.
bool conductance_between(const Grid& grid, const Conductances& c, int axis, int64_t a, int64_t b, double& conductance)
{
    if (c.source == Conductances::table) {
        conductance = c.copied[axis][type_pair(grid, a, b)];
        return true;
    }
    return face_conductance(grid, axis, a, b, conductance);
}

// Where an element's neighbour lies along an axis, as an offset in the linear
// index, for one place of the element on that axis; 0 when it has none (an
// insulated end, or an axis of one element, whose faces meet the element itself).
struct Neighbours {
    int64_t lower = 0, upper = 0;

    Neighbours(int64_t lower_offset, int64_t upper_offset) : lower(lower_offset), upper(upper_offset) {}
    Neighbours(const Grid& grid, int axis, int64_t coordinate, int64_t stride)
    {
        const int64_t last = grid.size(axis) - 1;
        if (coordinate > 0)
            lower = -stride;
        else if (periodic_lower(grid, axis))
            lower = last * stride;
        if (coordinate < last)
            upper = stride;
        else if (periodic_upper(grid, axis))
            upper = -last * stride;
    }
};

// Sums the face rates of an element: conductance over element length, as
// the step divides it. A rate below zero or NaN, which no step can keep
// bounded, makes the sum NaN.
class RateSum {
public:
    RateSum(const Grid& grid, const Conductances& conductances) : grid_(grid), conductances_(conductances) {}

    void add(int axis, int64_t lower, int64_t upper)
    {
        double conductance;
        if (!conductance_between(grid_, conductances_, axis, lower, upper, conductance))
            return;
        const double rate = conductance / grid_.length[axis];
        sum += rate >= 0.0 ? rate : std::numeric_limits<double>::quiet_NaN();
    }

    // Both faces of element i along axis.
    void add_faces(int axis, int64_t i, const Neighbours& n)
    {
        if (n.lower != 0)
            add(axis, i + n.lower, i);
        if (n.upper != 0)
            add(axis, i, i + n.upper);
    }

    double sum = 0.0;

private:
    const Grid& grid_;
    const Conductances& conductances_;
};

// The smallest of rhoc / rate sum over the updated elements of row (y, z).
bool row_bound(const Grid& grid, const Conductances& conductances, int64_t y, int64_t z, double& smallest)
{
    const int64_t nx = grid.nx;
    const Neighbours along_y(grid, Y, y, nx), along_z(grid, Z, z, nx * grid.ny);
    const int64_t row = nx * (y + int64_t{grid.ny} * z);
    for (int64_t x = 0; x < nx; ++x) {
        const int64_t i = row + x;
        if (grid.update[i] == 0)
            continue;
        RateSum rates(grid, conductances);
        rates.add_faces(X, i, x > 0 && x < nx - 1 ? Neighbours{-1, 1} : Neighbours(grid, X, x, 1));
        rates.add_faces(Y, i, along_y);
        rates.add_faces(Z, i, along_z);
        if (rates.sum == 0.0)
            continue;  // nothing flows into it, whatever the step
        const double capacity = grid.rhoc[grid.type[i]];
        if (std::isnan(rates.sum) || !(capacity > 0.0))
            return false;
        smallest = std::fmin(smallest, capacity / rates.sum);
    }
    return true;
}

}  // namespace

Status face_flow(const Grid& grid, int axis, int64_t layer, double& flow)
{
    if (axis < X || axis > Z)
        return Status::invalid_dir;
    const int64_t n = grid.size(axis);
    if (layer < 0 || layer >= n)
        return Status::invalid_layer;
    flow = 0.0;
    if (layer == n - 1 && !periodic_lower(grid, axis) && !periodic_upper(grid, axis))
        return Status::ok;  // an insulated boundary: no face, nothing flows

    const int64_t stride[3] = {1, grid.nx, int64_t{grid.nx} * grid.ny};
    const int first = (axis + 1) % 3, second = (axis + 2) % 3;
    // Across the seam the upper side is layer 0: the element itself on an axis of one.
    const int64_t to_upper = layer < n - 1 ? stride[axis] : -layer * stride[axis];
    // A plane is few faces: they read the tables directly.
    const Conductances conductances(grid, false);
    double sum = 0.0;
    for (int64_t c2 = 0; c2 < grid.size(second); ++c2) {
        for (int64_t c1 = 0; c1 < grid.size(first); ++c1) {
            const int64_t lower = layer * stride[axis] + c1 * stride[first] + c2 * stride[second];
            const int64_t upper = lower + to_upper;
            // Only the types of these faces are looked up, so only they are checked.
            if (!grid.has_local_coef() && !(type_in_tables(grid, lower) && type_in_tables(grid, upper)))
                return Status::invalid_type;
            double conductance;
            if (conductance_between(grid, conductances, axis, lower, upper, conductance))
                sum += (grid.val[lower] - grid.val[upper]) * conductance;
        }
    }
    flow = sum * (grid.length[first] * grid.length[second]);
    return Status::ok;
}

Status stable_dt(const Grid& grid, double& dt)
{
    if (!types_in_range(grid))
        return Status::invalid_type;
    double smallest = std::numeric_limits<double>::infinity();
    try {
        const Conductances conductances(grid);
        for (int64_t z = 0; z < grid.nz; ++z) {
            for (int64_t y = 0; y < grid.ny; ++y) {
                if (!row_bound(grid, conductances, y, z, smallest))
                    return Status::no_stable_step;
            }
        }
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    dt = smallest;
    return Status::ok;
}

}  // namespace calvox
