"""What users and files can throw at the module: every argument at its
extremes, boxes with extreme corners, empty grids through every method, and
files broken at every line and in every field. Each gives a result or a clear
exception, never a crash, a hang or a leak (the sanitizer and leak jobs run
this file too)."""

import gzip
import math
import pathlib

import pytest

import Calvox
from conftest import run_child

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
SHORT_MIN, SHORT_MAX = -(2**15), 2**15 - 1

# The argument kinds of every method, positional order. "box" stands for two
# corners; "path" for a file name.
SIGNATURES = {
    "element_flow": ["i"],
    "mean_flow": [],
    "solve": ["d", "steps"],
    "estimate_dt": ["d"],
    "get_type": ["pos"],
    "set_type": ["h", "pos"],
    "fill_type": ["h", "box"],
    "ellipsoid_type": ["h", "box", "d"],
    "cylinder_type": ["h", "box", "i", "d"],
    "get_update": ["pos"],
    "set_update": ["h", "pos"],
    "fill_update": ["h", "box"],
    "ellipsoid_update": ["h", "box", "d"],
    "cylinder_update": ["h", "box", "i", "d"],
    "get_val": ["pos"],
    "set_val": ["d", "pos"],
    "fill_val": ["d", "box"],
    "grad_val": ["i", "d", "d"],
    "ellipsoid_val": ["d", "box", "d"],
    "cylinder_val": ["d", "box", "i", "d"],
    "get_local_coef": ["pos"],
    "set_local_coef": ["ddd", "pos"],
    "fill_local_coef": ["ddd", "box"],
    "get_inter": ["i", "i"],
    "set_inter1": ["i", "i", "i"],
    "set_inter3": ["iii", "i", "i"],
    "get_coef": ["i", "i"],
    "set_coef1": ["d", "i", "i"],
    "set_coef3": ["ddd", "i", "i"],
    "get_inter_coef": ["i", "i"],
    "set_inter_coef1": ["i", "d", "i", "i"],
    "set_inter_coef3": ["iii", "ddd", "i", "i"],
    "ref_local_coef": [],
    "set_local_coef1": ["d", "h", "h"],
    "set_local_coef3": ["ddd", "h", "h"],
    "get_rhoc": ["i"],
    "set_rhoc": ["d", "i"],
    "ave_val": ["box"],
    "count_type": ["h", "box"],
    "uniform_random": ["h", "i", "box"],
    "gauss_random": ["h", "i", "d", "box"],
    "write": ["path", "i"],
}

FLOATS = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0]
EXTREME_INTS = [INT_MIN, INT_MAX, -1, 0]
EXTREME_SHORTS = [SHORT_MIN, SHORT_MAX, -1]
POSITIONS = [(INT_MIN,) * 3, (INT_MAX,) * 3, (INT_MIN, INT_MAX, 0), (0, INT_MIN, INT_MAX), (INT_MAX, 0, INT_MIN)]
# Boxes whose walks end: extreme along one axis, or empty, or a single corner.
BOXES = [
    ((INT_MIN, 0, 0), (INT_MAX, 0, 0)),
    ((0, INT_MIN, 0), (0, INT_MAX, 0)),
    ((0, 0, INT_MIN), (0, 0, INT_MAX)),
    ((INT_MAX,) * 3, (INT_MIN,) * 3),
    ((INT_MAX,) * 3, (INT_MAX,) * 3),
    ((INT_MIN,) * 3, (INT_MIN,) * 3),
    ((INT_MAX, 0, 0), (INT_MIN, INT_MAX, INT_MAX)),
]


def benign(kind, tmp_path):
    return {
        "pos": (1, 1, 1),
        "box": ((0, 0, 0), (1, 1, 1)),
        "h": 0,
        "i": 1,
        "d": 0.5,
        "ddd": (1.0, 1.0, 1.0),
        "iii": (0, 0, 0),
        "path": str(tmp_path / "g.gz"),
        "steps": 3,
    }[kind]


