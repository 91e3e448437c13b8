"""The module, the grid types and a grid's allocation, members and attributes."""

import time

import pytest

import Calvox
from conftest import run_child, sanitized

GRID_TYPES = [Calvox.new, Calvox.read, Calvox.copy, Calvox.clone]


# The documented texts of the types, methods, members and attributes, exactly
# as users read them (typos included).
TYPE_DOCS = {
    Calvox.new: ("Calvox.new", "new(nx, ny, nz, ntype, [local_coef=FALSE])"),
    Calvox.read: ("Calvox.read", "read(fname, [version=2])"),
    Calvox.copy: ("Calvox.copy", "copy(grid, (x0, y0, z0), (x1, y1, z1))"),
    Calvox.clone: ("Calvox.clone", "clone(grid)"),
}

METHOD_DOCS = {
    "element_flow": "element_fow(id) : return flow of an element",
    "mean_flow": "mean_flow() : return mean flow of elements",
    "solve": "solve(dt, nloop) : solve",
    "estimate_dt": "estimate_dt([ratio=1.0]) : estimate dt",
    "get_type": "get_type((x, y, z)) : get type",
    "set_type": "set_type(type, (x, y, z)) : set type",
    "fill_type": "fill_type(type, (x0, y0, z0), (x1, y1, z1)) : fill type",
    "ellipsoid_type": "ellipsoid_type(type, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill type in ellipsoid shape",
    "cylinder_type": "cylinder_type(type, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill type in cylinder shape",
    "get_update": "get_update((x, y, z)) : get update",
    "set_update": "set_update(update, (x, y, z)) : set update",
    "fill_update": "fill_update(update, (x0, y0, z0), (x1, y1, z1)) : fill update",
    "ellipsoid_update": "ellipsoid_update(update, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill update in ellipsoid shape",
    "cylinder_update": "cylinder_update(update, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill update in cylinder shape",
    "get_val": "get_val((x, y, z)) : get value",
    "set_val": "set_val(val, (x, y, z)) : set value",
    "fill_val": "fill_val(val, (x0, y0, z0), (x1, y1, z1)) : fill value",
    "grad_val": "grad_val(val, v0, v1) : fill gradation value",
    "ellipsoid_val": "ellipsoid_val(val, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill value in ellipsoid shape",
    "cylinder_val": "cylinder_val(val, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill value in cylinder shape",
    "get_local_coef": "get_local_coef((x, y, z)) : get local coefficient",
    "set_local_coef": "set_local_coef((cx, cy, cz), (x, y, z)) : set local coefficient",
    "fill_local_coef": "fill_local_coef((cx, cy, cz), (x0, y0, z0), (x1, y1, z1)) : fill value",
    "get_inter": "get_inter(i, j) : get interface type",
    "set_inter1": "set_inter1(inter, i, j) : set interface type",
    "set_inter3": "set_inter3((inter_x, inter_y, inter_z), i, j) : set interface type",
    "get_coef": "get_coef(i, j) : get coefficient",
    "set_coef1": "set_coef1(coef, i, j) : set coefficient",
    "set_coef3": "set_coef3((coef_x, coef_y, coef_z), i, j) : set coefficient",
    "get_inter_coef": "get_inter_coef(i, j) : get interface type and coefficient",
    "set_inter_coef1": "set_inter_coef1(inter, coef, i, j) : set interface type and coefficient",
    "set_inter_coef3": "set_inter_coef3((inter_x, inter_y, inter_z), (coef_x, coef_y, coef_z), i, j) : set interface type and coefficient",
    "ref_local_coef": "ref_local_coef() : reflect local coefficient with coefficient table",
    "set_local_coef1": "set_local_coef1(c, type0, type1) : set local coefficient by type",
    "set_local_coef3": "set_local_coef3((cx, cy, cz), type0, type1) : set local coefficient by type",
    "get_rhoc": "get_rhoc(i) : get coefficient, rhoc x c",
    "set_rhoc": "set_rhoc(rhoc, i) : set coefficient, rhoc x c",
    "ave_val": "ave_val((x0, y0, z0), (x1, y1, z1)) : average values of region",
    "count_type": "count_type(type, (x0, y0, z0), (x1, y1, z1)) : count type in region",
    "uniform_random": "uniform_random(type, num, (x0, y0, z0), (x1, y1, z1)) : set type by uniform random",
    "gauss_random": "gauss_random(type, num, spdis, (x0, y0, z0), (x1, y1, z1)) : set type by gauss random",
    "write": "write(fname, comp) : write grid",
}

