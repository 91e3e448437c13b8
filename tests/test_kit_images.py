import os
import re
import sys
from pathlib import Path

import pytest

if os.environ.get("CALVOX_SANITIZED") == "1":
    # Pure Python over NumPy: nothing here for the sanitizers, and NumPy's
    # import-time allocations would read as leaks.
    pytest.skip("no native code of ours under test", allow_module_level=True)

import numpy as np

from calvoxkit import images
from calvoxkit.images import load_image
from conftest import child_process

STACK = np.arange(3 * 4 * 5, dtype=np.int16).reshape(3, 4, 5) - 7


def as_path(kind, path):
    return os.fspath(path) if kind == "str" else Path(path)


@pytest.fixture(params=["str", "PathLike"])
def path_kind(request):
    return request.param


def write_tiff(path, array, layout):
    tifffile = pytest.importorskip("tifffile")
    if layout == "stack":
        tifffile.imwrite(path, array, photometric="minisblack")
    elif layout == "pages":
        for plane in array:
            tifffile.imwrite(path, plane, append=True, metadata=None)
    elif layout == "imagej":
        tifffile.imwrite(path, array, imagej=True, metadata={"axes": "ZYX"})
    elif layout == "big-endian":
        tifffile.imwrite(path, array, byteorder=">", photometric="minisblack")
    elif layout == "bigtiff":
        tifffile.imwrite(path, array, bigtiff=True, photometric="minisblack")
    elif layout == "planes":
        tifffile.imwrite(path, array, planarconfig="separate", photometric="minisblack")


@pytest.mark.parametrize("layout", ["stack", "pages", "imagej", "planes", "big-endian", "bigtiff"])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32])
def test_tiff_stack_reads_back_exactly(tmp_path, path_kind, layout, dtype):
    # Quarters keep the reals exact in any precision.
    expected = ((STACK + 7) / 4).astype(dtype) if np.dtype(dtype).kind == "f" else (STACK + 7).astype(dtype)
    write_tiff(tmp_path / "stack.tif", expected, layout)
    image = load_image(as_path(path_kind, tmp_path / "stack.tif"))
    assert image.dtype == expected.dtype and image.flags.c_contiguous
    np.testing.assert_array_equal(image, expected)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("dtype", [np.int16, np.uint32, np.float64, np.dtype(">f8")])
def test_npy_reads_back_in_c_order(tmp_path, path_kind, order, dtype):
    expected = STACK.astype(dtype)
    np.save(tmp_path / "stack.npy", np.asarray(expected, order=order))
    image = load_image(as_path(path_kind, tmp_path / "stack.npy"))
    assert image.flags.c_contiguous and not isinstance(image, np.memmap)
    assert image.dtype == expected.dtype
    np.testing.assert_array_equal(image, expected)


def test_large_npy_is_mapped_and_the_file_stays_unchanged(tmp_path, monkeypatch):
    monkeypatch.setattr(images, "MMAP_THRESHOLD", STACK.nbytes - 1)
    np.save(tmp_path / "stack.npy", STACK)
    image = load_image(tmp_path / "stack.npy")
    assert isinstance(image, np.memmap) and image.flags.c_contiguous
    np.testing.assert_array_equal(image, STACK)
    image[...] = 0
    np.testing.assert_array_equal(np.load(tmp_path / "stack.npy"), STACK)


def test_large_fortran_npy_gives_c_ordered_values(tmp_path, monkeypatch):
    monkeypatch.setattr(images, "MMAP_THRESHOLD", STACK.nbytes - 1)
    np.save(tmp_path / "stack.npy", np.asfortranarray(STACK))
    image = load_image(tmp_path / "stack.npy")
    assert image.flags.c_contiguous
    np.testing.assert_array_equal(image, STACK)


@pytest.mark.parametrize("suffix", [".npy", ".tif"])
def test_boolean_image_reads_as_zero_and_one(tmp_path, suffix):
    mask = STACK > 0
    if suffix == ".npy":
        np.save(tmp_path / "mask.npy", mask)
    else:
        write_tiff(tmp_path / "mask.tif", mask, "stack")
    image = load_image(tmp_path / ("mask" + suffix))
    assert image.dtype == np.uint8
    np.testing.assert_array_equal(image, mask)


@pytest.mark.parametrize("name", ["missing.npy", "missing.tif", "missing"])
def test_missing_file(tmp_path, name):
    with pytest.raises(FileNotFoundError):
        load_image(tmp_path / name)


@pytest.mark.parametrize("suffix", [".npy", ".tif"])
@pytest.mark.parametrize("shape", [(4, 5), (2, 3, 4, 5)])
def test_image_that_is_not_3d_is_refused_with_its_shape(tmp_path, suffix, shape):
    array = np.zeros(shape, np.uint8)
    path = tmp_path / ("image" + suffix)
    if suffix == ".npy":
        np.save(path, array)
    else:
        pytest.importorskip("tifffile").imwrite(path, array, photometric="minisblack")
    with pytest.raises(ValueError, match=rf"{len(shape)}-D image of shape {re.escape(str(shape))}"):
        load_image(path)


@pytest.mark.parametrize("dtype", [np.complex128, object, "U3", "datetime64[s]"])
def test_data_that_is_not_numbers_is_refused(tmp_path, dtype):
    np.save(tmp_path / "stack.npy", np.zeros((2, 2, 2), dtype=dtype), allow_pickle=True)
    with pytest.raises(ValueError, match="not integers or reals"):
        load_image(tmp_path / "stack.npy")


def test_complex_tiff_is_refused(tmp_path):
    write_tiff(tmp_path / "stack.tif", STACK.astype(np.complex64), "stack")
    with pytest.raises(ValueError, match="complex64 data"):
        load_image(tmp_path / "stack.tif")


def test_tiff_of_several_series_is_refused(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "two.tif", STACK[0])
    tifffile.imwrite(tmp_path / "two.tif", STACK[:, :2], append=True, photometric="minisblack")
    with pytest.raises(ValueError, match="2 image series"):
        load_image(tmp_path / "two.tif")


def test_a_fifo_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "stack.npy"
    os.mkfifo(fifo)
    out = child_process(
        f"""
        import calvoxkit
        try:
            calvoxkit.load_image({str(fifo)!r})
        except OSError as error:
            print("refused")
    """,
        timeout=60,
    )
    assert out.stdout.split() == ["refused"], out.stderr


def test_a_device_is_read_as_the_reader_reads_one():
    with pytest.raises(ValueError, match="neither a TIFF nor a .npy file"):
        load_image("/dev/zero")


def test_other_formats_are_refused(tmp_path):
    (tmp_path / "stack.txt").write_text("1 2 3\n")
    with pytest.raises(ValueError, match="neither a TIFF nor a .npy file"):
        load_image(tmp_path / "stack.txt")


def test_tiff_without_tifffile_names_the_extra(tmp_path, monkeypatch):
    # The header alone tells a TIFF, so this runs where tifffile is missing.
    (tmp_path / "stack.tif").write_bytes(b"II*\x00" + bytes(64))
    np.save(tmp_path / "stack.npy", STACK)
    monkeypatch.setitem(sys.modules, "tifffile", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'Calvox[images]'")):
        load_image(tmp_path / "stack.tif")
    # NumPy files never need it.
    np.testing.assert_array_equal(load_image(tmp_path / "stack.npy"), STACK)
