"""Which voxels of an image join the two ends along an axis through faces that conduct.

Works on a (z, y, x) stack of types and `joins[i, j, axis]`, whether a face
between types i and j conducts along each grid axis (x = 0), as the grid's
tables say.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from scipy import ndimage, sparse
from scipy.sparse import csgraph

import Calvox


def joins(grid: Any) -> np.ndarray:
    """joins[i, j, axis] of a grid in table mode: a face conducts where its
    table entry is positive."""
    n = grid.ntype
    table = np.zeros((n, n, 3), bool)
    for i in range(n):
        for j in range(n):
            kinds, coefs = grid.get_inter_coef(i, j)
            known = np.isin(kinds, (Calvox.InterCond, Calvox.InterTrans))
            table[i, j] = known & (np.asarray(coefs) > 0)
    return table


def _stack_axis(axis: int) -> int:
    return 2 - axis


def _between(types: np.ndarray, table: np.ndarray, axis: int, lower: Any, upper: Any) -> np.ndarray:
    """Whether the faces along grid axis `axis` between the voxels at `lower`
    and those at `upper` (slices along that axis) conduct."""
    s = _stack_axis(axis)
    before = (slice(None),) * s
    return table[types[(*before, lower)], types[(*before, upper)], axis]  # type: ignore[no-any-return]


def _seam(types: np.ndarray, table: np.ndarray, axis: int) -> np.ndarray:
    """The faces across a periodic cell's seam along axis, last layer to first."""
    return _between(types, table, axis, -1, 0)


def _is_cheap(table: np.ndarray, shape: tuple[int, ...], along: int) -> bool:
    """Whether faces conduct exactly where both voxels are of conducting
    types, along every axis that matters: then labelling the conducting
    voxels joins what the faces join."""
    axes = [a for a in range(3) if shape[_stack_axis(a)] > 1 or a == along]
    conducting = np.asarray(table.any(axis=(1, 2)))
    both = conducting[:, None] & conducting[None, :]
    return bool(np.all(table[:, :, axes] == both[:, :, None]))


def _labels(types: np.ndarray, table: np.ndarray, along: int) -> tuple[np.ndarray, int]:
    """Labels of the parts joined through conducting faces inside the cell,
    numbered from 1, and how many numbers there are; 0 for voxels of types
    with no conducting face at all."""
    conducting = np.asarray(table.any(axis=(1, 2)))
    # At 100^3 labelling takes 9 ms, the graph of conducting faces 108 ms;
    # take() looks the types up in 0.9 ms, indexing in 2.1.
    if _is_cheap(table, types.shape, along):
        if conducting.all():
            # Every face conducts: the box is one part (labelling it took 8 ms at 100^3).
            return np.ones(types.shape, np.int32), 1
        # label() counts every nonzero voxel: where type 0 alone conducts
        # nowhere, the types themselves say which voxels conduct.
        idle_is_zero = not conducting[0] and bool(conducting[1:].all())
        labels, count = ndimage.label(types if idle_is_zero else conducting.take(types))
        return labels, count
    index = np.arange(types.size).reshape(types.shape)
    lower, upper = [], []
    for axis in range(3):
        s = _stack_axis(axis)
        first, rest = (slice(None),) * s + (slice(0, -1),), (slice(None),) * s + (slice(1, None),)
        faces = _between(types, table, axis, slice(0, -1), slice(1, None))
        lower.append(index[first][faces])
        upper.append(index[rest][faces])
    rows, cols = np.concatenate(lower), np.concatenate(upper)
    graph = sparse.coo_matrix((np.ones(rows.size, bool), (rows, cols)), shape=(types.size, types.size))
    count, parts = csgraph.connected_components(graph, directed=False)
    labels = parts.reshape(types.shape) + 1
    labels[~conducting.take(types)] = 0
    return labels, count


def _members(labels: np.ndarray, count: int, chosen: Any) -> np.ndarray:
    """The voxels whose label is one of `chosen`; label 0 never is. A lookup
    by label takes 0.9 ms at 100^3, numpy.isin 4 ms."""
    member = np.zeros(count + 1, bool)
    member[chosen] = True
    member[0] = False
    return member.take(labels)


def _seam_pairs(labels: np.ndarray, seam: np.ndarray, axis: int) -> np.ndarray:
    """Distinct (label in the last layer, label in the first) across a seam's
    conducting faces."""
    s = _stack_axis(axis)
    pairs = np.stack([labels.take(-1, s)[seam], labels.take(0, s)[seam]], axis=1)
    return np.unique(pairs, axis=0)


def _winding(labels: np.ndarray, types: np.ndarray, table: np.ndarray, along: int) -> list[int]:
    """Labels of the parts inside the cell that join, across the periodic
    seams, into a path around the cell along `along`: crossing that axis'
    seam moves one cell on, so such a path reaches a part at two offsets."""
    links: dict[int, list[tuple[int, int]]] = {}
    for axis in range(3):
        step = 1 if axis == along else 0
        for lower, upper in _seam_pairs(labels, _seam(types, table, axis), axis).tolist():
            links.setdefault(lower, []).append((upper, step))
            links.setdefault(upper, []).append((lower, -step))
    offset: dict[int, int] = {}
    winding: list[int] = []
    for start in links:
        if start in offset:
            continue
        offset[start], part, around, todo = 0, [start], False, [start]
        while todo:
            label = todo.pop()
            for other, step in links[label]:
                if other not in offset:
                    offset[other] = offset[label] + step
                    part.append(other)
                    todo.append(other)
                around = around or offset[other] != offset[label] + step
        if around:
            winding += part
    return winding


def _end_labels(
    labels: np.ndarray, types: np.ndarray, table: np.ndarray, along: int, end: int, faces: bool
) -> np.ndarray:
    """Labels held at one end: every voxel of the end layer when its centre is
    held; when the outer face is, those whose own half conducts along the axis."""
    s = _stack_axis(along)
    held: np.ndarray = labels.take(end, s)
    if faces:
        layer = types.take(end, s)
        held = held[table[layer, layer, along]]
    return held


def spanning(types: np.ndarray, table: np.ndarray, along: int, boundary: str) -> np.ndarray:
    """The voxels of parts that reach both ends along grid axis `along` or, in
    a periodic cell, that wind around it along that axis."""
    labels, count = _labels(types, table, along)
    if boundary == "periodic":
        return _members(labels, count, _winding(labels, types, table, along))
    first, last = (_end_labels(labels, types, table, along, end, boundary == "faces") for end in (0, -1))
    return _members(labels, count, np.intersect1d(first, last))
