#include "steady/stencil.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <utility>

#include "steady/crew.hpp"
#include "steady/krylov.hpp"
#include "steady/multilevel.hpp"
#include "steady/norm.hpp"
#include "platform/inline.hpp"

namespace calvox::steady {

namespace {

// Calls visit(i, p) for every element i of layers [first, last), p its
// coordinates, in order.
template <class Visit>
void each_element(const Shape& shape, int64_t first, int64_t last, Visit&& visit)
{
    int64_t i = first * shape.stride[Z], p[3];
    for (p[Z] = first; p[Z] < last; ++p[Z])
        for (p[Y] = 0; p[Y] < shape.n[Y]; ++p[Y])
            for (p[X] = 0; p[X] < shape.n[X]; ++p[X], ++i)
                visit(i, p);
}

}  // namespace

Blocks::Blocks(const Shape& shape, const std::vector<int32_t>& unknown) : shape(shape)
{
    const int64_t count = (shape.end - shape.first + 1) / 2;
    first_unknown.assign(static_cast<size_t>(count) + 1, 0);
    int32_t next = 0;
    for (int64_t b = 0; b < count; ++b) {
        first_unknown[static_cast<size_t>(b)] = next;
        each_element(shape, first_layer(b), end_layer(b),
                     [&](int64_t i, const int64_t(&)[3]) { next += unknown[i] >= 0 ? 1 : 0; });
    }
    first_unknown.back() = next;
}

std::vector<int64_t> Blocks::load() const
{
    constexpr int64_t unknown_cost = 8;
    const int64_t plane = shape.n[X] * shape.n[Y];
    std::vector<int64_t> before(first_unknown.size());
    for (int64_t b = 0; b < count(); ++b)
        before[static_cast<size_t>(b)] =
            (first_layer(b) - shape.first) * plane + unknown_cost * first_unknown[static_cast<size_t>(b)];
    before.back() = (shape.end - shape.first) * plane + unknown_cost * first_unknown.back();
    return before;
}

StencilOperator::StencilOperator(const Grid& grid, const FaceWalker& walker, const Numbering& numbering,
                                 const Blocks& blocks, Crew& crew)
    : shape_(blocks.shape),
      walker_(walker),
      unknown_(numbering.unknown),
      blocks_(blocks),
      type_(grid.type.get()),
      ntype_(grid.ntype),
      local_(grid.has_local_coef())
{
    for (int axis = X; axis <= Z; ++axis) {
        // As the face walker counts the seams' faces.
        seam_above_[axis] = grid.bound[axis + 3] != BoundInsulate;
        seam_below_[axis] = grid.bound[axis] != BoundInsulate;
    }
    if (!local_) {
        pair_weights_.resize(3 * static_cast<size_t>(grid.pair_count()));
        for (int axis = X; axis <= Z; ++axis) {
            pair_weight_[axis] = pair_weights_.data() + axis * grid.pair_count();
            for (int64_t pair = 0; pair < grid.pair_count(); ++pair)
                pair_weights_[static_cast<size_t>(axis * grid.pair_count() + pair)] = walker.pair_weight(axis, pair);
        }
    }
    // Every entry off the diagonal is a face's -weight: their sum is the
    // row's absolute sum, however the row merges them.
    std::vector<double> norms(static_cast<size_t>(blocks.count()));
    crew.each([&](int64_t b) {
        each_element(shape_, blocks.first_layer(b), blocks.end_layer(b), [&](int64_t i, const int64_t(&p)[3]) {
            if (unknown_[i] < 0)
                return;
            double sum = 0.0;
            row(i, p, [&](int32_t, double value) { sum += std::abs(value); });
            norms[b] = std::max(norms[b], sum);
        });
    });
    norm_ = *std::max_element(norms.begin(), norms.end());
}

// The neighbours' entries come in the face walker's order, after the
// diagonal.
template <class Visit>
void StencilOperator::row(int64_t i, const int64_t (&p)[3], Visit&& visit) const
{
    const Faces f = faces(i, p);
    visit(unknown_[i], f.diagonal);
    for (int axis = X; axis <= Z; ++axis) {
        if (shape_.n[axis] < 2)
            continue;
        for (int s = 0; s < 2; ++s)
            if (const int32_t column = unknown_[f.neighbour[axis][s]]; column >= 0)
                visit(column, -f.weight[axis][s]);
    }
}

template <class Visit>
void StencilOperator::each_unknown(int64_t block, Visit&& visit) const
{
    each_element(shape_, blocks_.first_layer(block), blocks_.end_layer(block), [&](int64_t i, const int64_t(&)[3]) {
        if (const int32_t u = unknown_[i]; u >= 0)
            visit(i, u);
    });
}

// The row applied as the flow out through each face, summed by axis and
// then across: the same matrix as the diagonal and entries give, with chains
// of three additions instead of thirteen. Held neighbours count as 0. Along a
// row of x the y and z faces' neighbours lie at fixed offsets, counted or not
// alike, and between the row's ends the x faces are plain. GCC calls the
// lambdas unless told to inline them, which took twice the time of the loop.
//
// An x face between two unknowns is formed once, by the element before it,
// and the element after takes its negative: the same number, as
// w (a - b) = -(w (b - a)) exactly. That took 6 % off the products at
// 100^3. Carrying the y and z faces' flows too, through a row and a plane
// of them, took 11 % more time, not less: the loop's pointers no longer fit
// the registers.
template <bool Local, class Value, class Visit>
void StencilOperator::product_with(int64_t block, const Value& v, Visit&& visit) const
{
    const int64_t nx = shape_.n[X];
    int64_t p[3] = {0, 0, blocks_.first_layer(block)};
    for (; p[Z] < blocks_.end_layer(block); ++p[Z])
        for (p[Y] = 0; p[Y] < shape_.n[Y]; ++p[Y]) {
            const int64_t start = p[Y] * shape_.stride[Y] + p[Z] * shape_.stride[Z];
            Reach across[2][2];
            for (int axis = Y; axis <= Z; ++axis)
                for (int side = 0; side < 2; ++side) {
                    across[axis - Y][side] = reach(start, p, axis, side == 0);
                    across[axis - Y][side].neighbour -= start;
                }
            double sent = 0.0;  // by the element before, when it is an unknown
            const auto element = [&](int64_t x_at, const Reach& right, const Reach& left) CALVOX_LAMBDA_INLINE {
                const int64_t i = start + x_at;
                const int32_t u = unknown_[i];
                if (u < 0)
                    return;
                const double own = v(u);
                const auto flow = [&](int axis, bool above, const Reach& r) CALVOX_LAMBDA_INLINE {
                    if (!r.counts)
                        return 0.0;
                    const int32_t column = unknown_[r.neighbour];
                    return weight<Local>(axis, i, r.neighbour, above) * (own - (column >= 0 ? v(column) : 0.0));
                };
                const auto moved = [i](const Reach& r) CALVOX_LAMBDA_INLINE {
                    return Reach{i + r.neighbour, r.counts};
                };
                const double out = flow(X, true, right);
                const double x = out + (x_at > 0 && unknown_[i - 1] >= 0 ? -sent : flow(X, false, left));
                sent = out;
                const double y = flow(Y, true, moved(across[0][0])) + flow(Y, false, moved(across[0][1]));
                const double z = flow(Z, true, moved(across[1][0])) + flow(Z, false, moved(across[1][1]));
                visit(u, x + y + z);
            };
            const auto end = [&](int64_t x) CALVOX_LAMBDA_INLINE {
                p[X] = x;
                element(x, reach(start + x, p, X, true), reach(start + x, p, X, false));
            };
            end(0);
            for (int64_t x = 1; x < nx - 1; ++x)
                element(x, Reach{start + x + 1, true}, Reach{start + x - 1, true});
            if (nx > 1)
                end(nx - 1);
        }
}

namespace {

// The coarse unknowns: within each box of 2x2x2 elements (fewer at an odd
// edge), the pieces its unknowns form through strong faces. A box cut through
// by a highly conducting inclusion so splits along the inclusion's edge, and
// a piecewise-constant field on the pieces still holds the inclusion at one
// temperature. The interpolation is never stored: each unknown's piece is.
class Aggregates {
public:
    // Each block is a layer of boxes: the crew splits them a layer each, and
    // the layers' pieces are then numbered in order.
    Aggregates(const Numbering& numbering, const StencilOperator& a, double strength, Crew& crew)
        : shape_(a.blocks().shape),
          unknown_(numbering.unknown),
          a_(a),
          aggregate_(static_cast<size_t>(numbering.count + numbering.ghosts.count()), -1)
    {
        const Blocks& blocks = a.blocks();
        const int64_t boxes[2] = {(shape_.n[X] + 1) / 2, (shape_.n[Y] + 1) / 2};
        std::vector<std::vector<int64_t>> corners(static_cast<size_t>(blocks.count()));
        crew.each([&](int64_t bz) {
            for (int64_t by = 0; by < boxes[Y]; ++by)
                for (int64_t bx = 0; bx < boxes[X]; ++bx)
                    split(a, strength, {2 * bx, 2 * by, blocks.first_layer(bz)}, corners[bz]);
        });
        for (const auto& layer : corners) {
            first_in_block_.push_back(static_cast<int64_t>(corner_of_.size()));
            corner_of_.insert(corner_of_.end(), layer.begin(), layer.end());
        }
        first_in_block_.push_back(static_cast<int64_t>(corner_of_.size()));
        crew.each([&](int64_t b) {
            for (int64_t u = blocks.first_unknown[b]; u < blocks.first_unknown[b + 1]; ++u)
                aggregate_[u] += static_cast<int32_t>(first_in(b));
        });
        total_ = count();
        if (numbering.ghosts.processes != nullptr)
            link(numbering.ghosts);
    }

