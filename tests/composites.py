"""The two-phase composite that the steady-state tests and
benchmarks/bench_steady.py solve: inclusions of conductivity `contrast` in a
matrix of 1, harmonic-mean faces between them, the x = 0 layer held at 1 and
the x = n-1 layer at 0, the other faces insulated."""

import Calvox


def two_phase_faces(g, contrast):
    """The face conductances of matrix (type 0) and inclusions (type 1)."""
    mixed = 2 * contrast / (1 + contrast)
    for (i, j), coef in {(0, 0): 1.0, (1, 1): contrast, (0, 1): mixed, (1, 0): mixed}.items():
        g.set_inter_coef1(Calvox.InterCond, coef, i, j)


def hold_x_ends(g, n):
    """Holds the x = 0 layer of an n^3 grid at 1 and the x = n-1 layer at 0."""
    g.fill_update(0, (0, 0, 0), (0, n - 1, n - 1))
    g.fill_val(1.0, (0, 0, 0), (0, n - 1, n - 1))
    g.fill_update(0, (n - 1, 0, 0), (n - 1, n - 1, n - 1))


def composite(n, contrast, local=0, seed=5):
    """n^3 voxels, 20 % of them inclusions placed by the grid's own random
    generator from seed; with local, in local-coefficient mode."""
    g = Calvox.new(n, n, n, 2, local)
    two_phase_faces(g, contrast)
    g.rand_seed = seed
    g.uniform_random(1, n**3 // 5, (0, 0, 0), (n - 1, n - 1, n - 1))
    if local:
        g.ref_local_coef()
    hold_x_ends(g, n)
    return g
