"""The explicit solve of a distributed grid: each slab takes as many steps as
its ghost layers allow between two exchanges."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

from calvoxkit import _native
from calvoxkit.mpi._collective import agreed, gathered, interrupts_noted
from calvoxkit.mpi._sync import check_settings, check_types, share_faces, share_values

if TYPE_CHECKING:
    from calvoxkit.mpi._grid import DistributedGrid


def solve(grid: DistributedGrid, dt: Callable[[], float], nloop: Callable[[], int]) -> float:
    """max(nloop, 1) steps; the mean absolute change of the last one over all
    processes. Ctrl-C on any process stops every process after the same step
    with KeyboardInterrupt; so does a failure, with its error."""
    if grid.nprocs == 1:
        step, count = agreed(grid.comm, "solve", lambda: (dt(), nloop()))
        check_settings(grid)
        return grid.grid.solve(step, count)  # type: ignore[no-any-return]
    # A Ctrl-C from here on waits for the next agreement, where every process stops.
    with interrupts_noted() as interrupted:
        step, count = agreed(grid.comm, "solve", lambda: (dt(), nloop()))
        check_settings(grid)
        check_types(grid)
        share_faces(grid)
        depth = grid.layout.depth
        steps = max(count, 1)
        for chunk in [depth] * (steps // depth) + [steps % depth] * (steps % depth > 0):
            share_values(grid)
            parts = gathered(grid.comm, lambda: _steps(grid, step, chunk, interrupted))
    total = 0.0
    # Added up layer by layer in global order, as one whole grid does.
    for part in parts:
        for change in part:
            total += change
    return total / grid.ntot if grid.ntot else float("nan")


def _steps(grid: DistributedGrid, dt: float, count: int, interrupted: Callable[[], bool]) -> Any:
    """`count` steps of this slab; each own layer's change in the last.
    Agreed on before the next exchange: a Ctrl-C that came meanwhile stops
    every process here, each with the same steps taken."""
    layers = _native.solve_layers(grid.grid, dt, count, grid.threads)
    if interrupted():
        raise KeyboardInterrupt
    return layers[grid.layout.own]
