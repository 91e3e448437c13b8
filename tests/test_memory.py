"""Repeated construction and method calls must leave memory flat.

The calls are in leak_calls.py, shared with benchmarks/bench_memory.py, which
runs them 100,000 times and prints the figures.
"""

import os
import subprocess
import sys

import pytest

import Calvox
from conftest import run_child, sanitized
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


FREED_AFTER_THE_SOLVER_LOADS = """
import re
import numpy as np
from calvoxkit import _steady  # the steady solver's libraries, HYPRE's among them where built with it

def resident():
    return int(re.search(r"VmRSS:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) << 10

big = np.ones(1 << 25)  # 256 MiB
after = np.ones(1 << 17)  # 1 MiB made after it, which would keep a heap's top in place
held = resident()
del big
print(held - resident() > 200 << 20)
"""


# A library the solver loads may switch malloc's mmap off; then no freed
# block goes back to the system, and each solve's freed arrays stay resident
# in the caller's process.
@sanitized
def test_memory_freed_after_the_solver_loads_goes_back_to_the_system():
    assert run_child(FREED_AFTER_THE_SOLVER_LOADS).strip() == "True"
