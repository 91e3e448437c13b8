"""A grid with one extra layer outside each end along an axis, joined to the
end layer through the conductance of the end element's half.

Holding the extra layers holds the grid's outer faces: the steady state of
the padded grid is that of the grid with its two end faces fixed.
"""

from __future__ import annotations

import itertools
from typing import Any

import numpy as np

import Calvox
from calvoxkit._arrays import arrays
from calvoxkit._grids import TYPE_LIMIT


def layer(axis: int, index: int | slice) -> tuple[int | slice, ...]:
    """Index of layers along a grid axis in a (nz, ny, nx) array."""
    where: list[int | slice] = [slice(None)] * 3
    where[2 - axis] = index
    return tuple(where)


def _own_conductance(grid: Any, t: int, axis: int) -> float:
    """The conductance of a face inside type t along axis."""
    kinds, coefs = grid.get_inter_coef(t, t)
    if kinds[axis] == Calvox.InterCond:
        return float(coefs[axis] / grid.element[axis])
    return float(coefs[axis]) if kinds[axis] == Calvox.InterTrans else 0.0


def join_tables(grid: Any, padded: Any, axis: int) -> None:
    """Copies the tables; the extra layers' type, ntype, gets faces to type t
    that conduct along axis with twice t's own conductance."""
    ntype = grid.ntype
    for i, j in itertools.product(range(ntype), repeat=2):
        padded.set_inter_coef3(*grid.get_inter_coef(i, j), i, j)
    kinds = (Calvox.InterTrans,) * 3
    for t in range(ntype):
        coefs = [0.0, 0.0, 0.0]
        coefs[axis] = half_conductance(_own_conductance(grid, t, axis))
        padded.set_inter_coef3(kinds, tuple(coefs), t, ntype)
        padded.set_inter_coef3(kinds, tuple(coefs), ntype, t)


def half_conductance(face: Any) -> Any:
    """The conductance of an end element's half, from that of its face."""
    return 2.0 * face


def join_by_element(source: np.ndarray, padded: np.ndarray, axis: int) -> None:
    """Local coefficients: an end element's half conducts twice its face
    towards the inside (its own face when the axis has one layer)."""
    n = source.shape[3 - axis]
    own = source[axis]
    inside = padded[axis]
    inside[layer(axis, 0)] = half_conductance(own[layer(axis, 0)])
    inside[layer(axis, n)] = half_conductance(own[layer(axis, max(n - 2, 0))])


def check_room(grid: Any) -> None:
    """The extra layers of a grid in table mode need a type number of their own."""
    if not grid.local_coef and grid.ntype >= TYPE_LIMIT:
        raise ValueError(f"the faces convention needs a type number of its own, and ntype is {grid.ntype}")


def padded(grid: Any, axis: int) -> Any:
    """A new grid of the same material with the extra layers; its values,
    update flags and boundaries are the new grid's defaults."""
    size = list(grid.size)
    size[axis] += 2
    local = grid.local_coef
    check_room(grid)
    padded = Calvox.new(size[0], size[1], size[2], grid.ntype + (0 if local else 1), local)
    padded.element = grid.element
    source, views = arrays(grid), arrays(padded)
    inner = layer(axis, slice(1, -1))
    views.type[inner] = source.type
    if source.local is not None and views.local is not None:
        views.local[(slice(None), *inner)] = source.local
        join_by_element(source.local, views.local, axis)
    else:
        join_tables(grid, padded, axis)
        views.type[layer(axis, 0)] = grid.ntype
        views.type[layer(axis, -1)] = grid.ntype
    return padded
