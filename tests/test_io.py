"""Grid files: the text of version 2, the readers of versions 0, 1 and 2, the
refusal of malformed files, the compression levels and safe replacement."""

import ctypes
import gzip
import itertools
import os
import pathlib
import pwd
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import zlib

import pytest

import Calvox
from conftest import Alarm, child_process, positions, sanitized

libc = ctypes.CDLL(None)

EXAMPLE = b"""\
size 2 1 1
ntype 1
local_coef 0
element 1.000000000000000e+00 1.000000000000000e+00 1.000000000000000e+00
type,update,val
0 1 0.000000000000000e+00
0 1 0.000000000000000e+00
inter_x,inter_y,inter_z,coef_x,coef_y,coef_z
0 0 0 0.000000000000000e+00 0.000000000000000e+00 0.000000000000000e+00
rhoc
1.000000000000000e+00
bound 0 0 0 0 0 0
step 0
"""


def c_format(value):
    """The C library's "%.15e", which the file format is defined by."""
    out = ctypes.create_string_buffer(64)
    libc.snprintf(out, 64, b"%.15e", ctypes.c_double(value))
    return out.value.decode()


def c_scan(text, fmt, *types):
    """The C library's sscanf of text: the fields, or None unless all convert."""
    values = [t() for t in types]
    converted = libc.sscanf(text.encode(), fmt.encode(), *[ctypes.byref(v) for v in values])
    return [v.value for v in values] if converted == len(types) else None


def file_text(path):
    with open(path, "rb") as f:
        return zlib.decompress(f.read(), 31)


def write_text(path, text, compress=True):
    data = text.encode() if isinstance(text, str) else text
    with open(path, "wb") as f:
        f.write(gzip.compress(data) if compress else data)
    return str(path)


def sixteen_digits(value):
    """The double that a real becomes in a file: 16 significant digits."""
    return float(f"{value:.15e}")


def stored_fields(grid, real=float):
    """Everything a file stores, the reals passed through `real`."""

    def reals(values):
        return tuple(real(v) for v in values)

    elements = [
        (grid.get_type(p), grid.get_update(p), real(grid.get_val(p)), reals(grid.get_local_coef(p)))
        for p in positions(grid)
    ]
    entries = [grid.get_inter_coef(i, j) for i in range(grid.ntype) for j in range(grid.ntype)]
    pairs = [(inter, reals(coef)) for inter, coef in entries]
    rhoc = [real(grid.get_rhoc(i)) for i in range(grid.ntype)]
    return grid.size, reals(grid.element), grid.local_coef, grid.bound, grid.step, elements, pairs, rhoc


def painted(local_coef):
    rng = random.Random(4)
    grid = Calvox.new(3, 4, 2, 3, local_coef)
    for n, pos in enumerate(positions(grid)):
        grid.set_type(n % 3, pos)
        grid.set_update(n % 4 - 2, pos)
        grid.set_val(rng.uniform(-1e3, 1e3), pos)
        grid.set_local_coef((rng.random(), -rng.random(), 1e-300 * n), pos)
    for i, j in itertools.product(range(3), repeat=2):
        grid.set_inter_coef3((i, j, i * j - 1), (rng.random(), rng.random() * 1e200, -rng.random()), i, j)
        grid.set_rhoc(rng.random() * 10, i)
    grid.element = (0.25, 1e-3, 7.5)
    grid.bound = (1, 0, 2, -1, 1, 0)
    return grid


# The text of version 2.


def test_example_grid_is_written_exactly(tmp_path):
    path = str(tmp_path / "example.gz")
    assert Calvox.new(2, 1, 1, 1).write(path, 6) is None
    assert file_text(path) == EXAMPLE


def test_empty_grid_and_no_types(tmp_path):
    Calvox.new(0, 3, 3, 1).write(str(tmp_path / "a.gz"), 6)
    assert b"type,update,val\ninter_x," in file_text(tmp_path / "a.gz")
    Calvox.new(1, 1, 1, 0).write(str(tmp_path / "b.gz"), 6)
    tail = b"inter_x,inter_y,inter_z,coef_x,coef_y,coef_z\nrhoc\nbound 0 0 0 0 0 0\nstep 0\n"
    assert file_text(tmp_path / "b.gz").endswith(tail)
    for name, size in [("a.gz", (0, 3, 3)), ("b.gz", (1, 1, 1))]:
        assert Calvox.read(str(tmp_path / name)).size == size


