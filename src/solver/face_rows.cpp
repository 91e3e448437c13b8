#include "solver/face_rows.hpp"

#include <algorithm>

namespace calvox::face_rows {

namespace {

// Beyond this many type pairs a copy of the conductances would no longer stay
// in the caches, and the copy itself would cost more than it saves.
constexpr int64_t max_copied_pairs = int64_t{1} << 16;

bool every_kind_carries_flow(const Grid& grid)
{
    for (int axis = X; axis <= Z; ++axis) {
        const int32_t* kinds = grid.inter[axis].get();
        if (!std::all_of(kinds, kinds + grid.pair_count(), carries_flow))
            return false;
    }
    return true;
}

}  // namespace

Geometry::Geometry(const Grid& grid)
    : nx(grid.nx),
      ny(grid.ny),
      nz(grid.nz),
      nrows(int64_t{grid.ny} * grid.nz),
      layer_axis(grid.nz > 1 ? Z : Y),
      layers(grid.nz > 1 ? grid.nz : grid.ny),
      rows_per_layer(grid.nz > 1 ? grid.ny : 1),
      layer_size(int64_t{grid.nx} * (grid.nz > 1 ? grid.ny : 1)),
      type(grid.type.get()),
      update(grid.update.get()),
      local{grid.local[X].get(), grid.local[Y].get(), grid.local[Z].get()}
{
    for (int axis = X; axis <= Z; ++axis) {
        periodic_lower[axis] = calvox::periodic_lower(grid, axis);
        periodic_upper[axis] = calvox::periodic_upper(grid, axis);
    }
}

LayerValues Geometry::layer_values(const double* val, int64_t layer) const
{
    const int64_t lower = layer > 0 ? layer - 1 : layers - 1;
    const int64_t upper = layer < layers - 1 ? layer + 1 : 0;
    return {val + layer * layer_size, val + lower * layer_size, val + upper * layer_size};
}

RowSides Geometry::row(const LayerValues& values, int64_t layer, int64_t k) const
{
    const int64_t r = layer * rows_per_layer + k;
    // Rows number fewer than 2^31, and 32-bit division is the quicker.
    const int64_t y = static_cast<int32_t>(r) % ny;
    const int64_t z = static_cast<int32_t>(r) / ny;
    const int64_t base = r * nx;
    const int64_t layer_base = layer * layer_size;
    const int64_t count[3] = {nx, ny, nz};
    const int64_t coord[3] = {0, y, z};
    const int64_t stride[3] = {1, nx, int64_t{nx} * ny};
    const double* own = values.own + k * nx;

    // Types and coefficients are read from the grid at the neighbour's place,
    // values from wherever `values` says.
    auto side = [&](const double* val, int64_t offset, int axis) {
        const double* coef = local[axis] != nullptr ? local[axis] + offset : nullptr;
        return Side{val, type + offset, coef};
    };
    RowSides s{};
    s.update = update + base;
    for (int axis = X; axis <= Z; ++axis) {
        s.own[axis] = side(own, base, axis);
        if (axis == X)
            continue;
        const int64_t last = count[axis] - 1;
        const int64_t span = last * stride[axis];
        const bool has_lower = coord[axis] > 0 || periodic_lower[axis];
        const bool has_upper = coord[axis] < last || periodic_upper[axis];
        s.lower_mask[axis] = has_lower ? ~uint64_t{0} : 0;
        s.upper_mask[axis] = has_upper ? ~uint64_t{0} : 0;
        const int64_t lower = coord[axis] > 0 ? base - stride[axis] : (has_lower ? base + span : base);
        const int64_t upper = coord[axis] < last ? base + stride[axis] : (has_upper ? base - span : base);
        if (axis == layer_axis) {
            // The same row of the neighbour layer.
            s.lower[axis] = side(has_lower ? values.lower + k * nx : own, lower, axis);
            s.upper[axis] = side(has_upper ? values.upper + k * nx : own, upper, axis);
        } else {
            s.lower[axis] = side(values.own + (lower - layer_base), lower, axis);
            s.upper[axis] = side(values.own + (upper - layer_base), upper, axis);
        }
    }
    s.all_faces = (s.lower_mask[Y] & s.upper_mask[Y] & s.lower_mask[Z] & s.upper_mask[Z]) != 0;
    return s;
}

int64_t Geometry::rows_alike(int64_t k, int64_t end) const
{
    if (layer_axis != Z || k == 0 || k == ny - 1)
        return 1;
    return std::min(ny - 1 - k, end - k);
}

Conductances::Conductances(const Grid& grid, bool copy_table) : ntype(grid.ntype)
{
    const int64_t pairs = grid.pair_count();
    for (int axis = X; axis <= Z; ++axis) {
        copied[axis] = nullptr;
        inter[axis] = grid.inter[axis].get();
        coef[axis] = grid.coef[axis].get();
        length[axis] = grid.length[axis];
    }
    if (grid.has_local_coef()) {
        source = local;
        return;
    }
    source = direct;
    if (!copy_table || pairs > max_copied_pairs || !every_kind_carries_flow(grid))
        return;
    source = table;
    table_.resize(3 * pairs);
    for (int axis = X; axis <= Z; ++axis) {
        // The table methods address a pair as i + ntype*j with j the lower
        // type; this copy is indexed by lower * ntype + upper, the same place.
        double* conductance = table_.data() + axis * pairs;
        for (int64_t pair = 0; pair < pairs; ++pair)
            face_conductance(inter[axis][pair], coef[axis][pair], length[axis], conductance[pair]);
        copied[axis] = conductance;
    }
}

}  // namespace calvox::face_rows