def hostile(kind, tmp_path):
    """(value, exceptions the call may raise for it)."""
    refused = (ValueError,)
    if kind == "d":
        return [(v, refused) for v in FLOATS] + [("1.0", (TypeError,))]
    if kind == "i":
        return [(v, refused) for v in EXTREME_INTS] + [(v, (OverflowError,)) for v in (INT_MIN - 1, INT_MAX + 1)]
    if kind == "steps":
        # The largest counts run for minutes; their interruption is tested with the solver.
        return [(v, refused) for v in (INT_MIN, -1, 0)] + [(v, (OverflowError,)) for v in (INT_MIN - 1, INT_MAX + 1)]
    if kind == "h":
        return [(v, refused) for v in EXTREME_SHORTS] + [(v, (OverflowError,)) for v in (SHORT_MIN - 1, SHORT_MAX + 1)]
    if kind == "pos":
        return [(p, refused) for p in POSITIONS] + [((INT_MAX + 1, 0, 0), (OverflowError,)), ((0, 0), (TypeError,))]
    if kind == "box":
        return [(b, refused) for b in BOXES] + [(((0, 0, 0), (0, 0, INT_MIN - 1)), (OverflowError,))]
    if kind == "ddd":
        return [((v, -v, v), refused) for v in FLOATS] + [((1.0, 1.0), (TypeError,))]
    if kind == "iii":
        return [((v, v, v), refused) for v in EXTREME_INTS] + [((0, 0, INT_MAX + 1), (OverflowError,))]
    if kind == "path":
        long_name = str(tmp_path / ("x" * 5000))
        return [(p, refused) for p in ("", str(tmp_path), long_name, str(tmp_path / "no" / "g.gz"))] + [
            ("a\0b", (ValueError,)),
            (7, (TypeError,)),
        ]
    raise AssertionError(kind)


def flatten(kinds, values):
    args = []
    for kind, value in zip(kinds, values):
        args.extend(value if kind == "box" else [value])
    return args


GRIDS = {
    "plain": lambda: Calvox.new(4, 3, 2, 2),
    "local": lambda: Calvox.new(4, 3, 2, 2, 1),
    "nx 0": lambda: Calvox.new(0, 3, 2, 2, 1),
    "ny 0": lambda: Calvox.new(4, 0, 2, 2),
    "nz 0": lambda: Calvox.new(4, 3, 0, 2, 1),
    "ntype 0": lambda: Calvox.new(4, 3, 2, 0, 1),
}


def try_hostile_values(name, folder):
    """Calls the method with each hostile value of each argument on every kind
    of grid, each case named on standard output before its call so that a
    hang shows where it stuck; the grid must stay whole after every call."""
    folder = pathlib.Path(folder)
    kinds = SIGNATURES[name]
    for grid_kind, make in GRIDS.items():
        for place, kind in enumerate(kinds):
            for value, allowed in hostile(kind, folder):
                print(f"{grid_kind} grid, argument {place}: {value!r:.80}", flush=True)
                grid = make()
                values = [benign(k, folder) for k in kinds]
                values[place] = value
                try:
                    getattr(grid, name)(*flatten(kinds, values))
                except allowed:
                    pass
                # The grid is still whole: it can be measured, copied and stored.
                grid.ave_val((0, 0, 0), (3, 2, 1))
                Calvox.clone(grid).write(str(folder / "after.gz"), 1)
                assert Calvox.read(str(folder / "after.gz")).size == grid.size


@pytest.mark.parametrize("name", SIGNATURES)
def test_hostile_arguments(tmp_path, name):
    run_child(f"import test_hostile; test_hostile.try_hostile_values({name!r}, {str(tmp_path)!r})", timeout=300)


def test_every_method_has_a_signature():
    methods = {n for n in dir(Calvox.new) if not n.startswith("__") and callable(getattr(Calvox.new, n))}
    assert methods == set(SIGNATURES)


@pytest.mark.parametrize("spdis", [math.inf, math.nan])
def test_gauss_random_with_an_unusable_spread_is_refused(spdis):
    script = f"""
        import Calvox
        grid = Calvox.new(4, 3, 2, 2)
        grid.rand_seed = 1
        try:
            grid.gauss_random(1, 1, float({str(spdis)!r}), (0, 0, 0), (3, 2, 1))
        except ValueError as error:
            print(error)
    """
    assert run_child(script, timeout=60).strip() == "invalid num"


# A cloud this wide reaches every element yet almost never lands in the box:
# the placement runs until a signal stops it.
@pytest.mark.parametrize("spdis", [1e300, -1e300])
def test_gauss_random_with_a_huge_spread_stops_on_a_signal(spdis):
    script = f"""
        import signal
        import Calvox

        class Alarm(Exception):
            pass

        def ring(signum, frame):
            raise Alarm

        signal.signal(signal.SIGALRM, ring)
        grid = Calvox.new(4, 3, 2, 2)
        grid.rand_seed = 1
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            grid.gauss_random(1, 1, {spdis!r}, (0, 0, 0), (3, 2, 1))
        except Alarm:
            print("stopped", grid.rand_seed != 1)
    """
    assert run_child(script, timeout=60).strip() == "stopped True"


