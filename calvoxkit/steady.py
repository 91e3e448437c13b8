"""Steady states and effective conductivities of Calvox grids.

The steady state is the field that explicit stepping with ``solve`` settles
to, found directly: the network of the grid's face conductances is solved by
a Krylov method around an algebraic multigrid cycle, calvoxkit's own on a grid
of one process, HYPRE's BoomerAMG for the assembled rows and distributed
grids (where the build has HYPRE and MPI).
"""

from __future__ import annotations

import atexit
import contextlib
import math
import os
import time
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Literal, Protocol, Union

import numpy as np

from calvoxkit import _reservoirs
from calvoxkit._arrays import arrays
from calvoxkit._axes import GridAxis, grid_axis
from calvoxkit._grids import ONE_GRID, Distributed, Grid
from calvoxkit._progress import Decay, Progress
from calvoxkit.materials import has_conductance

DEFAULT_MAXITER = 1000

_native: Any = None

_Jump = tuple[float, float, float]


def _load() -> Any:
    """The native module. HYPRE's BLAS would start a thread per core as it is
    loaded, each mapping a 128 MB buffer (1.9 GB of address space on 15
    cores) for the coarsest level's small dense solves, which need none: it
    is loaded with one thread unless the user chose a count."""
    if "OPENBLAS_NUM_THREADS" in os.environ:
        from calvoxkit import _steady

        return _steady
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        from calvoxkit import _steady
    finally:
        del os.environ["OPENBLAS_NUM_THREADS"]
    return _steady


def _solver() -> Any:
    """The native solver, imported on first use."""
    global _native
    if _native is None:
        _steady = _load()
        atexit.register(_steady.shut_down)
        _native = _steady
    return _native


@dataclass(frozen=True)
class SteadyResult:
    """How a steady state was reached."""

    iterations: int
    residual: float  # final relative residual ||b - Ax|| / ||b|| (see steady)
    seconds: float
    backend: str


class SteadyStateNotConverged(RuntimeError):
    """The solver did not reach the tolerance; the grid keeps its old values."""

    def __init__(self, result: SteadyResult):
        super().__init__(
            f"no steady state within {result.iterations} iterations (relative residual {result.residual:.3g})"
        )
        self.result = result


def _check_tol(tol: float, maxiter: int | None) -> tuple[float, int]:
    tol = float(tol)
    if not (math.isfinite(tol) and tol > 0.0):
        raise ValueError("tol must be positive and finite")
    if maxiter is None:
        maxiter = DEFAULT_MAXITER
    if isinstance(maxiter, bool) or not isinstance(maxiter, int) or not 1 <= maxiter <= 2**31 - 1:
        raise ValueError("maxiter must be a positive integer")
    return tol, maxiter


def _check_grid(grid: Any, call: str) -> None:
    """An image passed where a grid belongs would fail deep inside with a
    message about something else."""
    if not isinstance(grid, (*ONE_GRID, Distributed)):
        kind = type(grid)
        name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
        raise TypeError(
            f"{call}() takes a Calvox grid, got {name}: for an image of types use "
            "calvoxkit.tortuosity or calvoxkit.conductivity, or make a grid of it "
            "with calvoxkit.from_arrays"
        )


def _residual_shown(shown: Progress, tol: float) -> Callable[[int, float], None]:
    """The solver's progress callback: called with iteration 0 as the multigrid
    setup begins, then after each iteration. Shows the relative residual's
    way to tol on a log scale; iterations against maxiter would say nothing."""
    decay = Decay(tol)

    def callback(iteration: int, residual: float) -> None:
        decay.add(iteration, residual)
        status = f"residual {residual:.2e} (tol {tol:.0e}), {iteration} it"
        left = decay.remaining()
        if left is not None:
            status += f", ~{math.ceil(left)} it left"
        shown.update(decay.fraction(), status, "solving" if iteration else "multigrid setup")

    return callback


