"""Face conductances from per-material conductivities and contact conductances."""

import itertools

import numpy as np
import pytest

import Calvox
import calvoxkit

InterCond, InterTrans = Calvox.InterCond, Calvox.InterTrans


def tables(g):
    return [g.get_inter_coef(i, j) for i, j in itertools.product(range(g.ntype), repeat=2)]


def test_the_tables_hold_harmonic_means_and_contacts_in_series():
    g = Calvox.new(2, 2, 2, 3)
    g.element = (0.5, 1.0, 2.0)
    calvoxkit.set_conductivity(g, [2.0, (1.0, 4.0, 8.0), 0.0], contact={(1, 0): 3.0})
    assert g.get_inter_coef(0, 0) == ((InterCond,) * 3, (2.0,) * 3)
    assert g.get_inter_coef(1, 1) == ((InterCond,) * 3, (1.0, 4.0, 8.0))
    for i, j in [(0, 2), (2, 0), (1, 2), (2, 2)]:
        assert g.get_coef(i, j) == (0.0, 0.0, 0.0)
    assert g.get_inter_coef(1, 2)[0] == (InterCond,) * 3
    for pair in [(0, 1), (1, 0)]:
        kinds, coefs = g.get_inter_coef(*pair)
        assert kinds == (InterTrans,) * 3
        expected = [1 / (e / 4 + 1 / 3 + e / (2 * k)) for e, k in zip((0.5, 1.0, 2.0), (1.0, 4.0, 8.0))]
        np.testing.assert_allclose(coefs, expected, rtol=1e-15)


# 3 layers of k1 then 5 of k2 along the axis, a contact h between them: from
# face to face the resistances of the 8 elements and the contact add up.
@pytest.mark.parametrize("local", [0, 1])
@pytest.mark.parametrize("axis, e", [(0, 0.5), (2, 2.0)])
@pytest.mark.parametrize("pair", [(0, 1), (1, 0)])
def test_a_contact_adds_its_resistance_in_series(pair, axis, e, local):
    k1, k2, h = 2.0, 5.0, 0.7
    shape = [1, 1, 1]
    shape[2 - axis] = 8
    types = (np.arange(8) >= 3).reshape(shape).astype(np.int8)
    element = [1.0, 1.0, 1.0]
    element[axis] = e
    g = calvoxkit.from_arrays(
        types,
        local=np.zeros((3, *shape)) if local else None,
        element=tuple(element),
        conductivity={0: k1, 1: k2},
        contact={pair: h},
    )
    k = calvoxkit.effective_conductivity(g, axis, boundary="faces").tensor[axis, axis]
    assert k == pytest.approx(8 * e / (3 * e / k1 + 5 * e / k2 + 1 / h), rel=1e-10)


def test_set_conductivity_sets_the_element_conductances_in_local_mode():
    types = np.random.default_rng(3).integers(0, 2, (3, 4, 5))
    by_table = calvoxkit.from_arrays(types, conductivity=[1.0, (2.0, 3.0, 4.0)], contact={(0, 1): 0.5})
    local = calvoxkit.from_arrays(types, local=np.zeros((3, 3, 4, 5)))
    calvoxkit.set_conductivity(local, [1.0, (2.0, 3.0, 4.0)], contact={(0, 1): 0.5})
    k_table = calvoxkit.effective_conductivity(by_table, boundary="periodic").tensor
    k_local = calvoxkit.effective_conductivity(local, boundary="periodic").tensor
    np.testing.assert_allclose(k_local, k_table, rtol=1e-9)
    assert np.any(calvoxkit.arrays(local).local != 0)


# Unlike the grid's pair methods, which test only the combined position
# i + ntype * j, every type number is tested on its own.
@pytest.mark.parametrize(
    "conductivity, contact, message",
    [
        ([1.0], None, "holds 1 values, expected one per type"),
        ({0: 1.0}, None, "no conductivity for type 1"),
        ({0: 1.0, 1: 1.0, 2: 1.0}, None, "type 2 is outside 0 … 1"),
        ({0: 1.0, 1: 1.0, -1: 1.0}, None, "type -1 is outside"),
        ([1.0, -2.0], None, "conductivity of type 1 must be finite and not negative"),
        ([1.0, np.nan], None, "finite"),
        ([1.0, (1.0, np.inf, 1.0)], None, "finite"),
        ([1.0, (1.0, 2.0)], None, r"one number or \(kx, ky, kz\)"),
        ([1.0, 1.0], {(2, 0): 1.0}, "type 2 is outside"),
        ([1.0, 1.0], {(0, 1): np.inf}, "contact conductance of types"),
        ([1.0, 1.0], {(0, 1): -1.0}, "contact conductance"),
        ([1.0, 1.0], {(0, 1): 1.0, (1, 0): 2.0}, "two contact conductances"),
    ],
)
def test_bad_conductivities_are_refused_and_change_nothing(conductivity, contact, message):
    g = Calvox.new(2, 2, 2, 2)
    g.set_inter_coef1(InterTrans, 9.0, 1, 0)
    before = tables(g)
    with pytest.raises(ValueError, match=message):
        calvoxkit.set_conductivity(g, conductivity, contact=contact)
    assert tables(g) == before
    with pytest.raises(ValueError, match=message):
        calvoxkit.from_arrays(np.zeros((2, 2, 2), np.int8), 2, conductivity=conductivity, contact=contact)


def test_from_arrays_wants_conductivity_with_contact():
    with pytest.raises(ValueError, match="contact needs conductivity"):
        calvoxkit.from_arrays(np.zeros((1, 1, 2), np.int8), 2, contact={(0, 1): 1.0})
