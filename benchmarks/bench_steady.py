"""The steady state of a voxel composite: calvoxkit.steady beside the
reference solvers it was chosen against, and beside explicit stepping.

The problem: n^3 elements, 20 % inclusions of conductivity kc placed at random
in a matrix of 1, face conductances the harmonic mean, the x = 0 layer held
at 1 and the x = n-1 layer at 0, the other faces insulated, solved to the
relative residual 1e-10 ||b - Ax|| / ||b||. calvoxkit runs in both coefficient
modes (tables, and local coefficients derived from them). The references
(in the shared anchors folder) are HYPRE's Struct PCG with PFMG and with SMG,
HYPRE PCG with BoomerAMG written directly on the IJ interface, and SciPy CG
with Jacobi and PyAMG smoothed aggregation. Their media come from other random
generators, so compare iterations, seconds and memory, not k_eff digits.

Every run is a child process; its peak resident memory comes from wait4. For
calvoxkit the figure per element is the peak beyond what the process held
once the grid was built (the grid itself is 20 bytes an element in table
mode and 44 with local coefficients).

Explicit stepping (--explicit): the 64^3, kc = 10 grid stepped with the
stable step of estimate_dt(3) until its values lie within 1e-6 and then 1e-8
of the steady state; the decay rate over that stretch gives, by
extrapolation, the steps to the steady solver's own error. At 128^3 the step
count is scaled by 4 (it grows with n^2) and multiplied by the measured time
of one step at 128^3.

With --stages, a second child reads its peak resident memory from the
solver's progress hook: when the multigrid setup begins, after the first
iteration (the setup done) and at the end.

Distributed (--mpi 1 2): the same composite (its inclusions drawn by NumPy,
tables only) as a calvoxkit.mpi grid solved by DistributedGrid.steady under
mpirun with each process count and each of --mpi-methods; the peak per
element is the largest over the processes, beyond what each held once its
slab was built, per own element. With --cpus 2,3 the processes are bound one
a core to the first CPUs of the list (one process: the first CPU alone).

calvoxkit runs each of its methods in turn on each grid (--methods): the
assembled rows under BoomerAMG, and the stencil with its own multigrid on the
pieces of 2x2x2 boxes; each with every CALVOX_NUM_THREADS of --threads. Its setup
column is the time to the end of the first iteration (grid checks, network,
operator, multigrid setup and one iteration); the notes give the time to
the start of the multigrid setup. Its sweeps column is the whole solve's
time in bandwidth sweeps: one sweep moves 20 bytes an element at the
in-place bandwidth that NumPy's a += b reaches (as benchmarks/bench_solve.py
measures it), so it is the count of the explicit step's passes the solve
costs.

With --effective, effective_conductivity along x of each grid (every
element updated; the peak beyond the grid counts the flags and values it saves).

The stencil method's coarse solve (--coarse): its own multigrid beside
HYPRE's BoomerAMG (method "stencil-hypre") on the same aggregates' rows, run
in turns on 128^3 at contrasts 10, 1e6 and 1e9 (tables, CALVOX_NUM_THREADS
of --threads), iterations and seconds side by side.

Usage: python benchmarks/bench_steady.py [--sizes 64 128] [--contrasts 10 1000 1e6]
                                         [--methods assembled stencil] [--threads 1 2]
                                         [--references] [--explicit] [--stages] [--mpi 1 2]
                                         [--mpi-methods auto assembled] [--cpus 2,3]
                                         [--coarse] [--effective]
"""

import argparse
import itertools
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

from bench_solve import BYTES_PER_ELEMENT_STEP, in_place_bandwidth

# The composite is the steady-state tests' own.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from composites import composite, hold_x_ends, two_phase_faces  # noqa: E402

ANCHORS = os.environ.get(
    "CALVOX_ANCHORS", os.path.join(os.path.dirname(__file__), "..", "..", "shared", "anchors", "steady")
)
TOL = 1e-10
SEED = 7  # the inclusions' seed of the recorded figures


