// The assembled method in a build without HYPRE and MPI: it says what is
// missing and how to get it.
#include <stdexcept>

#include "steady/linear.hpp"
#include "steady/missing.hpp"

namespace calvox::steady {

// Always throws, with what at the head of the message, so solve_linear, which must return a
// report, never runs off its end.
void missing_hypre(const std::string& what)
{
    throw std::runtime_error(what +
                             " needs HYPRE and MPI, which this build of calvoxkit was made without: install them "
                             "(Debian: apt-get install libhypre-dev libopenmpi-dev openmpi-bin) and build calvoxkit "
                             "again with its mpi extra (pip install --no-binary mpi4py '.[mpi]' in its checkout)");
}

bool with_hypre()
{
    return false;
}

KrylovReport solve_linear(const Processes&, const Rows&, const RowSource&, std::vector<double>, std::vector<double>&,
                          const KrylovSettings&, const Progress&, const Interrupt&)
{
    missing_hypre("the assembled method");
}

// Empty but complete: both constructors below throw, so there is never anything to hold.
struct VCycle::State {};

VCycle::VCycle(int64_t, const RowSource&, const Interrupt&)
{
    missing_hypre("the stencil-hypre method");
}

VCycle::VCycle(const Processes&, const Rows&, const RowSource&)
{
    missing_hypre("the stencil method across processes");
}

// Never reached, since no VCycle can finish construction; the empty body only satisfies the
// linker.
void VCycle::apply(const double*, double*) const {}

const char* method_name(bool symmetric)
{
    return symmetric ? "hypre-boomeramg-pcg" : "hypre-boomeramg-bicgstab";
}

// With no library to start or stop, this and shut_down_backend do nothing instead of throwing, so
// calling them is harmless here.
void start_backend() {}

void shut_down_backend() {}

}  // namespace calvox::steady
