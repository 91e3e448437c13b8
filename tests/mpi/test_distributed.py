"""A distributed grid against one Calvox grid of the same content, bit for bit.

Run under mpirun with any number of processes (tests/test_mpi.py does): every
test is collective, and every process checks its own layers.
"""

import itertools
import os
import resource
import signal
import threading
from types import SimpleNamespace

import numpy as np
import pytest
from mpi4py import MPI

import Calvox
import calvoxkit
from calvoxkit import _native, arrays
from calvoxkit._vtkxml import grid_fields
from calvoxkit.mpi import DistributedGrid, from_arrays, load_slabs, slab_bounds

comm = MPI.COMM_WORLD
size = comm.Get_size()
rank = comm.Get_rank()

NTYPE = 3
INSULATED = (0,) * 6
BOUNDS = list(itertools.product((0, 1), repeat=6))
# The seams in z, one-sided and periodic, with the x and y kinds varied along.
FLOW_BOUNDS = [INSULATED, (1,) * 6, (0, 0, 1, 0, 0, 0), (0, 0, 0, 0, 0, 1), (1, 0, 1, 0, 1, 0), (0, 1, 0, 1, 0, 1)]
STEADY_BOUNDS = [INSULATED, (1,) * 6, (0, 0, 1, 0, 0, 1), (0, 0, 1, 0, 0, 0), (0, 0, 0, 0, 0, 1), (1, 0, 0, 0, 1, 1)]


def bound_id(bound):
    return "".join(map(str, bound))


# Each case with the type pair tables alone and with local coefficients.
with_local = pytest.mark.parametrize("local", [False, True], ids=["table", "local"])
# One layer per process, and slabs of unequal size.
slab_depths = pytest.mark.parametrize("nz", [size, 2 * size + 1])


def content(nx, ny, nz, local, seed):
    """Random arrays and tables, the same on every process."""
    rng = np.random.default_rng(seed)
    shape = (nz, ny, nx)
    return {
        "type": rng.integers(0, NTYPE, shape),
        "val": rng.normal(size=shape),
        "update": (rng.random(shape) < 0.8).astype(np.int16),
        "local": rng.random((3, *shape)) if local else None,
        "inter": rng.integers(0, 2, (NTYPE, NTYPE, 3)),
        "coef": rng.random((NTYPE, NTYPE, 3)),
        "rhoc": rng.random(NTYPE) + 0.5,
        "element": tuple(float(e) for e in rng.random(3) + 0.5),
    }


def set_physics(grid, c, bound):
    grid.element = c["element"]
    grid.bound = bound
    for i, j in itertools.product(range(NTYPE), repeat=2):
        grid.set_inter_coef3(tuple(int(k) for k in c["inter"][i, j]), tuple(float(k) for k in c["coef"][i, j]), i, j)
    for i in range(NTYPE):
        grid.set_rhoc(float(c["rhoc"][i]), i)


def reference(c, bound=INSULATED):
    nz, ny, nx = c["type"].shape
    grid = Calvox.new(nx, ny, nz, NTYPE, int(c["local"] is not None))
    set_physics(grid, c, bound)
    views = arrays(grid)
    views.type[...] = c["type"]
    views.val[...] = c["val"]
    views.update[...] = c["update"]
    if c["local"] is not None:
        views.local[...] = c["local"]
    return grid


def distributed(c, bound=INSULATED):
    grid = from_arrays(comm, c["type"], NTYPE, val=c["val"], update=c["update"], local=c["local"])
    set_physics(grid, c, bound)
    return grid


def both(c, bound=INSULATED):
    """One grid and a distributed grid of the same content."""
    return reference(c, bound), distributed(c, bound)


def seed_of(nz, bound):
    return nz * 64 + sum(b << k for k, b in enumerate(bound))


def spread_magnitudes(c, seed):
    """Values over many magnitudes: a sum in another order differs in its last bits."""
    c["val"] = c["val"] * 10.0 ** np.random.default_rng(seed).integers(-6, 7, c["val"].shape)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


def same_bits(got, expected):
    return np.float64(got).tobytes() == np.float64(expected).tobytes()


def assert_same_layers(dist, whole):
    """This process's layers of the distributed grid equal those of the whole grid, bit for bit."""
    own, ref = dist.arrays(), arrays(whole)
    layers = slice(dist.z0, dist.z1)
    for name in ("type", "update", "val"):
        assert np.array_equal(bits(getattr(own, name)), bits(getattr(ref, name)[layers])), name
    if ref.local is not None:
        assert np.array_equal(bits(own.local), bits(ref.local[:, layers]))


def assert_close_layers(dist, whole, rtol=1e-9):
    got, expected = dist.arrays().val, arrays(whole).val[dist.z0 : dist.z1]
    assert np.max(np.abs(got - expected), initial=0.0) <= rtol * np.max(np.abs(arrays(whole).val))


def own_copy(dist):
    own = dist.arrays()
    return [np.copy(getattr(own, name)) for name in ("type", "update", "val")]


def assert_unchanged(dist, before):
    """This process's layers are still those own_copy took, bit for bit."""
    for kept, now in zip(before, own_copy(dist)):
        assert np.array_equal(bits(kept), bits(now))


def raised_alike(info):
    """The exception of pytest.raises is the same on every process."""
    seen = comm.allgather((type(info.value).__name__, str(info.value)))
    return seen.count(seen[0]) == size


def shared_folder(tmp_path_factory):
    """One new folder for all processes."""
    return comm.bcast(str(tmp_path_factory.mktemp("pvti")) if rank == 0 else None)


def pvti_files():
    """The names save_pvti writes: the index and one piece a process."""
    return sorted(["grid.pvti"] + [f"grid_{r}.vti" for r in range(size)])


def write_stack(tmp_path_factory, types, suffix, **options):
    """The stack written by process 0 into a new folder; its path on every process."""
    # On every process, before the collective call: a skip on one alone would hang the others.
    tifffile = pytest.importorskip("tifffile") if suffix == "tif" else None
    path = None
    if rank == 0:
        path = str(tmp_path_factory.mktemp("stack") / f"types.{suffix}")
        if suffix == "npy":
            np.save(path, types)
        else:
            tifffile.imwrite(path, types, photometric="minisblack", **options)
    return comm.bcast(path)


