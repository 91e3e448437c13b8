"""calvoxkit's measures and runs: the heat flow through a plane, the largest
stable step, and solving in chunks to a step count or a tolerance."""

import fcntl
import math
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import textwrap
import time

import numpy as np
import pytest

import Calvox
from calvoxkit import _native, arrays, face_flow, from_arrays, run, stable_dt

AXES = [0, 1, 2]
HERE = os.path.dirname(os.path.abspath(__file__))  # children run here, away from the checkout's calvoxkit


def layered(axis, n=6, others=(3, 2), local=0):
    """A grid of n layers along axis, its first layer fixed at 1 and its last at 0."""
    shape = [0, 0, 0]
    shape[axis] = n
    shape[(axis + 1) % 3], shape[(axis + 2) % 3] = others
    g = Calvox.new(*shape, 3, local)
    a = arrays(g)
    ends = [slice(None)] * 3
    for layer, value in ((0, 1.0), (n - 1, 0.0)):
        ends[2 - axis] = layer
        a.update[tuple(ends)] = 0
        a.val[tuple(ends)] = value
    return g


def random_tables(g, rng, kinds=(0, 1)):
    for i in range(g.ntype):
        for j in range(g.ntype):
            g.set_inter_coef3(tuple(int(k) for k in rng.choice(kinds, 3)), tuple(rng.uniform(0.5, 2.0, 3)), i, j)
        g.set_rhoc(float(rng.uniform(0.5, 2.0)), i)


def steady(g):
    result = run(g, 400_000, tol=1e-15, progress=False)
    assert result.change < 1e-13


# face_flow.


@pytest.mark.parametrize("others_periodic", [False, True])
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("axis", AXES)
def test_steady_flow_is_the_same_through_every_plane(axis, local, others_periodic):
    rng = np.random.default_rng(axis + 3 * local)
    g = layered(axis, local=local)
    g.element = tuple(rng.uniform(0.5, 2.0, 3))
    if others_periodic:
        bound = [1] * 6
        bound[axis] = bound[axis + 3] = 0
        g.bound = tuple(bound)
    a = arrays(g)
    a.type[...] = rng.integers(0, 3, a.type.shape)
    # One pair of types carries nothing along any axis.
    random_tables(g, rng)
    g.set_inter1(7, 2, 1)
    g.ref_local_coef()
    steady(g)
    flows = [face_flow(g, axis, layer) for layer in range(5)]
    assert flows[0] > 0.0
    assert flows == pytest.approx([flows[0]] * 5, rel=1e-9)


@pytest.mark.parametrize("axis", AXES)
def test_uniform_conductor_gives_its_conductivity(axis):
    k = 2.5
    g = layered(axis)
    g.element = (0.5, 2.0, 4.0)
    g.set_inter_coef1(Calvox.InterCond, k, 0, 0)
    steady(g)
    n = g.size[axis]
    others = [(a + 1) % 3 for a in range(axis, axis + 2)]
    area = math.prod(g.size[o] * g.element[o] for o in others)
    length = (n - 1) * g.element[axis]
    for layer in range(n - 1):
        assert face_flow(g, axis, layer) * length / area == pytest.approx(k, rel=1e-9)


def two_elements(kind=0, coef=4.0, local=None, bound=(0,) * 6):
    """Two elements along x, types 0 and 1, values 3 and 1, element (2, 3, 5)."""
    g = from_arrays([[[0, 1]]], val=[[[3.0, 1.0]]], local=local)
    g.element = (2.0, 3.0, 5.0)
    g.bound = bound
    g.set_inter_coef1(kind, coef, 1, 0)  # lower type 0, upper type 1
    return g


AREA = 3.0 * 5.0


@pytest.mark.parametrize(
    "g, expected",
    [
        (two_elements(Calvox.InterCond), 4.0 / 2.0 * 2.0 * AREA),
        (two_elements(Calvox.InterTrans), 4.0 * 2.0 * AREA),
        (two_elements(7), 0.0),
        (two_elements(local=[[[[5.0, 9.0]]], [[[0.0, 0.0]]], [[[0.0, 0.0]]]]), 5.0 * 2.0 * AREA),
    ],
    ids=["cond", "trans", "other kind", "local"],
)
def test_one_face(g, expected):
    assert face_flow(g, 0, 0) == expected
    arrays(g).val[...] = arrays(g).val[:, :, ::-1].copy()
    assert face_flow(g, 0, 0) == -expected


