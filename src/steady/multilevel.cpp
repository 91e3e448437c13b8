#include "steady/multilevel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace calvox::steady {

namespace {

// Of a row's diagonal, for a coupling to be one the row leans on. Outer
// iterations at contrast 1e6 and 1e9, 128^3: 43 and 34 with 0.05, 39 and 58
// with 0.025; at 64^3 and 1e6, 0.1 took 121 against 48 for 0.05.
constexpr double strength = 0.05;
// The last level is factored once it has no more rows than this: a dense
// factorisation of 512 rows is 4.5e7 multiply-adds, once, and a solve with
// it 2.6e5, about what a Gauss-Seidel sweep of 10^4 rows costs.
constexpr int64_t factored_rows = 512;
// A pairing that leaves more than this part of the rows has found little
// to join (rows coupled to nothing): the levels end there.
constexpr double stalled = 0.9;

// LU with partial pivoting of the n x n rows of a, in place.
void factor(std::vector<double>& a, std::vector<int32_t>& pivots, int64_t n)
{
    const auto at = [&](int64_t i, int64_t j) -> double& { return a[static_cast<size_t>(i * n + j)]; };
    pivots.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        int64_t p = k;
        for (int64_t i = k + 1; i < n; ++i)
            if (std::abs(at(i, k)) > std::abs(at(p, k)))
                p = i;
        pivots[static_cast<size_t>(k)] = static_cast<int32_t>(p);
        if (p != k)
            for (int64_t j = 0; j < n; ++j)
                std::swap(at(k, j), at(p, j));
        if (at(k, k) == 0.0)
            continue;  // a row coupled to nothing left: its unknown stays 0
        for (int64_t i = k + 1; i < n; ++i) {
            const double l = at(i, k) /= at(k, k);
            for (int64_t j = k + 1; j < n; ++j)
                at(i, j) -= l * at(k, j);
        }
    }
}

void solve_factored(const std::vector<double>& a, const std::vector<int32_t>& pivots, int64_t n, double* x)
{
    const auto at = [&](int64_t i, int64_t j) { return a[static_cast<size_t>(i * n + j)]; };
    for (int64_t k = 0; k < n; ++k)
        std::swap(x[k], x[pivots[static_cast<size_t>(k)]]);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < i; ++j)
            x[i] -= at(i, j) * x[j];
    for (int64_t i = n - 1; i >= 0; --i) {
        for (int64_t j = i + 1; j < n; ++j)
            x[i] -= at(i, j) * x[j];
        x[i] = at(i, i) == 0.0 ? 0.0 : x[i] / at(i, i);
    }
}

}  // namespace

struct Multilevel::Level {
    Sparse a;
    // The smoother's inverse diagonal: divided as the sweep went, each
    // row's update waited on a division, and each row waits on the one
    // before (the cycle took 15 % of a solve at 100^3, 13.5 % so). Single
    // precision, clamped as the finest level's l1 diagonal is.
    std::vector<float> inverse;
    std::vector<int32_t> of;  // per row: its row on the next level; empty on the last
    // This level's right-hand side and solution when it corrects the level
    // above; the first level works in the caller's vectors.
    mutable std::vector<double> b, x;

    Level(Sparse rows, bool corrects) : a(std::move(rows))
    {
        if (corrects) {
            b.resize(static_cast<size_t>(a.size()));
            x.resize(static_cast<size_t>(a.size()));
        }
    }

    // Once every level is made: made with each level, among the set-up's
    // scratch arrays, the inverses raised the peak to 72 bytes an element
    // beyond the grid at 256^3, against 63 so.
    void invert_diagonal()
    {
        inverse.resize(static_cast<size_t>(a.size()));
        for (int64_t i = 0; i < a.size(); ++i) {
            const double d = a.diagonal(i);
            inverse[static_cast<size_t>(i)] =
                d == 0.0 ? 0.0f : static_cast<float>(std::min(1.0 / d, double{FLT_MAX}));
        }
    }

    int64_t size() const { return a.size(); }

    // One Gauss-Seidel sweep on A x = b, forward or backward.
    void sweep(const double* rhs, double* solution, bool forward) const
    {
        const int64_t n = size();
        for (int64_t k = 0; k < n; ++k) {
            const int64_t i = forward ? k : n - 1 - k;
            solution[i] += (rhs[i] - a.product(i, solution)) * double{inverse[static_cast<size_t>(i)]};
        }
    }
};