def peak_kib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child_own(n, kc, local, method):
    """In a child: build the grid, solve, print figures; the progress hook
    times the start of the multigrid setup and the first iteration."""
    from calvoxkit import _steady

    g = composite(n, kc, local, seed=SEED)
    base = peak_kib()
    seen = {}
    start = time.perf_counter()

    def hook(iteration, residual):
        if iteration <= 1:
            seen[iteration] = time.perf_counter() - start

    its, relres, _, _ = _steady.solve(g, TOL, 2000, (0.0, 0.0, 0.0), hook, None, method)
    seconds = time.perf_counter() - start
    extra = (peak_kib() - base) * 1024 / n**3
    print(
        f"its={its} relres={relres:.2e} seconds={seconds:.2f} before_setup={seen[0]:.2f} "
        f"to_first={seen[1]:.2f} extra={extra:.0f}"
    )


def child_effective(n, kc):
    """In a child: effective_conductivity along x of the composite with every
    element updated (tables); its peak beyond the grid counts the flags and
    values it saves."""
    import calvoxkit

    g = composite(n, kc, 0)
    g.fill_update(1, (0, 0, 0), (n - 1, n - 1, n - 1))
    base = peak_kib()
    start = time.perf_counter()
    calvoxkit.effective_conductivity(g, 0)
    print(f"seconds={time.perf_counter() - start:.2f} extra={(peak_kib() - base) * 1024 / n**3:.0f}")


def child_stages(n, kc, local, method):
    """In a child: the peak beyond the grid when the multigrid setup begins
    (network, matrix and vectors made) and after the first iteration (setup
    done), through the solver's progress hook, then at the end. The solver's
    libraries are loaded before the base is taken."""
    from calvoxkit import _steady

    g = composite(n, kc, local, seed=SEED)
    base = peak_kib()
    seen = {}

    def hook(iteration, residual):
        if iteration <= 1:
            seen[iteration] = (peak_kib() - base) * 1024 / n**3

    _steady.solve(g, TOL, 2000, (0.0, 0.0, 0.0), hook, None, method)
    end = (peak_kib() - base) * 1024 / n**3
    print(f"before_setup={seen[0]:.0f} after_setup={seen[1]:.0f} end={end:.0f}")


def child_mpi(n, kc, method):
    """Under mpirun: the composite as a distributed grid, solved over the communicator."""
    import numpy as np
    from mpi4py import MPI

    from calvoxkit.mpi import from_arrays

    comm = MPI.COMM_WORLD
    rng = np.random.default_rng(7)
    types = (rng.random((n, n, n)) < 0.2).astype(np.int16)
    g = from_arrays(comm, types, 2)
    two_phase_faces(g, kc)
    hold_x_ends(g, n)
    del types
    base = peak_kib()
    comm.Barrier()
    r = g.steady(tol=TOL, maxiter=2000, method=method)
    own = n * n * (g.z1 - g.z0)
    extra = max(comm.allgather((peak_kib() - base) * 1024 / own))
    seconds = max(comm.allgather(r.seconds))
    if comm.rank == 0:
        print(f"its={r.iterations} relres={r.residual:.2e} seconds={seconds:.2f} extra={extra:.0f} backend={r.backend}")


def child_explicit(n):
    """In a child: explicit stepping of the kc = 10 grid against its steady state."""
    import numpy as np

    import Calvox
    import calvoxkit

    g = composite(n, 10.0, seed=SEED)
    exact = Calvox.clone(g)
    calvoxkit.steady(exact, tol=1e-14, maxiter=2000)
    steady_10 = Calvox.clone(g)
    calvoxkit.steady(steady_10, tol=TOL, maxiter=2000)
    where = [(x, y, z) for z in range(n) for y in range(n) for x in range(n)]

    def read(grid):
        return np.array([grid.get_val(p) for p in where])

    v_exact = read(exact)
    solver_error = np.max(np.abs(read(steady_10) - v_exact))
    dt = g.estimate_dt(3.0)
    chunk, steps, marks = 2000, 0, {}
    start = time.perf_counter()
    while 1e-8 not in marks:
        g.solve(dt, chunk)
        steps += chunk
        err = np.max(np.abs(read(g) - v_exact))
        for level in (1e-6, 1e-8):
            if err <= level and level not in marks:
                marks[level] = (steps, time.perf_counter() - start)
    seconds_per_step = marks[1e-8][1] / marks[1e-8][0]
    # err ~ C rho^steps between the two marks
    per_decade = (marks[1e-8][0] - marks[1e-6][0]) / 2
    to_solver = marks[1e-8][0] + per_decade * max(0.0, np.log10(1e-8 / solver_error))
    print(
        f"steps_1e-6={marks[1e-6][0]} steps_1e-8={marks[1e-8][0]} seconds_1e-8={marks[1e-8][1]:.1f} "
        f"solver_error={solver_error:.1e} steps_to_solver_error={to_solver:.0f} "
        f"seconds_per_step={seconds_per_step:.3e} dt={dt}"
    )


