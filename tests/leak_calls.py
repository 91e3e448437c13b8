"""The calls that the memory tests and benchmarks/bench_memory.py repeat: every
construction and every method and attribute of the grid types, each with good
and refused arguments, and the measure of how far memory moves over many
rounds of them. calvoxkit's calls are in kit_leak_calls.py: they need NumPy,
which the sanitizer job keeps out of the process that checks for leaks."""

import contextlib
import gc
import os
import sys
import tempfile

import Calvox

P, Q = (0, 0, 0), (3, 2, 1)
BAD = (9, 9, 9)

# Removed with its files when the interpreter ends.
FILES = tempfile.TemporaryDirectory(prefix="calvox-memory-")
GOOD_FILE = os.path.join(FILES.name, "good.gz")
MISSING_FILE = os.path.join(FILES.name, "missing.gz")
MALFORMED_FILE = os.path.join(FILES.name, "malformed.gz")
with open(MALFORMED_FILE, "w") as malformed:
    malformed.write("version 2\nsize 2 2 2\n")

# For every grid method: calls that succeed and calls that are refused.
CALLS = {
    "element_flow": [lambda g: g.element_flow(5), lambda g: g.element_flow(24)],
    "mean_flow": [lambda g: g.mean_flow(), lambda g: g.mean_flow(1)],
    "solve": [lambda g: g.solve(0.01, 2), lambda g: g.solve(0.01)],
    "estimate_dt": [lambda g: g.estimate_dt(), lambda g: g.estimate_dt(3.0), lambda g: g.estimate_dt("x")],
    "get_type": [lambda g: g.get_type(P), lambda g: g.get_type(BAD)],
    "set_type": [lambda g: g.set_type(1, P), lambda g: g.set_type(5, P), lambda g: g.set_type(1, BAD)],
    "fill_type": [lambda g: g.fill_type(1, P, Q), lambda g: g.fill_type(-1, P, Q)],
    "get_update": [lambda g: g.get_update(P), lambda g: g.get_update(BAD)],
    "set_update": [lambda g: g.set_update(0, P), lambda g: g.set_update(2**15, P)],
    "fill_update": [lambda g: g.fill_update(1, P, Q), lambda g: g.fill_update(1, P)],
    "get_val": [lambda g: g.get_val(P), lambda g: g.get_val(BAD)],
    "set_val": [lambda g: g.set_val(1.0, P), lambda g: g.set_val("x", P)],
    "fill_val": [lambda g: g.fill_val(1.0, P, Q), lambda g: g.fill_val(1.0, P, (1, 1))],
    "get_local_coef": [lambda g: g.get_local_coef(P), lambda g: g.get_local_coef(BAD)],
    "set_local_coef": [lambda g: g.set_local_coef((1.0, 2.0, 3.0), P), lambda g: g.set_local_coef((1.0,), P)],
    "fill_local_coef": [lambda g: g.fill_local_coef((1.0, 2.0, 3.0), P, Q)],
    "get_inter": [lambda g: g.get_inter(0, 1), lambda g: g.get_inter(0, 2)],
    "set_inter1": [lambda g: g.set_inter1(1, 0, 1), lambda g: g.set_inter1(1, 0, 2)],
    "set_inter3": [lambda g: g.set_inter3((0, 1, 0), 1, 0), lambda g: g.set_inter3((0, 1), 1, 0)],
    "get_coef": [lambda g: g.get_coef(1, 1), lambda g: g.get_coef(-1, 0)],
    "set_coef1": [lambda g: g.set_coef1(2.0, 1, 1), lambda g: g.set_coef1(2.0, 9, 9)],
    "set_coef3": [lambda g: g.set_coef3((1.0, 2.0, 3.0), 0, 0)],
    "get_inter_coef": [lambda g: g.get_inter_coef(0, 0), lambda g: g.get_inter_coef(0, 9)],
    "set_inter_coef1": [lambda g: g.set_inter_coef1(0, 1.0, 0, 0), lambda g: g.set_inter_coef1(0, 1.0, 9, 0)],
    "set_inter_coef3": [lambda g: g.set_inter_coef3((0, 0, 0), (1.0, 1.0, 1.0), 1, 0)],
    "ref_local_coef": [lambda g: g.ref_local_coef(), lambda g: g.ref_local_coef(1)],
    "set_local_coef1": [lambda g: g.set_local_coef1(1.0, 0, 1)],
    "set_local_coef3": [lambda g: g.set_local_coef3((1.0, 2.0, 3.0), 1, 0)],
    "get_rhoc": [lambda g: g.get_rhoc(1), lambda g: g.get_rhoc(2)],
    "set_rhoc": [lambda g: g.set_rhoc(2.0, 1), lambda g: g.set_rhoc(2.0, -1)],
    "ave_val": [lambda g: g.ave_val(P, Q), lambda g: g.ave_val(P)],
    "count_type": [lambda g: g.count_type(1, P, Q)],
    "ellipsoid_type": [lambda g: g.ellipsoid_type(1, P, Q), lambda g: g.ellipsoid_type(7, P, Q)],
    "cylinder_type": [lambda g: g.cylinder_type(0, P, Q, 2, 0.1), lambda g: g.cylinder_type(0, P, Q, 3)],
    "ellipsoid_update": [lambda g: g.ellipsoid_update(1, P, Q, margin=0.5)],
    "cylinder_update": [lambda g: g.cylinder_update(1, P, Q, 0), lambda g: g.cylinder_update(1, P, Q)],
    "grad_val": [lambda g: g.grad_val(2, 0.0, 1.0), lambda g: g.grad_val(2, 0.0)],
    "ellipsoid_val": [lambda g: g.ellipsoid_val(1.0, P, Q)],
    "cylinder_val": [lambda g: g.cylinder_val(1.0, P, Q, 1), lambda g: g.cylinder_val(1.0, P, Q, -1)],
    "uniform_random": [lambda g: g.uniform_random(0, 2, P, Q), lambda g: g.uniform_random(1, 2, P, Q)],
    "gauss_random": [lambda g: g.gauss_random(1, 2, 0.2, P, Q), lambda g: g.gauss_random(1, 100, 0.2, P, Q)],
    "write": [lambda g: g.write(GOOD_FILE, 1), lambda g: g.write(os.path.join(MISSING_FILE, "x"), 1)],
}