@pytest.mark.parametrize(
    "bound, seam",
    [
        ((0, 0, 0, 0, 0, 0), 0.0),
        ((1, 0, 0, 1, 0, 0), 3.0 * (1.0 - 3.0) * AREA),
        ((1, 0, 0, 0, 0, 0), 3.0 * (1.0 - 3.0) * AREA),
        ((0, 0, 0, 2, 0, 0), 3.0 * (1.0 - 3.0) * AREA),
    ],
    ids=["insulated", "periodic", "lower only", "upper only"],
)
def test_seam(bound, seam):
    g = two_elements(Calvox.InterTrans, bound=bound)
    g.set_inter_coef1(Calvox.InterTrans, 3.0, 0, 1)  # the seam: type 1 below, type 0 above
    assert face_flow(g, 0, 1) == seam
    assert face_flow(g, 1, 0) == face_flow(g, 2, 0) == 0.0  # axes of one layer
    assert face_flow(g, "x", 1) == seam and face_flow(g, "z", 0) == 0.0


@pytest.mark.parametrize(
    "axis, layer, error, message",
    [
        (-1, 0, ValueError, "invalid dir"),
        (3, 0, ValueError, "invalid dir"),
        (0, -1, ValueError, "invalid layer"),
        (0, 4, ValueError, "invalid layer"),
        (2, 2, ValueError, "invalid layer"),
        (0, 2**70, OverflowError, None),
        (0.0, 0, TypeError, None),
        ("w", 0, ValueError, "a grid axis is"),
    ],
)
def test_face_flow_refusals(axis, layer, error, message):
    with pytest.raises(error, match=message):
        face_flow(Calvox.new(4, 3, 2, 1), axis, layer)


# stable_dt.


def model_stable_dt(g):
    """The bound, element by element, straight from the step's update rule."""
    a = arrays(g)
    nz, ny, nx = a.type.shape
    size = (nx, ny, nz)
    best = math.inf
    for (z, y, x), update in np.ndenumerate(a.update):
        if not update:
            continue
        c = [x, y, z]
        total = 0.0
        for axis in AXES:
            for side in (-1, 1):
                d = list(c)
                d[axis] += side
                if not 0 <= d[axis] < size[axis]:
                    if not g.bound[axis + (3 if side > 0 else 0)]:
                        continue
                    d[axis] %= size[axis]
                if d == c:
                    continue
                lower, upper = (d, c) if side < 0 else (c, d)
                if g.local_coef:
                    conductance = a.local[axis][lower[2], lower[1], lower[0]]
                else:
                    i = int(a.type[upper[2], upper[1], upper[0]])
                    j = int(a.type[lower[2], lower[1], lower[0]])
                    kind, coef = g.get_inter(i, j)[axis], g.get_coef(i, j)[axis]
                    if kind not in (0, 1):
                        continue
                    conductance = coef / g.element[axis] if kind == 0 else coef
                total += conductance / g.element[axis]
        if total:
            best = min(best, g.get_rhoc(int(a.type[z, y, x])) / total)
    return best


@pytest.mark.parametrize("seed", range(12))
def test_stable_dt_follows_the_update_rule(seed):
    rng = np.random.default_rng(seed)
    shape = tuple(int(n) for n in rng.integers(1, 5, 3))
    g = from_arrays(
        rng.integers(0, 3, shape),
        3,
        update=rng.random(shape) < 0.8,
        local=rng.uniform(0.0, 3.0, (3, *shape)) if seed % 2 else None,
        element=tuple(rng.uniform(0.3, 2.0, 3)),
    )
    g.bound = tuple(int(b) for b in rng.integers(0, 2, 6))
    random_tables(g, rng, kinds=(0, 1, 7))
    assert stable_dt(g) == pytest.approx(model_stable_dt(g), rel=1e-12)