def test_element_lines(tmp_path):
    grid = Calvox.new(4, 1, 1, 4, 1)
    grid.set_update(-1, (0, 0, 0))
    grid.set_type(3, (1, 0, 0))
    grid.set_update(0, (1, 0, 0))
    grid.set_val(0.1, (2, 0, 0))
    grid.set_val(0.1 + 0.2, (3, 0, 0))
    grid.set_local_coef((0.5, 300.0, -2.0), (3, 0, 0))
    path = str(tmp_path / "e.gz")
    grid.write(path, 1)
    lines = file_text(path).decode().splitlines()
    one = "1.000000000000000e+00"
    assert lines[2:5] == ["local_coef 1", f"element {one} {one} {one}", "type,update,val,cxl,cxu,cyl,cyu,czl,czu"]
    zero = "0.000000000000000e+00"
    assert lines[5:9] == [
        f"0 -1 {zero} {zero} {zero} {zero}",
        f"3 0 {zero} {zero} {zero} {zero}",
        f"0 1 1.000000000000000e-01 {zero} {zero} {zero}",
        "0 1 3.000000000000000e-01 5.000000000000000e-01 3.000000000000000e+02 -2.000000000000000e+00",
    ]
    back = Calvox.read(path)
    assert back.get_update((0, 0, 0)) == -1
    assert back.get_val((2, 0, 0)) == 0.1
    assert back.get_val((3, 0, 0)) == 0.3 != 0.1 + 0.2  # 16 digits do not hold every double


def special_values():
    """Signed zeros, subnormals, extremes, infinities, NaNs and random bit patterns."""
    rng = random.Random(7)
    values = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308]
    values += [float("inf"), float("-inf"), float("nan"), -float("nan"), 9.999999999999999e22, 0.5, 1e-5, 123456.789]
    for _ in range(3000):
        bits = rng.getrandbits(64)
        if rng.random() < 0.3:
            bits &= 0x800FFFFFFFFFFFFF  # subnormal
        values.append(struct.unpack("<d", struct.pack("<Q", bits))[0])
    return values


def test_reals_match_the_c_library_both_ways(tmp_path):
    values = special_values()
    grid = Calvox.new(len(values), 1, 1, 1)
    for x, value in enumerate(values):
        grid.set_val(value, (x, 0, 0))
    path = str(tmp_path / "reals.gz")
    grid.write(path, 1)
    fields = [line.split(b" ")[2].decode() for line in file_text(path).splitlines()[5 : 5 + len(values)]]
    assert fields == [c_format(v) for v in values]
    back = Calvox.read(path)
    for x, field in enumerate(fields):
        (expected,) = c_scan(field, "%le", ctypes.c_double)
        assert struct.pack("<d", back.get_val((x, 0, 0))) == struct.pack("<d", expected), field


# Round trips and the older versions.


@pytest.mark.parametrize("local_coef", [0, 5])
@pytest.mark.parametrize("level", [0, 1, 6, 9])
def test_round_trip_keeps_every_stored_field(tmp_path, local_coef, level):
    grid = painted(local_coef)
    path = str(tmp_path / "g.gz")
    grid.write(fname=path, comp=level)
    back = Calvox.read(fname=path, version=2)
    assert type(back) is Calvox.read
    assert stored_fields(back) == stored_fields(grid, sixteen_digits)
    assert stored_fields(back) != stored_fields(grid)  # the values have 17 digits
    text = file_text(path)
    back.write(path, level)
    assert file_text(path) == text


def test_step_is_kept(tmp_path):
    path = write_text(tmp_path / "s.gz", EXAMPLE.replace(b"step 0", b"step 41"))
    assert Calvox.read(path).step == 41


VERSION_1 = """\
sizz 2 1 1
n 2
element 0.5 2 1e1
whatever
1 0 2.5
0 -3 -1
any header
0 1 0 1.5 2.5 3.5
1 1 1 -1 -2 -3
0 0 1 0 0 1e3
1 0 0 4 5 6
rh
2.5
7
b 1 1 0 1 1 0
s 12
"""

VERSION_0 = """\
size 2 1 1
ntype 2
element 1 1 1
type,update,val
1 1 3
0 0 4
inter
1 2.5
0 0.5
1 -1
0 7
bound 0 1 0 1 0 1
step 3
"""