@slab_depths
@with_local
@pytest.mark.parametrize("bound", BOUNDS, ids=bound_id)
def test_solve_matches_one_grid(nz, local, bound):
    c = content(4, 3, nz, local, seed=seed_of(nz, bound))
    whole, dist = both(c, bound)
    for nloop in (3, 1):
        assert same_bits(dist.solve(0.05, nloop), whole.solve(0.05, nloop))
    assert dist.step == whole.step == 4
    assert_same_layers(dist, whole)


# Deep slabs take several steps between exchanges (3, and 8 at most): runs of
# whole exchanges and a remainder, update flags edited between calls across
# the slab ends, and every z seam (a one-sided one exchanges every step).
@pytest.mark.parametrize("nz", [3 * size + 1, 9 * size + 2])
@with_local
@pytest.mark.parametrize("z_bound", [(0, 0), (1, 1), (1, 0), (0, 1)], ids=lambda b: "z%d%d" % b)
def test_solve_in_chunks_matches_one_grid(nz, local, z_bound):
    bound = (1, 0, z_bound[0], 0, 1, z_bound[1])
    c = content(4, 3, nz, local, seed=nz + 2 * z_bound[0] + z_bound[1])
    whole, dist = both(c, bound)
    edits = [("fill_update", 0, (0, 0, 1), (3, 1, nz - 2)), ("fill_update", 1, (1, 1, 0), (2, 2, nz - 1))]
    for nloop, edit in zip((19, 8, 1, 12), edits + [None, None]):
        assert same_bits(dist.solve(0.05, nloop), whole.solve(0.05, nloop))
        assert_same_layers(dist, whole)
        if edit is not None:
            method, *args = edit
            assert getattr(dist, method)(*args) == getattr(whole, method)(*args)
    assert dist.step == whole.step == 40


def test_solve_on_given_threads_is_the_grids_solve(alarm):
    # Each process alone: the slabs' solve is Calvox's, on fewer threads.
    c = content(24, 20, 18, True, seed=8)
    bound = (1, 0, 1, 0, 1, 1)
    whole = reference(c, bound)
    expected = whole.solve(0.05, 9)
    for threads in (1, 2, 5):
        grid = reference(c, bound)
        change = 0.0
        for layer in _native.solve_layers(grid, 0.05, 9, threads):  # in order: sum() may compensate
            change += layer
        change /= grid.ntot
        assert same_bits(change, expected)
        assert grid.step == 9
        assert np.array_equal(bits(arrays(grid).val), bits(arrays(whole).val))
    # Ctrl-C (here a timer's signal) stops it between passes, with the steps taken counted.
    alarm(0.2)
    with pytest.raises(BaseException) as stopped:
        _native.solve_layers(grid, 0.05, 10**8, 2)
    assert type(stopped.value).__name__ == "Alarm"
    whole.solve(0.05, grid.step - whole.step)
    assert 9 < grid.step < 10**8
    assert np.array_equal(bits(arrays(grid).val), bits(arrays(whole).val))
    arrays(grid).type[3, 2, 1] = NTYPE
    with pytest.raises(ValueError):
        _native.solve_layers(grid, 0.05, 1, 1)
    with pytest.raises(TypeError):
        _native.solve_layers(arrays(grid).val, 0.05, 1, 1)


@pytest.mark.parametrize("bound", [(0, 0, 1, 0, 0, 1), (0, 0, 0, 0, 0, 1), (0, 0, 1, 0, 0, 0)])
def test_changing_z_bounds_keeps_content_and_physics(bound):
    # Ghost layers come and go with the z seams; the own layers must not move.
    c = content(3, 2, 2 * size, False, seed=5)
    whole, dist = both(c)
    dist.bound = bound
    dist.bound = INSULATED
    dist.bound = bound
    whole.bound = bound
    assert_same_layers(dist, whole)
    assert dist.solve(0.1, 2) == whole.solve(0.1, 2)
    assert_same_layers(dist, whole)


def test_gather_rebuilds_the_whole_grid():
    c = content(5, 4, 2 * size + 1, True, seed=9)
    bound = (1, 0, 1, 0, 1, 0)
    whole, dist = both(c, bound)
    dist.solve(0.02, 5)
    whole.solve(0.02, 5)
    gathered = dist.gather(root=0)
    if rank != 0:
        assert gathered is None
        return
    assert gathered.size == whole.size and gathered.bound == whole.bound
    assert gathered.element == whole.element and gathered.get_inter_coef(1, 2) == whole.get_inter_coef(1, 2)
    for name in ("type", "update", "val", "local"):
        assert np.array_equal(bits(getattr(arrays(gathered), name)), bits(getattr(arrays(whole), name))), name


@pytest.mark.parametrize("method, value", [("fill_type", 2), ("fill_update", 0), ("fill_val", 1.5)])
@pytest.mark.parametrize(
    "box",
    [((1, 0, 1), (3, 2, 2)), ((-2, -1, -3), (9, 9, 99)), ((2, 2, 0), (1, 2, 5))],
    ids=["inside", "clipped", "empty"],
)
def test_box_fills_by_global_coordinates(method, value, box):
    nz = 2 * size + 1
    c = content(4, 3, nz, False, seed=1)
    dist = distributed(c)
    expected = {name: c[name].copy() for name in ("type", "update", "val")}
    (x0, y0, z0), (x1, y1, z1) = box
    target = expected[method.split("_")[1]]
    region = target[max(z0, 0) : z1 + 1, max(y0, 0) : y1 + 1, max(x0, 0) : x1 + 1]
    region[...] = value
    assert getattr(dist, method)(value, *box) == region.size
    own = dist.arrays()
    for name, array in expected.items():
        assert np.array_equal(getattr(own, name), array[dist.z0 : dist.z1]), name


def test_invalid_type_fails_everywhere():
    c = content(3, 3, 2 * size, False, seed=2)
    dist = distributed(c)
    with pytest.raises(ValueError, match="invalid type"):
        dist.fill_type(NTYPE, (0, 0, 0), (0, 0, 0))
    if rank == size - 1:
        dist.arrays().type[-1, 0, 0] = NTYPE  # out of the tables, on one process only
    with pytest.raises(ValueError):
        dist.solve(0.1, 1)


