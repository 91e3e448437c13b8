"""copy and clone: new grids from a box, or the whole, of another grid."""

import gzip
import itertools

import pytest

import Calvox
from conftest import positions

NX, NY, NZ, NTYPE = 4, 3, 2, 3


def element(grid, pos):
    return grid.get_type(pos), grid.get_update(pos), grid.get_val(pos), grid.get_local_coef(pos)


def elements(grid):
    return [element(grid, pos) for pos in positions(grid)]


def tables(grid):
    pairs = [grid.get_inter_coef(i, j) for i in range(grid.ntype) for j in range(grid.ntype)]
    return pairs, [grid.get_rhoc(i) for i in range(grid.ntype)]


def settings(grid):
    return (grid.size, grid.element, grid.bound, grid.ntot, grid.ntype, grid.step, grid.rand_seed, grid.local_coef)


def paint(grid):
    """Gives every element and table entry its own value."""
    for n, pos in enumerate(positions(grid)):
        grid.set_type(n % grid.ntype, pos)
        grid.set_update(n % 3 - 1, pos)
        grid.set_val(n + 0.25, pos)
        grid.set_local_coef((n + 0.5, n + 0.75, -n), pos)
    for i, j in itertools.product(range(grid.ntype), repeat=2):
        grid.set_inter_coef3((i, j, i + j), (i + 0.5, j + 0.5, i * j + 0.5), i, j)
    for i in range(grid.ntype):
        grid.set_rhoc(2.0 + i, i)
    grid.element = (0.5, 2.0, 3.0)
    grid.bound = (1, 0, 2, 0, 1, 0)
    grid.rand_seed = 12345
    return grid


@pytest.fixture(params=[0, 5], ids=["type-table", "local-coef"])
def source(request):
    return paint(Calvox.new(NX, NY, NZ, NTYPE, request.param))


def test_clone_equals_its_source(source):
    clone = Calvox.clone(source)
    assert type(clone) is Calvox.clone
    assert settings(clone) == settings(source)
    assert elements(clone) == elements(source)
    assert tables(clone) == tables(source)


def test_clone_is_independent(source):
    before = elements(source)
    clone = Calvox.clone(source)
    clone.set_val(99.0, (1, 1, 1))
    clone.set_inter_coef1(1, 7.0, 0, 0)
    assert elements(source) == before
    assert source.get_inter_coef(0, 0) == ((0, 0, 0), (0.5, 0.5, 0.5))
    source.fill_val(-1.0, (0, 0, 0), (NX - 1, NY - 1, NZ - 1))
    assert clone.get_val((0, 0, 0)) == before[0][2]


def test_step_is_carried(tmp_path):
    path = tmp_path / "stepped.gz"
    Calvox.new(2, 2, 2, 1).write(str(path), 1)
    text = gzip.decompress(path.read_bytes()).replace(b"step 0", b"step 17")
    path.write_bytes(text)
    assert Calvox.clone(Calvox.read(str(path))).step == 17


class Subclass(Calvox.new):
    pass


@pytest.mark.parametrize("maker", ["new", "read", "copy", "clone", "subclass"])
def test_any_grid_type_is_a_source(maker, tmp_path):
    grid = paint((Subclass if maker == "subclass" else Calvox.new)(NX, NY, NZ, NTYPE))
    if maker == "read":
        grid.write(str(tmp_path / "g.gz"), 1)
        grid = Calvox.read(str(tmp_path / "g.gz"))
    elif maker == "copy":
        grid = Calvox.copy(grid, (0, 0, 0), (NX - 1, NY - 1, NZ - 1))
    elif maker == "clone":
        grid = Calvox.clone(grid)
    assert elements(Calvox.clone(grid)) == elements(grid)


def test_copy_of_an_inner_box(source):
    part = Calvox.copy(source, (1, 1, 0), (2, 2, 1))
    assert type(part) is Calvox.copy
    assert part.size == (2, 2, 2) and part.ntot == 8
    for i, j, k in positions(part):
        assert element(part, (i, j, k)) == element(source, (i + 1, j + 1, k))
    assert tables(part) == tables(source)
    assert (part.element, part.bound, part.rand_seed, part.local_coef) == (
        source.element,
        source.bound,
        source.rand_seed,
        source.local_coef,
    )


