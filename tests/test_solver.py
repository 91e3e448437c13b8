"""Element flow, time stepping, flow measures and the time-step estimate."""

import itertools
import math
import multiprocessing
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Calvox

TESTS = os.path.dirname(os.path.abspath(__file__))

InterCond, InterTrans = Calvox.InterCond, Calvox.InterTrans
NaN = float("nan")


def same(a, b):
    """Equal bit for bit, so that 0.0 differs from -0.0; any NaN equals any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def fdiv(a, b):
    """IEEE division, which Python's own refuses for a zero divisor."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


# ---------------------------------------------------------------------------
# A slow, literal model of the solver, kept apart from the module: neighbours by
# integer division, a branch per face, a separate copy pass.


class Model:
    def __init__(self, size, ntype, local_coef=0):
        self.nx, self.ny, self.nz = size
        self.ntot = self.nx * self.ny * self.nz
        self.ntype = ntype
        self.local_coef = local_coef
        self.element = [1.0, 1.0, 1.0]
        self.bound = [0] * 6
        self.type = [0] * self.ntot
        self.update = [1] * self.ntot
        self.val = [0.0] * self.ntot
        self.lcoef = [[0.0] * self.ntot for _ in range(3)]
        self.inter = [[0] * ntype * ntype for _ in range(3)]
        self.coef = [[0.0] * ntype * ntype for _ in range(3)]
        self.rhoc = [1.0] * ntype
        self.step = 0

    def position(self, i):
        z = i // (self.nx * self.ny)
        r = i % (self.nx * self.ny)
        return r % self.nx, r // self.nx, z

    def index(self, x, y, z):
        return x + self.nx * (y + self.ny * z)

    def build(self):
        """The same grid in the module."""
        g = Calvox.new(self.nx, self.ny, self.nz, self.ntype, self.local_coef)
        g.element = tuple(self.element)
        g.bound = tuple(self.bound)
        for i in range(self.ntot):
            pos = self.position(i)
            g.set_type(self.type[i], pos)
            g.set_update(self.update[i], pos)
            g.set_val(self.val[i], pos)
            if self.local_coef:
                g.set_local_coef(tuple(self.lcoef[a][i] for a in range(3)), pos)
        for i, j in itertools.product(range(self.ntype), repeat=2):
            p = i + self.ntype * j
            g.set_inter_coef3(tuple(self.inter[a][p] for a in range(3)), tuple(self.coef[a][p] for a in range(3)), i, j)
        for t in range(self.ntype):
            g.set_rhoc(self.rhoc[t], t)
        return g

    def face(self, axis, a, b):
        """Flow across the face between lower-side element a and upper-side b."""
        if self.local_coef:
            g = self.lcoef[axis][a]
        else:
            p = self.type[b] + self.ntype * self.type[a]
            kind, coef = self.inter[axis][p], self.coef[axis][p]
            if kind == InterCond:
                g = fdiv(coef, self.element[axis])
            elif kind == InterTrans:
                g = coef
            else:
                return 0.0
        return (self.val[b] - self.val[a]) * g

    def flow(self, i):
        x, y, z = self.position(i)
        counts = (self.nx, self.ny, self.nz)
        flows = []
        for axis in range(3):
            p, n = (x, y, z)[axis], counts[axis]

            def at(q):
                c = [x, y, z]
                c[axis] = q
                return self.index(*c)

            lower = at(p - 1) if p > 0 else (at(n - 1) if self.bound[axis] != 0 else None)
            upper = at(p + 1) if p < n - 1 else (at(0) if self.bound[axis + 3] != 0 else None)
            up = self.face(axis, i, upper) if upper is not None else 0.0
            lo = self.face(axis, lower, i) if lower is not None else 0.0
            flows.append(up - lo)
        return tuple(flows)

    def solve(self, dt, nloop):
        s = 0
        ex, ey, ez = self.element
        while True:
            new = {}
            for i in range(self.ntot):
                if self.update[i]:
                    nx, ny, nz = self.flow(i)
                    rate = fdiv(fdiv(nx, ex) + fdiv(ny, ey) + fdiv(nz, ez), self.rhoc[self.type[i]])
                    new[i] = rate * dt + self.val[i]
            self.step += 1
            s += 1
            if s < nloop:
                for i, v in new.items():
                    self.val[i] = v
                continue
            total = 0.0
            for i, v in new.items():
                total += abs(v - self.val[i])
                self.val[i] = v
            return fdiv(total, self.ntot)

    def mean_flow(self):
        total = 0.0
        for i in range(self.ntot):
            if self.update[i]:
                nx, ny, nz = self.flow(i)
                total += abs(nx + ny + nz)
        return fdiv(total, self.ntot)

    def estimate_dt(self, ratio=1.0):
        m = -1e32
        e = self.element
        if self.local_coef:
            for k in range(self.ntot):
                c = self.rhoc[self.type[k]]
                for axis in range(3):
                    r = fdiv(fdiv(self.lcoef[axis][k], e[axis]), c)
                    if r > m:
                        m = r
        else:
            present = [t for t in range(self.ntype) if t in self.type]
            for i in present:
                for j in present:
                    p = i + self.ntype * j
                    for axis in range(3):
                        kind, coef = self.inter[axis][p], self.coef[axis][p]
                        if kind == InterCond:
                            r = fdiv(fdiv(fdiv(coef, e[axis]), e[axis]), self.rhoc[i])
                        elif kind == InterTrans:
                            r = fdiv(fdiv(coef, e[axis]), self.rhoc[i])
                        else:
                            continue
                        if r > m:
                            m = r
        return round_down(fdiv(1.0, (ratio + ratio) * m))


