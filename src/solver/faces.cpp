#include "solver/faces.hpp"

#include <cmath>
#include <limits>

#include "edit/tables.hpp"

namespace calvox {

namespace {

// Distances between neighbours along each axis in the linear index.
struct Strides {
    int64_t by_axis[3];

    explicit Strides(const Grid& grid) : by_axis{1, grid.nx, int64_t{grid.nx} * grid.ny} {}
};

bool periodic_lower(const Grid& grid, int axis) { return grid.bound[axis] != BoundInsulate; }
bool periodic_upper(const Grid& grid, int axis) { return grid.bound[axis + 3] != BoundInsulate; }

bool type_in_tables(const Grid& grid, int64_t index)
{
    return grid.type[index] >= 0 && grid.type[index] < grid.ntype;
}

// The conductance the step gives the face from lower-side element a to
// upper-side element b along axis; false when the face carries nothing.
bool conductance_between(const Grid& grid, int axis, int64_t a, int64_t b, double& conductance)
{
    if (grid.has_local_coef()) {
        conductance = grid.local[axis][a];
        return true;
    }
    const int64_t pair = int64_t{grid.type[a]} * grid.ntype + grid.type[b];
    return face_conductance(grid.inter[axis][pair], grid.coef[axis][pair], grid.element[axis], conductance);
}

// What one face adds to the sum of rates of an element: its conductance over
// the element length, as the step divides it. False for a rate below zero or
// NaN, which no step can keep bounded.
bool add_face_rate(const Grid& grid, int axis, int64_t lower, int64_t upper, double& sum)
{
    double conductance;
    if (lower == upper || !conductance_between(grid, axis, lower, upper, conductance))
        return true;  // an element facing itself gains nothing from it
    const double rate = conductance / grid.element[axis];
    if (!(rate >= 0.0))
        return false;
    sum += rate;
    return true;
}

// The sum of face rates of element i at coordinates c, or false as above.
bool element_rate(const Grid& grid, const Strides& strides, int64_t i, const int64_t (&c)[3], double& sum)
{
    sum = 0.0;
    for (int axis = X; axis <= Z; ++axis) {
        const int64_t stride = strides.by_axis[axis];
        const int64_t last = grid.size(axis) - 1;
        if (c[axis] > 0 || periodic_lower(grid, axis)) {
            const int64_t lower = c[axis] > 0 ? i - stride : i + last * stride;
            if (!add_face_rate(grid, axis, lower, i, sum))
                return false;
        }
        if (c[axis] < last || periodic_upper(grid, axis)) {
            const int64_t upper = c[axis] < last ? i + stride : i - last * stride;
            if (!add_face_rate(grid, axis, i, upper, sum))
                return false;
        }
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
    const bool seam = layer == n - 1;
    if (seam && !periodic_lower(grid, axis) && !periodic_upper(grid, axis))
        return Status::ok;  // an insulated boundary: no face, nothing flows

    const Strides strides(grid);
    const int first = (axis + 1) % 3, second = (axis + 2) % 3;
    const int64_t to_upper = seam ? -layer * strides.by_axis[axis] : strides.by_axis[axis];
    double sum = 0.0;
    for (int64_t c2 = 0; c2 < grid.size(second); ++c2) {
        for (int64_t c1 = 0; c1 < grid.size(first); ++c1) {
            const int64_t lower = layer * strides.by_axis[axis] + c1 * strides.by_axis[first]
                                  + c2 * strides.by_axis[second];
            const int64_t upper = lower + to_upper;
            if (!grid.has_local_coef() && !(type_in_tables(grid, lower) && type_in_tables(grid, upper)))
                return Status::invalid_type;
            double conductance;
            if (conductance_between(grid, axis, lower, upper, conductance))
                sum += (grid.val[lower] - grid.val[upper]) * conductance;
        }
    }
    flow = sum * (grid.element[first] * grid.element[second]);
    return Status::ok;
}

Status stable_dt(const Grid& grid, double& dt)
{
    if (!types_in_range(grid))
        return Status::invalid_type;
    const Strides strides(grid);
    double smallest = std::numeric_limits<double>::infinity();
    int64_t i = 0;
    int64_t c[3];
    for (c[Z] = 0; c[Z] < grid.nz; ++c[Z]) {
        for (c[Y] = 0; c[Y] < grid.ny; ++c[Y]) {
            for (c[X] = 0; c[X] < grid.nx; ++c[X], ++i) {
                if (grid.update[i] == 0)
                    continue;
                double rate;
                if (!element_rate(grid, strides, i, c, rate))
                    return Status::no_stable_step;
                if (rate == 0.0)
                    continue;  // nothing flows into it, whatever the step
                const double capacity = grid.rhoc[grid.type[i]];
                if (!(capacity > 0.0))
                    return Status::no_stable_step;
                smallest = std::fmin(smallest, capacity / rate);
            }
        }
    }
    dt = smallest;
    return Status::ok;
}

}  // namespace calvox
