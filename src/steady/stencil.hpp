// The balance rows of a whole grid on one process, or of the slabs of one
// over several, solved without assembling them: a stencil over the elements
// applies the rows from the face weights of the grid's types, and the
// preconditioner smooths on the elements and corrects on pieces of 2x2x2
// boxes, whose rows alone go to an algebraic multigrid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "grid/grid.hpp"
#include "steady/crew.hpp"
#include "steady/faces.hpp"
#include "steady/ghosts.hpp"
#include "steady/linear.hpp"

namespace calvox::steady {

// The unknowns of a whole grid: unknown[i] is element i's, or -1 when the
// element is held; they are numbered in element order. A slab's are its own
// layers', then its ghosts'.
struct Numbering {
    const std::vector<int32_t>& unknown;
    int64_t count;  // own
    Ghosts ghosts = {};
};

// The right-hand side of element i's balance row.
using RightHandSide = std::function<double(int64_t i)>;

// The shape of a whole grid, and where an element's neighbours along an axis
// lie, wrapping across the seams as the face walker does.
struct Shape {
    int64_t n[3];
    int64_t stride[3];

    // The own layers [first, end); in a slab, z neighbours lie in the next
    // layer, own or ghost, and a slab's end without a ghost has no face.
    int64_t first = 0;
    int64_t end;
    bool slab = false;
    bool ghost_below = false;
    bool ghost_above = false;

    explicit Shape(const Grid& grid)
        : n{grid.nx, grid.ny, grid.nz}, stride{1, grid.nx, int64_t{grid.nx} * grid.ny}, end(grid.nz)
    {
    }
    Shape(const Grid& grid, const SlabLayout& layout) : Shape(grid)
    {
        first = layout.first;
        end = layout.last(grid) + 1;
        slab = true;
        ghost_below = layout.ghost_below;
        ghost_above = layout.ghost_above;
    }

    int64_t above(int64_t i, int axis, int64_t p) const
    {
        return p == n[axis] - 1 ? i - (n[axis] - 1) * stride[axis] : i + stride[axis];
    }
    int64_t below(int64_t i, int axis, int64_t p) const
    {
        return p == 0 ? i + (n[axis] - 1) * stride[axis] : i - stride[axis];
    }
    // All three, in two divisions.
    void coordinates(int64_t i, int64_t (&p)[3]) const
    {
        const int64_t row = i / n[X];
        p[X] = i - row * n[X];
        p[Z] = row / n[Y];
        p[Y] = row - p[Z] * n[Y];
    }
};

// The elements two layers at a time, as the boxes lie, and the unknowns among
// them: the fixed blocks the solve's loops are shared in.
struct Blocks {
    Blocks(const Shape& shape, const std::vector<int32_t>& unknown);

    int64_t count() const { return static_cast<int64_t>(first_unknown.size()) - 1; }
    int64_t first_layer(int64_t block) const { return shape.first + 2 * block; }
    int64_t end_layer(int64_t block) const { return std::min(first_layer(block) + 2, shape.end); }
    // The work of the loops before each block and after the last, for the
    // crew's shares, an unknown weighing as eight elements: a porosity
    // rising from 0.15 to 0.6 along z took 9 % less time on 2 threads than
    // with shares of as many blocks, the same with weights of 3 or 20.
    std::vector<int64_t> load() const;

    Shape shape;
    // Per block, and after the last: its first unknown.
    std::vector<int64_t> first_unknown;
};

// The balance rows as the face walker gives them, never stored: each product
// looks the face weights up from the grid's types (or local coefficients) as
// it goes, so with tables it reads 2 bytes an element where stored weights
// took 32.
class StencilOperator {
public:
    // Finds the norm on the crew, in the blocks' loops.
    StencilOperator(const Grid& grid, const FaceWalker& walker, const Numbering& numbering, const Blocks& blocks,
                    Crew& crew);

    // Calls visit(u, (A v)[u]) for the unknowns u of a block, in order; v
    // is an array, or a function giving v[column], for vectors never stored.
    template <class Visit>
    void product(int64_t block, const double* v, Visit&& visit) const
    {
        product_of(
            block, [v](int32_t column) __attribute__((always_inline)) { return v[column]; }, visit);
    }
    template <class Value, class Visit>
    void product_of(int64_t block, const Value& v, Visit&& visit) const
    {
        if (local_)
            product_with<true>(block, v, visit);
        else
            product_with<false>(block, v, visit);
    }

    const Blocks& blocks() const { return blocks_; }