MEMBER_DOCS = {
    "ntot": "total number of allocated elements",
    "ntype": "number of type",
    "step": "step",
    "rand_seed": "seed of random number",
    "local_coef": "flag of local coefficient mode",
}

ATTRIBUTE_DOCS = {
    "size": "size = (nx, ny, nz)",
    "element": "element = (ex, ey, ez)",
    "bound": "bound = (xl, yl, zl, xu, yu , zu)",
}


def test_module_publishes_types_and_constants():
    assert Calvox.__doc__ is None
    assert (Calvox.BoundInsulate, Calvox.BoundPeriodic, Calvox.InterCond, Calvox.InterTrans) == (0, 1, 0, 1)
    callables = {name for name in dir(Calvox) if callable(getattr(Calvox, name))}
    assert callables == {"new", "read", "copy", "clone"}


@pytest.mark.parametrize("grid_type", TYPE_DOCS)
def test_type_names_and_docstrings(grid_type):
    name, doc = TYPE_DOCS[grid_type]
    assert f"{grid_type.__module__}.{grid_type.__name__}" == name
    assert grid_type.__doc__ == doc


@pytest.mark.parametrize("grid_type", TYPE_DOCS)
def test_methods_members_and_attributes_carry_their_documented_texts(grid_type):
    public = {name: value.__doc__ for name, value in vars(grid_type).items() if not name.startswith("__")}
    assert public == {**METHOD_DOCS, **MEMBER_DOCS, **ATTRIBUTE_DOCS}
    assert [name for name in public if name in METHOD_DOCS] == list(METHOD_DOCS)


def test_types_are_distinct_and_share_one_interface():
    assert len(set(GRID_TYPES)) == 4
    for a in GRID_TYPES:
        for b in GRID_TYPES:
            assert a is b or not issubclass(a, b)
    public = [sorted(k for k in vars(t) if not k.startswith("__")) for t in GRID_TYPES]
    assert all(names == public[0] for names in public)
    members = ["ntot", "ntype", "step", "rand_seed", "local_coef"]
    attributes = ["size", "element", "bound"]
    assert set(members + attributes) <= set(public[0])


def test_new_grid_defaults():
    g = Calvox.new(4, 3, 2, 2)
    assert isinstance(g, Calvox.new)
    assert (g.size, g.element, g.bound) == ((4, 3, 2), (1.0, 1.0, 1.0), (0,) * 6)
    assert (g.ntot, g.ntype, g.step, g.local_coef) == (24, 2, 0, 0)
    assert g.count_type(0, (0, 0, 0), (3, 2, 1)) == 24
    assert g.ave_val((0, 0, 0), (3, 2, 1)) == 0.0
    assert all(g.get_update((x, 0, 0)) == 1 for x in range(24))
    assert [g.get_rhoc(i) for i in range(2)] == [1.0, 1.0]
    assert all(g.get_inter_coef(i, j) == ((0, 0, 0), (0.0, 0.0, 0.0)) for i in range(2) for j in range(2))


def test_keywords_and_local_coef_value_kept():
    g = Calvox.new(nx=4, ny=3, nz=2, ntype=2, local_coef=5)
    assert (g.size, g.ntot, g.local_coef) == ((4, 3, 2), 24, 5)
    assert g.get_local_coef((3, 2, 1)) == (0.0, 0.0, 0.0)
    assert g.fill_local_coef((1.0, 1.0, 1.0), (0, 0, 0), (3, 2, 1)) == 24


