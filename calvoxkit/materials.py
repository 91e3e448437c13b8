"""Face conductances of a grid from per-material conductivities and contacts."""

from __future__ import annotations

import itertools
import math
import operator
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, SupportsFloat, SupportsIndex, Union

import numpy as np

import Calvox
from calvoxkit import _native
from calvoxkit._grids import Grid

_Value = Union[SupportsFloat, Sequence[SupportsFloat]]
ConductivityMap = Union[Mapping[int, _Value], Sequence[_Value]]
"""k per type: a dict, or a sequence indexed by type; each k is one number or
a per-axis triple (kx, ky, kz)."""
ContactMap = Mapping[tuple[int, int], SupportsFloat]
"""A contact conductance per pair of types, in either order."""


@dataclass(frozen=True)
class Materials:
    """Checked conductivities: k[type, axis] and the contacts, both orders."""

    k: np.ndarray
    contact: dict[tuple[int, int], float]


def _type_number(value: SupportsIndex, ntype: int) -> int:
    number = operator.index(value)
    if not 0 <= number < ntype:
        raise ValueError(f"type {number} is outside 0 … {ntype - 1} (ntype {ntype})")
    return number


def _finite(what: str, value: Any) -> np.ndarray:
    array = np.asarray(value, dtype=float)
    if not (np.all(np.isfinite(array)) and np.all(array >= 0.0)):
        raise ValueError(f"{what} must be finite and not negative, got {value!r}")
    return array


def _per_axis(t: int, value: _Value) -> np.ndarray:
    k = _finite(f"the conductivity of type {t}", value)
    if k.shape not in ((), (3,)):
        raise ValueError(f"the conductivity of type {t} must be one number or (kx, ky, kz), got {value!r}")
    return np.broadcast_to(k, (3,))


def check(conductivity: ConductivityMap, contact: ContactMap | None, ntype: int) -> Materials:
    """Refuses type numbers outside 0 … ntype-1 (each on its own), types left
    out, and negative or non-finite values."""
    if isinstance(conductivity, Mapping):
        given = {_type_number(t, ntype): value for t, value in conductivity.items()}
        missing = sorted(set(range(ntype)) - set(given))
        if missing:
            raise ValueError(f"no conductivity for type {', '.join(map(str, missing))} (ntype {ntype})")
    else:
        if len(conductivity) != ntype:
            raise ValueError(f"conductivity holds {len(conductivity)} values, expected one per type (ntype {ntype})")
        given = dict(enumerate(conductivity))
    k = np.array([_per_axis(t, given[t]) for t in range(ntype)]).reshape(ntype, 3)
    pairs: dict[tuple[int, int], float] = {}
    for (i, j), h in (contact or {}).items():
        pair = (_type_number(i, ntype), _type_number(j, ntype))
        value = float(_finite(f"the contact conductance of types {pair}", h))
        if pairs.get(pair, value) != value:
            raise ValueError(f"types {pair} are given two contact conductances")
        pairs[pair] = pairs[pair[::-1]] = value
    return Materials(k, pairs)


def _harmonic(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where((a > 0) & (b > 0), 2 * a * b / (a + b), 0.0)


def _in_series(e: tuple[float, float, float], a: np.ndarray, b: np.ndarray, h: float) -> np.ndarray:
    """Half an element of each side and the contact between them."""
    if h == 0:
        return np.zeros(3)
    with np.errstate(divide="ignore"):
        resistance = np.array(e) / (2 * a) + 1 / h + np.array(e) / (2 * b)
    return np.where((a > 0) & (b > 0), 1 / resistance, 0.0)


def apply(grid: Grid, materials: Materials) -> None:
    """Writes every pair of the tables, and in local-coefficient mode the
    elements' conductances from them."""
    k, e = materials.k, grid.element
    for i, j in itertools.product(range(len(k)), repeat=2):
        h = materials.contact.get((i, j))
        if h is None:
            grid.set_inter_coef3((Calvox.InterCond,) * 3, tuple(_harmonic(k[i], k[j])), i, j)
        else:
            grid.set_inter_coef3((Calvox.InterTrans,) * 3, tuple(_in_series(e, k[i], k[j], h)), i, j)
    if grid.local_coef:
        grid.ref_local_coef()


def set_conductivity(grid: Grid, conductivity: ConductivityMap, *, contact: ContactMap | None = None) -> None:
    """Set the face conductances of ``grid`` from a conductivity per type.

    ``conductivity`` maps every type 0 … ntype-1 to k, or to (kx, ky, kz) per
    axis, as a dict or a sequence indexed by type. A face inside type i
    conducts with k_i, a face between types i and j with the harmonic mean
    2·k_i·k_j / (k_i + k_j), per axis, and not at all where either k is 0.
    ``contact`` maps a pair of types (either order) to a contact conductance h
    between them, in series with the two half elements:
    1 / (e/(2·k_i) + 1/h + e/(2·k_j)), e the element length along the face's
    axis, so the element lengths are to be set first. A grid in
    local-coefficient mode gets its elements' conductances from the same rule.
    Refuses, changing nothing, type numbers outside 0 … ntype-1, a type left
    out, and negative or non-finite values.
    """
    apply(grid, check(conductivity, contact, grid.ntype))


def has_conductance(grid: Any) -> bool:
    """Whether any face conductance of the grid can be nonzero."""
    local = _native.fields(grid)[3]
    if local is not None:
        return bool(np.any(np.asarray(local)))
    pairs = itertools.product(range(grid.ntype), repeat=2)
    return any(math.fsum(map(abs, grid.get_coef(i, j))) > 0 for i, j in pairs)
