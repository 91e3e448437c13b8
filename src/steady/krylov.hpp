// The Krylov methods around a preconditioner, written once for every backend.
// A backend hands them a space: its vectors and the operations on them.
//
//   using Vector;                                  not copied, only referred to
//   Vector vector() const;                         contents unspecified
//   double dot(const Vector&, const Vector&) const;      over all processes
//   double norm(const Vector&) const;      over all processes, at any scale
//   void copy(const Vector& from, Vector& to) const;
//   void zero(Vector&) const;
//   void axpy(double alpha, const Vector& x, Vector& y) const;  y += alpha x
//   void xpay(const Vector& x, double beta, Vector& y) const;   y = x + beta y
//   void multiply(const Vector& v, Vector& y) const;            y = A v
//   void residual(const Vector& x, Vector& r) const;            r = b - A x
//   void precondition(const Vector& r, Vector& z, Vector& scratch) const;
//   bool any(bool local) const;             true on every process if on one
//   static constexpr bool precondition_uses_scratch;
//
// A backend may also fuse passes that read the same vectors, each giving what
// the pair of operations above would, to the last bit:
//
//   double multiply_dot(const Vector& v, Vector& y) const;   y = A v; v . y
//   double precondition_dot(const Vector& r, Vector& z, Vector& scratch) const;
//                                                            z = M^-1 r; r . z
//   double step(double alpha, const Vector& p, const Vector& q, Vector& x, Vector& r) const;
//                                      x += alpha p; r += -alpha q; norm(r)
//
// The results hang on each operation's rounding: a backend rounds as the
// formulas above read, with no fused multiply-add.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "steady/linear.hpp"

namespace calvox::steady {

// The multiple of eps (||A|| ||x|| + ||b||) a solve may stop at. Both
// methods reach below 1 times it on random composites of 12^3 to 128^3 at
// contrasts 1 to 1e12, and stall at about 0.25 on homogeneous grids.
constexpr double rounding_floor = 8 * std::numeric_limits<double>::epsilon();

// The sizes the stopping rule measures a residual against.
struct Scales {
    double a_norm;  // the largest absolute row sum of A
    double b_norm;
};

// The residual norm at which x counts as converged (see KrylovSettings).
inline double residual_target(const KrylovSettings& settings, const Scales& scales, double x_norm)
{
    return std::max(settings.tol * scales.b_norm, rounding_floor * (scales.a_norm * x_norm + scales.b_norm));
}

namespace krylov {

template <class Space>
struct Loop {
    using Vector = typename Space::Vector;

    const Space& space;
    Vector& x;
    double b_norm;
    double target;  // the residual norm to reach, by x's norm at the last restart
    const KrylovSettings& settings;
    const Progress& progress;
    KrylovReport& report;

    double norm(const Vector& v) const { return space.norm(v); }

