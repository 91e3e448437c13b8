#include "steady/multilevel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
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
// Two pairings that leave more than a third of the rows are made again with
// single rows joining pairs. In the narrow channels of a porous image pairs
// alone left 2085, 1345 and 1113 rows below 4725 (100^3, porosity 0.3), the
// last too many to factor, and the small levels' many visits ran on one
// thread. Joining at every level took 44 iterations against 40; joining
// only where pairs fall short, 39, and the call 13 % less time.
constexpr double joined_below = 3.0;
// Fewer rows than this a member in a loop are left to the lead: the crew
// meets twice a loop, and a member a busy system keeps waiting holds up all.
constexpr int64_t shared_rows = 4096;

// LU with partial pivoting of the n x n rows of a, in place, left
// transposed: the solves then run down columns, each step an update of
// independent entries side by side, where a row's dot product was one chain
// of additions (the cycle took 0.59 s against 0.46 so, on 2 threads at
// 128^3).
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
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j)
            std::swap(at(i, j), at(j, i));
}

void solve_factored(const std::vector<double>& a, const std::vector<int32_t>& pivots, int64_t n, double* x)
{
    const auto column = [&](int64_t j) { return a.data() + j * n; };
    for (int64_t k = 0; k < n; ++k)
        std::swap(x[k], x[pivots[static_cast<size_t>(k)]]);
    for (int64_t j = 0; j < n; ++j) {
        const double* l = column(j);
        const double v = x[j];
        for (int64_t i = j + 1; i < n; ++i)
            x[i] -= l[i] * v;
    }
    for (int64_t j = n - 1; j >= 0; --j) {
        const double* u = column(j);
        x[j] = u[j] == 0.0 ? 0.0 : x[j] / u[j];
        const double v = x[j];
        for (int64_t i = 0; i < j; ++i)
            x[i] -= u[i] * v;
    }
}

// Per row, a colour none of its columns has: greedy, in row order. A face
// couples both its elements and no coupling is dropped, however small, so a
// row's columns are the rows whose columns hold it, and rows of one colour
// never read one another.
std::vector<int32_t> colour_rows(const Sparse& a, int32_t& colours)
{
    std::vector<int32_t> colour(static_cast<size_t>(a.size()), -1);
    std::vector<int64_t> taken_by;  // per colour: the last row a column of which has it
    colours = 0;
    for (int64_t i = 0; i < a.size(); ++i) {
        a.couplings(i, [&](int32_t j, double) {
            if (const int32_t c = colour[static_cast<size_t>(j)]; c >= 0)
                taken_by[static_cast<size_t>(c)] = i;
        });
        int32_t c = 0;
        while (c < colours && taken_by[static_cast<size_t>(c)] == i)
            ++c;
        if (c == colours) {
            taken_by.push_back(-1);
            ++colours;
        }
        colour[static_cast<size_t>(i)] = c;
    }
    return colour;
}

// Per index i of of, its place when the indices are grouped by of[i] in
// [0, count), in order within each group; first gets each group's first
// place, and the end.
std::vector<int32_t> grouped(const std::vector<int32_t>& of, int64_t count, std::vector<int32_t>& first)
{
    first.assign(static_cast<size_t>(count) + 1, 0);
    for (const int32_t c : of)
        ++first[static_cast<size_t>(c) + 1];
    for (size_t c = 1; c < first.size(); ++c)
        first[c] += first[c - 1];
    std::vector<int32_t> place(of.size());
    std::vector<int32_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < of.size(); ++i)
        place[i] = next[static_cast<size_t>(of[i])]++;
    return place;
}

// Calls work(i) for the rows i of [0, n), on the crew in its blocks.
template <class Work>
void each_row(Crew& crew, size_t n, Work&& work)
{
    const auto blocks = static_cast<size_t>(crew.blocks());
    crew.each([&](int64_t block) {
        const auto b = static_cast<size_t>(block);
        for (size_t i = n * b / blocks; i < n * (b + 1) / blocks; ++i)
            work(i);
    });
}