# Each call as the other processes make it, and as the last process makes it.
@pytest.mark.skipif(size < 2, reason="needs two processes")
@pytest.mark.parametrize(
    "method, good, bad, error",
    [
        ("fill_type", (1, (0, 0, 0), (2, 2, 9)), (NTYPE, (0, 0, 0), (2, 2, 9)), ValueError),
        ("ellipsoid_type", (1, (0, 0, 0), (2, 2, 9)), (-1, (0, 0, 0), (2, 2, 9)), ValueError),
        ("fill_val", (1.5, (0, 0, 0), (2, 2, 9)), (None, (0, 0, 0), (2, 2, 9)), TypeError),
        ("fill_update", (0, (0, 0, 0), (2, 2, 9)), (0, (0, 0), (2, 2, 9)), TypeError),
        ("cylinder_val", (1.0, (0, 0, 0), (2, 2, 9), 2), (1.0, (0, 0, 0), (2, 2, 9), 3), ValueError),
        ("grad_val", (2, 0.0, 1.0), (2, 0.0, None), TypeError),
        ("bound", ((0, 0, 1, 0, 0, 1),), ((0, 0, 1, 0, 0, "one"),), TypeError),
        ("element", ((1.0, 1.0, 2.0),), ((1.0, 1.0),), TypeError),
        ("set_inter_coef3", ((0, 0, 0), (1.0, 1.0, 1.0), 1, 2), ((0, 0, 0), (1.0, 1.0, "x"), 1, 2), TypeError),
        ("gather", (0,), (1,), ValueError),
        ("gather", (0,), (size,), ValueError),
        ("solve", (0.1, 3), (None, 3), TypeError),
        ("steady", (), (("tol", "small"),), TypeError),
        ("face_flow", (2, 1), (2.5, 1), TypeError),
        ("estimate_dt", (1.0,), ([1.0],), TypeError),
        ("effective_conductivity", (), (("tol", None),), TypeError),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_arguments_refused_on_one_process_are_refused_everywhere(method, good, bad, error):
    c = content(3, 3, 2 * size, False, seed=21)
    dist = distributed(c)
    before = own_copy(dist)
    args = bad if rank == size - 1 else good
    with pytest.raises(error) as refused:
        if method in ("bound", "element"):
            setattr(dist, method, *args)
        elif method in ("steady", "effective_conductivity"):
            getattr(dist, method)(**dict(args))
        else:
            getattr(dist, method)(*args)
    assert raised_alike(refused)
    assert_unchanged(dist, before)
    # Nobody is left waiting: the next collective call works everywhere.
    assert same_bits(dist.solve(0.1, 2), reference(c).solve(0.1, 2))


# Faults in the last process's slab: positions are named as in the whole arrays.
@pytest.mark.parametrize(
    "fault",
    [
        lambda a, z: a["type"].__setitem__((z, 1, 2), 65536),
        lambda a, z: a["type"].__setitem__((z, 0, 0), -1),
        lambda a, z: a["update"].__setitem__((z, 2, 1), 65536),
        lambda a, z: a.__setitem__("type", a["type"] + 0.9),
        lambda a, z: a.__setitem__("val", a["val"].astype(str)),
        lambda a, z: a.__setitem__("update", a["update"][:-1]),
        lambda a, z: a.__setitem__("local", np.zeros((2, *a["type"].shape))),
    ],
    ids=["type 65536", "type -1", "update 65536", "real types", "text values", "update shape", "local shape"],
)
def test_from_arrays_refuses_what_one_grid_from_arrays_refuses(fault):
    c = content(3, 3, 2 * size + 1, False, seed=23)
    given = {"type": c["type"].astype(np.int32), "val": c["val"], "update": c["update"].astype(np.int32)}
    fault(given, 2 * size)
    with pytest.raises((TypeError, ValueError)) as one:
        calvoxkit.from_arrays(ntype=NTYPE, **given)
    with pytest.raises(type(one.value)) as every:
        from_arrays(comm, ntype=NTYPE, **given)
    assert str(every.value) == str(one.value)


@pytest.mark.skipif(size < 2, reason="needs two processes")
def test_interrupt_on_one_process_stops_every_solve_at_the_same_step():
    # Ctrl-C reaches the first process only, in the middle of a long solve.
    c = content(16, 16, 9 * size, True, seed=22)
    bound = (1, 0, 1, 0, 1, 1)
    dist = distributed(c, bound)
    comm.Barrier()
    if rank == 0:
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        dist.solve(0.02, 10**8)
    steps = comm.allgather(dist.step)
    assert steps == [steps[0]] * size and 0 < steps[0] < 10**8
    whole = reference(c, bound)
    whole.solve(0.02, steps[0])
    assert_same_layers(dist, whole)
    assert same_bits(dist.solve(0.02, 3), whole.solve(0.02, 3))


@pytest.mark.skipif(size < 2, reason="needs two processes")
def test_mismatched_arguments_are_refused_not_deadlocked():
    with pytest.raises(ValueError, match="disagree"):
        DistributedGrid(comm, 4, 4, 4 + rank, NTYPE)


def test_too_many_processes_for_the_layers():
    if size == 1:
        pytest.skip("one process holds any grid")
    with pytest.raises(ValueError, match="cannot be split"):
        DistributedGrid(comm, 2, 2, size - 1, NTYPE)


@pytest.mark.parametrize(
    "call",
    [
        ("ellipsoid_type", 1, (0, 0, 0), (5, 4, 8)),
        ("ellipsoid_val", 2.5, (1, 0, 1), (4, 3, 6), 0.0),
        ("ellipsoid_update", 0, (0, 1, 2), (5, 3, 7), 0.5),
        ("cylinder_type", 2, (0, 0, 0), (5, 4, 8), 0),
        ("cylinder_val", -1.0, (1, 0, 0), (4, 4, 8), 1),
        ("cylinder_update", 0, (0, 0, 1), (5, 3, 6), 2, 0.1),
    ],
    ids=lambda call: call[0],
)
def test_shapes_match_one_grid(call):
    # The box lies inside the grid, where one grid's fill and the global fill agree.
    method, *args = call
    c = content(6, 5, 9, False, seed=3)
    whole, dist = both(c)
    assert getattr(dist, method)(*args) == getattr(whole, method)(*args)
    assert_same_layers(dist, whole)


@pytest.mark.parametrize("dir", [0, 1, 2, 3])
def test_grad_val_matches_one_grid(dir):
    c = content(5, 4, 2 * size + 1, False, seed=4)
    whole, dist = both(c)
    whole.grad_val(dir, 0.3, 1.7)
    dist.grad_val(dir, 0.3, 1.7)
    assert_same_layers(dist, whole)


@pytest.mark.parametrize("suffix", ["npy", "tif"])
def test_load_slabs_reads_each_process_its_layers(suffix, tmp_path_factory):
    types = content(6, 5, 2 * size + 1, False, seed=6)["type"].astype(np.uint8)
    grid = load_slabs(comm, write_stack(tmp_path_factory, types, suffix))
    assert grid.ntype == NTYPE
    assert np.array_equal(grid.arrays().type, types[grid.z0 : grid.z1])


@pytest.mark.skipif(size < 2, reason="needs two processes")
def test_load_slabs_with_a_damaged_page_in_one_slab_fails_everywhere(tmp_path_factory):
    pytest.importorskip("tifffile")
    path = write_stack(tmp_path_factory, np.ones((2 * size, 4, 5), np.uint8), "tif", compression="zlib")
    if rank == 0:
        import tifffile

        with tifffile.TiffFile(path) as tiff:
            last = tiff.pages[-1]  # in the last process's slab
            offset, count = last.dataoffsets[0], last.databytecounts[0]
        with open(path, "r+b") as file:
            file.seek(offset)
            file.write(b"\xff" * count)
    comm.Barrier()
    with pytest.raises(Exception) as failed:
        load_slabs(comm, path)
    assert raised_alike(failed)
    assert load_slabs(comm, write_stack(tmp_path_factory, np.ones((size, 2, 2), np.uint8), "tif")).ntype == 2


@pytest.mark.parametrize("suffix", ["npy", "tif"])
@pytest.mark.parametrize(
    "stack, error, match",
    [
        (np.zeros((max(size - 1, 1), 2, 3), np.uint8), ValueError, "cannot be split" if size > 1 else None),
        (np.full((size, 2, 3), 1.9), TypeError, "type must hold integers"),
    ],
    ids=["fewer layers than processes", "real numbers"],
)
def test_load_slabs_refuses_a_stack_on_every_process(suffix, stack, error, match, tmp_path_factory):
    if match is None:
        pytest.skip("one process holds any stack")
    with pytest.raises(error, match=match) as refused:
        load_slabs(comm, write_stack(tmp_path_factory, stack, suffix))
    assert raised_alike(refused)


@with_local
@pytest.mark.parametrize("bound", [INSULATED, (0, 0, 1, 0, 0, 0), (0, 0, 0, 0, 0, 1), (1,) * 6], ids=bound_id)
def test_stable_dt_matches_one_grid(local, bound):
    c = content(4, 3, 2 * size + 1, local, seed=7)
    c["inter"][...] = 0  # InterCond everywhere: the step bound depends on the faces across slabs
    whole, dist = both(c, bound)
    if local:
        # The most conducting face lies between two slabs: only a ghost's cz shows it.
        z = slab_bounds(2 * size + 1, size)[0][1] - 1  # the top layer of the first slab
        c["local"][2, z, 1, 1] = 50.0
        arrays(whole).local[2, z, 1, 1] = 50.0
        if dist.z0 <= z < dist.z1:
            dist.arrays().local[2, z - dist.z0, 1, 1] = 50.0
    assert dist.stable_dt() == calvoxkit.stable_dt(whole)


def test_failed_allocation_on_one_process_fails_everywhere():
    # Rank 0 cannot make its 100 MB slab; the others can, and must not wait for it.
    resource = pytest.importorskip("resource")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if rank == 0:
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (50 << 20), hard))
    try:
        with pytest.raises(MemoryError):
            DistributedGrid(comm, 512, 512, 20 * size, NTYPE)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


