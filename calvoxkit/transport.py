"""Tortuosity and effective conductivity of a voxel image in one call.

Axes count the image's axes as NumPy does: axis 0 of a (z, y, x) stack is z.
"""

from __future__ import annotations

import math
import operator
import os
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, fields
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from calvoxkit import _percolation, materials
from calvoxkit._arrays import from_arrays
from calvoxkit.images import load_image
from calvoxkit.steady import Boundary, _checked_conductivity

__all__ = ["Conductivity", "ImageSolve", "PercolationWarning", "Tortuosity", "conductivity", "tortuosity"]

Image = Union[npt.ArrayLike, str, os.PathLike[str]]


class PercolationWarning(UserWarning):
    """The conducting part of an image does not join its two ends along the axis."""


@dataclass(frozen=True)
class ImageSolve:
    """The solve along the image's axis that a result comes from.

    ``flow_in`` and ``flow_out`` are the total flows through the first and
    last cut between layers, ``iterations`` and ``residual`` (the relative
    residual reached) the linear solver's, all 0 when nothing percolates;
    ``field`` is the solved values shaped like the image, when they were kept.
    """

    flow_in: float
    flow_out: float
    iterations: int
    residual: float
    field: np.ndarray | None


@dataclass(frozen=True)
class _TortuosityFigures:
    effective_diffusivity: float
    porosity: float
    percolating_porosity: float
    tortuosity: float
    percolating_tortuosity: float


@dataclass(frozen=True)
class _ConductivityFigures:
    k_eff: float
    tensor: np.ndarray | None


# A dataclass takes its bases' fields from the last base to the first: each
# result's own figures come first, then the solve's, in its repr and fields.
@dataclass(frozen=True)
class Tortuosity(ImageSolve, _TortuosityFigures):
    """Transport through one phase of an image along one axis.

    ``effective_diffusivity`` is D_eff / D of the phase with the flux taken
    over the whole cross-section; ``porosity`` the phase's volume fraction and
    ``percolating_porosity`` that of its part joined to both ends along the
    axis; ``tortuosity`` and ``percolating_tortuosity`` those fractions over
    D_eff (inf when nothing percolates). ``field`` is the solved
    concentration; the other fields are those of ``ImageSolve``.
    """


@dataclass(frozen=True)
class Conductivity(ImageSolve, _ConductivityFigures):
    """The apparent conductivity of a multi-phase image along one axis.

    ``tensor`` is the full tensor in the image's axis order when the boundary
    is periodic, else None; the other fields are those of ``ImageSolve``, for
    the solve along ``axis``.
    """


# The solve's method, tol and progress, as the caller gave them.
_Options = tuple[str, float, bool]


@dataclass(frozen=True)
class _Along(ImageSolve):
    """One solve along an image axis: the tensor's column in image order, and
    the fraction of the image in parts that percolate."""

    column: np.ndarray
    percolating: float


def _solve_fields(solve: ImageSolve) -> dict[str, Any]:
    return {f.name: getattr(solve, f.name) for f in fields(ImageSolve)}


def _image(image: Image, kinds: str, what: str) -> np.ndarray:
    array = load_image(image) if isinstance(image, (str, os.PathLike)) else np.asarray(image)
    if array.ndim not in (2, 3):
        raise ValueError(f"the image must have 2 or 3 dimensions, got {array.ndim}")
    if array.dtype.kind not in kinds:
        raise TypeError(f"the image must hold {what}, got {array.dtype}")
    return array


def _image_axis(axis: int, ndim: int) -> int:
    if isinstance(axis, bool) or not isinstance(axis, int) or not -ndim <= axis < ndim:
        raise ValueError(f"axis counts the image's axes as NumPy does (0 … {ndim - 1}), got {axis!r}")
    return axis % ndim


def _as_stack(array: np.ndarray) -> np.ndarray:
    return array.reshape((1,) * (3 - array.ndim) + array.shape)


def _solve_along(
    grid: Any,
    types: np.ndarray,
    shape: tuple[int, ...],
    axis: int,
    boundary: Boundary,
    keep_field: bool,
    options: _Options,
) -> _Along:
    """Solves along image axis `axis` unless nothing percolates; `types` is
    the grid's (z, y, x) stack of types."""
    ndim = len(shape)
    along = ndim - 1 - axis  # the grid's axis
    spans = _percolation.spanning(types, _percolation.joins(grid), along, boundary)
    joined = np.count_nonzero(spans)
    if not joined:
        warnings.warn(
            f"nothing conducts from one end of the image to the other along axis {axis}",
            PercolationWarning,
            stacklevel=3,
        )
        return _Along(0.0, 0.0, 0, 0.0, None, column=np.zeros(ndim), percolating=0.0)
    method, tol, progress = options
    result = _checked_conductivity(grid, along, boundary, method, tol, progress, keep_field)
    column = result.tensor[[ndim - 1 - a for a in range(ndim)], along]
    field = None if result.field is None else result.field.reshape(shape)
    return _Along(
        float(result.flow_in[along]),
        float(result.flow_out[along]),
        result.iterations[along],
        result.residuals[along],
        field,
        column=column,
        percolating=float(joined / spans.size),
    )


