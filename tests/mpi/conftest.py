"""Every test here is collective: one that waits for a process that left fails."""

import faulthandler
import os

import pytest
from mpi4py import MPI

# Far above any test's run under load; a wait this long is a deadlock.
WAIT = 60


@pytest.fixture(autouse=True)
def deadline(request):
    """A process still in the test after WAIT seconds writes the test and where
    it waits to waiting-<rank>.txt (tests/test_mpi.py shows it) and exits, and
    mpirun ends the job: the hang fails at once."""
    path = f"waiting-{MPI.COMM_WORLD.Get_rank()}.txt"
    with open(path, "w") as log:
        print(request.node.nodeid, file=log, flush=True)
        faulthandler.dump_traceback_later(WAIT, exit=True, file=log)
        yield
        faulthandler.cancel_dump_traceback_later()
    os.remove(path)