# --- one grid's other methods, by global position ----------------------------------

EDITS = [
    ("set_type", 2, (1, 2, 2)),
    ("set_update", -7, (0, 0, 0)),
    ("set_val", 2.5, (3, 2, 2 * size)),
    ("set_val", 1.5, (4, 2, 1)),  # x = nx names the next row's first element, as in one grid
    ("set_local_coef", (1.0, 2.0, 3.0), (1, 1, 2)),
    ("fill_local_coef", (0.5, 0.25, 2.0), (1, -1, 1), (9, 1, 99)),
    ("set_inter1", 1, 0, 2),
    ("set_inter3", (1, 0, 1), 2, 1),
    ("set_coef1", 0.7, 1, 1),
    ("set_coef3", (0.1, 0.2, 0.3), 0, 1),
    ("ref_local_coef",),  # the last layer's z neighbour is the first, on another process
    ("set_local_coef1", 4.0, 1, 2),
    ("set_local_coef3", (1.0, 2.0, 3.0), 2, 2),
]


@pytest.mark.parametrize("call", EDITS, ids=lambda call: call[0])
def test_edits_match_one_grid(call):
    name, *args = call
    c = content(4, 3, 2 * size + 1, True, seed=31)
    whole, dist = both(c)
    assert getattr(dist, name)(*args) == getattr(whole, name)(*args)
    assert_same_layers(dist, whole)
    for i, j in itertools.product(range(NTYPE), repeat=2):
        assert dist.get_inter_coef(i, j) == whole.get_inter_coef(i, j)


READS = [
    ("get_type", (1, 2, 2)),
    ("get_update", (0, 0, 2 * size)),
    ("get_val", (-1, 1, 2 * size)),  # the last element of the row below
    ("get_local_coef", (3, 2, 0)),
    ("count_type", 1, (0, 0, 0), (3, 2, 2 * size)),
    ("count_type", 7, (0, 0, 0), (3, 2, 2 * size)),
    ("ave_val", (1, 0, 0), (3, 2, 2 * size)),
    ("ave_val", (2, 0, 0), (1, 2, 2 * size)),
    ("get_inter", 1, 2),
    ("get_coef", 2, 0),
    ("get_rhoc", 1),
]


@pytest.mark.parametrize("call", READS, ids=lambda call: call[0])
def test_reads_match_one_grid(call):
    name, *args = call
    c = content(4, 3, 2 * size + 1, True, seed=32)
    spread_magnitudes(c, seed=3)
    whole, dist = both(c)
    got, expected = getattr(dist, name)(*args), getattr(whole, name)(*args)
    assert type(got) is type(expected) and np.array_equal(bits(np.array(got)), bits(np.array(expected)))


@with_local
@pytest.mark.parametrize("bound", [INSULATED, (1,) * 6, (0, 0, 1, 0, 0, 0), (0, 0, 0, 0, 0, 1)], ids=bound_id)
def test_element_flows_match_one_grid(local, bound):
    c = content(3, 2, 2 * size + 1, local, seed=33)
    whole, dist = both(c, bound)
    for z in range(2 * size + 1):
        for k in (0, 5):
            id = (z * 2) * 3 + k
            assert bits(np.array(dist.element_flow(id))).tobytes() == bits(np.array(whole.element_flow(id))).tobytes()