def _solve(
    grid: Any,
    tol: float,
    maxiter: int | None,
    progress: bool,
    jump: _Jump,
    slab: tuple[Any, ...] | None = None,
    method: str = "auto",
) -> SteadyResult:
    """slab: None for a whole grid, or the description of the slab a process of
    a distributed grid holds (calvoxkit.mpi); then every process calls this."""
    tol, maxiter = _check_tol(tol, maxiter)
    solver = _solver()
    start = time.perf_counter()
    with Progress("steady state", progress, phase="preparing") as shown:
        callback = _residual_shown(shown, tol) if progress else None
        iterations, residual, converged, backend = solver.solve(grid, tol, maxiter, jump, callback, slab, method)
    result = SteadyResult(iterations, residual, time.perf_counter() - start, backend)
    if not converged:
        raise SteadyStateNotConverged(result)
    return result


def steady(
    grid: Grid, *, tol: float = 1e-10, maxiter: int | None = None, progress: bool = False, method: str = "auto"
) -> SteadyResult:
    """Write the steady state of ``grid`` into its values.

    Elements whose ``update`` flag is 0 hold their values; a connected part of
    updated elements that no fixed element reaches settles to its
    capacity-weighted mean, as explicit stepping would. ``step`` is left alone.

    ``tol`` is a relative residual (``run``'s `tol` is another measure: a
    change per explicit step). The solve has converged when the residual of
    the balance rows A x = b meets ``||b - Ax|| <= tol ||b||``, or, where rounding keeps it above that
    (high conductance contrast), ``||b - Ax|| <= 8 eps (||A|| ||x|| + ||b||)``
    with eps the double precision and ||A|| the largest absolute row sum: then
    the values are as accurate as double precision allows. ``result.residual``
    is the relative residual ``||b - Ax|| / ||b||`` reached, above ``tol`` only
    in the second case. The answer does not depend on the scale of the
    conductances or capacities.

    Raises ValueError, changing nothing, for grids without a sound steady
    state (non-finite values or conductances, negative conductances,
    conductances spanning more than double precision holds, element types
    outside the tables), and SteadyStateNotConverged, again changing nothing,
    when neither bound is met within ``maxiter`` iterations.
    Ctrl-C stops the solve, within about 50 ms even while the multigrid is
    being set up, and leaves the values as they were; the last look for it
    comes just before the values are written, and once they are the call
    returns (a Ctrl-C then is raised after it, as after any call). A type
    written outside the tables while the solve runs (by a signal handler)
    raises ValueError("invalid type"), and any other change to the grid then
    ValueError("the grid was changed during the steady solve"), again
    changing nothing. MemoryError,
    with nothing changed, when the solve needs more memory than the process
    can take (checked before it starts); RuntimeError after MPI was
    finalised. A grid with a zero extent is its own steady state.

    ``method``: ``"stencil"`` applies the balance rows from a few weights per
    element and hands only the rows of small aggregates to calvoxkit's own
    algebraic multigrid (about half the memory of the assembled rows, no
    MPI); ``"stencil-hypre"`` hands them to HYPRE's BoomerAMG instead;
    ``"assembled"`` writes the rows into a sparse matrix for BoomerAMG (the
    fewest iterations). ``"auto"`` is ``"stencil"``; over the slabs of a
    distributed grid the aggregates' rows go to BoomerAMG across the
    processes, whichever stencil method is asked for. The two HYPRE methods need a
    build with HYPRE and MPI, and raise RuntimeError saying how to get one
    where it has neither.
    """
    _check_grid(grid, "steady")
    if isinstance(grid, Distributed):
        return grid.steady_state(_solve, tol, maxiter, progress, method)  # type: ignore[no-any-return]
    return _solve(grid, tol, maxiter, progress, (0.0, 0.0, 0.0), method=method)


