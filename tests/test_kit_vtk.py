import math
import os

import pytest

if os.environ.get("CALVOX_SANITIZED") == "1":
    # Pure Python over NumPy and VTK: nothing here for the sanitizers, and
    # their import-time allocations would read as leaks.
    pytest.skip("no native code of ours under test", allow_module_level=True)

from types import SimpleNamespace

import numpy as np

import Calvox
from calvoxkit.vtk import save_vti, write_pvti, write_vti
from conftest import child_process

pytest.importorskip("vtkmodules.vtkIOXML")
from vtkmodules.util.numpy_support import vtk_to_numpy  # noqa: E402
from vtkmodules.vtkIOXML import vtkXMLImageDataReader  # noqa: E402

SHAPE = (2, 3, 5)  # (nz, ny, nx): every axis its own length, so a swap shows


def read_back(path, shape=SHAPE):
    reader = vtkXMLImageDataReader()
    reader.SetFileName(os.fspath(path))
    reader.Update()
    image = reader.GetOutput()
    cells = image.GetCellData()
    arrays = {}
    for index in range(cells.GetNumberOfArrays()):
        array = cells.GetArray(index)
        assert array.GetNumberOfComponents() == 1
        arrays[array.GetName()] = vtk_to_numpy(array).reshape(shape)
    return image, arrays


def grid_like_fields():
    rng = np.random.default_rng(5)
    val = rng.standard_normal(SHAPE)
    val.flat[:4] = [np.nan, -np.inf, -0.0, 5e-324]
    return {
        "type": rng.integers(-32768, 32767, SHAPE, dtype=np.int16, endpoint=True),
        "update": rng.integers(0, 2, SHAPE, dtype=np.int16),
        "val": val,
        "local_x": rng.random(SHAPE),
        "count": rng.integers(0, 2**32, SHAPE, dtype=np.uint32),
        "ratio": rng.random(SHAPE, dtype=np.float32),
    }


def assert_same_bits(actual, expected):
    assert actual.dtype == expected.dtype.newbyteorder("=")
    assert actual.tobytes() == np.ascontiguousarray(expected, dtype=actual.dtype).tobytes()


def test_every_array_spacing_and_extent_read_back_exactly(tmp_path):
    fields = grid_like_fields()
    write_vti(tmp_path / "grid.vti", fields, spacing=(0.5, 0.25, 2.0))
    image, arrays = read_back(tmp_path / "grid.vti")
    nz, ny, nx = SHAPE
    assert image.GetExtent() == (0, nx, 0, ny, 0, nz)
    assert image.GetSpacing() == (0.5, 0.25, 2.0)
    assert image.GetOrigin() == (0.0, 0.0, 0.0)
    assert list(arrays) == list(fields)
    for name, expected in fields.items():
        assert_same_bits(arrays[name], expected)


@pytest.mark.parametrize(
    "name", ["it's > 0", "température", "two words", "val", 'say "hi"', "a<b", "a&b", "\x85", "\U0001f600"]
)
def test_names_read_back_unchanged(tmp_path, name):
    write_vti(tmp_path / "grid.vti", {name: np.ones(SHAPE)})
    _, arrays = read_back(tmp_path / "grid.vti")
    assert list(arrays) == [name]


def test_file_is_binary_and_appended(tmp_path):
    write_vti(tmp_path / "grid.vti", {"val": np.zeros(SHAPE)})
    head = (tmp_path / "grid.vti").read_bytes()[:2000]
    assert b'format="appended"' in head and b'encoding="raw"' in head


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[:, :, ::-1],
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(a.dtype.newbyteorder(">")),
        lambda a: np.pad(a, 1)[1:-1, 1:-1, 1:-1],
    ],
    ids=["reversed", "fortran", "big-endian", "strided"],
)
def test_arrays_of_any_layout_are_written_by_value(tmp_path, view):
    val = np.arange(np.prod(SHAPE), dtype=np.float64).reshape(SHAPE) / 3
    written = view(val)
    write_vti(tmp_path / "grid.vti", {"val": written}, spacing=(1, 1, 1))
    _, arrays = read_back(tmp_path / "grid.vti")
    np.testing.assert_array_equal(arrays["val"], written)


