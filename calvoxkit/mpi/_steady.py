"""Steady states and effective conductivities of distributed grids: one
system over the communicator, each process holding its slab's rows."""

from __future__ import annotations

import copy
import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

import Calvox
from calvoxkit import _reservoirs
from calvoxkit._arrays import arrays
from calvoxkit._grids import SolveCall
from calvoxkit.materials import has_conductance
from calvoxkit.mpi._arguments import real
from calvoxkit.mpi._collective import agreed, gathered, on_every_process
from calvoxkit.mpi._slabs import slab_bounds
from calvoxkit.mpi._sync import share_faces, share_values

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid

_Jump = tuple[float, float, float]


def steady_state(
    grid: DistributedGrid,
    solve: SolveCall,
    tol: float,
    maxiter: int | None,
    progress: bool,
    method: str,
    jump: _Jump = (0.0, 0.0, 0.0),
) -> Any:
    """solve() of every slab at once, the arguments agreed and the ghosts
    current; progress is shown by process 0."""
    tol, maxiter, progress, method, jump = agreed(
        grid.comm,
        "steady",
        lambda: (real(tol), None if maxiter is None else operator.index(maxiter), bool(progress), str(method), jump),
    )
    share_faces(grid)
    share_values(grid)
    return solve(grid.grid, tol, maxiter, progress and grid.rank == 0, jump, grid.layout.slab(), method)


@dataclass(frozen=True)
class Network:
    """How the effective-conductivity setups copy, pad, solve and sum a
    distributed grid; `solve` and `solver` are the steady-state solve of one
    slab and the native solver."""

    solve_call: SolveCall
    solver: Callable[[], Any]
    method: str
    progress: bool

    @staticmethod
    def clone(grid: DistributedGrid) -> DistributedGrid:
        work = copy.copy(grid)
        work.grid = on_every_process(grid.comm, lambda: Calvox.clone(grid.grid))
        return work

    def solve(self, work: DistributedGrid, tol: float, jump: _Jump) -> Any:
        return steady_state(work, self.solve_call, tol, None, self.progress, self.method, jump)

    def flow_sums(self, work: DistributedGrid, axis: int, halve_ends: bool, jump: _Jump) -> tuple[float, ...]:
        share_values(work)  # the faces to the ghost above read its settled values
        slab = work.layout.slab()
        parts = gathered(work.comm, lambda: self.solver().flow_sums(work.grid, axis, halve_ends, jump, slab))
        return tuple(float(v) for v in np.sum(parts, axis=0))

    @staticmethod
    def conducts(grid: DistributedGrid) -> bool:
        local = grid.arrays().local
        mine = has_conductance(grid.grid) if local is None else bool(np.any(local))
        return any(grid.comm.allgather(mine))

    @staticmethod
    def padded(grid: DistributedGrid, axis: int) -> DistributedGrid:
        return padded(grid, axis)


def padded(grid: DistributedGrid, axis: int) -> DistributedGrid:
    """calvoxkit's padded grid (the faces convention's) of a distributed grid:
    along z the first slab takes the extra layer below and the last the one
    above, each process keeping its own layers."""
    _reservoirs.check_room(grid)
    share_faces(grid)  # the end layers' neighbours, which the local rule reads
    size = list(grid.size)
    size[axis] += 2
    slabs = slab_bounds(grid.nz, grid.nprocs)
    if axis == 2:
        last = grid.nprocs - 1
        slabs = [(z0 + (rank > 0), z1 + 1 + (rank == last)) for rank, (z0, z1) in enumerate(slabs)]
    local = grid.local_coef
    work = type(grid)(grid.comm, size[0], size[1], size[2], grid.ntype + (0 if local else 1), local, slabs=slabs)
    work.element = grid.element
    if not local:
        _reservoirs.join_tables(grid, work, axis)
    on_every_process(grid.comm, lambda: _fill_padded(grid, work, axis))
    return work


def _fill_padded(grid: DistributedGrid, work: DistributedGrid, axis: int) -> None:
    source, views = grid.arrays(), work.arrays()
    below = int(axis == 2 and grid.rank == 0)
    above = int(axis == 2 and grid.rank == grid.nprocs - 1)
    inner: tuple[Any, ...] = (
        (slice(below, views.type.shape[0] - above),) if axis == 2 else _reservoirs.layer(axis, slice(1, -1))
    )
    views.type[inner] = source.type
    if source.local is None or views.local is None:
        ends = [0] * below + [-1] * above if axis == 2 else [0, -1]
        for end in ends:
            views.type[_reservoirs.layer(axis, end)] = grid.ntype
        return
    views.local[(slice(None), *inner)] = source.local
    if axis != 2:
        _reservoirs.join_by_element(source.local, views.local, axis)
        return
    # Along z the rule reads the whole grid's first layer and the one before
    # its last, which may be the ghost below the last slab's own layer.
    faces = arrays(grid.grid).local
    assert faces is not None
    if below:
        views.local[2][0] = _reservoirs.half_conductance(source.local[2][0])
    if above:
        before_last = grid.layout.own.start + max(grid.nz - 2, 0) - grid.z0
        views.local[2][views.local.shape[1] - 2] = _reservoirs.half_conductance(faces[2][before_last])