def periodic_cube(local):
    """The grid on which the bound is tight: one material, periodic, even sides."""
    g = Calvox.new(4, 6, 4, 1, local)
    g.element = (1.0, 0.5, 2.0)
    g.bound = (1,) * 6
    g.set_inter_coef1(Calvox.InterCond, 1.5, 0, 0)
    g.set_rhoc(2.0, 0)
    g.ref_local_coef()
    arrays(g).val[...] = np.random.default_rng(0).uniform(-1.0, 1.0, (4, 6, 4))
    return g


@pytest.mark.parametrize("local", [0, 1])
def test_stepping_at_stable_dt_stays_bounded_and_beyond_it_blows_up(local):
    g = periodic_cube(local)
    dt = stable_dt(g)
    assert dt == pytest.approx(2.0 / (2 * 1.5 * (1 / 1.0**2 + 1 / 0.5**2 + 1 / 2.0**2)), rel=1e-12)
    low, high = arrays(g).val.min(), arrays(g).val.max()
    for _ in range(50):
        g.solve(dt, 10)
        assert low - 1e-12 <= arrays(g).val.min() and arrays(g).val.max() <= high + 1e-12
    g = periodic_cube(local)
    g.solve(1.1 * dt, 500)
    assert np.abs(arrays(g).val).max() > 1e6


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda g: None, math.inf),  # no face conducts
        (lambda g: (g.set_coef1(1.0, 0, 0), g.fill_update(0, (0, 0, 0), (3, 2, 1))), math.inf),
        (lambda g: (g.set_coef1(1.0, 0, 0), g.set_rhoc(math.inf, 0)), math.inf),
        (lambda g: (g.set_coef1(1.0, 0, 0), setattr(g, "element", (1.0, 0.0, 1.0))), 0.0),
    ],
    ids=["no conductance", "all fixed", "infinite rhoc", "zero length"],
)
def test_stable_dt_without_a_finite_positive_bound(change, expected):
    g = Calvox.new(4, 3, 2, 1)
    change(g)
    assert stable_dt(g) == expected
    assert stable_dt(Calvox.new(0, 3, 2, 1)) == math.inf


@pytest.mark.parametrize(
    "change",
    [
        lambda g: g.set_coef3((1.0, -1e-9, 1.0), 0, 0),
        lambda g: g.set_coef1(math.nan, 0, 0),
        lambda g: g.set_rhoc(0.0, 0),
        lambda g: g.set_rhoc(-2.0, 0),
        lambda g: g.set_rhoc(math.nan, 0),
        lambda g: (g.set_coef1(0.0, 0, 0), setattr(g, "element", (1.0, 0.0, 1.0))),
    ],
    ids=["negative coef", "nan coef", "zero rhoc", "negative rhoc", "nan rhoc", "zero over zero"],
)
def test_stable_dt_refuses_what_no_step_keeps_bounded(change):
    g = Calvox.new(4, 3, 2, 1)
    g.set_coef1(1.0, 0, 0)
    change(g)
    with pytest.raises(ValueError, match="no stable time step"):
        stable_dt(g)


# solve_layers: the solve calvoxkit.mpi runs on each slab, its change given by layer.


def random_grid(shape, local, seed):
    """Random types, values, flags, tables and boundary kinds; shape (nz, ny, nx)."""
    rng = np.random.default_rng(seed)
    g = from_arrays(
        rng.integers(0, 3, shape),
        3,
        val=rng.normal(size=shape) * 10.0 ** rng.integers(-5, 6, shape),
        update=rng.random(shape) < 0.8,
        local=rng.random((3, *shape)) if local else None,
        element=tuple(rng.uniform(0.5, 2.0, 3)),
    )
    random_tables(g, rng)
    g.bound = tuple(int(b) for b in rng.integers(0, 2, 6))
    return g


@pytest.mark.parametrize("shape", [(5, 3, 4), (1, 6, 5), (32, 24, 96)], ids=["z layers", "y layers", "team of two"])
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("threads", [1, 2])
def test_solve_layers_is_solve_with_its_change_by_layer(shape, local, threads):
    g = random_grid(shape, local, seed=sum(shape) + local)
    twin = Calvox.clone(g)
    expected = twin.solve(0.05, 7)
    layers = _native.solve_layers(g, 0.05, 7, threads)
    assert len(layers) == (shape[0] if shape[0] > 1 else shape[1])
    total = 0.0
    for change in layers:  # in layer order, as solve adds them
        total += change
    assert np.float64(total / g.ntot).tobytes() == np.float64(expected).tobytes()
    assert np.array_equal(arrays(g).val.view(np.uint64), arrays(twin).val.view(np.uint64))
    assert g.step == twin.step == 7


