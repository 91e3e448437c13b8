"""Every test here is collective: one that waits for a process that left fails."""
import faulthandler

import pytest

# Far above any test's run under load; a wait this long is a deadlock.
WAIT = 60


@pytest.fixture(autouse=True)
def deadline():
    """A process still in the test after WAIT seconds prints where it waits
    and exits, and mpirun ends the job: the hang fails at once."""
    faulthandler.dump_traceback_later(WAIT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
