"""Interface kinds and coefficients per type pair, capacities, and local coefficients."""

import pytest

import Calvox


@pytest.fixture
def g2():
    return Calvox.new(2, 2, 2, 2)


def test_pair_setters_touch_one_position(g2):
    g2.set_inter_coef1(1, 5.0, 1, 0)
    assert g2.get_inter_coef(1, 0) == ((1, 1, 1), (5.0, 5.0, 5.0))
    for i, j in [(0, 0), (0, 1), (1, 1)]:
        assert g2.get_inter_coef(i, j) == ((0, 0, 0), (0.0, 0.0, 0.0))


def test_each_setter_writes_its_tables(g2):
    g2.set_inter1(7, 0, 0)
    g2.set_inter3((1, 2, 3), 1, 1)
    g2.set_coef1(2.5, 0, 1)
    g2.set_coef3((1.0, 2.0, 3.0), 1, 0)
    g2.set_inter_coef3((4, 5, 6), (-1.0, 0.5, float("inf")), 0, 0)
    assert g2.get_inter(0, 0) == (4, 5, 6)
    assert g2.get_coef(0, 0) == (-1.0, 0.5, float("inf"))
    assert g2.get_inter(1, 1) == (1, 2, 3) and g2.get_coef(1, 1) == (0.0, 0.0, 0.0)
    assert g2.get_inter_coef(0, 1) == ((0, 0, 0), (2.5, 2.5, 2.5))
    assert g2.get_inter_coef(1, 0) == ((0, 0, 0), (1.0, 2.0, 3.0))


def test_keywords(g2):
    g2.set_inter_coef1(inter=1, coef=2.0, i=0, j=1)
    g2.set_rhoc(rhoc=3.0, i=1)
    assert g2.get_inter_coef(i=0, j=1) == ((1, 1, 1), (2.0, 2.0, 2.0))
    assert g2.get_rhoc(i=1) == 3.0


@pytest.mark.parametrize("i, j, same_as", [(2, 0, (0, 1)), (-1, 1, (1, 0)), (3, -1, (1, 0)), (-2, 2, (0, 1))])
def test_only_the_combined_pair_position_is_tested(g2, i, j, same_as):
    g2.set_coef1(9.0, i, j)
    assert g2.get_coef(*same_as) == (9.0, 9.0, 9.0)


@pytest.mark.parametrize("i, j", [(0, 2), (4, 0), (-1, 0), (2**31 - 1, 2**31 - 1), (-(2**31), 2**31 - 1)])
@pytest.mark.parametrize(
    "call",
    [
        lambda g, i, j: g.get_inter(i, j),
        lambda g, i, j: g.get_coef(i, j),
        lambda g, i, j: g.get_inter_coef(i, j),
        lambda g, i, j: g.set_inter1(1, i, j),
        lambda g, i, j: g.set_inter3((1, 1, 1), i, j),
        lambda g, i, j: g.set_coef1(1.0, i, j),
        lambda g, i, j: g.set_coef3((1.0, 1.0, 1.0), i, j),
        lambda g, i, j: g.set_inter_coef1(1, 1.0, i, j),
        lambda g, i, j: g.set_inter_coef3((1, 1, 1), (1.0, 1.0, 1.0), i, j),
    ],
)
def test_pairs_outside_the_tables_are_refused(g2, i, j, call):
    with pytest.raises(ValueError, match="^invalid i, j$"):
        call(g2, i, j)
    assert all(g2.get_inter_coef(a, b) == ((0, 0, 0), (0.0, 0.0, 0.0)) for a in range(2) for b in range(2))


def test_rhoc(g2):
    g2.set_rhoc(-2.5, 1)
    assert (g2.get_rhoc(0), g2.get_rhoc(1)) == (1.0, -2.5)
    for i in (2, -1, 2**31 - 1):
        with pytest.raises(ValueError, match="^invalid i$"):
            g2.get_rhoc(i)
        with pytest.raises(ValueError, match="^invalid i$"):
            g2.set_rhoc(1.0, i)
    assert (g2.get_rhoc(0), g2.get_rhoc(1)) == (1.0, -2.5)


def test_ntype_zero_refuses_every_pair_and_type():
    g = Calvox.new(1, 1, 1, 0)
    with pytest.raises(ValueError, match="invalid i, j"):
        g.set_inter1(0, 0, 0)
    with pytest.raises(ValueError, match="invalid i"):
        g.set_rhoc(1.0, 0)


