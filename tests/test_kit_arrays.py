"""calvoxkit's NumPy views of grids and grids built from arrays; the refusal of
types outside the tables, however they got into a grid."""

import gc
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Calvox
import calvoxkit
import calvoxkit._native as native
from calvoxkit import arrays, from_arrays
from conftest import sanitized
from kit_leak_calls import LEAK_CALLS, NATIVE_LEAK_CALLS, kit_growth
from leak_calls import CALLS


def painted(local=0):
    """A 4 x 3 x 2 grid with both types, varied values and flags, and
    conducting tables."""
    g = Calvox.new(4, 3, 2, 2, local)
    for t in range(2):
        for u in range(2):
            g.set_inter_coef1(t ^ u, 1.0 + t + 2 * u, t, u)
    g.fill_type(1, (0, 0, 0), (1, 2, 0))
    g.grad_val(0, 0.0, 3.0)
    g.set_update(0, (3, 2, 1))
    g.ref_local_coef()
    return g


def snapshot(g):
    """Copies of everything a refused operation must leave alone."""
    a = arrays(g)
    fields = [a.type, a.update, a.val] + ([] if a.local is None else [a.local])
    return [f.copy() for f in fields] + [g.step]


def same(s, t):
    return all(np.array_equal(x, y, equal_nan=True) if isinstance(x, np.ndarray) else x == y for x, y in zip(s, t))


# Views: layout, sharing, lifetime.

FIELDS = {
    "type": (np.int16, lambda g, p: g.get_type(p), lambda g, v, p: g.set_type(v, p), 1),
    "update": (np.int16, lambda g, p: g.get_update(p), lambda g, v, p: g.set_update(v, p), -7),
    "val": (np.float64, lambda g, p: g.get_val(p), lambda g, v, p: g.set_val(v, p), 2.5),
}


@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("name", FIELDS)
def test_view_is_the_grid_array_in_memory_order(name, local):
    dtype, get, set_, value = FIELDS[name]
    g = Calvox.new(4, 3, 2, 2, local)
    view = getattr(arrays(g), name)
    assert view.dtype == dtype and view.shape == (2, 3, 4)
    assert view.flags.c_contiguous and view.flags.writeable
    view[1, 2, 3] = value  # z, y, x
    assert get(g, (3, 2, 1)) == value
    set_(g, value, (1, 0, 1))
    assert view[1, 0, 1] == value
    # Another call views the same memory.
    assert np.shares_memory(view, getattr(arrays(g), name))


def test_local_view_stacks_cx_cy_cz():
    g = Calvox.new(4, 3, 2, 2, 1)
    local = arrays(g).local
    assert local.shape == (3, 2, 3, 4) and local.dtype == np.float64 and local.flags.c_contiguous
    g.set_local_coef((1.0, 2.0, 3.0), (3, 1, 0))
    assert local[:, 0, 1, 3].tolist() == [1.0, 2.0, 3.0]
    local[:, 1, 2, 0] = (4.0, 5.0, 6.0)
    assert g.get_local_coef((0, 2, 1)) == (4.0, 5.0, 6.0)
    assert arrays(Calvox.new(4, 3, 2, 2)).local is None


def test_views_of_an_empty_grid():
    a = arrays(Calvox.new(4, 0, 2, 1, 1))
    assert a.val.shape == (2, 0, 4) and a.local.shape == (3, 2, 0, 4) and a.type.sum() == 0


def test_a_view_keeps_its_grid_alive():
    view = arrays(Calvox.new(64, 64, 8, 1)).val
    view[...] = 7.0
    gc.collect()
    # Were the grid gone, these would take over its freed arrays.
    others = [Calvox.new(64, 64, 8, 1) for _ in range(4)]
    for other in others:
        other.fill_val(-1.0, (0, 0, 0), (63, 63, 7))
    assert (view == 7.0).all()
    view[0, 0, 0] = 1.0
    assert view.sum() == 7.0 * view.size - 6.0


