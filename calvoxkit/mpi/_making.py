"""Distributed grids made from arrays of the whole grid or from image stacks,
each process reading only its own layers."""

from __future__ import annotations

import operator
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from calvoxkit import materials
from calvoxkit._arrays import as_numbers, check_types, grid_source, highest_type, stack_of_types, type_array
from calvoxkit.mpi._arguments import lengths
from calvoxkit.mpi._collective import agreed, gathered, on_every_process
from calvoxkit.mpi._grid import DistributedGrid
from calvoxkit.mpi._slabs import check_split, slab_bounds


def from_arrays(
    comm: Any,
    type: npt.ArrayLike,
    ntype: int | None = None,
    *,
    val: npt.ArrayLike | None = None,
    update: npt.ArrayLike | None = None,
    local: npt.ArrayLike | None = None,
    element: tuple[float, float, float] = (1.0, 1.0, 1.0),
    conductivity: materials.ConductivityMap | None = None,
    contact: materials.ContactMap | None = None,
) -> DistributedGrid:
    """calvoxkit.from_arrays over the processes of `comm`, with the same
    arguments: every process takes its own layers of arrays of the whole
    grid, shape (nz, ny, nx); memory-mapped arrays are read only there.
    `ntype` defaults to the largest type + 1 over all processes. The
    arguments are checked as calvoxkit.from_arrays checks them, the values
    by each process in its own layers: a refusal anywhere raises everywhere."""
    size, rank = comm.Get_size(), comm.Get_rank()

    def own(nz: int) -> tuple[int, int]:
        return slab_bounds(nz, size)[rank]  # type: ignore[no-any-return]

    if ntype is None:
        ntype = _largest_type(comm, lambda: stack_of_types(type), own) + 1
    source = on_every_process(comm, lambda: grid_source(type, ntype, val, update, local, own))
    lengths_, physics = agreed(comm, "from_arrays", lambda: _physics(element, conductivity, contact, source.ntype))
    nz, ny, nx = source.type.shape
    grid = DistributedGrid(comm, nx, ny, nz, source.ntype, int(source.local is not None))
    grid.element = lengths_
    on_every_process(comm, lambda: source.copy_into(grid.arrays()))
    if physics is not None:
        materials.apply(grid, physics)
    return grid


def _physics(
    element: tuple[float, float, float],
    conductivity: materials.ConductivityMap | None,
    contact: materials.ContactMap | None,
    ntype: int,
) -> tuple[tuple[float, float, float], materials.Materials | None]:
    """from_arrays' element lengths and materials, checked as one grid's from_arrays checks them."""
    triple = tuple(float(e) for e in element)
    if len(triple) != 3:
        raise ValueError(f"element must hold 3 lengths (ex, ey, ez), got {len(triple)}")
    if contact is not None and conductivity is None:
        raise ValueError("contact needs conductivity")
    return lengths(triple), None if conductivity is None else materials.check(conductivity, contact, ntype)


def _largest_type(comm: Any, stack: Callable[[], np.ndarray], own: Callable[[int], tuple[int, int]]) -> int:
    """The largest type over every process's own layers (0 for none)."""

    def mine() -> int | None:
        types = stack()
        z0, z1 = own(types.shape[0])
        return highest_type(types[z0:z1], z0)

    highs = [high for high in gathered(comm, mine) if high is not None]
    return max(highs) if highs else 0


def load_slabs(comm: Any, path: str, ntype: int | None = None) -> DistributedGrid:
    """A distributed grid whose types come from a 3-D stack (z, y, x) in a
    ``.npy`` file (memory-mapped) or a multi-page TIFF: each process reads
    only its own layers (pages). `ntype` defaults to the largest type + 1.
    The types are checked as from_arrays checks them; a file that fails to
    read on any process raises on every process."""
    size, rank = comm.Get_size(), comm.Get_rank()
    nz, z0, own = on_every_process(comm, lambda: _read_slab(path, size, rank))
    highs = [high for high in gathered(comm, lambda: int(own.max()) if own.size else None) if high is not None]
    if ntype is None:
        ntype = max(highs) + 1 if highs else 1
    types = operator.index(ntype)
    on_every_process(comm, lambda: check_types(own, z0, types))
    grid = DistributedGrid(comm, own.shape[2], own.shape[1], nz, types)
    on_every_process(comm, lambda: np.copyto(grid.arrays().type, own, casting="unsafe"))
    return grid


def _read_slab(path: str, size: int, rank: int) -> tuple[int, int, np.ndarray]:
    """(nz, z0, the layers z0 … z1-1 of this process) of the stack at path."""
    shape, layers = _stack(path)
    if len(shape) != 3:
        raise ValueError(f"{path!r} holds a {len(shape)}-D image, not (z, y, x)")
    nz = int(shape[0])
    check_split(nz, size)  # before any page is read: no slab is empty
    z0, z1 = slab_bounds(nz, size)[rank]
    return nz, z0, type_array(as_numbers(layers(z0, z1)))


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
