"""Effective conductivity of two microstructures, beside analytic references.

1. A unidirectional fibre composite: one fibre along z in a square periodic
   cell, painted with cylinder_type. Along the fibres the voxel model is a set
   of parallel columns, so k_zz is exactly the volume-weighted mean; across
   them the Maxwell-Garnett (Rayleigh) formula for a dilute square array is
   the reference, which the voxel result approaches as the cell is refined.
2. A laminate with a contact resistance between its layers: the conductance
   of the contacts (InterTrans) adds to the layers' resistances in series.

Needs calvoxkit's steady-state solver (HYPRE and MPI); see the README.
"""

import numpy as np

import Calvox
import calvoxkit


def fibre_composite(n=40, k_matrix=1.0, k_fibre=20.0):
    g = Calvox.new(n, n, 4, 2)
    g.element = (1e-6, 1e-6, 1e-6)  # any lengths: the result does not depend on them
    quarter = n // 4
    g.cylinder_type(1, (quarter, quarter, 0), (n - 1 - quarter, n - 1 - quarter, 3), 2, 0.0)
    calvoxkit.set_conductivity(g, (k_matrix, k_fibre))
    phi = g.count_type(1, (0, 0, 0), (n - 1, n - 1, 3)) / (n * n * 4)
    k = calvoxkit.effective_conductivity(g, boundary="periodic")
    along = phi * k_fibre + (1 - phi) * k_matrix
    across = k_matrix * ((1 + phi) * k_fibre + (1 - phi) * k_matrix) / ((1 - phi) * k_fibre + (1 + phi) * k_matrix)
    print(f"Fibre composite, {n} x {n} cell, fibre fraction {phi:.3f}, k_fibre / k_matrix = {k_fibre / k_matrix:g}")
    print(np.array2string(k.tensor, precision=4, suppress_small=True))
    print(f"  k_zz = {k.tensor[2, 2]:.6f}   parallel columns: {along:.6f}")
    print(f"  k_xx = {k.tensor[0, 0]:.4f}, k_yy = {k.tensor[1, 1]:.4f}   Maxwell-Garnett: {across:.4f}")
    print(f"  solver iterations per axis {k.iterations}, residuals {', '.join(f'{r:.1e}' for r in k.residuals)}")


def contact_laminate(layers=4, cells=5, e=0.002, k=(15.0, 0.8), h=2000.0):
    """`layers` layers of `cells` elements each along z, alternating two
    materials, with a contact conductance h (W/m^2K) between the materials."""
    n = layers * cells
    g = Calvox.new(3, 3, n, 2)
    g.element = (e, e, e)
    for layer in range(layers):
        g.fill_type(layer % 2, (0, 0, layer * cells), (2, 2, layer * cells + cells - 1))
    for t, kt in enumerate(k):
        g.set_inter_coef1(Calvox.InterCond, kt, t, t)
    g.set_inter_coef1(Calvox.InterTrans, h, 0, 1)
    g.set_inter_coef1(Calvox.InterTrans, h, 1, 0)
    result = calvoxkit.effective_conductivity(g, axis=2)
    # From the first layer's centre to the last's: the faces inside each
    # material, one contact per change of material.
    inside = [0, 0]
    types = [(z // cells) % 2 for z in range(n)]
    contacts = 0
    for a, b in zip(types, types[1:]):
        if a == b:
            inside[a] += 1
        else:
            contacts += 1
    resistance = sum(inside[t] * e / k[t] for t in range(2)) + contacts / h
    series = (n - 1) * e / resistance
    print(f"\nLaminate of {layers} layers, k = {k}, contact conductance {h:g} W/m^2K, {e * 1e3:g} mm voxels")
    print(f"  k_zz = {result.tensor[2, 2]:.6f}   series formula: {series:.6f}")
    print(f"  heat flow in {result.flow_in[2]:.6e}, out {result.flow_out[2]:.6e}, balance {result.balance[2]:.1e}")


if __name__ == "__main__":
    fibre_composite()
    contact_laminate()
