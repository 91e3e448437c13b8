"""Steady states and effective conductivities (calvoxkit)."""

import importlib.util
import itertools
import math
import os
import random
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

import Calvox
import calvoxkit
from calvoxkit import _steady
from composites import composite
from conftest import positions, run_child, sanitized

InterCond, InterTrans = Calvox.InterCond, Calvox.InterTrans

# The assembled method and HYPRE's multigrid for the stencil exist only in a
# build with HYPRE and MPI.
needs_hypre = pytest.mark.skipif(not _steady.with_hypre, reason="this build has no HYPRE and MPI")
ASSEMBLED = pytest.param("assembled", marks=needs_hypre)


def values(grid):
    nx, ny, nz = grid.size
    return np.array([grid.get_val((x, y, z)) for z in range(nz) for y in range(ny) for x in range(nx)])


MAX_COEF = 3.0


def random_grid(seed, local, bound, size=(5, 4, 3), fixed=4):
    """Three types with random kinds, coefficients, capacities and element
    lengths; asymmetric tables; one pair whose x faces carry nothing."""
    rng = random.Random(seed)
    g = Calvox.new(*size, 3, local)
    g.element = tuple(rng.uniform(0.5, 2.0) for _ in range(3))
    g.bound = bound
    for i, j in itertools.product(range(3), repeat=2):
        kinds = tuple(rng.choice((InterCond, InterTrans)) for _ in range(3))
        g.set_inter_coef3(kinds, tuple(rng.uniform(0.2, MAX_COEF) for _ in range(3)), i, j)
    g.set_inter3((2, InterCond, InterCond), 1, 2)
    for t in range(3):
        g.set_rhoc(rng.uniform(0.5, 2.0), t)
    for p in positions(g):
        g.set_type(rng.randrange(3), p)
        g.set_val(rng.uniform(-1.0, 2.0), p)
        if local:
            g.set_local_coef(tuple(rng.uniform(0.2, MAX_COEF) for _ in range(3)), p)
    for p in rng.sample(positions(g), fixed):
        g.set_update(0, p)
    return g


def explicit_limit(grid):
    """Explicit stepping with a step that is stable by a bound of every
    element's total face weight, run until the values stop changing."""
    ref = Calvox.clone(grid)
    e = min(ref.element)
    weight = max(MAX_COEF / e / e, MAX_COEF / e)
    dt = 0.4 * 0.5 / (6 * weight)
    for _ in range(200):
        if ref.solve(dt, 20000) < 1e-18:
            break
    return values(ref)


AXIS_BOUNDS = [(0, 0), (1, 0), (0, 1), (1, 1)]
ALL_BOUNDS = [(bx[0], by[0], bz[0], bx[1], by[1], bz[1]) for bx, by, bz in itertools.product(AXIS_BOUNDS, repeat=3)]


@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("bound", ALL_BOUNDS)
def test_steady_is_the_limit_of_explicit_stepping(bound, local):
    g = random_grid(hash((bound, local)) % 1000, local, bound)
    expected = explicit_limit(g)
    result = calvoxkit.steady(g)
    assert g.step == 0
    assert result.residual <= 1e-10
    assert np.max(np.abs(values(g) - expected)) <= 1e-9


def capacity_content(grid):
    return sum(grid.get_rhoc(grid.get_type(p)) * grid.get_val(p) for p in positions(grid))


# Type 2 conducts to nothing in table mode, so its elements are parts of their
# own; the rest may split into several parts.
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("bound", [(0,) * 6, (1,) * 6, (1, 0, 1, 1, 0, 1)])
def test_parts_without_fixed_elements_settle_to_their_capacity_weighted_mean(bound, local):
    g = random_grid(7, local, bound, fixed=0)
    for t in range(3):
        g.set_coef1(0.0, 2, t)
        g.set_coef1(0.0, t, 2)
    content = capacity_content(g)
    expected = explicit_limit(g)
    calvoxkit.steady(g)
    assert np.max(np.abs(values(g) - expected)) <= 1e-9
    assert capacity_content(g) == pytest.approx(content, rel=1e-12, abs=1e-12)


def fixed_line_grid(local=0):
    """A 6 x 3 x 2 grid of two types, held at 1 on the first x layer."""
    g = Calvox.new(6, 3, 2, 2, local)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    g.set_inter_coef1(InterCond, 2.0, 1, 1)
    g.set_inter_coef1(InterTrans, 0.5, 0, 1)
    g.set_inter_coef1(InterTrans, 0.5, 1, 0)
    g.fill_type(1, (3, 0, 0), (5, 2, 1))
    if local:
        g.ref_local_coef()
    g.fill_update(0, (0, 0, 0), (0, 2, 1))
    g.fill_val(1.0, (0, 0, 0), (0, 2, 1))
    return g


def state(grid):
    return values(grid).tobytes(), grid.step


@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda g: g.set_val(math.nan, (3, 1, 1)), "values must be finite"),
        (lambda g: g.set_val(-math.inf, (0, 0, 0)), "values must be finite"),
        (lambda g: g.set_coef1(math.nan, 1, 1), "conductances must be finite"),
        (lambda g: g.set_coef1(math.inf, 1, 0), "conductances must be finite"),
        (lambda g: g.set_coef1(-0.1, 0, 0), "conductances must not be negative"),
        (lambda g: setattr(g, "element", (1.0, 0.0, 1.0)), "element lengths"),
        (lambda g: setattr(g, "element", (1.0, 1.0, -2.0)), "element lengths"),
        (lambda g: (g.set_coef1(1e-300, 0, 0), g.set_coef1(1e300, 1, 1)), "span more than double precision"),
    ],
)
def test_grids_without_a_sound_steady_state_are_refused_unchanged(spoil, message):
    g = fixed_line_grid()
    g.solve(0.01, 3)
    spoil(g)
    before = state(g)
    with pytest.raises(ValueError, match=message):
        calvoxkit.steady(g)
    assert state(g) == before


@pytest.mark.parametrize(
    "spoil, message",
    [
        (lambda g: g.set_local_coef((1.0, -1.0, 1.0), (2, 1, 0)), "must not be negative"),
        (lambda g: g.set_local_coef((math.nan, 1.0, 1.0), (2, 1, 0)), "must be finite"),
    ],
)
def test_local_coefficients_are_checked_too(spoil, message):
    g = fixed_line_grid(local=1)
    spoil(g)
    before = state(g)
    with pytest.raises(ValueError, match=message):
        calvoxkit.steady(g)
    assert state(g) == before


def cut_off_grid(cells):
    """fixed_line_grid with type 1 only at cells, joined to nothing of type 0."""
    g = fixed_line_grid()
    g.fill_type(0, (0, 0, 0), (5, 2, 1))
    g.set_inter_coef1(InterCond, 0.0, 0, 1)
    g.set_inter_coef1(InterCond, 0.0, 1, 0)
    for cell in cells:
        g.set_type(1, cell)
        g.set_val(0.25, cell)
    return g


