"""A two-phase composite from a NumPy array: random balls of a conductive filler
in a matrix, a temperature difference across x, an explicit run to the steady
state, the effective conductivity from the heat flow through the block, a
slice plot (PNG) and the whole grid for ParaView (.vti).

    python examples/composite.py [output folder]

The plot needs matplotlib (`pip install 'Calvox[plot]'`); without it the
picture is skipped.
"""

import os
import sys

import numpy as np

import calvoxkit

N = 32  # elements along each axis
FILLER_FRACTION = 0.2  # of the volume, roughly
K = (1.0, 10.0)  # conductivity of the matrix (type 0) and the filler (type 1)
out = sys.argv[1] if len(sys.argv) > 1 else "."


def random_balls(n, fraction, radius, seed=7):
    """A (z, y, x) array of 0 with 1 inside randomly placed (overlapping) balls."""
    rng = np.random.default_rng(seed)
    z, y, x = np.indices((n, n, n))
    types = np.zeros((n, n, n), dtype=np.int16)
    while types.mean() < fraction:
        cz, cy, cx = rng.uniform(0, n, 3)
        types[(x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2 < radius**2] = 1
    return types


types = random_balls(N, FILLER_FRACTION, radius=3.5)

# The value field starts as a linear ramp from 1 at x = 0 to 0 at x = N-1;
# both end layers are held fixed.
ramp = np.broadcast_to(np.linspace(1.0, 0.0, N), (N, N, N))
update = np.ones((N, N, N), dtype=np.int16)
update[:, :, [0, -1]] = 0
# A face between types i and j conducts like the two half elements in series.
grid = calvoxkit.from_arrays(types, val=ramp, update=update, conductivity=K)

print(f"composite {N}^3, filler fraction {(types == 1).mean():.3f}, k = {K}")
result = calvoxkit.run(grid, tol=1e-9, progress=True)
print(
    f"explicit run: {result.steps} steps in {result.seconds:.1f} s at dt = {calvoxkit.stable_dt(grid):.4g}, "
    f"last change {result.change:.2e}"
)

# In a steady state the same heat flows through every plane between layers.
flows = [calvoxkit.face_flow(grid, 0, layer) for layer in range(N - 1)]
area, length, drop = N * N, N - 1, 1.0  # unit elements; fixed layers' centres N-1 apart
k_eff = np.mean(flows) * length / (area * drop)
print(f"heat flow through the {N - 1} planes: {min(flows):.6f} ... {max(flows):.6f}")
print(f"k_eff along x from the explicit run: {k_eff:.4f}")
try:
    direct = calvoxkit.effective_conductivity(grid, axis=0).tensor[0, 0]
    print(f"k_eff along x from the steady-state solver: {direct:.4f}")
except ImportError as missing:  # the steady solver needs HYPRE
    print(f"(steady-state solver not available: {missing})")
# Hashin-Shtrikman bounds of an isotropic two-phase material.
f1, f0 = (types == 1).mean(), (types == 0).mean()
lower = K[0] + f1 / (1 / (K[1] - K[0]) + f0 / (3 * K[0]))
upper = K[1] + f0 / (1 / (K[0] - K[1]) + f1 / (3 * K[1]))
print(f"Hashin-Shtrikman bounds for this fraction: {lower:.3f} ... {upper:.3f}")

views = calvoxkit.arrays(grid)
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(8, 3.6), constrained_layout=True)
    left.imshow(views.type[:, N // 2, :], origin="lower", cmap="Greys")
    left.set_title("material (y = middle)")
    shown = right.imshow(views.val[:, N // 2, :], origin="lower", cmap="inferno")
    right.set_title("steady temperature")
    for ax in (left, right):
        ax.set_xlabel("x")
        ax.set_ylabel("z")
    fig.colorbar(shown, ax=right)
    png = os.path.join(out, "composite.png")
    fig.savefig(png, dpi=80)
    print("slice plot:", png)
except ImportError:
    print("(matplotlib not installed: no plot)")

vti = os.path.join(out, "composite.vti")
calvoxkit.save_vti(grid, vti)
print("grid for ParaView:", vti)
