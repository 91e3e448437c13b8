"""The typical solve loop: choose a step, then solve in chunks until the
values settle.

A 40 x 40 x 20 block of three materials, periodic along x and y, its top layer
held at 1.0 and its bottom layer at 0.0.
"""

import Calvox

NX, NY, NZ = 40, 40, 20

grid = Calvox.new(NX, NY, NZ, 3)
grid.fill_type(1, (0, 0, 0), (NX - 1, NY - 1, NZ // 2 - 1))  # lower half
grid.fill_type(2, (10, 10, 6), (29, 29, 13))  # an inclusion across the middle
grid.bound = (1, 1, 0, 1, 1, 0)

# Conductivities per ordered pair of types (the face between a lower element of
# type j and an upper one of type i reads the entry i, j); both orders alike here.
conductivity = {0: 1.0, 1: 0.2, 2: 5.0}
for i in range(3):
    for j in range(3):
        k = 2.0 / (1.0 / conductivity[i] + 1.0 / conductivity[j])  # harmonic mean
        grid.set_inter_coef1(Calvox.InterCond, k, i, j)
for t, rhoc in enumerate((1.0, 0.8, 2.0)):
    grid.set_rhoc(rhoc, t)

top, bottom = NZ - 1, 0
grid.fill_val(1.0, (0, 0, top), (NX - 1, NY - 1, top))
grid.fill_update(0, (0, 0, top), (NX - 1, NY - 1, top))
grid.fill_update(0, (0, 0, bottom), (NX - 1, NY - 1, bottom))

# A third of the one-dimensional limit keeps the 3-D step stable.
dt = grid.estimate_dt(3.0)
print(f"dt = {dt}")
print(f"{'step':>7} {'change':>12} {'mean flow':>12}")
while True:
    change = grid.solve(dt, 500)
    print(f"{grid.step:>7} {change:>12.3e} {grid.mean_flow():>12.3e}")
    if change < 1e-7 or grid.step >= 20000:
        break

middle = grid.ave_val((0, 0, NZ // 2), (NX - 1, NY - 1, NZ // 2))
print(f"mean value of the middle layer: {middle:.4f}")