def round_down(a):
    """floor(a / p) * p with p = 10 ** floor(log10(a)), NaN where log10 is."""
    if not a > 0 or math.isinf(a):
        return NaN
    p = np.float64(math.pow(10.0, math.floor(math.log10(a))))
    with np.errstate(all="ignore"):
        return float(np.floor(np.float64(a) / p) * p)


def random_model(rng, size, ntype, local_coef, bound):
    m = Model(size, ntype, local_coef)
    m.bound = list(bound)
    # Powers of two and other lengths and capacities take different routes
    # through the kernel; both must give the literal values.
    m.element = [rng.choice([1.0, 0.5, 2.0, 0.3, 1.7]) for _ in range(3)]
    m.rhoc = [rng.choice([1.0, 0.25, 2.5, 0.7]) for _ in range(ntype)]
    m.type = [rng.randrange(ntype) for _ in range(m.ntot)]
    m.update = [1 if rng.random() < 0.8 else 0 for _ in range(m.ntot)]
    m.val = [rng.uniform(-1.0, 2.0) for _ in range(m.ntot)]
    for a in range(3):
        m.lcoef[a] = [rng.uniform(0.0, 0.3) for _ in range(m.ntot)]
        m.inter[a] = [rng.choice([InterCond, InterTrans]) for _ in range(ntype * ntype)]
        m.coef[a] = [rng.uniform(0.0, 0.4) for _ in range(ntype * ntype)]
    return m


