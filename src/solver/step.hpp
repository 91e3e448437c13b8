// One explicit time step over a range of rows: the arithmetic that solve
// repeats, kept free of Python and of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/stencil.hpp"

namespace calvox {

// The divisors of a step: element lengths and capacities. When a divisor is a
// power of two whose reciprocal is exact, multiplying by the reciprocal gives
// the very same result as dividing, and is much cheaper.
struct Divisors {
    explicit Divisors(const Grid& grid);

    double length[3];
    double inverse_length[3];
    bool lengths_exact;
    const double* rhoc;
    std::vector<double> inverse_rhoc;  // filled only when every rhoc is exact
};

struct StepRows {
    const stencil::Geometry& geometry;
    const stencil::Conductances& conductances;
    const Divisors& divisors;
    double dt;
    const double* src;  // values at the start of the step
    double* dst;        // values after it; fixed elements are copied
};

// Takes the step for rows row_begin … row_end-1. With measure, returns the sum
// of |dst - src| over the updated elements, added row by row in a fixed way so
// that the result depends only on the rows given; otherwise returns 0.
double step_rows(const StepRows& step, int64_t row_begin, int64_t row_end, bool measure);

// The same, built for particular instruction sets.
namespace generic {
double step_rows(const StepRows& step, int64_t row_begin, int64_t row_end, bool measure);
}
namespace x86_64_v3 {
double step_rows(const StepRows& step, int64_t row_begin, int64_t row_end, bool measure);
}
namespace x86_64_v4 {
double step_rows(const StepRows& step, int64_t row_begin, int64_t row_end, bool measure);
}

}  // namespace calvox
