"""Element-updates per second of Calvox's solve, beside a NumPy step and the
memory-bandwidth ceiling of the step.

The grid: n x n x n elements, two material types placed at random, the top
layer fixed at value 1, periodic along x. solve runs on one thread (the
process's affinity set to one CPU) and on every CPU the process may use. The
NumPy step is the same step written with whole-array slicing, its face
conductances worked out once before timing; it is checked to give the very
same values. The ceiling assumes each element-step moves at least 20 bytes
(read val, type and update, write the new value) at the in-place bandwidth
that NumPy reaches on arrays far larger than the caches.

With more types than two, a second table compares the ways the kernel can
look the pair tables up, each in a child process of one thread
(CALVOX_LOOKUP): what it picks itself ("best": registers with up to four
types on AVX2 and AVX-512, else the faster of the two below as measured at
first use), the copied tables read by gathers (the path before registers
took three or four types on AVX2), and one load at a time.

The last table, "one CPU taken", runs a busy loop pinned to the last CPU
while solve runs in child processes on one thread (the first CPU) and on
every CPU: once with the layers split in even runs (CALVOX_TEAM_SHARES=1, as
the team did before it split them by measured speed) and once as it does
itself; calls of many steps, and calls of 8 steps as loops of run make them.

Usage: python benchmarks/bench_solve.py [n ...]      (default 32 64 128 256)
"""

import os
import subprocess
import sys
import time

import numpy as np

import Calvox

SECONDS = 1.0  # rough length of each timed run
BYTES_PER_ELEMENT_STEP = 20

COEF = {(0, 0): 0.9, (1, 1): 0.4, (1, 0): 0.6, (0, 1): 0.55}  # (i, j) -> coefficient, InterCond
RHOC = (1.0, 2.5)


def make_grid(n, types):
    g = Calvox.new(n, n, n, 2)
    nz, ny, nx = types.shape
    for flat in np.flatnonzero(types):
        z, rest = divmod(int(flat), ny * nx)
        y, x = divmod(rest, nx)
        g.set_type(1, (x, y, z))
    for (i, j), coef in COEF.items():
        g.set_inter_coef1(Calvox.InterCond, coef, i, j)
    for t, rhoc in enumerate(RHOC):
        g.set_rhoc(rhoc, t)
    g.fill_val(1.0, (0, 0, n - 1), (n - 1, n - 1, n - 1))
    g.fill_update(0, (0, 0, n - 1), (n - 1, n - 1, n - 1))
    g.bound = (1, 0, 0, 1, 0, 0)
    return g


def grid_values(g):
    nx, ny, nz = g.size
    get = g.get_val
    return np.array([get((x, y, z)) for z in range(nz) for y in range(ny) for x in range(nx)]).reshape(nz, ny, nx)