@pytest.mark.parametrize(
    "make",
    [
        lambda: Calvox.new(4, 3, 2, 2),
        lambda: Calvox.clone(Calvox.new(4, 3, 2, 2)),
        lambda: Calvox.copy(Calvox.new(5, 5, 5, 2), (0, 0, 0), (3, 2, 1)),
        lambda: type("Sub", (Calvox.new,), {})(4, 3, 2, 2),
    ],
    ids=["new", "clone", "copy", "subclass"],
)
def test_every_grid_type_has_views(make):
    a = arrays(make())
    assert a.val.shape == (2, 3, 4)


def test_read_grid_has_views(tmp_path):
    g = painted()
    g.write(str(tmp_path / "g.gz"), 1)
    assert np.array_equal(arrays(Calvox.read(str(tmp_path / "g.gz"))).val, arrays(g).val)


@pytest.mark.parametrize("thing", [None, 3, "grid", np.zeros((2, 3, 4)), Calvox.new])
@pytest.mark.parametrize(
    "call",
    [
        arrays,
        calvoxkit.stable_dt,
        lambda g: calvoxkit.face_flow(g, 0, 0),
    ],
    ids=["arrays", "stable_dt", "face_flow"],
)
def test_non_grids_are_refused(call, thing):
    with pytest.raises(TypeError, match="expected a Calvox grid"):
        call(thing)


