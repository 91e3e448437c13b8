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

import builtins
import copy
import hashlib
import os
from typing import Any, Callable, Sequence

import numpy as np
import numpy.typing as npt
from mpi4py import MPI

import Calvox
from calvoxkit import _native
from calvoxkit._arrays import GridArrays, arrays
from calvoxkit._arrays import face_flow as _face_flow
from calvoxkit._arrays import stable_dt as _stable_dt
from calvoxkit.steady import EffectiveConductivity, SteadyResult, _effective_conductivity, _solve, _solver
from calvoxkit._files import Replacement
from calvoxkit.vtk import _field_names, _grid_fields, _pvti_writer, _vti_writer, _vtk_type, _written

_Pos = Sequence[int]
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
    return np.int16(np.uint16(int(update) & 0xFFFF).view(np.int16))


def _agree(comm: Any, *args: Any) -> None:
    """ValueError on every process unless all processes passed the same arguments."""
    digest = hashlib.sha256(repr(args).encode()).digest()[:8]
    if len(set(comm.allgather(digest))) != 1:
        raise ValueError(f"processes disagree on the arguments {args!r}")


def _all_ok(comm: Any, ok: bool, error: BaseException | None) -> None:
    """Raises on every process when any process failed: its own error where it
    has one, else an error of the kind the first failing process raised."""
    kinds = comm.allgather(None if ok else type(error).__name__ if error is not None else "RuntimeError")
    failed = [kind for kind in kinds if kind is not None]
    if not failed:
        return
    if not ok and error is not None:
        raise error
    kind = getattr(builtins, failed[0], None)
    if not (isinstance(kind, type) and issubclass(kind, Exception)):
        kind = RuntimeError
    raise kind(f"the call failed on process {kinds.index(failed[0])}")


def _on_every_process(comm: Any, write: Callable[[], None]) -> None:
    """write() on every process; its OSError or MemoryError raised on every process."""
    error = None
    try:
        write()
    except (OSError, MemoryError) as exc:
        error = exc
    _all_ok(comm, error is None, error)


