"""Element-updates per second of a distributed grid's solve beside one plain
Calvox grid on every thread, taken in turns, several rounds.

Run under mpirun with 1 and with 2 processes, unbound so that the plain grid
may use every core while the other processes sleep:

    mpirun -n 1 python benchmarks/bench_mpi.py
    mpirun -n 2 --oversubscribe --bind-to none python benchmarks/bench_mpi.py

Each round times, one after the other: the plain grid of strong_n³ on rank 0
alone (the others wait asleep; first in odd rounds, last in even ones), the distributed strong_n³ grid with each
number k of steps between exchanges (k ghost layers a side; capped by the
smallest slab), and the weak-scaled grid (weak_n³ per process, stacked along
z) with the default k. Rates are in M element-updates/s: each round's, then
the best round of each and the median over the rounds of each strong rate
divided by the plain rate of the same round (the machine's load changes
between rounds, less within one). "exchange" is the share of the solve spent
in ghost exchanges (waiting for the other slab included). The grid: two types at
random, periodic z (every slab exchanges on both sides), InterCond
coefficients, rhoc 1.

Usage: mpirun -n P python benchmarks/bench_mpi.py [strong_n] [weak_n] [rounds]
           [--k 1,4,8] [--threads 0] [--nloop 24]
(threads per process for the strong runs; 0, the default, is the share of the
machine's usable threads that the distributed grid picks itself. nloop: steps
a solve.)
"""

import argparse
import os
import statistics
import time

import numpy as np
from mpi4py import MPI

import Calvox
from calvoxkit import _native, arrays
from calvoxkit.mpi import _slabs as slabs
from calvoxkit.mpi import from_arrays

comm = MPI.COMM_WORLD
nloop = 24
rank, size = comm.Get_rank(), comm.Get_size()


def content(nx, ny, nz):
    rng = np.random.default_rng(1)
    return rng.integers(0, 2, (nz, ny, nx), dtype=np.int16), rng.random((nz, ny, nx))


def physics(grid):
    for i in range(2):
        for j in range(2):
            grid.set_inter_coef1(Calvox.InterCond, 0.2 + 0.1 * (i + 2 * j), i, j)
    grid.bound = (0, 0, 1, 0, 0, 1)


exchange_time = 0.0
plain_exchange = slabs.Layout.exchange


def timed_exchange(layout, field):
    global exchange_time
    start = time.perf_counter()
    plain_exchange(layout, field)
    exchange_time += time.perf_counter() - start


slabs.Layout.exchange = timed_exchange


def distributed(n, nz, depth, threads=0):
    slabs._DEPTH = depth
    types, values = content(n, n, nz)
    grid = from_arrays(comm, types, 2, val=values)
    physics(grid)
    grid.threads = threads or grid.threads
    return grid


def time_distributed(grid):
    """(rate in all, share exchanging) of one solve."""
    global exchange_time
    comm.Barrier()
    exchange_time = 0.0
    start = time.perf_counter()
    grid.solve(0.01, nloop)
    comm.Barrier()
    elapsed = time.perf_counter() - start
    share = comm.allreduce(exchange_time, op=MPI.MAX) / elapsed
    return grid.nx * grid.ny * grid.nz * nloop / elapsed / 1e6, share


def plain_grid(n):
    types, values = content(n, n, n)
    grid = Calvox.new(n, n, n, 2)
    views = arrays(grid)
    views.type[...] = types
    views.val[...] = values
    physics(grid)
    return grid


def time_plain(grid):
    """The rate of one grid on rank 0 alone, while the other processes sleep."""
    rate = None
    if rank == 0:
        start = time.perf_counter()
        grid.solve(0.01, nloop)
        rate = grid.size[0] * grid.size[1] * grid.size[2] * nloop / (time.perf_counter() - start) / 1e6
    done = comm.Ibarrier()
    while not done.Test():
        time.sleep(0.002)
    return comm.bcast(rate)


def numbers(text):
    return [int(n) for n in text.split(",")]


def main():
    global nloop
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("strong", nargs="?", type=int, default=256)
    parser.add_argument("weak", nargs="?", type=int, default=128)
    parser.add_argument("rounds", nargs="?", type=int, default=3)
    parser.add_argument("--k", type=numbers, default=[1, 4, 8])
    parser.add_argument("--threads", type=numbers, default=[0])
    parser.add_argument("--nloop", type=int, default=24)
    args = parser.parse_args()
    strong, weak, rounds, depths, threads, nloop = (
        args.strong,
        args.weak,
        args.rounds,
        args.k,
        args.threads,
        args.nloop,
    )
    default = slabs._DEPTH
    plain = plain_grid(strong) if rank == 0 else None
    grids = {(k, t): distributed(strong, strong, k, t) for k in depths for t in threads}
    weak_grid = distributed(weak, weak * size, default)
    slabs._DEPTH = default
    if rank == 0:
        print(
            f"{size} process(es), {weak_grid.threads} thread(s) each unless told; plain grid on "
            f"{_native.usable_threads()} thread(s); load average {os.getloadavg()[0]:.1f}; {nloop} steps a solve"
        )
    best, ratios = {}, {}
    for r in range(rounds):
        # The plain grid goes first in odd rounds and last in even ones, so
        # that neither side always follows the same thing.
        plain_first = r % 2 == 0
        results = [("plain", time_plain(plain), None)] if plain_first else []
        for (k, t), grid in grids.items():
            results.append((f"strong k={k}" + (f" {t}t" if t else ""), *time_distributed(grid)))
        results.append(("weak", *time_distributed(weak_grid)))
        if not plain_first:
            results.insert(0, ("plain", time_plain(plain), None))
        if rank == 0:
            line = "  ".join(f"{label} {rate:7.1f}" for label, rate, _ in results)
            print(f"round {r + 1}: {line}", flush=True)
        for label, rate, share in results:
            if label not in best or rate > best[label][0]:
                best[label] = (rate, share)
            ratios.setdefault(label, []).append(rate / results[0][1])
    if rank != 0:
        return
    reference = best["plain"][0]
    print(f"\nbest of {rounds} rounds, M element-updates/s (load average now {os.getloadavg()[0]:.1f}):")
    print(f"  plain grid {strong}³, all threads, one process: {reference:8.1f}")
    for label, (rate, share) in best.items():
        if label == "plain":
            continue
        n = weak if label == "weak" else strong
        name = f"weak {n}³ per process" if label == "weak" else f"{label} {n}³"
        against = (
            f", {100 * rate / reference:5.1f} % of the best plain, median "
            f"{100 * statistics.median(ratios[label]):5.1f} % of the same round's"
            if label != "weak"
            else ""
        )
        print(
            f"  {name:<24} {rate:8.1f} in all, {rate / size:8.1f} per process, "
            f"exchange {100 * (share or 0):4.1f} %{against}"
        )
    layer = strong * strong * 8 / 2**20
    for k in depths:
        grid = grids[k, threads[0]]
        depth = grid.layout.depth
        if depth:
            print(
                f"  k={depth}: {depth} layers of {layer:.2f} MiB = {depth * layer:.2f} MiB each way to each "
                f"neighbour every {depth} steps; {2 * depth} ghost layers beside {grid.z1 - grid.z0}"
            )


if __name__ == "__main__":
    main()
