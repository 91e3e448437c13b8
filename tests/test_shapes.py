import pytest

import Calvox
from conftest import positions

BOX5 = ((0, 0, 0), (4, 4, 4))


@pytest.fixture
def grid5():
    return Calvox.new(5, 5, 5, 2)


def typed(grid, t=1):
    return {p for p in positions(grid) if grid.get_type(p) == t}


@pytest.mark.parametrize(
    "method, args, kwargs, count",
    [
        ("ellipsoid_type", (1, *BOX5), {}, 57),
        ("ellipsoid_type", (1, *BOX5), {"margin": 0.0}, 27),
        ("ellipsoid_type", (1, *BOX5), {"margin": 100.0}, 125),
        ("ellipsoid_val", (1.0, (0, 0, 0), (4, 4, 0)), {}, 21),
        ("ellipsoid_val", (1.0, (0, 0, 0), (4, 4, 0)), {"margin": 0.0}, 0),
        ("ellipsoid_type", (1, (0, 0, 0), (1, 1, 1)), {}, 0),
        ("ellipsoid_type", (1, (3, 3, 3), (3, 3, 3)), {}, 1),
        ("cylinder_type", (1, *BOX5, 2), {}, 105),
        ("cylinder_type", (1, *BOX5, 2), {"margin": 0.0}, 45),
        ("cylinder_type", (1, (0, 0, 0), (4, 4, 2), 2), {}, 63),
        ("cylinder_type", (1, (0, 0, 0), (4, 4, 2), 0), {}, 55),
        ("cylinder_update", (0, (0, 0, 0), (4, 4, 2), 1), {}, 55),
        ("ellipsoid_update", (-1, *BOX5), {}, 57),
        ("ellipsoid_val", (1.0, (4, 0, 0), (0, 4, 4)), {}, 0),
        ("cylinder_val", (1.0, (0, 4, 0), (4, 0, 4), 2), {}, 0),
    ],
)
def test_shape_counts(grid5, method, args, kwargs, count):
    assert getattr(grid5, method)(*args, **kwargs) == count


def test_ellipsoid_without_margin_is_the_block_around_the_centre(grid5):
    grid5.ellipsoid_type(1, *BOX5, margin=0.0)
    assert typed(grid5) == {(x, y, z) for x in (1, 2, 3) for y in (1, 2, 3) for z in (1, 2, 3)}


def test_default_margin_lets_five_elements_of_each_face_pass(grid5):
    grid5.ellipsoid_type(1, *BOX5)
    face = {(x, y) for x in range(5) for y in range(5) if grid5.get_type((x, y, 0)) == 1}
    assert face == {(2, 2), (1, 2), (3, 2), (2, 1), (2, 3)}
    assert grid5.ellipsoid_type(1, *BOX5, margin=0.33) == 57


def test_flat_ellipsoid_is_the_square_without_corners(grid5):
    grid5.ellipsoid_val(1.0, (0, 0, 0), (4, 4, 0))
    layer = {(x, y) for x in range(5) for y in range(5) if grid5.get_val((x, y, 0)) == 1.0}
    assert layer == {(x, y) for x in range(5) for y in range(5)} - {(0, 0), (0, 4), (4, 0), (4, 4)}
    assert grid5.ave_val((0, 0, 1), (4, 4, 4)) == 0.0


@pytest.mark.parametrize("dir, per_layer", [(0, 11), (2, 21)])
def test_cylinder_runs_the_whole_box_along_its_axis(grid5, dir, per_layer):
    grid5.cylinder_type(1, (0, 0, 0), (4, 4, 2), dir)
    layers = range(5) if dir == 0 else range(3)
    for k in layers:
        lo, hi = [0, 0, 0], [4, 4, 2]
        lo[dir] = hi[dir] = k
        assert grid5.count_type(1, tuple(lo), tuple(hi)) == per_layer
    assert grid5.count_type(1, (0, 0, 3), (4, 4, 4)) == 0