def test_boolean_field_is_written_as_bytes(tmp_path):
    mask = np.arange(np.prod(SHAPE)).reshape(SHAPE) % 3 == 0
    write_vti(tmp_path / "grid.vti", {"mask": mask})
    _, arrays = read_back(tmp_path / "grid.vti")
    assert arrays["mask"].dtype == np.uint8
    np.testing.assert_array_equal(arrays["mask"], mask)


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"a": np.zeros(SHAPE), "b": np.zeros((2, 3, 4))}, "share one shape"),
        ({"a": np.zeros((3, 5))}, r"shape \(3, 5\)"),
        ({"a": np.zeros(SHAPE, np.complex128)}, "complex128"),
        ({"a": np.full(SHAPE, "x")}, "<U1"),
        ({}, "no fields"),
        ({"tab\there": np.zeros(SHAPE)}, "cannot be stored"),
        ({"": np.zeros(SHAPE)}, "cannot be stored"),
        ({"\ufffe": np.zeros(SHAPE)}, "cannot be stored"),
        ({"a\uffff": np.zeros(SHAPE)}, "cannot be stored"),
        ({"\udcff": np.zeros(SHAPE)}, "cannot be stored"),
        ({"\x01": np.zeros(SHAPE)}, "cannot be stored"),
        ({"a": np.zeros((2, 0, 4))}, "axis without cells"),
    ],
    ids=[
        "shapes",
        "2-D",
        "complex",
        "text",
        "none",
        "tab",
        "empty",
        "U+FFFE",
        "U+FFFF",
        "surrogate",
        "control",
        "no cells",
    ],
)
def test_bad_fields_are_refused_before_writing(tmp_path, fields, message):
    with pytest.raises(ValueError, match=message):
        write_vti(tmp_path / "grid.vti", fields)
    assert not (tmp_path / "grid.vti").exists()


def test_unwritable_path_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        write_vti(tmp_path / "no such folder" / "grid.vti", {"val": np.zeros(SHAPE)})


def write_on_a_full_disk(path):
    """What write_vti answers in a child whose file-size limit stands in for
    a full disk: "refused" for an OSError."""
    out = child_process(
        f"""
        import resource, signal, numpy as np
        from calvoxkit.vtk import write_vti
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            write_vti({str(path)!r}, {{"val": np.zeros((8, 8, 8))}})
        except OSError:
            print("refused")
    """,
        timeout=60,
    )
    return out.stdout.strip() or out.stderr


def test_failed_write_leaves_no_partial_file(tmp_path):
    assert write_on_a_full_disk(tmp_path / "grid.vti") == "refused"
    assert not (tmp_path / "grid.vti").exists()


def test_grid_export_refuses_unknown_fields_before_anything_else(tmp_path):
    with pytest.raises(ValueError, match="temperature"):
        save_vti(object(), tmp_path / "grid.vti", fields=("val", "temperature"))
    assert not (tmp_path / "grid.vti").exists()


def arrays_through_methods(grid):
    """What calvoxkit.arrays gives, built element by element through the grid's methods."""
    nx, ny, nz = grid.size
    positions = [(x, y, z) for z in range(nz) for y in range(ny) for x in range(nx)]

    def field(get, dtype):
        values = np.array([get(pos) for pos in positions], dtype=dtype)
        return values.reshape((nz, ny, nx) + values.shape[1:])

    local = np.moveaxis(field(grid.get_local_coef, np.float64), -1, 0) if grid.local_coef else None
    return SimpleNamespace(
        type=field(grid.get_type, np.int16),
        update=field(grid.get_update, np.int16),
        val=field(grid.get_val, np.float64),
        local=local,
    )


@pytest.fixture
def painted_grid():
    grid = Calvox.new(5, 3, 2, 3, 1)
    grid.element = (0.5, 0.25, 2.0)
    grid.fill_type(2, (1, 0, 0), (3, 2, 1))
    grid.fill_update(0, (0, 0, 1), (4, 2, 1))
    grid.grad_val(0, 1.0, 9.0)
    grid.fill_local_coef((1.0, 2.0, 3.0), (0, 1, 0), (4, 1, 1))
    return grid


@pytest.mark.parametrize(
    "fields, names",
    [
        ("val", ["val"]),
        (("type", "update", "val"), ["type", "update", "val"]),
        (["local", "type"], ["local_x", "local_y", "local_z", "type"]),
    ],
)
def test_grid_export_writes_the_chosen_fields(tmp_path, painted_grid, fields, names):
    save_vti(painted_grid, tmp_path / "grid.vti", fields=fields)
    nx, ny, nz = painted_grid.size
    image, arrays = read_back(tmp_path / "grid.vti", (nz, ny, nx))
    assert image.GetSpacing() == painted_grid.element
    assert list(arrays) == names
    expected = arrays_through_methods(painted_grid)
    for name in names:
        if name.startswith("local_"):
            np.testing.assert_array_equal(arrays[name], expected.local["xyz".index(name[-1])])
        else:
            np.testing.assert_array_equal(arrays[name], getattr(expected, name))