    // Element i's neighbours along each axis, above and below, the weights
    // its balance gives those faces (0 where it does not count one) and its
    // diagonal; p its coordinates. The diagonal sums the weights in the order
    // the balance rows do, so it is the same number.
    struct Faces {
        int64_t neighbour[3][2];
        double weight[3][2];
        double diagonal;
    };
    Faces faces(int64_t i, const int64_t (&p)[3]) const
    {
        return local_ ? faces_of<true>(i, p) : faces_of<false>(i, p);
    }
    // Calls visit(column, value) for the entries of the row of element i's
    // unknown, p its coordinates; a column may come more than once.
    template <class Visit>
    void row(int64_t i, const int64_t (&p)[3], Visit&& visit) const;
    // Calls visit(i, u) for the elements i of a block that are unknowns, u
    // their unknowns, in order.
    template <class Visit>
    void each_unknown(int64_t block, Visit&& visit) const;

    // The largest absolute row sum.
    double norm() const { return norm_; }

private:
    // Element i's neighbour on one side along axis, and whether its balance
    // counts the face; p is element i's coordinates. A lone layer is its own
    // neighbour, with no flow.
    struct Reach {
        int64_t neighbour;
        bool counts;
    };
    [[gnu::always_inline]] Reach reach(int64_t i, const int64_t (&p)[3], int axis, bool above) const
    {
        const int64_t n = shape_.n[axis], q = p[axis];
        if (axis == Z && shape_.slab) {
            const bool counts =
                above ? q + 1 < shape_.end || shape_.ghost_above : q > shape_.first || shape_.ghost_below;
            return {counts ? (above ? i + shape_.stride[Z] : i - shape_.stride[Z]) : i, counts};
        }
        return {above ? shape_.above(i, axis, q) : shape_.below(i, axis, q),
                n > 1 && (above ? q < n - 1 || seam_above_[axis] : q > 0 || seam_below_[axis])};
    }
    // The same with the weight element i's balance gives the face: 0 when it
    // does not count it. Local tells whether the grid has local coefficients,
    // so that the products' loops look weights up one way each.
    struct Side {
        int64_t neighbour;
        double weight;
    };
    template <bool Local>
    [[gnu::always_inline]] double weight(int axis, int64_t i, int64_t neighbour, bool above) const
    {
        const int64_t lower = above ? i : neighbour, upper = above ? neighbour : i;
        if constexpr (Local)
            return walker_.weight(axis, lower, upper);
        else
            return pair_weight_[axis][type_[lower] * ntype_ + type_[upper]];
    }
    template <bool Local>
    [[gnu::always_inline]] Side side(int64_t i, const int64_t (&p)[3], int axis, bool above) const
    {
        const Reach r = reach(i, p, axis, above);
        return {r.neighbour, r.counts ? weight<Local>(axis, i, r.neighbour, above) : 0.0};
    }
    template <bool Local>
    Faces faces_of(int64_t i, const int64_t (&p)[3]) const
    {
        Faces f;
        double sum = 0.0;
        for (int axis = X; axis <= Z; ++axis) {
            for (int s = 0; s < 2; ++s) {
                const Side side_s = side<Local>(i, p, axis, s == 0);
                f.neighbour[axis][s] = side_s.neighbour;
                f.weight[axis][s] = side_s.weight;
            }
            sum = sum + f.weight[axis][0] + f.weight[axis][1];
        }
        f.diagonal = sum;
        return f;
    }
    template <bool Local, class Value, class Visit>
    void product_with(int64_t block, const Value& v, Visit&& visit) const;

    Shape shape_;
    const FaceWalker& walker_;
    const std::vector<int32_t>& unknown_;
    const Blocks& blocks_;
    const int16_t* type_;
    int64_t ntype_;
    bool local_;
    // Whether an element's balance counts its face across the seam above,
    // and below, per axis.
    bool seam_above_[3], seam_below_[3];
    std::vector<double> pair_weights_;  // per axis, per type pair
    const double* pair_weight_[3] = {};
    double norm_ = 0.0;
};

// What solves the aggregates' rows: this solver's own multigrid, or HYPRE's
// BoomerAMG (only where the build has HYPRE).
enum class Coarse { multilevel, boomeramg };

// Peak memory the stencil method takes beyond the grid, per unknown, with
// some room to spare.
uint64_t stencil_bytes_per_unknown(Coarse coarse);

// As solve_linear, for the balance rows of a whole grid on one process, or of
// a slab's own layers (its numbering's ghosts name the processes); the
// right-hand side is formed where it is read, never stored. Across processes
// the aggregates' rows go to BoomerAMG over the processes, whatever coarse
// says: this solver's own multigrid serves one process's rows only.
KrylovReport solve_stencil(const Grid& grid, const SlabLayout& layout, const FaceWalker& walker,
                           const Numbering& numbering, const RightHandSide& rhs, std::vector<double>& x,
                           const KrylovSettings& settings, Coarse coarse, const Progress& progress,
                           const Interrupt& interrupt);

const char* stencil_method_name(bool symmetric, Coarse coarse);

}  // namespace calvox::steady
