/*
 * Reads and writes the per-type tables and derives the local coefficients from them. The table
 * accessors check their indices first and return an error before touching an array. Both functions
 * that write local coefficients walk the grid through for_each_upper_face, and a face's
 * coefficient is stored at the index of its lower element. The table setters leave local
 * coefficients alone, so ref_local_coef has to run again before a changed entry reaches them.
 */
#include "edit/tables.hpp"

#include "grid/conductance.hpp"

namespace calvox {

namespace {

// Visits every element in linear order with its upper neighbour on each axis,
// wrapping from the last layer to layer 0 whatever the boundary kinds.
template <class Face>
void for_each_upper_face(const Grid& grid, Face&& face)
{
    int32_t index = 0;
    const int32_t nxy = grid.nx * grid.ny;
    for (int32_t z = 0; z < grid.nz; ++z) {
        for (int32_t y = 0; y < grid.ny; ++y) {
            for (int32_t x = 0; x < grid.nx; ++x, ++index) {
                // The last layer steps back to layer 0: with nx = 4, x = 3 and index = 7 the
                // neighbour is 7 - 3 = 4. On an axis of one layer an element is its own neighbour.
                const int32_t up_x = x + 1 < grid.nx ? index + 1 : index - x;
                const int32_t up_y = y + 1 < grid.ny ? index + grid.nx : index - y * grid.nx;
                const int32_t up_z = z + 1 < grid.nz ? index + nxy : index - z * nxy;
                face(index, X, up_x);
                face(index, Y, up_y);
                face(index, Z, up_z);
            }
        }
    }
}

}  // namespace

Status get_pair(const Grid& grid, int32_t i, int32_t j, PairEntry& entry)
{
    const auto position = pair_index(grid, i, j);
    if (!position)
        return Status::invalid_pair;
    for (int axis = X; axis <= Z; ++axis) {
        entry.inter[axis] = grid.inter[axis][*position];
        entry.coef[axis] = grid.coef[axis][*position];
    }
    return Status::ok;
}

Status set_pair_inter(Grid& grid, int32_t i, int32_t j, const int32_t (&inter)[3])
{
    const auto position = pair_index(grid, i, j);
    if (!position)
        return Status::invalid_pair;
    for (int axis = X; axis <= Z; ++axis)
        grid.inter[axis][*position] = inter[axis];
    return Status::ok;
}

Status set_pair_coef(Grid& grid, int32_t i, int32_t j, const double (&coef)[3])
{
    const auto position = pair_index(grid, i, j);
    if (!position)
        return Status::invalid_pair;
    for (int axis = X; axis <= Z; ++axis)
        grid.coef[axis][*position] = coef[axis];
    return Status::ok;
}

Status set_pair(Grid& grid, int32_t i, int32_t j, const PairEntry& entry)
{
    // This call validates the pair, so an invalid one leaves both tables unchanged and the second
    // call cannot fail once the first has written.
    if (Status status = set_pair_inter(grid, i, j, entry.inter); status != Status::ok)
        return status;
    return set_pair_coef(grid, i, j, entry.coef);
}

Status get_rhoc(const Grid& grid, int32_t i, double& rhoc)
{
    if (i < 0 || i >= grid.ntype)
        return Status::invalid_i;
    rhoc = grid.rhoc[i];
    return Status::ok;
}

Status set_rhoc(Grid& grid, int32_t i, double rhoc)
{
    if (i < 0 || i >= grid.ntype)
        return Status::invalid_i;
    grid.rhoc[i] = rhoc;
    return Status::ok;
}

Status ref_local_coef(Grid& grid)
{
    if (!grid.has_local_coef())
        return Status::ok;
    // A type outside the tables names no entry (with ntype 0, every type).
    if (!types_in_range(grid))
        return Status::invalid_type;
    for_each_upper_face(grid, [&](int32_t index, int axis, int32_t upper) {
        // The upper type varies fastest: with ntype 3, upper type 2 and lower type 1 give 2 + 3 *
        // 1 = 5. The 64-bit factor keeps the product from overflowing.
        const int64_t position = grid.type[upper] + int64_t{grid.ntype} * grid.type[index];
        face_conductance(grid.inter[axis][position], grid.coef[axis][position], grid.length[axis],
                         grid.local[axis][index]);
    });
    return Status::ok;
}

void set_local_coef_by_type(Grid& grid, const double (&lcoef)[3], int16_t type0, int16_t type1)
{
    if (!grid.has_local_coef())
        return;
    for_each_upper_face(grid, [&](int32_t index, int axis, int32_t upper) {
        // The match is ordered: faces with the two types swapped keep their value and need their
        // own call.
        if (grid.type[index] == type0 && grid.type[upper] == type1)
            grid.local[axis][index] = lcoef[axis];
    });
}

}  // namespace calvox
