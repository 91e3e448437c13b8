"""calvoxkit's array bridge beside the per-element calls it replaces.

Prints, at 256^3 by default:
- arrays(grid) for a small and a large grid: the views cost the same whatever
  the size (no copy);
- from_arrays with types and values, beside set_type + set_val loops;
- a full read of val through a view (a copy into a new array), beside a
  get_val loop.
The loops would take minutes at full size, so they are timed on one z layer
and scaled by the number of layers; the printout says so.
"""

import argparse
import os
import timeit

import numpy as np

import Calvox
from calvoxkit import arrays, from_arrays


def best_time(action, repeat):
    return min(timeit.repeat(action, number=1, repeat=repeat))


def views_time(n, calls=10_000):
    grid = Calvox.new(n, n, n, 2)

    def many():
        for _ in range(calls):
            arrays(grid)

    return best_time(many, 3) / calls


def layer_loop_time(grid, n, per_element):
    """Seconds for per_element over every position of layer z = 0."""
    positions = [(x, y, 0) for y in range(n) for x in range(n)]

    def loop():
        for p in positions:
            per_element(p)

    return best_time(loop, 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256, help="elements along each axis")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept")
    args = parser.parse_args()
    n = args.size

    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("arrays(grid), per call:")
    for size in (64, n):
        print(f"  {size:4d}^3  {views_time(size) * 1e6:8.2f} us")

    rng = np.random.default_rng(1)
    types = rng.integers(0, 2, (n, n, n), dtype=np.int16)
    values = rng.random((n, n, n))
    t_types = best_time(lambda: from_arrays(types, 2), args.repeat)
    t_both = best_time(lambda: from_arrays(types, 2, val=values), args.repeat)
    grid = from_arrays(types, 2, val=values)
    view = arrays(grid).val
    t_read = best_time(lambda: view.copy(), args.repeat)

    def paint(p):
        grid.set_type(1, p)
        grid.set_val(0.5, p)

    t_set_type = layer_loop_time(grid, n, lambda p: grid.set_type(1, p)) * n
    t_paint = layer_loop_time(grid, n, paint) * n
    t_get = layer_loop_time(grid, n, grid.get_val) * n

    print(f"\n{n}^3 grid ({n**3:,} elements); per-element loops timed on one z layer and scaled x{n}:")
    print(f"  {'':34s} {'calvoxkit':>10s} {'per element':>12s} {'speed-up':>9s}")
    rows = [
        ("new grid from types", "from_arrays", t_types, "set_type", t_set_type),
        ("new grid from types and values", "from_arrays", t_both, "set_type+set_val", t_paint),
        ("read every value", "view.copy()", t_read, "get_val", t_get),
    ]
    for what, kit, t_kit, loop, t_loop in rows:
        print(f"  {what:34s} {t_kit:9.3f}s {t_loop:11.2f}s {t_loop / t_kit:8.0f}x   ({kit} vs {loop})")


if __name__ == "__main__":
    main()
