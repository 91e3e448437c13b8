#include "steady/lean.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "steady/crew.hpp"
#include "steady/krylov.hpp"
#include "steady/multilevel.hpp"
#include "steady/norm.hpp"
#include "platform/limits.hpp"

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

Blocks::Blocks(const Shape& shape, const std::vector<int32_t>& unknown) : layers(shape.n[Z])
{
    const int64_t count = (layers + 1) / 2;
    first_unknown.assign(static_cast<size_t>(count) + 1, 0);
    int32_t next = 0;
    for (int64_t b = 0; b < count; ++b) {
        first_unknown[static_cast<size_t>(b)] = next;
        each_element(shape, first_layer(b), end_layer(b), [&](int64_t i, const int64_t (&)[3]) {
            next += unknown[i] >= 0 ? 1 : 0;
        });
    }
    first_unknown.back() = next;
}

StencilOperator::StencilOperator(const Grid& grid, const FaceWalker& walker, const Numbering& numbering,
                                 const Blocks& blocks, Crew& crew)
    : shape_(grid), unknown_(numbering.unknown), blocks_(blocks)
{
    const auto count = static_cast<size_t>(numbering.count);
    diagonal_.resize(count);
    for (auto& upper : upper_)
        upper.resize(count);
    std::vector<std::vector<Correction>> corrections(static_cast<size_t>(blocks.count()));
    std::vector<double> norms(static_cast<size_t>(blocks.count()));
    crew.each([&](int64_t b) {
        each_element(shape_, blocks.first_layer(b), blocks.end_layer(b), [&](int64_t i, const int64_t (&)[3]) {
            const int32_t u = unknown_[i];
            if (u < 0)
                return;
            // The diagonal sums the weights in the order the balance rows do,
            // so it is the same number.
            double diagonal = 0.0, off_diagonal = 0.0;
            walker.faces(i, [&](const Face& f) {
                if (f.weight == 0.0)
                    return;
                const int32_t v = unknown_[f.neighbour];
                if (f.in_own_row) {
                    diagonal += f.weight;
                    off_diagonal += v >= 0 ? f.weight : 0.0;
                }
                if (v < 0)
                    return;
                if (f.neighbour_above)
                    upper_[f.axis][u] = f.in_own_row ? f.weight : 0.0;
                else if (f.in_own_row != f.in_neighbour_row)
                    corrections[b].push_back(
                        {u, v, (f.in_neighbour_row ? f.weight : 0.0) - (f.in_own_row ? f.weight : 0.0)});
            });
            diagonal_[u] = diagonal;
            // Every entry off the diagonal is a face's -weight: their sum is
            // the row's absolute sum, however the row merges them.
            norms[b] = std::max(norms[b], diagonal + off_diagonal);
        });
    });
    for (size_t b = 0; b < corrections.size(); ++b) {
        corrections_.insert(corrections_.end(), corrections[b].begin(), corrections[b].end());
        norm_ = std::max(norm_, norms[b]);
    }
}

// The lower face's entry comes from the weight the element below gives the
// face in its own balance.
template <class Visit>
void StencilOperator::stencil_row(int64_t i, const int64_t (&p)[3], int32_t u, Visit&& visit) const
{
    visit(u, diagonal_[u]);
    for (int axis = X; axis <= Z; ++axis) {
        if (shape_.n[axis] < 2)
            continue;
        const int32_t above = unknown_[shape_.above(i, axis, p[axis])];
        const int32_t below = unknown_[shape_.below(i, axis, p[axis])];
        if (above >= 0)
            visit(above, -upper_[axis][u]);
        if (below >= 0)
            visit(below, -upper_[axis][below]);
    }
}

