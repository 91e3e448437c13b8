"""Creates and drops grids and calls every method with good and bad arguments
100,000 times, then prints how far allocated blocks and resident memory moved."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from test_memory import exercise  # noqa: E402

ITERATIONS = 100_000

start = time.perf_counter()
blocks, rss = exercise(ITERATIONS)
elapsed = time.perf_counter() - start
print(f"rounds: {ITERATIONS} (each makes 4 grids and runs every method and attribute call)")
print(f"time: {elapsed:.1f} s")
print(f"allocated blocks delta: {blocks}")
print(f"resident memory delta: {rss / 1024:.0f} KiB")
