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

constexpr int64_t exponent_none = std::numeric_limits<int64_t>::min();
constexpr int64_t exponent_infinite = std::numeric_limits<int64_t>::max();

// A power of two that brings numbers of binary exponent `exponent` near 1,
// itself representable: exponents beyond the normal range are clamped.
inline double power_of_two_below(int64_t exponent)
{
    return std::ldexp(1.0, static_cast<int>(-std::clamp<int64_t>(exponent, -1022, 1023)));
}

// The norm from squares, the plain sum of the squares of all entries; only
// when that would have under- or overflowed, exponent() gives the largest
// binary exponent of their magnitudes (none when all are 0, infinite when one
// is) and scaled(scale) the sum of the squares of the entries times scale.
template <class Exponent, class Scaled>
double euclidean_norm_of(double squares, const Exponent& exponent, const Scaled& scaled)
{
    if (std::isnan(squares) || (std::isfinite(squares) && squares >= least_trusted_squares))
        return std::sqrt(squares);
    const int64_t e = exponent();
    if (e == exponent_none || e == exponent_infinite)
        return e == exponent_none ? 0.0 : std::numeric_limits<double>::infinity();
    const double scale = power_of_two_below(e);
    return std::sqrt(scaled(scale)) / scale;
}

// The binary exponent of the largest magnitude among v's n entries, as
// euclidean_norm_of takes it.
inline int64_t largest_exponent(const double* v, int64_t n)
{
    double biggest = 0.0;
    for (int64_t k = 0; k < n; ++k)
        biggest = std::max(biggest, std::abs(v[k]));
    return biggest == 0.0 ? exponent_none : std::isinf(biggest) ? exponent_infinite : int64_t{std::ilogb(biggest)};
}

// The sum of the squares of v's n entries times scale.
inline double scaled_squares(const double* v, int64_t n, double scale)
{
    double sum = 0.0;
    for (int64_t k = 0; k < n; ++k)
        sum += (v[k] * scale) * (v[k] * scale);
    return sum;
}

// The norm of the n local entries of v on each process. total(double) sums a
// number over the processes, largest(int64_t) takes the largest; every
// process makes the same calls.
template <class Total, class Largest>
double euclidean_norm(const double* v, int64_t n, const Total& total, const Largest& largest)
{
    return euclidean_norm_of(
        total(scaled_squares(v, n, 1.0)), [&] { return largest(largest_exponent(v, n)); },
        [&](double scale) { return total(scaled_squares(v, n, scale)); });
}

}  // namespace calvox::steady