def test_solve_layers_refuses_a_type_outside_the_tables_unchanged():
    g = random_grid((3, 2, 2), 0, seed=1)
    arrays(g).type[2, 1, 1] = 3
    before = arrays(g).val.copy()
    with pytest.raises(ValueError, match="invalid type"):
        _native.solve_layers(g, 0.05, 3, 1)
    assert np.array_equal(arrays(g).val, before) and g.step == 0


# The slab measures of calvoxkit.mpi, on one grid.


@pytest.mark.parametrize("shape", [(5, 3, 4), (1, 6, 5)], ids=["z layers", "y layers"])
@pytest.mark.parametrize("local", [0, 1])
def test_flow_sizes_added_part_after_part_are_mean_flow(shape, local):
    g = random_grid(shape, local, seed=7 * sum(shape) + local)
    rows = shape[0] * shape[1]
    expected = np.float64(g.mean_flow()).tobytes()
    for cut in range(rows + 1):  # every split into two runs of rows
        _native.measure_flow_sizes(g, 0, cut)
        _native.measure_flow_sizes(g, cut, rows)
        total = _native.add_flow_sizes(g, cut, rows, _native.add_flow_sizes(g, 0, cut, 0.0))
        assert np.float64(total / g.ntot).tobytes() == expected, cut


def test_local_rates_offered_layer_by_layer():
    g = random_grid((4, 3, 2), 1, seed=3)
    a = arrays(g)
    rhoc = np.array([g.get_rhoc(t) for t in range(g.ntype)])
    rates = a.local / np.array(g.element)[:, None, None, None] / rhoc[a.type]
    largest = -math.inf
    for layer in range(4):
        largest = _native.offer_layer_rates(g, layer, layer + 1, largest)
        assert largest == rates[:, : layer + 1].max()


@pytest.mark.parametrize("field, value, margin", [("type", 1, 0.33), ("update", -3, 0.0), ("val", 2.5, 1.2)])
@pytest.mark.parametrize("axis", [None, 0, 1, 2])
def test_shape_fills_window_by_window_are_one_grids(field, value, margin, axis):
    # A whole grid's shape written slab by slab (one grid of 9 layers cut at
    # z = 4 into windows of a grid of 6 layers with a ghost below) is one
    # grid's fill; the box reaches past the top, where the frame still lies.
    whole, slab = Calvox.new(6, 5, 9, 2), Calvox.new(6, 5, 6, 2)
    box = ((1, 0, 2), (5, 3, 11))
    call = f"ellipsoid_{field}" if axis is None else f"cylinder_{field}"
    getattr(arrays(whole), field)[...] = 0
    expected = getattr(whole, call)(value, *box, *(() if axis is None else (axis,)), margin)
    counts = 0
    target = getattr(arrays(whole), field)
    for first, end, z0 in ((1, 5, 0), (1, 6, 4)):  # layers 0-3, then 4-8, each after one ghost layer
        getattr(arrays(slab), field)[...] = 0
        counts += _native.fill_shape(slab, field, value, *box, -1 if axis is None else axis, margin, first, end, z0)
        window = getattr(arrays(slab), field)[first:end]
        assert np.array_equal(window, target[z0 : z0 + end - first])
        assert not getattr(arrays(slab), field)[0].any()  # the ghost is not written
    assert counts == expected == np.count_nonzero(target == value) > 0


@pytest.mark.parametrize(
    "call",
    [
        lambda g: _native.measure_flow_sizes(g, 0, 7),
        lambda g: _native.add_flow_sizes(g, -1, 2, 0.0),
        lambda g: _native.measure_flow_sizes(g, 3, 2),
        lambda g: _native.offer_layer_rates(g, 0, 3, 0.0),
    ],
)
def test_slab_measures_refuse_rows_and_layers_outside_the_grid(call):
    g = random_grid((2, 3, 2), 1, seed=4)
    with pytest.raises(ValueError, match="invalid pos"):
        call(g)


