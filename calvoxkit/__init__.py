"""Tools around Calvox grids."""

from calvoxkit.steady import (
    EffectiveConductivity,
    SteadyResult,
    SteadyStateNotConverged,
    effective_conductivity,
    steady,
)

__all__ = [
    "EffectiveConductivity",
    "SteadyResult",
    "SteadyStateNotConverged",
    "effective_conductivity",
    "steady",
]