Multilevel::Multilevel(int64_t count, const RowSource& rows, const std::function<bool()>& interrupt)
{
    Watch watch(interrupt);
    Sparse first;
    first.first.reserve(static_cast<size_t>(count) + 1);
    first.sum.reserve(static_cast<size_t>(count));
    Row row;
    for (int64_t i = 0; i < count; ++i) {
        if (watch.stop())
            return;
        row.count = 0;
        rows(i, row);
        double sum = 0.0;
        for (int e = 0; e < row.count; ++e) {
            sum += row.value[e];
            if (row.column[e] != i) {
                first.column.push_back(static_cast<int32_t>(row.column[e]));
                first.coupling.push_back(static_cast<float>(-row.value[e]));
            }
        }
        first.sum.push_back(static_cast<float>(sum));
        first.first.push_back(static_cast<int64_t>(first.column.size()));
    }
    levels_.push_back(std::make_unique<Level>(std::move(first), false));
    while (levels_.back()->size() > factored_rows) {
        Level& fine = *levels_.back();
        // Two pairings make aggregates of up to four rows: the next level
        // has about a quarter of the rows, so the cycle's two visits of it
        // cost half of this level's work. The second pairing weighs the
        // pairs' couplings against the diagonals this level's smoother
        // divides by: against the pairs' own, where the strong couplings
        // inside cancel, two stiff inclusions joined by a weak face would
        // pair, and the difference of their values, which costs little
        // energy, neither the smoother nor the next level would reduce
        // (two-grid condition 3e4 against 3 on the box rows of a 20^3 grid
        // at contrast 1e6).
        int64_t paired = 0, count_two = 0;
        std::vector<double> diagonal(static_cast<size_t>(fine.size()));
        for (size_t i = 0; i < diagonal.size(); ++i)
            diagonal[i] = fine.a.diagonal(static_cast<int64_t>(i));
        const std::vector<int32_t> once = pair_rows(fine.a, diagonal, strength, paired);
        const Sparse middle = coarse_rows(fine.a, once, paired, watch);
        if (watch.stopped())
            return;
        std::vector<double> pair_diagonal(static_cast<size_t>(paired), 0.0);
        for (size_t i = 0; i < once.size(); ++i)
            pair_diagonal[static_cast<size_t>(once[i])] += diagonal[i];
        const std::vector<int32_t> twice = pair_rows(middle, pair_diagonal, strength, count_two);
        if (count_two > stalled * static_cast<double>(fine.size()))
            break;
        fine.of.resize(once.size());
        for (size_t i = 0; i < once.size(); ++i)
            fine.of[i] = twice[static_cast<size_t>(once[i])];
        Sparse coarse = coarse_rows(fine.a, fine.of, count_two, watch);
        if (watch.stopped())
            return;
        levels_.push_back(std::make_unique<Level>(std::move(coarse), true));
    }
    for (const auto& level : levels_)
        level->invert_diagonal();
    const Level& last = *levels_.back();
    if (last.size() <= factored_rows) {
        const int64_t n = last.size();
        factors_.assign(static_cast<size_t>(n * n), 0.0);
        for (int64_t i = 0; i < n; ++i) {
            factors_[static_cast<size_t>(i * n + i)] = last.a.diagonal(i);
            last.a.couplings(i, [&](int32_t j, double c) { factors_[static_cast<size_t>(i * n + j)] -= c; });
        }
        factor(factors_, pivots_, n);
    }
    ready_ = true;
}

Multilevel::~Multilevel() = default;

void Multilevel::apply(const double* r, double* z) const
{
    std::fill(z, z + levels_.front()->size(), 0.0);
    cycle(0, r, z);
}

// x ~ A^-1 b on a level, from the x given: Gauss-Seidel forward, the
// correction from the level below, Gauss-Seidel backward, so that the cycle
// of a symmetric A is symmetric. The last level is solved by its factors, or,
// when the levels stalled above that size, by the two sweeps alone.
void Multilevel::cycle(size_t level, const double* b, double* x) const
{
    const Level& l = *levels_[level];
    const int64_t n = l.size();
    if (level + 1 == levels_.size() && !factors_.empty()) {
        std::copy(b, b + n, x);
        solve_factored(factors_, pivots_, n, x);
        return;
    }
    l.sweep(b, x, true);
    if (level + 1 < levels_.size()) {
        Level& coarse = *levels_[level + 1];
        std::fill(coarse.b.begin(), coarse.b.end(), 0.0);
        for (int64_t i = 0; i < n; ++i)
            coarse.b[static_cast<size_t>(l.of[static_cast<size_t>(i)])] += b[i] - l.a.product(i, x);
        visit_twice(level + 1);
        for (int64_t i = 0; i < n; ++i)
            x[i] += coarse.x[static_cast<size_t>(l.of[static_cast<size_t>(i)])];
    }
    l.sweep(b, x, false);
}

// The level's x from its b: a cycle from 0, and a second from where the
// first left x, which is the first's x corrected by a cycle on its residual
// (a W-cycle) without storing that residual. A K-cycle, whose two
// minimal-residual steps fit the correction better, took more outer
// iterations (48 against 37 at 64^3, contrast 1e6; 61 against 43 at 128^3):
// the steps make the preconditioner change from one application to the
// next, which conjugate gradients do not allow for. The factored last level
// needs one solve.
void Multilevel::visit_twice(size_t level) const
{
    const Level& l = *levels_[level];
    std::fill(l.x.begin(), l.x.end(), 0.0);
    cycle(level, l.b.data(), l.x.data());
    if (level + 1 == levels_.size() && !factors_.empty())
        return;
    cycle(level, l.b.data(), l.x.data());
}

}  // namespace calvox::steady
