#include "steady/linear.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>
#include <malloc.h>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "steady/communicator.hpp"
#include "steady/krylov.hpp"
#include "steady/norm.hpp"

namespace calvox::steady {

namespace {

// SuperLU_DIST, which HYPRE loads, turns malloc's mmap off as it loads: no
// freed block then went back to the system, the whole process long, and the
// scratch arrays a setup freed stayed resident through the solve (the
// stencil method's peak at 256^3, contrast 1e6: 73 bytes an element beyond
// the grid, 65 with mmap on). Nothing here calls SuperLU, so glibc's default
// comes back until HYPRE starts.
[[maybe_unused]] const bool mmap_restored = mallopt(M_MMAP_MAX, 65536) == 1;

bool started = false;
bool we_started_mpi = false;
// MPI may be called from any thread, even while Python code uses it.
bool setup_on_worker = false;

constexpr auto poll_interval = std::chrono::milliseconds(50);

void check(HYPRE_Int error, const char* what)
{
    if (error == 0)
        return;
    HYPRE_ClearAllErrors();
    if (error & HYPRE_ERROR_MEMORY)
        throw std::bad_alloc();
    throw std::runtime_error(what);
}

// The matrix is written straight into HYPRE's compressed rows: assembling
// through its IJ interface would hold a second copy of every row at the peak.
// Columns of other processes' rows go to the off-process block, numbered in
// the order of their global rows as HYPRE's column map wants.
class Matrix {
public:
    Matrix(MPI_Comm comm, const Rows& range, const RowSource& rows)
    {
        Row row;
        int64_t inside = 0;
        std::vector<HYPRE_BigInt> outside;
        for (int64_t r = 0; r < range.count; ++r) {
            row.count = 0;
            rows(r, row);
            for (int e = 0; e < row.count; ++e) {
                if (owns(range, row.column[e]))
                    ++inside;
                else
                    outside.push_back(static_cast<HYPRE_BigInt>(row.column[e]));
            }
        }
        const int64_t outside_nonzeros = static_cast<int64_t>(outside.size());
        std::sort(outside.begin(), outside.end());
        outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
        if (inside > std::numeric_limits<HYPRE_Int>::max() || range.total > std::numeric_limits<HYPRE_BigInt>::max())
            throw std::runtime_error("too many unknowns for the solver's 32-bit indices");
        HYPRE_BigInt starts[2] = {static_cast<HYPRE_BigInt>(range.first),
                                  static_cast<HYPRE_BigInt>(range.first + range.count)};
        const auto total = static_cast<HYPRE_BigInt>(range.total);
        matrix_ = hypre_ParCSRMatrixCreate(comm, total, total, starts, starts, static_cast<HYPRE_Int>(outside.size()),
                                           static_cast<HYPRE_Int>(inside), static_cast<HYPRE_Int>(outside_nonzeros));
        if (matrix_ == nullptr)
            throw std::bad_alloc();
        check(hypre_ParCSRMatrixInitialize(matrix_), "matrix initialise");
        HYPRE_BigInt* column_map = hypre_ParCSRMatrixColMapOffd(matrix_);
        if (!outside.empty() && column_map == nullptr)
            throw std::bad_alloc();
        std::copy(outside.begin(), outside.end(), column_map);
        fill(range, rows, outside);
        check(hypre_ParCSRMatrixSetNumNonzeros(matrix_), "matrix count");
        check(hypre_MatvecCommPkgCreate(matrix_), "matrix communication");
    }
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    ~Matrix() { hypre_ParCSRMatrixDestroy(matrix_); }

    HYPRE_ParCSRMatrix get() const { return reinterpret_cast<HYPRE_ParCSRMatrix>(matrix_); }

    // The largest absolute row sum, over all processes.
    double norm() const
    {
        double largest = 0.0;
        check(hypre_ParCSRMatrixInfNorm(matrix_, &largest), "matrix norm");
        return largest;
    }

private:
    static bool owns(const Rows& range, int64_t column)
    {
        return column >= range.first && column < range.first + range.count;
    }