class NumpyStep:
    """The same explicit step with array slicing; arrays are indexed [z, y, x]."""

    def __init__(self, types, values, fixed, element, dt):
        table = np.zeros((2, 2))  # [lower type, upper type]
        for (i, j), coef in COEF.items():
            table[j, i] = coef
        t = types
        ex, ey, ez = element
        # Face conductances, once: x faces with the periodic seam last.
        self.gx = table[t, np.concatenate((t[:, :, 1:], t[:, :, :1]), axis=2)] / ex
        self.gy = table[t[:, :-1, :], t[:, 1:, :]] / ey
        self.gz = table[t[:-1], t[1:]] / ez
        self.rhoc = np.array(RHOC)[t]
        self.updated = ~fixed
        self.lengths = element
        self.dt = dt
        self.v = values.copy()
        shape = values.shape
        self.fx = np.empty(shape)
        self.fy = np.empty((shape[0], shape[1] - 1, shape[2]))
        self.fz = np.empty((shape[0] - 1, shape[1], shape[2]))
        self.nx, self.ny, self.nz, self.new = (np.empty(shape) for _ in range(4))

    def step(self):
        v, fx, fy, fz, nx, ny, nz, new = self.v, self.fx, self.fy, self.fz, self.nx, self.ny, self.nz, self.new
        # x: every element has both faces; fx[..., k] is the face above k.
        np.subtract(v[:, :, 1:], v[:, :, :-1], out=fx[:, :, :-1])
        np.subtract(v[:, :, 0], v[:, :, -1], out=fx[:, :, -1])
        np.multiply(fx, self.gx, out=fx)
        np.subtract(fx[:, :, 1:], fx[:, :, :-1], out=nx[:, :, 1:])
        np.subtract(fx[:, :, 0], fx[:, :, -1], out=nx[:, :, 0])
        # y and z: insulated ends, whose missing face contributes exactly 0.
        for f, n, axis in ((fy, ny, 1), (fz, nz, 0)):
            lo = [slice(None)] * 3
            hi = [slice(None)] * 3
            lo[axis], hi[axis] = slice(None, -1), slice(1, None)
            np.subtract(v[tuple(hi)], v[tuple(lo)], out=f)
            np.multiply(f, self.gy if axis == 1 else self.gz, out=f)
            np.subtract(f[tuple(hi)], f[tuple(lo)], out=n[tuple(self._inner(axis))])
            first, last = [slice(None)] * 3, [slice(None)] * 3
            first[axis], last[axis] = 0, -1
            n[tuple(first)] = f[tuple(first)]
            np.subtract(0.0, f[tuple(last)], out=n[tuple(last)])
        # ((nx/ex + ny/ey) + nz/ez) / rhoc * dt + v; dividing by a length of 1
        # changes nothing, so it is left out then.
        terms = [n if e == 1.0 else n / e for n, e in zip((nx, ny, nz), self.lengths)]
        np.add(terms[0], terms[1], out=new)
        np.add(new, terms[2], out=new)
        np.divide(new, self.rhoc, out=new)
        np.multiply(new, self.dt, out=new)
        np.add(new, v, out=new)
        np.copyto(v, new, where=self.updated)

    @staticmethod
    def _inner(axis):
        s = [slice(None)] * 3
        s[axis] = slice(1, -1)
        return s


def rate(run, elements):
    start = time.perf_counter()
    count = run()
    return elements * count / (time.perf_counter() - start)


def best_rates(runs, elements, repeats=5):
    """The best rate of each run, the runs taking turns: on a shared machine
    every run then meets the same spells of load."""
    best = [0.0] * len(runs)
    for _ in range(repeats):
        for i, run in enumerate(runs):
            best[i] = max(best[i], rate(run, elements))
    return best


def steps_for(n, rate_guess):
    return max(2, int(SECONDS * rate_guess / n**3) // 2 * 2)


def in_place_bandwidth():
    """Bytes per second of a += b on two arrays of 512 MiB."""
    a = np.ones(1 << 26)
    b = np.ones(1 << 26)
    a += b
    best = 0.0
    for _ in range(5):
        start = time.perf_counter()
        a += b
        best = max(best, 3 * a.nbytes / (time.perf_counter() - start))
    return best


def with_cpus(cpus, function):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return function()
    finally:
        os.sched_setaffinity(0, saved)


LOOKUPS = ("best", "gathers", "loads")
MANY_TYPES = (3, 4, 8)

# A child's run: n^3 elements of `types` types at random, every pair its own
# conductance, the best of five timed solves on the one CPU it may use.
LOOKUP_RUN = """
import sys, time
import numpy as np, Calvox, calvoxkit
n, types, steps = map(int, sys.argv[1:])
g = Calvox.new(n, n, n, types)
fields = calvoxkit.arrays(g)
rng = np.random.default_rng(2024)
fields.type[...] = rng.integers(0, types, fields.type.shape)
fields.val[...] = rng.random(fields.val.shape)
for i in range(types):
    g.set_rhoc(1.0 + 0.5 * i, i)
    for j in range(types):
        g.set_inter_coef1(Calvox.InterCond, 0.3 + 0.1 * i + 0.05 * j, i, j)
g.bound = (1, 0, 0, 1, 0, 0)
dt = g.estimate_dt(3.0)
g.solve(dt, 2)
best = 0.0
for _ in range(5):
    start = time.perf_counter()
    g.solve(dt, steps)
    best = max(best, n**3 * steps / (time.perf_counter() - start))
print(best, fields.val.sum().hex())
"""


def lookup_rate(n, types, lookup, cpu):
    env = dict(os.environ, CALVOX_LOOKUP=lookup)
    out = subprocess.run(
        [sys.executable, "-c", LOOKUP_RUN, str(n), str(types), str(steps_for(n, 2e8))],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}),
    )
    rate, signature = out.stdout.split()
    return float(rate), signature


