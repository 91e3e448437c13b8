"""Creates and drops grids and calls every method with good and bad arguments
100,000 times, then prints how far allocated blocks and resident memory moved.

With --check it exits non-zero when either moved more than a few pages' worth,
which is how the leak job uses it.
"""
import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from test_memory import exercise  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--iterations", type=int, default=100_000)
parser.add_argument("--check", action="store_true", help="fail when memory grew")
args = parser.parse_args()

start = time.perf_counter()
blocks, rss, refs = exercise(args.iterations)
elapsed = time.perf_counter() - start
print(f"rounds: {args.iterations} (each makes and drops grids and runs every method and attribute call)")
print(f"time: {elapsed:.1f} s")
print(f"allocated blocks delta: {blocks}")
print(f"resident memory delta: {rss / 1024:.0f} KiB")
if refs is not None:
    print(f"total reference count delta: {refs}")
if args.check and (blocks > 100 or rss > 4 << 20 or (refs or 0) > 100):
    sys.exit("memory grew")
