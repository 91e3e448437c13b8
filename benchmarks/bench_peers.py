"""calvoxkit.tortuosity beside PoreSpy's tortuosity_fd on the same blob images.

    python benchmarks/bench_peers.py [--sizes 100 200] [--porosities 0.5 0.3] [--rounds 1]
                                     [--threads default 1] [--peer-python PATH] [--peer-tol TOL]

PoreSpy is never installed beside Calvox: it runs from its own environment,
made on first use under build/peers-venv (pip install porespy openpnm pyamg),
or the interpreter given by --peer-python. When it cannot be installed the
peer is skipped with a message. Each measurement runs in a fresh process, the
two tools in turns, on the CPUs this script may use (pin it with taskset).
"--threads default" leaves each tool its own choice of threads, which is
what a user gets; "1" sets one thread each (CALVOX_NUM_THREADS,
OMP_NUM_THREADS and the BLAS equivalents). Printed per image and thread
setting: D_eff of each tool (PoreSpy's as 1 / its formation factor), their
relative difference, the seconds of the call and the peak memory it added to
its process, and the ratios.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy import ndimage

ROOT = Path(__file__).resolve().parent.parent
PEER_VENV = ROOT / "build" / "peers-venv"
PEER_PACKAGES = ["porespy", "openpnm", "pyamg"]
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "CALVOX_NUM_THREADS")

# Run in the measured process: the call's time and the peak resident memory
# above what the process held just before it.
CHILD = r"""
import json, resource, sys, time
import numpy as np
tool, path, tol = sys.argv[1], sys.argv[2], sys.argv[3]
image = np.load(path)
if tool == "calvoxkit":
    import calvoxkit
    call = lambda: calvoxkit.tortuosity(image, axis=0)
    d_eff = lambda r: r.effective_diffusivity
else:
    import porespy
    kwargs = {} if tol == "default" else {"tol": float(tol)}
    call = lambda: porespy.simulations.tortuosity_fd(image, axis=0, **kwargs)
    d_eff = lambda r: 1.0 / r.formation_factor
# A first call on a small open image, so that neither tool is timed starting
# up (MPI and HYPRE here, OpenPNM's and PyAMG's imports there).
warm = image
image = np.ones((8, 8, 8), bool)
call()
image = warm
with open("/proc/self/statm") as statm:
    before = int(statm.read().split()[1]) * resource.getpagesize()
start = time.perf_counter()
result = call()
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"d_eff": d_eff(result), "seconds": seconds, "added": max(peak - before, 0)}))
"""


def blobs(n, porosity, seed=3):
    """PoreSpy-style blobs: noise smoothed over n / 40 voxels, pores below its
    quantile `porosity`."""
    noise = np.random.default_rng(seed).random((n, n, n))
    smooth = ndimage.gaussian_filter(noise, sigma=n / 40, mode="wrap")
    return smooth < np.quantile(smooth, porosity)


def peer_python(given):
    """The peer environment's interpreter, or None with the reason printed."""
    if given:
        return given
    python = PEER_VENV / "bin" / "python"
    if not python.exists():
        print(f"making the peer environment {PEER_VENV} ({' '.join(PEER_PACKAGES)}) ...", flush=True)
        made = subprocess.run([sys.executable, "-m", "venv", str(PEER_VENV)], capture_output=True, text=True)
        if made.returncode == 0:
            made = subprocess.run(
                [str(python), "-m", "pip", "install", "-q", *PEER_PACKAGES], capture_output=True, text=True
            )
        if made.returncode != 0:
            print(f"PoreSpy skipped: it could not be installed ({made.stderr.strip().splitlines()[-1:]})")
            return None
    return str(python)


def thread_environment(threads):
    """The environment of a measured process: each tool's own choice of
    threads ("default"), or that many for each."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
    if threads != "default":
        env.update({name: threads for name in THREAD_VARIABLES})
    return env


def measure(python, tool, path, tol, threads):
    done = subprocess.run(
        [python, "-c", CHILD, tool, path, tol], capture_output=True, text=True, env=thread_environment(threads)
    )
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["no output"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 200])
    parser.add_argument("--porosities", type=float, nargs="+", default=[0.5, 0.3])
    parser.add_argument("--rounds", type=int, default=1, help="measurements of each tool per image, in turns")
    parser.add_argument(
        "--threads",
        nargs="+",
        default=["default", "1"],
        help='"default" (each tool its own choice) and/or thread counts for both',
    )
    parser.add_argument("--peer-python", help="an interpreter with porespy, openpnm and pyamg")
    parser.add_argument("--peer-tol", default="default", help="tol for tortuosity_fd (default: its own rule)")
    args = parser.parse_args()
    peer = peer_python(args.peer_python)
    print(f"on CPUs {sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}")
    print(
        f"{'image':>14} {'threads':>8} {'calvoxkit D_eff':>16} {'PoreSpy D_eff':>14} {'diff':>9} "
        f"{'calvoxkit s':>12} {'PoreSpy s':>10} {'speed':>7} {'calvoxkit MB':>13} {'PoreSpy MB':>11} {'memory':>7}"
    )
    with tempfile.TemporaryDirectory() as folder:
        for n in args.sizes:
            for porosity in args.porosities:
                path = os.path.join(folder, f"blobs{n}.npy")
                np.save(path, blobs(n, porosity))
                for threads in args.threads:
                    ours, theirs = [], []
                    for _ in range(args.rounds):
                        ours.append(measure(sys.executable, "calvoxkit", path, "default", threads))
                        if peer:
                            theirs.append(measure(peer, "porespy", path, args.peer_tol, threads))
                    report(f"{n}³ ε={porosity}", threads, ours, theirs)


def best(runs):
    good = [r for r in runs if "error" not in r]
    if not good:
        return None
    return {
        "d_eff": good[0]["d_eff"],
        "seconds": min(r["seconds"] for r in good),
        "added": min(r["added"] for r in good) / 2**20,
    }


def report(image, threads, ours, theirs):
    name = f"{image:>14} {threads:>8}"
    a, b = best(ours), best(theirs)
    if a is None:
        print(f"{name} calvoxkit failed: {ours[0]['error']}")
        return
    if b is None:
        reason = theirs[0]["error"] if theirs else "not installed"
        print(
            f"{name} {a['d_eff']:16.6f} {'-':>14} {'-':>9} {a['seconds']:12.2f} {'-':>10} {'-':>7} "
            f"{a['added']:13.0f} {'-':>11} {'-':>7}   PoreSpy: {reason}"
        )
        return
    diff = (b["d_eff"] - a["d_eff"]) / a["d_eff"]
    print(
        f"{name} {a['d_eff']:16.6f} {b['d_eff']:14.6f} {diff:+9.2e} {a['seconds']:12.2f} {b['seconds']:10.2f} "
        f"{b['seconds'] / a['seconds']:6.1f}× {a['added']:13.0f} {b['added']:11.0f} {b['added'] / a['added']:6.1f}×"
    )


if __name__ == "__main__":
    main()
