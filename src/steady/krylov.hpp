// The Krylov methods around a preconditioner, written once for every backend.
// A backend hands them a space: its vectors and the operations on them.
//
//   using Vector;                                  not copied, only referred to
//   Vector vector() const;                         contents unspecified
//   double dot(const Vector&, const Vector&) const;      over all processes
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
// The results hang on each operation's rounding: a backend rounds as the
// formulas above read, with no fused multiply-add.
#pragma once

#include <cmath>

#include "steady/linear.hpp"

namespace calvox::steady {

namespace krylov {

template <class Space>
struct Loop {
    using Vector = typename Space::Vector;

    const Space& space;
    Vector& x;
    double b_norm;
    const KrylovSettings& settings;
    const Progress& progress;
    KrylovReport& report;

    double norm(const Vector& v) const { return std::sqrt(space.dot(v, v)); }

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
        return report.residual > settings.tol && report.iterations < settings.maxiter;
    }
};

// q holds A p; it may be z itself, as A p and M^-1 r are never needed at the
// same time, unless the preconditioner works in it.
template <class Space>
void conjugate_gradients(Loop<Space>& loop, typename Space::Vector& r, typename Space::Vector& z,
                         typename Space::Vector& p, typename Space::Vector& q)
{
    const Space& space = loop.space;
    space.precondition(r, z, q);
    space.copy(z, p);
    double gamma = space.dot(r, z);
    for (;;) {
        space.multiply(p, q);
        const double pq = space.dot(p, q);
        if (pq <= 0.0 || !std::isfinite(pq))
            return;  // breakdown: the caller sees the residual
        const double alpha = gamma / pq;
        space.axpy(alpha, p, loop.x);
        space.axpy(-alpha, q, r);
        if (!loop.next(loop.norm(r)))
            return;
        space.precondition(r, z, q);
        const double gamma_next = space.dot(r, z);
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
        if (s_norm / loop.b_norm <= loop.settings.tol)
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

// Runs the method of settings from x, whose residual r holds and whose
// relative residual report.residual is above tol; x ends as the last iterate
// and report as its account. The recurrences' residual drifts from the true
// one; a method that stops short of tol by the true residual starts again
// from there.
template <class Space>
void solve_krylov(const Space& space, typename Space::Vector& x, typename Space::Vector& r, double b_norm,
                  const KrylovSettings& settings, const Progress& progress, KrylovReport& report)
{
    krylov::Loop<Space> loop{space, x, b_norm, settings, progress, report};
    while (!report.stopped && report.iterations < settings.maxiter) {
        const int before = report.iterations;
        if (settings.symmetric)
            krylov::conjugate_gradients(loop, r);
        else
            krylov::bicgstab(loop, r);
        space.residual(x, r);
        report.residual = loop.norm(r) / b_norm;
        if (report.residual <= settings.tol || report.iterations == before)
            break;
    }
    report.converged = !report.stopped && report.residual <= settings.tol;
}

}  // namespace calvox::steady