def grid_values(g, n):
    nx, ny, _ = g.size
    return [g.get_val((i % nx, (i // nx) % ny, i // (nx * ny))) for i in range(n)]


# ---------------------------------------------------------------------------
# The kernel against the literal model.

BOUNDS = list(itertools.product((0, 1), repeat=6))


@pytest.mark.parametrize("deep", [False, True], ids=["layers", "many_layers"])
@pytest.mark.parametrize("local_coef", [0, 1])
@pytest.mark.parametrize("bound", BOUNDS, ids=lambda b: "".join(map(str, b)))
def test_kernel_matches_literal_model(bound, local_coef, deep):
    rng = random.Random(hash((bound, local_coef, deep)))
    # Rows long enough for the vector paths, and short ones where the ends are
    # everything; up to five types, so that pair tables both fit in registers
    # and do not.
    # Layers (along z, or along y when nz is 1): too few for the step to work
    # in place, when it alternates between two arrays; enough for single steps
    # in place; and many, for several steps per pass over the layers.
    if deep:
        size = (rng.choice([1, 3, 11]), 2, 28) if rng.random() < 0.5 else (rng.choice([3, 11]), 28, 1)
    else:
        size = (rng.choice([1, 2, 3, 11, 21]), rng.choice([1, 3, 7]), rng.choice([1, 2, 7]))
    m = random_model(rng, size, rng.randint(1, 5), local_coef, bound)
    g = m.build()
    for i in range(m.ntot):
        assert all(map(same, g.element_flow(i), m.flow(i))), i
    assert same(g.mean_flow(), m.mean_flow())
    assert same(g.estimate_dt(3.0), m.estimate_dt(3.0))
    dt = 0.05
    for nloop in (1, 2, 3, 5):
        expected = m.solve(dt, nloop)
        change = g.solve(dt, nloop)
        assert change == pytest.approx(expected, rel=1e-12, abs=1e-300)
        assert g.step == m.step
        assert all(map(same, grid_values(g, m.ntot), m.val))


# Rows of one vector (2, 4 or 8 lanes as the build has), a little longer, and
# longer than the kernel keeps the flows of a row's faces for the next; with
# one table for every axis and unit lengths too. Up to two types and three or
# four take different register tables.
@pytest.mark.parametrize("types", [(1, 2), (3, 3), (4, 4)], ids=["1-2_types", "3_types", "4_types"])
@pytest.mark.parametrize("nx", [2, 4, 5, 8, 9, 16, 2049])
def test_kernel_matches_literal_model_on_rows_of_any_length(nx, types):
    rng = random.Random(nx * 10 + types[0])
    for size, same_axes in (((nx, 3, 4), False), ((nx, 4, 1), False), ((nx, 3, 5), True)):
        m = random_model(rng, size, rng.randint(*types), 0, [rng.randint(0, 1) for _ in range(6)])
        if same_axes:
            m.element = [1.0, 1.0, 1.0]
            m.inter = [m.inter[0]] * 3
            m.coef = [m.coef[0]] * 3
        g = m.build()
        for nloop in (1, 2):
            assert g.solve(0.05, nloop) == pytest.approx(m.solve(0.05, nloop), rel=1e-12, abs=1e-300)
            assert all(map(same, grid_values(g, m.ntot), m.val))


@pytest.mark.parametrize("ntype, kinds", [(3, (InterCond, InterTrans, 7)), (300, (InterCond, InterTrans))])
def test_faces_looked_up_one_by_one_match_literal_model(ntype, kinds):
    # Kinds that carry no flow, and more types than the copied tables take.
    rng = random.Random(ntype)
    m = random_model(rng, (13, 3, 2), ntype, 0, (1, 0, 1, 1, 1, 0))
    m.type = [rng.randrange(3) * (ntype // 3) for _ in range(m.ntot)]
    for a in range(3):
        m.inter[a] = [rng.choice(kinds) for _ in range(ntype * ntype)]
    g = m.build()
    for i in range(m.ntot):
        assert all(map(same, g.element_flow(i), m.flow(i)))
    m.solve(0.05, 4)
    g.solve(0.05, 4)
    assert all(map(same, grid_values(g, m.ntot), m.val))


# ---------------------------------------------------------------------------
# Element flow.


def line(types=(0, 1), vals=(0.0, 1.0), ntype=2, local_coef=0):
    g = Calvox.new(len(types), 1, 1, ntype, local_coef)
    for x, (t, v) in enumerate(zip(types, vals)):
        g.set_type(t, (x, 0, 0))
        g.set_val(v, (x, 0, 0))
    return g


@pytest.mark.parametrize(
    "kind, types, expected",
    [
        (InterCond, (0, 1), (2.0, -2.0)),  # (1 - 0) * 4 / ex
        (InterTrans, (0, 1), (4.0, -4.0)),
        (InterCond, (1, 0), (0.0, 0.0)),  # the face now reads entry (i=0, j=1)
    ],
)
def test_face_reads_entry_of_upper_type_over_lower_type(kind, types, expected):
    g = line(types)
    g.element = (2.0, 1.0, 1.0)
    g.set_inter_coef1(kind, 4.0, 1, 0)
    assert (g.element_flow(0)[0], g.element_flow(1)[0]) == expected


def test_periodic_pair_exchanges_through_both_faces_and_seam_reads_swapped_entry():
    g = line((0, 0))
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    assert g.element_flow(0) == (1.0, 0.0, 0.0)
    g.bound = (1, 0, 0, 1, 0, 0)
    assert g.element_flow(0) == (2.0, 0.0, 0.0)
    assert g.element_flow(1) == (-2.0, 0.0, 0.0)
    # Types 0, 1: the inner face reads (i=1, j=0), the seam (i=0, j=1).
    g = line((0, 1))
    g.bound = (1, 0, 0, 1, 0, 0)
    g.set_inter_coef1(InterTrans, 4.0, 1, 0)
    g.set_inter_coef1(InterTrans, 10.0, 0, 1)
    assert g.element_flow(0)[0] == 4.0 - (0.0 - 1.0) * 10.0
    assert g.element_flow(1)[0] == (0.0 - 1.0) * 10.0 - 4.0


@pytest.mark.parametrize(
    "bound, expected",
    [
        ((0, 0, 0, 1, 0, 0), [1.0, 0.0, -3.0]),  # only x = nx-1 crosses the seam
        ((1, 0, 0, 0, 0, 0), [3.0, 0.0, -1.0]),  # only x = 0 crosses it
        ((2, 0, 0, 2, 0, 0), [3.0, 0.0, -3.0]),  # any nonzero kind is periodic
    ],
)
def test_one_sided_seam(bound, expected):
    g = line((0, 0, 0), (0.0, 1.0, 2.0), ntype=1)
    g.set_inter_coef1(InterTrans, 1.0, 0, 0)
    g.bound = bound
    assert [g.element_flow(i)[0] for i in range(3)] == expected


def test_single_element_is_its_own_periodic_neighbour():
    g = line((0,), (5.0,), ntype=1)
    g.set_inter_coef1(InterTrans, 1.0, 0, 0)
    g.bound = (1, 1, 1, 1, 1, 1)
    assert g.element_flow(0) == (0.0, 0.0, 0.0)


def test_local_coefficients_belong_to_the_lower_element():
    g = line((0, 0), local_coef=1)
    g.element = (7.0, 1.0, 1.0)  # no effect in this mode
    g.set_local_coef((3.0, 0.0, 0.0), (0, 0, 0))
    g.set_local_coef((5.0, 0.0, 0.0), (1, 0, 0))
    assert (g.element_flow(0)[0], g.element_flow(1)[0]) == (3.0, -3.0)


def test_flows_of_every_axis_cancel_with_closed_or_periodic_boundaries():
    rng = random.Random(5)
    for local_coef, bound in itertools.product((0, 1), [(0,) * 6, (1,) * 6, (1, 0, 1, 1, 0, 1)]):
        m = random_model(rng, (5, 4, 3), 3, local_coef, bound)
        g = m.build()
        sums = np.sum([g.element_flow(i) for i in range(m.ntot)], axis=0)
        assert sums == pytest.approx([0.0, 0.0, 0.0], abs=1e-12)


def test_element_flow_ignores_update_flag_and_checks_id():
    g = line((0, 0), ntype=1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    g.set_update(0, (1, 0, 0))
    assert g.element_flow(id=1) == (-1.0, 0.0, 0.0)
    for bad in (-1, 2):
        with pytest.raises(ValueError, match="^invalid id$"):
            g.element_flow(bad)


def test_face_of_unknown_kind_carries_nothing_even_beside_infinity():
    g = line((0, 0), (0.0, math.inf), ntype=1)
    g.set_inter_coef1(7, 1.0, 0, 0)
    assert all(same(f, 0.0) for f in g.element_flow(0) + g.element_flow(1))
    g.solve(0.1, 1)
    assert g.get_val((0, 0, 0)) == 0.0


def test_uniform_field_has_no_flow_and_stays():
    g = Calvox.new(4, 3, 2, 1)
    g.set_inter_coef1(InterCond, 3.0, 0, 0)
    g.fill_val(2.5, (0, 0, 0), (3, 2, 1))
    g.bound = (1, 0, 1, 1, 0, 1)
    assert g.element_flow(9) == (0.0, 0.0, 0.0)
    assert g.mean_flow() == 0.0
    assert g.solve(0.1, 3) == 0.0
    assert g.ave_val((0, 0, 0), (3, 2, 1)) == 2.5


# ---------------------------------------------------------------------------
# Time stepping and flow measures.


@pytest.fixture
def pair():
    g = line((0, 0), ntype=1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    return g


def test_one_step_of_a_pair(pair):
    assert pair.mean_flow() == 1.0
    assert pair.solve(0.1, 1) == pytest.approx(0.1)
    assert (pair.get_val((0, 0, 0)), pair.get_val((1, 0, 0))) == (0.1, 0.9)
    assert pair.step == 1


def test_fixed_element_keeps_value_and_still_counts_in_divisor(pair):
    pair.set_update(0, (1, 0, 0))
    assert pair.solve(dt=0.1, nloop=1) == pytest.approx(0.05)
    assert (pair.get_val((0, 0, 0)), pair.get_val((1, 0, 0))) == (0.1, 1.0)


def test_mean_flow_counts_updated_elements_only():
    # The updated element at x = 2 is in balance with its fixed neighbour.
    g = line((0, 0, 0), (5.0, 1.0, 1.0), ntype=1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    g.fill_update(0, (0, 0, 0), (1, 0, 0))
    assert g.mean_flow() == 0.0


@pytest.mark.parametrize("nloop, steps", [(0, 1), (-5, 1), (1, 1), (3, 3)])
def test_steps_taken(pair, nloop, steps):
    pair.solve(0.1, nloop)
    assert pair.step == steps
    ref = line((0, 0), ntype=1)
    ref.set_inter_coef1(InterCond, 1.0, 0, 0)
    for _ in range(steps):
        ref.solve(0.1, 1)
    assert pair.get_val((0, 0, 0)) == ref.get_val((0, 0, 0))


def test_zero_step_changes_nothing_but_the_counter(pair):
    assert pair.solve(0.0, 4) == 0.0
    assert (pair.get_val((0, 0, 0)), pair.get_val((1, 0, 0)), pair.step) == (0.0, 1.0, 4)


def test_capacity_and_element_length_scale_the_change(pair):
    pair.set_rhoc(2.0, 0)
    pair.solve(0.1, 1)
    assert pair.get_val((0, 0, 0)) == 0.05
    g = line((0, 0), ntype=1)
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    g.element = (2.0, 1.0, 1.0)
    g.solve(0.1, 1)
    assert g.get_val((0, 0, 0)) == 0.025


def test_mean_flow_sums_raw_flows_not_divided_by_lengths(pair):
    pair.element = (4.0, 1.0, 1.0)
    assert pair.mean_flow() == 0.25  # 1/ex each, not 1/ex**2


def test_empty_grid():
    g = Calvox.new(0, 3, 2, 1)
    assert math.isnan(g.solve(0.1, 7))
    assert g.step == 7
    g.solve(0.1, -2)
    assert g.step == 8
    assert math.isnan(g.mean_flow())
    assert math.isnan(g.estimate_dt())


# Grids with elements but no types have no material data.


def typeless(local_coef):
    g = Calvox.new(2, 1, 1, 0, local_coef)
    g.set_val(1.0, (1, 0, 0))
    return g


@pytest.mark.parametrize(
    "local_coef, refused, working",
    [
        (0, ["element_flow", "mean_flow", "solve"], ["estimate_dt"]),
        (1, ["solve", "estimate_dt", "ref_local_coef"], ["element_flow", "mean_flow"]),
    ],
)
def test_grid_without_types(local_coef, refused, working):
    calls = {
        "element_flow": lambda g: g.element_flow(0),
        "mean_flow": lambda g: g.mean_flow(),
        "solve": lambda g: g.solve(0.1, 3),
        "estimate_dt": lambda g: g.estimate_dt(),
        "ref_local_coef": lambda g: g.ref_local_coef(),
    }
    g = typeless(local_coef)
    for name in refused:
        with pytest.raises(ValueError, match="^invalid type$"):
            calls[name](g)
    assert g.step == 0 and g.get_val((1, 0, 0)) == 1.0 and g.get_val((0, 0, 0)) == 0.0
    results = [calls[name](g) for name in working]
    if local_coef:
        assert results == [(0.0, 0.0, 0.0), 0.0]
    else:
        assert math.isnan(results[0])


# ---------------------------------------------------------------------------
# Time-step estimate.


def cube(ntype=1, local_coef=0):
    return Calvox.new(2, 2, 2, ntype, local_coef)


@pytest.mark.parametrize(
    "kind, coef, length, ratio, expected",
    [
        (InterCond, 1.0, 1.0, 1.0, 0.5),
        (InterCond, 3.0, 1.0, 1.0, 0.1),  # a = 1/6
        (InterCond, 1.0, 1.0, 2.0, 0.2),  # a = 0.25
        (InterCond, 1.0, 0.5, 1.0, 0.1),  # rate 4
        (InterTrans, 1.0, 0.5, 1.0, 0.2),  # rate 2
        (InterCond, 0.05, 1.0, 1.0, 10.0),
        (InterCond, 0.0, 1.0, 1.0, NaN),  # largest rate 0
        (InterCond, 1.0, 1.0, 0.0, NaN),
        (InterCond, 1.0, 0.0, 1.0, NaN),  # infinite rate
        (7, 1.0, 1.0, 1.0, NaN),  # no rate at all
    ],
)
def test_estimate(kind, coef, length, ratio, expected):
    g = cube()
    g.element = (length,) * 3
    g.set_inter_coef1(kind, coef, 0, 0)
    assert same(g.estimate_dt(ratio=ratio), expected)


def test_estimate_counts_present_pairs_and_divides_by_upper_type_capacity():
    g = cube(3)
    g.set_type(1, (1, 1, 1))
    g.set_inter_coef1(InterCond, 1.0, 0, 0)
    g.set_inter_coef1(InterCond, 1e9, 2, 2)  # type 2 is absent
    g.set_rhoc(1e-9, 2)
    assert g.estimate_dt() == 0.5
    g.set_inter_coef1(InterCond, 8.0, 1, 0)  # upper type 1, lower type 0
    g.set_rhoc(4.0, 1)
    assert g.estimate_dt() == 0.2  # rate 8/4; with type 0's rhoc it would be 8


def test_estimate_skips_unknown_kinds_even_first():
    g = cube(2)
    g.set_type(1, (1, 1, 1))
    g.set_inter_coef1(9, 100.0, 0, 0)  # the first entry looked at
    g.set_inter_coef1(InterTrans, 1.0, 1, 1)
    assert g.estimate_dt() == 0.5


def test_local_estimate_uses_every_element_and_its_own_capacity():
    g = cube(2, local_coef=1)
    g.set_type(1, (1, 1, 1))
    g.set_update(0, (1, 1, 1))
    g.set_rhoc(0.5, 1)
    g.set_local_coef((0.0, 0.0, 2.0), (1, 1, 1))
    g.set_local_coef((1.0, 1.0, 1.0), (0, 0, 0))
    assert g.estimate_dt() == 0.1  # rate 2 / 0.5 on the fixed element


# ---------------------------------------------------------------------------
# Bindings.


def test_method_table_entries():
    g = Calvox.new(1, 1, 1, 1)
    with pytest.raises(TypeError):
        g.mean_flow(1)
    with pytest.raises(TypeError):
        g.solve(0.1)
    with pytest.raises(OverflowError):
        g.solve(0.1, 2**31)
    with pytest.raises(TypeError):
        g.estimate_dt(ratio="big")
    assert g.step == 0


# A missing face must carry exactly +0.0: reading the element itself in its
# place gives inf - inf beside an infinite value, and -0.0 with a negative
# coefficient, both of which would leak into the result.
@pytest.mark.parametrize("local_coef", [0, 1])
@pytest.mark.parametrize("bound", [(0,) * 6, (1, 0, 0, 1, 0, 0), (0, 1, 0, 0, 0, 1)], ids=str)
def test_missing_faces_carry_nothing_beside_infinity_or_negative_coefficients(bound, local_coef):
    rng = random.Random(hash((bound, local_coef)))
    m = random_model(rng, (11, 3, 4), 2, local_coef, bound)
    for a in range(3):
        m.coef[a] = [-abs(c) for c in m.coef[a]]
        m.lcoef[a] = [-abs(c) for c in m.lcoef[a]]
    for i in rng.sample(range(m.ntot), 12):
        m.val[i] = rng.choice([math.inf, -math.inf, 0.0, -0.0])
    g = m.build()
    m.solve(0.05, 1)
    g.solve(0.05, 1)
    assert all(map(same, grid_values(g, m.ntot), m.val))


# ---------------------------------------------------------------------------
# Large grids: the threaded kernel, forked children, interrupts.

CPUS = len(os.sched_getaffinity(0))

# Big enough to be split between threads. Built the same way in every process.
BIG_GRID = """
import random, Calvox
def big_grid(size=(48, 48, 45), local_coef=0, ntype=3, element=(1.0, 0.8, 1.3)):
    nx, ny, nz = size
    g = Calvox.new(nx, ny, nz, ntype, local_coef)
    rng = random.Random(7)
    for _ in range(nx * ny * nz // 3):
        g.set_type(rng.randrange(1, ntype), (rng.randrange(nx), rng.randrange(ny), rng.randrange(nz)))
    for i in range(ntype):
        for j in range(ntype):
            g.set_inter_coef1(Calvox.InterCond, 0.3 + 0.1 * i + 0.05 * j, i, j)
        g.set_rhoc(1.0 + 0.3 * i, i)
    g.element = element
    g.bound = (1, 0, 0, 1, 1, 0)
    g.fill_update(0, (0, ny - 2, 0), (nx - 1, ny - 2, nz - 1))
    g.fill_val(1.0, (0, ny - 2, 0), (nx - 1, ny - 2, nz - 1))
    g.set_val(-2.0, (3, 4, 0))
    if local_coef:
        g.ref_local_coef()
    return g

def signature(g):
    nx, ny, nz = g.size
    return [g.get_val((x, y, z)).hex() for z in range(nz) for y in range(ny) for x in range(nx)]
"""
namespace = {}
exec(BIG_GRID, namespace)
big_grid, signature = namespace["big_grid"], namespace["signature"]


def numpy_steps(g, dt, steps):
    """The steps in whole-array form, in the literal order of operations."""
    nx, ny, nz = g.size
    shape = (nz, ny, nx)
    pos = [(x, y, z) for z in range(nz) for y in range(ny) for x in range(nx)]
    t = np.array([g.get_type(p) for p in pos]).reshape(shape)
    fixed = np.array([g.get_update(p) == 0 for p in pos]).reshape(shape)
    v = np.array([g.get_val(p) for p in pos]).reshape(shape)
    rhoc = np.array([g.get_rhoc(i) for i in range(g.ntype)])[t]
    e = g.element
    coef = np.array([[g.get_coef(i, j) for i in range(g.ntype)] for j in range(g.ntype)])  # [lower, upper, axis]
    bound = g.bound
    flows = []
    for axis in range(3):
        ax = 2 - axis
        g_up = coef[t, np.roll(t, -1, ax), axis] / e[axis]  # every entry is InterCond
        exists_up = np.ones(shape, bool)
        exists_lo = np.ones(shape, bool)
        last = [slice(None)] * 3
        last[ax] = -1
        first = [slice(None)] * 3
        first[ax] = 0
        exists_up[tuple(last)] = bound[axis + 3] != 0
        exists_lo[tuple(first)] = bound[axis] != 0
        flows.append((g_up, exists_up, exists_lo, ax))
    for _ in range(steps):
        n = []
        for g_up, exists_up, exists_lo, ax in flows:
            f = (np.roll(v, -1, ax) - v) * g_up
            up = np.where(exists_up, f, 0.0)
            lo = np.where(exists_lo, np.roll(f, 1, ax), 0.0)
            n.append(up - lo)
        new = (n[0] / e[0] + n[1] / e[1] + n[2] / e[2]) / rhoc * dt + v
        v = np.where(fixed, v, new)
    return [float(x).hex() for x in v.ravel()]


# Grids of three types, and of two with one table on every axis and unit
# lengths, which take the kernel's register lookups on every build.
GRID_KINDS = {"three_types": (3, (1.0, 0.8, 1.3)), "two_types_unit_lengths": (2, (1.0, 1.0, 1.0))}


# In place along z, in place along y (one z layer), and alternating between
# two arrays (too few layers for the copies of working in place).
@pytest.mark.parametrize("kind", GRID_KINDS.values(), ids=GRID_KINDS.keys())
@pytest.mark.parametrize("size", [(48, 48, 45), (300, 120, 1), (160, 160, 3)])
def test_threaded_kernel_matches_whole_array_steps(size, kind):
    g = big_grid(size, 0, *kind)
    expected = numpy_steps(g, 0.1, 5)
    g.solve(0.1, 5)
    assert signature(g) == expected


def run_python(code, cpus=None, threads=None, timeout=300, launcher=(), env=None):
    """Runs code after BIG_GRID in a child, on the given CPUs, with
    CALVOX_NUM_THREADS set to `threads` (unset when None), the variables in
    env set, and started through the launcher command if one is given;
    returns its output."""
    script = BIG_GRID + textwrap.dedent(code)
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    env = {k: v for k, v in os.environ.items() if k != "CALVOX_NUM_THREADS"} | (env or {})
    if threads is not None:
        env["CALVOX_NUM_THREADS"] = threads
    try:
        out = subprocess.run(
            [*launcher, sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=timeout,
            preexec_fn=preexec,
            env=env,
            cwd=TESTS,  # where the checkout's calvoxkit, which has no compiled part, is not on the path
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s")
    assert out.returncode == 0, out.stderr
    return out.stdout


# Threads whose runs of layers meet across the grid's ends, joined both ways,
# one way or not at all; passes of one and of several steps.
@pytest.mark.parametrize("steps", [1, 2, 5])
@pytest.mark.parametrize("z_bounds", [(0, 0), (1, 1), (1, 0), (0, 1)])
def test_threaded_runs_meet_across_the_layer_ends(z_bounds, steps):
    g = big_grid((40, 40, 41))
    g.bound = g.bound[:2] + z_bounds[:1] + g.bound[3:5] + z_bounds[1:]
    g.set_val(5.0, (7, 9, 40))
    g.set_val(-3.0, (2, 30, 20))
    expected = numpy_steps(g, 0.1, steps)
    g.solve(0.1, steps)
    assert signature(g) == expected


@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize(
    "size, local_coef, bound, kind",
    [
        ((48, 48, 45), 0, None, GRID_KINDS["three_types"]),
        ((48, 48, 45), 1, None, GRID_KINDS["three_types"]),
        ((48, 48, 45), 0, (0, 1, 1, 1, 0, 0), GRID_KINDS["three_types"]),
        ((300, 120, 1), 0, None, GRID_KINDS["three_types"]),
        ((160, 160, 3), 0, None, GRID_KINDS["three_types"]),
        ((48, 48, 45), 0, (0, 1, 1, 1, 0, 0), GRID_KINDS["two_types_unit_lengths"]),
    ],
)
def test_results_do_not_depend_on_thread_count(size, local_coef, bound, kind):
    code = f"""
        g = big_grid({size}, {local_coef}, *{kind})
        if {bound} is not None:
            g.bound = {bound}
        change = g.solve(0.1, 7)
        print(change.hex(), g.mean_flow().hex(), *signature(g))
    """
    one = run_python(code, cpus={min(os.sched_getaffinity(0))})
    every = run_python(code)
    assert one == every
    assert run_python(code, threads="1") == every


# CALVOX_TEAM_SHARES forces the in-place team's split of the layers, here
# uneven and different in each round (the rounds end after passes 2, 4, 8 and
# 16), ends joined or not: the values and the change stay those of one thread.
@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize("shares", ["1,3/3,1/1,1/5,1", "4,1,2/1,1,6", "0.001,1000"])
@pytest.mark.parametrize("z_bounds", [(0, 0), (1, 1), (1, 0)])
def test_uneven_shares_give_the_values_of_one_thread(z_bounds, shares):
    code = f"""
        g = big_grid((40, 40, 97))
        g.bound = g.bound[:2] + {z_bounds}[:1] + g.bound[3:5] + {z_bounds}[1:]
        change = g.solve(0.1, 67)
        print(change.hex(), *signature(g))
    """
    one = run_python(code, threads="1")
    env = {"CALVOX_TEAM_SHARES": shares}
    assert run_python(code, env=env) == one


def solve_in_child(queue):
    g = big_grid()
    g.solve(0.1, 3)
    queue.put(signature(g))


def test_forked_child_solves_after_parent_did():
    parent = big_grid()
    parent.solve(0.1, 3)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=solve_in_child, args=(queue,))
    child.start()
    result = queue.get(timeout=120)
    child.join(timeout=60)
    assert child.exitcode == 0
    assert result == signature(parent)


@pytest.mark.parametrize("size", [(64, 64, 61), (300, 300, 3)])
def test_interrupt_stops_between_steps(size):
    out = run_python(f"""
        import os, subprocess
        g = big_grid({size})
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {{os.getpid()}}"])
        try:
            g.solve(0.1, 10**8)
        except KeyboardInterrupt:
            steps = g.step
            replay = big_grid({size})
            replay.solve(0.1, steps)
            print(steps, signature(g) == signature(replay))
        else:
            print("not interrupted")
    """)
    steps, equal = out.split()
    assert 0 < int(steps) < 10**8
    assert equal == "True"


# Signal handlers that run while solve works: one that writes a type outside
# the tables through a view (one thread, a team in place, a team alternating)
# is answered at the next step, the grid at its last complete step; one that
# changes nothing leaves the result what it would have been.
@pytest.mark.parametrize("bad", [3, 32767, -1])
@pytest.mark.parametrize("size", [(16, 16, 16), (64, 64, 61), (160, 160, 3)])
def test_type_written_by_a_signal_handler_is_refused_at_the_next_step(size, bad):
    out = run_python(
        f"""
        import signal, calvoxkit
        g = big_grid({size})
        def write_type(*args):
            signal.setitimer(signal.ITIMER_REAL, 0)
            calvoxkit.arrays(g).type[1, 2, 3] = {bad}
        signal.signal(signal.SIGALRM, write_type)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            g.solve(0.1, 10**8)
        except ValueError as error:
            replay = big_grid({size})
            replay.solve(0.1, g.step)
            print(error, g.step > 0, signature(g) == signature(replay))
        else:
            print("not refused")
    """,
        timeout=60,
    )
    assert out.split() == ["invalid", "type", "True", "True"]


# One long solve, and many short ones where a signal often comes after the
# team's last look at the pipe.
@pytest.mark.parametrize(
    "size, steps, calls, interval",
    [((16, 16, 16), 40000, 1, 0.05), ((64, 64, 61), 2000, 1, 0.05), ((48, 48, 45), 2, 300, 0.001)],
)
def test_signal_handlers_that_return_leave_the_result_and_reach_an_event_loop(size, steps, calls, interval):
    out = run_python(
        f"""
        import os, signal
        g, replay = big_grid({size}), big_grid({size})
        rings = []
        signal.signal(signal.SIGALRM, lambda *args: rings.append(1))
        loop_end, loop_wakeup = os.pipe()
        os.set_blocking(loop_wakeup, False)
        os.set_blocking(loop_end, False)
        signal.set_wakeup_fd(loop_wakeup)
        signal.setitimer(signal.ITIMER_REAL, {interval}, {interval})
        changes = [g.solve(0.1, {steps}) for _ in range({calls})]
        signal.setitimer(signal.ITIMER_REAL, 0)
        restored = signal.set_wakeup_fd(-1) == loop_wakeup
        woken = 0
        try:
            while True:
                woken += len(os.read(loop_end, 65536))
        except BlockingIOError:
            pass
        print(len(rings) > 0, restored, woken >= len(rings))
        replayed = [replay.solve(0.1, {steps}) for _ in range({calls})]
        print(changes == replayed, g.step == replay.step, signature(g) == signature(replay))
    """,
        timeout=120,
    )
    assert out.split() == ["True"] * 6


# A member of the team held up by the system at the moment rank 0 decides to
# stop. The timer's first ring waits (briefly) until the workers sleep at the
# meeting point, then moves them onto this thread's CPU at the lowest
# priority, so they hardly run before this thread waits; the next ring, a few
# microseconds later, stops the solve at the following step. A worker that
# took that stop for the step it was still finishing would leave the others
# waiting for ever, with the interpreter's lock held.
HELD_UP_WORKERS = """
import os, signal, threading, time

class Stop(Exception):
    pass

CPUS = os.sched_getaffinity(0)
phase = "idle"

def workers():
    me = threading.get_native_id()
    return [int(t) for t in os.listdir("/proc/self/task") if int(t) != me]

def running(tid):
    try:
        with open(f"/proc/self/task/{tid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "R"
    except OSError:
        return False

def hold_up_workers():
    give_up = time.monotonic() + 0.05
    while time.monotonic() < give_up and any(map(running, workers())):
        time.sleep(0.001)
    cpu = min(CPUS)
    for tid in workers():
        try:
            os.sched_setaffinity(tid, {cpu})
            os.setpriority(os.PRIO_PROCESS, tid, 19)
        except OSError:
            pass  # it has just ended
    os.sched_setaffinity(0, {cpu})

def on_alarm(*args):
    global phase
    if phase == "armed":
        phase = "holding"
        hold_up_workers()
        phase = "stop"
    elif phase == "stop":
        phase = "idle"
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Stop

signal.signal(signal.SIGALRM, on_alarm)

def stop_soon_with_workers_held_up(g, trials):
    global phase
    for _ in range(trials):
        phase = "armed"
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.00002)
            g.solve(0.1, 10**8)
        except Stop:
            pass
        signal.setitimer(signal.ITIMER_REAL, 0)
        os.sched_setaffinity(0, CPUS)
"""


# Two-array steps along y and along z (fewer layers than in-place work needs
# on two threads), and in-place passes.
@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize("size", [(30000, 5, 1), (120, 120, 5), (64, 64, 61)])
def test_interrupt_with_a_worker_held_up_stops_the_whole_team(size):
    code = HELD_UP_WORKERS + textwrap.dedent(f"""
        g = big_grid({size})
        stop_soon_with_workers_held_up(g, 30)
        replay = big_grid({size})
        replay.solve(0.1, g.step)
        print(g.step, signature(g) == signature(replay))
    """)
    steps, equal = run_python(code, timeout=60).split()
    assert int(steps) >= 30
    assert equal == "True"


# The number of threads at work in a long solve, counted from inside it (the
# workers live for one call).
# Signal handlers run only once the team has stopped, so another process
# counts the threads while the team works, then stops the solve.
TEAM_SIZE = """
import os, subprocess, tempfile
handle, count = tempfile.mkstemp()
os.close(handle)
g = big_grid((64, 64, 61))
subprocess.Popen(["sh", "-c", f"sleep 0.3; ls /proc/{os.getpid()}/task | wc -l > {count}; kill -INT {os.getpid()}"])
try:
    g.solve(0.1, 10**8)
except KeyboardInterrupt:
    print(open(count).read().strip())
    os.remove(count)
"""
# That grid has 61 layers and room for 7 threads of 2**15 elements.
MOST_THREADS = min(CPUS, 7)


@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize(
    "value, threads",
    [("1", 1), (" 1\n", 1), ("2", 2), (str(CPUS + 5), MOST_THREADS), (None, MOST_THREADS)]
    + [(invalid, MOST_THREADS) for invalid in ["0", "-1", "", "two", "1.5", "1 2", "99999999999999999999"]],
)
def test_thread_variable_caps_the_team(value, threads):
    assert int(run_python(TEAM_SIZE, threads=value)) == threads


# Each case: the child's mount table and /proc/self/cgroup, the quota files
# under {root} (a directory standing in for the mounted hierarchies), and the
# team they allow.
V2 = "42 32 0:39 / {root}/unified rw - cgroup2 cgroup2 rw\n"
V1_CPU = "33 32 0:30 / {root}/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
HYBRID = V1_CPU + V2
V1_GROUP = "4:cpu,cpuacct:/job\n0::/\n"


def cfs(quota, period="100000"):
    return {"cpu,cpuacct/job/cpu.cfs_quota_us": quota, "cpu,cpuacct/job/cpu.cfs_period_us": period}


CPU_QUOTA_CASES = {
    "v2 one CPU": (V2, "0::/a\n", {"unified/a/cpu.max": "100000 100000"}, 1),
    "v2 half a CPU": (V2, "0::/a\n", {"unified/a/cpu.max": "50000 100000"}, 1),
    "v2 one and a half": (V2, "0::/a\n", {"unified/a/cpu.max": "150000 100000"}, 2),
    "v2 no limit": (V2, "0::/a\n", {"unified/a/cpu.max": "max 100000"}, MOST_THREADS),
    "v2 ancestor": (V2, "0::/a/b\n", {"unified/a/b/cpu.max": "max 100000", "unified/a/cpu.max": "100000 100000"}, 1),
    "v1 one CPU": (HYBRID, V1_GROUP, cfs("100000"), 1),
    "v1 one and a half": (HYBRID, V1_GROUP, cfs("75000", "50000"), 2),
    "v1 no limit": (HYBRID, V1_GROUP, cfs("-1"), MOST_THREADS),
    "v1 ancestor": (
        V1_CPU,
        V1_GROUP,
        {**cfs("-1"), "cpu,cpuacct/cpu.cfs_quota_us": "100000", "cpu,cpuacct/cpu.cfs_period_us": "100000"},
        1,
    ),
    "escaped space in the mount point": (
        "42 32 0:39 / {root}/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n",
        "0::/a\n",
        {"cgroup v2/a/cpu.max": "100000 100000"},
        1,
    ),
}


# The child sees a mount table and cgroup of our choosing: a private mount
# namespace binds files of ours over its own /proc entries (the shell's pid is
# the child's, as it ends by replacing itself).
@pytest.mark.skipif(CPUS < 2, reason="needs two CPUs")
@pytest.mark.parametrize("case", CPU_QUOTA_CASES.values(), ids=CPU_QUOTA_CASES.keys())
def test_cgroup_cpu_quota_caps_the_team(case, tmp_path):
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a private mount namespace")
    mountinfo, cgroup, quotas, threads = case
    for name, text in quotas.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text + "\n")
    (tmp_path / "mountinfo").write_text(mountinfo.format(root=tmp_path))
    (tmp_path / "cgroup").write_text(cgroup)
    fake = 'mount --bind "$1/mountinfo" /proc/$$/mountinfo && mount --bind "$1/cgroup" /proc/$$/cgroup'
    launcher = ["unshare", "-rm", "sh", "-c", fake + ' && shift && exec "$@"', "sh", str(tmp_path)]
    assert int(run_python(TEAM_SIZE, launcher=launcher)) == min(threads, MOST_THREADS)


# Every build of the time step this processor runs, forced through
# CALVOX_KERNEL, against the literal model and across thread counts: each
# must give the very values of the others.
VARIANTS = ["x86_64_v4", "x86_64_v3", "generic"]


def kernel_variant_with(value):
    """The build a child runs with CALVOX_KERNEL set to value (unset when None)."""
    env = {k: v for k, v in os.environ.items() if k != "CALVOX_KERNEL"}
    if value is not None:
        env["CALVOX_KERNEL"] = value
    probe = "import calvoxkit; print(calvoxkit.kernel_variant())"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=120, cwd=TESTS)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


# CALVOX_LOOKUP forces the copied pair tables, looked up by gathers or one
# load at a time, whatever the number of types; best is what a measurement
# at first use picks.
@pytest.mark.parametrize("lookup", ["best", "gathers", "loads"])
@pytest.mark.parametrize("variant", VARIANTS)
def test_each_kernel_variant_matches_literal_model_on_any_thread_count(variant, lookup):
    if kernel_variant_with(variant) != variant:
        pytest.skip(f"this processor does not run {variant}")
    # Not this test itself, whose name matches too.
    selection = "(kernel_matches_literal_model or whole_array_steps or thread_count or layer_ends) and not variant"
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", __file__, "-k", selection],
        capture_output=True,
        text=True,
        env=dict(os.environ, CALVOX_KERNEL=variant, CALVOX_LOOKUP=lookup),
        timeout=900,
        cwd=TESTS,
    )
    assert out.returncode == 0, out.stdout[-3000:]
    assert " passed" in out.stdout


def test_unknown_kernel_variant_falls_back_to_the_best():
    best = kernel_variant_with(None)
    assert best in VARIANTS
    assert kernel_variant_with("avx9000") == best
