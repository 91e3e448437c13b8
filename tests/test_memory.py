"""Repeated construction and method calls must leave memory flat.

The calls are in leak_calls.py, shared with benchmarks/bench_memory.py, which
runs them 100,000 times and prints the figures.
"""

import os
import subprocess
import sys

import pytest

import Calvox
from conftest import sanitized
from leak_calls import CALLS, exercise


def test_every_method_is_exercised():
    methods = {name for name in dir(Calvox.new) if not name.startswith("__")}
    methods -= {"ntot", "ntype", "step", "rand_seed", "local_coef", "size", "element", "bound"}
    assert methods == set(CALLS)


@sanitized
@pytest.mark.parametrize("iterations", [5_000])
def test_memory_stays_flat(iterations):
    blocks, rss, _ = exercise(iterations)
    assert blocks < 100, f"{blocks} blocks still allocated"
    assert rss < 4 << 20, f"resident memory grew by {rss} bytes"


def test_calls_leave_no_files_behind():
    script = "import os, leak_calls; print(os.path.dirname(leak_calls.GOOD_FILE))"
    folder = subprocess.run(
        [sys.executable, "-c", script],
        cwd=os.path.dirname(__file__),
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    ).stdout.strip()
    assert folder and not os.path.exists(folder)
