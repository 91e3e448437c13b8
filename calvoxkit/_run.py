"""Solving in chunks until a step count or a change tolerance is reached."""
from __future__ import annotations

import math
import operator
import sys
import time
from dataclasses import dataclass
from typing import Any

from calvoxkit._arrays import stable_dt

# A chunk grows until one solve call takes about this long, so that the bar
# and the tolerance test stay responsive on large grids and cheap on small ones.
_CHUNK_SECONDS = 0.2
_LARGEST_CHUNK = (1 << 31) - 1  # solve counts its steps in 32 bits


@dataclass(frozen=True)
class RunResult:
    steps: int
    """Steps taken by this run."""
    change: float
    """Mean absolute change of the last step taken (what solve returns)."""
    seconds: float
    converged: bool
    """Whether the change fell below tol."""


def _positive_dt(dt: float) -> float:
    dt = float(dt)
    if not (dt > 0.0 and math.isfinite(dt)):
        raise ValueError(f"dt must be a positive finite number, got {dt}")
    return dt


def _next_chunk(chunk: int, seconds: float) -> int:
    if seconds < _CHUNK_SECONDS / 2:
        return min(chunk * 2, _LARGEST_CHUNK)
    if seconds > _CHUNK_SECONDS * 2 and chunk > 1:
        return chunk // 2
    return chunk


def _progress_bar(total: int | None, show: bool) -> Any:
    if not (show and sys.stderr.isatty()):
        return None
    from tqdm import tqdm

    return tqdm(total=total, unit="step", file=sys.stderr, dynamic_ncols=True)


def run(
    grid: Any,
    steps: int | None = None,
    *,
    dt: float | None = None,
    tol: float | None = None,
    progress: bool = True,
) -> RunResult:
    """Calls ``grid.solve`` in chunks until `steps` steps are taken or the
    change of a chunk's last step falls below `tol` (give one or both).

    `dt` defaults to ``stable_dt(grid)``. With `progress` on and stderr a
    terminal, a bar shows steps, steps/s and the change. Ctrl-C stops between
    steps: the grid keeps its last complete step and KeyboardInterrupt
    propagates once the bar is closed.
    """
    if steps is None and tol is None:
        raise TypeError("run() needs steps, tol or both")
    if steps is not None:
        steps = operator.index(steps)
        if steps < 1:
            raise ValueError(f"steps must be at least 1, got {steps}")
    if tol is not None:
        tol = float(tol)
        if not tol >= 0.0:
            raise ValueError(f"tol must be a number of 0 or more, got {tol}")
    if dt is None:
        dt = stable_dt(grid)
        if math.isinf(dt):
            raise ValueError("no face of an updated element conducts: set the conductivities of the type pairs "
                             "that meet (set_inter_coef1 or set_inter_coef3, or the local coefficients), "
                             "and leave some elements updated (fill_update)")
    dt = _positive_dt(dt)

    bar = _progress_bar(steps, progress)
    taken, chunk, change, converged = 0, 1, math.nan, False
    start = time.perf_counter()
    try:
        while steps is None or taken < steps:
            n = chunk if steps is None else min(chunk, steps - taken)
            began = time.perf_counter()
            change = grid.solve(dt, n)
            taken += n
            if bar is not None:
                bar.update(n)
                bar.set_postfix(change=f"{change:.3g}", refresh=False)
            if tol is not None and change < tol:
                converged = True
                break
            if math.isnan(change):
                break  # an empty grid, or values gone to NaN: no change will ever count
            chunk = _next_chunk(chunk, time.perf_counter() - began)
    finally:
        if bar is not None:
            bar.close()
    return RunResult(taken, change, time.perf_counter() - start, converged)