    // Counts an iteration; false when the solve should end here.
    bool next(double r_norm)
    {
        ++report.iterations;
        report.residual = r_norm / b_norm;
        // Every process must stop together: one asked (Ctrl-C) stops them all.
        const bool asked = progress && progress(report.iterations, report.residual);
        if (space.any(asked)) {
            report.stopped = true;
            return false;
        }
        return r_norm > target && report.iterations < settings.maxiter;
    }
};

// The fused operations, or the pairs they stand for.
template <class Space, class Vector>
double multiply_dot(const Space& space, const Vector& v, Vector& y)
{
    if constexpr (requires { space.multiply_dot(v, y); }) {
        return space.multiply_dot(v, y);
    } else {
        space.multiply(v, y);
        return space.dot(v, y);
    }
}

template <class Space, class Vector>
double precondition_dot(const Space& space, const Vector& r, Vector& z, Vector& scratch)
{
    if constexpr (requires { space.precondition_dot(r, z, scratch); }) {
        return space.precondition_dot(r, z, scratch);
    } else {
        space.precondition(r, z, scratch);
        return space.dot(r, z);
    }
}

template <class Space, class Vector>
double step(const Space& space, double alpha, const Vector& p, const Vector& q, Vector& x, Vector& r)
{
    if constexpr (requires { space.step(alpha, p, q, x, r); }) {
        return space.step(alpha, p, q, x, r);
    } else {
        space.axpy(alpha, p, x);
        space.axpy(-alpha, q, r);
        return space.norm(r);
    }
}

// q holds A p; it may be z itself, as A p and M^-1 r are never needed at the
// same time, unless the preconditioner works in it.
template <class Space>
void conjugate_gradients(Loop<Space>& loop, typename Space::Vector& r, typename Space::Vector& z,
                         typename Space::Vector& p, typename Space::Vector& q)
{
    const Space& space = loop.space;
    double gamma = precondition_dot(space, r, z, q);
    space.copy(z, p);
    for (;;) {
        const double pq = multiply_dot(space, p, q);
        if (pq <= 0.0 || !std::isfinite(pq))
            return;  // breakdown: the caller sees the residual
        const double alpha = gamma / pq;
        if (!loop.next(step(space, alpha, p, q, loop.x, r)))
            return;
        const double gamma_next = precondition_dot(space, r, z, q);
        space.xpay(z, gamma_next / gamma, p);
        gamma = gamma_next;
    }
}

// Preconditioned conjugate gradients from the residual r of x.
template <class Space>
void conjugate_gradients(Loop<Space>& loop, typename Space::Vector& r)
{
    const Space& space = loop.space;
    typename Space::Vector z = space.vector(), p = space.vector();
    if constexpr (Space::precondition_uses_scratch) {
        typename Space::Vector q = space.vector();
        conjugate_gradients(loop, r, z, p, q);
    } else {
        conjugate_gradients(loop, r, z, p, z);
    }
}

// Right-preconditioned BiCGSTAB from the residual r of x.
template <class Space>
void bicgstab(Loop<Space>& loop, typename Space::Vector& r)
{
    const Space& space = loop.space;
    typename Space::Vector shadow = space.vector(), p = space.vector(), v = space.vector(), p_hat = space.vector(),
                           s_hat = space.vector(), t = space.vector();
    space.copy(r, shadow);
    space.zero(p);
    space.zero(v);
    double rho = 1.0, alpha = 1.0, omega = 1.0;
    for (;;) {
        const double rho_next = space.dot(shadow, r);
        if (rho_next == 0.0 || !std::isfinite(rho_next))
            return;
        // p = r + beta (p - omega v)
        space.axpy(-omega, v, p);
        space.xpay(r, (rho_next / rho) * (alpha / omega), p);
        space.precondition(p, p_hat, t);
        space.multiply(p_hat, v);
        const double sv = space.dot(shadow, v);
        if (sv == 0.0 || !std::isfinite(sv))
            return;
        alpha = rho_next / sv;
        space.axpy(alpha, p_hat, loop.x);
        space.axpy(-alpha, v, r);  // r now holds s
        const double s_norm = loop.norm(r);
        if (s_norm <= loop.target)
            return (void)loop.next(s_norm);
        space.precondition(r, s_hat, t);
        space.multiply(s_hat, t);
        const double tt = space.dot(t, t);
        if (tt == 0.0 || !std::isfinite(tt))
            return;
        omega = space.dot(t, r) / tt;
        space.axpy(omega, s_hat, loop.x);
        space.axpy(-omega, t, r);
        rho = rho_next;
        if (omega == 0.0 || !loop.next(loop.norm(r)))
            return;
    }
}

}  // namespace krylov

// Whether an x of norm x_norm whose residual has norm r_norm has converged;
// report.residual becomes its relative residual.
inline bool converged(double r_norm, double x_norm, const Scales& scales, const KrylovSettings& settings,
                      KrylovReport& report)
{
    report.residual = r_norm / scales.b_norm;
    return r_norm <= residual_target(settings, scales, x_norm);
}

// Runs the method of settings from x, whose residual r holds and which has
// not converged; x ends as the last iterate and report as its account. The
// recurrences' residual drifts from the true one; a method that stops short
// of the target by the true residual starts again from there.
template <class Space>
void solve_krylov(const Space& space, typename Space::Vector& x, typename Space::Vector& r, const Scales& scales,
                  const KrylovSettings& settings, const Progress& progress, KrylovReport& report)
{
    krylov::Loop<Space> loop{space, x, scales.b_norm, 0.0, settings, progress, report};
    while (!report.stopped && report.iterations < settings.maxiter) {
        const int before = report.iterations;
        loop.target = residual_target(settings, scales, space.norm(x));
        if (settings.symmetric)
            krylov::conjugate_gradients(loop, r);
        else
            krylov::bicgstab(loop, r);
        // A solve asked to stop reads the rows no more: the callback that
        // asked may have written a type they would look up.
        if (report.stopped)
            break;
        space.residual(x, r);
        report.converged = converged(space.norm(r), space.norm(x), scales, settings, report);
        if (report.converged || report.iterations == before)
            break;
    }
    report.converged = report.converged && !report.stopped;
}

}  // namespace calvox::steady
