#include "steady/linear.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>
#include <malloc.h>
#include <mpi.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>

namespace calvox::steady {

namespace {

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
// One process owns every row, so there is no off-process block.
class Matrix {
public:
    Matrix(int64_t n, const RowSource& rows)
    {
        Row row;
        int64_t nonzeros = 0;
        for (int64_t r = 0; r < n; ++r) {
            row.count = 0;
            rows(r, row);
            nonzeros += row.count;
        }
        if (nonzeros > std::numeric_limits<HYPRE_Int>::max())
            throw std::runtime_error("too many unknowns for the solver's 32-bit indices");
        HYPRE_BigInt starts[2] = {0, static_cast<HYPRE_BigInt>(n)};
        matrix_ = hypre_ParCSRMatrixCreate(MPI_COMM_SELF, starts[1], starts[1], starts, starts, 0,
                                           static_cast<HYPRE_Int>(nonzeros), 0);
        if (matrix_ == nullptr)
            throw std::bad_alloc();
        check(hypre_ParCSRMatrixInitialize(matrix_), "matrix initialise");
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(matrix_);
        HYPRE_Int* first = hypre_CSRMatrixI(diag);
        HYPRE_Int* column = hypre_CSRMatrixJ(diag);
        double* value = hypre_CSRMatrixData(diag);
        HYPRE_Int k = 0;
        for (int64_t r = 0; r < n; ++r) {
            first[r] = k;
            row.count = 0;
            rows(r, row);  // the diagonal comes first, as the smoothers expect
            for (int e = 0; e < row.count; ++e, ++k) {
                column[k] = static_cast<HYPRE_Int>(row.column[e]);
                value[k] = row.value[e];
            }
        }
        first[n] = k;
        hypre_CSRMatrixSetRownnz(diag);
        check(hypre_ParCSRMatrixSetNumNonzeros(matrix_), "matrix count");
        check(hypre_MatvecCommPkgCreate(matrix_), "matrix communication");
    }
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    ~Matrix() { hypre_ParCSRMatrixDestroy(matrix_); }

    HYPRE_ParCSRMatrix get() const { return reinterpret_cast<HYPRE_ParCSRMatrix>(matrix_); }

private:
    hypre_ParCSRMatrix* matrix_ = nullptr;
};

class Vector {
public:
    explicit Vector(int64_t n) : n_(n)
    {
        check(HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, static_cast<HYPRE_BigInt>(n - 1), &ij_), "vector create");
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