    void fill(const Rows& range, const RowSource& rows, const std::vector<HYPRE_BigInt>& column_map)
    {
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(matrix_);
        hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(matrix_);
        HYPRE_Int *diag_first = hypre_CSRMatrixI(diag), *diag_column = hypre_CSRMatrixJ(diag);
        HYPRE_Int *offd_first = hypre_CSRMatrixI(offd), *offd_column = hypre_CSRMatrixJ(offd);
        double *diag_value = hypre_CSRMatrixData(diag), *offd_value = hypre_CSRMatrixData(offd);
        HYPRE_Int k = 0, m = 0;
        Row row;
        for (int64_t r = 0; r < range.count; ++r) {
            diag_first[r] = k;
            offd_first[r] = m;
            row.count = 0;
            rows(r, row);  // the diagonal comes first, as the smoothers expect
            for (int e = 0; e < row.count; ++e) {
                if (owns(range, row.column[e])) {
                    diag_column[k] = static_cast<HYPRE_Int>(row.column[e] - range.first);
                    diag_value[k++] = row.value[e];
                } else {
                    const auto at = std::lower_bound(column_map.begin(), column_map.end(), row.column[e]);
                    offd_column[m] = static_cast<HYPRE_Int>(at - column_map.begin());
                    offd_value[m++] = row.value[e];
                }
            }
        }
        diag_first[range.count] = k;
        offd_first[range.count] = m;
        hypre_CSRMatrixSetRownnz(diag);
        hypre_CSRMatrixSetRownnz(offd);
    }

    hypre_ParCSRMatrix* matrix_ = nullptr;
};

class Vector {
public:
    Vector(MPI_Comm comm, const Rows& range) : n_(range.count)
    {
        const auto first = static_cast<HYPRE_BigInt>(range.first);
        check(HYPRE_IJVectorCreate(comm, first, first + static_cast<HYPRE_BigInt>(range.count) - 1, &ij_),
              "vector create");
        check(HYPRE_IJVectorSetObjectType(ij_, HYPRE_PARCSR), "vector type");
        check(HYPRE_IJVectorInitialize(ij_), "vector initialise");
        check(HYPRE_IJVectorAssemble(ij_), "vector assemble");
        check(HYPRE_IJVectorGetObject(ij_, reinterpret_cast<void**>(&par_)), "vector object");
    }
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() { HYPRE_IJVectorDestroy(ij_); }

    operator HYPRE_ParVector() const { return par_; }

    double* data() const { return hypre_VectorData(hypre_ParVectorLocalVector(par_)); }
    int64_t size() const { return n_; }
    void assign(const std::vector<double>& v) const { std::copy(v.begin(), v.begin() + n_, data()); }
    void read(std::vector<double>& v) const { std::copy(data(), data() + n_, v.begin()); }

private:
    int64_t n_;
    HYPRE_IJVector ij_ = nullptr;
    HYPRE_ParVector par_ = nullptr;
};

// Everything HYPRE made before the multigrid setup. An abandoned setup keeps
// it alive and frees it on its own thread when done, so HYPRE is called from
// one thread at a time, and nothing here points into the grid or Python.
struct System {
    Matrix a;
    Vector b;
    Vector x;
    Vector r;

    System(MPI_Comm comm, const Rows& range, const RowSource& rows)
        : a(comm, range, rows), b(comm, range), x(comm, range), r(comm, range)
    {
    }
};

// Setups still running, some perhaps abandoned by an interrupted call. HYPRE
// keeps global state, so nothing else may call it until they have finished.
class Setups {
public:
    void begin()
    {
        const std::lock_guard lock(mutex_);
        ++running_;
    }

