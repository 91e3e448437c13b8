/*
 * Prepares a step's divisors and sends each layer to one build of the kernel. Divisors settles,
 * separately for lengths and capacities, whether the kernel may multiply by reciprocals. The build
 * and the lookup way are each chosen at first use from the processor and the environment, then
 * shared by later calls.
 */
#include "solver/step.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace calvox {

namespace {

bool exact_reciprocal(double divisor)
{
    if (!std::isfinite(divisor) || divisor == 0.0)
        return false;
    int exponent;
    const double inverse = 1.0 / divisor;
    // frexp gives a fraction of magnitude 0.5 only for powers of two: 8 is 0.5 * 2^4 and its
    // inverse 0.5 * 2^-2, while 3 gives 0.75 and fails. The inverse is tested too because a tiny
    // power of two can overflow to infinity.
    return std::fabs(std::frexp(divisor, &exponent)) == 0.5 && std::isfinite(inverse) && inverse != 0.0
           && std::fabs(std::frexp(inverse, &exponent)) == 0.5;
}

using StepLayerFunction = double (*)(const Step&, const face_rows::LayerValues&, int64_t, double*, bool, Lookup);

struct Variant {
    const char* name;
    StepLayerFunction step_layer;
};

// The variants this processor runs, the best first; generic runs everywhere.
std::vector<Variant> runnable_variants()
{
    std::vector<Variant> variants;
#if defined(CALVOX_X86_64_VARIANTS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4"))
        variants.push_back({"x86_64_v4", x86_64_v4::step_layer});
    if (__builtin_cpu_supports("x86-64-v3"))
        variants.push_back({"x86_64_v3", x86_64_v3::step_layer});
#endif
    variants.push_back({"generic", generic::step_layer});
    return variants;
}

// The best variant, or the one CALVOX_KERNEL names if this processor runs it.
Variant chosen_variant()
{
    const std::vector<Variant> variants = runnable_variants();
    const char* asked = std::getenv("CALVOX_KERNEL");
    for (const Variant& variant : variants) {
        if (asked != nullptr && std::strcmp(asked, variant.name) == 0)
            return variant;
    }
    // A name this processor cannot run matches nothing above and ends here as well.
    return variants.front();
}

const Variant& variant()
{
    // Initialised once even when several threads arrive together; changing CALVOX_KERNEL
    // afterwards has no effect.
    static const Variant chosen = chosen_variant();
    return chosen;
}

// CALVOX_LOOKUP names a way to force, for comparisons; anything else is best.
Lookup chosen_lookup()
{
    const char* asked = std::getenv("CALVOX_LOOKUP");
    if (asked != nullptr && std::strcmp(asked, "gathers") == 0)
        return Lookup::gathers;
    if (asked != nullptr && std::strcmp(asked, "loads") == 0)
        return Lookup::loads;
    return Lookup::best;
}

Lookup lookup()
{
    static const Lookup chosen = chosen_lookup();
    return chosen;
}

}  // namespace

// Borrows the grid's rhoc array, which must outlive this object.
Divisors::Divisors(const Grid& grid) : rhoc(grid.rhoc.get())
{
    lengths_exact = true;
    for (int axis = X; axis <= Z; ++axis) {
        length[axis] = grid.length[axis];
        inverse_length[axis] = 1.0 / length[axis];
        // One inexact length makes all three axes divide, as with lengths 1, 2 and 3.
        lengths_exact = lengths_exact && exact_reciprocal(length[axis]);
    }
    bool rhoc_exact = true;
    for (int32_t t = 0; t < grid.ntype; ++t)
        rhoc_exact = rhoc_exact && exact_reciprocal(rhoc[t]);
    // All or nothing: the kernel takes an empty inverse_rhoc as the sign to divide by rhoc.
    if (rhoc_exact) {
        inverse_rhoc.resize(grid.ntype);
        for (int32_t t = 0; t < grid.ntype; ++t)
            inverse_rhoc[t] = 1.0 / rhoc[t];
    }
}

double step_layer(const Step& step, const face_rows::LayerValues& old, int64_t layer, double* dst, bool measure)
{
    // Only the generic build looks conductances up at each face.
    const bool direct = step.conductances.source == face_rows::Conductances::direct;
    return (direct ? generic::step_layer : variant().step_layer)(step, old, layer, dst, measure, lookup());
}

const char* kernel_variant()
{
    // Steps with direct conductances run the generic build whatever this returns.
    return variant().name;
}

}  // namespace calvox