def child_step_time(n):
    g = composite(n, 10.0, seed=SEED)
    dt = g.estimate_dt(3.0)
    g.solve(dt, 5)
    start = time.perf_counter()
    g.solve(dt, 100)
    print(f"seconds_per_step={(time.perf_counter() - start) / 100:.3e}")


def run(argv, timeout=3600, threads=None):
    """Runs a child, with CALVOX_NUM_THREADS set to threads when given;
    returns its output and peak resident memory in bytes."""
    start = time.perf_counter()
    env = dict(os.environ, **({"CALVOX_NUM_THREADS": str(threads)} if threads else {}))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        out += f" [exit {proc.returncode}]"
    return out.strip(), usage.ru_maxrss * 1024, time.perf_counter() - start


def field(text, name):
    m = re.search(rf"{re.escape(name)}=([-+0-9.eE]+)", text)
    return m.group(1) if m else "-"


def backend_of(text):
    m = re.search(r"backend=(\S+)", text)
    return m.group(1) if m else "-"


def build_references(folder):
    built = {}
    for name in ("hypre_boomeramg", "hypre_pfmg"):
        exe = os.path.join(folder, name)
        subprocess.run(
            ["mpicxx", "-O2", "-I/usr/include/hypre", os.path.join(ANCHORS, name + ".cpp"), "-lHYPRE", "-o", exe],
            check=True,
        )
        built[name] = exe
    return built


def row(n, kc, solver, its, setup, solve, peak_bytes, note="", sweeps="-"):
    per = f"{peak_bytes / n**3:10.0f}" if peak_bytes else "         -"
    print(f"{n:4d} {kc:>7g}  {solver:44s} {its:>5} {setup:>8} {solve:>8} {sweeps:>7} {per}  {note}", flush=True)


def sweeps(seconds, n, bandwidth):
    """seconds in bandwidth sweeps of an n^3 grid."""
    try:
        return f"{float(seconds) * bandwidth / (BYTES_PER_ELEMENT_STEP * n**3):.0f}"
    except ValueError:
        return "-"


def coarse_side_by_side(me, threads, n=128, contrasts=(10.0, 1e6, 1e9)):
    """The stencil method with its own coarse multigrid and with BoomerAMG's,
    in turns on each grid."""
    print(f"\nThe stencil method's coarse solve, {n}^3, tables, {threads or 'default'} threads")
    print("     kc   own: iters  setup s  solve s   BoomerAMG: iters  setup s  solve s   iters ratio")
    for kc in contrasts:
        own, boomer = (
            run(me + ["own", str(n), str(kc), "0", method], threads=threads)[0]
            for method in ("stencil", "stencil-hypre")
        )
        try:
            ratio = f"{int(field(own, 'its')) / int(field(boomer, 'its')):.2f}"
        except ValueError:
            ratio = "-"
        print(
            f"{kc:7g}  {field(own, 'its'):>10} {field(own, 'to_first'):>8} {field(own, 'seconds'):>8}"
            f"  {field(boomer, 'its'):>16} {field(boomer, 'to_first'):>8} {field(boomer, 'seconds'):>8}"
            f"  {ratio:>12}",
            flush=True,
        )