    int64_t count() const { return first_in_block_.back(); }
    // Once the coarse rows are made.
    void release_corners() { std::vector<int64_t>().swap(corner_of_); }
    // The coarse unknown fine unknown u belongs to.
    int32_t of(int64_t u) const { return aggregate_[static_cast<size_t>(u)]; }
    // The first coarse unknown of a block's boxes, and after the last block's.
    int64_t first_in(int64_t block) const { return first_in_block_[static_cast<size_t>(block)]; }
    // The coarse rows of this process among all processes'.
    Rows range() const { return {first_, count(), total_}; }

    // The coarse rows P^T A P; columns are global coarse unknowns. They need
    // the boxes' corners, which nothing else does.
    RowSource rows() const
    {
        return [this](int64_t c, Row& out) { row(c, out); };
    }
    // The same as one process's multilevel takes them: each block's made on
    // the crew (alone they took a quarter of the set-up at 100^3).
    Sparse sparse_rows(Crew& crew) const
    {
        std::vector<Sparse> parts(static_cast<size_t>(crew.blocks()));
        crew.each([&](int64_t b) {
            Sparse& part = parts[static_cast<size_t>(b)];
            Row out;
            for (int64_t c = first_in(b); c < first_in(b + 1); ++c) {
                out.count = 0;
                row(c, out);
                part.append(c, out);
            }
        });
        return joined(parts);
    }

private:
    // Across processes each ghost unknown's coarse unknown is its own
    // process's: the rows name it by its global number, and the correction
    // reads it from a slot after the own coarse unknowns'.
    void link(const Ghosts& ghosts)
    {
        first_ = ghosts.processes->sum_before(count());
        total_ = ghosts.processes->sum(count());
        own_ = ghosts.own;
        std::vector<int64_t> ends(static_cast<size_t>(ghosts.first_layer + ghosts.last_layer));
        for (int64_t k = 0; k < ghosts.first_layer; ++k)
            ends[k] = first_ + aggregate_[k];
        for (int64_t k = 0; k < ghosts.last_layer; ++k)
            ends[ghosts.first_layer + k] = first_ + aggregate_[ghosts.own - ghosts.last_layer + k];
        ghost_global_.resize(static_cast<size_t>(ghosts.count()));
        ghosts.exchange(ends.data(), ends.data() + ghosts.first_layer, ghost_global_.data());
        for (int64_t k = 0; k < ghosts.count(); ++k)
            aggregate_[ghosts.own + k] = static_cast<int32_t>(count() + k);
    }
    int64_t global(int32_t column) const
    {
        return column < own_ ? first_ + aggregate_[column] : ghost_global_[column - own_];
    }