    System(int64_t n, const RowSource& rows) : a(n, rows), b(n), x(n), r(n) {}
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

double norm(HYPRE_ParVector a)
{
    return std::sqrt(dot(a, a));
}

// y += alpha x
void axpy(double alpha, HYPRE_ParVector x, HYPRE_ParVector y)
{
    HYPRE_ParVectorAxpy(alpha, x, y);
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
// and frees what it owns.
std::shared_ptr<const Multigrid> set_up(std::shared_ptr<const System> system, const Interrupt& interrupt)
{
    if (!setup_on_worker)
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

struct Loop {
    const Matrix& a;
    const Vector& b;
    const Vector& x;
    const Multigrid& m;
    double b_norm;
    double tol;
    int maxiter;
    const Progress& progress;
    KrylovReport& report;

    // Counts an iteration; false when the solve should end here.
    bool next(double r_norm)
    {
        ++report.iterations;
        report.residual = r_norm / b_norm;
        if (progress && progress(report.iterations, report.residual)) {
            report.stopped = true;
            return false;
        }
        return report.residual > tol && report.iterations < maxiter;
    }
};

// Preconditioned conjugate gradients from the residual r of x.
void conjugate_gradients(Loop& loop, int64_t n, const Vector& r)
{
    Vector z(n), p(n);
    const Vector& q = z;  // A p and M^-1 r are never needed at the same time
    loop.m.apply(r, z);
    HYPRE_ParVectorCopy(z, p);
    double gamma = dot(r, z);
    for (;;) {
        HYPRE_ParCSRMatrixMatvec(1.0, loop.a.get(), p, 0.0, q);
        const double pq = dot(p, q);
        if (pq <= 0.0 || !std::isfinite(pq))
            return;  // breakdown: the caller sees the residual
        const double alpha = gamma / pq;
        axpy(alpha, p, loop.x);
        axpy(-alpha, q, r);
        if (!loop.next(norm(r)))
            return;
        loop.m.apply(r, z);
        const double gamma_next = dot(r, z);
        HYPRE_ParVectorScale(gamma_next / gamma, p);
        axpy(1.0, z, p);
        gamma = gamma_next;
    }
}

// Right-preconditioned BiCGSTAB from the residual r of x.
void bicgstab(Loop& loop, int64_t n, const Vector& r)
{
    Vector shadow(n), p(n), v(n), p_hat(n), s_hat(n), t(n);
    HYPRE_ParVectorCopy(r, shadow);
    HYPRE_ParVectorSetConstantValues(p, 0.0);
    HYPRE_ParVectorSetConstantValues(v, 0.0);
    double rho = 1.0, alpha = 1.0, omega = 1.0;
    for (;;) {
        const double rho_next = dot(shadow, r);
        if (rho_next == 0.0 || !std::isfinite(rho_next))
            return;
        // p = r + beta (p - omega v)
        axpy(-omega, v, p);
        HYPRE_ParVectorScale((rho_next / rho) * (alpha / omega), p);
        axpy(1.0, r, p);
        loop.m.apply(p, p_hat);
        HYPRE_ParCSRMatrixMatvec(1.0, loop.a.get(), p_hat, 0.0, v);
        const double sv = dot(shadow, v);
        if (sv == 0.0 || !std::isfinite(sv))
            return;
        alpha = rho_next / sv;
        axpy(alpha, p_hat, loop.x);
        axpy(-alpha, v, r);  // r now holds s
        const double s_norm = norm(r);
        if (s_norm / loop.b_norm <= loop.tol)
            return (void)loop.next(s_norm);
        loop.m.apply(r, s_hat);
        HYPRE_ParCSRMatrixMatvec(1.0, loop.a.get(), s_hat, 0.0, t);
        const double tt = dot(t, t);
        if (tt == 0.0 || !std::isfinite(tt))
            return;
        omega = dot(t, r) / tt;
        axpy(omega, s_hat, loop.x);
        axpy(-omega, t, r);
        rho = rho_next;
        if (omega == 0.0 || !loop.next(norm(r)))
            return;
    }
}

}  // namespace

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

KrylovReport solve_linear(int64_t n, const RowSource& rows, std::vector<double> rhs, std::vector<double>& x,
                          const KrylovSettings& settings, const Progress& progress, const Interrupt& interrupt)
{
    KrylovReport report;
    if (!setups().wait_idle(interrupt)) {
        report.stopped = true;
        return report;
    }
    start_backend();
    const auto system = std::make_shared<System>(n, rows);
    const Matrix& a = system->a;
    const Vector& b = system->b;
    const Vector& xv = system->x;
    const Vector& r = system->r;
    b.assign(rhs);
    std::vector<double>().swap(rhs);
    xv.assign(x);
    const double b_norm = norm(b);
    if (b_norm == 0.0) {
        // The system is nonsingular, so the answer is zero.
        std::fill(x.begin(), x.begin() + n, 0.0);
        report.converged = true;
        return report;
    }
    residual(a, b, xv, r);
    report.residual = norm(r) / b_norm;
    if (report.residual <= settings.tol) {
        report.converged = true;
        return report;
    }
    if (progress && progress(0, report.residual)) {
        report.stopped = true;
        return report;
    }
    // The solve works on xv: x is made again once the multigrid is freed, so
    // the two never take memory at once.
    std::vector<double>().swap(x);
    std::shared_ptr<const Multigrid> multigrid = set_up(system, interrupt);
    if (!multigrid) {
        report.stopped = true;
        return report;
    }
    const Multigrid& m = *multigrid;
    malloc_trim(0);  // the setup's temporaries go back to the system for the solve
    Loop loop{a, b, xv, m, b_norm, settings.tol, settings.maxiter, progress, report};
    // The recurrences' residual drifts from the true one; a method that stops
    // short of tol by the true residual starts again from there.
    while (!report.stopped && report.iterations < settings.maxiter) {
        const int before = report.iterations;
        if (settings.symmetric)
            conjugate_gradients(loop, n, r);
        else
            bicgstab(loop, n, r);
        residual(a, b, xv, r);
        report.residual = norm(r) / b_norm;
        if (report.residual <= settings.tol || report.iterations == before)
            break;
    }
    report.converged = !report.stopped && report.residual <= settings.tol;
    multigrid.reset();
    x.resize(static_cast<size_t>(n));
    xv.read(x);
    return report;
}

}  // namespace calvox::steady
