// Sparse rows in compressed form, and the coarse rows of a piecewise-constant
// aggregation of them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "steady/crew.hpp"
#include "steady/rows.hpp"

namespace calvox::steady {

// Rows held as their couplings c_ij = -a_ij off the diagonal and their sums
// e_i = sum_j a_ij, the diagonal being e_i + sum_j c_ij. The balance rows'
// couplings are face weights and their sums the weights to held elements,
// so no sum in an aggregation cancels: a stiff inclusion's coarse diagonal,
// formed from its own entries, would lose every digit against its inner
// couplings in single precision. Only a preconditioner reads them, so single
// precision serves: 8 bytes an entry where a double and its column took 12.
struct Sparse {
    std::vector<int64_t> first{0};  // per row, and after the last: its first coupling
    std::vector<int32_t> column;
    std::vector<float> coupling;
    std::vector<float> sum;  // per row

    int64_t size() const { return static_cast<int64_t>(first.size()) - 1; }

    // Calls visit(column, coupling) for the couplings of row i.
    template <class Visit>
    void couplings(int64_t i, Visit&& visit) const
    {
        for (int64_t k = first[static_cast<size_t>(i)]; k < first[static_cast<size_t>(i) + 1]; ++k)
            visit(column[static_cast<size_t>(k)], double{coupling[static_cast<size_t>(k)]});
    }

    // Appends row i as the builders hand it over: the sum of its entries,
    // and the columns but i with their -values as couplings.
    void append(int64_t i, const Row& row)
    {
        double total = 0.0;
        for (int e = 0; e < row.count; ++e) {
            total += row.value[e];
            if (row.column[e] != i) {
                column.push_back(static_cast<int32_t>(row.column[e]));
                coupling.push_back(static_cast<float>(-row.value[e]));
            }
        }
        sum.push_back(static_cast<float>(total));
        first.push_back(static_cast<int64_t>(column.size()));
    }

    double diagonal(int64_t i) const
    {
        double d = sum[static_cast<size_t>(i)];
        couplings(i, [&](int32_t, double c) { d += c; });
        return d;
    }

    // (A x)[i], as the flows through the couplings. Two chains of
    // additions, the couplings taken in turns, so that each addition waits
    // on the one before the last.
    double product(int64_t i, const double* x) const
    {
        const auto row = static_cast<size_t>(i);
        const double own = x[i];
        double flow[2] = {0.0, 0.0};
        size_t k = static_cast<size_t>(first[row]);
        const auto end = static_cast<size_t>(first[row + 1]);
        for (; k + 1 < end; k += 2) {
            flow[0] += double{coupling[k]} * (own - x[column[k]]);
            flow[1] += double{coupling[k + 1]} * (own - x[column[k + 1]]);
        }
        if (k < end)
            flow[0] += double{coupling[k]} * (own - x[column[k]]);
        return double{sum[row]} * own + (flow[0] + flow[1]);
    }
};

// Asked between the set-up's passes, once another 16384 rows were made
// since it last was, whether to give up: stop() latches true. The rows are
// counted across the levels: the interrupt checks the whole grid, and asked
// at each level's first row it took 2 % of a solve.
class Watch {
public:
    explicit Watch(const std::function<bool()>& interrupt) : interrupt_(interrupt) {}
    bool stop(int64_t rows)
    {
        rows_ += rows;
        if (!stopped_ && rows_ >= 16384 && interrupt_) {
            rows_ = 0;
            stopped_ = interrupt_();
        }
        return stopped_;
    }

private:
    const std::function<bool()>& interrupt_;
    int64_t rows_ = 0;
    bool stopped_ = false;
};

// The rows of parts, one part after another, as one; the parts are emptied.
Sparse joined(std::vector<Sparse>& parts);

// The rows P^T A P, where P takes row i to aggregate of[i] of count, made in
// the crew's blocks of rows.
Sparse coarse_rows(const Sparse& a, const std::vector<int32_t>& of, int64_t count, Crew& crew);

// Each row i not yet taken is paired, in order, with a neighbour j not yet
// taken that it leans on, c_ij >= strength * diagonal[i]: of those, the one
// whose coupling is largest beside the square root of j's diagonal, so that
// a weak row beside a stiff one and a weak one pairs with the weak one, and
// a stiff row leans on no weak one. With join, a row whose neighbours it
// leans on are all taken joins the best one's pair as a third. count gets
// the number of aggregates.
std::vector<int32_t> pair_rows(const Sparse& a, const std::vector<double>& diagonal, double strength, bool join,
                               int64_t& count);

}  // namespace calvox::steady
