"""Creates and drops grids and calls every method with good and bad arguments
100,000 times, then does the same with calvoxkit's operations, and prints how
far allocated blocks and resident memory moved for each.

With --check it exits non-zero when either moved more than a few pages' worth,
which is how the leak job uses it.
"""

import argparse
import pathlib
import sys
import time

# The calls it repeats are those of the memory tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from kit_leak_calls import NATIVE_LEAK_CALLS, kit_growth  # noqa: E402
from leak_calls import exercise  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--iterations", type=int, default=100_000)
parser.add_argument("--check", action="store_true", help="fail when memory grew")
args = parser.parse_args()


def report(what, iterations, figures, seconds, block_allowance=100, count_references=True):
    blocks, rss, refs = figures
    print(f"{what}: {iterations} rounds in {seconds:.1f} s")
    print(f"  allocated blocks delta: {blocks}")
    print(f"  resident memory delta: {rss / 1024:.0f} KiB")
    if refs is not None:
        print(f"  total reference count delta: {refs}" + ("" if count_references else " (not counted)"))
    return blocks > block_allowance or rss > 4 << 20 or (count_references and (refs or 0) > 100)


# NumPy's calls, and the interpreter's free lists behind them, keep a few more
# blocks now and then long after the warm-up: under 50 per call path after
# 200,000 calls, levelling off. A leak in any call would keep a block every
# round, so calvoxkit's allowance grows with the rounds, far below that.
# NumPy's wheels are built for a release interpreter: on a debug one their
# reference counting leaves the total adrift (np.zeros(3) moves it by one a
# call), so calvoxkit's references are counted in its extension's calls alone.
kit_allowance = max(100, args.iterations // 200)
grew = False
for what, measure, allowance, count_references in [
    ("Calvox (each round makes and drops grids and runs every method and attribute call)", exercise, 100, True),
    (
        "calvoxkit (views, from_arrays, face_flow, stable_dt and run, good and refused)",
        kit_growth,
        kit_allowance,
        False,
    ),
    ("calvoxkit._native alone (the same without NumPy)", lambda n: kit_growth(n, NATIVE_LEAK_CALLS), 100, True),
]:
    start = time.perf_counter()
    figures = measure(args.iterations)
    grew = report(what, args.iterations, figures, time.perf_counter() - start, allowance, count_references) or grew
if args.check and grew:
    sys.exit("memory grew")
