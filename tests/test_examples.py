"""The examples a user copies run as printed and agree with themselves."""

import os
import re
import subprocess
import sys

import pytest

from conftest import sanitized

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def run_example(name, *args, cwd):
    out = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=cwd,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


def readme_blocks(heading):
    """The fenced blocks of one README section, as (language, text) pairs."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S).group(1)
    return re.findall(r"^```(\w*)\n(.*?)^```", section, re.M | re.S)


def number_after(label, text):
    return float(re.search(re.escape(label) + r"\s*([-0-9.e+]+)", text).group(1))


# Plain Python over calls tested elsewhere; under the sanitizers the child
# would report NumPy's import-time allocations as leaks.
@sanitized
def test_composite_example(tmp_path):
    pytest.importorskip("calvoxkit._steady")
    text = run_example("composite.py", tmp_path, cwd=tmp_path)
    explicit = number_after("k_eff along x from the explicit run:", text)
    direct = number_after("k_eff along x from the steady-state solver:", text)
    lower, upper = map(float, re.search(r"bounds for this fraction: ([0-9.]+) \.\.\. ([0-9.]+)", text).groups())
    assert explicit == pytest.approx(direct, rel=1e-3)
    assert lower < direct < upper
    assert (tmp_path / "composite.vti").stat().st_size > 8 * 32**3
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    assert (tmp_path / "composite.png").stat().st_size > 0


@sanitized
def test_tortuosity_example(tmp_path):
    pytest.importorskip("calvoxkit._steady")
    text = run_example("tortuosity.py", tmp_path, cwd=tmp_path)
    porosity = number_after("porosity", text)
    d_eff = number_after("effective diffusivity D_eff/D:", text)
    assert number_after("tortuosity:", text) == pytest.approx(porosity / d_eff, rel=1e-3)
    low, high, flow = map(float, re.search(r"cuts: ([0-9.]+) \.\.\. ([0-9.]+) \(flow in ([0-9.]+)\)", text).groups())
    assert low == pytest.approx(high, rel=1e-6) and low == pytest.approx(flow, rel=1e-6)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return
    assert (tmp_path / "tortuosity.png").stat().st_size > 0


def test_readme_tour_prints_what_the_readme_shows(tmp_path):
    (_, code), (_, shown) = readme_blocks("A short tour")[:2]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == shown