def test_positions_past_the_end_of_an_axis_write_the_next_row():
    grid = Calvox.new(4, 3, 1, 2)
    assert grid.ellipsoid_val(1.0, (0, 0, 0), (5, 1, 0)) == 8
    written = [i for i, p in enumerate(positions(grid)) if grid.get_val(p) == 1.0]
    assert written == list(range(1, 9))


def test_corner_sums_beyond_32_bits_keep_their_centre():
    # x = -2**31 + 1 with y = 2**29 names element 1 of a 4-wide grid; the corner
    # sum -2**32 + 2 would wrap in 32 bits and move the centre away.
    grid = Calvox.new(4, 3, 1, 2)
    far = (-(2**31) + 1, 2**29, 0)
    assert grid.ellipsoid_type(1, far, far) == 1
    assert grid.cylinder_type(1, far, far, 2) == 1
    assert typed(grid) == {(1, 0, 0)}


def test_shapes_write_elements_whatever_their_flags(grid5):
    grid5.fill_update(0, *BOX5)
    grid5.fill_type(1, *BOX5)
    assert grid5.ellipsoid_val(3.0, *BOX5, margin=100.0) == 125
    assert grid5.ave_val(*BOX5) == 3.0


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.ellipsoid_type(2, *BOX5),
        lambda g: g.cylinder_type(-1, *BOX5, 0),
        lambda g: g.cylinder_type(2, *BOX5, 7),  # the type is tested before dir
    ],
)
def test_invalid_type_writes_nothing(grid5, call):
    with pytest.raises(ValueError, match="^invalid type$"):
        call(grid5)
    assert grid5.count_type(0, *BOX5) == 125


@pytest.mark.parametrize("method, value", [("cylinder_type", 1), ("cylinder_update", 0), ("cylinder_val", 1.0)])
@pytest.mark.parametrize("dir", [-1, 3])
def test_invalid_dir_writes_nothing(grid5, method, value, dir):
    with pytest.raises(ValueError, match="^invalid dir$"):
        getattr(grid5, method)(value, *BOX5, dir, margin=100.0)
    assert grid5.count_type(0, *BOX5) == 125
    assert grid5.count_type(1, *BOX5) == 0
    assert grid5.ave_val(*BOX5) == 0.0
    assert all(grid5.get_update(p) == 1 for p in positions(grid5))


def test_keywords_and_parse_failures(grid5):
    assert grid5.cylinder_val(val=2.0, pos0=(0, 0, 0), pos1=(4, 4, 4), dir=1, margin=0.0) == 45
    with pytest.raises(OverflowError):
        grid5.ellipsoid_type(40000, *BOX5)
    with pytest.raises(TypeError):
        grid5.cylinder_type(1, *BOX5)  # dir is required


@pytest.mark.parametrize(
    "size, dir, v0, v1, layers",
    [
        ((4, 2, 2), 0, 0.0, 3.0, [0.0, 1.0, 2.0, 3.0]),
        ((2, 2, 3), 2, 1.0, 0.0, [1.0, 0.5, 0.0]),
        ((2, 5, 2), 1, -1.0, 1.0, [-1.0, -0.5, 0.0, 0.5, 1.0]),
        ((2, 1, 2), 1, 4.0, 9.0, [4.0]),  # one layer gets v0
    ],
)
def test_grad_val(size, dir, v0, v1, layers):
    grid = Calvox.new(*size, 2)
    grid.fill_update(0, (0, 0, 0), tuple(n - 1 for n in size))
    assert grid.grad_val(dir, v0, v1) is None
    for p in positions(grid):
        assert grid.get_val(p) == layers[p[dir]]


@pytest.mark.parametrize("dir", [3, -1])
def test_grad_val_with_another_dir_changes_nothing(grid5, dir):
    grid5.fill_val(7.0, *BOX5)
    assert grid5.grad_val(dir=dir, v0=0.0, v1=1.0) is None
    assert grid5.ave_val(*BOX5) == 7.0
    assert grid5.get_val((0, 0, 0)) == 7.0