def iteration_note(out, n, bandwidth):
    """Where a child's time went: its setup (to the first iteration) and each
    further iteration, in seconds and sweeps."""
    try:
        seconds, first, its = float(field(out, "seconds")), float(field(out, "to_first")), int(field(out, "its"))
    except ValueError:
        return "-"
    each = (seconds - first) / max(its - 1, 1)
    return (
        f"setup {sweeps(first, n, bandwidth)} sweeps, then {each * 1e3:.0f} ms "
        f"({sweeps(each, n, bandwidth)} sweeps) an iteration"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[64, 128])
    parser.add_argument("--contrasts", type=float, nargs="*", default=[10.0, 1000.0, 1e6])
    parser.add_argument("--references", action="store_true", help="also run the reference solvers")
    parser.add_argument("--explicit", action="store_true", help="also time explicit stepping (minutes)")
    parser.add_argument("--stages", action="store_true", help="also show where the peak memory is reached")
    parser.add_argument(
        "--methods",
        nargs="*",
        default=["assembled", "stencil"],
        help="calvoxkit.steady's methods, run in turn for each grid",
    )
    parser.add_argument(
        "--threads",
        type=int,
        nargs="*",
        default=[0],
        help="CALVOX_NUM_THREADS for calvoxkit.steady's runs (0: left as it is)",
    )
    parser.add_argument("--effective", action="store_true", help="also run effective_conductivity along x")
    parser.add_argument("--mpi", type=int, nargs="*", default=[], help="also solve distributed on these process counts")
    parser.add_argument("--mpi-methods", nargs="*", default=["auto"], help="DistributedGrid.steady's methods, in turn")
    parser.add_argument("--cpus", default="", help="bind the distributed runs' processes to these CPUs, one a core")
    parser.add_argument("--coarse", action="store_true", help="only the stencil's own coarse solve beside BoomerAMG's")
    parser.add_argument("--child", nargs="*")
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        {
            "own": lambda: child_own(int(rest[0]), float(rest[1]), int(rest[2]), rest[3]),
            "effective": lambda: child_effective(int(rest[0]), float(rest[1])),
            "stages": lambda: child_stages(int(rest[0]), float(rest[1]), int(rest[2]), rest[3]),
            "mpi": lambda: child_mpi(int(rest[0]), float(rest[1]), rest[2]),
            "explicit": lambda: child_explicit(int(rest[0])),
            "step": lambda: child_step_time(int(rest[0])),
            "bandwidth": lambda: print(f"bandwidth={in_place_bandwidth():.6e}"),
        }[kind]()
        return

    me = [sys.executable, os.path.abspath(__file__), "--child"]
    if args.coarse:
        for threads in args.threads:
            coarse_side_by_side(me, threads)
        return
    # In a child: the children's peak memory would count the parent's arrays.
    bandwidth = float(field(run(me + ["bandwidth"])[0], "bandwidth"))
    print(
        f"CPUs: {len(os.sched_getaffinity(0))}; in-place bandwidth (NumPy a += b) {bandwidth / 1e9:.1f} GB/s: "
        f"one sweep is {BYTES_PER_ELEMENT_STEP} bytes an element at it"
    )
    print(
        "   n      kc  solver                                       iters  setup s  solve s  sweeps  peak B/elt  notes"
    )
    with tempfile.TemporaryDirectory() as folder:
        refs = build_references(folder) if args.references else {}
        for n in args.sizes:
            for kc in args.contrasts:
                for local, method, threads in itertools.product((0, 1), args.methods, args.threads):
                    child = [str(n), str(kc), str(local), method]
                    out, _, _ = run(me + ["own"] + child, threads=threads)
                    mode = "local" if local else "tables"
                    extra = float(field(out, "extra")) * n**3 if "extra=" in out else 0
                    team = f", {threads} thr." if threads else ""
                    row(
                        n,
                        kc,
                        f"calvoxkit.steady ({mode}, {method}{team})",
                        field(out, "its"),
                        field(out, "to_first"),
                        field(out, "seconds"),
                        extra,
                        f"beyond the grid; setup + solve; before setup {field(out, 'before_setup')} s; "
                        f"{iteration_note(out, n, bandwidth)}; relres {field(out, 'relres')}"
                        + ("" if "its=" in out else f"; {out}"),
                        sweeps(field(out, "seconds"), n, bandwidth),
                    )
                    if args.stages:
                        out, _, _ = run(me + ["stages"] + child, threads=threads)
                        print(
                            f"{'':14}peak B/elt beyond the grid: {out.replace('=', ' ').replace('_', ' ')}", flush=True
                        )
                if args.effective:
                    out, _, _ = run(me + ["effective", str(n), str(kc)])
                    row(
                        n,
                        kc,
                        "calvoxkit.effective_conductivity (x)",
                        "-",
                        "-",
                        field(out, "seconds"),
                        float(field(out, "extra")) * n**3 if "extra=" in out else 0,
                        "tables, default method; beyond the grid, its saved flags and values included"
                        + ("" if "extra=" in out else f"; {out}"),
                    )
                for processes, method in itertools.product(args.mpi, args.mpi_methods):
                    mpirun = ["mpirun", "--oversubscribe", "-n", str(processes)]
                    if args.cpus:
                        mpirun += ["--cpu-set", ",".join(args.cpus.split(",")[:processes]), "--bind-to", "core"]
                    out, _, _ = run(mpirun + me + ["mpi", str(n), str(kc), method])
                    row(
                        n,
                        kc,
                        f"DistributedGrid.steady, {processes} proc., {backend_of(out)}",
                        field(out, "its"),
                        "-",
                        field(out, "seconds"),
                        float(field(out, "extra")) * n**3 if "extra=" in out else 0,
                        f"tables; per own element, largest process; relres {field(out, 'relres')}"
                        + ("" if "its=" in out else f"; {out}"),
                    )
                if not refs:
                    continue
                out, peak, _ = run([refs["hypre_boomeramg"], str(n), str(kc)])
                row(
                    n,
                    kc,
                    "HYPRE IJ PCG + BoomerAMG",
                    field(out, "its"),
                    field(out, "setup"),
                    field(out, "solve"),
                    peak,
                    "whole process",
                )
                if n <= 64 or kc <= 1000:  # at 128^3 and high contrast it needs thousands of iterations
                    out, peak, _ = run([refs["hypre_pfmg"], str(n), str(kc)])
                    row(
                        n,
                        kc,
                        "HYPRE Struct PCG + PFMG",
                        field(out, "its"),
                        field(out, "setup"),
                        field(out, "solve"),
                        peak,
                        "whole process",
                    )
                if n <= 64:
                    out, peak, _ = run([refs["hypre_pfmg"], str(n), str(kc), "0.2", "1"])
                    row(
                        n,
                        kc,
                        "HYPRE Struct PCG + SMG",
                        field(out, "its"),
                        field(out, "setup"),
                        field(out, "solve"),
                        peak,
                    )
                    out, peak, _ = run([sys.executable, os.path.join(ANCHORS, "pyamg_anchor.py"), str(n), str(kc)])
                    for line in out.splitlines():
                        name = "SciPy CG + Jacobi" if "scipy" in line else "PyAMG SA + CG"
                        if "its=" in line:
                            row(
                                n,
                                kc,
                                name,
                                field(line, "its"),
                                field(line, "setup"),
                                field(line, "solve"),
                                peak,
                                "(peak of both in one process)",
                            )
    if args.explicit:
        out, _, _ = run(me + ["explicit", "64"])
        print("explicit stepping, 64^3, kc = 10:", out, flush=True)
        steps64 = float(field(out, "steps_to_solver_error"))
        out128, _, _ = run(me + ["step", "128"])
        per_step = float(field(out128, "seconds_per_step"))
        print(
            f"explicit stepping, 128^3, kc = 10 (extrapolated): {4 * steps64:.0f} steps x {per_step:.3e} s "
            f"= {4 * steps64 * per_step:.0f} s"
        )


if __name__ == "__main__":
    main()
