#include "steady/sparse.hpp"

#include <algorithm>
#include <cmath>

namespace calvox::steady {

namespace {

// Copies one array of each part into place in whole's, from the part's entry
// at[b], and frees the part's: the join's peak is the parts and one array.
template <class T>
void join(std::vector<T> Sparse::*array, std::vector<Sparse>& parts, const std::vector<int64_t>& at, Sparse& whole,
          Crew& crew)
{
    std::vector<T>& to = whole.*array;
    to.resize(static_cast<size_t>(at.back()));
    crew.each([&](int64_t b) {
        std::vector<T>& from = parts[static_cast<size_t>(b)].*array;
        std::copy(from.begin(), from.end(), to.begin() + at[static_cast<size_t>(b)]);
        std::vector<T>().swap(from);
    });
}

}  // namespace

Sparse joined(std::vector<Sparse>& parts, Crew& crew)
{
    std::vector<int64_t> row_at(parts.size() + 1, 0), entry_at(parts.size() + 1, 0);
    for (size_t p = 0; p < parts.size(); ++p) {
        row_at[p + 1] = row_at[p] + parts[p].size();
        entry_at[p + 1] = entry_at[p] + static_cast<int64_t>(parts[p].column.size());
    }
    Sparse whole;
    join(&Sparse::column, parts, entry_at, whole, crew);
    join(&Sparse::coupling, parts, entry_at, whole, crew);
    join(&Sparse::sum, parts, row_at, whole, crew);
    whole.first.resize(static_cast<size_t>(row_at.back()) + 1);
    crew.each([&](int64_t b) {
        std::vector<int64_t>& first = parts[static_cast<size_t>(b)].first;
        for (size_t r = 0; r + 1 < first.size(); ++r)
            whole.first[static_cast<size_t>(row_at[static_cast<size_t>(b)]) + r] =
                entry_at[static_cast<size_t>(b)] + first[r];
        std::vector<int64_t>().swap(first);
    });
    whole.first.back() = entry_at.back();
    return whole;
}

Sparse coarse_rows(const Sparse& a, const std::vector<int32_t>& of, int64_t count, Crew& crew)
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
    std::vector<Sparse> parts(static_cast<size_t>(crew.blocks()));
    crew.each([&](int64_t b) {
        Sparse& c = parts[static_cast<size_t>(b)];
        for (int64_t row = count * b / crew.blocks(); row < count * (b + 1) / crew.blocks(); ++row) {
            const size_t row_begin = c.column.size();
            double sum = 0.0;
            for (int64_t m = start[static_cast<size_t>(row)]; m < start[static_cast<size_t>(row) + 1]; ++m) {
                const int32_t i = member[static_cast<size_t>(m)];
                sum += a.sum[static_cast<size_t>(i)];
                // Couplings within the aggregate leave its rows' sums as they
                // were. A row has a few dozen entries: searching them costs
                // less than a map of the columns for each part.
                a.couplings(i, [&](int32_t j, double v) {
                    const int32_t column = of[static_cast<size_t>(j)];
                    if (column == row)
                        return;
                    size_t entry = row_begin;
                    while (entry < c.column.size() && c.column[entry] != column)
                        ++entry;
                    if (entry == c.column.size()) {
                        c.column.push_back(column);
                        c.coupling.push_back(static_cast<float>(v));
                    } else {
                        c.coupling[entry] += static_cast<float>(v);
                    }
                });
            }
            c.sum.push_back(static_cast<float>(sum));
            c.first.push_back(static_cast<int64_t>(c.column.size()));
        }
    });
    return joined(parts, crew);
}

std::vector<int32_t> pair_rows(const Sparse& a, const std::vector<double>& diagonal, double strength, int64_t& count)
{
    const auto n = static_cast<size_t>(a.size());
    std::vector<double> root(n);
    for (size_t i = 0; i < n; ++i)
        root[i] = std::sqrt(diagonal[i]);
    std::vector<int32_t> of(n, -1);
    int32_t next = 0;
    for (int64_t i = 0; i < a.size(); ++i) {
        if (of[static_cast<size_t>(i)] >= 0)
            continue;
        int32_t partner = -1;
        double best = 0.0;
        a.couplings(i, [&](int32_t j, double v) {
            const auto k = static_cast<size_t>(j);
            if (of[k] >= 0 || v < strength * diagonal[static_cast<size_t>(i)] || root[k] == 0.0)
                return;
            if (const double score = v / root[k]; score > best) {
                best = score;
                partner = j;
            }
        });
        of[static_cast<size_t>(i)] = next;
        if (partner >= 0)
            of[static_cast<size_t>(partner)] = next;
        ++next;
    }
    count = next;
    return of;
}

}  // namespace calvox::steady
