"""The VTK XML image files calvoxkit writes (.vti pieces and their .pvti
index), each checked in full before a file is opened and stored beside its
target until complete."""

from __future__ import annotations

import math
import operator
import os
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import BinaryIO
from xml.sax.saxutils import quoteattr

import numpy as np
from numpy.typing import ArrayLike

from calvoxkit._arrays import GridArrays
from calvoxkit._files import Replacement

# `local` holds one coefficient per axis; it is written as the scalar arrays
# local_x, local_y and local_z, which keeps every array a view of the grid.
GRID_FIELDS = ("type", "update", "val", "local")


def field_names(fields: str | Iterable[str]) -> tuple[str, ...]:
    names = (fields,) if isinstance(fields, str) else tuple(fields)
    unknown = [name for name in names if name not in GRID_FIELDS]
    if unknown:
        raise ValueError(f"unknown fields {unknown}; choose from {list(GRID_FIELDS)}")
    return names


def grid_fields(views: GridArrays, names: tuple[str, ...]) -> dict[str, np.ndarray]:
    """The views of the chosen fields by the names they are written under."""
    chosen: dict[str, np.ndarray] = {}
    for name in names:
        if name != "local":
            chosen[name] = getattr(views, name)
        elif views.local is None:
            raise ValueError("the grid has no local coefficients to write")
        else:
            chosen.update(zip(("local_x", "local_y", "local_z"), views.local))
    return chosen


def vti_writer(
    fields: Mapping[str, ArrayLike], spacing: tuple[float, float, float], start: tuple[int, int, int]
) -> Callable[[BinaryIO], None]:
    """What write_vti writes, every argument checked before any file is opened."""
    arrays = {_checked_name(name): _cell_array(name, data) for name, data in fields.items()}
    if not arrays:
        raise ValueError("no fields to write")
    extent = _extent(start, _common_shape(arrays))
    offset = 0
    entries = []
    for name, array in arrays.items():
        entries.append(
            "        " + _element("DataArray", type=vtk_type(array), Name=name, format="appended", offset=offset) + "\n"
        )
        offset += _HEADER_BYTES + array.nbytes
    head = (
        _file_head("ImageData")
        + "  "
        + _element("ImageData", WholeExtent=extent, Origin="0 0 0", Spacing=_spacing_text(spacing), empty=False)
        + "\n    "
        + _element("Piece", Extent=extent, empty=False)
        + "\n"
        "      <CellData>\n" + "".join(entries) + "      </CellData>\n"
        "    </Piece>\n"
        "  </ImageData>\n"
        '  <AppendedData encoding="raw">\n'
        "   _"
    ).encode()

    def write(file: BinaryIO) -> None:
        file.write(head)
        for array in arrays.values():
            file.write(np.uint64(array.nbytes).tobytes())
            # C-ordered (z, y, x) is VTK's cell order, x fastest: written as it lies.
            file.write(array.data.cast("B"))
        file.write(b"\n  </AppendedData>\n</VTKFile>\n")

    return write


def pvti_writer(
    shape: tuple[int, int, int],
    fields: Mapping[str, str],
    pieces: Iterable[tuple[tuple[int, int, int], tuple[int, int, int], str]],
    spacing: tuple[float, float, float],
) -> Callable[[BinaryIO], None]:
    """What write_pvti writes, every argument checked before any file is opened."""
    arrays = "".join(
        "      " + _element("PDataArray", type=_checked_kind(kind), Name=_checked_name(name)) + "\n"
        for name, kind in fields.items()
    )
    sources = "".join(
        "    " + _element("Piece", Extent=_extent(start, piece), Source=_checked_source(source)) + "\n"
        for start, piece, source in pieces
    )
    text = (
        _file_head("PImageData")
        + "  "
        + _element(
            "PImageData",
            WholeExtent=_extent((0, 0, 0), shape),
            GhostLevel=0,
            Origin="0 0 0",
            Spacing=_spacing_text(spacing),
            empty=False,
        )
        + "\n    <PCellData>\n"
        + arrays
        + "    </PCellData>\n"
        + sources
        + "  </PImageData>\n</VTKFile>\n"
    ).encode()

    def write(file: BinaryIO) -> None:
        file.write(text)

    return write