    // Adds coarse unknown c's row to out.
    void row(int64_t c, Row& out) const
    {
        each_in_box(corner_of_[static_cast<size_t>(c)], [&](int64_t i, const int64_t(&p)[3]) {
            const int32_t u = unknown_[i];
            if (u >= 0 && aggregate_[u] == c)
                a_.row(i, p, [&](int32_t column, double value) { out.add(global(column), value); });
        });
    }

    // Calls visit(i, p) for the elements i of the box whose lowest corner is
    // element corner, p their coordinates.
    template <class Visit>
    void each_in_box(int64_t corner, Visit&& visit) const
    {
        int64_t p[3];
        shape_.coordinates(corner, p);
        const int64_t end[3] = {std::min(p[X] + 2, shape_.n[X]), std::min(p[Y] + 2, shape_.n[Y]),
                                std::min(p[Z] + 2, shape_.end)};
        int64_t q[3];
        for (q[Z] = p[Z]; q[Z] < end[Z]; ++q[Z])
            for (q[Y] = p[Y]; q[Y] < end[Y]; ++q[Y])
                for (q[X] = p[X]; q[X] < end[X]; ++q[X])
                    visit(q[X] + q[Y] * shape_.stride[Y] + q[Z] * shape_.stride[Z], q);
    }

