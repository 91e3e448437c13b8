"""Paint materials into a grid with shapes and random inclusions.

Type 0 is the matrix, type 1 a spherical particle, type 2 a fibre along z and
type 3 small inclusions scattered through the block; a temperature gradient
along x gives the starting values.
"""

import Calvox

MATRIX, PARTICLE, FIBRE, INCLUSION = range(4)

grid = Calvox.new(40, 40, 20, 4)
nx, ny, nz = grid.size
whole = ((0, 0, 0), (nx - 1, ny - 1, nz - 1))

# An ellipsoid inscribed in a box: here a ball of 12 elements across.
ball = grid.ellipsoid_type(PARTICLE, (4, 4, 4), (15, 15, 15))

# A cylinder along z (dir 2) through the whole height, 8 elements across.
fibre = grid.cylinder_type(FIBRE, (26, 26, 0), (33, 33, nz - 1), 2)

# Random inclusions: the same seed gives the same placement on every run.
grid.rand_seed = 2024
scattered = grid.uniform_random(INCLUSION, 200, *whole)
# A cloud around the centre of the grid, its spread a tenth of each axis, kept
# to the upper half of the block.
clustered = grid.gauss_random(INCLUSION, 100, 0.1, (0, 0, nz // 2), (nx - 1, ny - 1, nz - 1))

# Starting values: 0.0 on the face x = 0 rising to 1.0 on the face x = nx-1.
grid.grad_val(0, 0.0, 1.0)

print(f"ball {ball}, fibre {fibre}, inclusions {scattered} + {clustered}")
for name, t in (("matrix", MATRIX), ("particle", PARTICLE), ("fibre", FIBRE), ("inclusion", INCLUSION)):
    print(f"{name:>9}: {grid.count_type(t, *whole)} elements")
print(f"mean starting value {grid.ave_val(*whole):.3f}")
