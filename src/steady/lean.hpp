// The balance rows of a whole grid on one process, solved without assembling
// them: a stencil over the elements applies the rows from four weights per
// unknown, and the preconditioner smooths on the elements and corrects on
// pieces of 2x2x2 boxes, whose rows alone go to an algebraic multigrid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"
#include "steady/crew.hpp"
#include "steady/faces.hpp"
#include "steady/linear.hpp"

namespace calvox::steady {

// The unknowns of a whole grid: unknown[i] is element i's, or -1 when the
// element is held; they are numbered in element order.
struct Numbering {
    const std::vector<int32_t>& unknown;
    int64_t count;
};

// The shape of a whole grid, and where an element's neighbours along an axis
// lie, wrapping across the seams as the face walker does.
struct Shape {
    int64_t n[3];
    int64_t stride[3];

    explicit Shape(const Grid& grid) : n{grid.nx, grid.ny, grid.nz}, stride{1, grid.nx, int64_t{grid.nx} * grid.ny} {}

    int64_t above(int64_t i, int axis, int64_t p) const
    {
        return p == n[axis] - 1 ? i - (n[axis] - 1) * stride[axis] : i + stride[axis];
    }
    int64_t below(int64_t i, int axis, int64_t p) const { return p == 0 ? i + (n[axis] - 1) * stride[axis] : i - stride[axis]; }
    int64_t coordinate(int64_t i, int axis) const { return i / stride[axis] % n[axis]; }
};

// The elements two layers at a time, as the boxes lie, and the unknowns among
// them: the fixed blocks the solve's loops are shared in.
struct Blocks {
    Blocks(const Shape& shape, const std::vector<int32_t>& unknown);

    int64_t count() const { return static_cast<int64_t>(first_unknown.size()) - 1; }
    int64_t first_layer(int64_t block) const { return 2 * block; }
    int64_t end_layer(int64_t block) const { return std::min(2 * block + 2, layers); }

    int64_t layers;
    // Per block, and after the last: its first unknown.
    std::vector<int64_t> first_unknown;
};

// The balance rows as the face walker gives them, kept as each unknown's
// diagonal and the weights of its faces to the unknowns above it.
class StencilOperator {
public:
    // Built on the crew, in the blocks' loops.
    StencilOperator(const Grid& grid, const FaceWalker& walker, const Numbering& numbering, const Blocks& blocks,
                    Crew& crew);

    // Calls visit(u, (A v)[u]) for the unknowns u of a block, in order; v
    // is an array, or a function giving v[column], for vectors never stored.
    template <class Visit>
    void product(int64_t block, const double* v, Visit&& visit) const
    {
        product_of(block, [v](int32_t column) { return v[column]; }, visit);
    }
    template <class Value, class Visit>
    void product_of(int64_t block, const Value& v, Visit&& visit) const;

    const Blocks& blocks() const { return blocks_; }

    // Calls visit(column, value) for the entries of the row of element i's
    // unknown; a column may come more than once.
    template <class Visit>
    void row(int64_t i, Visit&& visit) const;

    double diagonal(int32_t u) const { return diagonal_[u]; }
    // The largest absolute row sum.
    double norm() const { return norm_; }
    // The weight u's balance gives its face to the element above along axis.
    double upper(int axis, int32_t u) const { return upper_[axis][u]; }

private:
    // The row's entries but the corrections; p is element i's coordinates.
    template <class Visit>
    void stencil_row(int64_t i, const int64_t (&p)[3], int32_t u, Visit&& visit) const;

    // A row entry the stencil gets wrong: a one-sided seam counts the face in
    // one of its two elements' balances only.
    struct Correction {
        int32_t row;
        int32_t column;
        double delta;
    };

    Shape shape_;
    const std::vector<int32_t>& unknown_;
    const Blocks& blocks_;
    std::vector<double> diagonal_;
    // Per axis, per unknown: the weight its own balance gives the face to the
    // element above, when that element is an unknown; else 0.
    std::vector<double> upper_[3];
    std::vector<Correction> corrections_;  // by row
    double norm_ = 0.0;
};

// What solves the aggregates' rows: this solver's own multigrid, or HYPRE's
// BoomerAMG (only where the build has HYPRE).
enum class Coarse { multilevel, boomeramg };

// As solve_linear, for the balance rows of a whole grid on one process.
KrylovReport solve_stencil(const Grid& grid, const FaceWalker& walker, const Numbering& numbering,
                           std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                           Coarse coarse, const Progress& progress, const Interrupt& interrupt);

const char* stencil_method_name(bool symmetric, Coarse coarse);

}  // namespace calvox::steady
