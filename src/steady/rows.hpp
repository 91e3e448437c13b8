// The rows of a sparse linear system, as its builders hand them to a solver.
#pragma once

#include <cstdint>
#include <functional>

namespace calvox::steady {

// One row of the system: at most the diagonal and six neighbours on the
// elements; an aggregate of up to eight elements has at most 24 neighbours.
struct Row {
    static constexpr int capacity = 25;
    int64_t column[capacity];
    double value[capacity];
    int count = 0;

    // Adds value at column, merging with an entry already there.
    void add(int64_t col, double v)
    {
        for (int k = 0; k < count; ++k) {
            if (column[k] == col) {
                value[k] += v;
                return;
            }
        }
        column[count] = col;
        value[count++] = v;
    }
};

// The rows this process holds: global numbers first … first + count - 1 of total.
struct Rows {
    int64_t first = 0;
    int64_t count = 0;
    int64_t total = 0;
};

// Fills local row `row` (0 … count - 1); columns are global row numbers.
using RowSource = std::function<void(int64_t row, Row& out)>;

}  // namespace calvox::steady
