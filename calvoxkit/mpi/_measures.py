"""Flows and time steps of a distributed grid, each the one-grid answer bit
for bit: the slabs measure at once and their parts are combined in the
whole grid's order."""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any

import numpy as np
from mpi4py import MPI

import Calvox
from calvoxkit import _native
from calvoxkit._arrays import GridArrays, arrays
from calvoxkit._arrays import face_flow as one_face_flow
from calvoxkit._arrays import stable_dt as one_stable_dt
from calvoxkit._axes import GridAxis, by_number
from calvoxkit.mpi._collective import agreed, gathered, on_every_process, on_root
from calvoxkit.mpi._sync import check_settings, check_types, share_faces, share_values

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid

# A sum carried from slab to slab travels up on a tag of its own.
_CARRIED = 13


def carried_sum(grid: DistributedGrid, add: Any, start: Any) -> Any:
    """add(total) on each process in rank order, each starting from the total
    the process below ended with (start on process 0); the last total on
    every process."""
    comm = grid.comm
    total = start if grid.rank == 0 else comm.recv(source=grid.rank - 1, tag=_CARRIED)
    total = add(total)
    if grid.rank < grid.nprocs - 1:
        comm.send(total, dest=grid.rank + 1, tag=_CARRIED)
    return comm.bcast(total, root=grid.nprocs - 1)


def mean_flow(grid: DistributedGrid) -> float:
    """The slabs measure their flow sizes at once, then the sum is carried
    from slab to slab in index order, as one grid adds them."""
    check_settings(grid)
    if grid.nprocs == 1:
        return grid.grid.mean_flow()  # type: ignore[no-any-return]
    check_types(grid)
    share_faces(grid)
    share_values(grid)
    own = grid.layout.own
    rows = own.start * grid.ny, own.stop * grid.ny
    on_every_process(grid.comm, lambda: _native.measure_flow_sizes(grid.grid, *rows))
    # Only the adding up goes one slab after another.
    total = carried_sum(grid, lambda carried: _native.add_flow_sizes(grid.grid, *rows, carried), 0.0)
    return float(total) / grid.ntot if grid.ntot else float("nan")


def face_flow(grid: DistributedGrid, axis: GridAxis, layer: int) -> float:
    """The plane's two layers are gathered into a grid of their own on
    process 0, whose faces are summed in the whole grid's order."""
    number, layer = agreed(grid.comm, "face_flow", lambda: (operator.index(by_number(axis)), operator.index(layer)))
    check_settings(grid)
    if grid.nprocs == 1:
        return one_face_flow(grid.grid, number, layer)
    if number not in (0, 1, 2):
        _native.face_flow(grid.grid, number, 0)  # raises one grid's error
    n = grid.size[number]
    if not 0 <= layer < n:
        _native.face_flow(grid.grid, number, -1)  # raises one grid's error
    bound = grid.bound
    periodic = bound[number] != 0 or bound[number + 3] != 0
    if layer == n - 1 and not periodic:
        return 0.0  # an insulated boundary: no face
    # Lower then upper side; an axis of one element faces itself across the seam.
    planes = [layer] if n == 1 else [layer, (layer + 1) % n]
    part = on_every_process(grid.comm, lambda: _plane_part(grid, number, planes))
    parts = grid.comm.gather(part, root=0)
    return float(on_root(grid.comm, 0, lambda: one_face_flow(_plane_grid(grid, number, planes, parts), number, 0)))


def _plane_part(grid: DistributedGrid, axis: int, planes: list[int]) -> dict[int, GridArrays] | GridArrays:
    """This process's share of the layers `planes` along axis: the layers
    it owns by global z, or its own rows of x or y layers."""
    own = grid.arrays()
    if axis == 2:
        return {z: _layers(own, [z - grid.z0]) for z in planes if grid.z0 <= z < grid.z1}
    return _layers(own, planes, 2 - axis)


def _layers(own: GridArrays, index: list[int], array_axis: int = 0) -> GridArrays:
    def take(field: np.ndarray, axis: int) -> np.ndarray:
        return np.take(field, index, axis=axis)

    return GridArrays(
        take(own.type, array_axis),
        take(own.update, array_axis),
        take(own.val, array_axis),
        None if own.local is None else take(own.local, array_axis + 1),
    )


