#include "steady/linear.hpp"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

namespace calvox::steady {

namespace {

bool started = false;
bool we_started_mpi = false;

void check(HYPRE_Int error, const char* what)
{
    if (error == 0)
        return;
    HYPRE_ClearAllErrors();
    if (error & HYPRE_ERROR_MEMORY)
        throw std::bad_alloc();
    throw std::runtime_error(what);
}

MPI_Comm communicator(const Processes& processes)
{
    return processes.comm < 0 ? MPI_COMM_SELF : MPI_Comm_f2c(processes.comm);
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
    void assign(const std::vector<double>& v) const { std::copy(v.begin(), v.begin() + n_, data()); }
    void read(std::vector<double>& v) const { std::copy(data(), data() + n_, v.begin()); }

private:
    int64_t n_;
    HYPRE_IJVector ij_ = nullptr;
    HYPRE_ParVector par_ = nullptr;
};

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
    Multigrid(const Matrix& a, const Vector& b, const Vector& x) : a_(a)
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
        check(HYPRE_BoomerAMGSetup(solver_, a.get(), b, x), "multigrid setup");
    }
    Multigrid(const Multigrid&) = delete;
    Multigrid& operator=(const Multigrid&) = delete;
    ~Multigrid() { HYPRE_BoomerAMGDestroy(solver_); }

    // z = M^-1 r
    void apply(const Vector& r, const Vector& z) const
    {
        HYPRE_ParVectorSetConstantValues(z, 0.0);
        HYPRE_BoomerAMGSolve(solver_, a_.get(), r, z);
        HYPRE_ClearAllErrors();  // a V-cycle's "not converged" is expected
    }

private:
    const Matrix& a_;
    HYPRE_Solver solver_ = nullptr;
};

// r = b - A x
void residual(const Matrix& a, const Vector& b, const Vector& x, const Vector& r)
{
    HYPRE_ParVectorCopy(b, r);
    HYPRE_ParCSRMatrixMatvec(-1.0, a.get(), x, 1.0, r);
}

struct Loop {
    const Processes& processes;
    const Rows& range;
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
        // Every process must stop together: one asked (Ctrl-C) stops them all.
        const bool asked = progress && progress(report.iterations, report.residual);
        if (processes.any(asked)) {
            report.stopped = true;
            return false;
        }
        return report.residual > tol && report.iterations < maxiter;
    }
};

// Preconditioned conjugate gradients from the residual r of x.
void conjugate_gradients(Loop& loop, MPI_Comm comm, const Vector& r)
{
    Vector z(comm, loop.range), p(comm, loop.range), q(comm, loop.range);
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
void bicgstab(Loop& loop, MPI_Comm comm, const Vector& r)
{
    const Rows& n = loop.range;
    Vector shadow(comm, n), p(comm, n), v(comm, n), p_hat(comm, n), s_hat(comm, n), t(comm, n);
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
    if (!mpi_ready) {
        if (MPI_Init(nullptr, nullptr) != MPI_SUCCESS)
            throw std::runtime_error("MPI could not be initialised");
        we_started_mpi = true;
    }
    check(HYPRE_Init(), "HYPRE could not be initialised");
    started = true;
}

void shut_down_backend()
{
    if (!started)
        return;
    HYPRE_Finalize();
    int mpi_done = 0;
    MPI_Finalized(&mpi_done);
    if (we_started_mpi && !mpi_done)
        MPI_Finalize();
    started = false;
}

KrylovReport solve_linear(const Processes& processes, const Rows& range, const RowSource& rows,
                          std::vector<double> rhs, std::vector<double>& x, const KrylovSettings& settings,
                          const Progress& progress)
{
    KrylovReport report;
    start_backend();
    const MPI_Comm comm = communicator(processes);
    const int64_t n = range.count;
    const Matrix a(comm, range, rows);
    Vector b(comm, range), xv(comm, range), r(comm, range);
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
    const Multigrid m(a, b, xv);
    Loop loop{processes, range, a, b, xv, m, b_norm, settings.tol, settings.maxiter, progress, report};
    // The recurrences' residual drifts from the true one; a method that stops
    // short of tol by the true residual starts again from there.
    while (!report.stopped && report.iterations < settings.maxiter) {
        const int before = report.iterations;
        if (settings.symmetric)
            conjugate_gradients(loop, comm, r);
        else
            bicgstab(loop, comm, r);
        residual(a, b, xv, r);
        report.residual = norm(r) / b_norm;
        if (report.residual <= settings.tol || report.iterations == before)
            break;
    }
    report.converged = !report.stopped && report.residual <= settings.tol;
    xv.read(x);
    return report;
}

}  // namespace calvox::steady