# A part that no fixed element reaches keeps its capacity-weighted content,
# so it needs capacities; a lone element is such a part too.
@pytest.mark.parametrize("cells", [[(4, 1, 1)], [(4, 1, 1), (4, 1, 0)]], ids=["lone element", "two elements"])
def test_a_part_no_fixed_element_reaches_needs_capacities_and_keeps_its_content(cells):
    g = cut_off_grid(cells)
    g.set_rhoc(0.0, 1)
    before = state(g)
    with pytest.raises(ValueError, match="capacities of a part that no fixed element reaches"):
        calvoxkit.steady(g)
    assert state(g) == before
    g.set_rhoc(3.0, 1)
    calvoxkit.steady(g)
    assert [g.get_val(cell) for cell in cells] == [0.25] * len(cells)
    assert g.get_val((5, 0, 0)) == pytest.approx(1.0, rel=1e-9)


def test_types_outside_the_tables_are_refused():
    g = Calvox.new(3, 2, 2, 0)  # type 0 has no table entry
    with pytest.raises(ValueError, match="type outside the tables"):
        calvoxkit.steady(g)


def test_a_floating_part_on_a_one_sided_seam_is_refused():
    g = random_grid(3, 0, (1, 0, 0, 0, 0, 0), fixed=0)
    before = state(g)
    with pytest.raises(ValueError, match="one-sided periodic seam"):
        calvoxkit.steady(g)
    assert state(g) == before


@pytest.mark.parametrize(
    "method, backend",
    [
        ("auto", "stencil-boxes-pairs"),
        ("stencil", "stencil-boxes-pairs"),
        pytest.param("stencil-hypre", "stencil-boxes-boomeramg", marks=needs_hypre),
        pytest.param("assembled", "hypre-boomeramg", marks=needs_hypre),
    ],
)
def test_a_fixed_part_on_a_one_sided_seam_uses_the_nonsymmetric_method(method, backend):
    g = random_grid(3, 0, (1, 0, 0, 0, 0, 0))
    assert calvoxkit.steady(g, method=method).backend == backend + "-bicgstab"
    g.bound = (1, 0, 0, 1, 0, 0)
    assert calvoxkit.steady(g, method=method).backend == backend + "-pcg"


# The stencil applies the balance rows from weights it looks up as it goes,
# instead of the assembled matrix: both must solve the same rows, seams and
# lone layers too.
@needs_hypre
@pytest.mark.parametrize("size", [(5, 4, 3), (2, 3, 1)])
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("bound", ALL_BOUNDS)
def test_the_stencil_solves_the_assembled_rows(bound, local, size):
    g = random_grid(hash((bound, local, size)) % 1000, local, bound, size, fixed=2)
    h = Calvox.clone(g)
    calvoxkit.steady(g, tol=1e-14, method="stencil")
    calvoxkit.steady(h, tol=1e-14, method="assembled")
    assert np.max(np.abs(values(g) - values(h))) <= 1e-12


@needs_hypre
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("bound", [(0,) * 6, (1,) * 6])
def test_the_stencil_settles_parts_without_fixed_elements_as_the_assembled_rows(bound, local):
    g = random_grid(11, local, bound, size=(6, 5, 4), fixed=0)
    for t in range(3):
        g.set_coef1(0.0, 2, t)
        g.set_coef1(0.0, t, 2)
    h = Calvox.clone(g)
    calvoxkit.steady(g, tol=1e-14, method="stencil")
    calvoxkit.steady(h, tol=1e-14, method="assembled")
    assert np.max(np.abs(values(g) - values(h))) <= 1e-12


# ---------------------------------------------------------------------------
# The network built independently with SciPy, from the tables or local
# coefficients alone


def face_conductances(g):
    """Per axis, as (z, y, x) arrays: the conductance of each element's face
    to its upper neighbour, the last layer's to the first."""
    fields = calvoxkit.arrays(g)
    if fields.local is not None:
        return [np.array(fields.local[axis], dtype=float) for axis in range(3)]
    types = fields.type.astype(int)
    conductances = []
    for axis in range(3):
        table = np.zeros((g.ntype, g.ntype))  # by lower type, upper type
        for upper, lower in itertools.product(range(g.ntype), repeat=2):
            kinds, coefs = g.get_inter_coef(upper, lower)
            table[lower, upper] = {InterCond: coefs[axis] / g.element[axis], InterTrans: coefs[axis]}.get(
                kinds[axis], 0.0
            )
        conductances.append(table[types, np.roll(types, -1, axis=2 - axis)])
    return conductances


def coordinates(g, axis):
    nx, ny, nz = g.size
    return np.indices((nz, ny, nx))[2 - axis].ravel()


def network_faces(g, periodic):
    """(axis, lower, upper, conductance) of every face between neighbours, as
    flat arrays per axis; across the seams too when periodic."""
    nx, ny, nz = g.size
    index = np.arange(nx * ny * nz).reshape(nz, ny, nx)
    for axis, conductance in enumerate(face_conductances(g)):
        if g.size[axis] < 2:
            continue
        inner = periodic | (coordinates(g, axis) < g.size[axis] - 1)
        upper = np.roll(index, -1, axis=2 - axis).ravel()
        yield axis, index.ravel()[inner], upper[inner], conductance.ravel()[inner]


def balance_matrix(g, periodic):
    """Every element's balance: its faces' conductances over the element length."""
    entries = [], [], []
    for axis, lower, upper, conductance in network_faces(g, periodic):
        w = conductance / g.element[axis]
        for row, column, value in ((lower, lower, w), (upper, upper, w), (lower, upper, -w), (upper, lower, -w)):
            for part, new in zip(entries, (value, row, column)):
                part.append(new)
    values_, rows, columns = (np.concatenate(part) for part in entries)
    return scipy.sparse.csr_matrix((values_, (rows, columns)), shape=(g.ntot, g.ntot))


def free_rows(g):
    """A and b of the updated elements' balance on an insulated grid, and
    which elements are updated."""
    fields = calvoxkit.arrays(g)
    free = fields.update.ravel() != 0
    a = balance_matrix(g, periodic=False)
    return a[free][:, free].tocsc(), -(a[free][:, ~free] @ fields.val.ravel()[~free]), free


def scale_conductances(g, factor):
    if g.local_coef:
        calvoxkit.arrays(g).local[...] *= factor
        return
    for i, j in itertools.product(range(g.ntype), repeat=2):
        kinds, coefs = g.get_inter_coef(i, j)
        g.set_inter_coef3(kinds, tuple(c * factor for c in coefs), i, j)


SCALES = [1e-300, 1e-200, 1e-160, 1e-45, 1e155, 1e300]


@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("local", [0, 1])
def test_steady_states_do_not_depend_on_the_scale_of_the_conductances(local, scale, method):
    g = random_grid(21, local, (1, 0, 0, 1, 0, 0), size=(6, 5, 4), fixed=3)
    h = Calvox.clone(g)
    scale_conductances(h, scale)
    calvoxkit.steady(g, tol=1e-12, method=method)
    calvoxkit.steady(h, tol=1e-12, method=method)
    np.testing.assert_allclose(values(h), values(g), rtol=0, atol=1e-10)


