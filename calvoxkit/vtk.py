"""Grids and arrays as VTK XML image files (.vti) for ParaView and VisIt.

Each field is written as cell data, one element one cell, binary and
uncompressed in the file's appended section. Writing needs the ``vtk`` extra.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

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
    shape = _common_shape(arrays)
    image_type, writer_type, to_vtk = _writer()
    image = image_type()
    nz, ny, nx = shape
    image.SetExtent(0, nx, 0, ny, 0, nz)
    image.SetOrigin(0.0, 0.0, 0.0)
    image.SetSpacing(*(float(length) for length in spacing))
    for name, array in arrays.items():
        # VTK's cell order is x fastest, then y, then z: a C-ordered (z, y, x) array as it lies.
        cells = to_vtk(array.reshape(-1), deep=False)
        cells.SetName(name)
        image.GetCellData().AddArray(cells)
    writer = writer_type()
    writer.SetFileName(os.fspath(path))
    writer.SetInputData(image)
    writer.SetDataModeToAppended()
    writer.EncodeAppendedDataOff()
    writer.SetCompressorTypeToNone()
    # 32-bit block headers cannot describe an array of 4 GiB or more.
    writer.SetHeaderTypeToUInt64()
    # The data go out through a buffer of this size; the default, 32 KiB,
    # makes writing a large grid about 1.4 times slower.
    writer.SetBlockSize(2**20)
    if writer.Write() != 1:
        raise OSError(f"could not write {os.fspath(path)!r}")


def _checked_name(name: str) -> str:
    # VTK puts the name into an XML attribute as it is: these characters would
    # make the file unreadable, or come back changed.
    if not isinstance(name, str) or not name or any(c in '"<&' or ord(c) < 32 or ord(c) == 127 for c in name):
        raise ValueError(f"field name {name!r} cannot be stored: use non-empty text without \", <, & or control codes")
    return name


def _cell_array(name: str, data: ArrayLike) -> np.ndarray:
    array = np.asarray(data)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    if array.dtype.kind not in "iuf":
        raise ValueError(f"field {name!r} holds {array.dtype} data, not integers or reals")
    if array.ndim != 3:
        raise ValueError(f"field {name!r} has shape {array.shape}, not (nz, ny, nx)")
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))


def _common_shape(arrays: Mapping[str, np.ndarray]) -> tuple[int, int, int]:
    shapes = {array.shape for array in arrays.values()}
    if len(shapes) != 1:
        raise ValueError(f"fields must share one shape, got {dict((n, a.shape) for n, a in arrays.items())}")
    return shapes.pop()


def _writer() -> tuple[type[Any], type[Any], Callable[..., Any]]:
    try:
        from vtkmodules.util.numpy_support import numpy_to_vtk
        from vtkmodules.vtkCommonDataModel import vtkImageData
        from vtkmodules.vtkIOXML import vtkXMLImageDataWriter
    except ImportError as error:
        raise ImportError("writing VTK files needs vtk: pip install 'Calvox[vtk]'") from error
    return vtkImageData, vtkXMLImageDataWriter, numpy_to_vtk