@pytest.mark.parametrize(
    "call, error",
    [
        (("get_type", (99, 99, 99)), "invalid pos"),
        (("set_val", 1.0, (0, 0, -1)), "invalid pos"),
        (("set_type", NTYPE, (1, 1, 1)), "invalid type"),
        (("element_flow", -1), "invalid id"),
    ],
    ids=lambda v: v[0] if isinstance(v, tuple) else None,
)
def test_point_refusals_are_one_grids_on_every_process(call, error):
    name, *args = call
    dist = distributed(content(3, 3, 2 * size, False, seed=34))
    with pytest.raises(ValueError, match=error) as refused:
        getattr(dist, name)(*args)
    assert raised_alike(refused)


def test_write_stores_the_whole_grid(tmp_path_factory):
    c = content(4, 3, 2 * size + 1, True, seed=35)
    whole, dist = both(c, (1, 0, 1, 1, 0, 1))
    folder = shared_folder(tmp_path_factory)
    dist.write(os.path.join(folder, "dist.gz"), 6)
    if rank == 0:
        # Reals are stored to 16 digits: the file is read back beside one grid's.
        whole.write(os.path.join(folder, "whole.gz"), 6)
        back, expected = (Calvox.read(os.path.join(folder, name)) for name in ("dist.gz", "whole.gz"))
        assert (back.bound, back.element, back.step) == (expected.bound, expected.element, expected.step)
        for name in ("type", "update", "val", "local"):
            assert np.array_equal(bits(getattr(arrays(back), name)), bits(getattr(arrays(expected), name))), name


@with_local
def test_from_arrays_takes_one_grids_arguments(local):
    rng = np.random.default_rng(36)
    types = rng.integers(0, 3, (2 * size + 1, 3, 4))
    options = {
        "element": (0.5, 1.0, 2.0),
        "conductivity": {0: 1.0, 1: (2.0, 3.0, 4.0), 2: 0.5},
        "contact": {(2, 0): 5.0},
        "local": rng.random((3, *types.shape)) if local else None,
    }
    whole, dist = calvoxkit.from_arrays(types, **options), from_arrays(comm, types, **options)
    assert (dist.ntype, dist.element, dist.local_coef) == (whole.ntype, whole.element, whole.local_coef)
    assert_same_layers(dist, whole)
    for i, j in itertools.product(range(3), repeat=2):
        assert dist.get_inter_coef(i, j) == whole.get_inter_coef(i, j)


def test_free_functions_take_a_distributed_grid(tmp_path_factory):
    c = content(4, 3, 2 * size + 1, False, seed=37)
    c["inter"][...] = 0
    whole, dist = both(c)
    assert same_bits(calvoxkit.face_flow(dist, "z", 1), calvoxkit.face_flow(whole, 2, 1))
    assert same_bits(calvoxkit.stable_dt(dist), calvoxkit.stable_dt(whole))
    assert calvoxkit.arrays(dist).val.shape == dist.arrays().val.shape
    ran = calvoxkit.run(dist, 5, progress=False), calvoxkit.run(whole, 5, progress=False)
    assert same_bits(ran[0].change, ran[1].change)
    assert_same_layers(dist, whole)
    calvoxkit.steady(dist, tol=1e-12)
    calvoxkit.steady(whole, tol=1e-12)
    assert_close_layers(dist, whole)
    path = os.path.join(shared_folder(tmp_path_factory), "grid.pvti")
    calvoxkit.save_vti(dist, path)
    comm.Barrier()
    assert sorted(os.listdir(os.path.dirname(path))) == pvti_files()


@pytest.mark.parametrize("axis", ["x", "y", "z"])
def test_shapes_and_gradients_take_axis_names(axis):
    c = content(6, 5, 9, False, seed=38)
    whole, dist = both(c)
    number = "xyz".index(axis)
    assert dist.cylinder_val(2.0, (0, 1, 1), (5, 4, 7), axis) == whole.cylinder_val(2.0, (0, 1, 1), (5, 4, 7), number)
    dist.grad_val(axis, 0.5, 1.5)
    whole.grad_val(number, 0.5, 1.5)
    assert_same_layers(dist, whole)


# --- steady state over the communicator -------------------------------------------


@slab_depths
@with_local
@pytest.mark.parametrize("bound", STEADY_BOUNDS, ids=bound_id)
def test_steady_matches_one_grid(nz, local, bound):
    c = content(5, 4, nz, local, seed=seed_of(nz, bound))
    # Few fixed elements: long paths through the slabs to reach them.
    c["update"] = (np.random.default_rng(nz).random(c["update"].shape) < 0.95).astype(np.int16)
    c["update"][0, 0, 0] = 0
    whole, dist = both(c, bound)
    expected = calvoxkit.steady(whole, tol=1e-12)
    got = dist.steady(tol=1e-12)
    # The same Krylov method; one grid alone may take the stencil's preconditioner.
    assert got.backend.rsplit("-", 1)[1] == expected.backend.rsplit("-", 1)[1]
    assert got.residual <= 1e-12
    assert_close_layers(dist, whole)
    assert dist.step == 0


def uneven_slabs(extra):
    """A slab of one layer first, then slabs of three, the last `extra` deeper."""
    bounds = [(0, 1)] + [(1 + 3 * (r - 1), 1 + 3 * r) for r in range(1, size)]
    bounds[-1] = (bounds[-1][0], bounds[-1][1] + extra)
    return bounds


def two_phase(types, contrast, bound, slabs=None):
    """One grid, or a distributed grid over slabs, of inclusions (type 1) in
    a matrix, harmonic-mean faces, the x ends held at 1 and 0."""
    nz, ny, nx = types.shape
    grid = Calvox.new(nx, ny, nz, 2, 0) if slabs is None else DistributedGrid(comm, nx, ny, nz, 2, 0, slabs=slabs)
    mixed = 2 * contrast / (1 + contrast)
    for (i, j), coef in {(0, 0): 1.0, (1, 1): contrast, (0, 1): mixed, (1, 0): mixed}.items():
        grid.set_inter_coef1(Calvox.InterCond, coef, i, j)
    grid.bound = bound
    views = arrays(grid) if slabs is None else grid.arrays()
    z = slice(None) if slabs is None else slice(grid.z0, grid.z1)
    views.type[...] = types[z]
    views.val[...] = np.random.default_rng(3).random(types.shape)[z]
    views.update[...] = 1
    for x, held in ((0, 1.0), (nx - 1, 0.0)):
        views.update[:, :, x] = 0
        views.val[:, :, x] = held
    return grid