@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
@pytest.mark.parametrize("scale", [1e-310, 1e-300, 1e300, 1e307])
def test_parts_without_fixed_elements_do_not_depend_on_the_scale_of_the_capacities(scale, method):
    g = random_grid(7, 0, (1,) * 6, fixed=0)
    h = Calvox.clone(g)
    for t in range(3):
        h.set_rhoc(h.get_rhoc(t) * scale, t)
    calvoxkit.steady(g, tol=1e-12, method=method)
    calvoxkit.steady(h, tol=1e-12, method=method)
    np.testing.assert_allclose(values(h), values(g), rtol=0, atol=1e-10)


@pytest.mark.parametrize("method", ["auto", "stencil"])
def test_no_convergence_raises_with_the_result_and_keeps_the_values(method):
    g = composite(12, 1000.0)
    before = state(g)
    with pytest.raises(calvoxkit.SteadyStateNotConverged) as caught:
        calvoxkit.steady(g, maxiter=2, method=method)
    assert isinstance(caught.value, RuntimeError)
    result = caught.value.result
    assert result.iterations == 2 and result.residual > 1e-10
    assert state(g) == before
    assert calvoxkit.steady(g, maxiter=200).residual <= 1e-10


def conducting_cube(n, contrast):
    """n^3 voxels of conductivity 1 around a centred cube of half the size
    and conductivity `contrast`, held at 1 and 0 on the x ends."""
    g = composite(n, contrast)
    g.fill_type(0, (0, 0, 0), (n - 1, n - 1, n - 1))
    g.fill_type(1, (n // 4,) * 3, (3 * n // 4 - 1,) * 3)
    return g


# Rounding leaves a residual of about eps |A| |x|: at high contrast more than
# tol ||b||, where the default call stops once the values are as accurate as a
# direct solve in double precision makes them.
@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
@pytest.mark.parametrize("contrast", [1e3, 1e6, 1e9, 1e12])
def test_the_default_call_returns_what_double_precision_allows_at_any_contrast(contrast, method):
    g = conducting_cube(12, contrast)
    a, b, free = free_rows(g)
    result = calvoxkit.steady(g, method=method)
    x = values(g)[free]
    # The reference: a direct solve refined with residuals in extended precision.
    lu = scipy.sparse.linalg.splu(a)
    direct = lu.solve(b)
    a_long, b_long = a.astype(np.longdouble), b.astype(np.longdouble)
    reference = direct.astype(np.longdouble)
    for _ in range(6):
        reference += lu.solve((b_long - a_long @ reference).astype(float))
    residual = float(np.linalg.norm(b_long - a_long @ x.astype(np.longdouble)))
    eps = np.finfo(float).eps
    target = max(
        1e-10 * np.linalg.norm(b), 8 * eps * (abs(a).sum(axis=1).max() * np.linalg.norm(x) + np.linalg.norm(b))
    )
    assert residual <= 2 * target and result.residual * np.linalg.norm(b) <= 2 * target
    inverse_norm = lu.solve(np.ones(len(b))).max()  # ||A^-1|| in max norm: A^-1 has no negative entry
    error = float(np.abs(x - reference).max())
    direct_error = float(np.abs(direct - reference).max())
    assert error <= max(inverse_norm * 1e-10 * np.linalg.norm(b), 10 * direct_error)


@pytest.mark.parametrize(
    "kwargs", [{"tol": 0.0}, {"tol": math.nan}, {"maxiter": 0}, {"maxiter": 2.5}, {"method": "fastest"}]
)
def test_bad_settings_are_refused(kwargs):
    with pytest.raises(ValueError):
        calvoxkit.steady(fixed_line_grid(), **kwargs)


@pytest.mark.parametrize("call", [calvoxkit.steady, calvoxkit.effective_conductivity])
@pytest.mark.parametrize(
    "thing, name", [(np.zeros((4, 4, 4), np.uint8), "numpy.ndarray"), (3, "int"), (object(), "object")]
)
def test_what_is_not_a_grid_is_refused_naming_the_calls_for_images(call, thing, name):
    with pytest.raises(
        TypeError,
        match=rf"{call.__name__}\(\) takes a Calvox grid, got {name}: for an image of "
        r"types use calvoxkit.tortuosity or calvoxkit.conductivity, or make a grid of it with "
        r"calvoxkit.from_arrays",
    ):
        call(thing)


INTERRUPTED_SOLVE = """
import signal
import Calvox, calvoxkit
g = Calvox.new(80, 80, 80, 2)
g.set_inter_coef1(Calvox.InterCond, 1.0, 0, 0)
g.set_inter_coef1(Calvox.InterCond, 1e6, 1, 1)
g.rand_seed = 3
g.uniform_random(1, 80**3 // 5, (0, 0, 0), (79, 79, 79))
g.fill_update(0, (0, 0, 0), (0, 79, 79))
g.fill_val(1.0, (0, 0, 0), (0, 79, 79))
before = [g.get_val((x, 40, 40)) for x in range(80)]
# The handler goes first: an alarm before it would end the child.
signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    result = calvoxkit.steady(g, tol=1e-300, maxiter=10**7)
    print("returned", result.iterations)
except KeyboardInterrupt:
    print("interrupted", before == [g.get_val((x, 40, 40)) for x in range(80)], g.step)
"""


THREADED_SOLVE = """
import hashlib, sys
import Calvox, calvoxkit
from calvoxkit import _steady
n, nz, contrast, local, bound = eval(sys.argv[1])
g = Calvox.new(n, n, nz, 2, local)
g.bound = bound
mixed = 2 * contrast / (1 + contrast)
for (i, j), coef in {(0, 0): 1.0, (1, 1): contrast, (0, 1): mixed, (1, 0): mixed}.items():
    g.set_inter_coef1(Calvox.InterCond, coef, i, j)
g.rand_seed = 11
g.uniform_random(1, n * n * nz // 5, (0, 0, 0), (n - 1, n - 1, nz - 1))
if local:
    g.ref_local_coef()
g.fill_update(0, (0, 0, 0), (0, n - 1, nz - 1))
g.fill_val(1.0, (0, 0, 0), (0, n - 1, nz - 1))
g.set_update(0, (n - 1, n // 2, nz // 2))
r = calvoxkit.steady(g, tol=1e-10, method="stencil")
print(r.iterations, r.residual.hex(), r.backend, hashlib.sha256(calvoxkit.arrays(g).val.tobytes()).hexdigest())
print([s.hex() for s in _steady.flow_sums(g, 0, True, (0.0, 0.0, 0.0))])
"""


# The stencil method's loops are shared by a thread team in fixed blocks of
# layers, the checks and flow sums in fixed runs of elements: iterations,
# residual, values and flows must not depend on the team's size.
# Odd layer counts leave a last block of one layer; periodic z bounds join the
# first and last blocks; a one-sided seam takes BiCGSTAB. The coarse levels'
# loops are shared where a colour has 4,096 rows a member or more: at 96^3
# the first coarse level's, on 1 to 3 members.
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize(
    "case",
    [
        (48, 45, 10.0, 0, (0,) * 6),
        (48, 45, 1e6, 1, (0, 0, 1, 0, 0, 1)),
        (64, 64, 1e3, 0, (1, 1, 1, 1, 1, 1)),
        (64, 33, 10.0, 0, (0, 0, 1, 0, 0, 0)),
        (96, 96, 1e6, 0, (0,) * 6),
    ],
)
def test_stencil_results_do_not_depend_on_thread_count(case):
    def solve(threads):
        env = {k: v for k, v in os.environ.items() if k != "CALVOX_NUM_THREADS"}
        if threads:
            env["CALVOX_NUM_THREADS"] = threads
        out = subprocess.run(
            [sys.executable, "-c", THREADED_SOLVE, repr(case)],
            capture_output=True,
            text=True,
            timeout=300,
            env=env,
            cwd=os.path.dirname(os.path.abspath(__file__)),
        )
        assert out.returncode == 0, out.stderr
        return out.stdout

    one = solve("1")
    assert one.split()[0] != "0"
    assert solve("2") == one
    assert solve("3") == one
    assert solve(None) == one


# tol cannot be reached, and the solve runs 2 s before it stalls (a 40^3
# grid's stalled in 0.23 s, which a late alarm on a busy machine missed): only
# Ctrl-C ends it in time, so it runs in a child.
def test_ctrl_c_stops_the_solve_and_keeps_the_values():
    # The child runs beside the tests, away from the checkout's calvoxkit.
    out = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_SOLVE],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert out.stdout.split() == ["interrupted", "True", "0"], (out.returncode, out.stderr)


INTERRUPTED_SETUP = """
import os, signal, sys, time
import numpy as np
import calvoxkit
from calvoxkit import _steady
from test_steady import composite

if sys.argv[2] == "stencil-hypre":
    # Starting MPI, on the first call, is one step no signal can cut short.
    calvoxkit.steady(composite(8, 1000.0), method=sys.argv[2])
g = composite(128, 1000.0)
val = calvoxkit.arrays(g).val
before = val.tobytes()
due, seen = [], []

def hook(iteration, residual):
    seen.append(iteration)
    if iteration == 0:  # the multigrid setup begins: 0.24-0.36 s at this size, 0.13-0.16 at 96^3
        due.append(time.monotonic() + 0.1)
        signal.setitimer(signal.ITIMER_REAL, 0.1)

signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
try:
    _steady.solve(g, 1e-10, 1000, (0.0, 0.0, 0.0), hook, None, sys.argv[2])
    print("finished")
except KeyboardInterrupt:
    delay = time.monotonic() - due[0]
    # The sanitizers slow the setup's own checks several times over.
    bound = 5.0 if os.environ.get("CALVOX_SANITIZED") == "1" else 0.5
    print("interrupted", seen == [0], delay < bound, val.tobytes() == before, f"({delay:.3f} s, seen {seen})")
if sys.argv[1] == "again":
    small = composite(16, 1000.0)
    result = calvoxkit.steady(small, method=sys.argv[2])
    print("again", result.iterations > 0, val.tobytes() == before)
"""


# The setup runs on, abandoned, after the interrupt: a second solve must wait
# for it, and so must the interpreter's exit.
@pytest.mark.parametrize("method", ["auto", "stencil", pytest.param("stencil-hypre", marks=needs_hypre)])
@pytest.mark.parametrize("then", ["again", "exit"])
def test_ctrl_c_during_the_multigrid_setup_returns_at_once(then, method):
    out = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_SETUP, then, method],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # Interrupted before any iteration, within 0.5 s (5 s under the sanitizers),
    # the values untouched.
    assert lines[0].split()[:4] == ["interrupted", "True", "True", "True"], lines[0]
    assert lines[1:] == (["again True True"] if then == "again" else [])


