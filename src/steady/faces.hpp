// The faces of an element as the steady network sees them: which neighbour,
// with what weight, and whose balance counts the face. The weights are those of
// the explicit scheme (face conductance over the element length along the
// axis), so the network's balance is exactly the scheme's fixed point.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/conductance.hpp"
#include "grid/grid.hpp"

namespace calvox::steady {

// Where a grid's own z layers lie when it holds one slab of a grid split along
// z, between ghost layers that copy the neighbouring slabs' facing layers. The
// default is a whole grid: every layer its own, no ghosts.
struct SlabLayout {
    int64_t first = 0;          // the first own layer
    int64_t count = -1;         // own layers; -1: all
    int64_t global_first = 0;   // the whole grid's z of the first own layer
    int64_t global_count = -1;  // the whole grid's layers; -1: the grid's own
    bool ghost_below = false;
    bool ghost_above = false;
    // The face to that ghost crosses the whole grid's periodic z seam.
    bool seam_below = false;
    bool seam_above = false;
    // The ghost's element counts the face in its balance (false on a one-sided seam).
    bool below_counts = true;
    bool above_counts = true;

    int64_t own_layers(const Grid& grid) const { return count < 0 ? grid.nz : count; }
    int64_t last(const Grid& grid) const { return first + own_layers(grid) - 1; }
    int64_t whole_layers(const Grid& grid) const { return global_count < 0 ? grid.nz : global_count; }
};

struct Face {
    int64_t neighbour;
    double weight;
    int axis;
    bool neighbour_above;   // the neighbour is the upper-side element
    bool in_own_row;        // the element's own balance counts this face
    bool in_neighbour_row;  // the neighbour's balance counts it
    bool seam;              // the face crosses a periodic seam
};

class FaceWalker {
public:
    // scale multiplies every weight: the network's rows may be scaled as a
    // whole without changing its solution.
    explicit FaceWalker(const Grid& grid, const SlabLayout& slab = {}, double scale = 1.0)
        : grid_(grid), slab_(slab), scale_(scale)
    {
        for (int axis = X; axis <= Z; ++axis) {
            periodic_lower_[axis] = periodic_lower(grid, axis);
            periodic_upper_[axis] = periodic_upper(grid, axis);
        }
        if (!grid.has_local_coef()) {
            pair_weights_.resize(3 * static_cast<size_t>(grid.pair_count()));
            for (int axis = X; axis <= Z; ++axis)
                for (int64_t pair = 0; pair < grid.pair_count(); ++pair)
                    pair_weights_[static_cast<size_t>(axis * grid.pair_count() + pair)] =
                        pair_conductance(axis, pair) / grid.length[axis] * scale;
        }
    }

    // The conductance of the face with `lower` below and `upper` above along
    // axis, as the element flow uses it: 0 for kinds that carry nothing.
    double conductance(int axis, int64_t lower, int64_t upper) const
    {
        double g;
        return face_conductance(grid_, axis, lower, upper, g) ? g : 0.0;
    }

    // The face's weight in the balance: the scheme divides each axis' flow by
    // the element length along it.
    // With tables, looked up from the pairs' weights: the two divisions a
    // face took made the walks of the network's set-up a fifth of its time.
    double weight(int axis, int64_t lower, int64_t upper) const
    {
        if (pair_weights_.empty())
            return conductance(axis, lower, upper) / grid_.length[axis] * scale_;
        return pair_weight(axis, type_pair(grid_, lower, upper));
    }

    // The weight of every face between the type pair's lower and upper type,
    // when the grid has no local coefficients.
    double pair_weight(int axis, int64_t pair) const
    {
        return pair_weights_[static_cast<size_t>(axis * grid_.pair_count() + pair)];
    }

    // Whether a face may be counted by one of its balances only (a
    // one-sided periodic seam; a slab's edges are not looked into), so that
    // the rows may not be symmetric.
    bool one_sided() const
    {
        for (int axis = X; axis <= Z; ++axis)
            if (grid_.size(axis) > 1 && periodic_lower_[axis] != periodic_upper_[axis])
                return true;
        return slab_.ghost_below || slab_.ghost_above;
    }

    // Calls visit(face) for each face of element i whose neighbour is another
    // element and which at least one of the two balances counts. Types must
    // lie inside the tables.
    template <class Visit>
    void faces(int64_t i, Visit&& visit) const
    {
        const int64_t nx = grid_.nx, nxy = int64_t{grid_.nx} * grid_.ny;
        const int64_t coord[3] = {i % nx, (i / nx) % grid_.ny, i / nxy};
        const int64_t stride[3] = {1, nx, nxy};
        for (int axis = X; axis <= Z; ++axis) {
            const int64_t n = grid_.size(axis), p = coord[axis];
            if (n < 2)
                continue;  // a lone layer is its own neighbour: no flow
            const int64_t span = (n - 1) * stride[axis];
            // Upper face: this element below, the neighbour above.
            {
                bool seam = p == n - 1;
                const int64_t q = seam ? i - span : i + stride[axis];
                bool own = !seam || periodic_upper_[axis];
                bool other = !seam || periodic_lower_[axis];
                if (axis == Z)
                    across_slabs(p, p + 1, seam, own, other);
                if (own || other)
                    visit(Face{q, weight(axis, i, q), axis, true, own, other, seam});
            }
            // Lower face: the neighbour below, this element above.
            {
                bool seam = p == 0;
                const int64_t q = seam ? i + span : i - stride[axis];
                bool own = !seam || periodic_lower_[axis];
                bool other = !seam || periodic_upper_[axis];
                if (axis == Z)
                    across_slabs(p - 1, p, seam, other, own);
                if (own || other)
                    visit(Face{q, weight(axis, q, i), axis, false, own, other, seam});
            }
        }
    }

private:
    double pair_conductance(int axis, int64_t pair) const
    {
        double g;
        if (!face_conductance(grid_.inter[axis][pair], grid_.coef[axis][pair], grid_.length[axis], g))
            return 0.0;
        return g;
    }

    // A z face between the own layers and a ghost layer stands for the face
    // between two slabs of the whole grid: it may cross the whole grid's seam,
    // and the ghost's balance may not count it. lower_counts and upper_counts
    // are whether the lower and the upper element's balance counts the face.
    void across_slabs(int64_t lower, int64_t upper, bool& seam, bool& lower_counts, bool& upper_counts) const
    {
        if (slab_.ghost_below && upper == slab_.first) {
            seam = slab_.seam_below;
            lower_counts = slab_.below_counts;
            upper_counts = true;
        } else if (slab_.ghost_above && lower == slab_.last(grid_)) {
            seam = slab_.seam_above;
            lower_counts = true;
            upper_counts = slab_.above_counts;
        }
    }

    const Grid& grid_;
    const SlabLayout slab_;
    const double scale_;
    bool periodic_lower_[3];
    bool periodic_upper_[3];
    std::vector<double> pair_weights_;  // per axis, per type pair; none with local coefficients
};

}  // namespace calvox::steady
