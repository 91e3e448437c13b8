// A sparse linear system solved by a Krylov method around one algebraic
// multigrid V-cycle (HYPRE's BoomerAMG), its rows spread over processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "steady/coarse.hpp"
#include "steady/collective.hpp"
#include "steady/rows.hpp"

namespace calvox::steady {

// Called after each iteration with the count so far and the relative residual
// ||b - Ax|| / ||b||, and once with iteration 0 and the starting residual as
// the multigrid setup begins; returning true stops the solve.
using Progress = std::function<bool(int iteration, double residual)>;

// Asked about every 50 ms while the solve waits for a multigrid setup;
// returning true abandons the solve at once.
using Interrupt = std::function<bool()>;

// A solve has converged when ||b - A x|| <= tol ||b||, or, where rounding
// keeps the residual above that (high conductance contrast), when it is within
// a small multiple of what rounding alone leaves, eps (||A|| ||x|| + ||b||):
// then x is as accurate as double precision allows. ||A|| is the largest
// absolute row sum; the reported residual is ||b - A x|| / ||b||.
struct KrylovSettings {
    double tol;
    int maxiter;
    bool symmetric;  // conjugate gradients, else BiCGSTAB
};

struct KrylovReport {
    int iterations = 0;
    double residual = 0.0;  // of the returned x, recomputed from scratch
    bool converged = false;
    bool stopped = false;  // the progress or interrupt callback asked to stop
};

// Solves A x = rhs, starting from x, for this process's rows; collective over
// the processes, which all take the same decisions. rhs is released once
// handed over. x ends as the last iterate, or empty when the solve was stopped
// during the multigrid setup. interrupt is asked during the setup only when
// this process is alone. Throws std::bad_alloc and std::runtime_error (a
// backend failure).
KrylovReport solve_linear(const Processes& processes, const Rows& range, const RowSource& rows,
                          std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                          const Progress& progress, const Interrupt& interrupt);

// One BoomerAMG V-cycle (the settings solve_linear uses) on the rows of a
// process alone or of several, for a Krylov method of the caller's own. The setup answers
// interrupt as solve_linear's does; ready() is false when it was abandoned.
class VCycle : public CoarseSolver {
public:
    VCycle(int64_t count, const RowSource& rows, const Interrupt& interrupt);
    // The same over the rows of several processes, this one's range; the
    // setup is collective, so none may abandon it.
    VCycle(const Processes& processes, const Rows& range, const RowSource& rows);
    bool ready() const override { return state_ != nullptr; }
    // z = M^-1 r, both of count entries
    void apply(const double* r, double* z) const override;

    struct State;

private:
    std::shared_ptr<const State> state_;
};

// The method solve_linear uses, as reported to users.
const char* method_name(bool symmetric);

// Whether this build has HYPRE and MPI; without them solve_linear and VCycle
// throw std::runtime_error saying so.
bool with_hypre();

// Readies MPI and HYPRE once; shut_down_backend waits for any abandoned
// setup, then finalises what this process initialised (MPI only when nothing
// else had started it).
void start_backend();
void shut_down_backend();

}  // namespace calvox::steady