def test_calvox_imports_without_numpy():
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # any import of NumPy now fails
        import Calvox
        g = Calvox.new(4, 3, 2, 1)
        g.set_inter_coef1(0, 1.0, 0, 0)
        g.set_val(1.0, (0, 0, 0))
        g.solve(0.1, 3)
        print(g.get_val((0, 0, 0)) < 1.0, "numpy" in sys.modules and sys.modules["numpy"] is not None)
        try:
            import calvoxkit
        except ImportError as error:
            print("refused", "numpy" in str(error))
    """)
    here = os.path.dirname(os.path.abspath(__file__))  # away from the checkout's calvoxkit
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=here)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "False", "refused", "True"]


def symbols(path):
    return subprocess.run(["nm", "-C", path], capture_output=True, text=True, check=True).stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_native_extension_has_no_copy_of_random_placement():
    # Random placement's cached draw must exist once, in Calvox.
    if "gauss_cache" not in symbols(Calvox.__file__):
        pytest.skip("the extensions' local symbols are stripped")
    assert "gauss_cache" not in symbols(native.__file__)


# Types outside the tables written through a view.

BAD_TYPES = [-1, 2, 32767]
BAD_ELEMENT = (1, 1, 0)  # index 5, where the element_flow call of CALLS looks
# What looks an element's type up in the tables, by mode, and the writer,
# whose file the reader would refuse.
REFUSING = {
    0: {"element_flow", "mean_flow", "solve", "write"},
    1: {"estimate_dt", "ref_local_coef", "solve", "write"},
}
KIT_CALLS = {
    "stable_dt": calvoxkit.stable_dt,
    "face_flow": lambda g: calvoxkit.face_flow(g, 0, 0),
    "run": lambda g: calvoxkit.run(g, 3, progress=False),
}
KIT_REFUSING = {0: {"stable_dt", "face_flow", "run"}, 1: {"stable_dt", "run"}}


@pytest.mark.parametrize("bad", BAD_TYPES)
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("name", sorted(CALLS) + sorted(KIT_CALLS))
def test_type_outside_tables_is_refused_by_every_lookup(name, local, bad):
    g = painted(local)
    x, y, z = BAD_ELEMENT
    arrays(g).type[z, y, x] = bad
    before = snapshot(g)
    call = CALLS[name][0] if name in CALLS else KIT_CALLS[name]
    if name in REFUSING[local] | KIT_REFUSING[local]:
        with pytest.raises(ValueError, match="invalid type"):
            call(g)
        assert same(snapshot(g), before)
    else:
        call(g)
    # Whatever ran, the grid can still be measured and copied.
    g.ave_val((0, 0, 0), (3, 2, 1))
    Calvox.clone(g)


def test_element_flow_checks_only_the_faces_it_reads():
    g = painted()
    arrays(g).type[0, 0, 0] = 9
    for far in [(3, 2, 1), (2, 2, 0), (3, 0, 1)]:
        g.element_flow(far[0] + 4 * (far[1] + 3 * far[2]))
    for near in [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]:
        with pytest.raises(ValueError, match="invalid type"):
            g.element_flow(near[0] + 4 * (near[1] + 3 * near[2]))
    # Across a periodic seam the far end is a neighbour too.
    g.bound = (1, 0, 0, 1, 0, 0)
    with pytest.raises(ValueError, match="invalid type"):
        g.element_flow(3)


def test_type_restored_through_the_view_makes_the_grid_usable_again():
    g = painted(1)
    t = arrays(g).type
    t[1, 2, 3] = -5
    with pytest.raises(ValueError):
        g.solve(0.01, 1)
    t[1, 2, 3] = 1
    g.ref_local_coef()
    assert g.solve(0.01, 1) > 0.0


# from_arrays.


def random_fields(rng, shape=(2, 3, 4), ntype=3):
    return {
        "type": rng.integers(0, ntype, shape),
        "val": rng.normal(size=shape),
        "update": rng.integers(0, 2, shape).astype(bool),
        "local": rng.uniform(0.0, 2.0, (3, *shape)),
    }


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.int32, np.int64, np.uint64])
def test_from_arrays_fills_every_field(dtype):
    f = random_fields(np.random.default_rng(1))
    g = from_arrays(f["type"].astype(dtype), 5, val=f["val"], update=f["update"], local=f["local"], element=(0.5, 1, 2))
    assert isinstance(g, Calvox.new)
    assert (g.size, g.ntype, g.local_coef, g.element) == ((4, 3, 2), 5, 1, (0.5, 1.0, 2.0))
    a = arrays(g)
    assert np.array_equal(a.type, f["type"]) and np.array_equal(a.update, f["update"])
    assert np.array_equal(a.val, f["val"]) and np.array_equal(a.local, f["local"])
    assert g.get_val((3, 2, 1)) == f["val"][1, 2, 3]


def test_from_arrays_defaults():
    g = from_arrays([[[0, 2, 1]]])
    assert (g.size, g.ntype, g.local_coef, g.element) == ((3, 1, 1), 3, 0, (1.0, 1.0, 1.0))
    a = arrays(g)
    assert a.update.tolist() == [[[1, 1, 1]]] and a.val.tolist() == [[[0.0, 0.0, 0.0]]]
    assert from_arrays(np.zeros((0, 2, 2), np.int16)).size == (2, 2, 0)


def test_from_arrays_matches_per_element_painting():
    f = random_fields(np.random.default_rng(2), shape=(3, 4, 5))
    g = from_arrays(f["type"], 3, val=f["val"], update=f["update"])
    painted_ = Calvox.new(5, 4, 3, 3)
    for (z, y, x), t in np.ndenumerate(f["type"]):
        painted_.set_type(int(t), (x, y, z))
        painted_.set_val(float(f["val"][z, y, x]), (x, y, z))
        painted_.set_update(int(f["update"][z, y, x]), (x, y, z))
    for h in (g, painted_):
        h.set_inter_coef1(0, 1.0, 0, 0)
        h.solve(0.05, 4)
    assert np.array_equal(arrays(g).val, arrays(painted_).val)


T = np.zeros((2, 3, 4), np.int16)
OUT = T.copy()
OUT[1, 2, 3] = 5


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.zeros((3, 4), int),), {}, ValueError, "3 dimensions"),
        ((np.zeros((1, 2, 3, 4), int),), {}, ValueError, "3 dimensions"),
        ((T.astype(float),), {}, TypeError, "type must hold integers"),
        ((T.astype(bool),), {}, TypeError, "type must hold integers"),
        ((np.array([[["a"]]]),), {}, TypeError, "type must hold integers"),
        ((T, 2), {"val": np.zeros((2, 3, 5))}, ValueError, r"val has shape \(2, 3, 5\)"),
        ((T, 2), {"update": np.ones((3, 2, 4), int)}, ValueError, "update has shape"),
        ((T, 2), {"local": np.ones((2, 3, 4))}, ValueError, r"local has shape \(2, 3, 4\), expected \(3, 2, 3, 4\)"),
        ((T, 2), {"val": np.zeros((2, 3, 4), complex)}, TypeError, "val must hold real numbers"),
        ((T, 2), {"val": np.zeros((2, 3, 4), object)}, TypeError, "val must hold real numbers"),
        ((T, 2), {"update": np.zeros((2, 3, 4))}, TypeError, "update must hold integers or bools"),
        ((T, 2), {"update": np.full((2, 3, 4), 1 << 15)}, ValueError, r"update 32768 at \(x, y, z\) = \(0, 0, 0\)"),
        ((T, 2), {"element": (1.0, 2.0)}, ValueError, "element must hold 3 lengths"),
        ((T, 2), {"element": (1.0, 2.0, "x")}, ValueError, "could not convert"),
        ((OUT,), {"ntype": 5}, ValueError, r"type 5 at \(x, y, z\) = \(3, 2, 1\) is outside 0 … 4 \(ntype 5\)"),
        ((OUT - 1,), {"ntype": 5}, ValueError, r"type -1 at \(x, y, z\) = \(0, 0, 0\)"),
        ((np.full((1, 1, 1), 40000, np.int32), 40001), {}, ValueError, "16-bit signed, 0 … 32767"),
        (
            (np.full((1, 2, 1), 40000, np.uint16),),
            {},
            ValueError,
            r"type 40000 at \(x, y, z\) = \(0, 0, 0\) does not fit: types are 16-bit signed, 0 … 32767; relabel the "
            r"values as 0 … n-1: numpy\.unique\(image, return_inverse=True\)",
        ),
        ((OUT - 6,), {}, ValueError, r"type -6 at \(x, y, z\) = \(0, 0, 0\) is negative: types are numbered from 0"),
        ((T, 46341), {}, ValueError, "invalid ntype"),
        ((T, -1), {}, ValueError, "invalid ntype"),
        ((T, 2.0), {}, TypeError, "integer"),
        ((np.broadcast_to(np.int16(0), (2048, 2048, 1024)), 1), {}, ValueError, "invalid size"),
    ],
    ids=lambda v: "" if not isinstance(v, str) else v[:24],
)
def test_from_arrays_refusals_make_no_grid(monkeypatch, args, kwargs, error, message):
    made = []
    real_new = Calvox.new
    monkeypatch.setattr(Calvox, "new", lambda *a: made.append(a) or real_new(*a))
    with pytest.raises(error, match=message):
        from_arrays(*args, **kwargs)
    assert made == []


def test_the_relabelling_that_the_refusal_names_makes_a_grid():
    image = np.array([[[40000, 7], [65535, 7]]], np.uint16)
    labels = np.unique(image, return_inverse=True)[1].reshape(image.shape)
    assert np.array_equal(arrays(from_arrays(labels)).type, [[[1, 0], [2, 0]]])


# Memory: the calls are in leak_calls.py, which the leak job runs too.


@sanitized
@pytest.mark.parametrize("calls", [LEAK_CALLS, NATIVE_LEAK_CALLS], ids=["calvoxkit", "native"])
def test_kit_memory_stays_flat(calls):
    blocks, rss, _ = kit_growth(3000, calls)
    # A call that kept one object a round would leave 3000; the interpreter's
    # and NumPy's free lists alone swing by a hundred or so with the timing.
    assert blocks < 1000, f"{blocks} blocks still allocated"
    assert rss < 4 << 20, f"resident memory grew by {rss} bytes"


# A type outside the tables, set through a view before the write or by a
# signal handler while it runs (at the last element, written last).
@pytest.mark.parametrize("during", [False, True], ids=["before", "during"])
@pytest.mark.parametrize("local_coef", [0, 1])
@pytest.mark.parametrize("bad", [2, -1, 32767])
def test_write_refuses_a_type_outside_the_tables(tmp_path, capfd, bad, local_coef, during):
    path = tmp_path / "g.gz"
    path.write_bytes(b"the earlier file")
    grid = Calvox.new(100, 100, 100, 2, local_coef)
    types = calvoxkit.arrays(grid).type
    previous = signal.signal(signal.SIGALRM, lambda *args: types.flat.__setitem__(-1, bad))
    try:
        if during:
            signal.setitimer(signal.ITIMER_REAL, 0.001)
        else:
            types.flat[-1] = bad
        with pytest.raises(ValueError, match="^invalid type$"):
            grid.write(str(path), 1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert path.read_bytes() == b"the earlier file" and os.listdir(tmp_path) == ["g.gz"]
    assert capfd.readouterr().err == ""
