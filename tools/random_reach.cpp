// Enumerates every value the random placements can draw, for the reach rules
// of src/edit/random.cpp: the extremes of the cosine and sine draws of the
// Gaussian placement over every pair of step values, and which coordinates a
// uniform draw can give on an axis of n elements.
//
// Build and run from the top of the tree (a few minutes on one core); the
// flags must be those of the module, so that every rounding is the same:
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc tools/random_reach.cpp src/edit/random.cpp \
//       src/edit/point.cpp src/grid/grid.cpp src/platform/limits.cpp -o build/random_reach && build/random_reach
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "edit/random.hpp"

namespace {

constexpr int32_t largest_step = 2147483646;  // step values run over 1 ... 2^31 - 2

struct Extremes {
    float low = INFINITY, high = -INFINITY;
    int32_t low_b = 0, high_b = 0;

    void take(float value, int32_t b)
    {
        if (value < low)
            low = value, low_b = b;
        if (value > high)
            high = value, high_b = b;
    }
    void print(const char* name) const
    {
        std::printf("%s draws: lowest %.9g (%a) at b = %d, highest %.9g (%a) at b = %d\n", name, low, low, low_b,
                    high, high, high_b);
    }
};

void gaussian_extremes()
{
    Extremes cosine, sine;
    for (int32_t b = 1; b <= largest_step; ++b) {
        const calvox::GaussPair pair = calvox::gauss_pair(b, calvox::park_miller_step(b));
        cosine.take(pair.cosine, b);
        sine.take(pair.sine, b);
    }
    cosine.print("cosine");
    sine.print("sine");
}

// For one axis length: how many of the coordinates 0 ... n-1 some step value
// gives, and the first one none gives.
struct Axis {
    int32_t n;
    int64_t previous = -1;
    int64_t reached = 0;
    int64_t first_missing = -1;

    void take(float u)
    {
        const int64_t c = static_cast<int64_t>(u * static_cast<float>(n));
        if (c == previous)
            return;
        if (c > previous + 1 && first_missing < 0)
            first_missing = previous + 1;
        reached += c < n;
        previous = c;
    }
};

void uniform_coordinates()
{
    std::vector<Axis> axes;
    for (int32_t n : {1, 2, 3, 7, 100, 1000, 65536, 8388607, 8388608, 8388609, 16777217, 16777218, 16777219, 33554431,
                      33554433, 402653184, 1000000000, 2147483647})
        axes.push_back({n});
    for (int32_t n = (1 << 24) - 64; n <= 1 << 24; ++n)
        axes.push_back({n});
    // The unit value only grows with the step value, so each axis sees its
    // coordinates in order and a skipped one is never drawn.
    float previous = 0.0f;
    double widest_gap = 0.0;
    int64_t distinct = 0;
    for (int32_t r = 1; r <= largest_step; ++r) {
        const float u = calvox::unit_float(r);
        if (u == previous)
            continue;
        if (distinct > 0)
            widest_gap = std::fmax(widest_gap, static_cast<double>(u) - previous);
        previous = u;
        ++distinct;
        for (Axis& axis : axes)
            axis.take(u);
    }
    std::printf("%lld distinct unit values; widest gap between neighbours %a (x 2^24 = %.9g)\n",
                static_cast<long long>(distinct), widest_gap, std::ldexp(widest_gap, 24));
    bool all_up_to_2_24 = true;
    for (const Axis& axis : axes) {
        if (axis.n <= 1 << 24)
            all_up_to_2_24 = all_up_to_2_24 && axis.reached == axis.n;
        if (axis.n < (1 << 24) - 64 || axis.n > 1 << 24)
            std::printf("n = %d: %lld of %d coordinates drawn, first missing %lld\n", axis.n,
                        static_cast<long long>(axis.reached), axis.n, static_cast<long long>(axis.first_missing));
    }
    std::printf("every coordinate drawn on every axis of up to 2^24 elements tried: %s\n",
                all_up_to_2_24 ? "yes" : "NO");
}

}  // namespace

int main()
{
    uniform_coordinates();
    gaussian_extremes();
}