@pytest.mark.parametrize("args", [(4, 3, 2), (4, 3, 2, 2.5), ("4", 3, 2, 2), (4, 3, 2, 2, 0, 9)])
def test_new_refuses_unparseable_arguments(args):
    with pytest.raises(TypeError):
        Calvox.new(*args)


@pytest.mark.parametrize(
    "args, message",
    [
        ((-1, 1, 1, 1), "invalid size"),
        ((1, 1, -1, 1), "invalid size"),
        ((-2, -2, 1, 1), "invalid size"),  # a positive product must not pass
        ((65536, 32768, 1, 1), "invalid size"),  # 2**31 elements
        ((46341, 46341, 1, 1), "invalid size"),
        ((1, 1, 1, -1), "invalid ntype"),
        ((1, 1, 1, 46341), "invalid ntype"),
        ((-1, 1, 1, -1), "invalid size"),  # counts are checked first
    ],
)
def test_new_refuses_invalid_counts(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Calvox.new(*args)


@pytest.mark.parametrize("size", [(0, 3, 2), (4, 0, 2), (4, 3, 0), (2**20, 2**20, 0), (0, 0, 0)])
def test_empty_grids_are_valid(size):
    g = Calvox.new(*size, 2)
    assert (g.size, g.ntot) == (size, 0)
    with pytest.raises(ValueError, match="invalid pos"):
        g.get_val((0, 0, 0))
    assert g.fill_val(1.0, (0, 0, 0), (5, 5, 5)) == 0


def test_ntype_zero_has_no_tables():
    g = Calvox.new(2, 2, 2, 0)
    assert g.get_type((1, 1, 1)) == 0
    with pytest.raises(ValueError, match="invalid i, j"):
        g.get_coef(0, 0)
    with pytest.raises(ValueError, match="invalid i"):
        g.get_rhoc(0)


def test_rand_seed_comes_from_the_clock():
    # The C library's time() reads the coarse clock, which may still show the
    # previous second for a few milliseconds after time.time() has moved on.
    before = int(time.time()) - 1
    a, b = Calvox.new(1, 1, 1, 1), Calvox.new(1, 1, 1, 1)
    after = int(time.time())
    seed_a, seed_b = a.rand_seed & 0xFFFFFFFF, b.rand_seed & 0xFFFFFFFF
    assert before <= seed_a <= seed_b <= after
    assert seed_b - seed_a <= 1


@pytest.mark.parametrize("seed", [-(2**31), -1, 0, 12345, 2**31 - 1])
def test_rand_seed_reads_back(seed):
    g = Calvox.new(1, 1, 1, 1)
    g.rand_seed = seed
    assert g.rand_seed == seed


@pytest.mark.parametrize(
    "value, error",
    [(2**31, OverflowError), (-(2**31) - 1, OverflowError), (2**70, OverflowError), (1.5, TypeError), ("7", TypeError)],
)
def test_rand_seed_refuses_bad_values(value, error):
    g = Calvox.new(1, 1, 1, 1)
    g.rand_seed = 42
    with pytest.raises(error):
        g.rand_seed = value
    with pytest.raises(TypeError):
        del g.rand_seed
    assert g.rand_seed == 42


@pytest.mark.parametrize("name", ["size", "ntot", "ntype", "step", "local_coef"])
def test_read_only_members(name):
    g = Calvox.new(2, 2, 2, 1)
    before = getattr(g, name)
    with pytest.raises(AttributeError):
        setattr(g, name, before)
    with pytest.raises(AttributeError):
        delattr(g, name)
    assert getattr(g, name) == before


def test_element_and_bound_assignment():
    g = Calvox.new(2, 2, 2, 1)
    g.element = (0.5, 0.5, 2)
    g.bound = (1, 1, 0, 1, 1, 0)
    assert g.element == (0.5, 0.5, 2.0)
    assert g.bound == (1, 1, 0, 1, 1, 0)
    g.bound = (2, 0, 0, 0, 0, -7)
    assert g.bound == (2, 0, 0, 0, 0, -7)


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("element", [0.5, 0.5, 2.0], TypeError),
        ("element", (1.0, 2.0), TypeError),
        ("element", (1.0, 2.0, "x"), TypeError),
        ("element", 3.0, TypeError),
        ("bound", [0, 0, 0, 0, 0, 0], TypeError),
        ("bound", (0, 0, 0, 0, 0), TypeError),
        ("bound", (0, 0, 0, 0, 0, 0.5), TypeError),
        ("bound", (0, 0, 0, 0, 0, 2**31), OverflowError),
    ],
)
def test_element_and_bound_refuse_bad_values(name, value, error):
    g = Calvox.new(2, 2, 2, 1)
    g.element = (0.5, 0.5, 2.0)
    g.bound = (1, 0, 1, 0, 1, 0)
    before = getattr(g, name)
    with pytest.raises(error):
        setattr(g, name, value)
    with pytest.raises(TypeError):
        delattr(g, name)
    assert getattr(g, name) == before