def _on_root(comm: Any, root: int, compute: Callable[[], Any]) -> Any:
    """compute() on root, its result (or its MemoryError, ValueError) on every process."""
    result = error = None
    if comm.Get_rank() == root:
        try:
            result = compute()
        except (MemoryError, ValueError) as exc:
            error = exc
    result, error = comm.bcast((result, error), root=root)
    if error is not None:
        raise error
    return result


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
        _agree(comm, "DistributedGrid", nx, ny, nz, ntype, local_coef)
        self.comm = comm
        self.rank = comm.Get_rank()
        self.nprocs = comm.Get_size()
        if nz < self.nprocs:
            raise ValueError(f"{nz} layers cannot be split over {self.nprocs} processes")
        self.nx, self.ny, self.nz, self.ntype = nx, ny, nz, ntype
        self.z0, self.z1 = slab_bounds(nz, self.nprocs)[self.rank]
        self._threads = self._threads_per_process()
        self._bound = (0, 0, 0, 0, 0, 0)
        self._lo, self._hi = self._ghosts(self._bound)
        grid = error = None
        try:
            grid = Calvox.new(nx, ny, self._lo + (self.z1 - self.z0) + self._hi, ntype, local_coef)
        except (MemoryError, ValueError) as exc:
            error = exc
        _all_ok(comm, grid is not None, error)
        self.grid: Any = grid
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
        bound = tuple(int(v) for v in value)
        _agree(self.comm, "bound", bound)
        if len(bound) != 6:
            raise ValueError("bound takes 6 kinds (xl, yl, zl, xu, yu, zu)")
        lo, hi = self._ghosts(bound)
        grid, error = self.grid, None
        if (lo, hi) != (self._lo, self._hi):
            own = self._own()
            try:
                # Positions outside the old grid come out as new elements.
                grid = Calvox.copy(self.grid, (0, 0, own.start - lo),
                                   (self.nx - 1, self.ny - 1, own.stop - 1 + hi))
            except MemoryError as exc:
                grid, error = None, exc
        # Collective even where the ghosts stay: others may be reallocating.
        _all_ok(self.comm, grid is not None, error)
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
        _agree(self.comm, "element", tuple(value))
        self.grid.element = value

    @property
    def step(self) -> int:
        return self.grid.step  # type: ignore[no-any-return]

    @property
    def ntot(self) -> int:
        return self.nx * self.ny * self.nz

    @property
    def size(self) -> tuple[int, int, int]:
        return self.nx, self.ny, self.nz

    def _everywhere(self, name: str, *args: Any) -> Any:
        _agree(self.comm, name, args)
        return getattr(self.grid, name)(*args)

    def set_inter_coef1(self, inter: int, coef: float, i: int, j: int) -> None:
        self._everywhere("set_inter_coef1", inter, coef, i, j)

    def set_inter_coef3(self, inter: Sequence[int], coef: Sequence[float], i: int, j: int) -> None:
        self._everywhere("set_inter_coef3", tuple(inter), tuple(coef), i, j)

    def set_rhoc(self, rhoc: float, i: int) -> None:
        self._everywhere("set_rhoc", rhoc, i)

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

    def _clip(self, pos0: _Pos, pos1: _Pos) -> tuple[slice, slice, slice] | None:
        """The own part of a global box as slices of the own views; None if empty."""
        x0, y0, z0 = (max(int(p), 0) for p in pos0)
        x1 = min(int(pos1[0]), self.nx - 1)
        y1 = min(int(pos1[1]), self.ny - 1)
        z1 = min(int(pos1[2]), self.z1 - 1)
        z0 = max(z0, self.z0)
        if x0 > x1 or y0 > y1 or z0 > z1:
            return None
        return slice(z0 - self.z0, z1 - self.z0 + 1), slice(y0, y1 + 1), slice(x0, x1 + 1)

    def _fill(self, field: str, value: Any, pos0: _Pos, pos1: _Pos) -> int:
        """Fills a box of `field`; the number of positions written over all processes."""
        box = self._clip(pos0, pos1)
        written = 0
        if box is not None:
            view = getattr(self.arrays(), field)[box]
            view[...] = value
            written = view.size
        return int(self.comm.allreduce(written, op=MPI.SUM))

    def _check_type(self, type: int) -> None:
        if not 0 <= type < min(self.ntype, _TYPE_LIMIT):
            raise ValueError("invalid type")

    def fill_type(self, type: int, pos0: _Pos, pos1: _Pos) -> int:
        self._check_type(type)
        return self._fill("type", type, pos0, pos1)

    def fill_update(self, update: int, pos0: _Pos, pos1: _Pos) -> int:
        return self._fill("update", _as_update(update), pos0, pos1)

    def fill_val(self, val: float, pos0: _Pos, pos1: _Pos) -> int:
        return self._fill("val", float(val), pos0, pos1)

    def _shape(self, field: str, value: Any, pos0: _Pos, pos1: _Pos, margin: float, axes: tuple[int, ...]) -> int:
        """Fills the shape inscribed in a global box whose terms over `axes`
        (added in that order) sum to less than 1: the same inside test as one
        grid's shape fills, in the same arithmetic."""
        box = self._clip(pos0, pos1)
        written = 0
        if box is not None:
            coords = [np.arange(box[2].start, box[2].stop), np.arange(box[1].start, box[1].stop),
                      np.arange(box[0].start + self.z0, box[0].stop + self.z0)]
            total = np.zeros(tuple(len(coords[2 - k]) for k in range(3)))
            for axis in axes:
                centre = float(int(pos0[axis]) + int(pos1[axis])) * 0.5
                semi = float(int(pos1[axis]) - int(pos0[axis])) * 0.5 + float(margin)
                d = coords[axis] - centre
                term = (d * d) / (semi * semi)
                total = total + term.reshape([-1 if 2 - k == axis else 1 for k in range(3)])
            inside = total < 1.0
            getattr(self.arrays(), field)[box][inside] = value
            written = int(np.count_nonzero(inside))
        return int(self.comm.allreduce(written, op=MPI.SUM))

    def _cylinder_axes(self, dir: int) -> tuple[int, int]:
        if dir not in (0, 1, 2):
            raise ValueError("invalid dir")
        return {0: (1, 2), 1: (0, 2), 2: (0, 1)}[dir]

    def ellipsoid_type(self, type: int, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        self._check_type(type)
        return self._shape("type", type, pos0, pos1, margin, (1, 0, 2))

    def ellipsoid_update(self, update: int, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        return self._shape("update", _as_update(update), pos0, pos1, margin, (1, 0, 2))

    def ellipsoid_val(self, val: float, pos0: _Pos, pos1: _Pos, margin: float = 0.33) -> int:
        return self._shape("val", float(val), pos0, pos1, margin, (1, 0, 2))

    def cylinder_type(self, type: int, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        self._check_type(type)
        return self._shape("type", type, pos0, pos1, margin, self._cylinder_axes(dir))

    def cylinder_update(self, update: int, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        return self._shape("update", _as_update(update), pos0, pos1, margin, self._cylinder_axes(dir))

    def cylinder_val(self, val: float, pos0: _Pos, pos1: _Pos, dir: int, margin: float = 0.33) -> int:
        return self._shape("val", float(val), pos0, pos1, margin, self._cylinder_axes(dir))

    def grad_val(self, dir: int, v0: float, v1: float) -> None:
        """Layer k of the axis dir gets k*(v1-v0)/(n-1) + v0, k and n global."""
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

    def _types_ok(self) -> bool:
        types = self.arrays().type
        return types.size == 0 or (0 <= int(types.min()) and int(types.max()) < self.ntype)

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
        dt, error = float("inf"), None
        try:
            dt = _stable_dt(self.grid)
        except ValueError as exc:
            error = exc
        _all_ok(self.comm, error is None, error)
        return float(self.comm.allreduce(dt, op=MPI.MIN))

    def solve(self, dt: float, nloop: int) -> float:
        """max(nloop, 1) steps; the mean absolute change of the last one over all processes."""
        _agree(self.comm, "solve", float(dt), int(nloop))
        self._check_settings()
        if self.nprocs == 1:
            return self.grid.solve(dt, nloop)  # type: ignore[no-any-return]
        _all_ok(self.comm, self._types_ok(), ValueError("invalid type"))
        self._share_faces()
        depth = max(self._lo, self._hi)
        steps = max(int(nloop), 1)
        while steps > 0:
            chunk = min(depth, steps)
            steps -= chunk
            self._exchange(lambda f: f.val)
            layers = _native.solve_layers(self.grid, float(dt), chunk, self._threads)
        layers = layers[self._own()]
        total = 0.0
        # Added up layer by layer in global order, as one whole grid does.
        for part in self.comm.allgather(layers):
            for change in part:
                total += change
        return total / self.ntot if self.ntot else float("nan")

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
        _agree(self.comm, "steady", float(tol), maxiter, tuple(jump))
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
        _agree(self.comm, "effective_conductivity", axis, method, float(tol))
        return _effective_conductivity(self, axis, method, tol, _DistributedNetwork)

    # --- measures ----------------------------------------------------------------

    def mean_flow(self) -> float:
        """Calvox's mean_flow of the whole grid, bit for bit: the slabs measure
        their flow sizes at once, then the sum is carried from slab to slab in
        index order, as one grid adds them."""
        self._check_settings()
        if self.nprocs == 1:
            return self.grid.mean_flow()  # type: ignore[no-any-return]
        _all_ok(self.comm, self._types_ok(), ValueError("invalid type"))
        self._share_faces()
        self._exchange(lambda f: f.val)
        rows = self._own().start * self.ny, self._own().stop * self.ny
        error = None
        try:
            _native.measure_flow_sizes(self.grid, *rows)
        except (MemoryError, ValueError) as exc:
            error = exc
        _all_ok(self.comm, error is None, error)
        # Only the adding up goes one slab after another.
        total = 0.0 if self.rank == 0 else self.comm.recv(source=self.rank - 1, tag=_CARRIED)
        total = _native.add_flow_sizes(self.grid, *rows, total)
        if self.rank < self.nprocs - 1:
            self.comm.send(total, dest=self.rank + 1, tag=_CARRIED)
        total = self.comm.bcast(total, root=self.nprocs - 1)
        return total / self.ntot if self.ntot else float("nan")

    def face_flow(self, axis: int, layer: int) -> float:
        """calvoxkit.face_flow of the whole grid, bit for bit: the plane's two
        layers are gathered into a grid of their own on process 0, whose faces
        are summed in the whole grid's order."""
        axis, layer = int(axis), int(layer)
        _agree(self.comm, "face_flow", axis, layer)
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
        parts = self.comm.gather(self._plane_part(axis, planes), root=0)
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
        ratio = float(ratio)
        _agree(self.comm, "estimate_dt", ratio)
        self._check_settings()
        if self.nprocs == 1:
            return self.grid.estimate_dt(ratio)  # type: ignore[no-any-return]
        if self.grid.local_coef:
            return self._local_estimate(ratio)
        return self._table_estimate(ratio)

    def _local_estimate(self, ratio: float) -> float:
        _all_ok(self.comm, self._types_ok(), ValueError("invalid type"))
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
        path = os.fspath(path)
        names = _field_names(fields)
        _agree(self.comm, "save_pvti", path, names)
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
        self._check_settings()
        own = self.arrays()
        parts = self.comm.gather((own.type, own.update, own.val, own.local), root=root)
        if self.rank != root:
            return None
        whole = Calvox.copy(self.grid, (0, 0, self._lo), (self.nx - 1, self.ny - 1, self._lo + self.nz - 1))
        whole.bound = self._bound
        fields = arrays(whole)
        fields.type[...] = np.concatenate([p[0] for p in parts])
        fields.update[...] = np.concatenate([p[1] for p in parts])
        fields.val[...] = np.concatenate([p[2] for p in parts])
        if fields.local is not None:
            fields.local[...] = np.concatenate([p[3] for p in parts], axis=1)
        return whole


class _DistributedNetwork:
    """How the effective-conductivity setups copy, solve and sum a distributed grid."""

    @staticmethod
    def clone(grid: DistributedGrid) -> DistributedGrid:
        work = copy.copy(grid)
        work.grid = Calvox.clone(grid.grid)
        return work

    @staticmethod
    def solve(work: DistributedGrid, tol: float, jump: tuple[float, float, float]) -> SteadyResult:
        return work._steady(tol, None, False, jump)

    @staticmethod
    def flow_sums(work: DistributedGrid, axis: int, jump: tuple[float, float, float]) -> tuple[float, ...]:
        work._exchange(lambda f: f.val)  # the faces to the ghost above read its settled values
        sums = np.array(_solver().flow_sums(work.grid, axis, jump, work._slab()))
        return tuple(float(v) for v in work.comm.allreduce(sums, op=MPI.SUM))


def from_arrays(comm: Any, type: npt.ArrayLike, ntype: int, *, val: npt.ArrayLike | None = None,
                update: npt.ArrayLike | None = None, local: npt.ArrayLike | None = None) -> DistributedGrid:
    """A distributed grid whose every process takes its own layers of arrays of
    the whole grid, shape (nz, ny, nx); memory-mapped arrays are read only there."""
    types = np.asarray(type)
    nz, ny, nx = types.shape
    grid = DistributedGrid(comm, nx, ny, nz, ntype, int(local is not None))
    views = grid.arrays()
    layers = slice(grid.z0, grid.z1)
    views.type[...] = types[layers]
    if val is not None:
        views.val[...] = np.asarray(val)[layers]
    if update is not None:
        views.update[...] = np.asarray(update)[layers]
    if local is not None and views.local is not None:
        views.local[...] = np.asarray(local)[:, layers]
    return grid


def load_slabs(comm: Any, path: str, ntype: int | None = None) -> DistributedGrid:
    """A distributed grid whose types come from a 3-D stack (z, y, x) in a
    ``.npy`` file (memory-mapped) or a multi-page TIFF: each process reads
    only its own layers (pages). `ntype` defaults to the largest type + 1."""
    with open(path, "rb") as file:
        is_npy = file.read(6) == b"\x93NUMPY"
    if is_npy:
        stack = np.load(path, mmap_mode="r", allow_pickle=False)
        shape = stack.shape
        def layers(z0: int, z1: int) -> np.ndarray:
            return np.asarray(stack[z0:z1])
    else:
        import tifffile
        with tifffile.TiffFile(path) as tiff:
            series = tiff.series[0]
            shape = series.shape
            one_page_a_layer = len(series.pages) == shape[0] if shape else False
        def layers(z0: int, z1: int) -> np.ndarray:
            if one_page_a_layer:
                return np.asarray(tifffile.imread(path, key=range(z0, z1))).reshape(z1 - z0, *shape[1:])
            return np.asarray(tifffile.imread(path))[z0:z1]
    if len(shape) != 3:
        raise ValueError(f"{path!r} holds a {len(shape)}-D image, not (z, y, x)")
    nz, ny, nx = (int(n) for n in shape)
    z0, z1 = slab_bounds(nz, comm.Get_size())[comm.Get_rank()]
    own = layers(z0, z1)
    if ntype is None:
        ntype = int(comm.allreduce(int(own.max()) if own.size else 0, op=MPI.MAX)) + 1
    ok = own.size == 0 or (0 <= int(own.min()) and int(own.max()) < ntype)
    _all_ok(comm, ok, ValueError(f"{path!r} holds types outside 0 … {ntype - 1}"))
    grid = DistributedGrid(comm, nx, ny, nz, ntype)
    grid.arrays().type[...] = own
    return grid