# ---------------------------------------------------------------------------
# Effective conductivity


def layered(n, types, ntype=2, axis=2, local=0, element=(1.0, 1.0, 1.0)):
    """An n^3 grid whose layers along axis take the given types in turn."""
    g = Calvox.new(n, n, n, ntype, local)
    g.element = element
    for k, t in enumerate(types):
        corner = [n - 1] * 3
        first = [0] * 3
        first[axis] = corner[axis] = k
        g.fill_type(t, tuple(first), tuple(corner))
    return g


def set_pairs(g, pairs, local):
    for (i, j), (kind, coef) in pairs.items():
        g.set_inter_coef1(kind, coef, i, j)
    if local:
        g.ref_local_coef()


@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
@pytest.mark.parametrize("element", [(1.0, 1.0, 1.0), (0.5, 2.0, 3.0)])
def test_a_homogeneous_grid_gives_its_conductivity(element, boundary, local):
    g = Calvox.new(5, 4, 6, 1, local)
    g.element = element
    set_pairs(g, {(0, 0): (InterCond, 2.5)}, local)
    g.fill_update(0, (0, 0, 0), (2, 2, 2))
    g.set_val(math.nan, (1, 1, 1))
    before = (values(g).tobytes(), g.bound, g.step, g.get_update((0, 0, 0)))
    k = calvoxkit.effective_conductivity(g, boundary=boundary)
    np.testing.assert_allclose(k.tensor, 2.5 * np.eye(3), rtol=0, atol=1e-10)
    np.testing.assert_allclose(k.flow_in, k.flow_out, rtol=1e-9)
    assert np.all(np.abs(k.balance) < 1e-9)
    assert (values(g).tobytes(), g.bound, g.step, g.get_update((0, 0, 0))) == before


# The setups work on the grid itself; whatever ends the call, the flags,
# values and boundaries it overwrote come back.
@pytest.mark.parametrize("boundary", ["centres", "periodic"])
@pytest.mark.parametrize("stop_after", [None, 1, 2])
def test_effective_conductivity_gives_the_grid_back_as_it_was(monkeypatch, boundary, stop_after):
    g = composite(12, 1000.0)
    g.bound = (1, 0, 0, 1, 1, 0)
    views = calvoxkit.arrays(g)
    views.update[...] = np.arange(views.update.size).reshape(views.update.shape) % 3
    views.val[...] = np.linspace(-1.0, 2.0, views.val.size).reshape(views.val.shape)
    before = (views.update.tobytes(), views.val.tobytes(), g.bound)
    module = sys.modules["calvoxkit.steady"]
    solve, solved = module._solve, []

    def interrupted(*args, **kwargs):
        result = solve(*args, **kwargs)
        solved.append(result)
        if len(solved) == stop_after:
            raise KeyboardInterrupt
        return result

    monkeypatch.setattr(module, "_solve", interrupted)
    if stop_after is None:
        calvoxkit.effective_conductivity(g, boundary=boundary)
    else:
        with pytest.raises(KeyboardInterrupt):
            calvoxkit.effective_conductivity(g, boundary=boundary)
    assert len(solved) == (stop_after or 3)
    assert (views.update.tobytes(), views.val.tobytes(), g.bound) == before


