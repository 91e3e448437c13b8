from typing import Any, Callable

# slab: None, or an object with the attributes of calvoxkit.mpi.Slab.

def solve(
    grid: Any,
    tol: float,
    maxiter: int,
    jump: tuple[float, float, float],
    progress: Callable[[int, float], Any] | None,
    slab: Any = ...,
    method: str = ...,
    /,
) -> tuple[int, float, bool, str]: ...
def flow_sums(
    grid: Any, axis: int, halve_ends: bool, jump: tuple[float, float, float], slab: Any = ..., /
) -> tuple[float, float, float, float, float]: ...
def shut_down() -> None: ...

with_hypre: bool