template <class Visit>
void StencilOperator::row(int64_t i, Visit&& visit) const
{
    const int32_t u = unknown_[i];
    const int64_t p[3] = {shape_.coordinate(i, X), shape_.coordinate(i, Y), shape_.coordinate(i, Z)};
    stencil_row(i, p, u, visit);
    const auto by_row = [](const Correction& c, int32_t r) { return c.row < r; };
    for (auto c = std::lower_bound(corrections_.begin(), corrections_.end(), u, by_row);
         c != corrections_.end() && c->row == u; ++c)
        visit(c->column, c->delta);
}

// Each row's corrections come after its stencil, in their order.
template <class Value, class Visit>
void StencilOperator::product_of(int64_t block, const Value& v, Visit&& visit) const
{
    const auto by_row = [](const Correction& c, int64_t r) { return c.row < r; };
    auto c = std::lower_bound(corrections_.begin(), corrections_.end(),
                              blocks_.first_unknown[static_cast<size_t>(block)], by_row);
    each_element(shape_, blocks_.first_layer(block), blocks_.end_layer(block), [&](int64_t i, const int64_t (&p)[3]) {
        const int32_t u = unknown_[i];
        if (u < 0)
            return;
        double sum = 0.0;
        stencil_row(i, p, u, [&](int32_t column, double value) { sum += value * v(column); });
        for (; c != corrections_.end() && c->row == u; ++c)
            sum += c->delta * v(c->column);
        visit(u, sum);
    });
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
    Aggregates(const Grid& grid, const Numbering& numbering, const StencilOperator& a, double strength, Crew& crew)
        : shape_(grid), unknown_(numbering.unknown), a_(a), aggregate_(static_cast<size_t>(numbering.count), -1)
    {
        const Blocks& blocks = a.blocks();
        const int64_t boxes[2] = {(shape_.n[X] + 1) / 2, (shape_.n[Y] + 1) / 2};
        std::vector<std::vector<int64_t>> corners(static_cast<size_t>(blocks.count()));
        crew.each([&](int64_t bz) {
            for (int64_t by = 0; by < boxes[Y]; ++by)
                for (int64_t bx = 0; bx < boxes[X]; ++bx)
                    split(a, strength, 2 * bx + shape_.stride[Y] * 2 * by + shape_.stride[Z] * 2 * bz, corners[bz]);
        });
        for (const auto& layer : corners) {
            first_in_block_.push_back(count());
            corner_of_.insert(corner_of_.end(), layer.begin(), layer.end());
        }
        first_in_block_.push_back(count());
        crew.each([&](int64_t b) {
            for (int64_t u = blocks.first_unknown[b]; u < blocks.first_unknown[b + 1]; ++u)
                aggregate_[u] += static_cast<int32_t>(first_in(b));
        });
    }

    int64_t count() const { return static_cast<int64_t>(corner_of_.size()); }
    // The coarse unknown fine unknown u belongs to.
    int32_t of(int64_t u) const { return aggregate_[static_cast<size_t>(u)]; }
    // The first coarse unknown of a block's boxes, and after the last block's.
    int64_t first_in(int64_t block) const { return first_in_block_[static_cast<size_t>(block)]; }

    // The coarse rows P^T A P; columns are coarse unknowns.
    RowSource rows() const
    {
        return [this](int64_t c, Row& out) {
            each_in_box(corner_of_[c], [&](int64_t i) {
                const int32_t u = unknown_[i];
                if (u >= 0 && aggregate_[u] == c)
                    a_.row(i, [&](int32_t column, double value) { out.add(aggregate_[column], value); });
            });
        };
    }

private:
    // Calls visit(i) for the elements of the box whose lowest corner is element corner.
    template <class Visit>
    void each_in_box(int64_t corner, Visit&& visit) const
    {
        const int64_t x = corner % shape_.n[X], y = (corner / shape_.n[X]) % shape_.n[Y], z = corner / shape_.stride[Z];
        const int64_t depth = std::min<int64_t>(2, shape_.n[Z] - z), height = std::min<int64_t>(2, shape_.n[Y] - y),
                      width = std::min<int64_t>(2, shape_.n[X] - x);
        for (int64_t k = 0; k < depth; ++k)
            for (int64_t j = 0; j < height; ++j)
                for (int64_t l = 0; l < width; ++l)
                    visit(corner + l + j * shape_.stride[Y] + k * shape_.stride[Z]);
    }

    // Numbers the pieces of one box. First its unknowns are joined through
    // the faces strong beside both diagonals; then each piece leans on the
    // neighbouring piece it depends on most, through a face strong beside its
    // own diagonal. A stiff piece (a conducting inclusion's part) depends on
    // none, so two of them never share a coarse unknown.
    // Numbers them from corners.size() on, appending their corner there.
    void split(const StencilOperator& a, double strength, int64_t corner, std::vector<int64_t>& corners)
    {
        // The box's unknowns by offset x + 2y + 4z; -1 where held or outside.
        const int64_t p[3] = {corner % shape_.n[X], (corner / shape_.n[X]) % shape_.n[Y], corner / shape_.stride[Z]};
        int32_t u[8];
        int piece[8];
        for (int k = 0; k < 8; ++k) {
            const int64_t d[3] = {k & 1, (k >> 1) & 1, k >> 2};
            const bool inside = p[X] + d[X] < shape_.n[X] && p[Y] + d[Y] < shape_.n[Y] && p[Z] + d[Z] < shape_.n[Z];
            u[k] = inside ? unknown_[corner + d[X] + d[Y] * shape_.stride[Y] + d[Z] * shape_.stride[Z]] : -1;
            piece[k] = k;
        }
        auto faces = [&](auto&& visit) {
            for (int k = 0; k < 8; ++k)
                for (int axis = X; axis <= Z; ++axis) {
                    const int l = k | (1 << axis);
                    if (l != k && u[k] >= 0 && u[l] >= 0)
                        visit(k, l, a.upper(axis, u[k]));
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
        auto diagonal = [&](int k) { return a.diagonal(u[k]); };
        // Square roots, not squares: weak rows' products would underflow.
        faces([&](int k, int l, double w) {
            if (w > 0.0 && w >= strength * std::sqrt(diagonal(k)) * std::sqrt(diagonal(l)))
                join(k, l);
        });
        double best[8] = {};
        int target[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        auto lean = [&](int k, int l, double w) {
            const int from = root(k), to = root(l);
            const double dependence = w / diagonal(k);
            if (from != to && dependence >= strength && dependence > best[from]) {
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
};

// A sweep of l1-Jacobi before and after a correction on the aggregates,
// solved by one multigrid cycle: the same sweep on both sides keeps it
// symmetric for CG.
class TwoLevel {
public:
    // Abandoned, not ready, when interrupt asks to stop.
    TwoLevel(const Grid& grid, const Numbering& numbering, const StencilOperator& a, Coarse coarse, Crew& crew,
             const Interrupt& interrupt)
        : a_(a), aggregates_(grid, numbering, a, strength, crew)
    {
        // A column met twice or put right by a correction only enlarges the
        // sum, and a larger l1 diagonal still smooths. The rows come scaled
        // so that the largest diagonal is near 1, and a sum is at most three
        // diagonals: an inverse leaves single precision only on a row some
        // 1e38 times weaker than the strongest, and is clamped there, which
        // only damps that row's smoothing.
        inverse_l1_.resize(static_cast<size_t>(numbering.count));
        const Blocks& blocks = a.blocks();
        const Shape shape(grid);
        crew.each([&](int64_t b) {
            each_element(shape, blocks.first_layer(b), blocks.end_layer(b), [&](int64_t i, const int64_t (&)[3]) {
                const int32_t u = numbering.unknown[i];
                if (u < 0)
                    return;
                double l1 = 0.0;
                a.row(i, [&](int32_t, double value) { l1 += std::abs(value); });
                inverse_l1_[u] = static_cast<float>(std::min(1.0 / l1, double{FLT_MAX}));
            });
        });
        if (interrupt && interrupt())
            return;
        if (coarse == Coarse::boomeramg)
            coarse_ = std::make_unique<VCycle>(aggregates_.count(), aggregates_.rows(), interrupt);
        else
            coarse_ = std::make_unique<Multilevel>(aggregates_.count(), aggregates_.rows(), interrupt);
        coarse_r_.resize(static_cast<size_t>(aggregates_.count()));
        coarse_e_.resize(static_cast<size_t>(aggregates_.count()));
    }

    bool ready() const { return coarse_ && coarse_->ready(); }

    // z = M^-1 r, returning r . z; t is scratch, and z and t trade
    // contents. The first sweep's iterate is never stored: the product reads
    // it as formed from r and the inverse l1 diagonal, and the residual is
    // restricted as it is formed. The last sweep's result is written beside
    // z, as Jacobi needs the old z whole.
    double apply(Crew& crew, const std::vector<double>& r, std::vector<double>& z, std::vector<double>& t) const
    {
        const Blocks& blocks = a_.blocks();
        const auto smoothed = [&](int32_t u) { return inverse_l1_[u] * r[u]; };
        crew.each([&](int64_t b) {
            std::fill(coarse_r_.begin() + aggregates_.first_in(b), coarse_r_.begin() + aggregates_.first_in(b + 1), 0.0);
            a_.product_of(b, smoothed, [&](int64_t u, double az) { coarse_r_[aggregates_.of(u)] += r[u] - az; });
        });
        coarse_->apply(coarse_r_.data(), coarse_e_.data());
        crew.each([&](int64_t b) {
            for (int64_t u = blocks.first_unknown[b]; u < blocks.first_unknown[b + 1]; ++u)
                z[u] = smoothed(static_cast<int32_t>(u)) + coarse_e_[aggregates_.of(u)];
        });
        const double rz = crew.sum([&](int64_t b) {
            double sum = 0.0;
            a_.product(b, z.data(), [&](int64_t u, double az) {
                t[u] = z[u] + inverse_l1_[u] * (r[u] - az);
                sum += r[u] * t[u];
            });
            return sum;
        });
        z.swap(t);
        return rz;
    }

private:
    static constexpr double strength = 0.1;  // of the diagonals, for a face to be strong
    const StencilOperator& a_;
    Aggregates aggregates_;
    // Only the preconditioner uses it, so single precision serves.
    std::vector<float> inverse_l1_;
    std::unique_ptr<CoarseSolver> coarse_;
    mutable std::vector<double> coarse_r_, coarse_e_;
};

// The Krylov methods' vectors: the unknowns of one process, each loop shared
// by the crew in the operator's blocks and fused where passes read the same
// vectors. The preconditioner works in a scratch vector, so CG keeps A p
// apart from M^-1 r.
class StencilSpace {
public:
    using Vector = std::vector<double>;
    static constexpr bool precondition_uses_scratch = true;

    StencilSpace(Crew& crew, const StencilOperator& a, const TwoLevel* m, const Vector& b)
        : crew_(crew), blocks_(a.blocks()), a_(a), m_(m), b_(b)
    {
    }

    Vector vector() const { return Vector(b_.size()); }
    double dot(const Vector& u, const Vector& v) const
    {
        return crew_.sum([&](int64_t b) {
            double sum = 0.0;
            each(b, [&](int64_t k) { sum += u[k] * v[k]; });
            return sum;
        });
    }
    double norm(const Vector& v) const
    {
        return norm_from(crew_.sum([&](int64_t b) { return scaled_squares(v.data() + first(b), size(b), 1.0); }), v);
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
        crew_.each([&](int64_t b) { a_.product(b, v.data(), [&](int64_t u, double av) { y[u] = av; }); });
    }
    double multiply_dot(const Vector& v, Vector& y) const
    {
        return crew_.sum([&](int64_t b) {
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
        const double squares = crew_.sum([&](int64_t b) {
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
        crew_.each([&](int64_t b) { a_.product(b, x.data(), [&](int64_t u, double ax) { r[u] = b_[u] - ax; }); });
    }
    double precondition_dot(const Vector& r, Vector& z, Vector& scratch) const
    {
        return m_->apply(crew_, r, z, scratch);
    }
    void precondition(const Vector& r, Vector& z, Vector& scratch) const { precondition_dot(r, z, scratch); }
    bool any(bool local) const { return local; }

private:
    // v's norm, squares the sum of its squares.
    double norm_from(double squares, const Vector& v) const
    {
        const auto exponent = [&] {
            return crew_.largest([&](int64_t b) { return largest_exponent(v.data() + first(b), size(b)); });
        };
        const auto scaled = [&](double scale) {
            return crew_.sum([&](int64_t b) { return scaled_squares(v.data() + first(b), size(b), scale); });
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
    const Vector& b_;
};

// A thread maps its stack and, once it allocates, a malloc arena of its own
// (64 MB of address space with glibc); the solve's own arrays, still to be
// made, take up to this many bytes an unknown. Under a tight memory limit
// the solve runs on fewer threads rather than run out: an allocation HYPRE
// cannot make, or thread-local data glibc cannot, ends the process.
constexpr uint64_t thread_bytes = uint64_t{72} << 20;
constexpr uint64_t bytes_per_unknown = 150;

// As many threads as the grid has blocks and runs of elements_per_thread
// elements, but no more than the process may use or its memory holds.
int crew_size(const Grid& grid, const Blocks& blocks, int64_t unknowns)
{
    constexpr int64_t elements_per_thread = int64_t{1} << 15;
    const int64_t useful = std::min(blocks.count(), std::max<int64_t>(1, grid.ntot / elements_per_thread));
    if (useful <= 1)
        return 1;
    const uint64_t arrays = bytes_per_unknown * static_cast<uint64_t>(unknowns);
    const uint64_t headroom = memory_headroom();
    const uint64_t spare = headroom > arrays ? (headroom - arrays) / thread_bytes : 0;
    const int64_t extra = static_cast<int64_t>(std::min<uint64_t>(spare, 1 << 20));
    return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(usable_threads(), 1 + extra), 1, useful));
}

}  // namespace

KrylovReport solve_stencil(const Grid& grid, const FaceWalker& walker, const Numbering& numbering,
                           std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                           Coarse coarse, const Progress& progress, const Interrupt& interrupt)
{
    KrylovReport report;
    const std::vector<double> b = std::move(rhs);
    const Blocks blocks(Shape(grid), numbering.unknown);
    Crew::run(crew_size(grid, blocks, numbering.count), blocks.count(), [&](Crew& crew) {
        const StencilOperator a(grid, walker, numbering, blocks, crew);
        StencilSpace space(crew, a, nullptr, b);
        const double b_norm = space.norm(b);
        if (b_norm == 0.0) {
            std::fill(x.begin(), x.end(), 0.0);  // the system is nonsingular
            report.converged = true;
            return;
        }
        const Scales scales{a.norm(), b_norm};
        std::vector<double> r(b.size());
        space.residual(x, r);
        if (converged(space.norm(r), space.norm(x), scales, settings, report)) {
            report.converged = true;
            return;
        }
        if (progress && progress(0, report.residual)) {
            report.stopped = true;
            return;
        }
        const TwoLevel m(grid, numbering, a, coarse, crew, interrupt);
        if (!m.ready()) {
            report.stopped = true;
            return;
        }
        solve_krylov(StencilSpace(crew, a, &m, b), x, r, scales, settings, progress, report);
    });
    return report;
}

const char* stencil_method_name(bool symmetric, Coarse coarse)
{
    if (coarse == Coarse::boomeramg)
        return symmetric ? "stencil-boxes-boomeramg-pcg" : "stencil-boxes-boomeramg-bicgstab";
    return symmetric ? "stencil-boxes-pairs-pcg" : "stencil-boxes-pairs-bicgstab";
}

}  // namespace calvox::steady