def test_version_1_file(tmp_path):
    grid = Calvox.read(write_text(tmp_path / "v1.gz", VERSION_1), 1)
    assert (grid.size, grid.ntype, grid.local_coef, grid.element) == ((2, 1, 1), 2, 0, (0.5, 2.0, 10.0))
    assert [grid.get_type(p) for p in positions(grid)] == [1, 0]
    assert [grid.get_update(p) for p in positions(grid)] == [0, -3]
    assert [grid.get_val(p) for p in positions(grid)] == [2.5, -1.0]
    assert grid.get_inter_coef(0, 0) == ((0, 1, 0), (1.5, 2.5, 3.5))
    assert grid.get_inter_coef(1, 0) == ((1, 1, 1), (-1.0, -2.0, -3.0))
    assert grid.get_inter_coef(0, 1) == ((0, 0, 1), (0.0, 0.0, 1000.0))
    assert grid.get_inter_coef(1, 1) == ((1, 0, 0), (4.0, 5.0, 6.0))
    assert (grid.get_rhoc(0), grid.get_rhoc(1)) == (2.5, 7.0)
    assert (grid.bound, grid.step) == ((1, 1, 0, 1, 1, 0), 12)


def test_version_0_file(tmp_path):
    grid = Calvox.read(fname=write_text(tmp_path / "v0", VERSION_0, compress=False), version=0)
    assert [grid.get_type(p) for p in positions(grid)] == [1, 0]
    assert [grid.get_val(p) for p in positions(grid)] == [3.0, 4.0]
    assert grid.get_inter_coef(0, 0) == ((1, 1, 1), (2.5, 2.5, 2.5))
    assert grid.get_inter_coef(1, 0) == ((0, 0, 0), (0.5, 0.5, 0.5))
    assert grid.get_inter_coef(0, 1) == ((1, 1, 1), (-1.0, -1.0, -1.0))
    assert (grid.get_rhoc(0), grid.get_rhoc(1)) == (1.0, 1.0)
    assert (grid.local_coef, grid.bound, grid.step) == (0, (0, 1, 0, 1, 0, 1), 3)


def test_version_2_file_read_as_version_1_is_refused(tmp_path, capfd):
    path = write_text(tmp_path / "v2.gz", EXAMPLE)
    with pytest.raises(ValueError, match=r"line 3\.\(CalvoxRead\)$"):
        Calvox.read(path, 1)  # its local_coef line does not hold three reals


def test_ignored_text(tmp_path):
    """Keywords and headers are not compared; text after the fields and after
    the step line is not read; blank and tab separators and signs are taken."""
    text = (
        "SIZE\t2 1 1 trailing words\n"
        "x 1\n"
        "y +0\n"
        "z 1 1 1 more\n"
        "\n"
        "  0\t1 +5e-1 junk\n"
        "0 1 .25\n"
        "\n"
        "0 0 0 0 0 0 extra\n"
        "\n"
        "1\n"
        "q 0 0 0 0 0 0\n"
        "r 9\n"
        "anything at all\n"
        "\xff\x00\n"
    )
    grid = Calvox.read(write_text(tmp_path / "t.gz", text))
    assert [grid.get_val(p) for p in positions(grid)] == [0.5, 0.25]
    assert grid.step == 9


LONGEST_LINE = 4096  # characters, line feed not counted


def test_long_lines_are_read_whole(tmp_path):
    lines = EXAMPLE.decode().splitlines(keepends=True)
    lines[4] = "h" * LONGEST_LINE + "\n"
    lines[5] = "0 1 2.5" + " " * 3000 + "tail" * 200 + "\n"
    lines[6] = "0 1 " + "0" * 400 + "3.5\n"  # one field longer than any fixed buffer
    grid = Calvox.read(write_text(tmp_path / "long.gz", "".join(lines)))
    assert [grid.get_val(p) for p in positions(grid)] == [2.5, 3.5]


PAIR_FORMAT = "%d %d %d %le %le %le"


def read_like_sscanf(path, line):
    """Reads a file whose pair line is `line`: it must be refused exactly when
    the C library's sscanf does not convert the line, and otherwise give the
    same values. True when the line converted."""
    expected = c_scan(line, PAIR_FORMAT, *[ctypes.c_int] * 3, *[ctypes.c_double] * 3)
    write_text(path, replaced(9, line), compress=False)
    if expected is None:
        with pytest.raises(ValueError, match=r"line 9\.\(CalvoxRead\)$"):
            Calvox.read(path)
        return False
    got = Calvox.read(path).get_coef(0, 0)
    assert struct.pack("<3d", *got) == struct.pack("<3d", *expected[3:]), line
    return True


ODD_REALS = [
    "1e 2 3", "1e+ 2 3", "1.5e+x 2 3", ". 2 3", "-.5 +.5 5.", "0x 1 2", "0xp1 1 2", "0x. 1 2", "0x1p 2 3",
    "0x1.8p1 -0X.4P-1 0x1e", "00x1 2 3", "+inf -INFINITY Inf", "infin 1 2", "infx 1 2", "nan -NaN nan(1) 2",
    "1e400 -1e400 1e-400", "4e-324 2e-324 2.4703282292062328e-324", "+-1 2 3", "1..5 2 3", "1e5.5 2 3",
]  # fmt: skip