# The stencil's boxes end short at a slab's odd end and in a slab of one
# layer; its ghost layers carry the z seam. The assembled rows, the explicit
# alternative, solve the same slabs.
@pytest.mark.parametrize("contrast", [10.0, 1e6])
@pytest.mark.parametrize("extra", [0, 1], ids=["odd last slab", "even last slab"])
@pytest.mark.parametrize("bound", [INSULATED, (0, 1, 1, 0, 1, 1)], ids=["insulated", "periodic y z"])
def test_stencil_over_slabs_matches_one_grid(contrast, extra, bound):
    slabs = uneven_slabs(extra)
    types = (np.random.default_rng(int(contrast) + extra).random((slabs[-1][1], 5, 6)) < 0.3).astype(np.int16)
    whole = two_phase(types, contrast, bound)
    calvoxkit.steady(whole, tol=1e-12)
    expected_backend = {
        "auto": "stencil-boxes-boomeramg-pcg" if size > 1 else "stencil-boxes-pairs-pcg",
        "assembled": "hypre-boomeramg-pcg",
    }
    for method, backend in expected_backend.items():
        dist = two_phase(types, contrast, bound, slabs)
        got = dist.steady(tol=1e-12, method=method)
        assert got.backend == backend
        assert_close_layers(dist, whole, rtol=1e-8)


# Within each process the stencil's loops are shared by a thread team in
# fixed blocks of layers, their sums added in block order and then over the
# processes: no bit may depend on the team's size.
@pytest.mark.skipif(min(comm.allgather(len(os.sched_getaffinity(0)))) < 2, reason="needs two CPUs a process")
def test_stencil_over_slabs_does_not_depend_on_thread_count(monkeypatch):
    # 30 layers of 48 x 48 a process: enough elements for two threads each.
    types = (np.random.default_rng(5).random((30 * size + 1, 48, 48)) < 0.3).astype(np.int16)
    results = []
    for threads in ("1", "2"):
        monkeypatch.setenv("CALVOX_NUM_THREADS", threads)
        dist = two_phase(types, 1e3, (0, 0, 1, 0, 0, 1), slab_bounds(types.shape[0], size))
        r = dist.steady(tol=1e-10)
        results.append((r.iterations, r.residual.hex(), bits(dist.arrays().val).tobytes()))
    assert results[0] == results[1]


@pytest.mark.parametrize("boundary", ["centres", "periodic"])
def test_effective_conductivity_of_the_stencil_over_slabs_is_the_assembled_rows(boundary):
    types = (np.random.default_rng(21).random((2 * size + 3, 6, 5)) < 0.3).astype(np.int16)
    expected = calvoxkit.effective_conductivity(two_phase(types, 1e6, INSULATED), boundary=boundary, tol=1e-12)
    for method in ("auto", "assembled"):
        dist = two_phase(types, 1e6, INSULATED, slab_bounds(types.shape[0], size))
        got = dist.effective_conductivity(boundary=boundary, method=method, tol=1e-12)
        # At this contrast the solves stop near rounding, which the small
        # off-diagonal entries feel at 1e-7.
        np.testing.assert_allclose(got.tensor, expected.tensor, rtol=1e-6, atol=1e-6)


@with_local
@pytest.mark.parametrize("bound", [INSULATED, (0, 0, 1, 0, 0, 1)], ids=["insulated", "periodic z"])
def test_floating_part_spanning_slabs_keeps_its_content(local, bound):
    # Columns x < 2 (type 0) are cut off from the rest by non-conducting faces
    # and hold no fixed element: one part through every slab (and around the
    # z ring when periodic), settling to its capacity-weighted mean.
    c = content(5, 3, 2 * size + 1, local, seed=11)
    c["type"][...] = 1
    c["type"][:, :, :2] = 0
    c["update"][...] = 1
    c["update"][-1, -1, -1] = 0
    c["inter"][...] = 0
    c["coef"][0, 1] = c["coef"][1, 0] = 0.0
    if local:
        c["local"][0, :, :, 1] = 0.0  # the x faces between columns 1 and 2
    whole, dist = both(c, bound)
    part = c["type"] == 0
    content_before = np.sum(c["rhoc"][0] * c["val"][part])
    calvoxkit.steady(whole, tol=1e-12)
    dist.steady(tol=1e-12)
    assert_close_layers(dist, whole)
    own = dist.arrays()
    settled = comm.allreduce(float(np.sum(c["rhoc"][0] * own.val[own.type == 0])))
    assert settled == pytest.approx(content_before, rel=1e-12, abs=1e-12)
    assert np.ptp(comm.allgather(own.val[own.type == 0])[0]) < 1e-9


def test_anchoring_winds_through_the_slabs():
    # One fixed element, at the foot of a path that climbs column 0, comes
    # down column 1 and climbs column 2: every slab is reached only through
    # its neighbours, several times over.
    c = content(3, 1, 2 * size + 1, True, seed=16)
    c["update"][...] = 1
    c["update"][0, 0, 0] = 0
    c["local"][0] = 0.0
    c["local"][0, -1, 0, 0] = 1.0  # columns 0 and 1 meet at the top
    c["local"][0, 0, 0, 1] = 1.0  # columns 1 and 2 at the bottom
    whole, dist = both(c)
    calvoxkit.steady(whole, tol=1e-12)
    dist.steady(tol=1e-12)
    assert_close_layers(dist, whole)
    np.testing.assert_allclose(dist.arrays().val, c["val"][0, 0, 0], rtol=1e-9)


@pytest.mark.parametrize(
    "fault", ["nan value", "negative conductance", "one-sided floating part", "floating across a one-sided seam"]
)
def test_refusal_on_one_slab_raises_everywhere_and_changes_nothing(fault):
    local = fault == "negative conductance"
    c = content(4, 3, 2 * size + 1, local, seed=12)
    bound = INSULATED
    z = 2 * size  # in the last process's slab
    if fault == "nan value":
        c["val"][z, 1, 1] = np.nan
    elif fault == "negative conductance":
        c["local"][1, z, 0, 2] = -1.0
    elif fault == "one-sided floating part":
        c["update"][...] = 1
        bound = (0, 0, 0, 0, 0, 1)
    else:
        # The top layer (type 2) conducts only across the seam into the
        # bottom layer, whose balance alone counts that face: the top floats,
        # seen only from the first process's ghost below.
        c["type"][-1] = 2
        c["type"][:-1] = np.minimum(c["type"][:-1], 1)
        c["update"][-1] = 1
        c["inter"][...] = 0
        c["coef"][2, :2, 2] = 0.0  # no flow up from the layers below the top
        bound = (0, 0, 1, 0, 0, 0)
    whole, dist = both(c, bound)
    with pytest.raises(ValueError) as one:
        calvoxkit.steady(whole)
    before = own_copy(dist)
    with pytest.raises(ValueError) as every:
        dist.steady()
    assert str(every.value) == str(one.value)
    assert_unchanged(dist, before)


