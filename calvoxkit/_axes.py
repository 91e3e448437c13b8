"""Grid axes by number (x = 0) or by name."""

from __future__ import annotations

from typing import Literal, TypeVar, Union

GridAxis = Union[int, Literal["x", "y", "z"]]

_NAMES = {"x": 0, "y": 1, "z": 2}
_Other = TypeVar("_Other")


def by_number(axis: str | _Other) -> int | _Other:
    """ "x", "y", "z" as 0, 1, 2; anything else but a string as given, for the
    callee to judge."""
    if not isinstance(axis, str):
        return axis
    if axis not in _NAMES:
        raise ValueError(f'a grid axis is 0, 1, 2 or "x", "y", "z", got {axis!r}')
    return _NAMES[axis]


def grid_axis(axis: GridAxis) -> int:
    """0, 1, 2 or "x", "y", "z" as 0, 1, 2; anything else is a ValueError."""
    number = by_number(axis)
    if isinstance(number, bool) or not isinstance(number, int) or number not in (0, 1, 2):
        raise ValueError(f'a grid axis is 0, 1, 2 or "x", "y", "z", got {axis!r}')
    return number