# run.


def warm_cube():
    g = Calvox.new(6, 5, 4, 2)
    g.set_inter_coef1(Calvox.InterCond, 1.0, 0, 0)
    g.set_inter_coef1(Calvox.InterCond, 0.3, 1, 0)
    g.set_inter_coef1(Calvox.InterCond, 0.3, 0, 1)
    g.fill_type(1, (0, 0, 0), (2, 4, 3))
    g.fill_val(1.0, (0, 0, 0), (5, 4, 0))
    g.fill_update(0, (0, 0, 0), (5, 4, 0))
    return g


def test_run_takes_the_steps_solve_would():
    g, reference = warm_cube(), warm_cube()
    result = run(g, 37, progress=False)
    change = reference.solve(stable_dt(reference), 37)
    assert (result.steps, g.step, result.converged) == (37, 37, False)
    assert result.change == change and result.seconds >= 0.0
    assert np.array_equal(arrays(g).val, arrays(reference).val)


def test_run_to_tolerance():
    g = warm_cube()
    result = run(g, tol=1e-9, dt=0.05, progress=False)
    assert result.converged and result.change < 1e-9 and g.step == result.steps
    # The first of the two limits reached ends the run.
    h = warm_cube()
    assert run(h, 5, tol=1e-9, progress=False).steps == 5


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "needs steps, tol or both"),
        ((0,), {}, ValueError, "steps must be at least 1"),
        ((2.5,), {}, TypeError, "integer"),
        ((None,), {"tol": -1.0}, ValueError, "tol must be"),
        ((None,), {"tol": math.nan}, ValueError, "tol must be"),
        ((3,), {"dt": 0.0}, ValueError, "dt must be a positive finite number"),
        ((3,), {"dt": -0.1}, ValueError, "dt must be a positive finite number"),
        ((3,), {"dt": math.inf}, ValueError, "dt must be a positive finite number"),
        ((3,), {"dt": "x"}, ValueError, "could not convert"),
    ],
)
def test_run_refusals_change_nothing(args, kwargs, error, message):
    g = warm_cube()
    before = arrays(g).val.copy()
    with pytest.raises(error, match=message):
        run(g, *args, progress=False, **kwargs)
    assert g.step == 0 and np.array_equal(arrays(g).val, before)


def test_run_where_nothing_conducts_names_the_missing_conductivities():
    with pytest.raises(ValueError, match="no face of an updated element conducts: set the conductivities"):
        run(Calvox.new(4, 3, 2, 1), 3)
    assert run(Calvox.new(0, 3, 2, 1), tol=1e-3, dt=0.1, progress=False).steps == 1  # NaN change: stops


def run_on_terminal(code, timeout=120):
    """Runs SETUP and code in a child whose stderr is a terminal; returns
    (stdout, stderr)."""
    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    script = textwrap.dedent(SETUP) + textwrap.dedent(code)
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=terminal, text=True, cwd=HERE
    )
    os.close(terminal)
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        if not select.select([main], [], [], max(deadline - time.monotonic(), 0))[0]:
            child.kill()
            child.communicate()
            os.close(main)
            pytest.fail(f"no answer within {timeout} s; last output: {b''.join(chunks)[-200:]!r}")
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        chunks.append(chunk)
    out = child.communicate(timeout=max(deadline - time.monotonic(), 1))[0]
    os.close(main)
    assert child.returncode == 0, b"".join(chunks).decode(errors="replace")
    return out, b"".join(chunks).decode(errors="replace")


SETUP = """
    import Calvox, calvoxkit
    g = Calvox.new(64, 64, 64, 1)
    g.set_inter_coef1(0, 1.0, 0, 0)
    g.set_val(1.0, (0, 0, 0))
"""


@pytest.mark.parametrize("progress", [True, False])
def test_progress_bar_on_a_terminal(progress):
    out, err = run_on_terminal(f"print(calvoxkit.run(g, 300, progress={progress}).steps)")
    assert out.split() == ["300"]
    if progress:
        assert "run: 100%" in err and "change " in err and "step 300 of 300" in err
    else:
        assert err == ""


