"""Slabs of whole z layers, one a process, and the ghost layers that copy the
neighbouring slabs' nearest layers."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from mpi4py import MPI

# Message tags: a slab's lowest layers travel down, its highest up.
_DOWN, _UP = 11, 12
# Steps between two ghost exchanges where the slabs are deep enough. At 256³
# on two processes 8 and 16 measured alike and 4 slower
# (benchmarks/bench_mpi.py); 8 holds half the ghost layers of 16.
_DEPTH = 8


def slab_bounds(nz: int, size: int) -> list[tuple[int, int]]:
    """The [z0, z1) range of each of `size` slabs of nz layers, as even as possible."""
    base, extra = divmod(nz, size)
    bounds = []
    z0 = 0
    for rank in range(size):
        z1 = z0 + base + (rank < extra)
        bounds.append((z0, z1))
        z0 = z1
    return bounds


def check_split(nz: int, size: int) -> None:
    if nz < size:
        raise ValueError(f"{nz} layers cannot be split over {size} processes")


@dataclass(frozen=True)
class Slab:
    """What the steady-state solver (calvoxkit._steady) reads of one process's
    slab, by attribute name. Ranks are -1 where there is none; layers count in the
    slab's own grid unless called global."""

    comm: int  # the communicator's Fortran handle
    below: int  # the rank whose facing layer fills the ghost layer below
    above: int  # ... the ghost layer above
    down: int  # the rank whose ghost layer copies the lowest own layer
    up: int  # ... the highest own layer
    first: int  # the first own layer
    count: int  # the own layers
    global_first: int  # the whole grid's z of the first own layer
    global_count: int  # the whole grid's layers
    ghost_below: bool  # a ghost layer lies below the own ones
    ghost_above: bool
    seam_below: bool  # the face to the ghost below crosses the whole grid's periodic z seam
    seam_above: bool
    below_counts: bool  # the ghost below counts the face in its balance (not on a one-sided seam)
    above_counts: bool


@dataclass(frozen=True)
class Layout:
    """Where one process's slab lies: its own layers z0 … z1-1 of the whole
    grid's nz, and `lo` ghost layers below them and `hi` above in its grid."""

    comm: Any
    rank: int
    nprocs: int
    nz: int
    z0: int
    z1: int
    bound: tuple[int, int, int, int, int, int]
    lo: int
    hi: int

    @classmethod
    def of(
        cls,
        comm: Any,
        nz: int,
        bound: tuple[int, int, int, int, int, int],
        bounds: Sequence[tuple[int, int]] | None = None,
    ) -> Layout:
        """The layout of this process for `bound`, the slabs `bounds` (the even split by default)."""
        rank, nprocs = comm.Get_rank(), comm.Get_size()
        bounds = slab_bounds(nz, nprocs) if bounds is None else bounds
        depth = _depth(nprocs, bound, min(z1 - z0 for z0, z1 in bounds))
        below = rank > 0 or bound[2] != 0
        above = rank < nprocs - 1 or bound[5] != 0
        z0, z1 = bounds[rank]
        return cls(comm, rank, nprocs, nz, z0, z1, bound, depth * below, depth * above)

    @property
    def own(self) -> slice:
        """The own layers in the slab's grid."""
        return slice(self.lo, self.lo + self.z1 - self.z0)

    @property
    def layers(self) -> int:
        """The layers of the slab's grid, ghosts included."""
        return self.lo + self.z1 - self.z0 + self.hi

    @property
    def depth(self) -> int:
        """Steps between ghost exchanges."""
        return max(self.lo, self.hi)

    def neighbours(self) -> tuple[int | None, int | None]:
        """The ranks whose layers this slab's ghosts copy (below, above)."""
        below = (self.rank - 1) % self.nprocs if self.lo else None
        above = (self.rank + 1) % self.nprocs if self.hi else None
        return below, above

    def readers(self) -> tuple[int | None, int | None]:
        """The ranks that copy this slab's lowest and highest layers as a ghost."""
        p, r, b = self.nprocs, self.rank, self.bound
        if p == 1:
            return None, None
        down = r - 1 if r > 0 else (p - 1 if b[5] else None)
        up = r + 1 if r < p - 1 else (0 if b[2] else None)
        return down, up

    def exchange(self, field: np.ndarray) -> None:
        """Copies the neighbours' facing layers into the ghosts of field, an
        array of the slab's grid with layers along its first axis."""
        own, depth = self.own, self.depth
        below, above = self.neighbours()
        down, up = self.readers()
        requests = []
        # Whole z layers are contiguous: every message is a plain slice.
        if below is not None:
            requests.append(self.comm.Irecv(field[: own.start], source=below, tag=_UP))
        if above is not None:
            requests.append(self.comm.Irecv(field[own.stop :], source=above, tag=_DOWN))
        if down is not None:
            requests.append(self.comm.Isend(field[own.start : own.start + depth], dest=down, tag=_DOWN))
        if up is not None:
            requests.append(self.comm.Isend(field[own.stop - depth : own.stop], dest=up, tag=_UP))
        MPI.Request.Waitall(requests)

    def slab(self) -> Slab | None:
        """The slab as the steady-state solver reads it; None where one
        process holds the whole grid, seams and all."""
        if self.nprocs == 1:
            return None
        below, above = self.neighbours()
        down, up = self.readers()
        seam_below, seam_above = self.rank == 0, self.rank == self.nprocs - 1
        return Slab(
            self.comm.py2f(),
            _rank(below),
            _rank(above),
            _rank(down),
            _rank(up),
            self.own.start,
            self.z1 - self.z0,
            self.z0,
            self.nz,
            below is not None,
            above is not None,
            seam_below,
            seam_above,
            not seam_below or self.bound[5] != 0,
            not seam_above or self.bound[2] != 0,
        )


def _rank(rank: int | None) -> int:
    return -1 if rank is None else rank


def _depth(nprocs: int, bound: Sequence[int], thinnest: int) -> int:
    """Steps between ghost exchanges: the ghost layers on a side with a neighbour."""
    if nprocs == 1:
        return 0
    if (bound[2] != 0) != (bound[5] != 0):
        # A one-sided seam carries flow into one side only: a ghost stack
        # across it would step as if it were an ordinary face.
        return 1
    # The ghosts come from the next slab alone.
    return min(_DEPTH, thinnest)
