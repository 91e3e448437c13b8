"""NumPy access to Calvox grids, steady states and effective conductivity.

``arrays(grid)`` views a grid's elements as NumPy arrays without copying;
``from_arrays`` builds a grid from arrays in one pass; ``face_flow`` and
``stable_dt`` measure a grid; ``run`` solves until a step count or a change
tolerance is reached; ``steady`` and ``effective_conductivity`` solve the
grid's network directly.
"""
from calvoxkit._arrays import GridArrays, arrays, face_flow, from_arrays, stable_dt
from calvoxkit._run import RunResult, run
from calvoxkit.steady import (
    EffectiveConductivity,
    SteadyResult,
    SteadyStateNotConverged,
    effective_conductivity,
    steady,
)

__all__ = [
    "EffectiveConductivity",
    "GridArrays",
    "RunResult",
    "SteadyResult",
    "SteadyStateNotConverged",
    "arrays",
    "effective_conductivity",
    "face_flow",
    "from_arrays",
    "run",
    "stable_dt",
    "steady",
]