def test_progress_on_a_terminal_shows_the_change_against_tol():
    err = run_on_terminal("calvoxkit.run(g, 500, tol=1e-15)")[1]
    assert "(tol 1e-15)" in err and "step 500 of 500" in err


def run_piped(code, log_seconds=None):
    """Runs SETUP and code in a child whose stderr is a pipe, as in a batch
    job; log_seconds sets the pause between log lines. Returns (stdout, stderr)."""
    pause = "" if log_seconds is None else f"calvoxkit._progress.LOG_SECONDS = {log_seconds}\n"
    script = textwrap.dedent(SETUP) + "import calvoxkit._progress\n" + pause + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=HERE)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


@pytest.mark.parametrize("progress", [True, False])
def test_progress_without_a_terminal_logs_the_start_and_the_end(progress):
    out, err = run_piped(f"print(calvoxkit.run(g, 300, progress={progress}).steps)")
    assert out.split() == ["300"]
    if progress:  # a run shorter than the pause between lines
        first, last = err.splitlines()
        assert first.startswith("run: 0% [")
        assert last.startswith("run: 100% change ") and ", step 300 of 300, ~0 steps left" in last
    else:
        assert err == ""


def test_progress_without_a_terminal_logs_each_pause():
    err = run_piped("calvoxkit.run(g, 300)", log_seconds=0.0)[1]
    steps = [int(line.split("step ")[1].split(" of")[0]) for line in err.splitlines()[1:]]
    assert len(steps) > 3 and steps[:-1] == sorted(set(steps)) and steps[-2:] == [300, 300]  # the end repeats


CHAIN = """
    def chain():
        g = Calvox.new(4, 4, 20, 2)
        g.fill_type(1, (0, 0, 0), (3, 3, 9))
        for i, j, coef in [(0, 0, 1.0), (1, 1, 0.5), (0, 1, 2 / 3), (1, 0, 2 / 3)]:
            g.set_inter_coef1(Calvox.InterCond, coef, i, j)
        g.fill_val(1.0, (0, 0, 19), (3, 3, 19))
        g.fill_update(0, (0, 0, 19), (3, 3, 19))
        g.fill_update(0, (0, 0, 0), (3, 3, 0))
        return g

    calvoxkit.run(chain(), tol=1e-12)
    g = chain()  # the first step below tol, which run's chunks may pass
    while g.solve(calvoxkit.stable_dt(g), 1) >= 1e-12:
        pass
    print(g.step)
"""


def test_steps_left_come_from_the_decay_of_the_change():
    out, err = run_piped(CHAIN, log_seconds=0.0)
    total = int(out)
    estimates = [
        tuple(int(n.replace(",", "")) for n in found)
        for found in re.findall(r"step ([\d,]+), ~([\d,]+) steps left", err)
    ]
    # The way done is the change's way to tol on a log scale.
    shown = [(int(p), float(c)) for p, c in re.findall(r"run: (\d+)% change ([-0-9.e]+)", err)]
    first = shown[0][1]
    for percent, change in shown:
        assert percent == pytest.approx(min(100 * math.log(first / change) / math.log(first / 1e-12), 100), abs=1.5)
    ahead = [(step, left) for step, left in estimates if step < total]
    assert ahead and ahead[0][0] < total / 2
    for step, left in ahead:
        assert step + left == pytest.approx(total, rel=0.05)


def test_ctrl_c_stops_cleanly_after_a_complete_step():
    out, err = run_on_terminal("""
        import os, subprocess, tqdm
        subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {os.getpid()}"])
        try:
            calvoxkit.run(g, 10**9)
        except KeyboardInterrupt:
            replay = Calvox.new(64, 64, 64, 1)
            replay.set_inter_coef1(0, 1.0, 0, 0)
            replay.set_val(1.0, (0, 0, 0))
            replay.solve(calvoxkit.stable_dt(replay), g.step)
            same = (calvoxkit.arrays(g).val == calvoxkit.arrays(replay).val).all()
            print(g.step, same, len(tqdm.tqdm._instances))
        else:
            print("not interrupted")
    """)
    steps, same, open_bars = out.split()
    assert 0 < int(steps) < 10**9 and same == "True" and open_bars == "0"
    assert "run: " in err and "change " in err
