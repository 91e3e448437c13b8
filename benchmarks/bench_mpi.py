"""Element-updates per second of a distributed grid's solve, per process, and
the share of a step spent exchanging ghost layers.

Run under mpirun with 1 and with 2 processes:

    mpirun -n 1 python benchmarks/bench_mpi.py
    mpirun -n 2 --oversubscribe python benchmarks/bench_mpi.py

Strong scaling: a 256³ grid split over the processes. Weak scaling: 128³
elements per process, stacked along z. With one process the script also times
one plain Calvox grid on every thread it may use, the rate to compare with.
The grid: two types at random, periodic z (every slab exchanges on both
sides), InterCond coefficients, rhoc 1.

Usage: mpirun -n P python benchmarks/bench_mpi.py [strong_n] [weak_n]
"""
import sys
import time

import numpy as np
from mpi4py import MPI

import Calvox
from calvoxkit import arrays
from calvoxkit.mpi import from_arrays

NLOOP = 10
REPEATS = 3
comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def content(nx, ny, nz):
    rng = np.random.default_rng(1)
    return rng.integers(0, 2, (nz, ny, nx), dtype=np.int16), rng.random((nz, ny, nx))


def physics(grid):
    for i in range(2):
        for j in range(2):
            grid.set_inter_coef1(Calvox.InterCond, 0.2 + 0.1 * (i + 2 * j), i, j)
    grid.bound = (0, 0, 1, 0, 0, 1)


def time_distributed(nx, ny, nz):
    types, values = content(nx, ny, nz)
    grid = from_arrays(comm, types, 2, val=values)
    physics(grid)
    exchange = [0.0]
    plain = grid._exchange

    def timed(get):
        start = time.perf_counter()
        plain(get)
        exchange[0] += time.perf_counter() - start

    grid._exchange = timed  # type: ignore[method-assign]
    best = float("inf")
    for _ in range(REPEATS):
        comm.Barrier()
        exchange[0] = 0.0
        start = time.perf_counter()
        grid.solve(0.01, NLOOP)
        comm.Barrier()
        elapsed = time.perf_counter() - start
        if elapsed < best:
            best, share = elapsed, comm.allreduce(exchange[0], op=MPI.MAX) / elapsed
    own = nx * ny * (grid.z1 - grid.z0)
    return comm.allreduce(own, op=MPI.MIN) * NLOOP / best / 1e6, share


def time_plain(n):
    types, values = content(n, n, n)
    grid = Calvox.new(n, n, n, 2)
    views = arrays(grid)
    views.type[...] = types
    views.val[...] = values
    physics(grid)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        grid.solve(0.01, NLOOP)
        best = min(best, time.perf_counter() - start)
    return n**3 * NLOOP / best / 1e6


def report(label, rate, share):
    if rank == 0:
        print(f"{label:<34} {size} process(es): {rate:8.1f} M updates/s per process, "
              f"{rate * size:8.1f} in all, exchange {100 * share:5.1f} % of the time", flush=True)


def main():
    strong = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    weak = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    if size == 1:
        print(f"{'plain Calvox grid ' + str(strong) + '³, all threads':<34} 1 process:    "
              f"{time_plain(strong):8.1f} M updates/s", flush=True)
    report(f"strong {strong}³", *time_distributed(strong, strong, strong))
    report(f"weak {weak}³ per process", *time_distributed(weak, weak, weak * size))
    layer_bytes = strong * strong * 8
    if rank == 0:
        print(f"ghost exchange per step and process: 2 layers of {layer_bytes / 2**20:.2f} MiB each way")


if __name__ == "__main__":
    main()
