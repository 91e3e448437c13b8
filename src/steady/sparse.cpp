/*
 * Coarsens a sparse system by aggregation, in two steps that fit together. pair_rows walks the
 * rows once on the calling thread and gives each an aggregate number from 0 up, with no gaps.
 * coarse_rows takes such a numbering and adds up the rows of each aggregate into one coarse row,
 * each block of the crew filling a Sparse of its own. joined then strings these together in block
 * order, so the rows come out in aggregate order whichever thread made them.
 */
#include "steady/sparse.hpp"

#include <algorithm>
#include <cmath>

namespace calvox::steady {

namespace {

// Appends one array of each part to whole's, freeing the part's as it goes:
// the join's peak is then the parts' and one part's array.
template <class T>
void join(std::vector<T> Sparse::*array, std::vector<Sparse>& parts, Sparse& whole)
{
    size_t total = 0;
    for (const Sparse& part : parts)
        total += (part.*array).size();
    std::vector<T>& to = whole.*array;
    to.reserve(total);
    for (Sparse& part : parts) {
        std::vector<T>& from = part.*array;
        to.insert(to.end(), from.begin(), from.end());
        std::vector<T>().swap(from);
    }
}

}  // namespace

Sparse joined(std::vector<Sparse>& parts)
{
    Sparse whole;
    size_t rows = 0;
    // Counted before the loop below empties each part's first, after which size() would give -1.
    for (const Sparse& part : parts)
        rows += static_cast<size_t>(part.size());
    whole.first.reserve(rows + 1);
    for (Sparse& part : parts) {
        // Each part counts its couplings from 0, so its ends are shifted by those already joined
        // and its leading 0 is skipped: {0, 2, 3} and {0, 4} give {0, 2, 3, 7}.
        const int64_t offset = whole.first.back();
        for (size_t r = 1; r < part.first.size(); ++r)
            whole.first.push_back(offset + part.first[r]);
        std::vector<int64_t>().swap(part.first);
    }
    join(&Sparse::column, parts, whole);
    join(&Sparse::coupling, parts, whole);
    join(&Sparse::sum, parts, whole);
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
    // A copy to advance while placing, as start is still needed for each aggregate's range.
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < of.size(); ++i)
        member[static_cast<size_t>(next[static_cast<size_t>(of[i])]++)] = static_cast<int32_t>(i);
    std::vector<Sparse> parts(static_cast<size_t>(crew.blocks()));
    crew.each([&](int64_t b) {
        Sparse& c = parts[static_cast<size_t>(b)];
        // Neighbouring blocks share their bound, so no row is missed or made twice: 10 rows in 4
        // blocks split at 0, 2, 5, 7 and 10.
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
                    // The search begins at this row's first entry, so that it never adds to an
                    // earlier row of the block. Columns stay in the order they were met, unsorted.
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
    return joined(parts);
}

namespace {

// The best neighbour offered so far; row stays -1 when no score is above 0. On a tie the first
// offered stays.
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

std::vector<int32_t> pair_rows(const Sparse& a, const std::vector<double>& diagonal, double strength, bool join,
                               int64_t& count)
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
            // A zero diagonal is passed over, as the score divides by its root. With couplings of
            // 1 to diagonals of 4 and 100 the scores are 0.5 and 0.1, and the first wins.
            if (v < strength * diagonal[static_cast<size_t>(i)] || root[k] == 0.0)
                return;
            (of[k] < 0 ? free : taken).offer(j, v / root[k]);
        });
        // Only the best taken neighbour is tried: when its aggregate already has three rows, i
        // starts one alone, even if another neighbour's has room.
        if (join && free.row < 0 && taken.row >= 0
            && size[static_cast<size_t>(of[static_cast<size_t>(taken.row)])] < 3) {
            const int32_t joined = of[static_cast<size_t>(taken.row)];
            of[static_cast<size_t>(i)] = joined;
            ++size[static_cast<size_t>(joined)];
            continue;
        }
        // size.size() is the new aggregate's number until the push_back below, so both rows must
        // be marked before it.
        of[static_cast<size_t>(i)] = static_cast<int32_t>(size.size());
        if (free.row >= 0)
            of[static_cast<size_t>(free.row)] = static_cast<int32_t>(size.size());
        size.push_back(free.row >= 0 ? 2 : 1);
    }
    count = static_cast<int64_t>(size.size());
    return of;
}

}  // namespace calvox::steady
