/*
 * Takes one explicit step over a grid on the calling thread: each layer is swept from val into
 * val_new in index order, the result is copied back, and the sum step_layer returns for each layer
 * is kept apart.
 */
#include "solver/slab.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "solver/step.hpp"

namespace calvox {

Status step_measured(Grid& grid, double dt, std::vector<double>& layer_change)
{
    if (!types_in_range(grid))
        return Status::invalid_type;
    try {
        // bad_alloc can only come before the copy back, so no_memory leaves val and grid.step as
        // they were.
        const stencil::Geometry geometry(grid);
        const stencil::Conductances conductances(grid);
        const Divisors divisors(grid);
        const Step step{geometry, conductances, divisors, dt};
        layer_change.assign(static_cast<size_t>(geometry.layers), 0.0);
        double* val = grid.val.get();
        double* next = grid.val_new.get();
        // Every layer reads the old values, so none is written back before
        // the sweep ends; fixed elements are copied unchanged.
        for (int64_t layer = 0; layer < geometry.layers; ++layer)
            layer_change[layer] = step_layer(step, geometry.layer_values(val, layer), layer,
                                             next + layer * geometry.layer_size, true);
        std::copy(next, next + grid.ntot, val);
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    // Adding unsigned makes overflow wrap: 2147483647 is followed by -2147483648.
    grid.step = static_cast<int32_t>(static_cast<uint32_t>(grid.step) + 1u);
    return Status::ok;
}

}  // namespace calvox
