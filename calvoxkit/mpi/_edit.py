"""Reading and writing a distributed grid's elements by global position, box
and shape: each process touches its own layers."""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

import Calvox
from calvoxkit import _native
from calvoxkit._arrays import arrays
from calvoxkit._grids import TYPE_LIMIT
from calvoxkit.mpi._arguments import Pos, positions, real, shape_axis
from calvoxkit.mpi._collective import agreed, gathered, on_every_process, on_root
from calvoxkit.mpi._measures import carried_sum

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid

_Box = tuple[slice, slice, slice]


def checked_type(grid: DistributedGrid, type: int) -> int:
    type = operator.index(type)
    if not 0 <= type < min(grid.ntype, TYPE_LIMIT):
        raise ValueError("invalid type")
    return type


def _clip(grid: DistributedGrid, pos0: tuple[int, int, int], pos1: tuple[int, int, int]) -> _Box | None:
    """The own part of a global box as slices of the own views; None if empty."""
    x0, y0, z0 = (max(p, 0) for p in pos0)
    x1 = min(pos1[0], grid.nx - 1)
    y1 = min(pos1[1], grid.ny - 1)
    z1 = min(pos1[2], grid.z1 - 1)
    z0 = max(z0, grid.z0)
    if x0 > x1 or y0 > y1 or z0 > z1:
        return None
    return slice(z0 - grid.z0, z1 - grid.z0 + 1), slice(y0, y1 + 1), slice(x0, x1 + 1)


def _own_boxes(
    grid: DistributedGrid,
    name: str,
    value: Callable[[], Any],
    pos0: Pos,
    pos1: Pos,
    work: Callable[[Any, _Box | None], int],
) -> int:
    """work(value, own part of the box) on every process, the value and box
    agreed; the sum of what work returned over the processes."""
    agreed_value, (low, high) = agreed(grid.comm, name, lambda: (value(), positions(pos0, pos1)))
    return sum(gathered(grid.comm, lambda: work(agreed_value, _clip(grid, low, high))))


def fill(grid: DistributedGrid, name: str, field: str, value: Callable[[], Any], pos0: Pos, pos1: Pos) -> int:
    """Fills a box of `field` (clipped to the grid); the positions written."""

    def write(fill_value: Any, box: _Box | None) -> int:
        if box is None:
            return 0
        view = getattr(grid.arrays(), field)[box]
        view[...] = fill_value
        return int(view.size)

    return _own_boxes(grid, name, value, pos0, pos1, write)


def fill_local_coef(grid: DistributedGrid, lcoef: Callable[[], Any], pos0: Pos, pos1: Pos) -> int:
    def write(coefs: tuple[float, float, float], box: _Box | None) -> int:
        local = grid.arrays().local
        if box is None or local is None:
            return 0
        for axis in range(3):
            local[axis][box] = coefs[axis]
        return int(local[0][box].size)

    return _own_boxes(grid, "fill_local_coef", lcoef, pos0, pos1, write)


def count_type(grid: DistributedGrid, type: Callable[[], Any], pos0: Pos, pos1: Pos) -> int:
    def count(kind: np.int16, box: _Box | None) -> int:
        return 0 if box is None else int(np.count_nonzero(grid.arrays().type[box] == kind))

    return _own_boxes(grid, "count_type", type, pos0, pos1, count)


def ave_val(grid: DistributedGrid, pos0: Pos, pos1: Pos) -> float:
    """The mean value over the box, summed in one grid's walk order: each slab
    carries the running sum on (cumsum adds one value after another)."""
    low, high = agreed(grid.comm, "ave_val", lambda: positions(pos0, pos1))
    box = _clip(grid, low, high)
    values = np.zeros(0) if box is None else grid.arrays().val[box].ravel()

    def add(carried: tuple[float, int]) -> tuple[float, int]:
        total = float(np.cumsum(np.concatenate(([carried[0]], values)))[-1])
        return total, carried[1] + int(values.size)

    total, count = carried_sum(grid, add, (0.0, 0))
    return total / count if count else 0.0


