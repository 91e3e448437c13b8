#include "steady/sparse.hpp"

#include <algorithm>
#include <cmath>

namespace calvox::steady {

Sparse coarse_rows(const Sparse& a, const std::vector<int32_t>& of, int64_t count, Watch& watch)
{
    // The rows of each aggregate, by a counting sort.
    std::vector<int64_t> start(static_cast<size_t>(count) + 1, 0);
    for (const int32_t c : of)
        ++start[static_cast<size_t>(c) + 1];
    for (size_t c = 1; c < start.size(); ++c)
        start[c] += start[c - 1];
    std::vector<int32_t> member(of.size());
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < of.size(); ++i)
        member[static_cast<size_t>(next[static_cast<size_t>(of[i])]++)] = static_cast<int32_t>(i);
    Sparse c;
    c.first.reserve(static_cast<size_t>(count) + 1);
    c.sum.reserve(static_cast<size_t>(count));
    std::vector<int64_t> at(static_cast<size_t>(count), -1);  // a column's entry in the row being made
    for (int64_t row = 0; row < count; ++row) {
        if (watch.stop())
            return {};
        const auto row_begin = static_cast<int64_t>(c.column.size());
        double sum = 0.0;
        for (int64_t m = start[static_cast<size_t>(row)]; m < start[static_cast<size_t>(row) + 1]; ++m) {
            const int32_t i = member[static_cast<size_t>(m)];
            sum += a.sum[static_cast<size_t>(i)];
            // Couplings within the aggregate leave its rows' sums as they were.
            a.couplings(i, [&](int32_t j, double v) {
                const int32_t column = of[static_cast<size_t>(j)];
                if (column == row)
                    return;
                int64_t& entry = at[static_cast<size_t>(column)];
                if (entry < row_begin) {
                    entry = static_cast<int64_t>(c.column.size());
                    c.column.push_back(column);
                    c.coupling.push_back(static_cast<float>(v));
                } else {
                    c.coupling[static_cast<size_t>(entry)] += static_cast<float>(v);
                }
            });
        }
        c.sum.push_back(static_cast<float>(sum));
        c.first.push_back(static_cast<int64_t>(c.column.size()));
    }
    return c;
}

namespace {

struct Candidate {
    int32_t row = -1;
    double score = 0.0;

    void offer(int32_t j, double s)
    {
        if (s > score) {
            score = s;
            row = j;
        }
    }
};

}  // namespace

std::vector<int32_t> pair_rows(const Sparse& a, const std::vector<double>& diagonal, double strength, int64_t& count)
{
    const auto n = static_cast<size_t>(a.size());
    std::vector<double> root(n);
    for (size_t i = 0; i < n; ++i)
        root[i] = std::sqrt(diagonal[i]);
    std::vector<int32_t> of(n, -1);
    std::vector<int32_t> size;  // of each aggregate
    for (int64_t i = 0; i < a.size(); ++i) {
        if (of[static_cast<size_t>(i)] >= 0)
            continue;
        // The best neighbour i leans on among those not yet taken, and among
        // those taken.
        Candidate free, taken;
        a.couplings(i, [&](int32_t j, double v) {
            const auto k = static_cast<size_t>(j);
            if (v < strength * diagonal[static_cast<size_t>(i)] || root[k] == 0.0)
                return;
            (of[k] < 0 ? free : taken).offer(j, v / root[k]);
        });
        if (free.row < 0 && taken.row >= 0 && size[static_cast<size_t>(of[static_cast<size_t>(taken.row)])] < 3) {
            const int32_t joined = of[static_cast<size_t>(taken.row)];
            of[static_cast<size_t>(i)] = joined;
            ++size[static_cast<size_t>(joined)];
            continue;
        }
        of[static_cast<size_t>(i)] = static_cast<int32_t>(size.size());
        if (free.row >= 0)
            of[static_cast<size_t>(free.row)] = static_cast<int32_t>(size.size());
        size.push_back(free.row >= 0 ? 2 : 1);
    }
    count = static_cast<int64_t>(size.size());
    return of;
}

}  // namespace calvox::steady