    void end()
    {
        {
            const std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }

    // Waits until no setup runs; false when interrupted first. interrupt may
    // be empty, and is asked without the lock held.
    bool wait_idle(const Interrupt& interrupt)
    {
        std::unique_lock lock(mutex_);
        while (!idle_.wait_for(lock, poll_interval, [this] { return running_ == 0; })) {
            lock.unlock();
            if (interrupt && interrupt())
                return false;
            lock.lock();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Never destroyed: a detached setup may still be running while the process
// exits.
Setups& setups()
{
    static Setups* const instance = new Setups;
    return *instance;
}

double dot(HYPRE_ParVector a, HYPRE_ParVector b)
{
    double d;
    HYPRE_ParVectorInnerProd(a, b, &d);
    return d;
}

double norm(const Processes& processes, const Vector& v)
{
    const auto total = [&](double local) {
        std::vector<double> sum{local};
        processes.sum(sum);
        return sum[0];
    };
    const auto largest = [&](int64_t local) {
        const std::vector<int64_t> all = processes.concatenate({local});
        return *std::max_element(all.begin(), all.end());
    };
    return euclidean_norm(v.data(), v.size(), total, largest);
}

// One V-cycle of BoomerAMG, set up once for the matrix. The settings keep the
// iteration count flat at high contrast while holding the hierarchy small:
// HMIS coarsening with aggressive coarsening on the first level, extended+i
// interpolation truncated to four entries a row.
class Multigrid {
public:
    explicit Multigrid(std::shared_ptr<const System> system) : system_(std::move(system))
    {
        check(HYPRE_BoomerAMGCreate(&solver_), "multigrid create");
        HYPRE_BoomerAMGSetPrintLevel(solver_, 0);
        HYPRE_BoomerAMGSetMaxIter(solver_, 1);
        HYPRE_BoomerAMGSetTol(solver_, 0.0);
        HYPRE_BoomerAMGSetCoarsenType(solver_, 10);
        HYPRE_BoomerAMGSetInterpType(solver_, 6);
        HYPRE_BoomerAMGSetPMaxElmts(solver_, 4);
        HYPRE_BoomerAMGSetAggNumLevels(solver_, 1);
        HYPRE_BoomerAMGSetStrongThreshold(solver_, 0.25);
        HYPRE_BoomerAMGSetRelaxType(solver_, 8);
        check(HYPRE_BoomerAMGSetup(solver_, system_->a.get(), system_->b, system_->x), "multigrid setup");
    }
    Multigrid(const Multigrid&) = delete;
    Multigrid& operator=(const Multigrid&) = delete;
    ~Multigrid() { HYPRE_BoomerAMGDestroy(solver_); }

    // z = M^-1 r
    void apply(const Vector& r, const Vector& z) const
    {
        HYPRE_ParVectorSetConstantValues(z, 0.0);
        HYPRE_BoomerAMGSolve(solver_, system_->a.get(), r, z);
        HYPRE_ClearAllErrors();  // a V-cycle's "not converged" is expected
    }

private:
    std::shared_ptr<const System> system_;  // outlives the solver, which points into it
    HYPRE_Solver solver_ = nullptr;
};

using SetupResult = std::promise<std::shared_ptr<const Multigrid>>;

void set_up_into(SetupResult result, std::shared_ptr<const System> system)
{
    try {
        result.set_value(std::make_shared<const Multigrid>(std::move(system)));
    } catch (...) {
        result.set_exception(std::current_exception());
    }
}  // when the caller has gone, the multigrid and its system are freed here

// HYPRE's setup takes seconds on large grids and offers no callback, so it
// runs on a worker thread while the caller keeps asking interrupt. An
// interrupted caller returns null at once; the abandoned setup finishes alone
// and frees what it owns. Without interrupt it runs on the calling thread.
std::shared_ptr<const Multigrid> set_up(std::shared_ptr<const System> system, const Interrupt& interrupt)
{
    if (!setup_on_worker || !interrupt)
        return std::make_shared<const Multigrid>(std::move(system));
    SetupResult result;
    std::future<std::shared_ptr<const Multigrid>> done = result.get_future();
    setups().begin();
    try {
        std::thread([result = std::move(result), system = std::move(system)]() mutable {
            set_up_into(std::move(result), std::move(system));
            setups().end();
        }).detach();
    } catch (...) {
        setups().end();
        throw;
    }
    while (done.wait_for(poll_interval) != std::future_status::ready) {
        if (interrupt && interrupt())
            return nullptr;
    }
    return done.get();
}

// r = b - A x
void residual(const Matrix& a, const Vector& b, const Vector& x, const Vector& r)
{
    HYPRE_ParVectorCopy(b, r);
    HYPRE_ParCSRMatrixMatvec(-1.0, a.get(), x, 1.0, r);
}

// The Krylov methods' vectors: this process's rows of HYPRE's, over the
// communicator. The V-cycle needs no scratch, so CG's A p shares M^-1 r's.
class HypreSpace {
public:
    using Vector = steady::Vector;
    static constexpr bool precondition_uses_scratch = false;

    HypreSpace(const Processes& processes, MPI_Comm comm, const Rows& range, const Matrix& a, const Vector& b,
               const Multigrid& m)
        : processes_(processes), comm_(comm), range_(range), a_(a), b_(b), m_(m)
    {
    }

    Vector vector() const { return Vector(comm_, range_); }
    double dot(const Vector& u, const Vector& v) const { return steady::dot(u, v); }
    double norm(const Vector& v) const { return steady::norm(processes_, v); }
    void copy(const Vector& from, const Vector& to) const { HYPRE_ParVectorCopy(from, to); }
    void zero(const Vector& v) const { HYPRE_ParVectorSetConstantValues(v, 0.0); }
    void axpy(double alpha, const Vector& x, const Vector& y) const { HYPRE_ParVectorAxpy(alpha, x, y); }
    void xpay(const Vector& x, double beta, const Vector& y) const
    {
        HYPRE_ParVectorScale(beta, y);
        HYPRE_ParVectorAxpy(1.0, x, y);
    }
    void multiply(const Vector& v, const Vector& y) const { HYPRE_ParCSRMatrixMatvec(1.0, a_.get(), v, 0.0, y); }
    void residual(const Vector& x, const Vector& r) const { steady::residual(a_, b_, x, r); }
    void precondition(const Vector& r, const Vector& z, const Vector&) const { m_.apply(r, z); }
    bool any(bool local) const { return processes_.any(local); }

private:
    const Processes& processes_;
    MPI_Comm comm_;
    const Rows& range_;
    const Matrix& a_;
    const Vector& b_;
    const Multigrid& m_;
};

}  // namespace

struct VCycle::State {
    std::shared_ptr<const System> system;
    std::shared_ptr<const Multigrid> multigrid;
    int64_t count;
};

VCycle::VCycle(int64_t count, const RowSource& rows, const Interrupt& interrupt)
{
    if (!setups().wait_idle(interrupt))
        return;
    start_backend();
    const Rows range{0, count, count};
    auto state = std::make_shared<State>();
    state->count = count;
    state->system = std::make_shared<System>(MPI_COMM_SELF, range, rows);
    state->multigrid = set_up(state->system, interrupt);
    if (state->multigrid)
        state_ = std::move(state);
    malloc_trim(0);  // the setup's temporaries go back to the system for the solve
}

VCycle::VCycle(const Processes& processes, const Rows& range, const RowSource& rows)
{
    setups().wait_idle(nullptr);
    start_backend();
    auto state = std::make_shared<State>();
    state->count = range.count;
    state->system = std::make_shared<System>(communicator(processes), range, rows);
    state->multigrid = set_up(state->system, Interrupt());
    state_ = std::move(state);
    malloc_trim(0);
}

void VCycle::apply(const double* r, double* z) const
{
    const System& s = *state_->system;
    std::copy(r, r + state_->count, s.b.data());
    state_->multigrid->apply(s.b, s.x);
    std::copy(s.x.data(), s.x.data() + state_->count, z);
}

bool with_hypre()
{
    return true;
}

const char* method_name(bool symmetric)
{
    return symmetric ? "hypre-boomeramg-pcg" : "hypre-boomeramg-bicgstab";
}

void start_backend()
{
    if (started)
        return;
    int mpi_ready = 0;
    MPI_Initialized(&mpi_ready);
    int threads = MPI_THREAD_SINGLE;
    if (!mpi_ready) {
        if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &threads) != MPI_SUCCESS)
            throw std::runtime_error("MPI could not be initialised");
        we_started_mpi = true;
    } else {
        MPI_Query_thread(&threads);
    }
    setup_on_worker = threads == MPI_THREAD_MULTIPLE;
    // A setup thread would otherwise get a malloc arena of its own, which
    // cannot reuse what the calling thread has freed: at 128^3 that raised
    // the peak by about 50 bytes an element.
    if (setup_on_worker)
        mallopt(M_ARENA_MAX, 1);
    // BoomerAMG's setup makes and frees large arrays over and over: mapped
    // afresh each time, their pages took the assembled rows' setup from 6.4
    // to 7.4-8.0 s at 128^3 (for 4 % less memory), so it reuses the heap's.
    mallopt(M_MMAP_MAX, 0);
    check(HYPRE_Init(), "HYPRE could not be initialised");
    started = true;
}

void shut_down_backend()
{
    if (!started)
        return;
    setups().wait_idle(nullptr);
    HYPRE_Finalize();
    int mpi_done = 0;
    MPI_Finalized(&mpi_done);
    if (we_started_mpi && !mpi_done)
        MPI_Finalize();
    started = false;
}

KrylovReport solve_linear(const Processes& processes, const Rows& range, const RowSource& rows,
                          std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                          const Progress& progress, const Interrupt& interrupt)
{
    KrylovReport report;
    if (!setups().wait_idle(interrupt)) {
        report.stopped = true;
        return report;
    }
    start_backend();
    const MPI_Comm comm = communicator(processes);
    const int64_t n = range.count;
    const auto system = std::make_shared<System>(comm, range, rows);
    const Matrix& a = system->a;
    const Vector& b = system->b;
    Vector& xv = system->x;
    Vector& r = system->r;
    b.assign(rhs);
    std::vector<double>().swap(rhs);
    xv.assign(x);
    const double b_norm = norm(processes, b);
    if (b_norm == 0.0) {
        // The system is nonsingular, so the answer is zero.
        std::fill(x.begin(), x.begin() + n, 0.0);
        report.converged = true;
        return report;
    }
    const Scales scales{a.norm(), b_norm};
    residual(a, b, xv, r);
    if (converged(norm(processes, r), norm(processes, xv), scales, settings, report)) {
        report.converged = true;
        return report;
    }
    if (processes.any(progress && progress(0, report.residual))) {
        report.stopped = true;
        return report;
    }
    // The solve works on xv: x is made again once the multigrid is freed, so
    // the two never take memory at once.
    std::vector<double>().swap(x);
    // The setup is collective: a process that abandoned it would leave the
    // others waiting, so only a process alone answers an interrupt there.
    const bool alone = processes.size() == 1;
    std::shared_ptr<const Multigrid> multigrid = set_up(system, alone ? interrupt : Interrupt());
    if (!multigrid) {
        report.stopped = true;
        return report;
    }
    const Multigrid& m = *multigrid;
    malloc_trim(0);  // the setup's temporaries go back to the system for the solve
    const HypreSpace space(processes, comm, range, a, b, m);
    solve_krylov(space, xv, r, scales, settings, progress, report);
    multigrid.reset();
    x.resize(static_cast<size_t>(n));
    xv.read(x);
    return report;
}

}  // namespace calvox::steady