@pytest.mark.parametrize("base", GRID_TYPES)
def test_subclasses_are_grids(base, tmp_path):
    class Block(base):
        def volume(self):
            nx, ny, nz = self.size
            return nx * ny * nz

    source = Calvox.new(4, 3, 2, 2)
    source.write(str(tmp_path / "g.gz"), 1)
    args = {
        Calvox.new: (4, 3, 2, 2),
        Calvox.read: (str(tmp_path / "g.gz"),),
        Calvox.copy: (source, (0, 0, 0), (3, 2, 1)),
        Calvox.clone: (source,),
    }[base]
    g = Block(*args)
    assert type(g) is Block and isinstance(g, base)
    assert g.volume() == g.ntot == 24
    g.set_val(1.5, (1, 1, 1))
    assert g.get_val((1, 1, 1)) == 1.5
    assert Calvox.clone(g).get_val((1, 1, 1)) == 1.5


@sanitized
def test_failed_allocation_raises_memory_error_and_frees():
    # Under a 1 GiB address-space cap a grid of 10^8 elements (2 GB) cannot be
    # made; the arrays allocated before the failure must be released.
    output = run_child(
        """
        import resource, sys
        import Calvox
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        for args in [(1000, 1000, 100, 1), (1000, 1000, 60, 1, 1), (10, 10, 10, 23000)]:
            for _ in range(20):
                try:
                    Calvox.new(*args)
                except MemoryError:
                    pass
                else:
                    sys.exit("no MemoryError for %r" % (args,))
        small = Calvox.new(100, 100, 100, 2)
        assert small.fill_val(1.0, (0, 0, 0), (99, 99, 99)) == 10**6
        print("ok")
        """
    )
    assert output.strip() == "ok"


@sanitized
@pytest.mark.parametrize(
    "make_big",
    [
        "Calvox.new(n, 1, 1, 2, 1)",
        "Calvox.copy(Calvox.new(2, 1, 1, 2, 1), (0, 0, 0), (n - 1, 0, 0))",
    ],
)
def test_grid_beyond_address_space_limit_is_refused_untouched(make_big):
    # A local-coefficient grid used to fill its first arrays before the last
    # one failed; the refusal must come before any of its memory is touched.
    run_child(
        f"""
        import resource
        import Calvox

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize"))

        limit = address_space() + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
        n = limit // 44 + 1  # 44 bytes an element with local coefficients
        try:
            {make_big}
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        grew = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10) - peak
        assert grew < 16 << 20, f"touched {{grew}} bytes before refusing"
        n = (200 << 20) // 20  # a bit below the room left: 20 bytes an element
        grid = Calvox.new(n, 1, 1, 2)
        assert grid.fill_val(1.0, (0, 0, 0), (n - 1, 0, 0)) == n
        """
    )


