"""Point access, box fills, box averages and type counts."""

import pytest

import Calvox
from conftest import Alarm, elements

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)


def linear(index, nx=4, ny=3):
    return (index % nx, index // nx % ny, index // (nx * ny))


@pytest.mark.parametrize(
    "pos, index",
    [((3, 2, 1), 23), ((4, 0, 0), 4), ((-1, 1, 0), 3), ((0, 3, 0), 12), ((7, -1, 1), 15)],
)
def test_position_test_accepts_by_linear_index(grid, pos, index):
    grid.set_val(7.0, pos)
    assert grid.get_val(linear(index)) == 7.0
    assert grid.ave_val((0, 0, 0), (3, 2, 1)) == 7.0 / 24


@pytest.mark.parametrize(
    "pos",
    [
        (0, 0, 2),
        (-1, 0, 0),
        (INT_MAX, 0, 0),
        (0, INT_MAX, INT_MAX),
        (INT_MIN, INT_MIN, INT_MIN),
        (INT_MAX, INT_MAX, INT_MAX),
        (1, 0, INT_MIN),
    ],
)
@pytest.mark.parametrize("method, value", [("type", 1), ("update", 0), ("val", 1.0), ("local_coef", (1.0, 1.0, 1.0))])
def test_rejected_positions(local_grid, pos, method, value):
    with pytest.raises(ValueError, match="^invalid pos$"):
        getattr(local_grid, "get_" + method)(pos)
    with pytest.raises(ValueError, match="^invalid pos$"):
        getattr(local_grid, "set_" + method)(value, pos)
    assert elements(local_grid) == [(0, 1, 0.0)] * 24


@pytest.mark.parametrize("pos", [(0, 2**30, 0), (5, -(2**30), 0), (0, 2**29, 2**29)])
def test_positions_whose_32_bit_index_wraps_are_refused(grid, pos):
    # On a 4 x 3 grid these indices are 0, 5 and 0 modulo 2**32.
    with pytest.raises(ValueError, match="invalid pos"):
        grid.set_val(1.0, pos)
    assert grid.fill_val(1.0, pos, pos) == 0
    assert elements(grid) == [(0, 1, 0.0)] * 24


def test_point_set_and_get(local_grid):
    g = local_grid
    g.set_type(1, (1, 2, 1))
    g.set_update(-3, (0, 0, 0))
    g.set_val(-2.5, (3, 2, 1))
    g.set_local_coef((1.0, 2.0, 3.0), (1, 1, 1))
    assert g.get_type((1, 2, 1)) == 1
    assert g.get_update((0, 0, 0)) == -3
    assert g.get_val((3, 2, 1)) == -2.5
    assert g.get_local_coef((1, 1, 1)) == (1.0, 2.0, 3.0)
    g.set_val(float("nan"), (0, 0, 0))
    assert g.get_val((0, 0, 0)) != g.get_val((0, 0, 0))


def test_keywords_are_accepted(grid):
    grid.set_val(val=1.5, pos=(1, 0, 0))
    grid.set_type(type=1, pos=[2, 0, 0])
    assert grid.fill_update(update=0, pos0=(0, 0, 0), pos1=(1, 0, 0)) == 2
    assert grid.get_val(pos=(1, 0, 0)) == 1.5 and grid.get_type(pos=(2, 0, 0)) == 1
    assert grid.count_type(type=1, pos0=(0, 0, 0), pos1=(3, 2, 1)) == 1


@pytest.mark.parametrize("value", [-1, 2, 32767, -32768])
def test_set_type_checks_position_then_type(grid, value):
    with pytest.raises(ValueError, match="^invalid type$"):
        grid.set_type(value, (0, 0, 0))
    with pytest.raises(ValueError, match="^invalid pos$"):
        grid.set_type(value, (9, 9, 9))
    assert grid.get_type((0, 0, 0)) == 0


@pytest.mark.parametrize("method", ["set_type", "set_update", "fill_type", "fill_update", "count_type"])
@pytest.mark.parametrize("value", [32768, -32769])
def test_16_bit_arguments_overflow(grid, method, value):
    args = (value, (0, 0, 0)) if method.startswith("set") else (value, (0, 0, 0), (3, 2, 1))
    with pytest.raises(OverflowError):
        getattr(grid, method)(*args)
    assert elements(grid) == [(0, 1, 0.0)] * 24


@pytest.mark.parametrize(
    "pos0, pos1, written",
    [
        ((0, 0, 0), (3, 2, 1), range(24)),
        ((0, 0, 0), (4, 1, 0), [0, 1, 2, 3, 4, 4, 5, 6, 7, 8]),
        ((-2, 0, 0), (1, 0, 0), [0, 1]),
        ((-2, 1, 0), (1, 1, 0), [2, 3, 4, 5]),
        ((3, 0, 0), (0, 0, 0), []),
        ((0, 2, 0), (3, 0, 1), []),
        ((0, 0, 5), (3, 2, 6), []),
        ((0, 0, 0), (INT_MAX, 0, 0), range(24)),
        ((INT_MIN, 0, 0), (INT_MAX, 0, 0), range(24)),
        ((0, INT_MIN, 0), (0, INT_MAX, 0), range(0, 24, 4)),
        ((0, 0, INT_MIN), (0, 0, INT_MAX), [0, 12]),
        ((INT_MAX, INT_MAX, INT_MAX), (INT_MAX, INT_MAX, INT_MAX), []),
        ((INT_MIN, INT_MIN, INT_MIN), (INT_MIN, INT_MIN, INT_MIN), []),
        ((3, 2, 1), (INT_MAX, INT_MAX, INT_MAX), [23]),
    ],
)
def test_box_walk(grid, pos0, pos1, written):
    written = list(written)
    assert grid.fill_val(2.0, pos0, pos1) == len(written)
    assert [v for _, _, v in elements(grid)] == [2.0 if i in written else 0.0 for i in range(24)]
    assert grid.fill_update(0, pos0, pos1) == len(written)
    assert grid.fill_type(1, pos0, pos1) == len(written)
    assert grid.count_type(1, pos0, pos1) == len(written)
    assert grid.count_type(0, pos0, pos1) == 0
    assert elements(grid) == [(1, 0, 2.0) if i in written else (0, 1, 0.0) for i in range(24)]


def test_box_walk_over_many_rows_of_a_larger_grid():
    g = Calvox.new(5, 7, 3, 1)
    for i in range(g.ntot):
        g.set_val(float(i), linear(i, 5, 7))
    x0, y0, z0, x1, y1, z1 = -3, -2, -1, 6, 8, 3
    literal = []
    for z in range(z0, z1 + 1):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                i = (z * 7 + y) * 5 + x
                if 0 <= i < g.ntot:
                    literal.append(i)
    assert g.ave_val((x0, y0, z0), (x1, y1, z1)) == sum(map(float, literal)) / len(literal)
    assert g.fill_val(0.0, (x0, y0, z0), (x1, y1, z1)) == len(literal)


def test_fills_count_positions_not_changes(grid):
    assert grid.fill_type(1, (0, 0, 0), (3, 2, 1)) == 24
    assert grid.fill_type(1, (0, 0, 0), (3, 2, 1)) == 24
    assert grid.fill_update(1, (0, 0, 0), (3, 2, 1)) == 24


@pytest.mark.parametrize("value", [2, -1])
def test_fill_type_checks_type_before_writing(grid, value):
    with pytest.raises(ValueError, match="^invalid type$"):
        grid.fill_type(value, (0, 0, 0), (3, 2, 1))
    assert grid.count_type(0, (0, 0, 0), (3, 2, 1)) == 24


def test_fill_type_on_an_empty_box_still_checks_type(grid):
    with pytest.raises(ValueError, match="invalid type"):
        grid.fill_type(5, (3, 0, 0), (0, 0, 0))


def test_ave_val_weighs_repeated_elements(grid):
    for i in range(24):
        grid.set_val(float(i), linear(i))
    assert grid.ave_val((0, 0, 0), (4, 1, 0)) == (sum(range(9)) + 4) / 10
    assert grid.ave_val((0, 0, 5), (3, 2, 6)) == 0.0
    grid.fill_val(2.0, (0, 0, 0), (3, 2, 1))
    assert grid.ave_val((0, 0, 0), (3, 2, 1)) == 2.0


def test_count_type_takes_any_16_bit_type(grid):
    assert grid.count_type(0, (0, 0, 0), (3, 2, 1)) == 24
    assert grid.count_type(7, (0, 0, 0), (3, 2, 1)) == 0
    assert grid.count_type(-32768, (0, 0, 0), (3, 2, 1)) == 0


def test_fill_local_coef_stays_inside_the_axes(local_grid):
    assert local_grid.fill_local_coef((1.0, 2.0, 3.0), (0, 0, 0), (4, 1, 0)) == 8
    coefs = [local_grid.get_local_coef(linear(i)) for i in range(24)]
    assert coefs == [(1.0, 2.0, 3.0)] * 8 + [(0.0, 0.0, 0.0)] * 16
    assert local_grid.fill_local_coef((1.0, 1.0, 1.0), (-5, -5, -5), (INT_MAX, INT_MAX, INT_MAX)) == 24
    assert local_grid.fill_local_coef((1.0, 1.0, 1.0), (INT_MIN, 0, 0), (-1, 2, 1)) == 0


def test_local_coefficients_on_a_grid_without_them(grid):
    assert grid.set_local_coef((1.0, 1.0, 1.0), (0, 0, 0)) is None
    assert grid.fill_local_coef((1.0, 1.0, 1.0), (0, 0, 0), (3, 2, 1)) == 0
    assert grid.get_local_coef((0, 0, 0)) == (0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="invalid pos"):
        grid.set_local_coef((1.0, 1.0, 1.0), (0, 0, 2))
    with pytest.raises(ValueError, match="invalid pos"):
        grid.get_local_coef((0, 0, 2))


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.get_val(),
        lambda g: g.get_val((0, 0)),
        lambda g: g.get_val((0, 0, 0, 0)),
        lambda g: g.set_val("x", (0, 0, 0)),
        lambda g: g.fill_val(1.0, (0, 0, 0)),
        lambda g: g.fill_val(1.0, (0, 0, 0), (1, 1, 2**31)),
        lambda g: g.set_local_coef((1.0, 1.0), (0, 0, 0)),
        lambda g: g.ave_val((0, 0, 0), (1, 1, 1), (2, 2, 2)),
        lambda g: g.get_val(pos=(0, 0, 0), other=1),
    ],
)
def test_parse_failures_change_nothing(local_grid, call):
    with pytest.raises((TypeError, OverflowError)):
        call(local_grid)
    assert elements(local_grid) == [(0, 1, 0.0)] * 24


HUGE_BOX = ((INT_MIN, INT_MIN, INT_MIN), (INT_MAX, INT_MAX, INT_MAX))


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.fill_val(1.0, *HUGE_BOX),
        lambda g: g.fill_type(1, *HUGE_BOX),
        lambda g: g.fill_update(0, *HUGE_BOX),
        lambda g: g.ave_val(*HUGE_BOX),
        lambda g: g.count_type(0, *HUGE_BOX),
        lambda g: g.ellipsoid_val(1.0, *HUGE_BOX),
        lambda g: g.cylinder_type(1, *HUGE_BOX, 2),
    ],
)
def test_walks_over_endless_boxes_stop_on_a_signal(grid, alarm, call):
    # Positions outside the axes alias elements, so this box holds about 2**90
    # passing positions: only a signal can end the walk.
    alarm(0.1)
    with pytest.raises(Alarm):
        call(grid)
