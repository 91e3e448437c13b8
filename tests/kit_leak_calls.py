"""calvoxkit's calls for the memory tests and benchmarks/bench_memory.py, good
and refused, measured as leak_calls.py measures the grid methods."""

import numpy as np

import Calvox
import calvoxkit
import calvoxkit._native as native
from calvoxkit import arrays, from_arrays
from leak_calls import growth, run_calls

TYPES = np.array([[[0, 1, 1, 0]] * 3] * 2)
HUGE = np.broadcast_to(np.int16(0), (2048, 2048, 1024))


def unstable(g):
    h = Calvox.clone(g)
    h.set_coef1(-1.0, 0, 0)
    return calvoxkit.stable_dt(h)


LEAK_CALLS = [
    lambda g: arrays(g).val.sum(),
    lambda g: arrays(g).local.copy(),
    lambda g: arrays(Calvox.new(4, 3, 2, 2)).type.fill(1),  # views outliving their grid
    lambda g: arrays(5),
    lambda g: from_arrays(TYPES, val=TYPES * 0.5, update=TYPES, local=np.ones((3, 2, 3, 4)), element=(1, 2, 3)),
    lambda g: from_arrays(TYPES, 1),
    lambda g: from_arrays(TYPES, val=np.ones((2, 3))),
    lambda g: from_arrays(TYPES.astype(float)),
    lambda g: from_arrays(HUGE, 1),
    lambda g: calvoxkit.face_flow(g, 1, 2),
    lambda g: calvoxkit.face_flow(g, 3, 0),
    lambda g: calvoxkit.face_flow(g, 0, 2**62),
    lambda g: calvoxkit.stable_dt(g),
    unstable,
    lambda g: calvoxkit.run(g, 2, dt=0.01, progress=False),
    lambda g: calvoxkit.run(g, 0),
]


# The extension alone, without NumPy: on a debug interpreter NumPy's wheels,
# built for a release one, leave its total reference count meaningless.
NATIVE_LEAK_CALLS = [
    lambda g: [memoryview(field).tobytes() for field in native.fields(g)],
    lambda g: native.fields(None),
    lambda g: native.face_flow(g, 2, 1),
    lambda g: native.face_flow(g, 0, -1),
    lambda g: native.face_flow(g, "x", 0),
    lambda g: native.stable_dt(g),
    lambda g: native.stable_dt(Calvox.new(4, 3, 2, 0, 1)),
    lambda g: native.check_size(4, 3, 2, 2),
    lambda g: native.check_size(-1, 3, 2, 2),
]


def kit_growth(iterations, calls=LEAK_CALLS):
    """Growth of memory over rounds of calls on a local-coefficient grid.
    NumPy's own caches fill over the first few thousand calls: a long warm-up."""
    grid = Calvox.new(4, 3, 2, 2, 1)
    return growth(lambda: run_calls(grid, calls), iterations, warmup=3000)
