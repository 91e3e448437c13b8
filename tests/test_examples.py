"""The examples a user copies run as printed and agree with themselves."""

import importlib.util
import os
import re
import subprocess
import sys

import pytest

from conftest import sanitized

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
EXAMPLES = os.path.join(ROOT, "examples")
README = os.path.join(ROOT, "README.md")
# The examples draw their pictures only where matplotlib is installed.
DRAWS = importlib.util.find_spec("matplotlib") is not None


def run_python(*args, cwd):
    """What a child interpreter prints, which must succeed."""
    out = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=600, cwd=cwd)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def run_example(tmp_path):
    """Runs an example with tmp_path as its output folder; both need the steady-state extension."""
    pytest.importorskip("calvoxkit._steady")
    return lambda name: run_python(os.path.join(EXAMPLES, name), tmp_path, cwd=tmp_path)


def readme_blocks(heading):
    """The fenced blocks of one README section, as (language, text) pairs."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S).group(1)
    return re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S)


def number_after(label, text):
    return float(re.search(re.escape(label) + r"\s*([-0-9.e+]+)", text).group(1))


def numbers_in(pattern, text):
    return map(float, re.search(pattern, text).groups())


# Plain Python over calls tested elsewhere; under the sanitizers the child
# would report NumPy's import-time allocations as leaks.
@sanitized
def test_composite_example(run_example, tmp_path):
    text = run_example("composite.py")
    explicit = number_after("k_eff along x from the explicit run:", text)
    direct = number_after("k_eff along x from the steady-state solver:", text)
    lower, upper = numbers_in(r"bounds for this fraction: ([0-9.]+) \.\.\. ([0-9.]+)", text)
    assert explicit == pytest.approx(direct, rel=1e-3)
    assert lower < direct < upper
    assert (tmp_path / "composite.vti").stat().st_size > 8 * 32**3
    if DRAWS:
        assert (tmp_path / "composite.png").stat().st_size > 0


@sanitized
def test_tortuosity_example(run_example, tmp_path):
    text = run_example("tortuosity.py")
    porosity = number_after("porosity", text)
    d_eff = number_after("effective diffusivity D_eff/D:", text)
    assert number_after("tortuosity:", text) == pytest.approx(porosity / d_eff, rel=1e-3)
    low, high, flow = numbers_in(r"cuts: ([0-9.]+) \.\.\. ([0-9.]+) \(flow in ([0-9.]+)\)", text)
    assert low == pytest.approx(high, rel=1e-6) and low == pytest.approx(flow, rel=1e-6)
    if DRAWS:
        assert (tmp_path / "tortuosity.png").stat().st_size > 0


def test_readme_tour_prints_what_the_readme_shows(tmp_path):
    (_, code), (_, shown) = readme_blocks("A short tour")[:2]
    assert run_python("-c", code, cwd=tmp_path) == shown