@pytest.mark.parametrize("reals", ODD_REALS)
def test_odd_reals_are_taken_as_sscanf_takes_them(tmp_path, capfd, reals):
    read_like_sscanf(str(tmp_path / "f"), "0 0 0 " + reals)
    capfd.readouterr()


def test_random_reals_are_taken_as_sscanf_takes_them(tmp_path, capfd):
    rng = random.Random(11)
    pieces = ["0", "1", "7", "25", ".", "e", "E", "+", "-", "x", "p", "inf", "nan", "0x1", "a", "9" * 20]
    pieces += ["e400", "e-400"]
    pieces += ["1", "7", "5", "."] * 3  # enough lines that convert
    converted = 0
    for _ in range(400):
        reals = ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 4))) for _ in range(3)]
        converted += read_like_sscanf(str(tmp_path / "f"), "0 0 0 " + " ".join(reals))
    assert 50 < converted < 350
    capfd.readouterr()


def test_store_and_load_example_runs(tmp_path):
    example = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "store_and_load.py")
    run = subprocess.run([sys.executable, example, str(tmp_path / "g.gz")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "equal to the stored one: True" in run.stdout


# Interchange with other gzip tools.


def test_other_tools_read_written_files(tmp_path):
    grid = painted(1)
    path = str(tmp_path / "g.gz")
    grid.write(path, 9)
    with gzip.open(path, "rb") as f:
        text = f.read()
    assert text.startswith(b"size 3 4 2\n")
    if shutil.which("zcat"):
        assert subprocess.run(["zcat", path], capture_output=True, check=True).stdout == text


@pytest.mark.parametrize("how", ["gzip module", "plain text", "two gzip members"])
def test_files_from_elsewhere_are_read(tmp_path, how):
    grid = painted(0)
    grid.write(str(tmp_path / "g.gz"), 6)
    text = file_text(tmp_path / "g.gz")
    data = {
        "gzip module": gzip.compress(text),
        "plain text": text,
        "two gzip members": gzip.compress(text[:1000]) + gzip.compress(text[1000:]),
    }[how]
    (tmp_path / "other").write_bytes(data)
    assert stored_fields(Calvox.read(str(tmp_path / "other"))) == stored_fields(grid, sixteen_digits)


# Levels: zlib takes every digit of the mode, the last one winning.


def deflate_body(path):
    data = open(path, "rb").read()
    assert data[:4] == b"\x1f\x8b\x08\x00"  # gzip, deflate, no name or extra field
    return data[10:-8]


@pytest.mark.parametrize("comp, level", [(0, 0), (1, 1), (6, 6), (9, 9), (-1, 1), (10, 0), (19, 9), (-26, 6)])
def test_levels(tmp_path, comp, level):
    path = str(tmp_path / "g.gz")
    painted(0).write(path, comp)
    body = deflate_body(path)
    is_stored = body[0] & 0b110 == 0
    assert is_stored == (level == 0)
    if level > 0:
        # The same text through zlib directly, at that level with the filtered strategy.
        packer = zlib.compressobj(level, zlib.DEFLATED, -15, 8, zlib.Z_FILTERED)
        assert body == packer.compress(file_text(path)) + packer.flush()
    assert Calvox.read(path).size == (3, 4, 2)


# Malformed files: refused whole, with the line at fault.

LINES = EXAMPLE.decode().splitlines()


def replaced(number, text):
    """EXAMPLE with its line `number` (1-based) replaced."""
    lines = list(LINES)
    lines[number - 1] = text
    return "\n".join(lines) + "\n"


def cut(count, feed=True):
    """The first `count` lines of EXAMPLE."""
    return "\n".join(LINES[:count]) + ("\n" if feed and count else "")


MALFORMED = [
    ("empty file", 2, "", 1),
    ("only the size line", 2, cut(1), 2),
    ("ends after the element header", 2, cut(5), 6),
    ("ends before the step line", 2, cut(12), 13),
    ("ends inside the last element line", 2, cut(6) + "0", 7),
    ("size with two counts", 2, replaced(1, "size 2 1"), 1),
    ("size without keyword", 2, replaced(1, "2 1 1"), 1),
    ("count beyond 32 bits", 2, replaced(1, "size 4294967298 1 1"), 1),
    ("negative count", 2, replaced(1, "size -2 1 1"), 1),
    ("more than 2**31-1 elements", 2, replaced(1, "size 2000 2000 1000"), 1),
    ("two negative counts", 2, replaced(1, "size -2 -1 1"), 1),
    ("ntype too large for its tables", 2, replaced(2, "ntype 46341"), 2),
    ("ntype not a number", 2, replaced(2, "ntype two"), 2),
    ("local_coef missing", 2, replaced(3, "local_coef"), 3),
    ("element length not a number", 2, replaced(4, "element 1.0 one 1.0"), 4),
    ("element line with two fields", 2, replaced(6, "0 1"), 6),
    ("type beyond ntype", 2, replaced(7, "1 1 0.0"), 7),
    ("negative type", 2, replaced(6, "-1 1 0.0"), 6),
    ("type 1 without types", 2, replaced(2, "ntype 0").replace("0 1 0.0", "1 1 0.0", 1), 6),
    ("type beyond 16 bits", 2, replaced(6, "65536 1 0.0"), 6),
    ("update beyond 16 bits", 2, replaced(7, "0 32768 0.0"), 7),
    ("value that is only a sign", 2, replaced(7, "0 1 -"), 7),
    ("hexadecimal prefix without digits", 2, replaced(7, "0 1 0x"), 7),
    ("interface kind beyond 32 bits", 2, replaced(9, "2147483648 0 0 0 0 0"), 9),
    ("pair line with five fields", 2, replaced(9, "0 0 0 0 0"), 9),
    ("rhoc not a number", 2, replaced(11, "rhoc"), 11),
    ("bound with five kinds", 2, replaced(12, "bound 0 0 0 0 0"), 12),
    ("step not a number", 2, replaced(13, "step x"), 13),
    ("NUL ends the line", 2, replaced(13, "step \x001"), 13),
    ("local-coefficient line with three fields", 2, replaced(3, "local_coef 1"), 6),
    ("version 1 ends before the rhoc lines", 1, VERSION_1.split("rh\n")[0], 12),
    ("version 0 pair line with one field", 0, VERSION_0.replace("0 0.5", "0"), 9),
    ("version 0 ends before the bound line", 0, VERSION_0.split("bound")[0], 12),
    ("huge counts in a small file", 2, replaced(1, "size 1290 1290 1290"), 8),
    ("huge ntype in a small file", 2, replaced(2, "ntype 46340"), 10),
]


@pytest.mark.parametrize("version, text, line", [case[1:] for case in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_file_is_refused(tmp_path, capfd, version, text, line):
    path = write_text(tmp_path / "bad.gz", text)
    message = f"Error : invalid file {path}, line {line}.(CalvoxRead)"
    with pytest.raises(ValueError) as raised:
        Calvox.read(path, version)
    assert str(raised.value) == message
    assert capfd.readouterr().err == message + "\n"


@pytest.mark.parametrize("number", [1, 5, 6, 13])
def test_lines_past_the_longest_are_refused(tmp_path, capfd, number):
    line = LINES[number - 1]
    path = write_text(tmp_path / "long.gz", replaced(number, line + " " * (LONGEST_LINE + 1 - len(line))))
    with pytest.raises(ValueError, match=rf"^Error : invalid file .*, line {number}\.\(CalvoxRead\)$"):
        Calvox.read(path)
    capfd.readouterr()


def test_broken_gzip_stream_is_refused(tmp_path, capfd):
    path = str(tmp_path / "g.gz")
    painted(0).write(path, 6)
    data = bytearray(open(path, "rb").read())
    data[-8] ^= 0xFF  # the check value
    open(path, "wb").write(data)
    with pytest.raises(ValueError, match=r"^Error : invalid file .*, line 1\.\(CalvoxRead\)$"):
        Calvox.read(path)


STEP_37 = EXAMPLE.replace(b"step 0", b"step 37")


def gzip_of_start(text, length):
    """A gzip stream of the first `length` bytes of text, flushed, that stops
    where text goes on: no end of stream, no trailer."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    return packer.compress(text[:length]) + packer.flush(zlib.Z_SYNC_FLUSH)


@pytest.mark.parametrize(
    "data, line",
    [
        (gzip_of_start(STEP_37, len(STEP_37) - 2), 13),  # ends in "step 3"
        (gzip_of_start(STEP_37, len(STEP_37)), 13),  # every line, then nothing
        (gzip_of_start(STEP_37, STEP_37.index(b"\n0 1 0.0") + 4), 6),  # inside an element line
        (gzip.compress(STEP_37)[:-8], 13),  # without its trailer
        (gzip.compress(STEP_37)[:-3], 13),  # half a trailer
    ],
    ids=["inside the last line", "no end of stream", "inside an element line", "no trailer", "half a trailer"],
)
def test_cut_gzip_stream_is_refused(tmp_path, capfd, data, line):
    with pytest.raises(EOFError):
        gzip.decompress(data)
    path = tmp_path / "cut.gz"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=rf"^Error : invalid file .*, line {line}\.\(CalvoxRead\)$"):
        Calvox.read(str(path))
    capfd.readouterr()


def test_plain_text_needs_no_end_of_stream(tmp_path):
    """Plain text has no trailer: its last line may end without a line feed."""
    path = write_text(tmp_path / "plain", STEP_37[:-1], compress=False)
    assert Calvox.read(path).step == 37
    write_text(path, STEP_37[:-2], compress=False)
    assert Calvox.read(path).step == 3


def test_refused_files_leave_nothing_behind(tmp_path):
    """A grid of 20 MB refused at its last line, read many times in a fresh
    process, must not raise the peak memory by more than a few grids."""
    path = str(tmp_path / "big.gz")
    Calvox.new(100, 100, 100, 1).write(path, 1)
    text = file_text(path)
    write_text(path, text[: text.rindex(b"step")] + b"step x\n")
    script = textwrap.dedent(
        f"""
        import resource, Calvox
        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        def attempt():
            try:
                Calvox.read({path!r})
            except ValueError:
                pass
        attempt()
        before = peak()
        for _ in range(15):
            attempt()
        print(peak() - before)
        """
    )
    grown_kb = int(subprocess.run([sys.executable, "-c", script], capture_output=True, check=True, text=True).stdout)
    assert grown_kb < 60_000  # one leaked grid is 20 MB; fifteen would be 300 MB


# Other errors of read and write.


@pytest.mark.parametrize("version", [3, -1])
def test_unknown_version(tmp_path, capfd, version):
    path = tmp_path / "never-opened"
    message = f"Error : Invalid version, {version}(CalvoxRead)"
    with pytest.raises(ValueError) as raised:
        Calvox.read(str(path), version)
    assert str(raised.value) == message
    assert capfd.readouterr().err == message + "\n"


@pytest.mark.parametrize("name", ["missing.gz", ""])
def test_read_of_a_missing_file(tmp_path, capfd, name):
    path = str(tmp_path / name) if name else ""
    message = f"Error : can't open {path}.(CalvoxRead)"
    with pytest.raises(ValueError) as raised:
        Calvox.read(path)
    assert str(raised.value) == message
    assert capfd.readouterr().err == message + "\n"


def test_write_into_a_missing_directory(tmp_path, capfd):
    path = str(tmp_path / "no" / "such.gz")
    with pytest.raises(ValueError, match="^write failure$"):
        Calvox.new(1, 1, 1, 1).write(path, 6)
    assert capfd.readouterr().err == f"Error : can't open {path}.(CalvoxWrite)\n"
    assert not os.path.exists(tmp_path / "no")


def test_write_onto_a_directory(tmp_path, capfd):
    with pytest.raises(ValueError, match="^write failure$"):
        Calvox.new(1, 1, 1, 1).write(str(tmp_path), 6)
    assert capfd.readouterr().err == f"Error : can't open {tmp_path}.(CalvoxWrite)\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.write("x.gz"),
        lambda g: g.write("x.gz", 1.5),
        lambda g: g.write("x\0.gz", 1),
        lambda g: Calvox.read(),
        lambda g: Calvox.read("x.gz", "2"),
        lambda g: Calvox.read("x.gz", 2, 3),
    ],
)
def test_bad_arguments_are_refused_by_the_parser(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    with pytest.raises((TypeError, ValueError)):
        call(Calvox.new(1, 1, 1, 1))
    assert os.listdir(tmp_path) == []


def test_existing_file_is_replaced(tmp_path):
    path = tmp_path / "g.gz"
    path.write_bytes(b"old contents")
    path.chmod(0o640)
    Calvox.new(2, 1, 1, 1).write(str(path), 6)
    assert file_text(path) == EXAMPLE
    assert path.stat().st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["g.gz"]


def test_write_through_a_symbolic_link(tmp_path):
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "g.gz"
    real.write_bytes(b"old")
    link = tmp_path / "link.gz"
    link.symlink_to(real)
    Calvox.new(2, 1, 1, 1).write(str(link), 6)
    assert link.is_symlink() and file_text(real) == EXAMPLE


@pytest.mark.parametrize("target", ["data/new.gz", "../link-dir/data/new.gz", "absolute"])
def test_write_through_a_dangling_link_creates_its_target(tmp_path, target):
    (tmp_path / "link-dir" / "data").mkdir(parents=True)
    link = tmp_path / "link-dir" / "link.gz"
    real = tmp_path / "link-dir" / "data" / "new.gz"
    link.symlink_to(real if target == "absolute" else target)
    Calvox.new(2, 1, 1, 1).write(str(link), 6)
    assert link.is_symlink() and file_text(real) == EXAMPLE


def test_write_through_a_link_loop_is_refused(tmp_path, capfd):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(ValueError, match="^write failure$"):
        Calvox.new(1, 1, 1, 1).write(str(tmp_path / "a"), 6)
    assert capfd.readouterr().err == f"Error : can't open {tmp_path / 'a'}.(CalvoxWrite)\n"
    assert sorted(os.listdir(tmp_path)) == ["a", "b"] and (tmp_path / "a").is_symlink()


def test_write_into_a_device(tmp_path):
    """A device is written in place, never replaced."""
    Calvox.new(2, 1, 1, 1).write("/dev/null", 6)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_fifo_is_refused_without_waiting(tmp_path):
    """Nobody is at the other end of the FIFO: waiting for someone would hang."""
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    child = child_process(
        f"""
        import Calvox
        for attempt in [lambda: Calvox.new(1, 1, 1, 1).write({str(pipe)!r}, 6), lambda: Calvox.read({str(pipe)!r})]:
            try:
                attempt()
            except ValueError as error:
                print(error)
        """,
        timeout=30,
    )
    assert child.stdout == f"write failure\nError : can't open {pipe}.(CalvoxRead)\n", child.stderr
    assert child.stderr == f"Error : can't open {pipe}.(CalvoxWrite)\nError : can't open {pipe}.(CalvoxRead)\n"
    assert stat.S_ISFIFO(os.stat(pipe).st_mode) and os.listdir(tmp_path) == ["pipe"]


def as_nobody(action):
    """Runs action in a forked child as the unprivileged user; its repr of
    what went wrong, or "ok". The child ends by replacing itself with a
    program that does nothing: ending the copied interpreter would have a
    memory checker tracing this process report the copy's heap as lost."""
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no unprivileged user")
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            action()
            outcome = "ok"
        except BaseException as error:
            outcome = repr(error)
        os.write(write_end, outcome.encode())
        os.execv("/bin/true", ["true"])
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        outcome = pipe.read()
    os.waitpid(pid, 0)
    return outcome


def test_writable_file_in_a_locked_directory_is_written_in_place():
    """As an unprivileged user, a file the user may write, in a directory the
    user may not write to, is rewritten in place, as open() would allow."""
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        path = os.path.join(top, "g.gz")
        with open(path, "wb") as f:
            f.write(b"old contents")
        os.chmod(path, 0o666)
        os.chmod(top, 0o555)
        assert as_nobody(lambda: Calvox.new(2, 1, 1, 1).write(path, 6)) == "ok"
        assert file_text(path) == EXAMPLE and os.listdir(top) == ["g.gz"]
    finally:
        os.chmod(top, 0o755)
        shutil.rmtree(top)


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode])
def test_file_names_are_taken_as_open_takes_them(tmp_path, kind):
    path = kind(tmp_path / "g.gz")
    assert Calvox.new(2, 1, 1, 1).write(path, 6) is None
    assert Calvox.read(path).size == Calvox.read(fname=path, version=2).size == (2, 1, 1)


@pytest.mark.parametrize("name", [7, None, ["g.gz"], 2.5])
def test_other_file_names_are_type_errors(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        Calvox.new(1, 1, 1, 1).write(name, 6)
    with pytest.raises(TypeError):
        Calvox.read(name)
    assert os.listdir(tmp_path) == []


def test_file_name_outside_utf8_in_the_error(tmp_path, capfd):
    path = os.fsencode(tmp_path) + b"/missing-\xff.gz"
    with pytest.raises(ValueError) as raised:
        Calvox.read(path)
    assert str(raised.value) == f"Error : can't open {os.fsdecode(path)}.(CalvoxRead)"
    capfd.readouterr()


def test_failed_write_keeps_the_existing_file(tmp_path):
    """A file-size limit makes a write fail part way, in a child process."""
    path = tmp_path / "g.gz"
    path.write_bytes(b"the earlier file")
    child = child_process(
        f"""
        import resource, signal, sys, Calvox
        grid = Calvox.new(100, 100, 10, 1)
        for x in range(100):
            grid.fill_val(x * 0.123456789, (x, 0, 0), (x, 99, 9))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (32768, 32768))
        try:
            grid.write({str(path)!r}, 0)
        except ValueError as error:
            print(error)
        """,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "write failure\n"
    assert child.stderr == f"Error : can't write {path}.(CalvoxWrite)\n"
    assert path.read_bytes() == b"the earlier file"
    assert os.listdir(tmp_path) == ["g.gz"]


def test_signals_stop_a_long_write_and_read(tmp_path, capfd, alarm):
    path = tmp_path / "g.gz"
    grid = Calvox.new(100, 100, 100, 1)
    grid.write(str(path), 0)
    before = path.read_bytes()
    grid.fill_val(0.5, (0, 0, 0), (99, 99, 99))
    alarm(0.001)
    with pytest.raises(Alarm):
        grid.write(str(path), 1)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["g.gz"]
    bytes_read = bytes_read_so_far()
    alarm(0.001)
    with pytest.raises(Alarm):
        Calvox.read(str(path))
    assert bytes_read_so_far() - bytes_read < len(before) / 2  # stopped early, not after the whole file
    assert capfd.readouterr().err == ""


def bytes_read_so_far():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


# Memory: what a file costs follows what it holds, and no failed allocation
# ends the process.


def one_long_line(path, mebibytes):
    """A gzip file whose second line is `mebibytes` MiB long, made of
    identical fully flushed deflate blocks (about 1 kB each)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    start = packer.compress(b"size 2 1 1\n") + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(b"h" * (1 << 20)) + packer.flush(zlib.Z_FULL_FLUSH)
    path.write_bytes(start + block * mebibytes)
    return str(path)


@sanitized
def test_one_long_line_under_an_address_space_limit(tmp_path):
    path = one_long_line(tmp_path / "long.gz", 1200)
    child = child_process(
        f"""
        import resource, Calvox
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        try:
            Calvox.read({path!r})
        except ValueError as error:
            print(error)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"Error : invalid file {path}, line 2.(CalvoxRead)\n"


@sanitized
def test_valid_files_under_memory_pressure(tmp_path):
    """Address-space limits from just above what the process holds: every
    write and read either works or raises MemoryError, and a failed write
    leaves nothing behind."""
    child = child_process(
        f"""
        import collections, os, resource, Calvox
        os.chdir({str(tmp_path)!r})
        grid = Calvox.new(20, 20, 20, 2, 1)
        grid.write("g.gz", 6)
        unlimited = resource.getrlimit(resource.RLIMIT_AS)
        page = os.sysconf("SC_PAGE_SIZE")
        outcomes = collections.Counter()
        for step in range(160):
            with open("/proc/self/statm") as f:
                held = int(f.read().split()[0]) * page
            resource.setrlimit(resource.RLIMIT_AS, (held + step * (64 << 10), unlimited[1]))
            for name, call in [("write", lambda: grid.write("out.gz", 6)), ("read", lambda: Calvox.read("g.gz"))]:
                try:
                    call()
                    outcomes[name, "ok"] += 1
                except MemoryError:
                    outcomes[name, "MemoryError"] += 1
            resource.setrlimit(resource.RLIMIT_AS, unlimited)
            assert set(os.listdir()) <= {{"g.gz", "out.gz"}}, os.listdir()
        print(sorted(outcomes))
        """
    )
    assert child.returncode == 0, child.stderr
    seen = [("read", "MemoryError"), ("read", "ok"), ("write", "MemoryError"), ("write", "ok")]
    assert child.stdout == f"{seen}\n"


@sanitized
@pytest.mark.parametrize(
    "header, good_lines",
    [
        (["size 1000 1000 10", "ntype 1", "local_coef 0"], 0),
        (["size 1000 1000 5", "ntype 1", "local_coef 1"], 0),
        (["size 1 1 1", "ntype 3000", "local_coef 0"], 0),
        (["size 1000 1000 10", "ntype 1", "local_coef 0"], 1_000_000),
    ],
    ids=["elements", "local coefficients", "pair tables", "a tenth of the elements"],
)
def test_memory_follows_the_lines_read(tmp_path, header, good_lines):
    """Counts that call for hundreds of megabytes, in a file padded to the size
    that could hold them, then a bad element line: the read must fail having
    touched little more memory than the text it read."""
    text = "\n".join(header + LINES[3:5] + ["0 1 0.000000000000000e+00"] * good_lines + ["0 1 x"]) + "\n"
    path = tmp_path / "padded.gz"
    path.write_bytes(gzip.compress(text.encode()) + bytes(160_000))
    child = child_process(
        f"""
        import resource, Calvox
        def peak_kb():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        before = peak_kb()
        try:
            Calvox.read({str(path)!r})
        except ValueError as error:
            print(error)
        print(peak_kb() - before)
        """
    )
    assert child.returncode == 0, child.stderr
    message, grown_kb = child.stdout.splitlines()
    assert message == f"Error : invalid file {path}, line {6 + good_lines}.(CalvoxRead)"
    assert int(grown_kb) < len(text) / 1024 + 20_000  # the counts call for 200 to 324 MB