@dataclass(frozen=True)
class EffectiveConductivity:
    """The apparent conductivity tensor of a grid's material.

    ``tensor[i, j]`` is the mean flux density along axis i per unit of
    temperature gradient along axis j; columns of axes not computed are NaN.
    ``flow_in`` and ``flow_out`` are the total flows through the first and
    last cut between layers along each axis (NaN when not computed),
    ``balance`` their relative difference. ``method`` is the linear solver
    asked for, ``boundary`` the convention; ``field`` the solved values,
    shaped (nz, ny, nx), when they were kept.
    """

    tensor: np.ndarray
    flow_in: np.ndarray
    flow_out: np.ndarray
    balance: np.ndarray
    iterations: tuple[int, int, int]
    residuals: tuple[float, float, float]
    method: str
    boundary: str
    field: np.ndarray | None = None


_Box = tuple[tuple[int, int, int], tuple[int, int, int]]


def _whole(grid: Any) -> _Box:
    nx, ny, nz = grid.size
    return (0, 0, 0), (nx - 1, ny - 1, nz - 1)


def _layer(grid: Any, axis: int, k: int) -> _Box:
    first, last = (list(corner) for corner in _whole(grid))
    first[axis] = last[axis] = k
    return (first[0], first[1], first[2]), (last[0], last[1], last[2])


class _Network(Protocol):
    """How the effective-conductivity setups copy, solve and sum a grid."""

    def clone(self, grid: Any) -> Any: ...

    def solve(self, work: Any, tol: float, jump: _Jump) -> SteadyResult: ...

    def flow_sums(self, work: Any, axis: int, halve_ends: bool, jump: _Jump) -> tuple[float, ...]: ...

    def padded(self, grid: Any, axis: int) -> Any: ...

    def conducts(self, grid: Any) -> bool: ...


@dataclass(frozen=True)
class _OneGrid:
    """A _Network of one Calvox grid, worked on in place: the caller saves
    what it must keep."""

    method: str
    progress: bool

    @staticmethod
    def clone(grid: Any) -> Any:
        return grid

    def solve(self, work: Any, tol: float, jump: _Jump) -> SteadyResult:
        return _solve(work, tol, None, self.progress, jump, method=self.method)

    @staticmethod
    def flow_sums(work: Any, axis: int, halve_ends: bool, jump: _Jump) -> tuple[float, ...]:
        return tuple(_solver().flow_sums(work, axis, halve_ends, jump))

    @staticmethod
    def padded(grid: Any, axis: int) -> Any:
        return _reservoirs.padded(grid, axis)

    @staticmethod
    def conducts(grid: Any) -> bool:
        return has_conductance(grid)


_Column = tuple[np.ndarray, float, float, SteadyResult, Any]


def _held_ends(work: Any, axis: int, tol: float, network: _Network) -> tuple[tuple[float, ...], SteadyResult]:
    """Value 1 on the first layer along axis, 0 on the last, sides insulated."""
    size = work.size
    n = size[axis]
    work.bound = (0, 0, 0, 0, 0, 0)
    work.fill_update(1, *_whole(work))
    work.grad_val(axis, 1.0, 0.0)
    work.fill_update(0, *_layer(work, axis, 0))
    work.fill_update(0, *_layer(work, axis, n - 1))
    work.fill_val(1.0, *_layer(work, axis, 0))
    work.fill_val(0.0, *_layer(work, axis, n - 1))
    result = network.solve(work, tol, (0.0, 0.0, 0.0))
    return network.flow_sums(work, axis, True, (0.0, 0.0, 0.0)), result


def _centres_column(grid: Any, axis: int, tol: float, network: _Network) -> _Column:
    work = network.clone(grid)
    sums, result = _held_ends(work, axis, tol, network)
    # Between the fixed layers' centres the temperature drops by 1 over
    # (n - 1) element lengths; the fixed layers are half inside that span.
    size = work.size
    cross = size[0] * size[1] * size[2] // size[axis]
    column = np.array(sums[:3]) * work.element[axis] / cross
    return column, sums[3], sums[4], result, work


