// The faces of an element as the steady network sees them: which neighbour,
// with what weight, and whose balance counts the face. The weights are those of
// the explicit scheme (face conductance over the element length along the
// axis), so the network's balance is exactly the scheme's fixed point.
#pragma once

#include <cstdint>

#include "grid/conductance.hpp"
#include "grid/grid.hpp"

namespace calvox::steady {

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
    explicit FaceWalker(const Grid& grid) : grid_(grid)
    {
        for (int axis = X; axis <= Z; ++axis) {
            periodic_lower_[axis] = grid.bound[axis] != BoundInsulate;
            periodic_upper_[axis] = grid.bound[axis + 3] != BoundInsulate;
        }
    }

    // The conductance of the face with `lower` below and `upper` above along
    // axis, as the element flow uses it: 0 for kinds that carry nothing.
    double conductance(int axis, int64_t lower, int64_t upper) const
    {
        if (grid_.has_local_coef())
            return grid_.local[axis][lower];
        const int64_t pair = int64_t{grid_.type[lower]} * grid_.ntype + grid_.type[upper];
        double g;
        if (!face_conductance(grid_.inter[axis][pair], grid_.coef[axis][pair], grid_.length[axis], g))
            return 0.0;
        return g;
    }

    // The face's weight in the balance: the scheme divides each axis' flow by
    // the element length along it.
    double weight(int axis, int64_t lower, int64_t upper) const
    {
        return conductance(axis, lower, upper) / grid_.length[axis];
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
                const bool seam = p == n - 1;
                const int64_t q = seam ? i - span : i + stride[axis];
                const bool own = !seam || periodic_upper_[axis];
                const bool other = !seam || periodic_lower_[axis];
                if (own || other)
                    visit(Face{q, weight(axis, i, q), axis, true, own, other, seam});
            }
            // Lower face: the neighbour below, this element above.
            {
                const bool seam = p == 0;
                const int64_t q = seam ? i + span : i - stride[axis];
                const bool own = !seam || periodic_lower_[axis];
                const bool other = !seam || periodic_upper_[axis];
                if (own || other)
                    visit(Face{q, weight(axis, q, i), axis, false, own, other, seam});
            }
        }
    }

private:
    const Grid& grid_;
    bool periodic_lower_[3];
    bool periodic_upper_[3];
};

}  // namespace calvox::steady
