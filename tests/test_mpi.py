"""The distributed-grid tests of tests/mpi, each under mpirun with 1 to 4
processes, in a child with a timeout: a deadlock fails instead of hanging."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

MPIRUN = shutil.which("mpirun")
pytestmark = [
    pytest.mark.skipif(MPIRUN is None or importlib.util.find_spec("mpi4py") is None, reason="needs mpirun and mpi4py"),
    # Open MPI's start-up under the preloaded sanitizer runtime is not ours to check.
    pytest.mark.skipif(os.environ.get("CALVOX_SANITIZED") == "1", reason="not meaningful under sanitizers"),
]
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("processes", [1, 2, 3, 4])
def test_distributed_grids_under_mpirun(processes, tmp_path):
    env = dict(
        os.environ,
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMPI_MCA_rmaps_base_oversubscribe="1",
    )
    pytest_run = [sys.executable, "-m", "pytest", "-q", "-x", "--color=no", "-p", "no:cacheprovider"]
    command = [MPIRUN, "--oversubscribe", "-n", str(processes), *pytest_run, os.path.join(HERE, "mpi")]
    try:
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"mpirun -n {processes} hung:\n{exc.stdout}")
    waiting = "".join(path.read_text() for path in sorted(tmp_path.glob("waiting-*.txt")))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:] + waiting
