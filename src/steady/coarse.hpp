// What the stencil method's correction solves the aggregates' rows with.
#pragma once

namespace calvox::steady {

// An approximate inverse of a process's rows, set up once.
class CoarseSolver {
public:
    virtual ~CoarseSolver() = default;
    // False when the setup was abandoned at the caller's interrupt.
    virtual bool ready() const = 0;
    // z = M^-1 r
    virtual void apply(const double* r, double* z) const = 0;
};

}  // namespace calvox::steady