def shape(
    grid: DistributedGrid,
    name: str,
    field: str,
    value: Callable[[], Any],
    pos0: Pos,
    pos1: Pos,
    margin: float,
    axis: Any,
) -> int:
    """Fills the shape inscribed in a global box, an ellipsoid (axis None) or
    a cylinder along axis, by one grid's shape test run on each slab's own
    layers in the whole grid's coordinates."""
    fill_value, (low, high), extra, along = agreed(
        grid.comm, name, lambda: (value(), positions(pos0, pos1), real(margin), shape_axis(axis))
    )
    own = grid.layout.own

    def write() -> int:
        return _native.fill_shape(
            grid.grid, field, fill_value, low, high, -1 if along is None else along, extra, own.start, own.stop, grid.z0
        )

    return sum(gathered(grid.comm, write))


def grad_val(grid: DistributedGrid, axis: int, v0: float, v1: float) -> None:
    """Layer k of the axis gets k*(v1-v0)/(n-1) + v0, k and n global; an
    axis number outside 0 … 2 changes nothing, as in one grid."""
    if axis not in (0, 1, 2):
        return
    n = grid.size[axis]
    step = (v1 - v0) / float(n - 1) if n > 1 else 0.0
    first = grid.z0 if axis == 2 else 0
    count = (grid.nx, grid.ny, grid.z1 - grid.z0)[axis]
    values = np.arange(first, first + count, dtype=np.float64) * step + v0 if n > 1 else np.full(count, v0)
    grid.arrays().val[...] = values.reshape([-1 if 2 - k == axis else 1 for k in range(3)])


def element(grid: DistributedGrid, pos: Pos) -> tuple[int, tuple[int, int, int]]:
    """The process that holds a position, by one grid's position test (the
    linear index in 32 bits), and the position with z the whole grid's."""
    x, y, z = positions(pos)[0]
    index = ((z * grid.ny + y) * grid.nx + x + (1 << 31)) % (1 << 32) - (1 << 31)
    if not 0 <= index < grid.ntot:
        raise ValueError("invalid pos")
    layer, rest = divmod(index, grid.nx * grid.ny)
    owner = next(rank for rank, (z0, z1) in enumerate(grid.slabs) if z0 <= layer < z1)
    return owner, (rest % grid.nx, rest // grid.nx, layer)


def _in_slab(grid: DistributedGrid, pos: tuple[int, int, int]) -> tuple[int, int, int]:
    return pos[0], pos[1], pos[2] - grid.z0 + grid.layout.lo


def get(grid: DistributedGrid, name: str, pos: Pos) -> Any:
    """One grid's get_* of the element at pos, from the process that holds it."""
    owner, where = agreed(grid.comm, name, lambda: element(grid, pos))
    return on_root(grid.comm, owner, lambda: getattr(grid.grid, name)(_in_slab(grid, where)))


def put(grid: DistributedGrid, name: str, value: Callable[[], Any], pos: Pos) -> None:
    """One grid's set_* of the element at pos on the process that holds it;
    its refusal raised on every process."""
    given, (owner, where) = agreed(grid.comm, name, lambda: (value(), element(grid, pos)))

    def write() -> None:
        if grid.rank == owner:
            getattr(grid.grid, name)(given, _in_slab(grid, where))

    on_every_process(grid.comm, write)


def with_next_layer(grid: DistributedGrid, name: str, arguments: tuple[Any, ...]) -> None:
    """One grid's method `name`, which sets each element's local coefficients
    from its type and its neighbours' along x, y and z (the z neighbour of the
    last layer being the first), on a window of the own layers and the whole
    grid's next layer; the window's own layers are then copied back."""
    if grid.nprocs == 1:
        getattr(grid.grid, name)(*arguments)
        return
    comm, own = grid.comm, grid.layout.own
    first = np.ascontiguousarray(grid.arrays().type[0])
    following = np.empty_like(first)
    comm.Sendrecv(first, dest=(grid.rank - 1) % grid.nprocs, recvbuf=following, source=(grid.rank + 1) % grid.nprocs)

    def apply() -> None:
        window = Calvox.copy(grid.grid, (0, 0, own.start), (grid.nx - 1, grid.ny - 1, own.stop))
        views = arrays(window)
        views.type[-1] = following
        getattr(window, name)(*arguments)
        grid.arrays().local[...] = views.local[:, :-1]  # type: ignore[index]

    on_every_process(comm, apply)
