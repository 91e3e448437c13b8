"""NumPy access to Calvox grids and helpers for running them.

``arrays(grid)`` views a grid's elements as NumPy arrays without copying;
``from_arrays`` builds a grid from arrays in one pass; ``face_flow`` and
``stable_dt`` measure a grid; ``run`` solves until a step count or a change
tolerance is reached.
"""
from calvoxkit._arrays import GridArrays, arrays, face_flow, from_arrays, stable_dt
from calvoxkit._run import RunResult, run

__all__ = ["GridArrays", "RunResult", "arrays", "face_flow", "from_arrays", "run", "stable_dt"]
