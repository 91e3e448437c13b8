"""Grids and arrays as VTK XML image files (.vti) for ParaView and VisIt.

Each field is written as cell data, one element one cell, binary and
uncompressed in the file's appended section, with 64-bit block headers so that
an array may exceed 4 GiB. The file is written here rather than through VTK's
own writer: that writer makes an extra pass over every array for its range and
measured three times as slow as numpy.save of the same arrays
(benchmarks/bench_vtk.py), while this layout needs no more than the arrays as
they lie in memory. VTK's reader is what the tests read the files back with.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping

from numpy.typing import ArrayLike

from calvoxkit._arrays import arrays
from calvoxkit._grids import Distributed, Grid
from calvoxkit._vtkxml import GRID_FIELDS, field_names, grid_fields, pvti_writer, vti_writer, write_whole

__all__ = ["GRID_FIELDS", "save_vti", "write_pvti", "write_vti"]


def save_vti(
    grid: Grid,
    path: str | os.PathLike[str],
    fields: str | Iterable[str] = ("type", "update", "val"),
) -> None:
    """Write the chosen fields of `grid` to `path`, its element lengths as the spacing.

    A distributed grid is written as DistributedGrid.save_pvti writes it: `path`
    (best named .pvti) the index, each process its layers as a piece beside it.
    """
    if isinstance(grid, Distributed):
        grid.save_pvti(path, fields)
        return
    names = field_names(fields)
    write_vti(path, grid_fields(arrays(grid), names), spacing=grid.element)


def write_vti(
    path: str | os.PathLike[str],
    fields: Mapping[str, ArrayLike],
    spacing: tuple[float, float, float] = (1.0, 1.0, 1.0),
    start: tuple[int, int, int] = (0, 0, 0),
) -> None:
    """Write arrays of one shape (nz, ny, nx) to `path` as cell data named by their keys.

    The image has its origin at 0 and `spacing` (dx, dy, dz), three positive
    lengths, between cell centres; `start` (x, y, z) places the arrays' first
    cell in a larger image, so that the file is a piece of it shown in place.
    Integer, real and boolean arrays are written as they are typed (booleans as
    0/1 bytes); C-ordered arrays in native byte order are not copied. Every
    axis needs at least one cell. The file replaces any earlier one only once
    complete: a failure leaves that as it was.
    """
    write_whole(path, vti_writer(fields, spacing, start))


def write_pvti(
    path: str | os.PathLike[str],
    shape: tuple[int, int, int],
    fields: Mapping[str, str],
    pieces: Iterable[tuple[tuple[int, int, int], tuple[int, int, int], str]],
    spacing: tuple[float, float, float] = (1.0, 1.0, 1.0),
) -> None:
    """Write the index ParaView opens to show .vti pieces as one image of
    `shape` (nz, ny, nx): `fields` maps each cell array's name to its VTK type,
    `pieces` holds each piece's start (x, y, z), shape (nz, ny, nx) and file
    name, relative to the index's folder. Like write_vti, it replaces any
    earlier file only once complete."""
    write_whole(path, pvti_writer(shape, fields, pieces, spacing))
