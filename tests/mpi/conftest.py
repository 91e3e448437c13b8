import importlib.util

# Without mpi4py there is nothing here to run; tests/test_mpi.py says so.
if importlib.util.find_spec("mpi4py") is None:
    collect_ignore_glob = ["test_*.py"]