def vtk_type(array: np.ndarray) -> str:
    """The VTK name of the type an array is written as."""
    return _VTK_TYPES[array.dtype.str[1:]]


def _element(tag: str, empty: bool = True, **attributes: object) -> str:
    """An XML start tag (an empty element unless `empty` is false), every
    attribute value escaped."""
    text = "".join(f" {name}={quoteattr(str(value))}" for name, value in attributes.items())
    return f"<{tag}{text}{'/' if empty else ''}>"


def _file_head(kind: str) -> str:
    order = "LittleEndian" if sys.byteorder == "little" else "BigEndian"
    return (
        '<?xml version="1.0"?>\n'
        + _element("VTKFile", type=kind, version="1.0", byte_order=order, header_type="UInt64", empty=False)
        + "\n"
    )


def _extent(start: tuple[int, int, int], shape: tuple[int, int, int]) -> str:
    """The extent, in points, of cells of shape (nz, ny, nx) from start (x, y, z)."""
    (x, y, z) = (operator.index(i) for i in start)
    (nz, ny, nx) = (operator.index(n) for n in shape)
    # An axis without cells would have one point, which VTK takes for one cell.
    if min(nz, ny, nx) < 1:
        raise ValueError(f"an image of shape {(nz, ny, nx)} has an axis without cells, which VTK cannot store")
    return f"{x} {x + nx} {y} {y + ny} {z} {z + nz}"


def _spacing_text(spacing: tuple[float, float, float]) -> str:
    lengths = tuple(float(length) for length in spacing)
    if len(lengths) != 3 or not all(0.0 < length < math.inf for length in lengths):
        raise ValueError(f"spacing {spacing!r} is not three positive finite lengths")
    # repr gives the shortest text that reads back as the very same double.
    return " ".join(repr(length) for length in lengths)


def write_whole(path: str | os.PathLike[str], write: Callable[[BinaryIO], object]) -> None:
    written(path, write).commit()


def written(path: str | os.PathLike[str], write: Callable[[BinaryIO], object]) -> Replacement:
    """The text write() gives, stored and ready to replace `path`: discarded
    unless committed."""
    replacement = Replacement(path)
    try:
        write(replacement.file)
        replacement.close()
    except BaseException:
        replacement.discard()
        raise
    return replacement


# Each array in the appended section opens with its length in bytes.
_HEADER_BYTES = 8


_VTK_TYPES = {
    "i1": "Int8",
    "u1": "UInt8",
    "i2": "Int16",
    "u2": "UInt16",
    "i4": "Int32",
    "u4": "UInt32",
    "i8": "Int64",
    "u8": "UInt64",
    "f4": "Float32",
    "f8": "Float64",
}


def _checked_name(name: str) -> str:
    # VTK's XML reader drops an array whose name holds a character XML does not
    # allow (a control code, a lone surrogate, U+FFFE, U+FFFF), and attribute
    # reading turns tabs and line breaks into spaces.
    if not isinstance(name, str) or not name or any(not _xml_text_char(c) for c in name):
        raise ValueError(
            f"field name {name!r} cannot be stored: use non-empty text without control codes, "
            "lone surrogates or the non-characters U+FFFE and U+FFFF"
        )
    return name


def _xml_text_char(c: str) -> bool:
    code = ord(c)
    return 0x20 <= code < 0xD800 or 0xE000 <= code < 0xFFFE or code >= 0x10000


def _checked_kind(kind: str) -> str:
    if kind not in _VTK_TYPES.values():
        raise ValueError(f"{kind!r} is not one of the VTK types {sorted(_VTK_TYPES.values())}")
    return kind


def _checked_source(source: str) -> str:
    if not isinstance(source, str) or not source or any(not _xml_text_char(c) for c in source):
        raise ValueError(f"piece file name {source!r} cannot be stored in the index")
    return source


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
