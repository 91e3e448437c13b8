"""Grid axes by number (x = 0) or by name."""
from __future__ import annotations

from typing import Literal, Union

GridAxis = Union[int, Literal["x", "y", "z"]]

_NAMES = {"x": 0, "y": 1, "z": 2}


def grid_axis(axis: GridAxis) -> int:
    """0, 1, 2 or "x", "y", "z" as 0, 1, 2; anything else is a ValueError."""
    if isinstance(axis, str) and axis in _NAMES:
        return _NAMES[axis]
    if isinstance(axis, int) and not isinstance(axis, bool) and axis in (0, 1, 2):
        return axis
    raise ValueError(f'a grid axis is 0, 1, 2 or "x", "y", "z", got {axis!r}')
