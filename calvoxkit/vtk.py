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
import stat
import sys
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from calvoxkit._arrays import arrays

if TYPE_CHECKING:
    import Calvox

__all__ = ["GRID_FIELDS", "save_vti", "write_vti"]

# `local` holds one coefficient per axis; it is written as the scalar arrays
# local_x, local_y and local_z, which keeps every array a view of the grid.
GRID_FIELDS = ("type", "update", "val", "local")


def save_vti(
    grid: Calvox.new | Calvox.read | Calvox.copy | Calvox.clone,
    path: str | os.PathLike[str],
    fields: str | Iterable[str] = ("type", "update", "val"),
) -> None:
    """Write the chosen fields of `grid` to `path`, its element lengths as the spacing."""
    names = (fields,) if isinstance(fields, str) else tuple(fields)
    unknown = [name for name in names if name not in GRID_FIELDS]
    if unknown:
        raise ValueError(f"unknown fields {unknown}; choose from {list(GRID_FIELDS)}")
    views = arrays(grid)
    chosen: dict[str, np.ndarray] = {}
    for name in names:
        if name != "local":
            chosen[name] = getattr(views, name)
        elif views.local is None:
            raise ValueError("the grid has no local coefficients to write")
        else:
            chosen.update(zip(("local_x", "local_y", "local_z"), views.local))
    write_vti(path, chosen, spacing=grid.element)


def write_vti(
    path: str | os.PathLike[str],
    fields: Mapping[str, ArrayLike],
    spacing: tuple[float, float, float] = (1.0, 1.0, 1.0),
) -> None:
    """Write arrays of one shape (nz, ny, nx) to `path` as cell data named by their keys.

    The image has its origin at 0 and `spacing` (dx, dy, dz) between cell
    centres. Integer, real and boolean arrays are written as they are typed
    (booleans as 0/1 bytes); C-ordered arrays in native byte order are not
    copied.
    """
    arrays = {_checked_name(name): _cell_array(name, data) for name, data in fields.items()}
    if not arrays:
        raise ValueError("no fields to write")
    nz, ny, nx = _common_shape(arrays)
    extent = f"0 {nx} 0 {ny} 0 {nz}"
    # repr gives the shortest text that reads back as the very same double.
    spacing_text = " ".join(repr(float(length)) for length in spacing)
    offset = 0
    entries = []
    for name, array in arrays.items():
        entries.append(
            f'        <DataArray type="{_VTK_TYPES[array.dtype.str[1:]]}" Name="{name}" '
            f'format="appended" offset="{offset}"/>\n'
        )
        offset += _HEADER_BYTES + array.nbytes
    order = "LittleEndian" if sys.byteorder == "little" else "BigEndian"
    head = (
        '<?xml version="1.0"?>\n'
        f'<VTKFile type="ImageData" version="1.0" byte_order="{order}" header_type="UInt64">\n'
        f'  <ImageData WholeExtent="{extent}" Origin="0 0 0" Spacing="{spacing_text}">\n'
        f'    <Piece Extent="{extent}">\n'
        "      <CellData>\n" + "".join(entries) + "      </CellData>\n"
        "    </Piece>\n"
        "  </ImageData>\n"
        '  <AppendedData encoding="raw">\n'
        "   _"
    )
    file = open(path, "wb")
    regular = stat.S_ISREG(os.fstat(file.fileno()).st_mode)
    try:
        with file:
            file.write(head.encode())
            for array in arrays.values():
                file.write(np.uint64(array.nbytes).tobytes())
                # C-ordered (z, y, x) is VTK's cell order, x fastest: written as it lies.
                file.write(array.data.cast("B"))
            file.write(b"\n  </AppendedData>\n</VTKFile>\n")
    except BaseException:
        # A half-written file would read as a broken image: leave none (but a
        # device written to stays where it is).
        if regular:
            os.remove(path)
        raise


# Each array in the appended section opens with its length in bytes.
_HEADER_BYTES = 8

_VTK_TYPES = {
    "i1": "Int8", "u1": "UInt8", "i2": "Int16", "u2": "UInt16", "i4": "Int32", "u4": "UInt32",
    "i8": "Int64", "u8": "UInt64", "f4": "Float32", "f8": "Float64",
}


def _checked_name(name: str) -> str:
    # The name goes into an XML attribute as it is: these characters would
    # make the file unreadable, or come back changed.
    if not isinstance(name, str) or not name or any(c in '"<&' or ord(c) < 32 or ord(c) == 127 for c in name):
        raise ValueError(f"field name {name!r} cannot be stored: use non-empty text without \", <, & or control codes")
    return name


def _cell_array(name: str, data: ArrayLike) -> np.ndarray:
    array = np.asarray(data)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    if array.dtype.str[1:] not in _VTK_TYPES:
        raise ValueError(f"field {name!r} holds {array.dtype} data, not integers or reals VTK can store")
    if array.ndim != 3:
        raise ValueError(f"field {name!r} has shape {array.shape}, not (nz, ny, nx)")
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))


def _common_shape(arrays: Mapping[str, np.ndarray]) -> tuple[int, int, int]:
    shapes = {array.shape for array in arrays.values()}
    if len(shapes) != 1:
        raise ValueError(f"fields must share one shape, got {dict((n, a.shape) for n, a in arrays.items())}")
    return shapes.pop()