def _check_length(shape: tuple[int, ...], axis: int, boundary: Boundary) -> None:
    if boundary == "centres" and shape[axis] < 2:
        raise ValueError(f'boundary "centres" needs at least 2 layers along axis {axis}, the image has {shape[axis]}')


def tortuosity(
    image: Image,
    *,
    phase: int = 1,
    axis: int = 0,
    boundary: Boundary = "centres",
    progress: bool = False,
    keep_field: bool = False,
    method: str = "auto",
    tol: float = 1e-10,
) -> Tortuosity:
    """The tortuosity of the voxels equal to ``phase`` in a 2-D or 3-D bool or
    integer image (or a file ``load_image`` reads), along the image's ``axis``.

    ``boundary``, ``method``, ``tol`` and ``progress`` are those of
    ``effective_conductivity``. A phase that does not join the two ends gives
    D_eff 0, tortuosity inf and a PercolationWarning.
    """
    array = _image(image, "biu", "bools or integers")
    axis = _image_axis(axis, array.ndim)
    _check_length(array.shape, axis, boundary)
    pores = _as_stack(array == phase)
    grid = from_arrays(pores.view(np.uint8), 2, conductivity=[0.0, 1.0])
    options = (method, tol, progress)
    solved = _solve_along(grid, pores.view(np.uint8), array.shape, axis, boundary, keep_field, options)
    d_eff = float(solved.column[axis])
    porosity = float(np.count_nonzero(pores) / pores.size)

    def over_d(fraction: float) -> float:
        return fraction / d_eff if d_eff > 0 else math.inf

    return Tortuosity(
        effective_diffusivity=d_eff,
        porosity=porosity,
        percolating_porosity=solved.percolating,
        tortuosity=over_d(porosity),
        percolating_tortuosity=over_d(solved.percolating),
        **_solve_fields(solved),
    )


def _in_grid_order(conductivity: materials.ConductivityMap, ndim: int) -> dict[int, Any]:
    """Per-axis values given in the image's axis order, as (kx, ky, kz)."""
    items = conductivity.items() if isinstance(conductivity, Mapping) else enumerate(conductivity)
    ordered: dict[int, Any] = {}
    for t, value in items:
        k = np.asarray(value, dtype=float)
        if k.ndim == 0:
            ordered[t] = value
        elif k.shape == (ndim,):
            ordered[t] = tuple(k[::-1]) + (0.0,) * (3 - ndim)
        else:
            raise ValueError(f"the conductivity of type {t} must be one number or one per image axis, got {value!r}")
    return ordered


def conductivity(
    image: Image,
    conductivity: materials.ConductivityMap,
    *,
    axis: int = 0,
    boundary: Boundary = "centres",
    contact: materials.ContactMap | None = None,
    progress: bool = False,
    keep_field: bool = False,
    method: str = "auto",
    tol: float = 1e-10,
) -> Conductivity:
    """The apparent conductivity along the image's ``axis`` of an integer image
    (or a file ``load_image`` reads) whose values are material types.

    ``conductivity`` maps every type to k, or to one k per image axis in the
    image's axis order; ``contact`` maps pairs of types to contact
    conductances (see ``set_conductivity``). ``boundary="periodic"`` also
    gives the full tensor. The other keywords are those of ``tortuosity``.
    """
    array = _image(image, "iu", "integers")
    axis = _image_axis(axis, array.ndim)
    _check_length(array.shape, axis, boundary)
    ordered = _in_grid_order(conductivity, array.ndim)
    ntype = max(map(operator.index, ordered)) + 1 if ordered else 0
    physics = materials.check(ordered, contact, ntype)
    types = _as_stack(array)
    grid = from_arrays(types, ntype)
    materials.apply(grid, physics)
    options = (method, tol, progress)
    axes = range(array.ndim) if boundary == "periodic" else [axis]
    solved = {a: _solve_along(grid, types, array.shape, a, boundary, keep_field and a == axis, options) for a in axes}
    main = solved[axis]
    tensor = np.stack([solved[a].column for a in axes], axis=1) if boundary == "periodic" else None
    return Conductivity(k_eff=float(main.column[axis]), tensor=tensor, **_solve_fields(main))
