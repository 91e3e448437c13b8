"""A distributed grid into files: a piece per process under one ParaView
index, or the whole grid gathered on one process."""

from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Any

import numpy as np

import Calvox
from calvoxkit._arrays import GridArrays, arrays
from calvoxkit._files import Replacement
from calvoxkit._grids import Fields
from calvoxkit._vtkxml import field_names, grid_fields, pvti_writer, vti_writer, vtk_type, written
from calvoxkit.mpi._collective import agreed, on_every_process
from calvoxkit.mpi._sync import check_settings

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid


def save_pvti(grid: DistributedGrid, path: str | os.PathLike[str], fields: Fields) -> None:
    """Every file is written beside its target first and takes its place only
    once all are complete, so a failure anywhere keeps the old ones."""
    index_path, names = agreed(grid.comm, "save_pvti", lambda: (os.fspath(path), field_names(fields)))
    check_settings(grid)
    folder, index = os.path.split(index_path)
    stem = index[: -len(".pvti")] if index.endswith(".pvti") else index
    sources = [f"{stem}_{rank}.vti" for rank in range(grid.nprocs)]
    chosen = grid_fields(grid.arrays(), names)
    piece = os.path.join(folder, sources[grid.rank])
    replacements: list[Replacement] = []

    def write_piece() -> None:
        replacements.append(written(piece, vti_writer(chosen, grid.element, (0, 0, grid.z0))))

    def write_index() -> None:
        if grid.rank == 0:
            pieces = [
                ((0, 0, z0), (z1 - z0, grid.ny, grid.nx), source) for (z0, z1), source in zip(grid.slabs, sources)
            ]
            kinds = {name: vtk_type(array) for name, array in chosen.items()}
            replacements.append(
                written(index_path, pvti_writer((grid.nz, grid.ny, grid.nx), kinds, pieces, grid.element))
            )

    def commit() -> None:
        for replacement in replacements:
            replacement.commit()

    try:
        for step in (write_piece, write_index, commit):
            on_every_process(grid.comm, step)
    finally:
        for replacement in replacements:
            replacement.discard()


def gather(grid: DistributedGrid, root: int) -> Any:
    """The whole grid is made before anything is sent: a root that cannot
    hold it fails on every process, and the slabs arrive in place."""
    root = agreed(grid.comm, "gather", lambda: _process(grid, root))
    check_settings(grid)
    whole = on_every_process(grid.comm, lambda: _whole(grid) if grid.rank == root else None)
    into = None if whole is None else _stored(arrays(whole))
    counts = [(z1 - z0) * grid.ny * grid.nx for z0, z1 in grid.slabs]
    for k, field in enumerate(_stored(grid.arrays())):
        grid.comm.Gatherv(field, None if into is None else (into[k], counts), root=root)
    return whole


def write(grid: DistributedGrid, fname: str, comp: int) -> None:
    name, level = agreed(grid.comm, "write", lambda: (os.fspath(fname), operator.index(comp)))
    whole = gather(grid, 0)
    on_every_process(grid.comm, lambda: None if whole is None else whole.write(name, level))


def _process(grid: DistributedGrid, rank: int) -> int:
    rank = operator.index(rank)
    if not 0 <= rank < grid.nprocs:
        raise ValueError(f"{rank} is not a process of the communicator (0 … {grid.nprocs - 1})")
    return rank


def _whole(grid: DistributedGrid) -> Any:
    """A grid of the whole size with this slab's tables, lengths and bound."""
    lo = grid.layout.lo
    whole = Calvox.copy(grid.grid, (0, 0, lo), (grid.nx - 1, grid.ny - 1, lo + grid.nz - 1))
    whole.bound = grid.bound
    return whole


def _stored(fields: GridArrays) -> list[np.ndarray]:
    """The arrays of a grid's content, each layers along its first axis."""
    stored: list[np.ndarray] = [fields.type, fields.update, fields.val]
    return stored + ([] if fields.local is None else list(fields.local))