// Moves row i of a to place[i], and its columns so: one array at a time,
// so that the copy adds one array's size to the set-up's peak.
void renumber(Sparse& a, const std::vector<int32_t>& place, Crew& crew)
{
    const size_t n = place.size();
    std::vector<int32_t> row_at(n);
    each_row(crew, n, [&](size_t i) { row_at[static_cast<size_t>(place[i])] = static_cast<int32_t>(i); });
    std::vector<int64_t> first(n + 1, 0);
    for (size_t q = 0; q < n; ++q) {
        const auto i = static_cast<size_t>(row_at[q]);
        first[q + 1] = first[q] + a.first[i + 1] - a.first[i];
    }
    const auto moved = [&](const auto& from, auto&& value) {
        std::remove_cvref_t<decltype(from)> to(from.size());
        each_row(crew, n, [&](size_t q) {
            const auto i = static_cast<size_t>(row_at[q]);
            std::transform(from.begin() + a.first[i], from.begin() + a.first[i + 1], to.begin() + first[q], value);
        });
        return to;
    };
    a.column = moved(a.column, [&](int32_t j) { return place[static_cast<size_t>(j)]; });
    a.coupling = moved(a.coupling, [](float c) { return c; });
    std::vector<float> sum(n);
    each_row(crew, n, [&](size_t q) { sum[q] = a.sum[static_cast<size_t>(row_at[q])]; });
    a.sum = std::move(sum);
    a.first = std::move(first);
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
    // The rows of each row of the next level, in order, from member_first.
    std::vector<int32_t> members, member_first;
    // The rows lie in colour order, from colour_first: no row of a colour
    // reads another's, so Gauss-Seidel in this order updates each colour at
    // once, on the crew, to the same numbers however the rows are shared.
    std::vector<int32_t> colour_first;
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

    // Per row, its place in colour order; sets colour_first.
    std::vector<int32_t> colour_order()
    {
        int32_t colours = 0;
        const std::vector<int32_t> colour = colour_rows(a, colours);
        return grouped(colour, colours, colour_first);
    }

    // Moves each row, and its of, to its place once the rows were paired:
    // the pairing takes them in their order as made, and took 38 outer
    // iterations against 35 in colour order at 128^3, contrast 10.
    void move_rows(const std::vector<int32_t>& place, Crew& crew)
    {
        renumber(a, place, crew);
        if (of.empty())
            return;
        std::vector<int32_t> moved(of.size());
        for (size_t i = 0; i < of.size(); ++i)
            moved[static_cast<size_t>(place[i])] = of[i];
        of = std::move(moved);
    }

    // Once the next level's rows are moved to next_place.
    void follow(const std::vector<int32_t>& next_place)
    {
        for (int32_t& c : of)
            c = next_place[static_cast<size_t>(c)];
        const std::vector<int32_t> at = grouped(of, static_cast<int64_t>(next_place.size()), member_first);
        members.resize(of.size());
        for (size_t i = 0; i < of.size(); ++i)
            members[static_cast<size_t>(at[i])] = static_cast<int32_t>(i);
    }

    // Row i's entry of inverse. Filled once every level is made: made with
    // each level, among the set-up's scratch arrays, the inverses raised the
    // peak to 72 bytes an element beyond the grid at 256^3, against 63 so.
    float inverse_of(int64_t i) const
    {
        const double d = a.diagonal(i);
        return d == 0.0 ? 0.0f : static_cast<float>(std::min(1.0 / d, double{FLT_MAX}));
    }

    int64_t size() const { return a.size(); }
    int64_t colours() const { return static_cast<int64_t>(colour_first.size()) - 1; }
};

Multilevel::Multilevel(Sparse first, Crew& crew, const std::function<bool()>& interrupt) : crew_(crew)
{
    Watch watch(interrupt);
    if (watch.stop(first.size()))
        return;
    levels_.push_back(std::make_unique<Level>(std::move(first), false));
    std::vector<int32_t> place = levels_.back()->colour_order();
    row_at_.resize(place.size());
    for (size_t i = 0; i < place.size(); ++i)
        row_at_[static_cast<size_t>(place[i])] = static_cast<int32_t>(i);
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
        int64_t count_two = 0;
        {
            // The pairings' arrays go before the rows are moved and the
            // coarse rows made.
            std::vector<double> diagonal(static_cast<size_t>(fine.size()));
            each(0, fine.size(), [&](int64_t i) { diagonal[static_cast<size_t>(i)] = fine.a.diagonal(i); });
            const auto pair_twice = [&](bool join, std::vector<int32_t>& of) {
                int64_t paired = 0;
                const std::vector<int32_t> once = pair_rows(fine.a, diagonal, strength, join, paired);
                const Sparse middle = coarse_rows(fine.a, once, paired, crew);
                if (watch.stop(paired))
                    return false;
                std::vector<double> pair_diagonal(static_cast<size_t>(paired), 0.0);
                for (size_t i = 0; i < once.size(); ++i)
                    pair_diagonal[static_cast<size_t>(once[i])] += diagonal[i];
                const std::vector<int32_t> twice = pair_rows(middle, pair_diagonal, strength, join, count_two);
                of.resize(once.size());
                for (size_t i = 0; i < once.size(); ++i)
                    of[i] = twice[static_cast<size_t>(once[i])];
                return true;
            };
            std::vector<int32_t> of;
            if (!pair_twice(false, of))
                return;
            if (joined_below * static_cast<double>(count_two) > static_cast<double>(fine.size())
                && !pair_twice(true, of))
                return;
            if (count_two > stalled * static_cast<double>(fine.size()))
                break;
            fine.of = std::move(of);
        }
        // Before the next level is made, which then needs no copy.
        fine.move_rows(place, crew);
        Sparse coarse = coarse_rows(fine.a, fine.of, count_two, crew);
        if (watch.stop(count_two))
            return;
        levels_.push_back(std::make_unique<Level>(std::move(coarse), true));
        place = levels_.back()->colour_order();
        fine.follow(place);
    }
    levels_.back()->move_rows(place, crew);
    for (const auto& level : levels_) {
        Level& l = *level;
        l.inverse.resize(static_cast<size_t>(l.size()));
        each(0, l.size(), [&](int64_t i) { l.inverse[static_cast<size_t>(i)] = l.inverse_of(i); });
    }
    scratch_.resize(row_at_.size());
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