K1, K2 = 1.0, 7.0
HARMONIC_FACES = {
    (0, 0): (InterCond, K1),
    (1, 1): (InterCond, K2),
    (0, 1): (InterCond, 2 * K1 * K2 / (K1 + K2)),
    (1, 0): (InterCond, 2 * K1 * K2 / (K1 + K2)),
}


# Layers along z of two materials, half the cell each; mixed faces take the
# harmonic mean, so half of each mixed face belongs to either material.
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
def test_layers_in_series_and_in_parallel(boundary, local):
    g = layered(4, [0, 0, 1, 1], local=local)
    set_pairs(g, HARMONIC_FACES, local)
    k = calvoxkit.effective_conductivity(g, boundary=boundary)
    harmonic = 2 / (1 / K1 + 1 / K2)
    arithmetic = (K1 + K2) / 2
    np.testing.assert_allclose(np.diag(k.tensor), [arithmetic, arithmetic, harmonic], rtol=1e-10)
    np.testing.assert_allclose(k.tensor - np.diag(np.diag(k.tensor)), 0.0, atol=1e-10)


@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
def test_contact_resistances_between_layers_add_in_series(boundary):
    # e = 0.5 along z; three layers of 0 then three of 1; contacts h between.
    h = 0.8
    g = layered(6, [0, 0, 0, 1, 1, 1], element=(1.0, 1.0, 0.5))
    set_pairs(
        g, {(0, 0): (InterCond, K1), (1, 1): (InterCond, K2), (0, 1): (InterTrans, h), (1, 0): (InterTrans, h)}, 0
    )
    k = calvoxkit.effective_conductivity(g, axis=2, boundary=boundary)
    e = 0.5
    if boundary == "centres":
        # From the first layer's centre to the last's: 2 faces in each
        # material and one contact.
        faces = 2 * e / K1 + 2 * e / K2 + 1 / h
        expected = 5 * e / faces
    elif boundary == "faces":
        # From face to face: also the outer half elements.
        faces = 2.5 * e / K1 + 2.5 * e / K2 + 1 / h
        expected = 6 * e / faces
    else:
        # Around the cell: 2 faces in each material and two contacts.
        faces = 2 * e / K1 + 2 * e / K2 + 2 / h
        expected = 6 * e / faces
    assert k.tensor[2, 2] == pytest.approx(expected, rel=1e-10)
    assert np.isnan(k.tensor[:, :2]).all() and np.isnan(k.flow_in[:2]).all()


@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
def test_anisotropic_tables_give_a_diagonal_tensor(boundary, local):
    g = Calvox.new(4, 5, 3, 2, local)
    g.ellipsoid_type(1, (0, 0, 0), (3, 4, 2))
    for i, j in itertools.product(range(2), repeat=2):
        g.set_inter_coef3((InterCond,) * 3, (1.0, 4.0, 0.25), i, j)
    if local:
        g.ref_local_coef()
    k = calvoxkit.effective_conductivity(g, boundary=boundary)
    np.testing.assert_allclose(k.tensor, np.diag([1.0, 4.0, 0.25]), rtol=1e-10, atol=1e-10)


def checkerboard(r, k1, k2):
    """A periodic 2-D cell of four r x r squares."""
    n = 2 * r
    g = Calvox.new(n, n, 1, 2)
    g.fill_type(1, (0, 0, 0), (r - 1, r - 1, 0))
    g.fill_type(1, (r, r, 0), (n - 1, n - 1, 0))
    mixed = 2 * k1 * k2 / (k1 + k2)
    set_pairs(
        g, {(0, 0): (InterCond, k1), (1, 1): (InterCond, k2), (0, 1): (InterCond, mixed), (1, 0): (InterCond, mixed)}, 0
    )
    return g


def test_a_checkerboard_approaches_the_geometric_mean_as_it_is_refined():
    k1, k2 = 1.0, 10.0
    errors = []
    for r in (4, 8, 16, 32):
        k = calvoxkit.effective_conductivity(checkerboard(r, k1, k2), axis=0, boundary="periodic")
        errors.append(abs(k.tensor[0, 0] - math.sqrt(k1 * k2)))
    assert all(b < a for a, b in zip(errors, errors[1:]))
    assert errors[-1] < 0.05 * math.sqrt(k1 * k2)


def test_random_balls_lie_inside_the_hashin_shtrikman_bounds():
    n, k1, k2 = 24, 1.0, 20.0
    g = Calvox.new(n, n, n, 2)
    rng = random.Random(11)
    for _ in range(20):
        c = [rng.randrange(n) for _ in range(3)]
        g.ellipsoid_type(1, tuple(v - 3 for v in c), tuple(v + 3 for v in c))
    mixed = 2 * k1 * k2 / (k1 + k2)
    set_pairs(
        g, {(0, 0): (InterCond, k1), (1, 1): (InterCond, k2), (0, 1): (InterCond, mixed), (1, 0): (InterCond, mixed)}, 0
    )
    phi = g.count_type(1, (0, 0, 0), (n - 1, n - 1, n - 1)) / n**3
    lower = k1 + phi / (1 / (k2 - k1) + (1 - phi) / (3 * k1))
    upper = k2 + (1 - phi) / (1 / (k1 - k2) + phi / (3 * k2))
    assert 0.1 < phi < 0.5
    k = calvoxkit.effective_conductivity(g, boundary="periodic")
    assert np.all((lower < np.diag(k.tensor)) & (np.diag(k.tensor) < upper))


def fixed_tensor(g):
    """The fixed method's columns by their definition: the first layer along
    the axis held at 1, the last at 0, the sides insulated; the mean flux
    densities between the held layers' centres, which take half of either."""
    n = g.size
    a = balance_matrix(g, periodic=False)
    tensor = np.zeros((3, 3))
    for j in range(3):
        layer = coordinates(g, j)
        held = (layer == 0) | (layer == n[j] - 1)
        t = (layer == 0).astype(float)
        t[~held] = scipy.sparse.linalg.spsolve(a[~held][:, ~held].tocsc(), -(a[~held][:, held] @ t[held]))
        for axis, lower, upper, conductance in network_faces(g, periodic=False):
            share = np.where((axis != j) & held[lower], 0.5, 1.0)
            tensor[axis, j] = (share * conductance * (t[lower] - t[upper])).sum() * g.element[j] * n[j] / g.ntot
    return tensor


def periodic_tensor(g):
    """The homogenised tensor of the periodic cell: under a unit mean gradient
    along j (each face along j adds the element length to its difference), the
    periodic part balances every element; K[i, j] is the mean over the cell of
    the face flows along i against the gradient."""
    a = balance_matrix(g, periodic=True)
    tensor = np.zeros((3, 3))
    for j in range(3):
        b = np.zeros(g.ntot)
        for axis, lower, upper, conductance in network_faces(g, periodic=True):
            if axis == j:
                np.add.at(b, lower, conductance)
                np.add.at(b, upper, -conductance)
        periodic_part = np.zeros(g.ntot)  # defined up to a constant: element 0 holds 0
        periodic_part[1:] = scipy.sparse.linalg.spsolve(a[1:, 1:].tocsc(), b[1:])
        for axis, lower, upper, conductance in network_faces(g, periodic=True):
            rise = periodic_part[upper] - periodic_part[lower] + (g.element[j] if axis == j else 0.0)
            tensor[axis, j] = (conductance * rise).sum() / g.ntot
    return tensor


