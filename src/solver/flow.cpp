#include "solver/flow.hpp"

#include <algorithm>
#include <new>

namespace calvox {

using namespace face_rows;

namespace {

// Whether the types that the faces of element x of a row look up lie in the
// tables. A missing neighbour stands for the row itself, as in the sweep.
bool face_types_in_range(const Geometry& g, const RowSides& s, int64_t x, int32_t ntype)
{
    auto inside = [ntype](int16_t type) { return type >= 0 && type < ntype; };
    const int64_t last = g.nx - 1;
    const int64_t xl = x > 0 ? x - 1 : (g.periodic_lower[X] ? last : x);
    const int64_t xu = x < last ? x + 1 : (g.periodic_upper[X] ? 0 : x);
    const int16_t* row = s.own[X].type;
    bool in_range = inside(row[x]) && inside(row[xl]) && inside(row[xu]);
    for (int axis = Y; axis <= Z; ++axis)
        in_range = in_range && inside(s.lower[axis].type[x]) && inside(s.upper[axis].type[x]);
    return in_range;
}

}  // namespace

Status element_flow(const Grid& grid, int64_t id, Flow& flow)
{
    if (id < 0 || id >= grid.ntot)
        return Status::invalid_id;
    const Geometry geometry(grid);
    const RowSides sides = geometry.row(grid.val.get(), id / grid.nx);
    const int64_t x = id % grid.nx;
    // Only this element's faces are read, so only their types are checked.
    if (!grid.has_local_coef() && !face_types_in_range(geometry, sides, x, grid.ntype))
        return Status::invalid_type;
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
                auto measure = [&](int64_t x, const Flow& f)
                                   CALVOX_LAMBDA_INLINE { size[x - x0] = flow_size(sides, x, f); };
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