def _plane_grid(grid: DistributedGrid, axis: int, planes: list[int], parts: list[Any]) -> Any:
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
    plane = Calvox.copy(grid.grid, (0, 0, 0), (nx - 1, ny - 1, nz - 1))
    plane.bound = grid.bound
    fields = arrays(plane)
    fields.type[...] = types
    fields.update[...] = joined("update", 0)
    fields.val[...] = joined("val", 0)
    if fields.local is not None:
        fields.local[...] = joined("local", 1)
    return plane


def stable_dt(grid: DistributedGrid) -> float:
    """The least over the slabs."""
    check_settings(grid)
    if grid.nprocs == 1:
        return one_stable_dt(grid.grid)
    share_faces(grid)
    return min(gathered(grid.comm, lambda: one_stable_dt(grid.grid)))


def estimate_dt(grid: DistributedGrid, ratio: float) -> float:
    """The types present, or the local rates' running maximum, combined over
    the slabs in global order."""
    check_settings(grid)
    if grid.nprocs == 1:
        return grid.grid.estimate_dt(ratio)  # type: ignore[no-any-return]
    if grid.grid.local_coef:
        return _local_estimate(grid, ratio)
    return _table_estimate(grid, ratio)


def _local_estimate(grid: DistributedGrid, ratio: float) -> float:
    check_types(grid)
    own = grid.layout.own
    mine = _native.offer_layer_rates(grid.grid, own.start, own.stop, -np.inf)
    # Each slab's maximum is its first largest rate; taken in slab order
    # with the same rule they give the whole grid's.
    largest = -np.inf
    for rate in grid.comm.allgather(mine):
        if rate > largest:
            largest = rate
    return _rounded_step(largest, ratio)


def _table_estimate(grid: DistributedGrid, ratio: float) -> float:
    present = np.zeros(grid.ntype, dtype=np.uint8)
    for layer in grid.arrays().type:
        types = layer[(layer >= 0) & (layer < grid.ntype)]
        present |= np.bincount(types, minlength=grid.ntype) > 0
    everywhere = np.empty_like(present)
    grid.comm.Allreduce(present, everywhere, op=MPI.MAX)
    kinds = np.flatnonzero(everywhere)
    # One element of each type present has the whole grid's estimate; a type
    # outside the tables counts as absent, as in the whole grid.
    sample = Calvox.copy(grid.grid, (0, 0, 0), (max(len(kinds), 1) - 1, 0, 0))
    arrays(sample).type[...] = kinds if len(kinds) else -1
    return sample.estimate_dt(ratio)


def _rounded_step(rate: float, ratio: float) -> float:
    """Calvox's estimate_dt for a grid whose largest face rate is `rate`: one
    element of one type whose every face rate is exactly that (a transfer
    coefficient over unit lengths and capacity), so the core rounds it."""
    sample = Calvox.new(1, 1, 1, 1)
    sample.element = (1.0, 1.0, 1.0)
    sample.set_rhoc(1.0, 0)
    sample.set_inter_coef3((Calvox.InterTrans,) * 3, (rate, rate, rate), 0, 0)
    return sample.estimate_dt(ratio)


def element_flow(grid: DistributedGrid, id: int) -> tuple[float, float, float]:
    """From the process that holds the element, with the ghosts current."""
    index = agreed(grid.comm, "element_flow", lambda: operator.index(id))
    check_settings(grid)
    if grid.nprocs == 1:
        return grid.grid.element_flow(index)  # type: ignore[no-any-return]
    if not 0 <= index < grid.ntot:
        raise ValueError("invalid id")
    check_types(grid)
    share_faces(grid)
    share_values(grid)
    area = grid.nx * grid.ny
    layer, rest = divmod(index, area)
    owner = next(rank for rank, (z0, z1) in enumerate(grid.slabs) if z0 <= layer < z1)
    at = rest + (layer - grid.z0 + grid.layout.lo) * area
    return on_root(grid.comm, owner, lambda: grid.grid.element_flow(at))  # type: ignore[no-any-return]
