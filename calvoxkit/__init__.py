"""NumPy access to Calvox grids, steady states and effective conductivity.

``arrays(grid)`` views a grid's elements as NumPy arrays without copying;
``from_arrays`` builds a grid from arrays in one pass; ``face_flow`` and
``stable_dt`` measure a grid; ``run`` solves until a step count or a change
tolerance is reached; ``steady`` and ``effective_conductivity`` solve the
grid's network directly; ``load_image`` reads a voxel image and ``save_vti``
writes a grid for ParaView. ``tortuosity`` and ``conductivity`` take a voxel
image straight to its transport figures; ``set_conductivity`` sets a grid's
face conductances from a conductivity per material; ``kernel_variant`` names
the build of the time step this processor runs. Each function that takes a
grid takes a ``Grid``: a Calvox grid, or a ``calvoxkit.mpi.DistributedGrid``.
"""

from calvoxkit._arrays import GridArrays, arrays, face_flow, from_arrays, stable_dt
from calvoxkit._grids import Grid
from calvoxkit._native import kernel_variant
from calvoxkit._run import RunResult, run
from calvoxkit.images import load_image
from calvoxkit.materials import set_conductivity
from calvoxkit.steady import (
    EffectiveConductivity,
    SteadyResult,
    SteadyStateNotConverged,
    effective_conductivity,
    steady,
)
from calvoxkit.transport import Conductivity, PercolationWarning, Tortuosity, conductivity, tortuosity
from calvoxkit.vtk import save_vti

__all__ = [
    "Conductivity",
    "EffectiveConductivity",
    "Grid",
    "GridArrays",
    "PercolationWarning",
    "RunResult",
    "SteadyResult",
    "SteadyStateNotConverged",
    "Tortuosity",
    "arrays",
    "conductivity",
    "effective_conductivity",
    "face_flow",
    "from_arrays",
    "kernel_variant",
    "load_image",
    "run",
    "save_vti",
    "set_conductivity",
    "stable_dt",
    "steady",
    "tortuosity",
]