@pytest.mark.skipif(size < 2, reason="one process holds the whole grid: no slab")
def test_the_solver_reads_the_slab_by_attribute_name():
    from calvoxkit import _steady

    c = content(3, 4, 2 * size + 1, False, seed=39)
    dist = distributed(c, (0, 0, 1, 0, 0, 1))
    dist.steady()
    slab = dist.layout.slab()
    fields = dict(reversed(list(vars(slab).items())))
    sums = _steady.flow_sums(dist.grid, 2, True, (0.0, 0.0, 0.0), slab)
    assert _steady.flow_sums(dist.grid, 2, True, (0.0, 0.0, 0.0), SimpleNamespace(**fields)) == sums
    del fields["global_count"]
    with pytest.raises(AttributeError, match="global_count"):
        _steady.flow_sums(dist.grid, 2, True, (0.0, 0.0, 0.0), SimpleNamespace(**fields))


def test_not_converging_raises_everywhere_and_changes_nothing():
    c = content(6, 5, 2 * size + 2, False, seed=13)
    dist = distributed(c)
    before = own_copy(dist)
    with pytest.raises(calvoxkit.SteadyStateNotConverged):
        dist.steady(tol=1e-15, maxiter=1)
    assert_unchanged(dist, before)


def test_interrupt_on_one_process_stops_every_process(monkeypatch):
    # Ctrl-C reaches rank 0 only (its progress display raises); the others
    # must stop with it, not wait in the next reduction.
    from calvoxkit import _progress

    def interrupting(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(_progress.Progress, "update", interrupting)
    c = content(6, 5, 2 * size + 2, False, seed=14)
    dist = distributed(c)
    before = own_copy(dist)
    with pytest.raises(KeyboardInterrupt):
        dist.steady(tol=1e-15, maxiter=50, progress=True)
    assert_unchanged(dist, before)


# One layer per process: along z the first and last process then hold only
# fixed elements, no rows of the system.
@pytest.mark.parametrize("nz", [max(size, 2), 2 * size + 1])
@with_local
@pytest.mark.parametrize("boundary", ["centres", "faces", "periodic"])
def test_effective_conductivity_matches_one_grid(boundary, local, nz):
    c = content(4, 5, nz, local, seed=15)
    c["inter"][...] = 0
    whole, dist = both(c, (0, 1, 0, 0, 1, 0))
    expected = calvoxkit.effective_conductivity(whole, boundary=boundary)
    for got in (
        dist.effective_conductivity(boundary=boundary),
        calvoxkit.effective_conductivity(dist, boundary=boundary),
    ):
        for name in ("tensor", "flow_in", "flow_out"):
            np.testing.assert_allclose(getattr(got, name), getattr(expected, name), rtol=1e-8, atol=1e-10, err_msg=name)
        assert (got.boundary, got.method) == (boundary, "auto")
    assert dist.bound == (0, 1, 0, 0, 1, 0) and np.array_equal(dist.arrays().val, c["val"][dist.z0 : dist.z1])


def test_faces_convention_of_a_series_laminate_along_z():
    # 8 layers k = 1 and 24 layers k = 10, across the slabs.
    types = np.repeat(np.array([0] * 8 + [1] * 24), 9).reshape(32, 3, 3)
    dist = from_arrays(comm, types, conductivity=[1.0, 10.0])
    for boundary, k in (("centres", 3.14721), ("faces", 3.07692)):
        got = calvoxkit.effective_conductivity(dist, "z", boundary=boundary)
        assert got.tensor[2, 2] == pytest.approx(k, abs=5e-6)


def test_old_method_names_still_name_the_conventions():
    c = content(3, 3, 2 * size, False, seed=16)
    dist = distributed(c)
    with pytest.warns(DeprecationWarning, match='boundary="centres"'):
        old = dist.effective_conductivity(2, method="fixed")
    np.testing.assert_array_equal(old.tensor, dist.effective_conductivity(2, boundary="centres").tensor)


def test_effective_conductivity_keeps_no_field_of_a_distributed_grid():
    dist = distributed(content(3, 3, 2 * size, False, seed=17))
    with pytest.raises(ValueError, match="keep_field") as refused:
        calvoxkit.effective_conductivity(dist, 0, keep_field=True)
    assert raised_alike(refused)


@slab_depths
@with_local
@pytest.mark.parametrize("bound", FLOW_BOUNDS, ids=bound_id)
def test_flows_match_one_grid(nz, local, bound):
    c = content(5, 3, nz, local, seed=seed_of(nz, bound))
    spread_magnitudes(c, seed=nz)
    whole, dist = both(c, bound)
    assert same_bits(dist.mean_flow(), whole.mean_flow())
    for axis, n in enumerate((5, 3, nz)):
        for layer in range(n):
            assert same_bits(dist.face_flow(axis, layer), calvoxkit.face_flow(whole, axis, layer)), (axis, layer)
    whole.solve(0.01, 2)
    dist.solve(0.01, 2)
    assert same_bits(dist.mean_flow(), whole.mean_flow())


@pytest.mark.parametrize("nx, ny", [(1, 3), (4, 1)])
def test_face_flow_across_an_axis_of_one_element(nx, ny):
    c = content(nx, ny, 2 * size, False, seed=12)
    whole, dist = both(c, (1,) * 6)
    for axis in (0, 1):
        assert same_bits(dist.face_flow(axis, 0), calvoxkit.face_flow(whole, axis, 0))


@pytest.mark.parametrize("axis, layer", [(3, 0), (-1, 0), (0, 4), (2, -1), (2, 2 * size)])
def test_face_flow_refuses_what_one_grid_refuses(axis, layer):
    c = content(4, 3, 2 * size, False, seed=13)
    whole, dist = both(c)
    with pytest.raises(ValueError) as expected:
        calvoxkit.face_flow(whole, axis, layer)
    with pytest.raises(ValueError, match=str(expected.value)):
        dist.face_flow(axis, layer)


def test_flows_refuse_a_type_outside_the_tables_everywhere():
    c = content(3, 3, 2 * size, False, seed=14)
    dist = distributed(c)
    if rank == size - 1:
        dist.arrays().type[-1, 0, 0] = NTYPE  # on one process only
    # The process that holds it names the type; the others name that process.
    with pytest.raises(ValueError, match="invalid type|failed on process"):
        dist.mean_flow()
    with pytest.raises(ValueError, match="invalid type|failed on process"):
        dist.face_flow(2, 2 * size - 2)


@with_local
@pytest.mark.parametrize("ratio", [1.0, 0.3, 0.0, -2.0])
def test_estimate_dt_matches_one_grid(local, ratio):
    nz = 2 * size + 1
    c = content(4, 3, nz, local, seed=15)
    c["type"][c["type"] == 2] = 1
    c["type"][-1, 0, 0] = 2  # present only in the last process's slab
    c["rhoc"][2] = 0.001  # the largest rates are those of faces with type 2 on the upper side
    if local:
        c["local"][:, 0, 0, 0] = -1.0
        c["local"][2, nz - 1, 1, 1] = 30.0  # the largest rate, in the last slab
    whole, dist = both(c)
    expected = whole.estimate_dt(ratio)
    assert same_bits(dist.estimate_dt(ratio), expected)
    if not np.isnan(expected):
        # Without the one element of type 2, or the one large coefficient, the answer changes.
        assert dist.estimate_dt(ratio) != reference(
            {**c, "type": np.minimum(c["type"], 1), "local": None if not local else np.minimum(c["local"], 1.0)}
        ).estimate_dt(ratio)


@with_local
def test_estimate_dt_without_rates_is_nan_as_one_grid(local):
    c = content(3, 2, 2 * size, local, seed=16)
    c["coef"][...] = 0.0
    if local:
        c["local"][...] = 0.0
    whole, dist = both(c)
    assert np.isnan(whole.estimate_dt()) and np.isnan(dist.estimate_dt())


@with_local
def test_save_pvti_reads_back_as_the_whole_grid(local, tmp_path_factory):
    vtkIOXML = pytest.importorskip("vtkmodules.vtkIOXML")
    from vtkmodules.util.numpy_support import vtk_to_numpy

    c = content(5, 3, 2 * size + 1, local, seed=17)
    c["val"].flat[:3] = [np.nan, -0.0, 5e-324]
    whole, dist = both(c, (1, 0, 1, 0, 0, 1))
    fields = ("type", "update", "val", "local") if local else ("val", "type")
    path = os.path.join(shared_folder(tmp_path_factory), "grid.pvti")
    dist.save_pvti(path, fields)
    comm.Barrier()  # every piece is on disk
    reader = vtkIOXML.vtkXMLPImageDataReader()
    reader.SetFileName(path)
    reader.Update()
    image = reader.GetOutput()
    assert image.GetDimensions() == (6, 4, 2 * size + 2)  # points
    assert image.GetSpacing() == whole.element
    cells = image.GetCellData()
    expected = grid_fields(arrays(whole), fields)
    assert [cells.GetArrayName(k) for k in range(cells.GetNumberOfArrays())] == list(expected)
    for name, array in expected.items():
        got = vtk_to_numpy(cells.GetArray(name)).reshape(array.shape)
        assert got.dtype == array.dtype and np.array_equal(bits(got), bits(array)), name
    assert sorted(os.listdir(os.path.dirname(path))) == pvti_files()


def test_save_pvti_failing_on_one_process_fails_everywhere_and_leaves_nothing(tmp_path_factory):
    folder = shared_folder(tmp_path_factory)
    blocked = os.path.join(folder, f"grid_{size - 1}.vti")
    if rank == 0:
        os.mkdir(blocked)  # the last process cannot write its piece
    comm.Barrier()
    dist = distributed(content(3, 2, 2 * size, False, seed=18))
    with pytest.raises(OSError):
        dist.save_pvti(os.path.join(folder, "grid.pvti"))
    comm.Barrier()
    assert os.listdir(folder) == [os.path.basename(blocked)]


def test_save_pvti_failing_on_one_process_keeps_the_earlier_files(tmp_path_factory):
    folder = shared_folder(tmp_path_factory)
    names = pvti_files()
    if rank == 0:
        for name in names:
            with open(os.path.join(folder, name), "w") as file:
                file.write(f"earlier {name}")
    comm.Barrier()
    dist = distributed(content(3, 2, 2 * size, False, seed=21))
    # A file-size limit on the last process stands in for its full disk.
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    if rank == size - 1:
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, limit[1]))
    try:
        with pytest.raises(OSError):
            dist.save_pvti(os.path.join(folder, "grid.pvti"))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, previous)
    comm.Barrier()
    assert sorted(os.listdir(folder)) == names
    for name in names:
        with open(os.path.join(folder, name)) as file:
            assert file.read() == f"earlier {name}"


