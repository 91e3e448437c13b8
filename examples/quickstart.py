"""A typical Calvox run: build a block, paint materials, set the physics and read it back."""
import os
import tempfile

import Calvox

# A 40 x 40 x 20 block of unit cubes with three material types.
grid = Calvox.new(40, 40, 20, 3)

# Paint: type 1 fills the lower half, a ball and a fibre of type 2 cross it,
# and 300 inclusions of type 2 are scattered from a fixed seed.
grid.fill_type(1, (0, 0, 0), (39, 39, 9))
grid.ellipsoid_type(2, (4, 4, 4), (15, 15, 15))
grid.cylinder_type(2, (26, 26, 0), (31, 31, 19), 2)  # along z
grid.rand_seed = 2024
grid.uniform_random(2, 300, (0, 0, 0), (39, 39, 19))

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

# Hold the top layer at 1.0.
top = ((0, 0, 19), (39, 39, 19))
grid.fill_val(1.0, *top)
grid.fill_update(0, *top)

nx, ny, nz = grid.size
print(f"grid {nx} x {ny} x {nz}, {grid.ntot} elements, {grid.ntype} types")
for t in range(3):
    print(f"type {t}: {grid.count_type(t, (0, 0, 0), (39, 39, 19))} elements")
print("mean value of the block:", grid.ave_val((0, 0, 0), (39, 39, 19)))
print("fixed top layer:", grid.get_update((0, 0, 19)) == 0, grid.get_val((0, 0, 19)))

# Store the grid as a gzip-compressed text file and load it back.
with tempfile.TemporaryDirectory() as folder:
    fname = os.path.join(folder, "block.gz")
    grid.write(fname, 6)
    loaded = Calvox.read(fname)
    print(f"stored {os.path.getsize(fname)} bytes; loaded {loaded.size}, "
          f"mean value {loaded.ave_val((0, 0, 0), (39, 39, 19)):.6f}")
