"""Grids split along z over the processes of an MPI communicator.

Each process holds a ``Calvox.new`` grid of its slab of whole z layers, plus k
ghost layers on each side that has a neighbour: copies of the neighbouring
slab's nearest k layers (types, update flags, coefficients and values). The
slab grid's own z boundaries are insulated, so the wrong flow at its ends
spoils one more ghost layer each step: after k steps the own layers are still
exactly those of one whole grid, and the ghosts are refreshed. The core thus
takes k steps per exchange, in its multi-step passes. Every method is
collective: all processes of the communicator call it with the same arguments.
"""
from __future__ import annotations

import contextlib
import copy
import hashlib
import operator
import os
import pickle
import signal
import threading
from typing import Any, Callable, Iterator, Sequence, TypeVar

import numpy as np
import numpy.typing as npt

try:
    from mpi4py import MPI
except ImportError as error:
    raise ImportError("calvoxkit.mpi needs mpi4py, built against the system's MPI: install Open MPI (Debian: "
                      "apt-get install libopenmpi-dev openmpi-bin), then pip install --no-binary mpi4py mpi4py; "
                      "distributed steady states also need HYPRE (libhypre-dev) in calvoxkit's build") from error

import Calvox
from calvoxkit import _native
from calvoxkit._arrays import GridArrays, arrays, check_types, grid_source, type_array
from calvoxkit._arrays import face_flow as _face_flow
from calvoxkit._arrays import stable_dt as _stable_dt
from calvoxkit._axes import GridAxis, by_number
from calvoxkit._files import Replacement
from calvoxkit.images import _as_numbers
from calvoxkit.steady import EffectiveConductivity, SteadyResult, _boundary_of, _effective_conductivity, _solve, _solver
from calvoxkit.vtk import _field_names, _grid_fields, _pvti_writer, _vti_writer, _vtk_type, _written

_Pos = Sequence[int]
_R = TypeVar("_R")
_A = TypeVar("_A")
_TYPE_LIMIT = 1 << 15
# Message tags: a slab's lowest layers travel down, its highest up; a sum
# carried from slab to slab travels up on a tag of its own.
_DOWN, _UP, _CARRIED = 11, 12, 13
# Steps between two ghost exchanges where the slabs are deep enough. At 256³
# on two processes 8 and 16 measured alike and 4 slower
# (benchmarks/bench_mpi.py); 8 holds half the ghost layers of 16.
_DEPTH = 8


def slab_bounds(nz: int, size: int) -> list[tuple[int, int]]:
    """The [z0, z1) range of each of `size` slabs of nz layers, as even as possible."""
    base, extra = divmod(nz, size)
    bounds = []
    z0 = 0
    for rank in range(size):
        z1 = z0 + base + (rank < extra)
        bounds.append((z0, z1))
        z0 = z1
    return bounds


def _as_update(update: int) -> np.int16:
    """The flag as the 16-bit field stores it (wrapping, as the core's cast does)."""
    return np.int16(np.uint16(operator.index(update) & 0xFFFF).view(np.int16))


def _portable(error: BaseException) -> bytes:
    """The error as bytes another process can raise: itself where it survives
    pickling, else a RuntimeError that names it."""
    try:
        data = pickle.dumps(error)
        pickle.loads(data)
        return data
    except Exception:
        return pickle.dumps(RuntimeError(f"{type(error).__name__}: {error}"))


def _settle(comm: Any, work: Callable[[], _R], publish: Callable[[_R], Any]) -> tuple[_R, list[Any]]:
    """work() on this process, then one allgather of how it ended: its result
    and every process's publish(result); or, where work raised (Ctrl-C too) on
    any process, the lowest such process's exception on every process, so that
    none is left waiting for one that has gone."""
    error = None
    try:
        result = work()
        message = (False, pickle.dumps(publish(result)))
    except (Exception, KeyboardInterrupt) as exc:
        error = exc
        message = (True, _portable(exc))
    messages = comm.allgather(message)
    failed = next((rank for rank, (raised, _) in enumerate(messages) if raised), None)
    if failed == comm.Get_rank() and error is not None:
        raise error
    if failed is not None:
        remote = pickle.loads(messages[failed][1])
        remote.add_note(f"(raised on process {failed})")
        raise remote from error
    return result, [pickle.loads(data) for _, data in messages]


def _on_every_process(comm: Any, work: Callable[[], _R]) -> _R:
    """work() on every process; its result, or the exception of the first
    process where it failed, raised on every process."""
    return _settle(comm, work, lambda _: None)[0]


def _gathered(comm: Any, work: Callable[[], _R]) -> list[_R]:
    """work() on every process; every process's result in rank order, or the
    exception of the first process where it failed, raised on every process."""
    return _settle(comm, work, lambda result: result)[1]


def _agreed(comm: Any, name: str, check: Callable[[], _A]) -> _A:
    """check() on every process: this process's arguments of `name` as the call
    uses them, or the exception that refuses them. Returned where every
    process passed the same; raised on every process where one refused them;
    ValueError on every process where they differ."""
    arguments, digests = _settle(comm, check, lambda args: hashlib.sha256(repr((name, args)).encode()).digest()[:8])
    if len(set(digests)) != 1:
        raise ValueError(f"the processes disagree on the arguments of {name}")
    return arguments


