/*
 * Gathers flow sizes and local rates over a run of a slab's rows or layers. Flow sizes travel
 * through val_new: measure_flow_sizes fills the entries of its rows and add_flow_sizes reads them
 * back, so it must run first over the same rows, with no solve in between, which uses that array
 * too. The caller owns sum and largest, and they are continued here, not reset.
 */
#include "solver/slab_measures.hpp"

#include <new>

#include "solver/estimate.hpp"
#include "solver/flow.hpp"
#include "solver/face_rows.hpp"

namespace calvox {

using namespace face_rows;

namespace {

bool rows_in_grid(const Grid& grid, int64_t first_row, int64_t end_row)
{
    // Rows count through all layers: with ny 3 and nz 2, end_row may reach 6, and the empty run 6
    // to 6 passes.
    return first_row >= 0 && first_row <= end_row && end_row <= int64_t{grid.ny} * grid.nz;
}

}  // namespace

Status measure_flow_sizes(Grid& grid, int64_t first_row, int64_t end_row)
{
    if (!rows_in_grid(grid, first_row, end_row))
        return Status::invalid_pos;
    if (!grid.has_local_coef() && !types_in_range(grid))
        return Status::invalid_type;
    try {
        const Geometry geometry(grid);
        const Conductances conductances(grid);
        with_faces(conductances, [&](const auto& faces) {
            for (int64_t r = first_row; r < end_row; ++r) {
                const RowSides sides = geometry.row(grid.val.get(), r);
                double* size = grid.val_new.get() + r * geometry.nx;
                auto measure = [&](int64_t x, const Flow& f)
                                   CALVOX_LAMBDA_INLINE { size[x] = flow_size(sides, x, f); };
                for_each_flow(faces, sides, geometry, 0, geometry.nx, measure);
            }
        });
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    return Status::ok;
}

Status add_flow_sizes(const Grid& grid, int64_t first_row, int64_t end_row, double& sum)
{
    if (!rows_in_grid(grid, first_row, end_row))
        return Status::invalid_pos;
    const double* size = grid.val_new.get();
    // Adding straight to the caller's sum matters: a subtotal per run would group the additions
    // differently and could round differently.
    for (int64_t i = first_row * grid.nx; i < end_row * grid.nx; ++i)
        sum += size[i];
    return Status::ok;
}

Status offer_layer_rates(const Grid& grid, int64_t first_layer, int64_t end_layer, double& largest)
{
    if (first_layer < 0 || end_layer > grid.nz || first_layer > end_layer)
        return Status::invalid_pos;
    if (!grid.has_local_coef())
        return Status::ok;  // no element has rates of its own
    const int64_t layer_size = int64_t{grid.nx} * grid.ny;
    const int64_t first = first_layer * layer_size, end = end_layer * layer_size;
    for (int64_t k = first; k < end; ++k) {
        // The whole run is checked before any rate is offered, so invalid_type leaves largest as
        // it was.
        if (grid.type[k] < 0 || grid.type[k] >= grid.ntype)
            return Status::invalid_type;
    }
    offer_local_rates(grid, first, end, largest);
    return Status::ok;
}

}  // namespace calvox
