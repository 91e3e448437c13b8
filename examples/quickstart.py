"""A typical Calvox run: build a block, paint materials, set the physics and read it back."""
import Calvox

# A 40 x 40 x 20 block of unit cubes with three material types.
grid = Calvox.new(40, 40, 20, 3)

# Paint: type 1 fills the lower half; x and y are periodic, z is insulated.
grid.fill_type(1, (0, 0, 0), (39, 39, 9))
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
print("type 1 elements:", grid.count_type(1, (0, 0, 0), (39, 39, 19)))
print("mean value of the block:", grid.ave_val((0, 0, 0), (39, 39, 19)))
print("fixed top layer:", grid.get_update((0, 0, 19)) == 0, grid.get_val((0, 0, 19)))