def random_two_phase(local):
    """A 20 % two-phase composite at contrast 50, elements of three lengths."""
    g = composite(8, 50.0, local)
    g.element = (0.5, 1.0, 2.0)
    return g


@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("boundary, definition", [("centres", fixed_tensor), ("periodic", periodic_tensor)])
@pytest.mark.parametrize(
    "make", [lambda local: random_grid(1, local, (0,) * 6, size=(7, 6, 5), fixed=0), random_two_phase]
)
def test_the_tensor_is_that_of_an_independent_solve_of_its_definition(make, boundary, definition, local):
    g = make(local)
    k = calvoxkit.effective_conductivity(g, boundary=boundary, tol=1e-13).tensor
    np.testing.assert_allclose(k, definition(g), rtol=0, atol=1e-10)
    if boundary == "periodic":
        np.testing.assert_allclose(k, k.T, rtol=0, atol=1e-10)


@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
@pytest.mark.parametrize("scale", SCALES)
def test_k_eff_scales_with_the_conductances(scale, boundary):
    g = random_grid(5, 0, (0,) * 6, size=(6, 5, 4), fixed=0)
    expected = calvoxkit.effective_conductivity(g, boundary=boundary, tol=1e-12).tensor
    scale_conductances(g, scale)
    k = calvoxkit.effective_conductivity(g, boundary=boundary, tol=1e-12).tensor
    np.testing.assert_allclose(k / scale, expected, rtol=1e-9, atol=1e-10)


