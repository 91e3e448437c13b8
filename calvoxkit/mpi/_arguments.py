"""Arguments as one grid's parser takes them, so that every process can check
them before any communicates."""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import Any

import numpy as np

from calvoxkit._axes import grid_axis

Pos = Sequence[int]


def real(value: Any) -> float:
    """A real number as the core parses one: anything float() takes but text."""
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"must be real number, not {type(value).__name__}")
    return float(value)


def lengths(value: Sequence[float]) -> tuple[float, float, float]:
    triple = tuple(real(e) for e in value)
    if len(triple) != 3:
        raise TypeError("element holds 3 lengths (ex, ey, ez)")
    return triple


def reals(value: Sequence[float]) -> tuple[float, float, float]:
    triple = tuple(real(c) for c in value)
    if len(triple) != 3:
        raise TypeError("a triple holds 3 numbers (x, y, z)")
    return triple


def integers(value: Sequence[int]) -> tuple[int, int, int]:
    triple = tuple(operator.index(k) for k in value)
    if len(triple) != 3:
        raise TypeError("a triple holds 3 integers (x, y, z)")
    return triple


def positions(*given: Pos) -> tuple[tuple[int, int, int], ...]:
    """Global (x, y, z) positions as plain integers."""
    result = tuple(tuple(operator.index(p) for p in pos) for pos in given)
    if any(len(pos) != 3 for pos in result):
        raise TypeError("a position holds 3 integers (x, y, z)")
    return result  # type: ignore[return-value]


def bound_kinds(value: Sequence[int]) -> tuple[int, int, int, int, int, int]:
    """Six boundary kinds as the core stores them: 32-bit integers."""
    bound = tuple(operator.index(v) for v in value)
    if len(bound) != 6:
        raise ValueError("bound takes 6 kinds (xl, yl, zl, xu, yu, zu)")
    if not all(-(1 << 31) <= kind < 1 << 31 for kind in bound):
        raise OverflowError("a boundary kind is outside the 32-bit range")
    return bound


def update_flag(update: int) -> np.int16:
    """The flag as the 16-bit field stores it (wrapping, as the core's cast does)."""
    return np.int16(np.uint16(operator.index(update) & 0xFFFF).view(np.int16))


def shape_axis(axis: Any) -> int | None:
    """An ellipsoid's (None) or a cylinder's axis, by number or name."""
    return None if axis is None else grid_axis(axis)