def local_coefs(g):
    nx, ny, nz = g.size
    return [g.get_local_coef((x, y, z)) for z in range(nz) for y in range(ny) for x in range(nx)]


def test_ref_local_coef_uses_the_upper_neighbour_pair():
    g = Calvox.new(4, 1, 1, 2, 1)
    g.element = (2.0, 4.0, 8.0)
    g.set_type(1, (1, 0, 0))
    # Faces with type 0 below and type 1 above use the pair (i=1, j=0).
    g.set_inter_coef3((0, 1, 0), (3.0, 5.0, 8.0), 1, 0)
    g.set_inter_coef3((1, 1, 1), (7.0, 7.0, 7.0), 0, 1)
    g.set_inter_coef3((0, 0, 0), (1.0, 1.0, 1.0), 0, 0)
    g.ref_local_coef()
    # y and z have one layer: the neighbour is the element itself.
    assert local_coefs(g) == [
        (1.5, 0.25, 0.125),  # type 0 below type 1 on x
        (7.0, 0.0, 0.0),  # type 1 below type 0; the pair (1, 1) is all zero
        (0.5, 0.25, 0.125),  # type 0 below type 0
        (0.5, 0.25, 0.125),  # the last layer wraps to x = 0, whatever the bounds
    ]


def test_ref_local_coef_leaves_other_kinds_alone():
    g = Calvox.new(2, 2, 2, 1, 1)
    g.fill_local_coef((9.0, 9.0, 9.0), (0, 0, 0), (1, 1, 1))
    g.set_inter_coef3((7, 1, -1), (2.0, 2.0, 2.0), 0, 0)
    g.ref_local_coef()
    assert local_coefs(g) == [(9.0, 2.0, 9.0)] * 8


def test_ref_local_coef_follows_later_edits_only_when_called_again():
    g = Calvox.new(2, 1, 1, 2, 1)
    g.set_inter_coef1(1, 3.0, 0, 0)
    g.ref_local_coef()
    g.set_inter_coef1(1, 4.0, 0, 0)
    assert local_coefs(g)[0][0] == 3.0
    g.ref_local_coef()
    assert local_coefs(g)[0][0] == 4.0


def test_set_local_coef_by_type_sets_one_orientation():
    g = Calvox.new(3, 1, 1, 2, 1)
    g.set_type(1, (1, 0, 0))
    g.set_local_coef3((1.0, 2.0, 3.0), 0, 1)
    assert local_coefs(g) == [(1.0, 0.0, 0.0), (0.0, 0.0, 0.0), (0.0, 0.0, 0.0)]
    g.set_local_coef1(5.0, 0, 0)
    # Element 2 wraps to element 0 on x; on y and z each type-0 element faces itself.
    assert local_coefs(g) == [(1.0, 5.0, 5.0), (0.0, 0.0, 0.0), (5.0, 5.0, 5.0)]
    g.set_local_coef1(6.0, 3, 0)
    g.set_local_coef1(6.0, -32768, 32767)
    assert local_coefs(g)[1] == (0.0, 0.0, 0.0)


def test_local_coefficient_operations_without_local_mode(g2):
    g2.set_inter_coef1(1, 3.0, 0, 0)
    assert g2.ref_local_coef() is None
    assert g2.set_local_coef1(1.0, 0, 0) is None
    assert g2.set_local_coef3((1.0, 2.0, 3.0), 0, 1) is None
    assert g2.get_local_coef((0, 0, 0)) == (0.0, 0.0, 0.0)


def test_ref_local_coef_with_no_types_to_read():
    g = Calvox.new(2, 2, 2, 0, 1)
    g.fill_local_coef((1.0, 1.0, 1.0), (0, 0, 0), (1, 1, 1))
    with pytest.raises(ValueError, match="^invalid type$"):
        g.ref_local_coef()
    assert local_coefs(g) == [(1.0, 1.0, 1.0)] * 8
    Calvox.new(0, 2, 2, 0, 1).ref_local_coef()


@pytest.mark.parametrize("call", [lambda g: g.ref_local_coef(1), lambda g: g.set_local_coef1(1.0, 0, 32768)])
def test_argument_refusals(g2, call):
    with pytest.raises((TypeError, OverflowError)):
        call(g2)
