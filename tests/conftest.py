import pytest

import Calvox


@pytest.fixture
def grid():
    """The 4 x 3 x 2 grid with two types on which most edge cases are stated."""
    return Calvox.new(4, 3, 2, 2)


@pytest.fixture
def local_grid():
    return Calvox.new(4, 3, 2, 2, 1)


def elements(grid):
    """Every element's (type, update, val), in linear order."""
    nx, ny, nz = grid.size
    return [
        (grid.get_type(p), grid.get_update(p), grid.get_val(p))
        for p in ((x, y, z) for z in range(nz) for y in range(ny) for x in range(nx))
    ]
