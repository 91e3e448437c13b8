"""Store a grid in a gzip-compressed grid file and load it back.

Run: python examples/store_and_load.py [file name]
"""

import itertools
import os
import sys
import tempfile

import Calvox


def describe(grid):
    """What a grid file keeps: everything but the random seed."""
    positions = itertools.product(*(range(n) for n in grid.size))
    elements = [(grid.get_type(p), grid.get_update(p), grid.get_val(p)) for p in positions]
    pairs = [grid.get_inter_coef(i, j) for i in range(grid.ntype) for j in range(grid.ntype)]
    rhoc = [grid.get_rhoc(i) for i in range(grid.ntype)]
    return grid.size, grid.element, grid.bound, grid.step, elements, pairs, rhoc


def main():
    grid = Calvox.new(20, 20, 10, 2)
    grid.element = (0.5, 0.5, 1.0)
    grid.bound = (1, 1, 0, 1, 1, 0)
    grid.fill_type(1, (0, 0, 0), (19, 19, 4))
    grid.set_inter_coef1(Calvox.InterCond, 1.0, 0, 0)
    grid.set_inter_coef1(Calvox.InterCond, 0.2, 1, 1)
    grid.set_inter_coef1(Calvox.InterTrans, 0.1, 0, 1)
    grid.set_inter_coef1(Calvox.InterTrans, 0.1, 1, 0)
    grid.set_rhoc(2.5, 1)
    grid.fill_val(1.0, (0, 0, 9), (19, 19, 9))
    grid.fill_update(0, (0, 0, 9), (19, 19, 9))
    grid.fill_val(0.25, (5, 5, 5), (14, 14, 8))

    with tempfile.TemporaryDirectory() as tmp:
        fname = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tmp, "grid.gz")
        grid.write(fname, 6)  # version 2, deflate level 6
        print(f"stored {grid.ntot} elements in {fname}: {os.path.getsize(fname)} bytes")
        loaded = Calvox.read(fname)  # version 2 is the default

    same = describe(loaded) == describe(grid)
    print(f"loaded a {type(loaded).__name__} grid of size {loaded.size}; equal to the stored one: {same}")
    print(
        f"average value: stored {grid.ave_val((0, 0, 0), (19, 19, 9)):.6f}, "
        f"loaded {loaded.ave_val((0, 0, 0), (19, 19, 9)):.6f}"
    )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