def test_a_diagonal_laminate_has_a_symmetric_tensor_with_off_diagonal_terms():
    n, k1, k2 = 16, 1.0, 10.0
    g = Calvox.new(n, n, 2, 2)
    for x, y in itertools.product(range(n), repeat=2):
        if (x + y) % 8 < 4:
            g.fill_type(1, (x, y, 0), (x, y, 1))
    mixed = 2 * k1 * k2 / (k1 + k2)
    set_pairs(
        g, {(0, 0): (InterCond, k1), (1, 1): (InterCond, k2), (0, 1): (InterCond, mixed), (1, 0): (InterCond, mixed)}, 0
    )
    k = calvoxkit.effective_conductivity(g, boundary="periodic").tensor
    np.testing.assert_allclose(k, k.T, atol=1e-9)
    assert k[0, 1] < -0.5  # layers along x - y conduct best along that diagonal
    assert k[0, 0] == pytest.approx(k[1, 1], rel=1e-9)
    assert abs(k[0, 2]) < 1e-9 and abs(k[1, 2]) < 1e-9


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"axis": 3}, "grid axis"),
        ({"axis": True}, "grid axis"),
        ({"axis": 1.0}, "grid axis"),
        ({"axis": "w"}, "grid axis"),
        ({"method": "mean"}, "method"),
        ({"boundary": "fixed"}, "boundary must be"),
        ({"tol": -1.0}, "tol"),
        ({"keep_field": True}, "keep_field needs one axis"),
        ({"method": "fixed", "boundary": "faces"}, "contradicts"),
    ],
)
def test_effective_conductivity_refuses_bad_arguments(kwargs, message):
    g = Calvox.new(3, 3, 3, 1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    with pytest.raises(ValueError, match=message), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        calvoxkit.effective_conductivity(g, **kwargs)


@pytest.mark.parametrize("local", [0, 1])
def test_a_grid_without_conductances_is_refused(local):
    g = Calvox.new(3, 3, 3, 2, local)
    g.set_inter_coef1(InterTrans, 0.0, 1, 0)
    with pytest.raises(ValueError, match="no conductivity is set"):
        calvoxkit.effective_conductivity(g)


# 8 layers of k = 1, then 24 of k = 10, along each axis in turn: in series
# from centre to centre 31 / (7.5 + 23.5 / 10), from face to face 32 / 10.4.
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("axis", [0, 1, "z"])
@pytest.mark.parametrize("boundary, expected", [("centres", 3.14721), ("faces", 3.07692), ("periodic", 3.07692)])
def test_the_series_laminate_under_each_convention(boundary, expected, axis, local):
    shape = [1, 1, 1]
    along = {0: 0, 1: 1, "z": 2}[axis]
    shape[2 - along] = 32
    types = (np.arange(32) >= 8).astype(np.int16).reshape(shape)
    g = calvoxkit.from_arrays(types, local=np.zeros((3, *shape)) if local else None, conductivity=[1.0, 10.0])
    k = calvoxkit.effective_conductivity(g, axis, boundary=boundary, keep_field=True)
    assert k.tensor[along, along] == pytest.approx(expected, abs=5e-6)
    assert k.boundary == boundary and k.field.shape == types.shape
    if boundary != "periodic":
        np.testing.assert_allclose(k.flow_in[along], k.flow_out[along], rtol=1e-9)
        # The first element sits half an element's resistance below the held face.
        first = 1 - (0.5 if boundary == "faces" else 0.0) * k.flow_in[along]
        assert k.field.reshape(-1)[0] == pytest.approx(first, rel=1e-9)


def test_the_old_method_names_still_work_with_a_warning():
    g = layered(4, [0, 0, 1, 1])
    set_pairs(g, HARMONIC_FACES, 0)
    for old, boundary in [("fixed", "centres"), ("periodic", "periodic")]:
        with pytest.warns(DeprecationWarning, match=f'boundary="{boundary}"'):
            k = calvoxkit.effective_conductivity(g, method=old)
        assert k.boundary == boundary and k.method == "auto"
        assert np.array_equal(k.tensor, calvoxkit.effective_conductivity(g, boundary=boundary).tensor)


@needs_hypre
def test_effective_conductivity_solves_with_the_method_and_progress_asked_for(capsys):
    g = composite(16, 1000.0)
    assembled = calvoxkit.effective_conductivity(g, "x", method="assembled", progress=True)
    assert "steady state" in capsys.readouterr().err
    stencil = calvoxkit.effective_conductivity(g, 0, method="stencil")
    assert assembled.method == "assembled" and stencil.method == "stencil"
    assert assembled.tensor[0, 0] == pytest.approx(stencil.tensor[0, 0], rel=1e-8)


def test_the_fixed_method_needs_two_layers():
    g = Calvox.new(3, 1, 3, 1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    with pytest.raises(ValueError, match="at least 2 layers along axis 1"):
        calvoxkit.effective_conductivity(g, boundary="centres")
    assert calvoxkit.effective_conductivity(g, boundary="periodic").tensor[1, 1] == pytest.approx(1.0)


SHOWN_SOLVE = """
import sys
import calvoxkit, calvoxkit._progress
from test_steady import composite

calvoxkit._progress.LOG_SECONDS = float(sys.argv[2])
print(calvoxkit.steady(composite(16, 1000.0), progress=sys.argv[1] == "on").iterations)
"""


def shown_solve(progress, log_seconds):
    """A steady solve in a child whose stderr is a pipe, as in a batch job:
    (iterations, the lines it logged)."""
    out = subprocess.run(
        [sys.executable, "-c", SHOWN_SOLVE, progress, str(log_seconds)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert out.returncode == 0, out.stderr
    return int(out.stdout), out.stderr.splitlines()


def test_progress_without_a_terminal_logs_the_phases_and_the_residual():
    iterations, lines = shown_solve("on", 1000.0)  # a pause longer than the solve: phases and end only
    assert [line.split(":")[0] for line in lines] == [
        "steady state (preparing)",
        "steady state (multigrid setup)",
        "steady state (solving)",
        "steady state (solving)",
    ]
    assert "0% residual 1.00e+00 (tol 1e-10), 0 it" in lines[1]
    assert lines[-1].startswith("steady state (solving): 100% residual ")
    assert f"(tol 1e-10), {iterations} it" in lines[-1]


def test_progress_without_a_terminal_logs_each_pause_toward_tol():
    iterations, lines = shown_solve("on", 0.0)
    solving = [line for line in lines if line.startswith("steady state (solving)")]
    assert len(solving) == iterations + 1  # and the end
    percents = [int(line.split(": ")[1].split("%")[0]) for line in solving]
    assert 0 < percents[0] < 50 and percents[-1] == 100  # the residual's way to tol, not iterations to maxiter


def test_no_progress_logs_nothing():
    assert shown_solve("off", 0.0)[1] == []


def test_a_failing_progress_callback_stops_the_solve_unchanged():
    from calvoxkit import _steady

    g = composite(16, 1000.0)
    before = state(g)
    seen = []

    def stop(iteration, residual):
        seen.append((iteration, residual))
        if iteration == 3:
            raise LookupError("stop here")

    with pytest.raises(LookupError):
        _steady.solve(g, 1e-10, 100, (0.0, 0.0, 0.0), stop)
    # Iteration 0 is the start of the multigrid setup, with the starting residual.
    assert [i for i, _ in seen] == [0, 1, 2, 3]
    assert seen[3][1] < seen[1][1] < seen[0][1]
    assert state(g) == before


# ---------------------------------------------------------------------------
# Grids with a zero extent, low memory, Python code during the solve, MPI's end


EMPTY_GRID_CALLS = """
import sys
import numpy as np
import Calvox, calvoxkit
from calvoxkit import _native, _steady

shape = tuple(int(n) for n in sys.argv[1].split(","))
g = calvoxkit.from_arrays(np.zeros(shape[::-1], dtype=np.int16), 1)
g.set_inter_coef1(Calvox.InterCond, 1.0, 0, 0)
for method in ("stencil", "assembled"):
    r = calvoxkit.steady(g, method=method)
    print(method, r.iterations, r.residual)
for boundary in ("centres", "faces", "periodic"):
    try:
        calvoxkit.effective_conductivity(g, boundary=boundary)
    except ValueError as e:
        print(boundary, "ValueError", "no elements" in str(e))
for axis, halve_ends in ((0, True), (1, True), (2, True), (2, False)):
    print("flow_sums", _steady.flow_sums(g, axis, halve_ends, (0.0, 0.0, 0.0)))
print("stable_dt", calvoxkit.stable_dt(g))
_native.measure_flow_sizes(g, 0, 0)
print("flow sizes", _native.add_flow_sizes(g, 0, 0, 0.0), _native.offer_layer_rates(g, 0, shape[2], 0.0))
print("solve_layers", _native.solve_layers(g, 0.1, 2, 1))
"""


@pytest.mark.parametrize("shape", [(4, 0, 2), (0, 3, 5), (0, 0, 7), (3, 3, 0)])
def test_grids_with_a_zero_extent_give_defined_answers(shape):
    out = run_child(EMPTY_GRID_CALLS.replace("sys.argv[1]", repr(",".join(map(str, shape)))), timeout=60)
    assert out.splitlines() == [
        "stencil 0 0.0",
        "assembled 0 0.0",
        "centres ValueError True",
        "faces ValueError True",
        "periodic ValueError True",
        *["flow_sums (0.0, 0.0, 0.0, 0.0, 0.0)"] * 4,
        "stable_dt inf",
        "flow sizes 0.0 0.0",
        "solve_layers []",
    ]


UNDER_A_LIMIT = """
import re, resource, sys
import Calvox, calvoxkit
from test_steady import composite

def mapped():
    return int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) << 10

call, extra = sys.argv[1], int(sys.argv[2]) << 20
g = composite(96, 1000.0)
view = calvoxkit.arrays(g).val
before = view.tobytes()
sys.modules["calvoxkit.steady"]._solver()  # its libraries are loaded beyond the limit
limit = mapped() + extra
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for attempt in range(2):
    try:
        if call == "effective_conductivity":
            calvoxkit.effective_conductivity(g, 0)
        else:
            calvoxkit.steady(Calvox.clone(g), method=call)
        print("solved")
    except MemoryError as e:
        print("MemoryError", view.tobytes() == before, "MB beyond the grid" in str(e), "MB more fit" in str(e))
"""


# Each call either succeeds or raises MemoryError with the grid unchanged,
# however little room the process has beyond what it holds.
@sanitized
@pytest.mark.parametrize("call", ["stencil", ASSEMBLED, "effective_conductivity"])
def test_low_memory_raises_memory_error_or_solves(call):
    outcomes = set()
    for extra in (40, 120, 200, 260, 320, 400, 600):
        out = run_child(
            UNDER_A_LIMIT.replace("sys.argv[1]", repr(call)).replace("sys.argv[2]", str(extra)), timeout=120
        )
        lines = out.splitlines()
        assert len(lines) == 2 and all(line in ("solved", "MemoryError True True True") for line in lines), (extra, out)
        outcomes.update(lines)
    assert outcomes == {"solved", "MemoryError True True True"}


SPOILED_DURING_THE_SOLVE = """
import signal, sys
import Calvox, calvoxkit
from test_steady import composite

g = composite(80, 1000.0)
views = calvoxkit.arrays(g)
before = views.val.tobytes()

def spoil(*_):
    views.type[20, 20, 20] = 32767

signal.signal(signal.SIGALRM, spoil)
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[2]))
try:
    calvoxkit.steady(g, tol=1e-300, maxiter=10**6, method=sys.argv[1])
except ValueError as e:
    print(e, views.val.tobytes() == before)
"""


# The solve cannot meet tol, but it ends where rounding stops it (0.25 s at
# 48^3 with the stencil's own multigrid, before a signal at 0.3 s): the grid
# is large enough that the check of the types ends it first.
@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
@pytest.mark.parametrize("delay", [0.02, 0.3])  # before the iterations, then among them
def test_a_type_written_through_a_view_during_the_solve_is_refused(method, delay):
    script = SPOILED_DURING_THE_SOLVE.replace("sys.argv[1]", repr(method)).replace("sys.argv[2]", repr(str(delay)))
    assert run_child(script, timeout=60).split() == ["invalid", "type", "True"]


# The operator looks the grid up as it goes: a change the callback makes
# would leave an answer to a mixture of two problems.
@pytest.mark.parametrize("change", ["type", "held value", "table"])
@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
def test_a_grid_changed_during_the_solve_is_refused(method, change):
    g = composite(16, 1000.0)
    views = calvoxkit.arrays(g)
    free = views.update != 0
    before = views.val[free].copy()

    def callback(iteration, residual):
        if iteration == 2:
            if change == "type":
                views.type[5, 5, 5] = 1 - views.type[5, 5, 5]
            elif change == "held value":
                views.val[tuple(np.argwhere(~free)[0])] += 0.5
            else:
                g.set_inter_coef1(Calvox.InterCond, 2.0, 0, 1)
        return False

    with pytest.raises(ValueError, match="changed during the steady solve"):
        _steady.solve(g, 1e-10, 1000, (0.0, 0.0, 0.0), callback, None, method)
    np.testing.assert_array_equal(views.val[free], before)


AFTER_MPI_ENDED = """
import atexit, sys
import Calvox, calvoxkit

g = Calvox.new(6, 6, 6, 1)
g.set_inter_coef1(Calvox.InterCond, 1.0, 0, 0)
g.fill_update(0, (0, 0, 0), (0, 5, 5))
g.fill_val(1.0, (0, 0, 0), (0, 5, 5))

def again():
    try:
        calvoxkit.steady(g, method=method)
        print("solved")
    except RuntimeError as e:
        print("MPI was finalised" in str(e))

how, method = sys.argv[1:]
if how == "atexit":
    atexit.register(again)  # runs after calvoxkit's own, which ends MPI
calvoxkit.steady(g, method=method)
if how == "mpi4py":
    from mpi4py import MPI
    MPI.Finalize()
    again()
"""


# HYPRE's methods cannot run once MPI has ended; the stencil method with its
# own multigrid never needs MPI.
@pytest.mark.parametrize(
    "method, outcome",
    [
        pytest.param("assembled", "True", marks=needs_hypre),
        pytest.param("stencil-hypre", "True", marks=needs_hypre),
        ("stencil", "solved"),
    ],
)
@pytest.mark.parametrize("how", ["mpi4py", "atexit"])
def test_steady_after_mpi_was_finalised(how, method, outcome):
    if how == "mpi4py":
        pytest.importorskip("mpi4py")
    script = AFTER_MPI_ENDED.replace("sys.argv[1:]", repr([how, method]))
    assert run_child(script, timeout=60).split() == [outcome]


MPI_LEFT_ALONE = """
from mpi4py import rc
rc.initialize = False  # importing MPI then leaves it as it was
from mpi4py import MPI
import numpy as np
import calvoxkit
from test_steady import composite

calvoxkit.steady(composite(24, 1e6))
calvoxkit.effective_conductivity(composite(12, 10.0), 0)
calvoxkit.tortuosity(np.ones((6, 6, 6), bool))
print(MPI.Is_initialized())
"""


# A grid of one process is solved without starting MPI (0.35-0.5 s, and a
# failure where MPI cannot start).
def test_one_process_never_starts_mpi():
    pytest.importorskip("mpi4py")
    assert run_child(MPI_LEFT_ALONE, timeout=120).split() == ["False"]


ASSEMBLED_WITHOUT_HYPRE = """
import importlib.util
from types import SimpleNamespace
import calvoxkit
from calvoxkit import _steady
from test_steady import composite

# The slab of rank 0 of two, without ghosts: every collective call needs MPI.
shared = SimpleNamespace(comm=0, below=-1, above=-1, down=-1, up=-1, first=0, count=8, global_first=0,
                         global_count=8, ghost_below=False, ghost_above=False, seam_below=False,
                         seam_above=False, below_counts=False, above_counts=False)
for call in (lambda: calvoxkit.steady(composite(8, 10.0), method="assembled"),
             lambda: calvoxkit.steady(composite(8, 10.0), method="stencil-hypre"),
             lambda: _steady.solve(composite(8, 10.0), 1e-10, 100, (0.0, 0.0, 0.0), None, shared)):
    try:
        call()
    except RuntimeError as e:
        print("RuntimeError", "needs HYPRE and MPI" in str(e), "apt-get install libhypre-dev" in str(e),
              "mpi extra" in str(e))
print(calvoxkit.steady(composite(8, 10.0)).backend)
if importlib.util.find_spec("mpi4py") is None:
    try:
        import calvoxkit.mpi
    except ImportError as e:
        print("ImportError", "needs mpi4py" in str(e), "apt-get install libopenmpi-dev" in str(e))
"""


# A build without HYPRE and MPI solves grids of one process and says what the
# rest needs.
@pytest.mark.skipif(_steady.with_hypre, reason="this build has HYPRE and MPI")
def test_without_hypre_the_assembled_method_and_distributed_grids_say_what_is_missing():
    # With mpi4py, calvoxkit.mpi imports: only its steady states need HYPRE.
    without_mpi4py = ["ImportError True True"] if importlib.util.find_spec("mpi4py") is None else []
    assert run_child(ASSEMBLED_WITHOUT_HYPRE, timeout=60).splitlines() == [
        *["RuntimeError True True True"] * 3,
        "stencil-boxes-pairs-pcg",
        *without_mpi4py,
    ]


CTRL_C_AT_THE_END = """
import signal, sys
import calvoxkit
from calvoxkit import _steady
from test_steady import composite

method, delay = sys.argv[1], float(sys.argv[2])
g = composite(96, 1000.0)
val = calvoxkit.arrays(g).val
before = val.tobytes()

def hook(iteration, residual):
    if residual <= 1e-10:  # the last iteration: a signal lands as the solver ends
        signal.setitimer(signal.ITIMER_REAL, delay)

signal.signal(signal.SIGALRM, lambda *_: signal.raise_signal(signal.SIGINT))
try:
    result = _steady.solve(g, 1e-10, 1000, (0.0, 0.0, 0.0), hook, None, method)
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("returned", val.tobytes() != before)
except KeyboardInterrupt:
    print("interrupted", val.tobytes() == before)
"""


# A Ctrl-C as the solve ends either leaves the values or lets the call return.
@pytest.mark.parametrize("method", ["stencil", ASSEMBLED])
@pytest.mark.parametrize("delay", [0.001, 0.004])
def test_ctrl_c_as_the_solve_ends_keeps_the_values_or_returns(method, delay):
    script = CTRL_C_AT_THE_END.replace("sys.argv[1]", repr(method)).replace("sys.argv[2]", repr(str(delay)))
    assert run_child(script, timeout=120).split()[1] == "True"
