import os
import signal
import subprocess
import sys
import textwrap

import pytest

# `python -m pytest` puts the checkout first on the path, where calvoxkit has
# no compiled part: the tests are for the installed package.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != ROOT]

import Calvox  # noqa: E402

# The distributed-grid tests are collective: they run under mpirun, which
# tests/test_mpi.py starts, and are not collected by a plain run.
if "OMPI_COMM_WORLD_SIZE" not in os.environ:
    collect_ignore = ["mpi"]


# The sanitizer build reserves shadow memory and holds freed blocks in
# quarantine, so address-space caps and resident-size figures mean nothing there.
sanitized = pytest.mark.skipif(os.environ.get("CALVOX_SANITIZED") == "1", reason="not meaningful under sanitizers")


class Alarm(Exception):
    """Raised by the timer of the `alarm` fixture."""


@pytest.fixture
def alarm():
    """arm(seconds): raise Alarm from a timer signal that many seconds later.
    Long operations poll for signals, so this stops them where they are."""

    def ring(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, ring)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def grid():
    """The 4 x 3 x 2 grid with two types on which most edge cases are stated."""
    return Calvox.new(4, 3, 2, 2)


@pytest.fixture
def local_grid():
    return Calvox.new(4, 3, 2, 2, 1)


def positions(grid):
    """Every element's (x, y, z), in linear order: x fastest, then y, then z."""
    nx, ny, nz = grid.size
    return [(x, y, z) for z in range(nz) for y in range(ny) for x in range(nx)]


def elements(grid):
    """Every element's (type, update, val), in linear order."""
    return [(grid.get_type(p), grid.get_update(p), grid.get_val(p)) for p in positions(grid)]


def child_process(script, timeout=120):
    """Runs the script in a fresh interpreter in the tests folder and returns
    the finished process; a hang fails the test: a child still running after
    timeout seconds is killed, its last output line shown."""
    try:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            cwd=os.path.dirname(__file__),
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as hang:
        output = hang.stdout or b""
        last = (output.decode(errors="replace") if isinstance(output, bytes) else output).splitlines()[-1:]
        pytest.fail(f"no answer within {timeout} s; last output: {last}")


def run_child(script, timeout=120):
    """The output of child_process; a crash or any other failure fails the
    test, and exit status 77 skips it (the child found it cannot run here)."""
    result = child_process(script, timeout)
    if result.returncode == 77:
        pytest.skip(result.stdout.strip())
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    return result.stdout