ATTRIBUTE_CALLS = [
    lambda g: g.size,
    lambda g: setattr(g, "element", (1.0, 2.0, 3.0)),
    lambda g: setattr(g, "element", [1.0, 2.0, 3.0]),
    lambda g: setattr(g, "bound", (1, 0, 1, 0, 1, 0)),
    lambda g: setattr(g, "bound", (1, 0)),
    lambda g: setattr(g, "rand_seed", 12345),
    lambda g: setattr(g, "rand_seed", 2**40),
]

SOURCE = Calvox.new(4, 3, 2, 2, 1)

CONSTRUCTIONS = [
    lambda: Calvox.new(4, 3, 2, 2),
    lambda: Calvox.new(4, 3, 2, 2, 1),
    lambda: Calvox.new(-1, 3, 2, 2),
    lambda: Calvox.new(4, 3, 2),
    lambda: Calvox.read(GOOD_FILE),
    lambda: Calvox.read(MISSING_FILE),
    lambda: Calvox.read(MALFORMED_FILE),
    lambda: Calvox.copy(SOURCE, (1, 1, 1), (5, 5, 5)),
    lambda: Calvox.copy(SOURCE, (0, 0, 0), (-5, 0, 0)),
    lambda: Calvox.copy(5, (0, 0, 0), (1, 1, 1)),
    lambda: Calvox.clone(SOURCE),
    lambda: Calvox.clone("grid"),
]


@contextlib.contextmanager
def quiet_stderr():
    """Failed reads and writes print a line each; keep them off the terminal."""
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def total_references():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None


def run_calls(grid, calls):
    for call in calls:
        try:
            call(grid)
        except (ValueError, TypeError, OverflowError):
            pass


def growth(one_round, iterations, warmup=1000):
    """Runs one_round warmup times, then iterations times; returns the growth
    over the latter of allocated blocks, of resident memory and, on a debug
    interpreter, of the total reference count (else None)."""
    with quiet_stderr():
        for _ in range(min(iterations, warmup)):  # warm caches and free lists
            one_round()
        gc.collect()
        blocks, rss, refs = sys.getallocatedblocks(), resident_bytes(), total_references()
        for _ in range(iterations):
            one_round()
        gc.collect()
        refs = None if refs is None else total_references() - refs
    return sys.getallocatedblocks() - blocks, resident_bytes() - rss, refs


def exercise(iterations):
    """Runs every construction and call the given number of times; returns
    their growth as above."""
    grid = Calvox.new(4, 3, 2, 2, 1)
    grid.write(GOOD_FILE, 1)
    every_call = [call for calls in CALLS.values() for call in calls] + ATTRIBUTE_CALLS

    def one_round():
        for make in CONSTRUCTIONS:
            try:
                make()
            except (ValueError, TypeError):
                pass
        run_calls(grid, every_call)

    return growth(one_round, iterations)
