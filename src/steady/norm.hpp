// The Euclidean norm of a vector spread over processes, free of underflow and
// overflow at any scale of its entries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace calvox::steady {

// A sum of squares at least this large lost nothing that matters to underflow
// (each square loses below 2^-1074), and a finite one did not overflow.
constexpr double least_trusted_squares = 0x1p-900;

// A power of two that brings numbers of binary exponent `exponent` near 1,
// itself representable: exponents beyond the normal range are clamped.
inline double power_of_two_below(int64_t exponent)
{
    return std::ldexp(1.0, static_cast<int>(-std::clamp<int64_t>(exponent, -1022, 1023)));
}

// The norm of the n local entries of v on each process. total(double) sums a
// number over the processes, largest(int64_t) takes the largest; every
// process makes the same calls. The squares are summed as they are, and again
// scaled by a power of two only when they would under- or overflow.
template <class Total, class Largest>
double euclidean_norm(const double* v, int64_t n, const Total& total, const Largest& largest)
{
    double squares = 0.0;
    for (int64_t k = 0; k < n; ++k)
        squares += v[k] * v[k];
    squares = total(squares);
    if (std::isnan(squares) || (std::isfinite(squares) && squares >= least_trusted_squares))
        return std::sqrt(squares);
    double biggest = 0.0;
    for (int64_t k = 0; k < n; ++k)
        biggest = std::max(biggest, std::abs(v[k]));
    constexpr int64_t none = std::numeric_limits<int64_t>::min(), infinite = std::numeric_limits<int64_t>::max();
    const int64_t exponent =
        largest(biggest == 0.0 ? none : std::isinf(biggest) ? infinite : int64_t{std::ilogb(biggest)});
    if (exponent == none || exponent == infinite)
        return exponent == none ? 0.0 : std::numeric_limits<double>::infinity();
    const double scale = power_of_two_below(exponent);
    double scaled = 0.0;
    for (int64_t k = 0; k < n; ++k)
        scaled += (v[k] * scale) * (v[k] * scale);
    return std::sqrt(total(scaled)) / scale;
}

}  // namespace calvox::steady