def test_grid_export_of_local_coefficients_needs_them(tmp_path):
    with pytest.raises(ValueError, match="no local coefficients"):
        save_vti(Calvox.new(2, 2, 2, 1), tmp_path / "grid.vti", fields=("val", "local"))
    assert not (tmp_path / "grid.vti").exists()


# Whatever refuses or breaks off a write leaves the earlier file as it was,
# written directly or through a symbolic link (which stays a link).
EARLIER = b"an earlier file"


def earlier_file(tmp_path, through_link):
    target = tmp_path / "target.vti"
    target.write_bytes(EARLIER)
    if not through_link:
        return target, target
    link = tmp_path / "link.vti"
    link.symlink_to(target.name)
    return link, target


def assert_earlier_file_kept(tmp_path, path, target):
    assert target.read_bytes() == EARLIER
    assert path == target or path.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({path.name, target.name})


@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
@pytest.mark.parametrize(
    "write",
    [
        lambda path: save_vti(Calvox.new(4, 0, 2, 1), path),
        lambda path: write_vti(path, {"\ufffe": np.zeros(SHAPE)}),
        lambda path: write_vti(path, {"\udcff": np.zeros(SHAPE)}),
        lambda path: write_vti(path, {"val": np.zeros(SHAPE)}, spacing=(1.0, math.nan, 1.0)),
        lambda path: write_pvti(path, SHAPE, {"val": "Float64"}, [], spacing=(0.0, 1.0, 1.0)),
        lambda path: write_pvti(path, SHAPE, {"val": 'Float64"/><PDataArray type="Int8" Name="x'}, []),
    ],
    ids=["empty grid", "non-character", "surrogate", "NaN spacing", "zero spacing", "injected type"],
)
def test_a_refused_write_leaves_the_earlier_file(tmp_path, write, through_link):
    path, target = earlier_file(tmp_path, through_link)
    with pytest.raises(ValueError):
        write(path)
    assert_earlier_file_kept(tmp_path, path, target)


@pytest.mark.parametrize("spacing", [(math.inf, 1.0, 1.0), (1.0, -0.5, 1.0), (1.0, 1.0)])
def test_spacing_is_three_positive_finite_lengths(tmp_path, spacing):
    with pytest.raises(ValueError, match="spacing"):
        write_vti(tmp_path / "grid.vti", {"val": np.zeros(SHAPE)}, spacing=spacing)


@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
def test_a_full_disk_leaves_the_earlier_file(tmp_path, through_link):
    path, target = earlier_file(tmp_path, through_link)
    assert write_on_a_full_disk(path) == "refused"
    assert_earlier_file_kept(tmp_path, path, target)


def test_writing_through_a_link_replaces_its_target(tmp_path):
    path, target = earlier_file(tmp_path, through_link=True)
    write_vti(path, {"val": np.ones(SHAPE)})
    assert path.is_symlink()
    _, arrays = read_back(target)
    np.testing.assert_array_equal(arrays["val"], np.ones(SHAPE))


def test_a_fifo_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "grid.vti"
    os.mkfifo(fifo)
    out = child_process(
        f"""
        import numpy as np
        from calvoxkit.vtk import write_vti
        try:
            write_vti({str(fifo)!r}, {{"val": np.zeros((2, 2, 2))}})
        except OSError as error:
            print("refused")
    """,
        timeout=60,
    )
    assert out.stdout.split() == ["refused"], out.stderr


def test_index_stores_names_and_sources_as_given(tmp_path):
    vtkIOXML = pytest.importorskip("vtkmodules.vtkIOXML")
    name, source = 'it\'s <a> & "b"', 'piece & "0".vti'
    write_vti(tmp_path / source, {name: np.arange(30.0).reshape(SHAPE)})
    write_pvti(tmp_path / "grid.pvti", SHAPE, {name: "Float64"}, [((0, 0, 0), SHAPE, source)])
    reader = vtkIOXML.vtkXMLPImageDataReader()
    reader.SetFileName(str(tmp_path / "grid.pvti"))
    reader.Update()
    cells = reader.GetOutput().GetCellData()
    np.testing.assert_array_equal(vtk_to_numpy(cells.GetArray(name)), np.arange(30.0))