def _faces_column(grid: Any, axis: int, tol: float, network: _Network) -> _Column:
    """The outer faces held: the padded grid's extra layers are held, and the
    drop of 1 spans the grid's n element lengths."""
    work = network.padded(grid, axis)
    sums, result = _held_ends(work, axis, tol, network)
    size = grid.size
    cross = size[0] * size[1] * size[2] // size[axis]
    column = np.array(sums[:3]) * work.element[axis] / cross
    # n + 1 cuts along the axis carry the flow that crosses n layers.
    column[axis] *= size[axis] / (size[axis] + 1)
    return column, sums[3], sums[4], result, work


def _periodic_column(grid: Any, axis: int, tol: float, network: _Network) -> _Column:
    """A unit gradient along axis on the periodic cell: the value jumps by the
    cell's length across the axis' seam."""
    work = network.clone(grid)
    size = work.size
    length = size[axis] * work.element[axis]
    jump: _Jump = (length if axis == 0 else 0.0, length if axis == 1 else 0.0, length if axis == 2 else 0.0)
    work.bound = (1, 1, 1, 1, 1, 1)
    work.fill_update(1, *_whole(work))
    work.grad_val(axis, 0.0, (size[axis] - 1) * work.element[axis])
    work.fill_update(0, (0, 0, 0), (0, 0, 0))  # the field is defined up to a constant
    result = network.solve(work, tol, jump)
    sums = network.flow_sums(work, axis, False, jump)  # a periodic cell has no end layers
    column = -np.array(sums[:3]) / (size[0] * size[1] * size[2])
    return column, sums[3], sums[4], result, work


Boundary = Union[Literal["centres"], Literal["faces"], Literal["periodic"]]

_BOUNDARIES: dict[str, tuple[Callable[[Any, int, float, _Network], _Column], int]] = {
    "centres": (_centres_column, 2),
    "faces": (_faces_column, 1),
    "periodic": (_periodic_column, 1),
}

# The names `method` took before it named the linear solver.
_OLD_METHODS: dict[str, Boundary] = {"fixed": "centres", "periodic": "periodic"}


def effective_conductivity(
    grid: Grid,
    axis: GridAxis | None = None,
    *,
    boundary: Boundary = "centres",
    method: str = "auto",
    tol: float = 1e-10,
    progress: bool = False,
    keep_field: bool = False,
) -> EffectiveConductivity:
    """The effective conductivity of the material in ``grid``.

    ``boundary="centres"`` holds the centres of the first layer along the
    axis at 1 and of the last at 0, the other faces insulated, over a length
    of (n - 1) elements; ``"faces"`` holds the grid's two outer faces through
    the end elements' halves, over n elements; both return that column of
    the apparent tensor. ``"periodic"`` applies a unit macroscopic gradient to
    the grid as a periodic cell (homogenisation). ``axis`` (0, 1, 2 or "x",
    "y", "z"; None does all three) counts the grid's axes. ``method`` is the
    linear solver, as in ``steady``; ``progress`` shows a bar per solve;
    ``keep_field`` keeps the solved values of the one axis asked for.

    The grid's types, tables, local coefficients and element lengths are
    used; its update flags, values and boundaries are not. The grid is worked
    on in place and restored before the call returns, however it ends (its
    flags and values are saved: 10 bytes an element, where a copy of the grid
    took 20). Raises ValueError when no face of the grid can conduct.
    """
    _check_grid(grid, "effective_conductivity")
    with contextlib.nullcontext() if isinstance(grid, Distributed) else _restored(grid):
        return _checked_conductivity(grid, axis, boundary, method, tol, progress, keep_field)