def test_save_pvti_into_a_missing_folder_fails_everywhere(tmp_path_factory):
    folder = shared_folder(tmp_path_factory)
    dist = distributed(content(3, 2, 2 * size, False, seed=19))
    with pytest.raises(FileNotFoundError):
        dist.save_pvti(os.path.join(folder, "missing", "grid.pvti"))
    assert os.listdir(folder) == []


@pytest.mark.skipif(size < 2, reason="needs two processes")
@pytest.mark.parametrize(
    "change",
    [
        lambda grid: grid.set_inter_coef3((0, 1, 0), (0.25, 0.5, 0.75), 1, 2),
        lambda grid: grid.set_rhoc(3.0, 0),
        lambda grid: setattr(grid, "element", (1.0, 2.0, 3.0)),
        lambda grid: setattr(grid, "bound", (1, 0, 0, 0, 0, 0)),
    ],
    ids=["table", "capacity", "element", "bound"],
)
@pytest.mark.parametrize("call", ["solve", "gather", "mean_flow", "face_flow", "estimate_dt", "stable_dt", "save_pvti"])
def test_settings_changed_on_one_process_are_refused_everywhere(change, call, tmp_path_factory):
    folder = shared_folder(tmp_path_factory)
    dist = distributed(content(4, 3, 2 * size, False, seed=20))
    if rank == size - 1:
        change(dist.grid)  # behind the collective setters' back
    args = {"solve": (0.01, 1), "face_flow": (2, 0), "save_pvti": (os.path.join(folder, "grid.pvti"),)}
    with pytest.raises(ValueError, match=f"process {size - 1} holds other tables"):
        getattr(dist, call)(*args.get(call, ()))
    assert os.listdir(folder) == []
