"""Zero-copy NumPy views of a grid, grids built from arrays, and face measures."""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

import Calvox
from calvoxkit import _native, materials
from calvoxkit._axes import GridAxis, by_number
from calvoxkit._grids import TYPE_LIMIT, Distributed, Grid

_UPDATE_RANGE = (-(1 << 15), (1 << 15) - 1)


@dataclass(frozen=True)
class GridArrays:
    """Views of one grid's arrays, shaped (nz, ny, nx) with x fastest.

    Writing to a view writes the grid. Each view keeps the grid alive.
    """

    type: npt.NDArray[np.int16]
    update: npt.NDArray[np.int16]
    val: npt.NDArray[np.float64]
    local: npt.NDArray[np.float64] | None
    """cx, cy, cz stacked, shape (3, nz, ny, nx); None unless the grid is in
    local-coefficient mode."""


def arrays(grid: Grid) -> GridArrays:
    """Views of the grid's type, update, val and local coefficients, in O(1);
    of a distributed grid, those of this process's own layers."""
    if isinstance(grid, Distributed):
        return grid.arrays()
    type_, update, val, local = _native.fields(grid)
    return GridArrays(
        np.asarray(type_), np.asarray(update), np.asarray(val), None if local is None else np.asarray(local)
    )


def face_flow(grid: Grid, axis: GridAxis, layer: int) -> float:
    """Total heat flow through the plane between `layer` and `layer + 1` along
    `axis` (0, 1, 2 or "x", "y", "z"), positive towards +axis.

    Each face contributes its conductance (as `solve` uses it) times the value
    difference across it, times the face's area: the product of the other two
    element lengths. `layer = n - 1` is the seam to layer 0, which carries flow
    when either boundary kind of the axis is periodic and gives 0.0 when both
    are insulated. In a steady state with no sources the flow is the same
    through every plane, so k_eff = flow * length / (area * difference).
    A distributed grid gives the whole grid's flow on every process.
    """
    if isinstance(grid, Distributed):
        return grid.face_flow(axis, layer)
    return float(_native.face_flow(grid, by_number(axis), layer))


def stable_dt(grid: Grid) -> float:
    """The largest explicit step that keeps `solve` bounded on this grid.

    For each updated element, dt <= rhoc / sum(face conductance / element
    length) over its faces: up to that step every new value is a weighted mean
    of old values with no negative weight, so no value leaves the range the
    values had. inf when no updated element has a conducting face. ValueError
    when a conductance or rhoc is negative or NaN, or a type lies outside the
    tables. A distributed grid gives the whole grid's step on every process.
    """
    if isinstance(grid, Distributed):
        return grid.stable_dt()
    return float(_native.stable_dt(grid))