# Each case: the files a process reads to learn its memory limits, with the
# limit at 64 MiB somewhere. {root} is a directory standing in for the
# mounted hierarchies.
MiB = 1 << 20
PLENTY = f"MemTotal: {64 << 20} kB\nSwapTotal: 0 kB\n"
LIMIT_CASES = {
    "own group (v2)": (
        "42 32 0:39 / {root}/unified rw - cgroup2 cgroup2 rw\n",
        "0::/a/b\n",
        PLENTY,
        {"unified/a/b/memory.max": str(64 * MiB), "unified/a/memory.max": "max"},
    ),
    "ancestor group (v2)": (
        "42 32 0:39 / {root}/unified rw - cgroup2 cgroup2 rw\n",
        "0::/a/b\n",
        PLENTY,
        {"unified/a/b/memory.max": "max", "unified/a/memory.max": str(64 * MiB)},
    ),
    "container's own root (v2)": (
        "42 32 0:39 / {root}/unified rw - cgroup2 cgroup2 rw\n",
        "0::/\n",
        PLENTY,
        {"unified/memory.max": str(64 * MiB)},
    ),
    "memory controller (v1)": (
        "30 23 0:31 / {root}/cpu rw - cgroup cgroup rw,cpu\n"
        "36 23 0:33 /docker/c1 {root}/memory rw,relatime - cgroup cgroup rw,memory\n",
        "5:cpu:/\n4:memory:/docker/c1/job\n",
        PLENTY,
        {"memory/job/memory.limit_in_bytes": "9223372036854771712", "memory/memory.limit_in_bytes": str(64 * MiB)},
    ),
    "physical memory, no swap": ("", "0::/\n", f"MemTotal: {64 << 10} kB\nSwapTotal: 0 kB\n", {}),
}

# Grids above the 64 MiB limit (elements, tables, local coefficients) and one
# below it.
LIMITED_GRIDS = """
    for args in [(5_000_000, 1, 1, 2), (1, 1, 1, 2000), (2_000_000, 1, 1, 2, 1)]:
        try:
            Calvox.new(*args)
        except MemoryError:
            pass
        else:
            raise SystemExit(f"no MemoryError for {args}")
    assert Calvox.new(1_000_000, 1, 1, 2).ntot == 1_000_000
"""

# Runs {grids} in a private mount namespace where the files above are
# replaced by the case's; exit 77 (skip) where namespaces are not allowed.
FAKE_LIMITS = """
    import ctypes, os, sys, tempfile
    import Calvox

    mountinfo, cgroup, meminfo, limits = {case!r}
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE, MS_BIND = 0x20000, 0x4000, 0x40000, 0x1000
    if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        print("no private mount namespace here:", os.strerror(ctypes.get_errno()))
        sys.exit(77)
    root = tempfile.mkdtemp()
    for name, text in limits.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text + "\\n")
    for target, text in [("/proc/self/mountinfo", mountinfo.format(root=root)), ("/proc/self/cgroup", cgroup),
                         ("/proc/meminfo", meminfo)]:
        fake = os.path.join(root, os.path.basename(target))
        with open(fake, "w") as f:
            f.write(text)
        if libc.mount(fake.encode(), target.encode(), None, MS_BIND, None) != 0:
            print("cannot bind", target, os.strerror(ctypes.get_errno()))
            sys.exit(77)
"""


@pytest.mark.parametrize("case", LIMIT_CASES.values(), ids=LIMIT_CASES.keys())
def test_grid_beyond_memory_limit_is_refused(case):
    run_child(FAKE_LIMITS.format(case=case) + LIMITED_GRIDS)


def test_swap_counts_towards_physical_memory():
    case = ("", "0::/\n", f"MemTotal: {64 << 10} kB\nSwapTotal: {128 << 10} kB\n", {})
    run_child(FAKE_LIMITS.format(case=case) + "\n    assert Calvox.new(5_000_000, 1, 1, 2).ntot == 5_000_000\n")
