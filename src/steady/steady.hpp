// The steady state of a grid: the field the explicit scheme settles to, found
// directly by solving the network of face conductances.
#pragma once

#include <string>

#include "grid/grid.hpp"
#include "steady/collective.hpp"
#include "steady/faces.hpp"
#include "steady/linear.hpp"

namespace calvox::steady {

// How the balance rows are solved: assembled for BoomerAMG, or applied by a
// stencil with a multigrid of its own (or BoomerAMG: stencil_hypre) on
// pieces of 2x2x2 boxes, which needs about a quarter of the memory and, for a
// whole grid on one process, neither HYPRE nor MPI; over slabs the pieces'
// rows go to BoomerAMG across the processes. Automatic takes the stencil.
enum class Method { automatic, assembled, stencil, stencil_hypre };

struct Options {
    double tol = 1e-10;
    Method method = Method::automatic;
    int maxiter = 1000;
    // Added to the upper-side value across each periodic seam of an axis: a
    // macroscopic gradient on a periodic cell. Zero for the plain steady state.
    double jump[3] = {0.0, 0.0, 0.0};
};

// The part of a whole grid that a process holds, and the processes that hold
// the rest. The default is a whole grid on one process.
struct Slab {
    Processes processes;
    SlabLayout layout;
};

enum class Outcome { ok, refused, not_converged, interrupted, no_memory, backend_failure };

struct Result {
    Outcome outcome = Outcome::ok;
    std::string message;  // why, when refused or failed
    KrylovReport krylov;
    bool symmetric = true;
    const char* backend = "";  // the method used, as reported to users
};

// Writes the steady state into val, or changes nothing when the outcome is not
// ok. Updated elements that no fixed element reaches settle to their part's
// capacity-weighted mean. Collective over the slab's processes: each writes
// its own layers, its ghost layers holding the neighbours' current types,
// coefficients and values; all get the same outcome.
Result steady_state(Grid& grid, const Slab& slab, const Options& options, const Progress& progress,
                    const Interrupt& interrupt);

// Sums of face flows (conductance times value difference, positive along the
// axis) over a grid in balance.
struct FlowSums {
    // Over every face of each axis; with halve_ends, faces of the other axes
    // that lie in the first or last layer along `axis` count half (held end
    // layers lie half inside the span between their centres).
    double face_sum[3];
    // Over the faces between layers 0 and 1, and n-2 and n-1, along axis.
    double first_cut;
    double last_cut;
};

// False, with nothing summed, when a type lies outside the tables. Over the
// own layers of a slab: the faces below the first own layer are the lower
// slab's to count.
bool flow_sums(const Grid& grid, const SlabLayout& slab, int axis, bool halve_ends, const double (&jump)[3],
               FlowSums& sums);

}  // namespace calvox::steady
