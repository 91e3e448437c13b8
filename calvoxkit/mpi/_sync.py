"""What every process checks and copies before the slabs are stepped, solved
or measured together."""

from __future__ import annotations

from typing import TYPE_CHECKING

from calvoxkit import _native
from calvoxkit._arrays import arrays
from calvoxkit.mpi._collective import on_every_process

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid


def check_settings(grid: DistributedGrid) -> None:
    """ValueError on every process unless all hold the same tables,
    capacities, element lengths and bound: a table changed on one process
    only (through `grid.grid` itself) would give other physics there."""
    digests = grid.comm.allgather((_native.settings_digest(grid.grid), grid.bound))
    differing = [rank for rank, digest in enumerate(digests) if digest != digests[0]]
    if differing:
        raise ValueError(
            f"process {differing[0]} holds other tables, capacities, element lengths or bound than process 0"
        )


def check_types(grid: DistributedGrid) -> None:
    """ValueError on every process unless every own type lies in the tables."""

    def check() -> None:
        types = grid.arrays().type
        if types.size and not (0 <= int(types.min()) and int(types.max()) < grid.ntype):
            raise ValueError("invalid type")

    on_every_process(grid.comm, check)


def share_faces(grid: DistributedGrid) -> None:
    """Copies into the ghosts what stepping them and the own layers reads:
    types, coefficients and, for ghosts that are stepped, update flags."""
    fields, layout = arrays(grid.grid), grid.layout
    layout.exchange(fields.type)
    if layout.depth > 1:
        layout.exchange(fields.update)
    if fields.local is not None:
        for axis in range(3):
            layout.exchange(fields.local[axis])


def share_values(grid: DistributedGrid) -> None:
    """Copies the neighbours' values into the ghosts."""
    grid.layout.exchange(arrays(grid.grid).val)