def _on_root(comm: Any, root: int, compute: Callable[[], _R]) -> _R:
    """compute() on root; its result, or its exception, on every process."""
    return _gathered(comm, lambda: compute() if comm.Get_rank() == root else None)[root]  # type: ignore[return-value]


def _positions(*positions: _Pos) -> tuple[tuple[int, int, int], ...]:
    """Global (x, y, z) positions as plain integers."""
    result = tuple(tuple(operator.index(p) for p in pos) for pos in positions)
    if any(len(pos) != 3 for pos in result):
        raise TypeError("a position holds 3 integers (x, y, z)")
    return result  # type: ignore[return-value]


def _bound_kinds(value: Sequence[int]) -> tuple[int, int, int, int, int, int]:
    """Six boundary kinds as the core stores them: 32-bit integers."""
    bound = tuple(operator.index(v) for v in value)
    if len(bound) != 6:
        raise ValueError("bound takes 6 kinds (xl, yl, zl, xu, yu, zu)")
    if not all(-(1 << 31) <= kind < 1 << 31 for kind in bound):
        raise OverflowError("a boundary kind is outside the 32-bit range")
    return bound


def _shape_axes(dir: int | None) -> tuple[int, ...]:
    """The terms of a shape's inside test, in the order one grid adds them: an
    ellipsoid's (dir None) or a cylinder's along dir."""
    if dir is None:
        return (1, 0, 2)
    dir = operator.index(dir)
    if dir not in (0, 1, 2):
        raise ValueError("invalid dir")
    return {0: (1, 2), 1: (0, 2), 2: (0, 1)}[dir]