def compare_lookups(sizes, cpu):
    print("{:>5} {:>6} {:>10} {:>10} {:>10} {:>13}".format("n", "types", *LOOKUPS, "best/gathers"))
    print("{:>5} {:>6} {:>10} {:>10} {:>10}".format("", "", "M/s", "M/s", "M/s"))
    for n in sizes:
        for types in MANY_TYPES:
            runs = [lookup_rate(n, types, lookup, cpu) for lookup in LOOKUPS]
            if len({signature for _, signature in runs}) != 1:
                sys.exit(f"n={n}, {types} types: the lookups give different values")
            rates = [rate for rate, _ in runs]
            print(
                f"{n:>5} {types:>6} " + " ".join(f"{r / 1e6:>10.0f}" for r in rates) + f" {rates[0] / rates[1]:>13.2f}"
            )


# A child's run: n^3 elements of two types at random, the best of five timed
# rounds of `calls` solves of `steps` steps each.
TAKEN_RUN = """
import sys, time
import numpy as np, Calvox, calvoxkit
n, steps, calls = map(int, sys.argv[1:])
g = Calvox.new(n, n, n, 2)
fields = calvoxkit.arrays(g)
rng = np.random.default_rng(2024)
fields.type[...] = rng.random(fields.type.shape) < 0.5
fields.val[...] = rng.random(fields.val.shape)
for (i, j), coef in {coef}.items():
    g.set_inter_coef1(Calvox.InterCond, coef, i, j)
for t, rhoc in enumerate({rhoc}):
    g.set_rhoc(rhoc, t)
g.bound = (1, 0, 0, 1, 0, 0)
dt = g.estimate_dt(3.0)
g.solve(dt, steps)
best = 0.0
for _ in range(5):
    start = time.perf_counter()
    for _ in range(calls):
        g.solve(dt, steps)
    best = max(best, n**3 * steps * calls / (time.perf_counter() - start))
print(best, fields.val.sum().hex())
""".format(coef=COEF, rhoc=RHOC)


def taken_rate(n, steps, calls, cpus, shares=None):
    env = {k: v for k, v in os.environ.items() if k not in ("CALVOX_TEAM_SHARES", "CALVOX_NUM_THREADS")}
    if shares is not None:
        env["CALVOX_TEAM_SHARES"] = shares
    out = subprocess.run(
        [sys.executable, "-c", TAKEN_RUN, str(n), str(steps), str(calls)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus),
    )
    rate, signature = out.stdout.split()
    return float(rate), signature


