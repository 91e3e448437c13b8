// One explicit time step over a layer of the grid: the arithmetic that solve
// repeats, kept free of Python and of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/face_rows.hpp"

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

struct Step {
    const face_rows::Geometry& geometry;
    const face_rows::Conductances& conductances;
    const Divisors& divisors;
    double dt;
};

// Takes the step for one layer, reading the values at the start of the step
// from `old` and writing the new ones, fixed elements copied, to dst (where
// the layer starts). With measure, returns the sum of |new - old| over the
// layer's updated elements, added up in a way fixed by the grid's shape;
// otherwise returns 0.
double step_layer(const Step& step, const face_rows::LayerValues& old, int64_t layer, double* dst, bool measure);

// How the kernel looks the copied pair tables up: best is in registers where
// they fit (few types) and otherwise by gathers or by one load at a time,
// whichever a measurement at first use finds faster; the others force the
// copied tables and one way, for comparisons.
enum class Lookup { best, gathers, loads };

// The name of the build of step_layer this processor runs: the best of
// x86_64_v4, x86_64_v3 and generic it has, or the one the environment
// variable CALVOX_KERNEL names when the processor runs that one.
const char* kernel_variant();

// The same, built for particular instruction sets.
namespace generic {
double step_layer(const Step& step, const face_rows::LayerValues& old, int64_t layer, double* dst, bool measure,
                  Lookup lookup);
}
namespace x86_64_v3 {
double step_layer(const Step& step, const face_rows::LayerValues& old, int64_t layer, double* dst, bool measure,
                  Lookup lookup);
}
namespace x86_64_v4 {
double step_layer(const Step& step, const face_rows::LayerValues& old, int64_t layer, double* dst, bool measure,
                  Lookup lookup);
}

}  // namespace calvox
