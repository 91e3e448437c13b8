"""Solving in chunks until a step count or a change tolerance is reached."""

from __future__ import annotations

import math
import operator
import time
from dataclasses import dataclass

from calvoxkit._arrays import stable_dt
from calvoxkit._grids import Grid
from calvoxkit._progress import Decay, Progress, duration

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


def _show(
    progress: Progress,
    decay: Decay | None,
    taken: int,
    steps: int | None,
    tol: float | None,
    change: float,
    steps_per_second: float,
) -> None:
    """The change against tol and the steps left: from the change's decay once
    it is regular, or from the step count when that is all the run asks."""
    fraction, left = 0.0, None
    if decay is not None:
        decay.add(taken, change)
        fraction, left = decay.fraction(), decay.remaining()
    if steps is not None:
        fraction = max(fraction, taken / steps)
        if decay is None or left is not None:
            left = steps - taken if left is None else min(left, steps - taken)
    parts = [
        f"change {change:.2g}" + ("" if tol is None else f" (tol {tol:.2g})"),
        f"step {taken:,}" + ("" if steps is None else f" of {steps:,}"),
    ]
    if left is not None:
        parts.append(f"~{left:,.0f} steps left ({duration(left / steps_per_second)})")
    progress.update(fraction, ", ".join(parts))


def run(
    grid: Grid,
    steps: int | None = None,
    *,
    dt: float | None = None,
    tol: float | None = None,
    progress: bool = True,
) -> RunResult:
    """Calls ``grid.solve`` in chunks until `steps` steps are taken or the
    change of a chunk's last step falls below `tol` (give one or both).

    `tol` bounds what ``solve`` returns, a change per step (``steady``'s `tol`
    is another measure: a relative residual): the mean absolute change of one step,
    summed over the updated elements and divided by the number of all
    elements, in the values' units per step. It is not the distance from the
    steady state: when the slowest part of the field decays by a factor e in
    tau steps, the values are still about change * tau from it. For values
    within a fraction eps of their range (largest minus smallest fixed
    value), take tol = eps * range / tau. At ``stable_dt`` on a 3-D grid of
    one material, tau is about 0.6 n**2 steps with n elements from one fixed
    layer to the opposite one, and about 2 n**2 when fixed elements lie on one
    side only; conductivity contrasts lengthen it. The steps left that the
    progress shows are tau * ln(change / tol) at the measured decay.

    `dt` defaults to ``stable_dt(grid)``. With `progress` on, stderr shows the
    change against `tol` on a log scale, the steps and the steps left (a bar
    on a terminal, a line every few seconds otherwise). Ctrl-C stops between
    steps: the grid keeps its last complete step and KeyboardInterrupt
    propagates once the progress is closed.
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
            raise ValueError(
                "no face of an updated element conducts: set the conductivities of the type pairs "
                "that meet (set_inter_coef1 or set_inter_coef3, or the local coefficients), "
                "and leave some elements updated (fill_update)"
            )
    dt = _positive_dt(dt)

    decay = Decay(tol) if tol else None
    taken, chunk, change, converged = 0, 1, math.nan, False
    start = time.perf_counter()
    with Progress("run", progress) as shown:
        while steps is None or taken < steps:
            n = chunk if steps is None else min(chunk, steps - taken)
            began = time.perf_counter()
            change = grid.solve(dt, n)
            taken += n
            now = time.perf_counter()
            _show(shown, decay, taken, steps, tol, change, taken / max(now - start, 1e-9))
            if tol is not None and change < tol:
                converged = True
                break
            if math.isnan(change):
                break  # an empty grid, or values gone to NaN: no change will ever count
            chunk = _next_chunk(chunk, now - began)
    return RunResult(taken, change, time.perf_counter() - start, converged)