def one_cpu_taken(sizes, cpus):
    busy = subprocess.Popen(
        [sys.executable, "-c", "while True: pass"], preexec_fn=lambda: os.sched_setaffinity(0, {max(cpus)})
    )
    try:
        print(
            f"one CPU taken: a busy loop on CPU {max(cpus)}, solve on CPUs {sorted(cpus)}; "
            f"load average {os.getloadavg()[0]:.2f}"
        )
        print(
            "{:>5} {:>6} {:>10} {:>10} {:>10} {:>8} {:>8}".format(
                "n", "steps", "1 thread", "all even", "all", "even/1t", "all/1t"
            )
        )
        print("{:>5} {:>6} {:>10} {:>10} {:>10}".format("", "a call", "M/s", "M/s", "M/s"))
        for n in sizes:
            long_steps = steps_for(n, 6e8)
            for steps, calls in ((long_steps, 1), (8, max(1, long_steps // 8))):
                runs = [
                    taken_rate(n, steps, calls, {min(cpus)}),
                    taken_rate(n, steps, calls, cpus, shares="1"),
                    taken_rate(n, steps, calls, cpus),
                ]
                if len({signature for _, signature in runs}) != 1:
                    sys.exit(f"n={n}: the splits give different values")
                one, even, measured = (rate for rate, _ in runs)
                print(
                    f"{n:>5} {steps:>6} {one / 1e6:>10.0f} {even / 1e6:>10.0f} {measured / 1e6:>10.0f} "
                    f"{even / one:>8.2f} {measured / one:>8.2f}"
                )
    finally:
        busy.kill()
        busy.wait()


def main(sizes):
    cpus = os.sched_getaffinity(0)
    print(f"CPUs available: {len(cpus)}; load average at start: {os.getloadavg()[0]:.2f}")
    bandwidth = in_place_bandwidth()
    ceiling = bandwidth / BYTES_PER_ELEMENT_STEP
    print(
        f"in-place bandwidth (NumPy a += b): {bandwidth / 1e9:.1f} GB/s "
        f"-> ceiling {ceiling / 1e6:.0f} M element-steps/s at {BYTES_PER_ELEMENT_STEP} bytes each"
    )
    print()
    header = ("n", "1 thread", "all CPUs", "NumPy", "1t/NumPy", "all/NumPy", "all/1t", "1t/ceil", "all/ceil")
    print("{:>5} {:>10} {:>10} {:>9} {:>9} {:>9} {:>7} {:>8} {:>8}".format(*header))
    print("{:>5} {:>10} {:>10} {:>9}".format("", "M/s", "M/s", "M/s"))
    rng = np.random.default_rng(2024)
    for n in sizes:
        types = (rng.random((n, n, n)) < 0.5).astype(np.int64)
        g = make_grid(n, types)
        dt = g.estimate_dt(3.0)
        fixed = np.zeros((n, n, n), bool)
        fixed[-1] = True
        reference = NumpyStep(types, grid_values(g), fixed, g.element, dt)

        # The NumPy step must give the module's values, bit for bit.
        for _ in range(3):
            reference.step()
        g.solve(dt, 3)
        if not np.array_equal(grid_values(g), reference.v):
            sys.exit(f"n={n}: the NumPy step differs from solve")

        elements = n**3
        numpy_steps = max(1, int(SECONDS * 4e7 / elements))

        def numpy_run():
            for _ in range(numpy_steps):
                reference.step()
            return numpy_steps

        one_steps = steps_for(n, 4e8)
        all_steps = steps_for(n, 4e8 * len(cpus))
        numpy_rate, one, every = best_rates(
            [
                numpy_run,
                lambda: with_cpus({min(cpus)}, lambda: (g.solve(dt, one_steps), one_steps)[1]),
                lambda: (g.solve(dt, all_steps), all_steps)[1],
            ],
            elements,
        )
        print(
            f"{n:>5} {one / 1e6:>10.0f} {every / 1e6:>10.0f} {numpy_rate / 1e6:>9.1f} "
            f"{one / numpy_rate:>9.1f} {every / numpy_rate:>9.1f} {every / one:>7.2f} "
            f"{one / ceiling:>8.2f} {every / ceiling:>8.2f}"
        )
        del g, reference
    print()
    compare_lookups(sizes, min(cpus))
    print()
    if len(cpus) > 1:
        one_cpu_taken(sizes, cpus)
        print()
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [32, 64, 128, 256])
