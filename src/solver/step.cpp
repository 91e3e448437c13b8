/*
 * Prepares the divisors of a step and passes each layer to the kernel build that suits the CPU and
 * the source of the conductances. Divisors records where multiplying by a reciprocal gives the
 * same bits as dividing.
 */
#include "solver/step.hpp"

#include <cmath>

namespace calvox {

namespace {

// True only for powers of two, of either sign, whose inverse is also a finite, nonzero power of
// two. frexp gives 0.25 the fraction 0.5, so it passes; 0.1 gives 0.8 and fails.
bool exact_reciprocal(double divisor)
{
    if (!std::isfinite(divisor) || divisor == 0.0)
        return false;
    int exponent;
    const double inverse = 1.0 / divisor;
    return std::fabs(std::frexp(divisor, &exponent)) == 0.5 && std::isfinite(inverse) && inverse != 0.0
           && std::fabs(std::frexp(inverse, &exponent)) == 0.5;
}

using StepLayerFunction = double (*)(const Step&, const stencil::LayerValues&, int64_t, double*, bool);

StepLayerFunction best_step_layer()
{
#if defined(CALVOX_X86_64_VARIANTS)
    // The widest set is tested first, since a CPU with v4 also supports v3.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4"))
        return x86_64_v4::step_layer;
    if (__builtin_cpu_supports("x86-64-v3"))
        return x86_64_v3::step_layer;
#endif
    return generic::step_layer;
}

}  // namespace

Divisors::Divisors(const Grid& grid) : rhoc(grid.rhoc.get())
{
    lengths_exact = true;
    for (int axis = X; axis <= Z; ++axis) {
        length[axis] = grid.length[axis];
        inverse_length[axis] = 1.0 / length[axis];
        lengths_exact = lengths_exact && exact_reciprocal(length[axis]);
    }
    bool rhoc_exact = true;
    for (int32_t t = 0; t < grid.ntype; ++t)
        rhoc_exact = rhoc_exact && exact_reciprocal(rhoc[t]);
    // One inexact entry leaves inverse_rhoc empty for all types.
    if (rhoc_exact) {
        inverse_rhoc.resize(grid.ntype);
        for (int32_t t = 0; t < grid.ntype; ++t)
            inverse_rhoc[t] = 1.0 / rhoc[t];
    }
}

double step_layer(const Step& step, const stencil::LayerValues& old, int64_t layer, double* dst, bool measure)
{
    // Chosen on the first call and kept; initialisation of a local static is thread-safe.
    static const StepLayerFunction best = best_step_layer();
    // Only the generic build looks conductances up at each face.
    const bool direct = step.conductances.source == stencil::Conductances::direct;
    return (direct ? generic::step_layer : best)(step, old, layer, dst, measure);
}

}  // namespace calvox