@contextlib.contextmanager
def _restored(grid: Any) -> Iterator[None]:
    """Puts back what the setups overwrite: the update flags, values and
    boundaries."""
    views = arrays(grid)
    update, val, bound = views.update.copy(), views.val.copy(), grid.bound
    try:
        yield
    finally:
        np.copyto(views.update, update)
        np.copyto(views.val, val)
        grid.bound = bound


def _checked_conductivity(
    grid: Grid,
    axis: GridAxis | None,
    boundary: Boundary,
    method: str,
    tol: float,
    progress: bool,
    keep_field: bool,
) -> EffectiveConductivity:
    """effective_conductivity's checks and dispatch, on the grid in place:
    its update flags, values and boundaries are overwritten, not restored. The
    calls from an image solve a grid made for them alone with it."""
    _check_grid(grid, "effective_conductivity")
    if method in _OLD_METHODS:
        warnings.warn(
            f'method="{method}" names a boundary convention: give boundary="{_OLD_METHODS[method]}"; '
            "method now names the linear solver",
            DeprecationWarning,
            stacklevel=3,
        )
        if boundary not in ("centres", _OLD_METHODS[method]):
            raise ValueError(f'method="{method}" contradicts boundary="{boundary}"')
        boundary, method = _OLD_METHODS[method], "auto"
    if keep_field and axis is None:
        raise ValueError("keep_field needs one axis")
    network: _Network = _OneGrid(method, progress)
    if isinstance(grid, Distributed):
        network = grid.network(
            _solve,
            _solver,
            {
                "axis": axis,
                "boundary": boundary,
                "method": method,
                "tol": tol,
                "progress": progress,
                "keep_field": keep_field,
            },
        )
    if not network.conducts(grid):
        raise ValueError("no conductivity is set: every face conductance is 0 (calvoxkit.set_conductivity sets them)")
    return _effective_conductivity(grid, axis, boundary, tol, network, keep_field, method)


def _kept_field(work: Any, axis: int, boundary: str) -> np.ndarray:
    values = arrays(work).val
    if boundary == "faces":
        return values[(slice(None),) * (2 - axis) + (slice(1, -1),)].copy()
    return values.copy()


def _effective_conductivity(
    grid: Any,
    axis: GridAxis | None,
    boundary: str,
    tol: float,
    network: _Network,
    keep_field: bool = False,
    method: str = "auto",
) -> EffectiveConductivity:
    """effective_conductivity on a grid that `network` clones, solves and sums."""
    if boundary not in _BOUNDARIES:
        raise ValueError('boundary must be "centres", "faces" or "periodic"')
    axes = (0, 1, 2) if axis is None else (grid_axis(axis),)
    column_of, smallest = _BOUNDARIES[boundary]
    size = grid.size
    if 0 in size:
        raise ValueError(f"a grid of size {size} has no elements, so no effective conductivity")
    for a in axes:
        if size[a] < smallest:
            raise ValueError(f"the grid needs at least {smallest} layers along axis {a}")
    _check_tol(tol, None)
    tensor = np.full((3, 3), np.nan)
    flow_in = np.full(3, np.nan)
    flow_out = np.full(3, np.nan)
    iterations = [0, 0, 0]
    residuals = [math.nan] * 3
    field = None
    for a in axes:
        column, first_cut, last_cut, result, work = column_of(grid, a, tol, network)
        if keep_field:
            field = _kept_field(work, a, boundary)
        area = math.prod(work.element[b] for b in range(3) if b != a)
        tensor[:, a] = column
        flow_in[a] = first_cut * area
        flow_out[a] = last_cut * area
        iterations[a] = result.iterations
        residuals[a] = result.residual
        del work  # one copy of the grid at a time
    with np.errstate(invalid="ignore", divide="ignore"):
        balance = (flow_in - flow_out) / flow_in
    return EffectiveConductivity(
        tensor,
        flow_in,
        flow_out,
        balance,
        (iterations[0], iterations[1], iterations[2]),
        (residuals[0], residuals[1], residuals[2]),
        method,
        boundary,
        field,
    )
