"""A typical Calvox run: build a block, paint materials, set the physics, solve
until the values settle, read them out, then store the grid and load it back."""

import os
import tempfile

import Calvox

# A 40 x 40 x 20 block of unit cubes with three material types.
grid = Calvox.new(40, 40, 20, 3)
whole = ((0, 0, 0), (39, 39, 19))

# Paint: type 1 fills the lower half, a ball and a fibre of type 2 cross it,
# and 300 inclusions of type 2 are scattered from a fixed seed.
grid.fill_type(1, (0, 0, 0), (39, 39, 9))
grid.ellipsoid_type(2, (4, 4, 4), (15, 15, 15))
grid.cylinder_type(2, (26, 26, 0), (31, 31, 19), 2)  # along z
grid.rand_seed = 2024
grid.uniform_random(2, 300, *whole)

# x and y are periodic, z is insulated.
grid.bound = (Calvox.BoundPeriodic, Calvox.BoundPeriodic, Calvox.BoundInsulate) * 2

# Physics: a conductivity for every ordered pair of types, a capacity per type.
conductivity = [1.0, 0.2, 5.0]
for i in range(3):
    for j in range(3):
        # A face between types i and j conducts like the two halves in series.
        pair = 2.0 / (1.0 / conductivity[i] + 1.0 / conductivity[j])
        grid.set_inter_coef1(Calvox.InterCond, pair, i, j)
for t, rhoc in enumerate([1.0, 2.0, 0.5]):
    grid.set_rhoc(rhoc, t)

# Hold the top layer at 1.0 and the bottom layer at 0.0.
top, bottom = ((0, 0, 19), (39, 39, 19)), ((0, 0, 0), (39, 39, 0))
grid.fill_val(1.0, *top)
grid.fill_update(0, *top)
grid.fill_update(0, *bottom)

nx, ny, nz = grid.size
print(f"grid {nx} x {ny} x {nz}, {grid.ntot} elements, {grid.ntype} types")
for t in range(3):
    print(f"type {t}: {grid.count_type(t, *whole)} elements")

# Solve: a third of the one-dimensional stability limit keeps a 3-D step
# stable; solve in chunks until the mean change of a step is small.
dt = grid.estimate_dt(3.0)
print(f"dt = {dt}")
# Columns: steps taken so far, mean absolute change of the last step, mean flow.
print(f"{'step':>7} {'change':>12} {'mean flow':>12}")
while True:
    change = grid.solve(dt, 2000)
    print(f"{grid.step:>7} {change:>12.3e} {grid.mean_flow():>12.3e}")
    if change < 1e-6 or grid.step >= 60000:
        break

# Read out.
print("value at the centre:", grid.get_val((20, 20, 10)))
print("mean value of the middle layer:", grid.ave_val((0, 0, 10), (39, 39, 10)))

# Store the grid as a gzip-compressed text file and load it back.
with tempfile.TemporaryDirectory() as folder:
    fname = os.path.join(folder, "block.gz")
    grid.write(fname, 6)
    loaded = Calvox.read(fname)
    print(
        f"stored {os.path.getsize(fname)} bytes; loaded {loaded.size} at step {loaded.step}, "
        f"mean value {loaded.ave_val(*whole):.6f} (stored {grid.ave_val(*whole):.6f})"
    )
