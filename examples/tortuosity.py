"""The tortuosity of a porous image in one call: blobs of pores (smoothed noise
cut at the porosity, as PoreSpy's blobs generator makes them), diffusion
through the pores along axis 0, the concentration field and the flux
through every cut between layers (PNG).

    python examples/tortuosity.py [output folder, default docs/]

The plot needs matplotlib (`pip install 'Calvox[plot]'`); without it the
picture is skipped.
"""

import os
import sys

import numpy as np
from scipy import ndimage

import calvoxkit

N = 64  # voxels along each axis
POROSITY = 0.5
BLOBINESS = 1.0  # larger: smaller blobs
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")


def blobs(n, porosity, blobiness, seed=3):
    """A bool (z, y, x) image: noise smoothed over n / (40 * blobiness)
    voxels, True below its quantile `porosity`."""
    noise = np.random.default_rng(seed).random((n, n, n))
    smooth = ndimage.gaussian_filter(noise, sigma=n / (40 * blobiness), mode="wrap")
    return smooth < np.quantile(smooth, porosity)


pores = blobs(N, POROSITY, BLOBINESS)
result = calvoxkit.tortuosity(pores, axis=0, keep_field=True)
print(f"blobs {N}^3, porosity {result.porosity:.4f} ({result.percolating_porosity:.4f} joined to both ends)")
print(f"effective diffusivity D_eff/D: {result.effective_diffusivity:.5f}")
print(f"tortuosity: {result.tortuosity:.4f} ({result.percolating_tortuosity:.4f} of the percolating pores)")
print(f"solved in {result.iterations} iterations, relative residual {result.residual:.1e}")

# The flux through each cut between layers z and z + 1: pore faces only, D = 1,
# unit voxels. In a steady state every cut carries the same flux.
c = result.field
open_faces = pores[:-1] & pores[1:]
flux = ((c[:-1] - c[1:]) * open_faces).sum(axis=(1, 2))
print(f"flux through the {N - 1} cuts: {flux.min():.6f} ... {flux.max():.6f} (flow in {result.flow_in:.6f})")

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, middle, right) = plt.subplots(1, 3, figsize=(11, 3.4), constrained_layout=True)
    left.imshow(pores[:, N // 2, :], origin="lower", cmap="Greys_r")
    left.set_title("pores (y = middle)")
    shown = middle.imshow(np.where(pores, c, np.nan)[:, N // 2, :], origin="lower", cmap="viridis")
    middle.set_title("concentration")
    fig.colorbar(shown, ax=middle)
    for ax in (left, middle):
        ax.set_xlabel("x")
        ax.set_ylabel("z (axis 0)")
    right.plot(np.arange(N - 1) + 0.5, flux, "o-", ms=3)
    right.set_ylim(0, 1.2 * flux.max())
    right.set_xlabel("cut between layers z and z + 1")
    right.set_title(f"flux per cut; tortuosity {result.tortuosity:.3f}")
    os.makedirs(out, exist_ok=True)
    png = os.path.join(out, "tortuosity.png")
    fig.savefig(png, dpi=80)
    print("figure:", os.path.normpath(png))
except ImportError:
    print("(matplotlib not installed: no plot)")