// The first level's rows, too, lie in colour order: its right-hand side is
// read from r through row_at_, and its solution formed in z goes back to
// the caller's order at the end.
void Multilevel::apply(const double* r, double* z) const
{
    const int64_t n = levels_.front()->size();
    cycle(0, {r, row_at_.data()}, z, true);
    each(0, n, [&](int64_t i) { scratch_[static_cast<size_t>(i)] = z[i]; });
    each(0, n, [&](int64_t i) { z[row_at_[static_cast<size_t>(i)]] = scratch_[static_cast<size_t>(i)]; });
}

template <class Work>
void Multilevel::each(int64_t begin, int64_t end, Work&& work) const
{
    if (end - begin < shared_rows * crew_.members()) {
        for (int64_t k = begin; k < end; ++k)
            work(k);
        return;
    }
    crew_.ranges(end - begin, [&](int64_t first, int64_t last) {
        for (int64_t k = begin + first; k < begin + last; ++k)
            work(k);
    });
}

// x ~ A^-1 b on a level, from the x given or from 0: Gauss-Seidel forward, the
// correction from the level below, Gauss-Seidel backward, so that the cycle
// of a symmetric A is symmetric. The last level is solved by its factors, or,
// when the levels stalled above that size, by the two sweeps alone. The
// residual is formed in row order, and each coarse row then adds its rows':
// formed as each coarse row's rows came, which lie in every colour, the
// products took a fifth of a solve at 128^3.
void Multilevel::cycle(size_t level, Given b, double* x, bool from_zero) const
{
    const Level& l = *levels_[level];
    const int64_t n = l.size();
    if (level + 1 == levels_.size() && !factors_.empty()) {
        for (int64_t i = 0; i < n; ++i)
            x[i] = b[i];
        solve_factored(factors_, pivots_, n, x);
        return;
    }
    const auto sweep = [&](int64_t first, int64_t end) {
        for (int64_t k = first; k != end; k += first < end ? 1 : -1) {
            const auto c = static_cast<size_t>(first < end ? k : k - 1);
            each(l.colour_first[c], l.colour_first[c + 1],
                 [&](int64_t i) { x[i] += (b[i] - l.a.product(i, x)) * double{l.inverse[static_cast<size_t>(i)]}; });
        }
    };
    if (from_zero) {
        // The first colour's rows read only zeros: their products are 0.
        const int64_t rest = l.colour_first[1];
        each(0, n, [&](int64_t i) { x[i] = i < rest ? b[i] * double{l.inverse[static_cast<size_t>(i)]} : 0.0; });
        sweep(1, l.colours());
    } else {
        sweep(0, l.colours());
    }
    if (level + 1 < levels_.size()) {
        Level& coarse = *levels_[level + 1];
        each(0, n, [&](int64_t i) { scratch_[static_cast<size_t>(i)] = b[i] - l.a.product(i, x); });
        each(0, coarse.size(), [&](int64_t c) {
            double sum = 0.0;
            for (int32_t k = l.member_first[static_cast<size_t>(c)]; k < l.member_first[static_cast<size_t>(c) + 1];
                 ++k)
                sum += scratch_[static_cast<size_t>(l.members[static_cast<size_t>(k)])];
            coarse.b[static_cast<size_t>(c)] = sum;
        });
        visit_twice(level + 1);
        each(0, n, [&](int64_t i) { x[i] += coarse.x[static_cast<size_t>(l.of[static_cast<size_t>(i)])]; });
    }
    sweep(l.colours(), 0);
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
    cycle(level, {l.b.data(), nullptr}, l.x.data(), true);
    if (level + 1 == levels_.size() && !factors_.empty())
        return;
    cycle(level, {l.b.data(), nullptr}, l.x.data(), false);
}

}  // namespace calvox::steady