# Files broken at every line and in every field.

GOOD = (
    "size 2 1 1\nntype 2\nlocal_coef 1\nelement 1 1 1\n"
    "type,update,val,cxl,cxu,cyl,cyu,czl,czu\n"
    "1 0 1.5 1 2 3\n0 1 -2 4 5 6\n"
    "inter_x,inter_y,inter_z,coef_x,coef_y,coef_z\n"
    "0 0 0 1 1 1\n1 1 1 2 2 2\n0 1 0 3 3 3\n1 0 1 4 4 4\n"
    "rhoc\n1\n2\nbound 1 0 1 0 1 0\nstep 7\n"
)
HEADERS = {5, 8, 13}  # never read
GOOD_LINES = GOOD.splitlines()


def store(tmp_path, text, compress=True):
    path = tmp_path / "hostile.gz"
    data = text.encode("latin-1")
    path.write_bytes(gzip.compress(data) if compress else data)
    return str(path)


def refused_at(path, line):
    with pytest.raises(ValueError) as raised:
        Calvox.read(path)
    assert str(raised.value) == f"Error : invalid file {path}, line {line}.(CalvoxRead)"


def test_good_file_reads(tmp_path):
    grid = Calvox.read(store(tmp_path, GOOD))
    assert (grid.size, grid.step, grid.get_type((0, 0, 0)), grid.get_local_coef((1, 0, 0))) == (
        (2, 1, 1),
        7,
        1,
        (4.0, 5.0, 6.0),
    )


@pytest.mark.parametrize("count", range(len(GOOD_LINES)))
@pytest.mark.parametrize("compress", [True, False])
def test_file_truncated_at_every_line(tmp_path, capfd, count, compress):
    text = "".join(line + "\n" for line in GOOD_LINES[:count])
    refused_at(store(tmp_path, text, compress), count + 1)
    assert "CalvoxRead" in capfd.readouterr().err


def fields():
    for number, line in enumerate(GOOD_LINES, 1):
        if number not in HEADERS:
            for place in range(len(line.split())):
                yield number, place


@pytest.mark.parametrize("garbage", ["x", "-", "", "99999999999999999999", "1e99999", "\x00"])
@pytest.mark.parametrize("number, place", list(fields()))
def test_garbage_in_every_field(tmp_path, capfd, number, place, garbage):
    lines = list(GOOD_LINES)
    words = lines[number - 1].split()
    is_keyword = not (words[0][0].isdigit() or words[0][0] == "-") and place == 0
    words[place] = garbage
    lines[number - 1] = " ".join(words)
    path = store(tmp_path, "\n".join(lines) + "\n")
    try:
        Calvox.read(path)
    except ValueError as refused:
        # Lines before this one are intact, so no earlier line can be blamed;
        # a changed count can make a later line the first that does not fit.
        line = int(str(refused).rsplit("line ", 1)[1].split(".")[0])
        assert str(refused) == f"Error : invalid file {path}, line {line}.(CalvoxRead)"
        assert line >= number
    else:
        # A field that does not convert is never accepted; a keyword is never read.
        assert is_keyword or garbage not in ("x", "-", "\x00")


def test_crlf_line_ends_read_like_line_feeds(tmp_path):
    crlf = Calvox.read(store(tmp_path, GOOD.replace("\n", "\r\n")))
    plain = Calvox.read(store(tmp_path, GOOD))
    assert [crlf.get_val((x, 0, 0)) for x in range(2)] == [plain.get_val((x, 0, 0)) for x in range(2)]
    assert (crlf.bound, crlf.step) == (plain.bound, plain.step)


@pytest.mark.parametrize("damage", ["truncated", "flipped", "bad check value", "random bytes"])
def test_corrupt_gzip_stream(tmp_path, capfd, damage):
    packed = gzip.compress(GOOD.encode())
    broken = {
        "truncated": packed[: len(packed) // 2],
        "flipped": packed[:15] + bytes(b ^ 0xFF for b in packed[15:40]) + packed[40:],
        "bad check value": packed[:-8] + b"\0" * 8,
        "random bytes": b"\x1f\x8b\x08\x00" + bytes(range(256)) * 4,
    }[damage]
    path = tmp_path / "broken.gz"
    path.write_bytes(broken)
    with pytest.raises(ValueError, match="invalid file"):
        Calvox.read(str(path))
