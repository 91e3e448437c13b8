"""Grid file speed on a 128^3 grid with two types and random values.

Prints the time of `write` at levels 1 and 6 and of `read`, beside the time
Python's zlib alone needs to compress the same text (same level, filtered
strategy) and to decompress it, and the ratios. Targets: write at level 6
within 1.5 times zlib's compression, read within 3 times its decompression.
"""

import argparse
import os
import random
import tempfile
import time
import zlib

import Calvox


def best_time(action, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def random_grid(n, seed, tmp):
    """Made by loading a plain-text file: two million set calls take far longer."""
    rng = random.Random(seed)
    lines = [f"size {n} {n} {n}\nntype 2\nlocal_coef 0\nelement 1 1 1\ntype,update,val\n"]
    lines += [f"{rng.getrandbits(1)} 1 {rng.random():.15e}\n" for _ in range(n**3)]
    lines.append("inter_x,inter_y,inter_z,coef_x,coef_y,coef_z\n")
    lines += ["0 0 0 1 1 1\n"] * 4
    lines.append("rhoc\n1\n1\nbound 0 0 0 0 0 0\nstep 0\n")
    path = os.path.join(tmp, "grid.txt")
    with open(path, "w") as f:
        f.writelines(lines)
    return Calvox.read(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="elements along each axis")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is kept")
    args = parser.parse_args()

    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as tmp:
        grid = random_grid(args.size, 1, tmp)
        path = os.path.join(tmp, "grid.gz")
        rows = []
        for level in (1, 6):
            t_write = best_time(lambda: grid.write(path, level), args.repeat)
            with open(path, "rb") as f:
                stored = f.read()
            text = zlib.decompress(stored, 31)

            def compress():
                packer = zlib.compressobj(level, zlib.DEFLATED, 31, 8, zlib.Z_FILTERED)
                return packer.compress(text) + packer.flush()

            t_zlib = best_time(compress, args.repeat)
            rows.append((f"write level {level}", t_write, f"zlib compress level {level}", t_zlib))
        # `path` now holds the level-6 file.
        t_read = best_time(lambda: Calvox.read(path), args.repeat)
        t_inflate = best_time(lambda: zlib.decompress(stored, 31), args.repeat)
        rows.append(("read (level-6 file)", t_read, "zlib decompress", t_inflate))

    print(f"grid {args.size}^3, text {len(text) / 1e6:.1f} MB, level-6 file {len(stored) / 1e6:.1f} MB")
    for name, t, base_name, t_base in rows:
        print(f"{name:22s} {t:7.3f} s   {base_name:22s} {t_base:7.3f} s   ratio {t / t_base:5.2f}")
    print("targets: write level 6 ratio <= 1.5, read ratio <= 3")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
