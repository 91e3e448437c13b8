"""DistributedGrid: one grid's methods over the slabs of a communicator."""

from __future__ import annotations

import operator
import os
from collections.abc import Mapping, Sequence
from typing import Any, Callable

import numpy as np
from mpi4py import MPI

import Calvox
from calvoxkit import _native
from calvoxkit._arrays import GridArrays, arrays
from calvoxkit._axes import GridAxis, by_number, grid_axis
from calvoxkit._grids import Distributed, Fields, SolveCall
from calvoxkit.mpi import _edit, _measures, _saving, _stepping
from calvoxkit.mpi._arguments import Pos, bound_kinds, integers, lengths, real, reals, update_flag
from calvoxkit.mpi._collective import agreed, on_every_process
from calvoxkit.mpi._slabs import Layout, check_split, slab_bounds
from calvoxkit.mpi._steady import Network, steady_state
from calvoxkit.steady import Boundary, EffectiveConductivity, SteadyResult, effective_conductivity, steady

_Triple = Sequence[float]


class DistributedGrid(Distributed):
    """A grid of nx × ny × nz elements split along z over the processes of `comm`.

    Each process holds a ``Calvox.new`` grid (``grid``) of its slab of whole
    z layers ``z0 … z1-1`` (``slabs`` gives every process's; the even split
    unless given), plus k ghost layers on each side that has a neighbour:
    copies of the neighbouring slab's nearest k layers (types, update flags,
    coefficients and values). The slab grid's own z boundaries are insulated,
    so the wrong flow at its ends spoils one more ghost layer each step:
    after k steps the own layers are still exactly those of one whole grid,
    and the ghosts are refreshed. The core thus takes k steps per exchange.

    Every method is collective: all processes call it with the same
    arguments (a process that passes others makes every process raise
    ValueError), and an error on one process is raised on every process.
    The methods are one grid's, by global position, with the same results
    bit for bit, except: boxes are clipped to the grid (one grid walks the
    positions whose linear index lands inside it); table getters read this
    process's copy of the tables, the same on every process; and the random
    placements (``uniform_random``, ``gauss_random``) and ``rand_seed`` are
    not offered, since each attempt of one grid's generator reads the type
    at a position another process may hold: place types in the whole
    arrays and give them to ``from_arrays``.
    """

    def __init__(
        self,
        comm: Any,
        nx: int,
        ny: int,
        nz: int,
        ntype: int,
        local_coef: int = 0,
        *,
        slabs: Sequence[tuple[int, int]] | None = None,
    ) -> None:
        sizes = (nx, ny, nz, ntype, local_coef)
        nx, ny, nz, ntype, local_coef = agreed(comm, "DistributedGrid", lambda: tuple(operator.index(n) for n in sizes))
        check_split(nz, comm.Get_size())
        self.slabs = agreed(comm, "slabs", lambda: _checked_slabs(slabs, nz, comm.Get_size()))
        self.comm = comm
        self.rank = comm.Get_rank()
        self.nprocs = comm.Get_size()
        self.nx, self.ny, self.nz, self.ntype = nx, ny, nz, ntype
        self.z0, self.z1 = self.slabs[self.rank]
        self.threads = self._threads_per_process()
        self._layout = Layout.of(comm, nz, (0, 0, 0, 0, 0, 0), self.slabs)
        self.grid: Any = on_every_process(comm, lambda: Calvox.new(nx, ny, self._layout.layers, ntype, local_coef))
        self._fix_ghosts()

    def _threads_per_process(self) -> int:
        """The threads this process's solves may use: the processes on one
        machine share its cores rather than each taking all of them."""
        node = self.comm.Split_type(MPI.COMM_TYPE_SHARED)
        try:
            return max(1, _native.usable_threads() // int(node.Get_size()))
        finally:
            node.Free()

    def _fix_ghosts(self) -> None:
        """A single ghost layer is only read, never stepped: deeper ghosts take
        their neighbours' update flags at each solve."""
        if self._layout.depth == 1:
            fields = arrays(self.grid)
            fields.update[: self._layout.lo] = 0
            fields.update[fields.update.shape[0] - self._layout.hi :] = 0

    @property
    def layout(self) -> Layout:
        """Where this process's slab and its ghost layers lie."""
        return self._layout

    # --- settings applied on every process ---------------------------------

    @property
    def bound(self) -> tuple[int, int, int, int, int, int]:
        return self._layout.bound

    @bound.setter
    def bound(self, value: Sequence[int]) -> None:
        bound = agreed(self.comm, "bound", lambda: bound_kinds(value))
        layout = Layout.of(self.comm, self.nz, bound, self.slabs)

        def regrown() -> Any:
            if (layout.lo, layout.hi) == (self._layout.lo, self._layout.hi):
                return self.grid
            own = self._layout.own
            # Positions outside the old grid come out as new elements.
            return Calvox.copy(
                self.grid, (0, 0, own.start - layout.lo), (self.nx - 1, self.ny - 1, own.stop - 1 + layout.hi)
            )

        # Collective even where the ghosts stay: others may be reallocating.
        grid = on_every_process(self.comm, regrown)
        regrew = grid is not self.grid
        self.grid, self._layout = grid, layout
        if regrew:
            self._fix_ghosts()
        # One process holds the whole ring; otherwise ghosts carry the z seams.
        self.grid.bound = bound if self.nprocs == 1 else (bound[0], bound[1], 0, bound[3], bound[4], 0)

    @property
    def element(self) -> tuple[float, float, float]:
        return self.grid.element  # type: ignore[no-any-return]

    @element.setter
    def element(self, value: tuple[float, float, float]) -> None:
        self.grid.element = agreed(self.comm, "element", lambda: lengths(value))

    @property
    def step(self) -> int:
        return self.grid.step  # type: ignore[no-any-return]

    @property
    def ntot(self) -> int:
        return self.nx * self.ny * self.nz

    @property
    def size(self) -> tuple[int, int, int]:
        return self.nx, self.ny, self.nz

    @property
    def local_coef(self) -> int:
        return self.grid.local_coef  # type: ignore[no-any-return]

    def _everywhere(self, name: str, arguments: Callable[[], tuple[Any, ...]]) -> Any:
        """One grid's method `name` on every slab, with the arguments every
        process agreed on; its refusal raised on every process."""
        agreed_arguments = agreed(self.comm, name, arguments)
        return on_every_process(self.comm, lambda: getattr(self.grid, name)(*agreed_arguments))

    # --- material tables: the same on every process --------------------------

    def set_inter1(self, inter: int, i: int, j: int) -> None:
        self._everywhere("set_inter1", lambda: (operator.index(inter), operator.index(i), operator.index(j)))

    def set_inter3(self, inter: Sequence[int], i: int, j: int) -> None:
        self._everywhere("set_inter3", lambda: (integers(inter), operator.index(i), operator.index(j)))

    def set_coef1(self, coef: float, i: int, j: int) -> None:
        self._everywhere("set_coef1", lambda: (real(coef), operator.index(i), operator.index(j)))

    def set_coef3(self, coef: _Triple, i: int, j: int) -> None:
        self._everywhere("set_coef3", lambda: (reals(coef), operator.index(i), operator.index(j)))

    def set_inter_coef1(self, inter: int, coef: float, i: int, j: int) -> None:
        self._everywhere(
            "set_inter_coef1", lambda: (operator.index(inter), real(coef), operator.index(i), operator.index(j))
        )

    def set_inter_coef3(self, inter: Sequence[int], coef: _Triple, i: int, j: int) -> None:
        self._everywhere(
            "set_inter_coef3", lambda: (integers(inter), reals(coef), operator.index(i), operator.index(j))
        )

    def set_rhoc(self, rhoc: float, i: int) -> None:
        self._everywhere("set_rhoc", lambda: (real(rhoc), operator.index(i)))

    def get_inter(self, i: int, j: int) -> tuple[int, int, int]:
        return self.grid.get_inter(i, j)  # type: ignore[no-any-return]

    def get_coef(self, i: int, j: int) -> tuple[float, float, float]:
        return self.grid.get_coef(i, j)  # type: ignore[no-any-return]

    def get_inter_coef(self, i: int, j: int) -> tuple[tuple[int, int, int], tuple[float, float, float]]:
        return self.grid.get_inter_coef(i, j)  # type: ignore[no-any-return]

    def get_rhoc(self, i: int) -> float:
        return self.grid.get_rhoc(i)  # type: ignore[no-any-return]

    # --- local coefficients from the tables -----------------------------------

    def ref_local_coef(self) -> None:
        _edit.with_next_layer(self, "ref_local_coef", agreed(self.comm, "ref_local_coef", tuple))

    def set_local_coef1(self, lcoef: float, type0: int, type1: int) -> None:
        _edit.with_next_layer(
            self,
            "set_local_coef1",
            agreed(self.comm, "set_local_coef1", lambda: (real(lcoef), operator.index(type0), operator.index(type1))),
        )

    def set_local_coef3(self, lcoef: _Triple, type0: int, type1: int) -> None:
        _edit.with_next_layer(
            self,
            "set_local_coef3",
            agreed(self.comm, "set_local_coef3", lambda: (reals(lcoef), operator.index(type0), operator.index(type1))),
        )

    # --- elements by global position ------------------------------------------

    def get_type(self, pos: Pos) -> int:
        return _edit.get(self, "get_type", pos)  # type: ignore[no-any-return]

    def get_update(self, pos: Pos) -> int:
        return _edit.get(self, "get_update", pos)  # type: ignore[no-any-return]

    def get_val(self, pos: Pos) -> float:
        return _edit.get(self, "get_val", pos)  # type: ignore[no-any-return]

    def get_local_coef(self, pos: Pos) -> tuple[float, float, float]:
        return _edit.get(self, "get_local_coef", pos)  # type: ignore[no-any-return]

    def set_type(self, type: int, pos: Pos) -> None:
        _edit.put(self, "set_type", lambda: operator.index(type), pos)

    def set_update(self, update: int, pos: Pos) -> None:
        _edit.put(self, "set_update", lambda: operator.index(update), pos)

    def set_val(self, val: float, pos: Pos) -> None:
        _edit.put(self, "set_val", lambda: real(val), pos)

    def set_local_coef(self, lcoef: _Triple, pos: Pos) -> None:
        _edit.put(self, "set_local_coef", lambda: reals(lcoef), pos)

    # --- boxes, shapes and gradients by global coordinates ----------------------

    def fill_type(self, type: int, pos0: Pos, pos1: Pos) -> int:
        return _edit.fill(self, "fill_type", "type", lambda: _edit.checked_type(self, type), pos0, pos1)

    def fill_update(self, update: int, pos0: Pos, pos1: Pos) -> int:
        return _edit.fill(self, "fill_update", "update", lambda: update_flag(update), pos0, pos1)

    def fill_val(self, val: float, pos0: Pos, pos1: Pos) -> int:
        return _edit.fill(self, "fill_val", "val", lambda: real(val), pos0, pos1)

    def fill_local_coef(self, lcoef: _Triple, pos0: Pos, pos1: Pos) -> int:
        return _edit.fill_local_coef(self, lambda: reals(lcoef), pos0, pos1)

    def count_type(self, type: int, pos0: Pos, pos1: Pos) -> int:
        return _edit.count_type(self, lambda: np.int16(operator.index(type)), pos0, pos1)

    def ave_val(self, pos0: Pos, pos1: Pos) -> float:
        return _edit.ave_val(self, pos0, pos1)

    def ellipsoid_type(self, type: int, pos0: Pos, pos1: Pos, margin: float = 0.33) -> int:
        return _edit.shape(
            self, "ellipsoid_type", "type", lambda: _edit.checked_type(self, type), pos0, pos1, margin, None
        )

    def ellipsoid_update(self, update: int, pos0: Pos, pos1: Pos, margin: float = 0.33) -> int:
        return _edit.shape(self, "ellipsoid_update", "update", lambda: update_flag(update), pos0, pos1, margin, None)

    def ellipsoid_val(self, val: float, pos0: Pos, pos1: Pos, margin: float = 0.33) -> int:
        return _edit.shape(self, "ellipsoid_val", "val", lambda: real(val), pos0, pos1, margin, None)

    def cylinder_type(self, type: int, pos0: Pos, pos1: Pos, axis: GridAxis, margin: float = 0.33) -> int:
        """A cylinder along `axis` (0, 1, 2 or "x", "y", "z"), as one grid's along `dir`."""
        return _edit.shape(
            self, "cylinder_type", "type", lambda: _edit.checked_type(self, type), pos0, pos1, margin, axis
        )

    def cylinder_update(self, update: int, pos0: Pos, pos1: Pos, axis: GridAxis, margin: float = 0.33) -> int:
        return _edit.shape(self, "cylinder_update", "update", lambda: update_flag(update), pos0, pos1, margin, axis)

    def cylinder_val(self, val: float, pos0: Pos, pos1: Pos, axis: GridAxis, margin: float = 0.33) -> int:
        return _edit.shape(self, "cylinder_val", "val", lambda: real(val), pos0, pos1, margin, axis)

    def grad_val(self, axis: GridAxis, v0: float, v1: float) -> None:
        """Layer k along `axis` gets k*(v1-v0)/(n-1) + v0, k and n global; a
        number outside 0 … 2 changes nothing, as in one grid."""
        number, v0, v1 = agreed(
            self.comm,
            "grad_val",
            lambda: (operator.index(grid_axis(axis) if isinstance(axis, str) else axis), real(v0), real(v1)),
        )
        _edit.grad_val(self, number, v0, v1)

    def arrays(self) -> GridArrays:
        """Views of this process's own layers, global z from z0 to z1 - 1."""
        fields = arrays(self.grid)
        own = self._layout.own
        return GridArrays(
            fields.type[own],
            fields.update[own],
            fields.val[own],
            None if fields.local is None else fields.local[:, own],
        )

    # --- stepping and measures ------------------------------------------------

    def solve(self, dt: float, nloop: int) -> float:
        """max(nloop, 1) steps; the mean absolute change of the last one over
        all processes. Ctrl-C on any process stops every process after the
        same step with KeyboardInterrupt; so does a failure, with its error."""
        return _stepping.solve(self, lambda: real(dt), lambda: operator.index(nloop))

    def stable_dt(self) -> float:
        """calvoxkit.stable_dt of the whole grid: the least over the slabs."""
        return _measures.stable_dt(self)

    def mean_flow(self) -> float:
        """Calvox's mean_flow of the whole grid, bit for bit."""
        return _measures.mean_flow(self)

    def face_flow(self, axis: GridAxis, layer: int) -> float:
        """calvoxkit.face_flow of the whole grid, bit for bit."""
        return _measures.face_flow(self, axis, layer)

    def estimate_dt(self, ratio: float = 1.0) -> float:
        """Calvox's estimate_dt of the whole grid."""
        return _measures.estimate_dt(self, agreed(self.comm, "estimate_dt", lambda: real(ratio)))

    def element_flow(self, id: int) -> tuple[float, float, float]:
        """Calvox's element_flow of element `id` of the whole grid, from the
        process that holds it, its neighbours' values exchanged first."""
        return _measures.element_flow(self, id)

    # --- steady state ------------------------------------------------------------

    def steady(
        self, *, tol: float = 1e-10, maxiter: int | None = None, progress: bool = False, method: str = "auto"
    ) -> SteadyResult:
        """calvoxkit.steady over the whole distributed grid: one system over the
        communicator, each process writing its own layers. Refusals, a solve
        that does not converge and Ctrl-C raise on every process, changing nothing."""
        return steady(self, tol=tol, maxiter=maxiter, progress=progress, method=method)

    def effective_conductivity(
        self,
        axis: GridAxis | None = None,
        *,
        boundary: Boundary = "centres",
        method: str = "auto",
        tol: float = 1e-10,
        progress: bool = False,
    ) -> EffectiveConductivity:
        """calvoxkit.effective_conductivity of the whole distributed grid, with
        its conventions and names; the same result on every process."""
        return effective_conductivity(self, axis, boundary=boundary, method=method, tol=tol, progress=progress)

    def steady_state(
        self, solve: SolveCall, tol: float, maxiter: int | None, progress: bool, method: str
    ) -> SteadyResult:
        return steady_state(self, solve, tol, maxiter, progress, method)  # type: ignore[no-any-return]

    def network(self, solve: SolveCall, solver: Callable[[], Any], arguments: Mapping[str, Any]) -> Network:
        _, _, method, _, progress, keep_field = agreed(
            self.comm,
            "effective_conductivity",
            lambda: (
                by_number(arguments["axis"]),
                str(arguments["boundary"]),
                str(arguments["method"]),
                real(arguments["tol"]),
                bool(arguments["progress"]),
                bool(arguments["keep_field"]),
            ),
        )
        if keep_field:
            raise ValueError(
                "keep_field is not offered on a distributed grid: each process holds only its own "
                "layers (solve with steady and read arrays(), or gather the grid)"
            )
        return Network(solve, solver, method, progress)

    # --- files and the whole grid --------------------------------------------------

    def save_pvti(self, path: str | os.PathLike[str], fields: Fields = ("type", "update", "val")) -> None:
        """Writes the chosen fields (as calvoxkit.save_vti names them) as one
        image for ParaView: each process its own layers as the piece
        `<name>_<rank>.vti` beside `path`, process 0 the index `path` (.pvti).
        A failure on any process raises on every process and leaves the
        earlier index and pieces as they were."""
        _saving.save_pvti(self, path, fields)

    def gather(self, root: int = 0) -> Any:
        """One Calvox grid of the whole content on `root`, None elsewhere."""
        return _saving.gather(self, root)

    def write(self, fname: str, comp: int) -> None:
        """Calvox's write of the whole grid, by process 0, which gathers it
        first: that process needs the memory of the whole grid."""
        _saving.write(self, fname, comp)


def _checked_slabs(slabs: Sequence[tuple[int, int]] | None, nz: int, size: int) -> list[tuple[int, int]]:
    if slabs is None:
        return slab_bounds(nz, size)
    ranges = [(operator.index(z0), operator.index(z1)) for z0, z1 in slabs]
    ends = [z0 for z0, _ in ranges] + [nz]
    if len(ranges) != size or ends[0] != 0 or any(z1 != ends[k + 1] or z1 <= z0 for k, (z0, z1) in enumerate(ranges)):
        raise ValueError(f"slabs must give each of the {size} processes layers, in order, from 0 to {nz}")
    return ranges