def _as_array(name: str, value: Any, kinds: str, what: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in kinds:
        raise TypeError(f"{name} must hold {what}, got {array.dtype!r}")
    return array


def _check_shape(name: str, array: np.ndarray, shape: tuple[int, ...]) -> None:
    if array.shape != shape:
        raise ValueError(f"{name} has shape {array.shape}, expected {shape} to match type")


def _first_outside(array: np.ndarray, first_layer: int, low: int, high: int) -> str:
    """The first value outside low … high and its position, as (x, y, z), z
    counted from first_layer."""
    first = int(np.flatnonzero((array < low) | (array > high))[0])
    z, y, x = np.unravel_index(first, array.shape)
    return f"{array.reshape(-1)[first]} at (x, y, z) = ({x}, {y}, {z + first_layer})"


def _check_range(name: str, array: np.ndarray, first_layer: int, low: int, high: int, what: str) -> None:
    """Refuses values outside low … high, naming the first one as (x, y, z),
    z counted from first_layer."""
    if array.size == 0 or (low <= array.min() and array.max() <= high):
        return
    raise ValueError(f"{name} {_first_outside(array, first_layer, low, high)} is outside {low} … {high}{what}")


_RELABEL = "relabel the values as 0 … n-1: numpy.unique(image, return_inverse=True)[1].reshape(image.shape)"


def _check_type_numbers(types: np.ndarray, first_layer: int) -> None:
    """Refuses numbers no grid can hold, saying why and what to do: an
    image's grey values or labels are rarely 0 … n-1 already."""
    if types.size == 0:
        return
    if types.min() < 0:
        raise ValueError(
            f"type {_first_outside(types, first_layer, 0, TYPE_LIMIT - 1)} is negative: types are "
            f"numbered from 0; {_RELABEL}"
        )
    if types.max() >= TYPE_LIMIT:
        raise ValueError(
            f"type {_first_outside(types, first_layer, 0, TYPE_LIMIT - 1)} does not fit: types are "
            f"16-bit signed, 0 … {TYPE_LIMIT - 1}; {_RELABEL}"
        )


def as_numbers(array: np.ndarray) -> np.ndarray:
    """A bool image as 0/1 bytes, without a copy; any other array as it is."""
    return array.view(np.uint8) if array.dtype == np.bool_ else array


def type_array(value: Any) -> np.ndarray:
    """Types as an array, refused (TypeError) unless they are integers."""
    return _as_array("type", value, "iu", "integers")


def check_types(types: np.ndarray, first_layer: int, ntype: int) -> None:
    """Refuses types outside the tables of ntype types (and the 16 bits that
    store them), naming the first as (x, y, z), z counted from first_layer."""
    _check_type_numbers(types, first_layer)
    _check_range("type", types, first_layer, 0, ntype - 1, f" (ntype {ntype})")


def stack_of_types(type: npt.ArrayLike) -> np.ndarray:
    """from_arrays' types as a (nz, ny, nx) array, checked before any pass over them."""
    types = type_array(type)
    if types.ndim != 3:
        raise ValueError(f"type must have 3 dimensions (nz, ny, nx), got {types.ndim}")
    nz, ny, nx = types.shape
    _native.check_size(nx, ny, nz, 0)
    return types


def highest_type(types: np.ndarray, first_layer: int) -> int | None:
    """The largest of types that a grid can hold (None when there are none),
    refusing any other, named as (x, y, z), z counted from first_layer."""
    _check_type_numbers(types, first_layer)
    return int(types.max()) if types.size else None


@dataclass(frozen=True)
class GridSource:
    """The arrays of a new grid, checked; values checked in layers z0 … z1-1."""

    type: np.ndarray
    ntype: int
    val: np.ndarray | None
    update: np.ndarray | None
    local: np.ndarray | None
    z0: int
    z1: int

    def copy_into(self, views: GridArrays) -> None:
        """Writes the checked layers into views of as many layers."""
        layers = slice(self.z0, self.z1)
        # Kinds and ranges are checked: the casts cut no integer, and reals
        # become the nearest double.
        np.copyto(views.type, self.type[layers], casting="unsafe")
        if self.val is not None:
            np.copyto(views.val, self.val[layers], casting="unsafe")
        if self.update is not None:
            np.copyto(views.update, self.update[layers], casting="unsafe")
        if self.local is not None and views.local is not None:
            np.copyto(views.local, self.local[:, layers], casting="unsafe")


def grid_source(
    type: npt.ArrayLike,
    ntype: int | None,
    val: npt.ArrayLike | None,
    update: npt.ArrayLike | None,
    local: npt.ArrayLike | None,
    layers: Callable[[int], tuple[int, int]] = lambda nz: (0, nz),
) -> GridSource:
    """from_arrays' arguments checked, the values in the layers layers(nz)
    only (positions named as in the whole arrays); a grid made of the result
    takes no value it would change."""
    types = stack_of_types(type)
    nz, ny, nx = types.shape
    z0, z1 = layers(nz)
    if ntype is None:
        highest = highest_type(types, 0)
        ntype = 1 if highest is None else highest + 1
    ntype = operator.index(ntype)
    _native.check_size(nx, ny, nz, ntype)
    check_types(types[z0:z1], z0, ntype)

    values = updates = coefs = None
    if val is not None:
        values = _as_array("val", val, "iuf", "real numbers")
        _check_shape("val", values, types.shape)
    if update is not None:
        updates = _as_array("update", update, "iub", "integers or bools")
        _check_shape("update", updates, types.shape)
        if updates.dtype.kind != "b":
            _check_range("update", updates[z0:z1], z0, *_UPDATE_RANGE, "")
    if local is not None:
        coefs = _as_array("local", local, "iuf", "real numbers")
        _check_shape("local", coefs, (3, *types.shape))
    return GridSource(types, ntype, values, updates, coefs, z0, z1)


def from_arrays(
    type: npt.ArrayLike,
    ntype: int | None = None,
    *,
    val: npt.ArrayLike | None = None,
    update: npt.ArrayLike | None = None,
    local: npt.ArrayLike | None = None,
    element: tuple[float, float, float] = (1.0, 1.0, 1.0),
    conductivity: materials.ConductivityMap | None = None,
    contact: materials.ContactMap | None = None,
) -> Any:
    """A new grid (made by ``Calvox.new``) filled from arrays of shape (nz, ny, nx).

    `type` holds integers (not bool) in 0 … ntype-1; `ntype` defaults to
    type.max() + 1 (1 for an empty grid). `update` takes integers or bools,
    `val` real numbers. `local`, shape (3, nz, ny, nx), holds cx, cy, cz and
    makes a local-coefficient grid. `conductivity` and `contact` set the face
    conductances as ``set_conductivity`` does (in local-coefficient mode they
    replace `local`). Every argument is checked before the grid is made: a
    refused call allocates no grid.
    """
    source = grid_source(type, ntype, val, update, local)
    lengths = tuple(float(e) for e in element)
    if len(lengths) != 3:
        raise ValueError(f"element must hold 3 lengths (ex, ey, ez), got {len(lengths)}")
    if contact is not None and conductivity is None:
        raise ValueError("contact needs conductivity")
    physics = None if conductivity is None else materials.check(conductivity, contact, source.ntype)
    nz, ny, nx = source.type.shape
    grid = Calvox.new(nx, ny, nz, source.ntype, int(source.local is not None))
    grid.element = lengths
    source.copy_into(arrays(grid))
    if physics is not None:
        materials.apply(grid, physics)
    return grid
