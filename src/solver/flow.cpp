#include "solver/flow.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace calvox {

using namespace stencil;

bool types_in_range(const Grid& grid)
{
    // Negative types become large unsigned ones; a loop that only ORs the
    // tests together vectorises.
    const int16_t* type = grid.type.get();
    const uint32_t ntype = static_cast<uint32_t>(grid.ntype);
    uint32_t outside = 0;
    for (int64_t i = 0; i < grid.ntot; ++i)
        outside |= static_cast<uint32_t>(int32_t{type[i]}) >= ntype;
    return outside == 0;
}

Status element_flow(const Grid& grid, int64_t id, Flow& flow)
{
    if (id < 0 || id >= grid.ntot)
        return Status::invalid_id;
    if (!grid.has_local_coef() && grid.ntype == 0)
        return Status::invalid_type;
    const Geometry geometry(grid);
    const RowSides sides = geometry.row(grid.val.get(), id / grid.nx);
    const int64_t x = id % grid.nx;
    with_faces(Conductances(grid, false), [&](const auto& faces) {
        for_each_flow<false>(faces, sides, geometry, x, x + 1, [&](int64_t, const Flow& f) { flow = f; });
    });
    return Status::ok;
}

namespace {

double sum_of_flows(const Grid& grid)
{
    const Geometry geometry(grid);
    const Conductances conductances(grid);
    // Flows are worked out a chunk of a row at a time and then summed one by
    // one in index order.
    constexpr int64_t chunk = 1024;
    double size[chunk];
    double sum = 0.0;
    with_faces(conductances, [&](const auto& faces) {
        for (int64_t r = 0; r < geometry.nrows; ++r) {
            const RowSides sides = geometry.row(grid.val.get(), r);
            for (int64_t x0 = 0; x0 < geometry.nx; x0 += chunk) {
                const int64_t x1 = std::min<int64_t>(x0 + chunk, geometry.nx);
                auto measure = [&](int64_t x, const Flow& f) CALVOX_LAMBDA_INLINE {
                    size[x - x0] = sides.update[x] != 0 ? std::fabs((f.x + f.y) + f.z) : 0.0;
                };
                for_each_flow(faces, sides, geometry, x0, x1, measure);
                for (int64_t i = 0; i < x1 - x0; ++i)
                    sum += size[i];
            }
        }
    });
    return sum;
}

}  // namespace

Status mean_flow(const Grid& grid, double& mean)
{
    if (!grid.has_local_coef() && !types_in_range(grid))
        return Status::invalid_type;
    try {
        mean = sum_of_flows(grid) / grid.ntot;
    } catch (const std::bad_alloc&) {
        return Status::no_memory;
    }
    return Status::ok;
}

}  // namespace calvox