def test_layer_below_the_source_takes_defaults(source):
    part = Calvox.copy(source, (0, 0, -1), (NX - 1, NY - 1, NZ - 1))
    assert part.size == (NX, NY, NZ + 1)
    for x, y in itertools.product(range(NX), range(NY)):
        assert element(part, (x, y, 0)) == (0, 1, 0.0, (0.0, 0.0, 0.0))
        for z in range(NZ):
            assert element(part, (x, y, z + 1)) == element(source, (x, y, z))


def test_position_past_the_row_reaches_the_next_row(source):
    part = Calvox.copy(source, [0, 0, 0], [NX, 0, 0])
    assert part.size == (NX + 1, 1, 1)
    assert element(part, (NX, 0, 0)) == element(source, (0, 1, 0))


def test_box_beyond_the_last_element_takes_defaults(source):
    part = Calvox.copy(source, (NX - 1, NY - 1, NZ - 1), (NX, NY - 1, NZ - 1))
    assert element(part, (0, 0, 0)) == element(source, (NX - 1, NY - 1, NZ - 1))
    assert element(part, (1, 0, 0)) == (0, 1, 0.0, (0.0, 0.0, 0.0))


def test_box_far_outside_the_source_is_all_defaults(source):
    far = 2**31 - 1000
    part = Calvox.copy(source, (far, 0, 0), (far + 9, 1, 0))
    assert part.size == (10, 2, 1)
    assert set(elements(part)) == {(0, 1, 0.0, (0.0, 0.0, 0.0))}


def test_empty_extent_keeps_tables_and_settings(source):
    empty = Calvox.copy(source, (2, 0, 0), (1, NY - 1, NZ - 1))
    assert empty.size == (0, NY, NZ) and empty.ntot == 0
    assert tables(empty) == tables(source)
    assert settings(empty)[1:] == ((0.5, 2.0, 3.0), (1, 0, 2, 0, 1, 0), 0, NTYPE, 0, 12345, source.local_coef)


def test_mode_follows_the_source():
    plain = Calvox.copy(paint(Calvox.new(2, 2, 2, 1)), (0, 0, 0), (1, 1, 1))
    assert plain.local_coef == 0
    plain.set_local_coef((1.0, 2.0, 3.0), (0, 0, 0))
    assert plain.get_local_coef((0, 0, 0)) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "pos0, pos1",
    [
        ((0, 0, 0), (-2, 0, 0)),  # a negative extent
        ((0, 0, 0), (2000, 2000, 2000)),  # more than 2**31 - 1 elements
        ((-(2**31), 0, 0), (2**31 - 1, 0, 0)),  # an extent of 2**32, 0 in 32-bit arithmetic
        ((0, 0, 0), (2**31 - 1, 0, 0)),  # an extent of 2**31
    ],
)
def test_box_sizes_are_checked(source, pos0, pos1):
    with pytest.raises(ValueError, match="^invalid size$"):
        Calvox.copy(source, pos0, pos1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: Calvox.copy(5, (0, 0, 0), (1, 1, 1)),
        lambda: Calvox.clone("grid"),
        lambda: Calvox.clone(Calvox.new),
    ],
)
def test_non_grid_source_is_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda g: Calvox.copy(g, (0, 0, 0)),
        lambda g: Calvox.copy(g, (0, 0), (1, 1, 1)),
        lambda g: Calvox.copy(g, (0, 0, 0), (1, 1, 1.5)),
        lambda g: Calvox.clone(),
        lambda g: Calvox.clone(g, g),
    ],
)
def test_bad_arguments_are_refused_by_the_parser(source, call):
    with pytest.raises(TypeError):
        call(source)


def test_keywords_and_subclasses(source):
    class Part(Calvox.copy):
        pass

    part = Part(grid=source, pos0=(0, 0, 0), pos1=(1, 1, 1))
    assert isinstance(part, Part) and part.size == (2, 2, 2)
    assert Calvox.clone(grid=part).size == (2, 2, 2)
