"""Grids split along z over the processes of an MPI communicator.

A ``DistributedGrid`` offers one grid's methods by global position, each
collective, and calvoxkit's functions (``face_flow``, ``stable_dt``,
``steady``, ``effective_conductivity``, ``save_vti``, ``run``,
``set_conductivity``) take it as they take one grid: a script moves from one
process to many by making its grid with ``calvoxkit.mpi.from_arrays(comm, ...)``
instead of ``calvoxkit.from_arrays(...)``.

The package's parts: ``_collective`` makes every process end a call alike,
``_slabs`` lays out the slabs and their ghost layers, ``_grid`` is the grid
facade, ``_edit``, ``_measures``, ``_stepping`` and ``_steady`` its editing,
measuring, stepping and steady-state work, ``_making`` and ``_saving`` the
grids made from arrays or files and written to files.
"""

import importlib.util

if importlib.util.find_spec("mpi4py") is None:
    raise ImportError(
        "calvoxkit.mpi needs mpi4py, built against the system's MPI: install Open MPI (Debian: "
        "apt-get install libopenmpi-dev openmpi-bin), then pip install --no-binary mpi4py mpi4py; "
        "distributed steady states also need HYPRE (libhypre-dev) in calvoxkit's build"
    )

from calvoxkit.mpi._grid import DistributedGrid
from calvoxkit.mpi._making import from_arrays, load_slabs
from calvoxkit.mpi._slabs import Layout, Slab, slab_bounds

__all__ = ["DistributedGrid", "Layout", "Slab", "from_arrays", "load_slabs", "slab_bounds"]