    // Numbers the pieces of one box. First its unknowns are joined through
    // the faces strong beside both diagonals; then each piece leans on the
    // neighbouring piece it depends on most, through a face strong beside its
    // own diagonal. A stiff piece (a conducting inclusion's part) depends on
    // none, so two of them never share a coarse unknown.
    // Numbers them from corners.size() on, appending their corner there.
    // The box's lowest corner is at p.
    void split(const StencilOperator& a, double strength, const int64_t (&p)[3], std::vector<int64_t>& corners)
    {
        const int64_t corner = p[X] + p[Y] * shape_.stride[Y] + p[Z] * shape_.stride[Z];
        // The box's unknowns by offset x + 2y + 4z; -1 where held or outside.
        // Of each unknown, its diagonal, the diagonal's square root and the
        // weights to the elements above.
        int32_t u[8];
        double diagonals[8], roots[8], upper[8][3];
        int piece[8];
        for (int k = 0; k < 8; ++k) {
            const int64_t q[3] = {p[X] + (k & 1), p[Y] + ((k >> 1) & 1), p[Z] + (k >> 2)};
            const bool inside = q[X] < shape_.n[X] && q[Y] < shape_.n[Y] && q[Z] < shape_.end;
            const int64_t element =
                corner + (k & 1) + ((k >> 1) & 1) * shape_.stride[Y] + (k >> 2) * shape_.stride[Z];
            u[k] = inside ? unknown_[element] : -1;
            piece[k] = k;
            if (u[k] < 0)
                continue;
            const StencilOperator::Faces f = a.faces(element, q);
            diagonals[k] = f.diagonal;
            roots[k] = std::sqrt(f.diagonal);
            for (int axis = X; axis <= Z; ++axis)
                upper[k][axis] = f.weight[axis][0];
        }
        // Both ends of a face inside the box are unknowns.
        auto faces = [&](auto&& visit) {
            for (int k = 0; k < 8; ++k)
                for (int axis = X; axis <= Z; ++axis) {
                    const int l = k | (1 << axis);
                    if (l != k && u[k] >= 0 && u[l] >= 0)
                        visit(k, l, upper[k][axis]);
                }
        };
        auto root = [&](int k) {
            while (piece[k] != k)
                k = piece[k];
            return k;
        };
        auto join = [&](int k, int l) {
            k = root(k);
            l = root(l);
            piece[std::max(k, l)] = std::min(k, l);
        };
        // Square roots, not squares: weak rows' products would underflow.
        faces([&](int k, int l, double w) {
            if (w > 0.0 && w >= strength * roots[k] * roots[l])
                join(k, l);
        });
        double best[8] = {};
        int target[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        auto lean = [&](int k, int l, double w) {
            const int from = root(k), to = root(l);
            if (from == to)
                return;
            const double dependence = w / diagonals[k];
            if (dependence >= strength && dependence > best[from]) {
                best[from] = dependence;
                target[from] = to;
            }
        };
        faces([&](int k, int l, double w) {
            lean(k, l, w);
            lean(l, k, w);
        });
        for (int k = 0; k < 8; ++k) {
            if (target[k] >= 0)
                join(k, target[k]);
        }
        int number[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        for (int k = 0; k < 8; ++k) {
            if (u[k] < 0)
                continue;
            const int r = root(k);
            if (number[r] < 0) {
                number[r] = static_cast<int>(corners.size());
                corners.push_back(corner);
            }
            aggregate_[u[k]] = number[r];
        }
    }

    Shape shape_;
    const std::vector<int32_t>& unknown_;
    const StencilOperator& a_;
    std::vector<int32_t> aggregate_;  // per fine unknown
    std::vector<int64_t> corner_of_;  // per coarse unknown: its box's lowest element
    std::vector<int64_t> first_in_block_;
    int64_t first_ = 0;  // the global number of the first own coarse unknown
    int64_t total_ = 0;
    int64_t own_ = INT64_MAX;            // fine unknowns below are own
    std::vector<int64_t> ghost_global_;  // per ghost unknown: its coarse unknown's global number
};

// A positive number to within 1 part in 128, in two bytes: a float's upper
// half, its mantissa cut, so never larger than the float. An inverse diagonal
// so cut is that of a larger diagonal, which still smooths: the same
// iterations at 128^3 and 256^3, contrasts 10 and 1e6, and 2 bytes an
// element off the peak against a float.
class ShortFloat {
public:
    ShortFloat() = default;
    explicit ShortFloat(double v) : bits_(static_cast<uint16_t>(std::bit_cast<uint32_t>(static_cast<float>(v)) >> 16))
    {
    }
    [[gnu::always_inline]] double value() const { return std::bit_cast<float>(uint32_t{bits_} << 16); }

private:
    uint16_t bits_ = 0;
};

// A sweep of l1-Jacobi before and after a correction on the aggregates,
// solved by one multigrid cycle: the same sweep on both sides keeps it
// symmetric for CG.
class TwoLevel {
public:
    // Abandoned, not ready, when interrupt asks to stop.
    TwoLevel(const Grid& grid, const Numbering& numbering, const StencilOperator& a, Coarse coarse, Crew& crew,
             const Interrupt& interrupt)
        : a_(a), ghosts_(numbering.ghosts), aggregates_(numbering, a, strength, crew)
    {
        // A column met twice or put right by a correction only enlarges the
        // sum, and a larger l1 diagonal still smooths. The rows come scaled
        // so that the largest diagonal is near 1, and a sum is at most three
        // diagonals: an inverse leaves single precision only on a row some
        // 1e38 times weaker than the strongest, and is clamped there, which
        // only damps that row's smoothing.
        inverse_l1_.resize(static_cast<size_t>(numbering.count + ghosts_.count()));
        const Blocks& blocks = a.blocks();
        const Shape shape(grid);
        crew.each([&](int64_t b) {
            each_element(shape, blocks.first_layer(b), blocks.end_layer(b), [&](int64_t i, const int64_t(&p)[3]) {
                const int32_t u = numbering.unknown[i];
                if (u < 0)
                    return;
                double l1 = 0.0;
                a.row(i, p, [&](int32_t, double value) { l1 += std::abs(value); });
                inverse_l1_[u] = ShortFloat(std::min(1.0 / l1, double{FLT_MAX}));
            });
        });
        ghosts_.exchange(inverse_l1_.data());
        // All processes set up the coarse rows together, or none does; their
        // setup across processes is collective and cannot be abandoned.
        if (ghosts_.any(interrupt && interrupt()))
            return;
        if (ghosts_.processes != nullptr)
            coarse_ = std::make_unique<VCycle>(*ghosts_.processes, aggregates_.range(), aggregates_.rows());
        else if (coarse == Coarse::boomeramg)
            coarse_ = std::make_unique<VCycle>(aggregates_.count(), aggregates_.rows(), interrupt);
        else
            coarse_ = std::make_unique<Multilevel>(aggregates_.sparse_rows(crew), crew, interrupt);
        aggregates_.release_corners();
        coarse_r_.resize(static_cast<size_t>(aggregates_.count()));
        coarse_e_.resize(static_cast<size_t>(aggregates_.count() + ghosts_.count()));
        ends_.resize(static_cast<size_t>(ghosts_.first_layer + ghosts_.last_layer));
    }

    bool ready() const { return coarse_ && coarse_->ready(); }

    // z = M^-1 r, returning r . z. The smoothed iterate s = D r is formed
    // where it is read; the first sweep's residual t = r - A s is restricted
    // as it is formed and kept in z. The second sweep's iterate s + P e then
    // needs A (s + P e) = r - t + A P e, where the product of P e reads
    // only the coarse correction at the neighbours: two loads a neighbour
    // where the corrected iterate took four.
    // Across processes r's ghost entries must be current.
    double apply(Crew& crew, const std::vector<double>& r, std::vector<double>& z) const
    {
        const auto smoothed = [&](int32_t u) CALVOX_LAMBDA_INLINE { return inverse_l1_[u].value() * r[u]; };
        crew.each([&](int64_t b) {
            std::fill(coarse_r_.begin() + aggregates_.first_in(b), coarse_r_.begin() + aggregates_.first_in(b + 1),
                      0.0);
            a_.product_of(b, smoothed, [&](int64_t u, double as) {
                z[u] = r[u] - as;
                coarse_r_[aggregates_.of(u)] += z[u];
            });
        });
        coarse_->apply(coarse_r_.data(), coarse_e_.data());
        share_correction();
        const auto correction = [&](int32_t u) CALVOX_LAMBDA_INLINE { return coarse_e_[aggregates_.of(u)]; };
        return crew.sum([&](int64_t b) {
            double sum = 0.0;
            a_.product_of(b, correction, [&](int64_t u, double ae) {
                const auto k = static_cast<int32_t>(u);
                z[u] = smoothed(k) + correction(k) + inverse_l1_[u].value() * (z[u] - ae);
                sum += r[u] * z[u];
            });
            return sum;
        });
    }

private:
    // Copies the coarse corrections of the neighbours' end unknowns into the
    // slots their ghost unknowns read.
    void share_correction() const
    {
        if (ghosts_.processes == nullptr)
            return;
        const int64_t first = ghosts_.first_layer, last = ghosts_.last_layer;
        for (int64_t k = 0; k < first; ++k)
            ends_[k] = coarse_e_[aggregates_.of(k)];
        for (int64_t k = 0; k < last; ++k)
            ends_[first + k] = coarse_e_[aggregates_.of(ghosts_.own - last + k)];
        ghosts_.exchange(ends_.data(), ends_.data() + first, coarse_e_.data() + aggregates_.count());
    }

    static constexpr double strength = 0.1;  // of the diagonals, for a face to be strong
    const StencilOperator& a_;
    const Ghosts ghosts_;
    Aggregates aggregates_;
    // Only the preconditioner uses it.
    std::vector<ShortFloat> inverse_l1_;
    std::unique_ptr<CoarseSolver> coarse_;
    mutable std::vector<double> coarse_r_, coarse_e_;
    mutable std::vector<double> ends_;  // the end unknowns' corrections, as sent
};

// The Krylov methods' vectors: the unknowns of one process, each loop shared
// by the crew in the operator's blocks and fused where passes read the same
// vectors. The preconditioner needs no scratch, so CG keeps A p where M^-1 r
// goes.
class StencilSpace {
public:
    using Vector = std::vector<double>;
    static constexpr bool precondition_uses_scratch = false;

    StencilSpace(Crew& crew, const StencilOperator& a, const TwoLevel* m, const RightHandSide& b,
                 const Ghosts& ghosts)
        : crew_(crew), blocks_(a.blocks()), a_(a), m_(m), b_(b), ghosts_(ghosts)
    {
    }

    // With room for the ghost unknowns after the own.
    Vector vector() const { return Vector(static_cast<size_t>(blocks_.first_unknown.back() + ghosts_.count())); }
    double dot(const Vector& u, const Vector& v) const
    {
        return sum([&](int64_t b) {
            double sum = 0.0;
            each(b, [&](int64_t k) { sum += u[k] * v[k]; });
            return sum;
        });
    }
    double norm(const Vector& v) const
    {
        return norm_from(sum([&](int64_t b) { return scaled_squares(v.data() + first(b), size(b), 1.0); }), v);
    }
    void copy(const Vector& from, Vector& to) const
    {
        crew_.each([&](int64_t b) { each(b, [&](int64_t k) { to[k] = from[k]; }); });
    }
    void zero(Vector& v) const
    {
        crew_.each([&](int64_t b) { each(b, [&](int64_t k) { v[k] = 0.0; }); });
    }
    void axpy(double alpha, const Vector& x, Vector& y) const
    {
        crew_.each([&](int64_t b) { each(b, [&](int64_t k) { y[k] += alpha * x[k]; }); });
    }
    void xpay(const Vector& x, double beta, Vector& y) const
    {
        crew_.each([&](int64_t b) { each(b, [&](int64_t k) { y[k] = x[k] + beta * y[k]; }); });
    }
    void multiply(const Vector& v, Vector& y) const
    {
        refresh(v);
        crew_.each([&](int64_t b) { a_.product(b, v.data(), [&](int64_t u, double av) { y[u] = av; }); });
    }
    double multiply_dot(const Vector& v, Vector& y) const
    {
        refresh(v);
        return sum([&](int64_t b) {
            double sum = 0.0;
            a_.product(b, v.data(), [&](int64_t u, double av) {
                y[u] = av;
                sum += v[u] * av;
            });
            return sum;
        });
    }
    double step(double alpha, const Vector& p, const Vector& q, Vector& x, Vector& r) const
    {
        const double squares = sum([&](int64_t b) {
            double sum = 0.0;
            each(b, [&](int64_t k) {
                x[k] += alpha * p[k];
                r[k] += -alpha * q[k];
                sum += r[k] * r[k];
            });
            return sum;
        });
        return norm_from(squares, r);
    }
    void residual(const Vector& x, Vector& r) const
    {
        right_hand_side(r);
        subtract_product(x, r);
    }
    void right_hand_side(Vector& b) const
    {
        crew_.each([&](int64_t block) { a_.each_unknown(block, [&](int64_t i, int32_t u) { b[u] = b_(i); }); });
    }
    // r -= A x
    void subtract_product(const Vector& x, Vector& r) const
    {
        refresh(x);
        crew_.each([&](int64_t b) { a_.product(b, x.data(), [&](int64_t u, double ax) { r[u] = r[u] - ax; }); });
    }
    double precondition_dot(const Vector& r, Vector& z, Vector&) const
    {
        refresh(r);
        return ghosts_.sum(m_->apply(crew_, r, z));
    }
    void precondition(const Vector& r, Vector& z, Vector& scratch) const { precondition_dot(r, z, scratch); }
    bool any(bool local) const { return ghosts_.any(local); }

private:
    // The sum of part(b) over the blocks and the processes.
    double sum(const std::function<double(int64_t block)>& part) const { return ghosts_.sum(crew_.sum(part)); }
    // The ghost entries are the space's own scratch, not part of the vector
    // the Krylov method sees: refreshed before each product that reads them.
    void refresh(const Vector& v) const { ghosts_.exchange(const_cast<double*>(v.data())); }
    // v's norm, squares the sum of its squares.
    double norm_from(double squares, const Vector& v) const
    {
        const auto exponent = [&] {
            return ghosts_.largest(
                crew_.largest([&](int64_t b) { return largest_exponent(v.data() + first(b), size(b)); }));
        };
        const auto scaled = [&](double scale) {
            return sum([&](int64_t b) { return scaled_squares(v.data() + first(b), size(b), scale); });
        };
        return euclidean_norm_of(squares, exponent, scaled);
    }
    int64_t first(int64_t b) const { return blocks_.first_unknown[static_cast<size_t>(b)]; }
    int64_t size(int64_t b) const { return first(b + 1) - first(b); }
    template <class Visit>
    void each(int64_t b, Visit&& visit) const
    {
        for (int64_t k = first(b); k < first(b + 1); ++k)
            visit(k);
    }

    Crew& crew_;
    const Blocks& blocks_;
    const StencilOperator& a_;
    const TwoLevel* m_;  // none before the setup, when nothing is preconditioned
    const RightHandSide& b_;
    const Ghosts& ghosts_;
};

}  // namespace

// With its own multigrid, 59-63 bytes resident on 2 threads (about as much
// address space beside its threads' stacks and arenas) on random two-type
// grids of 128^3 and 256^3 at contrasts 10 and 1e6, and 58 at 512^3;
// BoomerAMG's hierarchy of the coarse rows takes 15-26 more at 128^3 (75 /
// 89), and took 30-45 more at 256^3.
uint64_t stencil_bytes_per_unknown(Coarse coarse)
{
    return coarse == Coarse::boomeramg ? 120 : 76;
}

KrylovReport solve_stencil(const Grid& grid, const SlabLayout& layout, const FaceWalker& walker,
                           const Numbering& numbering, const RightHandSide& rhs, std::vector<double>& x,
                           const KrylovSettings& settings, Coarse coarse, const Progress& progress,
                           const Interrupt& interrupt)
{
    KrylovReport report;
    const Ghosts& ghosts = numbering.ghosts;
    const Blocks blocks(ghosts.processes != nullptr ? Shape(grid, layout) : Shape(grid), numbering.unknown);
    x.resize(static_cast<size_t>(numbering.count + ghosts.count()));
    const uint64_t arrays = stencil_bytes_per_unknown(coarse) * static_cast<uint64_t>(numbering.count);
    const auto solve = [&](Crew& crew) {
        const StencilOperator a(grid, walker, numbering, blocks, crew);
        StencilSpace space(crew, a, nullptr, rhs, ghosts);
        // The residual is formed where the right-hand side was.
        std::vector<double> r = space.vector();
        space.right_hand_side(r);
        const double b_norm = space.norm(r);
        if (b_norm == 0.0) {
            std::fill(x.begin(), x.end(), 0.0);  // the system is nonsingular
            report.converged = true;
            return;
        }
        const Scales scales{ghosts.largest(a.norm()), b_norm};
        space.subtract_product(x, r);
        if (converged(space.norm(r), space.norm(x), scales, settings, report)) {
            report.converged = true;
            return;
        }
        if (space.any(progress && progress(0, report.residual))) {
            report.stopped = true;
            return;
        }
        const TwoLevel m(grid, numbering, a, coarse, crew, interrupt);
        if (!m.ready()) {
            report.stopped = true;
            return;
        }
        solve_krylov(StencilSpace(crew, a, &m, rhs, ghosts), x, r, scales, settings, progress, report);
    };
    Crew::run(crew_size(grid.ntot, blocks.count(), arrays), blocks.count(), solve, blocks.load());
    return report;
}

const char* stencil_method_name(bool symmetric, Coarse coarse)
{
    if (coarse == Coarse::boomeramg)
        return symmetric ? "stencil-boxes-boomeramg-pcg" : "stencil-boxes-boomeramg-bicgstab";
    return symmetric ? "stencil-boxes-pairs-pcg" : "stencil-boxes-pairs-bicgstab";
}

}  // namespace calvox::steady
