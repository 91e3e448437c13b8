#include "steady/lean.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "steady/krylov.hpp"
#include "steady/norm.hpp"

namespace calvox::steady {

namespace {

// Calls visit(i, p) for every element i, p its coordinates, in order.
template <class Visit>
void each_element(const Shape& shape, Visit&& visit)
{
    int64_t i = 0, p[3];
    for (p[Z] = 0; p[Z] < shape.n[Z]; ++p[Z])
        for (p[Y] = 0; p[Y] < shape.n[Y]; ++p[Y])
            for (p[X] = 0; p[X] < shape.n[X]; ++p[X], ++i)
                visit(i, p);
}

double dot(const std::vector<double>& a, const std::vector<double>& b)
{
    double sum = 0.0;
    for (size_t k = 0; k < a.size(); ++k)
        sum += a[k] * b[k];
    return sum;
}

double norm(const std::vector<double>& a)
{
    const auto alone_double = [](double local) { return local; };
    const auto alone_exponent = [](int64_t local) { return local; };
    return euclidean_norm(a.data(), static_cast<int64_t>(a.size()), alone_double, alone_exponent);
}

// r = b - A x
void residual(const StencilOperator& a, const std::vector<double>& b, const std::vector<double>& x,
              std::vector<double>& r)
{
    a.apply(x, r);
    for (size_t u = 0; u < r.size(); ++u)
        r[u] = b[u] - r[u];
}

// y += alpha x
void axpy(double alpha, const std::vector<double>& x, std::vector<double>& y)
{
    for (size_t k = 0; k < x.size(); ++k)
        y[k] += alpha * x[k];
}

}  // namespace

StencilOperator::StencilOperator(const Grid& grid, const FaceWalker& walker, const Numbering& numbering)
    : shape_(grid), unknown_(numbering.unknown)
{
    const auto count = static_cast<size_t>(numbering.count);
    diagonal_.resize(count);
    for (auto& upper : upper_)
        upper.assign(count, 0.0);
    for (int64_t i = 0; i < grid.ntot; ++i) {
        const int32_t u = unknown_[i];
        if (u < 0)
            continue;
        // The diagonal sums the weights in the order the balance rows do, so
        // it is the same number.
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
                corrections_.push_back({u, v, (f.in_neighbour_row ? f.weight : 0.0) - (f.in_own_row ? f.weight : 0.0)});
        });
        diagonal_[u] = diagonal;
        // Every entry off the diagonal is a face's -weight: their sum is the
        // row's absolute sum, however the row merges them.
        norm_ = std::max(norm_, diagonal + off_diagonal);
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

void StencilOperator::apply(const std::vector<double>& v, std::vector<double>& y) const
{
    each_element(shape_, [&](int64_t i, const int64_t (&p)[3]) {
        const int32_t u = unknown_[i];
        if (u < 0)
            return;
        double sum = 0.0;
        stencil_row(i, p, u, [&](int32_t column, double value) { sum += value * v[column]; });
        y[u] = sum;
    });
    for (const Correction& c : corrections_)
        y[c.row] += c.delta * v[c.column];
}

namespace {

// The coarse unknowns: within each box of 2x2x2 elements (fewer at an odd
// edge), the pieces its unknowns form through strong faces. A box cut through
// by a highly conducting inclusion so splits along the inclusion's edge, and
// a piecewise-constant field on the pieces still holds the inclusion at one
// temperature. The interpolation is never stored: each unknown's piece is.
class Aggregates {
public:
    Aggregates(const Grid& grid, const Numbering& numbering, const StencilOperator& a, double strength)
        : shape_(grid), unknown_(numbering.unknown), a_(a), aggregate_(static_cast<size_t>(numbering.count), -1)
    {
        const int64_t boxes[3] = {(shape_.n[X] + 1) / 2, (shape_.n[Y] + 1) / 2, (shape_.n[Z] + 1) / 2};
        for (int64_t bz = 0; bz < boxes[Z]; ++bz)
            for (int64_t by = 0; by < boxes[Y]; ++by)
                for (int64_t bx = 0; bx < boxes[X]; ++bx)
                    split(a, strength, 2 * bx + shape_.stride[Y] * 2 * by + shape_.stride[Z] * 2 * bz);
    }

    int64_t count() const { return static_cast<int64_t>(corner_of_.size()); }

    // coarse = P^T fine
    void restrict(const std::vector<double>& fine, std::vector<double>& coarse) const
    {
        std::fill(coarse.begin(), coarse.end(), 0.0);
        for (size_t u = 0; u < fine.size(); ++u)
            coarse[aggregate_[u]] += fine[u];
    }

    // fine += P coarse
    void prolong_add(const std::vector<double>& coarse, std::vector<double>& fine) const
    {
        for (size_t u = 0; u < fine.size(); ++u)
            fine[u] += coarse[aggregate_[u]];
    }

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
    void split(const StencilOperator& a, double strength, int64_t corner)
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
                number[r] = static_cast<int>(corner_of_.size());
                corner_of_.push_back(corner);
            }
            aggregate_[u[k]] = number[r];
        }
    }

    Shape shape_;
    const std::vector<int32_t>& unknown_;
    const StencilOperator& a_;
    std::vector<int32_t> aggregate_;  // per fine unknown
    std::vector<int64_t> corner_of_;  // per coarse unknown: its box's lowest element
};

