"""Material maps and initial values from image files.

`load_image` reads a 3-D stack, indexed (z, y, x), from a multi-page TIFF or a
``.npy`` file. TIFF support needs the ``images`` extra (tifffile).
"""

from __future__ import annotations

import os
from typing import BinaryIO

import numpy as np

from calvoxkit._arrays import as_numbers
from calvoxkit._files import open_data_file

__all__ = ["load_image"]

# Files above this size are mapped rather than read, so that a stack larger
# than memory can still be sampled or copied into a grid piece by piece.
MMAP_THRESHOLD = 64 * 2**20

_NPY_MAGIC = b"\x93NUMPY"
_TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")


def load_image(path: str | os.PathLike[str]) -> np.ndarray:
    """Return the 3-D stack in `path` as an integer or float array (z, y, x).

    The format is told by the file's first bytes, not its name. A ``.npy``
    file above 64 MiB in C order is memory-mapped copy-on-write: changes to
    the array never reach the file. A boolean image is returned as uint8 0/1.
    Only a regular file or a device is read: anything else (a FIFO, a socket)
    is refused at once with OSError.
    """
    # One open serves every read, so that what was checked is what is read.
    with open_data_file(path) as file:
        magic = file.read(8)
        file.seek(0)
        if magic.startswith(_NPY_MAGIC):
            return _load_npy(path, file)
        if magic[:4] in _TIFF_MAGICS:
            return _load_tiff(path, file)
    raise ValueError(f"{os.fspath(path)!r} is neither a TIFF nor a .npy file")


def _load_npy(path: str | os.PathLike[str], file: BinaryIO) -> np.ndarray:
    version = np.lib.format.read_magic(file)
    read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
    shape, fortran_order, dtype = read_header(file)
    _check(path, shape, dtype)
    large = np.prod(shape, dtype=np.int64) * dtype.itemsize > MMAP_THRESHOLD
    if large and not fortran_order:
        return as_numbers(np.memmap(file, dtype=dtype, mode="c", offset=file.tell(), shape=shape))
    # A Fortran-ordered file is read in full: a C-ordered view of it would be
    # a copy anyway.
    file.seek(0)
    return as_numbers(np.ascontiguousarray(np.load(file, allow_pickle=False)))


def _load_tiff(path: str | os.PathLike[str], file: BinaryIO) -> np.ndarray:
    try:
        import tifffile
    except ImportError as error:
        raise ImportError("reading TIFF files needs tifffile: pip install 'Calvox[images]'") from error
    with tifffile.TiffFile(file) as tiff:
        if len(tiff.series) != 1:
            shapes = ", ".join(str(series.shape) for series in tiff.series)
            raise ValueError(f"{os.fspath(path)!r} holds {len(tiff.series)} image series ({shapes}), not one stack")
        series = tiff.series[0]
        _check(path, series.shape, series.dtype)
        return as_numbers(np.ascontiguousarray(series.asarray()))


def _check(path: str | os.PathLike[str], shape: tuple[int, ...], dtype: np.dtype) -> None:
    if len(shape) != 3:
        raise ValueError(f"{os.fspath(path)!r} holds a {len(shape)}-D image of shape {tuple(shape)}, not (z, y, x)")
    if dtype.kind not in "biuf":
        raise ValueError(f"{os.fspath(path)!r} holds {dtype} data, not integers or reals")