def _real(value: Any) -> float:
    """A real number as the core parses one: anything float() takes but text."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


def _lengths(value: Sequence[float]) -> tuple[float, float, float]:
    lengths = tuple(_real(e) for e in value)
    if len(lengths) != 3:
        raise TypeError("element holds 3 lengths (ex, ey, ez)")
    return lengths


def _check_split(nz: int, size: int) -> None:
    if nz < size:
        raise ValueError(f"{nz} layers cannot be split over {size} processes")


@contextlib.contextmanager
def _interrupts_noted() -> Iterator[Callable[[], bool]]:
    """Ctrl-C noted rather than raised inside the block; the block asks the
    returned function whether one came. Where Ctrl-C has a handler of the
    program's own, or this is not the main thread, nothing changes. A Ctrl-C
    noted but not asked for by the end is delivered as it came."""
    noted: list[int] = []
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield lambda: False
        return
    signal.signal(signal.SIGINT, lambda signum, frame: noted.append(signum))

    def interrupted() -> bool:
        came = bool(noted)
        noted.clear()
        return came

    try:
        yield interrupted
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if noted:
        signal.raise_signal(signal.SIGINT)


def _rounded_step(rate: float, ratio: float) -> float:
    """Calvox's estimate_dt for a grid whose largest face rate is `rate`: one
    element of one type whose every face rate is exactly that (a transfer
    coefficient over unit lengths and capacity), so the core rounds it."""
    grid = Calvox.new(1, 1, 1, 1)
    grid.element = (1.0, 1.0, 1.0)
    grid.set_rhoc(1.0, 0)
    grid.set_inter_coef3((Calvox.InterTrans,) * 3, (rate, rate, rate), 0, 0)
    return grid.estimate_dt(ratio)


class DistributedGrid:
    """A grid of nx × ny × nz elements split along z over the processes of `comm`."""

    def __init__(self, comm: Any, nx: int, ny: int, nz: int, ntype: int, local_coef: int = 0) -> None:
        sizes = (nx, ny, nz, ntype, local_coef)
        nx, ny, nz, ntype, local_coef = _agreed(comm, "DistributedGrid",
                                                lambda: tuple(operator.index(n) for n in sizes))
        self.comm = comm
        self.rank = comm.Get_rank()
        self.nprocs = comm.Get_size()
        _check_split(nz, self.nprocs)
        self.nx, self.ny, self.nz, self.ntype = nx, ny, nz, ntype
        self.z0, self.z1 = slab_bounds(nz, self.nprocs)[self.rank]
        self._threads = self._threads_per_process()
        self._bound = (0, 0, 0, 0, 0, 0)
        self._lo, self._hi = self._ghosts(self._bound)
        self.grid: Any = _on_every_process(
            comm, lambda: Calvox.new(nx, ny, self._lo + (self.z1 - self.z0) + self._hi, ntype, local_coef))
        self._fix_ghosts()

    # --- layout -----------------------------------------------------------

    def _threads_per_process(self) -> int:
        """The threads this process's solves may use: the processes on one
        machine share its cores rather than each taking all of them."""
        node = self.comm.Split_type(MPI.COMM_TYPE_SHARED)
        try:
            return max(1, _native.usable_threads() // int(node.Get_size()))
        finally:
            node.Free()

    def _depth(self, bound: Sequence[int]) -> int:
        """Steps between ghost exchanges: the ghost layers on a side with a neighbour."""
        if self.nprocs == 1:
            return 0
        if (bound[2] != 0) != (bound[5] != 0):
            # A one-sided seam carries flow into one side only: a ghost stack
            # across it would step as if it were an ordinary face.
            return 1
        # The ghosts come from the next slab alone.
        return min(_DEPTH, self.nz // int(self.nprocs))

    def _ghosts(self, bound: Sequence[int]) -> tuple[int, int]:
        """How many ghost layers lie below and above the own layers."""
        depth = self._depth(bound)
        below = self.rank > 0 or bound[2] != 0
        above = self.rank < self.nprocs - 1 or bound[5] != 0
        return depth * below, depth * above

    def _neighbours(self) -> tuple[int | None, int | None]:
        """The ranks whose layers this slab's ghosts copy (below, above)."""
        below = (self.rank - 1) % self.nprocs if self._lo else None
        above = (self.rank + 1) % self.nprocs if self._hi else None
        return below, above

    def _readers(self) -> tuple[int | None, int | None]:
        """The ranks that copy this slab's lowest and highest layers as a ghost."""
        p, r, b = self.nprocs, self.rank, self._bound
        if p == 1:
            return None, None
        down = r - 1 if r > 0 else (p - 1 if b[5] else None)
        up = r + 1 if r < p - 1 else (0 if b[2] else None)
        return down, up

    def _fix_ghosts(self) -> None:
        """A single ghost layer is only read, never stepped: deeper ghosts take
        their neighbours' update flags at each solve."""
        if max(self._lo, self._hi) == 1:
            fields = arrays(self.grid)
            fields.update[:self._lo] = 0
            fields.update[fields.update.shape[0] - self._hi:] = 0

    def _own(self) -> slice:
        return slice(self._lo, self._lo + self.z1 - self.z0)

    # --- settings applied on every process ---------------------------------

    @property
    def bound(self) -> tuple[int, int, int, int, int, int]:
        return self._bound

    @bound.setter
    def bound(self, value: Sequence[int]) -> None:
        bound = _agreed(self.comm, "bound", lambda: _bound_kinds(value))
        lo, hi = self._ghosts(bound)

        def regrown() -> Any:
            if (lo, hi) == (self._lo, self._hi):
                return self.grid
            own = self._own()
            # Positions outside the old grid come out as new elements.
            return Calvox.copy(self.grid, (0, 0, own.start - lo), (self.nx - 1, self.ny - 1, own.stop - 1 + hi))

        # Collective even where the ghosts stay: others may be reallocating.
        grid = _on_every_process(self.comm, regrown)
        if grid is not self.grid:
            self.grid, self._lo, self._hi = grid, lo, hi
            self._fix_ghosts()
        self._bound = bound
        # One process holds the whole ring; otherwise ghosts carry the z seams.
        self.grid.bound = bound if self.nprocs == 1 else (bound[0], bound[1], 0, bound[3], bound[4], 0)

    @property
    def element(self) -> tuple[float, float, float]:
        return self.grid.element  # type: ignore[no-any-return]

    @element.setter
    def element(self, value: tuple[float, float, float]) -> None:
        lengths = _agreed(self.comm, "element", lambda: _lengths(value))
        self.grid.element = lengths

    @property
    def step(self) -> int:
        return self.grid.step  # type: ignore[no-any-return]

    @property
    def ntot(self) -> int:
        return self.nx * self.ny * self.nz

    @property
    def size(self) -> tuple[int, int, int]:
        return self.nx, self.ny, self.nz

    def _everywhere(self, name: str, arguments: Callable[[], tuple[Any, ...]]) -> Any:
        """One grid's method `name` on every slab, with the arguments every process agreed on."""
        return getattr(self.grid, name)(*_agreed(self.comm, name, arguments))

    def set_inter_coef1(self, inter: int, coef: float, i: int, j: int) -> None:
        self._everywhere("set_inter_coef1", lambda: (operator.index(inter), _real(coef),
                                                     operator.index(i), operator.index(j)))

    def set_inter_coef3(self, inter: Sequence[int], coef: Sequence[float], i: int, j: int) -> None:
        self._everywhere("set_inter_coef3", lambda: (tuple(operator.index(k) for k in inter),
                                                     tuple(_real(c) for c in coef),
                                                     operator.index(i), operator.index(j)))

    def set_rhoc(self, rhoc: float, i: int) -> None:
        self._everywhere("set_rhoc", lambda: (_real(rhoc), operator.index(i)))

    def _check_settings(self) -> None:
        """ValueError on every process unless all hold the same tables,
        capacities, element lengths and bound: a table changed on one process
        only (through `grid` itself) would give other physics there."""
        digests = self.comm.allgather((_native.settings_digest(self.grid), self._bound))
        differing = [rank for rank, digest in enumerate(digests) if digest != digests[0]]
        if differing:
            raise ValueError(f"process {differing[0]} holds other tables, capacities, element lengths "
                             "or bound than process 0")

    # --- editing by global coordinates --------------------------------------

    def _clip(self, pos0: tuple[int, int, int], pos1: tuple[int, int, int]) -> tuple[slice, slice, slice] | None:
        """The own part of a global box as slices of the own views; None if empty."""
        x0, y0, z0 = (max(p, 0) for p in pos0)
        x1 = min(pos1[0], self.nx - 1)
        y1 = min(pos1[1], self.ny - 1)
        z1 = min(pos1[2], self.z1 - 1)
        z0 = max(z0, self.z0)
        if x0 > x1 or y0 > y1 or z0 > z1:
            return None
        return slice(z0 - self.z0, z1 - self.z0 + 1), slice(y0, y1 + 1), slice(x0, x1 + 1)

    def _fill(self, name: str, field: str, value: Callable[[], Any], pos0: _Pos, pos1: _Pos) -> int:
        """Fills a box of `field`; the number of positions written over all processes."""
        fill, (low, high) = _agreed(self.comm, name, lambda: (value(), _positions(pos0, pos1)))

        def write() -> int:
            box = self._clip(low, high)
            if box is None:
                return 0
            view = getattr(self.arrays(), field)[box]
            view[...] = fill
            return int(view.size)

        return sum(_gathered(self.comm, write))

    def _type(self, type: int) -> int:
        type = operator.index(type)
        if not 0 <= type < min(self.ntype, _TYPE_LIMIT):
            raise ValueError("invalid type")
        return type

    def fill_type(self, type: int, pos0: _Pos, pos1: _Pos) -> int:
        return self._fill("fill_type", "type", lambda: self._type(type), pos0, pos1)

    def fill_update(self, update: int, pos0: _Pos, pos1: _Pos) -> int:
        return self._fill("fill_update", "update", lambda: _as_update(update), pos0, pos1)

    def fill_val(self, val: float, pos0: _Pos, pos1: _Pos) -> int:
        return self._fill("fill_val", "val", lambda: _real(val), pos0, pos1)

    def _shape(self, name: str, field: str, value: Callable[[], Any], pos0: _Pos, pos1: _Pos, margin: float,
               dir: int | None) -> int:
        """Fills the shape inscribed in a global box, an ellipsoid (dir None) or
        a cylinder along dir: the same inside test as one grid's shape fills,
        in the same arithmetic."""
        fill, (low, high), extra, terms = _agreed(
            self.comm, name, lambda: (value(), _positions(pos0, pos1), _real(margin), _shape_axes(dir)))

        def write() -> int:
            box = self._clip(low, high)
            if box is None:
                return 0
            coords = [np.arange(box[2].start, box[2].stop), np.arange(box[1].start, box[1].stop),
                      np.arange(box[0].start + self.z0, box[0].stop + self.z0)]
            total = np.zeros(tuple(len(coords[2 - k]) for k in range(3)))
            for axis in terms:
                centre = float(low[axis] + high[axis]) * 0.5
                semi = float(high[axis] - low[axis]) * 0.5 + extra
                d = coords[axis] - centre
                term = (d * d) / (semi * semi)
                total = total + term.reshape([-1 if 2 - k == axis else 1 for k in range(3)])
            inside = total < 1.0
            getattr(self.arrays(), field)[box][inside] = fill
            return int(np.count_nonzero(inside))

        # A local failure (memory for the box's terms) is raised on every process.
        return sum(_gathered(self.comm, write))

    def ellipsoid_type(self, type: int, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        return self._shape("ellipsoid_type", "type", lambda: self._type(type), pos0, pos1, margin, None)

    def ellipsoid_update(self, update: int, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        return self._shape("ellipsoid_update", "update", lambda: _as_update(update), pos0, pos1, margin, None)

    def ellipsoid_val(self, val: float, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        return self._shape("ellipsoid_val", "val", lambda: _real(val), pos0, pos1, margin, None)

    def cylinder_type(self, type: int, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        return self._shape("cylinder_type", "type", lambda: self._type(type), pos0, pos1, margin, dir)

    def cylinder_update(self, update: int, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        return self._shape("cylinder_update", "update", lambda: _as_update(update), pos0, pos1, margin, dir)

    def cylinder_val(self, val: float, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        return self._shape("cylinder_val", "val", lambda: _real(val), pos0, pos1, margin, dir)

    def grad_val(self, dir: int, v0: float, v1: float) -> None:
        """Layer k of the axis dir gets k*(v1-v0)/(n-1) + v0, k and n global."""
        dir, v0, v1 = _agreed(self.comm, "grad_val", lambda: (operator.index(dir), _real(v0), _real(v1)))
        if dir not in (0, 1, 2):
            return
        n = (self.nx, self.ny, self.nz)[dir]
        step = (v1 - v0) / float(n - 1) if n > 1 else 0.0
        first = self.z0 if dir == 2 else 0
        count = (self.nx, self.ny, self.z1 - self.z0)[dir]
        values = np.arange(first, first + count, dtype=np.float64) * step + v0 if n > 1 else np.full(count, v0)
        self.arrays().val[...] = values.reshape([-1 if 2 - k == dir else 1 for k in range(3)])

    def arrays(self) -> GridArrays:
        """Views of this process's own layers, global z from z0 to z1 - 1."""
        fields = arrays(self.grid)
        own = self._own()
        return GridArrays(fields.type[own], fields.update[own], fields.val[own],
                          None if fields.local is None else fields.local[:, own])

    # --- solving -------------------------------------------------------------

    def _exchange(self, get: Any) -> None:
        """Copies the neighbours' facing layers into the ghosts of the array get(fields)."""
        field = get(arrays(self.grid))
        own = self._own()
        depth = max(self._lo, self._hi)
        below, above = self._neighbours()
        down, up = self._readers()
        requests = []
        # Whole z layers are contiguous: every message is a plain slice.
        if below is not None:
            requests.append(self.comm.Irecv(field[:own.start], source=below, tag=_UP))
        if above is not None:
            requests.append(self.comm.Irecv(field[own.stop:], source=above, tag=_DOWN))
        if down is not None:
            requests.append(self.comm.Isend(field[own.start:own.start + depth], dest=down, tag=_DOWN))
        if up is not None:
            requests.append(self.comm.Isend(field[own.stop - depth:own.stop], dest=up, tag=_UP))
        MPI.Request.Waitall(requests)

    def _check_types(self) -> None:
        """ValueError on every process unless every own type lies in the tables."""
        def check() -> None:
            types = self.arrays().type
            if types.size and not (0 <= int(types.min()) and int(types.max()) < self.ntype):
                raise ValueError("invalid type")
        _on_every_process(self.comm, check)

    def _share_faces(self) -> None:
        """Copies into the ghosts what stepping them and the own layers reads:
        types, coefficients and, for ghosts that are stepped, update flags."""
        self._exchange(lambda f: f.type)
        if max(self._lo, self._hi) > 1:
            self._exchange(lambda f: f.update)
        if self.grid.local_coef:
            for axis in range(3):
                self._exchange(lambda f, axis=axis: f.local[axis])

    def stable_dt(self) -> float:
        """The one-grid answer of calvoxkit.stable_dt: the least over the slabs."""
        self._check_settings()
        if self.nprocs == 1:
            return _stable_dt(self.grid)
        self._share_faces()
        return min(_gathered(self.comm, lambda: _stable_dt(self.grid)))

    def solve(self, dt: float, nloop: int) -> float:
        """max(nloop, 1) steps; the mean absolute change of the last one over
        all processes. Ctrl-C on any process stops every process after the
        same step with KeyboardInterrupt; so does a failure, with its error."""
        if self.nprocs == 1:
            dt, nloop = _agreed(self.comm, "solve", lambda: (_real(dt), operator.index(nloop)))
            self._check_settings()
            return self.grid.solve(dt, nloop)  # type: ignore[no-any-return]
        # A Ctrl-C from here on waits for the next agreement, where every process stops.
        with _interrupts_noted() as interrupted:
            dt, nloop = _agreed(self.comm, "solve", lambda: (_real(dt), operator.index(nloop)))
            self._check_settings()
            self._check_types()
            self._share_faces()
            depth = max(self._lo, self._hi)
            steps = max(nloop, 1)
            for chunk in [depth] * (steps // depth) + [steps % depth] * (steps % depth > 0):
                self._exchange(lambda f: f.val)
                parts = _gathered(self.comm, lambda: self._steps(dt, chunk, interrupted))
        total = 0.0
        # Added up layer by layer in global order, as one whole grid does.
        for part in parts:
            for change in part:
                total += change
        return total / self.ntot if self.ntot else float("nan")

    def _steps(self, dt: float, count: int, interrupted: Callable[[], bool]) -> Any:
        """`count` steps of this slab; each own layer's change in the last.
        Agreed on before the next exchange: a Ctrl-C that came meanwhile stops
        every process here, each with the same steps taken."""
        layers = _native.solve_layers(self.grid, dt, count, self._threads)
        if interrupted():
            raise KeyboardInterrupt
        return layers[self._own()]

    # --- steady state ----------------------------------------------------------

    def _slab(self) -> tuple[Any, ...] | None:
        """What the steady-state solver needs to know of this slab: the
        processes next to it, where its own layers lie, and which ghost faces
        cross the z seam (counted by the far side only when its kind is periodic)."""
        if self.nprocs == 1:
            return None  # the slab grid is the whole grid, seams and all
        below, above = self._neighbours()
        down, up = self._readers()
        own = self._own()
        seam_below, seam_above = self.rank == 0, self.rank == self.nprocs - 1
        return (self.comm.py2f(), -1 if below is None else below, -1 if above is None else above,
                -1 if down is None else down, -1 if up is None else up,
                own.start, own.stop - own.start, self.z0, self.nz,
                below is not None, above is not None, seam_below, seam_above,
                not seam_below or self._bound[5] != 0, not seam_above or self._bound[2] != 0)

    def _steady(self, tol: float, maxiter: int | None, progress: bool,
                jump: tuple[float, float, float]) -> SteadyResult:
        tol, maxiter = _agreed(self.comm, "steady", lambda: (
            _real(tol), None if maxiter is None else operator.index(maxiter), progress, jump))[:2]
        self._share_faces()
        self._exchange(lambda f: f.val)
        return _solve(self.grid, tol, maxiter, progress and self.rank == 0, jump, self._slab())

    def steady(self, *, tol: float = 1e-10, maxiter: int | None = None, progress: bool = False) -> SteadyResult:
        """calvoxkit.steady over the whole distributed grid: one system over the
        communicator, each process writing its own layers. Refusals, a solve
        that does not converge and Ctrl-C raise on every process, changing nothing."""
        return self._steady(tol, maxiter, progress, (0.0, 0.0, 0.0))

    def effective_conductivity(self, axis: int | None = None, *, method: str = "fixed",
                               tol: float = 1e-10) -> EffectiveConductivity:
        """calvoxkit.effective_conductivity of the whole distributed grid, on a
        clone of each slab; the same result on every process."""
        axis, method, tol = _agreed(self.comm, "effective_conductivity", lambda: (axis, method, _real(tol)))
        return _effective_conductivity(self, axis, _boundary_of(method), tol, _DistributedNetwork)

    # --- measures ----------------------------------------------------------------

    def mean_flow(self) -> float:
        """Calvox's mean_flow of the whole grid, bit for bit: the slabs measure
        their flow sizes at once, then the sum is carried from slab to slab in
        index order, as one grid adds them."""
        self._check_settings()
        if self.nprocs == 1:
            return self.grid.mean_flow()  # type: ignore[no-any-return]
        self._check_types()
        self._share_faces()
        self._exchange(lambda f: f.val)
        rows = self._own().start * self.ny, self._own().stop * self.ny
        _on_every_process(self.comm, lambda: _native.measure_flow_sizes(self.grid, *rows))
        # Only the adding up goes one slab after another.
        total = 0.0 if self.rank == 0 else self.comm.recv(source=self.rank - 1, tag=_CARRIED)
        total = _native.add_flow_sizes(self.grid, *rows, total)
        if self.rank < self.nprocs - 1:
            self.comm.send(total, dest=self.rank + 1, tag=_CARRIED)
        total = self.comm.bcast(total, root=self.nprocs - 1)
        return total / self.ntot if self.ntot else float("nan")

    def face_flow(self, axis: GridAxis, layer: int) -> float:
        """calvoxkit.face_flow of the whole grid, bit for bit: the plane's two
        layers are gathered into a grid of their own on process 0, whose faces
        are summed in the whole grid's order."""
        axis, layer = _agreed(self.comm, "face_flow", lambda: (operator.index(by_number(axis)), operator.index(layer)))
        self._check_settings()
        if self.nprocs == 1:
            return _face_flow(self.grid, axis, layer)
        if axis not in (0, 1, 2):
            _native.face_flow(self.grid, axis, 0)  # raises one grid's error
        n = (self.nx, self.ny, self.nz)[axis]
        if not 0 <= layer < n:
            _native.face_flow(self.grid, axis, -1)  # raises one grid's error
        periodic = self._bound[axis] != 0 or self._bound[axis + 3] != 0
        if layer == n - 1 and not periodic:
            return 0.0  # an insulated boundary: no face
        # Lower then upper side; an axis of one element faces itself across the seam.
        planes = [layer] if n == 1 else [layer, (layer + 1) % n]
        part = _on_every_process(self.comm, lambda: self._plane_part(axis, planes))
        parts = self.comm.gather(part, root=0)
        return float(_on_root(self.comm, 0, lambda: _face_flow(self._plane_grid(axis, planes, parts), axis, 0)))

    def _plane_part(self, axis: int, planes: list[int]) -> dict[int, GridArrays] | GridArrays:
        """This process's share of the layers `planes` along axis: the layers
        it owns by global z, or its own rows of x or y layers."""
        own = self.arrays()
        if axis == 2:
            return {z: self._layers(own, [z - self.z0]) for z in planes if self.z0 <= z < self.z1}
        return self._layers(own, planes, 2 - axis)

    @staticmethod
    def _layers(own: GridArrays, index: list[int], array_axis: int = 0) -> GridArrays:
        def take(field: np.ndarray, axis: int) -> np.ndarray:
            return np.take(field, index, axis=axis)
        return GridArrays(take(own.type, array_axis), take(own.update, array_axis), take(own.val, array_axis),
                          None if own.local is None else take(own.local, array_axis + 1))

    def _plane_grid(self, axis: int, planes: list[int], parts: list[Any]) -> Any:
        """On process 0: a grid of the whole grid's layers `planes` along axis,
        with its tables, lengths and bound."""
        if axis == 2:
            pieces = {z: piece for part in parts for z, piece in part.items()}
            ordered = [pieces[z] for z in planes]
        else:
            ordered = parts
        def joined(name: str, array_axis: int) -> np.ndarray:
            return np.concatenate([getattr(piece, name) for piece in ordered], axis=array_axis)
        types = joined("type", 0)
        nz, ny, nx = types.shape
        grid = Calvox.copy(self.grid, (0, 0, 0), (nx - 1, ny - 1, nz - 1))
        grid.bound = self._bound
        fields = arrays(grid)
        fields.type[...] = types
        fields.update[...] = joined("update", 0)
        fields.val[...] = joined("val", 0)
        if fields.local is not None:
            fields.local[...] = joined("local", 1)
        return grid

    def estimate_dt(self, ratio: float = 1.0) -> float:
        """Calvox's estimate_dt of the whole grid: the types present, or the
        local rates' running maximum, combined over the slabs in global order."""
        ratio = _agreed(self.comm, "estimate_dt", lambda: _real(ratio))
        self._check_settings()
        if self.nprocs == 1:
            return self.grid.estimate_dt(ratio)  # type: ignore[no-any-return]
        if self.grid.local_coef:
            return self._local_estimate(ratio)
        return self._table_estimate(ratio)

    def _local_estimate(self, ratio: float) -> float:
        self._check_types()
        own = self._own()
        mine = _native.offer_layer_rates(self.grid, own.start, own.stop, -np.inf)
        # Each slab's maximum is its first largest rate; taken in slab order
        # with the same rule they give the whole grid's.
        largest = -np.inf
        for rate in self.comm.allgather(mine):
            if rate > largest:
                largest = rate
        return _rounded_step(largest, ratio)

    def _table_estimate(self, ratio: float) -> float:
        present = np.zeros(self.ntype, dtype=np.uint8)
        for layer in self.arrays().type:
            types = layer[(layer >= 0) & (layer < self.ntype)]
            present |= np.bincount(types, minlength=self.ntype) > 0
        everywhere = np.empty_like(present)
        self.comm.Allreduce(present, everywhere, op=MPI.MAX)
        kinds = np.flatnonzero(everywhere)
        # One element of each type present has the whole grid's estimate; a type
        # outside the tables counts as absent, as in the whole grid.
        grid = Calvox.copy(self.grid, (0, 0, 0), (max(len(kinds), 1) - 1, 0, 0))
        arrays(grid).type[...] = kinds if len(kinds) else -1
        return grid.estimate_dt(ratio)

    # --- output -------------------------------------------------------------------

    def save_pvti(self, path: str | os.PathLike[str], fields: str | Sequence[str] = ("type", "update", "val")) -> None:
        """Writes the chosen fields (as calvoxkit.save_vti names them) as one
        image for ParaView: each process its own layers as the piece
        `<name>_<rank>.vti` beside `path`, process 0 the index `path` (.pvti).
        A failure on any process raises on every process and leaves the
        earlier index and pieces as they were."""
        path, names = _agreed(self.comm, "save_pvti", lambda: (os.fspath(path), _field_names(fields)))
        self._check_settings()
        folder, index = os.path.split(path)
        stem = index[:-len(".pvti")] if index.endswith(".pvti") else index
        sources = [f"{stem}_{rank}.vti" for rank in range(self.nprocs)]
        chosen = _grid_fields(self.arrays(), names)
        piece = os.path.join(folder, sources[self.rank])
        # Every file is written beside its target first and takes its place
        # only once all are complete, so a failure anywhere keeps the old ones.
        written: list[Replacement] = []

        def write_piece() -> None:
            written.append(_written(piece, _vti_writer(chosen, self.element, (0, 0, self.z0))))

        def write_index() -> None:
            if self.rank == 0:
                slabs = slab_bounds(self.nz, self.nprocs)
                pieces = [((0, 0, z0), (z1 - z0, self.ny, self.nx), source) for (z0, z1), source in zip(slabs, sources)]
                kinds = {name: _vtk_type(array) for name, array in chosen.items()}
                written.append(_written(path, _pvti_writer((self.nz, self.ny, self.nx), kinds, pieces, self.element)))

        def commit() -> None:
            for replacement in written:
                replacement.commit()

        try:
            for step in (write_piece, write_index, commit):
                _on_every_process(self.comm, step)
        finally:
            for replacement in written:
                replacement.discard()

    # --- whole grid -------------------------------------------------------------

    def gather(self, root: int = 0) -> Any:
        """One Calvox grid of the whole content on `root`, None elsewhere."""
        root = _agreed(self.comm, "gather", lambda: self._process(root))
        self._check_settings()
        # The whole grid is made before anything is sent: a root that cannot
        # hold it fails on every process, and the slabs arrive in place.
        whole = _on_every_process(self.comm, lambda: self._whole() if self.rank == root else None)
        into = None if whole is None else _stored(arrays(whole))
        counts = [(z1 - z0) * self.ny * self.nx for z0, z1 in slab_bounds(self.nz, self.nprocs)]
        for k, field in enumerate(_stored(self.arrays())):
            self.comm.Gatherv(field, None if into is None else (into[k], counts), root=root)
        return whole

    def _process(self, rank: int) -> int:
        rank = operator.index(rank)
        if not 0 <= rank < self.nprocs:
            raise ValueError(f"{rank} is not a process of the communicator (0 … {self.nprocs - 1})")
        return rank

    def _whole(self) -> Any:
        """A grid of the whole size with this slab's tables, lengths and bound."""
        whole = Calvox.copy(self.grid, (0, 0, self._lo), (self.nx - 1, self.ny - 1, self._lo + self.nz - 1))
        whole.bound = self._bound
        return whole


def _stored(fields: GridArrays) -> list[np.ndarray]:
    """The arrays of a grid's content, each layers along its first axis."""
    stored: list[np.ndarray] = [fields.type, fields.update, fields.val]
    return stored + ([] if fields.local is None else list(fields.local))


class _DistributedNetwork:
    """How the effective-conductivity setups copy, solve and sum a distributed grid."""

    @staticmethod
    def clone(grid: DistributedGrid) -> DistributedGrid:
        work = copy.copy(grid)
        work.grid = _on_every_process(grid.comm, lambda: Calvox.clone(grid.grid))
        return work

    @staticmethod
    def solve(work: DistributedGrid, tol: float, jump: tuple[float, float, float]) -> SteadyResult:
        return work._steady(tol, None, False, jump)

    @staticmethod
    def flow_sums(work: DistributedGrid, axis: int, halve_ends: bool,
                  jump: tuple[float, float, float]) -> tuple[float, ...]:
        work._exchange(lambda f: f.val)  # the faces to the ghost above read its settled values
        parts = _gathered(work.comm, lambda: _solver().flow_sums(work.grid, axis, halve_ends, jump, work._slab()))
        return tuple(float(v) for v in np.sum(parts, axis=0))


def from_arrays(comm: Any, type: npt.ArrayLike, ntype: int, *, val: npt.ArrayLike | None = None,
                update: npt.ArrayLike | None = None, local: npt.ArrayLike | None = None) -> DistributedGrid:
    """A distributed grid whose every process takes its own layers of arrays of
    the whole grid, shape (nz, ny, nx); memory-mapped arrays are read only there.
    The arguments are checked as calvoxkit.from_arrays checks them, the values
    by each process in its own layers: a refusal anywhere raises everywhere."""
    size, rank = comm.Get_size(), comm.Get_rank()
    source = _on_every_process(comm, lambda: grid_source(type, ntype, val, update, local,
                                                          lambda nz: slab_bounds(nz, size)[rank]))
    nz, ny, nx = source.type.shape
    grid = DistributedGrid(comm, nx, ny, nz, source.ntype, int(source.local is not None))
    _on_every_process(comm, lambda: source.copy_into(grid.arrays()))
    return grid


def load_slabs(comm: Any, path: str, ntype: int | None = None) -> DistributedGrid:
    """A distributed grid whose types come from a 3-D stack (z, y, x) in a
    ``.npy`` file (memory-mapped) or a multi-page TIFF: each process reads
    only its own layers (pages). `ntype` defaults to the largest type + 1.
    The types are checked as from_arrays checks them; a file that fails to
    read on any process raises on every process."""
    size, rank = comm.Get_size(), comm.Get_rank()
    nz, z0, own = _on_every_process(comm, lambda: _read_slab(path, size, rank))
    highs = [high for high in _gathered(comm, lambda: int(own.max()) if own.size else None) if high is not None]
    if ntype is None:
        ntype = max(highs) + 1 if highs else 1
    _on_every_process(comm, lambda: check_types(own, z0, operator.index(ntype)))
    grid = DistributedGrid(comm, own.shape[2], own.shape[1], nz, ntype)
    _on_every_process(comm, lambda: np.copyto(grid.arrays().type, own, casting="unsafe"))
    return grid


def _read_slab(path: str, size: int, rank: int) -> tuple[int, int, np.ndarray]:
    """(nz, z0, the layers z0 … z1-1 of this process) of the stack at path."""
    shape, layers = _stack(path)
    if len(shape) != 3:
        raise ValueError(f"{path!r} holds a {len(shape)}-D image, not (z, y, x)")
    nz = int(shape[0])
    _check_split(nz, size)  # before any page is read: no slab is empty
    z0, z1 = slab_bounds(nz, size)[rank]
    return nz, z0, type_array(_as_numbers(layers(z0, z1)))


def _stack(path: str) -> tuple[tuple[int, ...], Callable[[int, int], np.ndarray]]:
    """The shape of the stack at path, and a reader of its layers z0 … z1-1."""
    with open(path, "rb") as file:
        is_npy = file.read(6) == b"\x93NUMPY"
    if is_npy:
        stack = np.load(path, mmap_mode="r", allow_pickle=False)

        def layers(z0: int, z1: int) -> np.ndarray:
            return np.asarray(stack[z0:z1])
        return stack.shape, layers
    import tifffile
    with tifffile.TiffFile(path) as tiff:
        series = tiff.series[0]
        shape = tuple(series.shape)
        one_page_a_layer = len(series.pages) == shape[0] if shape else False

    def pages(z0: int, z1: int) -> np.ndarray:
        if one_page_a_layer:
            return np.asarray(tifffile.imread(path, key=range(z0, z1))).reshape(z1 - z0, *shape[1:])
        return np.asarray(tifffile.imread(path))[z0:z1]
    return shape, pages