// A sweep of l1-Jacobi before and after a correction on the aggregates,
// solved by one V-cycle: the same sweep on both sides keeps it symmetric for
// CG.
class TwoLevel {
public:
    // Abandoned, not ready, when interrupt asks to stop.
    TwoLevel(const Grid& grid, const Numbering& numbering, const StencilOperator& a, const Interrupt& interrupt)
        : a_(a), aggregates_(grid, numbering, a, strength)
    {
        // A column met twice or put right by a correction only enlarges the
        // sum, and a larger l1 diagonal still smooths. The rows come scaled
        // so that the largest diagonal is near 1, and a sum is at most three
        // diagonals: an inverse leaves single precision only on a row some
        // 1e38 times weaker than the strongest, and is clamped there, which
        // only damps that row's smoothing.
        inverse_l1_.resize(static_cast<size_t>(numbering.count));
        for (int64_t i = 0; i < grid.ntot; ++i) {
            const int32_t u = numbering.unknown[i];
            if (u < 0)
                continue;
            double l1 = 0.0;
            a.row(i, [&](int32_t, double value) { l1 += std::abs(value); });
            inverse_l1_[u] = static_cast<float>(std::min(1.0 / l1, double{FLT_MAX}));
        }
        if (interrupt && interrupt())
            return;
        coarse_ = std::make_unique<VCycle>(aggregates_.count(), aggregates_.rows(), interrupt);
        coarse_r_.resize(static_cast<size_t>(aggregates_.count()));
        coarse_e_.resize(static_cast<size_t>(aggregates_.count()));
    }

    bool ready() const { return coarse_ && coarse_->ready(); }

    // z = M^-1 r; t is scratch
    void apply(const std::vector<double>& r, std::vector<double>& z, std::vector<double>& t) const
    {
        for (size_t u = 0; u < z.size(); ++u)
            z[u] = inverse_l1_[u] * r[u];
        a_.apply(z, t);
        for (size_t u = 0; u < z.size(); ++u)
            t[u] = r[u] - t[u];
        aggregates_.restrict(t, coarse_r_);
        coarse_->apply(coarse_r_.data(), coarse_e_.data());
        aggregates_.prolong_add(coarse_e_, z);
        smooth(r, z, t);
    }

private:
    void smooth(const std::vector<double>& r, std::vector<double>& z, std::vector<double>& t) const
    {
        a_.apply(z, t);
        for (size_t u = 0; u < z.size(); ++u)
            z[u] += inverse_l1_[u] * (r[u] - t[u]);
    }

    static constexpr double strength = 0.1;  // of the diagonals, for a face to be strong
    const StencilOperator& a_;
    Aggregates aggregates_;
    // Only the preconditioner uses it, so single precision serves.
    std::vector<float> inverse_l1_;
    std::unique_ptr<VCycle> coarse_;
    mutable std::vector<double> coarse_r_, coarse_e_;
};

// The Krylov methods' vectors: the unknowns of one process. The
// preconditioner works in a scratch vector, so CG keeps A p apart from M^-1 r.
class StencilSpace {
public:
    using Vector = std::vector<double>;
    static constexpr bool precondition_uses_scratch = true;

    StencilSpace(const StencilOperator& a, const TwoLevel& m, const Vector& b) : a_(a), m_(m), b_(b) {}

    Vector vector() const { return Vector(b_.size()); }
    double dot(const Vector& u, const Vector& v) const { return steady::dot(u, v); }
    double norm(const Vector& v) const { return steady::norm(v); }
    void copy(const Vector& from, Vector& to) const { to = from; }
    void zero(Vector& v) const { std::fill(v.begin(), v.end(), 0.0); }
    void axpy(double alpha, const Vector& x, Vector& y) const { steady::axpy(alpha, x, y); }
    void xpay(const Vector& x, double beta, Vector& y) const
    {
        for (size_t k = 0; k < y.size(); ++k)
            y[k] = x[k] + beta * y[k];
    }
    void multiply(const Vector& v, Vector& y) const { a_.apply(v, y); }
    void residual(const Vector& x, Vector& r) const { steady::residual(a_, b_, x, r); }
    void precondition(const Vector& r, Vector& z, Vector& scratch) const { m_.apply(r, z, scratch); }
    bool any(bool local) const { return local; }

private:
    const StencilOperator& a_;
    const TwoLevel& m_;
    const Vector& b_;
};

}  // namespace

KrylovReport solve_stencil(const Grid& grid, const FaceWalker& walker, const Numbering& numbering,
                           std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                           const Progress& progress, const Interrupt& interrupt)
{
    KrylovReport report;
    const std::vector<double> b = std::move(rhs);
    const double b_norm = norm(b);
    if (b_norm == 0.0) {
        std::fill(x.begin(), x.end(), 0.0);  // the system is nonsingular
        report.converged = true;
        return report;
    }
    const StencilOperator a(grid, walker, numbering);
    const Scales scales{a.norm(), b_norm};
    std::vector<double> r(b.size());
    residual(a, b, x, r);
    if (converged(norm(r), norm(x), scales, settings, report)) {
        report.converged = true;
        return report;
    }
    if (progress && progress(0, report.residual)) {
        report.stopped = true;
        return report;
    }
    const TwoLevel m(grid, numbering, a, interrupt);
    if (!m.ready()) {
        report.stopped = true;
        return report;
    }
    const StencilSpace space(a, m, b);
    solve_krylov(space, x, r, scales, settings, progress, report);
    return report;
}

const char* stencil_method_name(bool symmetric)
{
    return symmetric ? "stencil-boxes-boomeramg-pcg" : "stencil-boxes-boomeramg-bicgstab";
}

}  // namespace calvox::steady
