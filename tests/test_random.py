import math
import struct
import subprocess
import sys
import textwrap

import pytest

import Calvox
from conftest import Alarm

MASK = 123459876
IM = 2147483647
STUCK_SEEDS = [MASK, 2024023771, -2024023771]
# rand_seed after one and after two pairs of steps from seed 1.
SEED1_ONE_PAIR = 366231752
SEED1_TWO_PAIRS = 1754511918


def whole(grid):
    return (0, 0, 0), tuple(n - 1 for n in grid.size)


def typed(grid, t=1):
    nx, ny, nz = grid.size
    return [(x, y, z) for z in range(nz) for y in range(ny) for x in range(nx) if grid.get_type((x, y, z)) == t]


def layout(grid):
    nx, ny, nz = grid.size
    return [grid.get_type((x, y, z)) for z in range(nz) for y in range(ny) for x in range(nx)]


def empty_gauss_cache():
    """Leaves the module's Gaussian cache empty, whatever it held.

    One attempt on a single element takes three draws: from an empty cache two
    pairs (leaving one value held), from a held cache that value and one pair.
    """
    grid = Calvox.new(1, 1, 1, 2)
    grid.rand_seed = 1
    grid.gauss_random(1, 1, 0.0, (0, 0, 0), (0, 0, 0))
    if grid.rand_seed == SEED1_TWO_PAIRS:
        grid.set_type(0, (0, 0, 0))
        grid.gauss_random(1, 1, 0.0, (0, 0, 0), (0, 0, 0))
    else:
        assert grid.rand_seed == SEED1_ONE_PAIR


@pytest.fixture
def grid10():
    grid = Calvox.new(10, 10, 10, 3)
    grid.rand_seed = 1
    return grid


# Uniform placement


def test_uniform_sequence_from_seed_1(grid10):
    landed = []
    for _ in range(3):
        grid10.fill_type(0, *whole(grid10))
        assert grid10.uniform_random(1, 1, *whole(grid10)) == 1
        landed += typed(grid10)
        if len(landed) == 1:
            assert grid10.rand_seed == 379160413
    assert landed == [(2, 1, 1), (8, 6, 2), (5, 4, 7)]


def test_uniform_box_past_the_grid_is_clipped(grid10):
    assert grid10.uniform_random(2, 3, (0, 0, 0), (100, 50, 10)) == 3
    assert typed(grid10, 2) == sorted([(2, 1, 1), (8, 6, 2), (5, 4, 7)], key=lambda p: p[::-1])


def test_uniform_fills_a_small_box_exactly(grid10):
    box = ((3, 4, 5), (4, 5, 6))
    grid10.set_type(1, (3, 4, 5))
    assert grid10.uniform_random(1, 7, *box) == 7
    assert grid10.count_type(1, *box) == 8
    assert grid10.count_type(1, *whole(grid10)) == 8


def park_miller(g):  # for 0 <= g < IM
    k = g // 127773
    g = 16807 * (g - k * 127773) - 2836 * k
    return g + IM if g < 0 else g


def test_uniform_never_accepts_coordinate_n():
    # From this state the step values are IM-1, which scales to 1.0 and so to
    # coordinate nx, then two that give y = 0 and z = 8 on a 10x1x10 grid. The
    # position (10, 0, 8) would name element (0, 0, 9), the only one in the box.
    state = (IM - 1) * pow(16807, -1, IM) % IM
    steps = [park_miller(state)]
    for _ in range(2):
        steps.append(park_miller(steps[-1]))
    grid = Calvox.new(10, 1, 10, 2)
    grid.rand_seed = state ^ MASK
    assert grid.uniform_random(1, 1, (0, 0, 9), (0, 0, 9)) == 1
    assert typed(grid) == [(0, 0, 9)]
    assert steps[0] == IM - 1
    assert grid.rand_seed != steps[2] ^ MASK  # more than one attempt was needed


# Gaussian placement


def test_gauss_first_attempt_from_seed_1(grid10):
    empty_gauss_cache()
    assert grid10.gauss_random(1, 1, 0.1, *whole(grid10)) == 1
    assert typed(grid10) == [(6, 6, 6)]
    assert grid10.rand_seed == SEED1_TWO_PAIRS
    # The fourth draw, -1.4202974, waits in the cache: x = trunc(10 * 0.358).
    grid10.fill_type(0, *whole(grid10))
    grid10.gauss_random(1, 1, 0.1, *whole(grid10))
    assert typed(grid10)[0][0] == 3


@pytest.mark.parametrize("axis, draw", [(0, 1.0315171), (1, 1.3299508), (2, 1.3903246)])
def test_gauss_draws_from_seed_1(axis, draw):
    # A long axis reads a draw to five digits: coordinate trunc(n * (g/100 + 0.5)).
    size = [1, 1, 1]
    size[axis] = 100000
    grid = Calvox.new(*size, 2)
    grid.rand_seed = 1
    empty_gauss_cache()
    assert grid.gauss_random(1, 1, 0.01, *whole(grid)) == 1
    (landed,) = typed(grid)
    assert landed[axis] == math.trunc(100000 * (draw * 0.01 + 0.5))
    assert grid.rand_seed == SEED1_TWO_PAIRS


def test_gauss_cache_is_shared_by_grids():
    empty_gauss_cache()
    a = Calvox.new(10, 10, 10, 2)
    a.rand_seed = 1
    a.gauss_random(1, 1, 0.1, *whole(a))  # leaves -1.4202974 cached
    b = Calvox.new(100000, 1, 1, 2)
    b.rand_seed = 1
    assert b.gauss_random(1, 1, 0.01, *whole(b)) == 1
    assert typed(b) == [(math.trunc(100000 * (-1.4202974 * 0.01 + 0.5)), 0, 0)]
    assert b.rand_seed == SEED1_ONE_PAIR  # one pair fewer: the first draw was a's


def test_gauss_zero_spread_hits_the_centre(grid10):
    assert grid10.gauss_random(2, 1, 0.0, (5, 5, 5), (9, 9, 9)) == 1
    assert typed(grid10, 2) == [(5, 5, 5)]


def test_gauss_tiny_spread_reaches_the_two_middle_coordinates(grid10):
    assert grid10.gauss_random(1, 8, 1e-12, *whole(grid10)) == 8
    assert typed(grid10) == [(x, y, z) for z in (4, 5) for y in (4, 5) for x in (4, 5)]


# Replay


@pytest.mark.parametrize(
    "place",
    [
        lambda g: g.uniform_random(1, 50, (2, 0, 0), (9, 7, 9)),
        lambda g: g.gauss_random(1, 50, 0.2, (0, 0, 0), (9, 9, 6)),
    ],
)
def test_a_seed_set_by_the_script_replays_the_placement(place):
    layouts = []
    for _ in range(2):
        empty_gauss_cache()
        grid = Calvox.new(10, 10, 10, 2)
        grid.rand_seed = 20240607
        assert place(grid) == 50
        layouts.append((layout(grid), grid.rand_seed))
    assert layouts[0] == layouts[1]
    assert layouts[0][0].count(1) == 50


# Refused calls


@pytest.mark.parametrize("method", ["uniform", "gauss"])
@pytest.mark.parametrize(
    "type, num, box, seed, message",
    [
        (3, 1, ((0, 0, 0), (9, 9, 9)), 1, "invalid type"),
        (-1, 0, ((0, 0, 0), (9, 9, 9)), 1, "invalid type"),  # the type before num
        (1, 1001, ((0, 0, 0), (9, 9, 9)), 1, "invalid num"),
        (1, 9, ((0, 0, 0), (1, 1, 1)), 1, "invalid num"),
        (1, 1, ((5, 5, 5), (4, 9, 9)), 1, "invalid num"),  # reversed
        (1, 1, ((10, 0, 0), (20, 9, 9)), 1, "invalid num"),  # outside the grid
        (2, 1, ((0, 0, 0), (2, 2, 2)), 1, "invalid num"),  # already of the type
        (1, 2, ((0, 0, 0), (9, 9, 9)), MASK, "invalid rand_seed"),
    ],
)
def test_refused_calls_change_nothing(grid10, method, type, num, box, seed, message):
    grid10.fill_type(2, (0, 0, 0), (2, 2, 2))
    grid10.rand_seed = seed
    before = layout(grid10)
    with pytest.raises(ValueError, match=f"^{message}$"):
        if method == "uniform":
            grid10.uniform_random(type, num, *box)
        else:
            grid10.gauss_random(type, num, 0.3, *box)
    assert layout(grid10) == before
    assert grid10.rand_seed == seed


@pytest.mark.parametrize(
    "spdis, box",
    [
        (0.0, ((0, 0, 0), (4, 9, 9))),  # the centre lies outside the box
        (1e-12, ((0, 0, 0), (3, 9, 9))),
        (0.01, ((0, 0, 0), (2, 9, 9))),  # reaches x from 4 to 5 only
        (math.nan, ((0, 0, 0), (9, 9, 9))),
        (math.inf, ((0, 0, 0), (9, 9, 9))),
    ],
)
def test_gauss_refuses_a_box_the_cloud_cannot_reach(grid10, spdis, box):
    with pytest.raises(ValueError, match="^invalid num$"):
        grid10.gauss_random(1, 1, spdis, *box)
    assert grid10.rand_seed == 1


def test_refusals_leave_the_gauss_cache_alone(grid10):
    empty_gauss_cache()
    a = Calvox.new(10, 10, 10, 2)
    a.rand_seed = 1
    a.gauss_random(1, 1, 0.1, *whole(a))  # leaves -1.4202974 cached
    grid10.rand_seed = MASK
    with pytest.raises(ValueError, match="^invalid rand_seed$"):
        grid10.gauss_random(1, 1, 0.1, *whole(grid10))
    grid10.rand_seed = 1
    with pytest.raises(ValueError, match="^invalid num$"):
        grid10.gauss_random(1, 1, 0.0, (0, 0, 0), (1, 1, 1))
    grid10.fill_type(0, *whole(grid10))
    grid10.gauss_random(1, 1, 0.1, *whole(grid10))
    assert typed(grid10)[0][0] == 3  # the cached -1.4202974


@pytest.mark.parametrize("num", [0, -5])
@pytest.mark.parametrize("method", ["uniform", "gauss"])
def test_nothing_to_place_draws_nothing(grid10, method, num):
    grid10.rand_seed = MASK  # not even a stuck generator is refused
    if method == "uniform":
        assert grid10.uniform_random(1, num, (5, 5, 5), (4, 4, 4)) == 0
    else:
        assert grid10.gauss_random(1, num, math.nan, (5, 5, 5), (4, 4, 4)) == 0
    assert grid10.rand_seed == MASK
    assert grid10.count_type(0, *whole(grid10)) == 1000


@pytest.mark.parametrize("seed", STUCK_SEEDS)
def test_stuck_generator(grid10, seed):
    grid10.rand_seed = seed
    assert grid10.uniform_random(1, 1, (0, 0, 0), (3, 3, 3)) == 1
    assert typed(grid10) == [(0, 0, 0)]
    assert grid10.rand_seed == MASK  # every step value is 0
    for call in (
        lambda: grid10.uniform_random(2, 1, (1, 0, 0), (9, 9, 9)),
        lambda: grid10.uniform_random(1, 1, *whole(grid10)),  # (0, 0, 0) already has it
        lambda: grid10.gauss_random(2, 1, 0.1, *whole(grid10)),
    ):
        with pytest.raises(ValueError, match="^invalid rand_seed$"):
            call()


def test_keywords_and_parse_failures(grid10):
    assert grid10.gauss_random(type=1, num=2, spdis=0.1, pos0=(0, 0, 0), pos1=(9, 9, 9)) == 2
    assert grid10.uniform_random(type=2, num=2, pos0=(0, 0, 0), pos1=(9, 9, 9)) == 2
    with pytest.raises(OverflowError):
        grid10.uniform_random(1, 2**31, (0, 0, 0), (9, 9, 9))
    with pytest.raises(TypeError):
        grid10.gauss_random(1, 2, (0, 0, 0), (9, 9, 9))


# A long placement is interrupted by Ctrl-C


def test_ctrl_c_interrupts_a_long_placement():
    # Every element of the grid is reachable, but the corners need three draws
    # beyond four standard deviations: the call practically never ends.
    script = textwrap.dedent(
        """
        import os, signal
        import Calvox

        signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        grid = Calvox.new(10, 10, 10, 2)
        grid.rand_seed = 1
        try:
            grid.gauss_random(1, 1000, 0.1, (0, 0, 0), (9, 9, 9))
        except KeyboardInterrupt:
            print(grid.count_type(1, (0, 0, 0), (9, 9, 9)), grid.rand_seed)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    placed, seed = map(int, result.stdout.split())
    assert 0 < placed < 1000
    assert seed != 1


# Calls that can never finish are refused; those that can are not


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def gauss_pair(b):
    """The cosine and sine draws of the Box-Muller pair that starts at step value b."""
    u1, u2 = single(b / IM), single(park_miller(b) / IM)
    rho = math.sqrt(-2.0 * math.log(u1))
    theta = u2 * 6.283185307179586
    return single(rho * math.cos(theta)), single(rho * math.sin(theta))


def gauss_x(n, g, spdis):
    return math.trunc(n * (g * spdis + 0.5))


def placed_or_still_running(alarm, call):
    """Whether the call was accepted: it either finishes or is still drawing
    when the alarm stops it. A refusal raises ValueError through this."""
    alarm(0.3)
    try:
        call()
    except Alarm:
        pass
    alarm(0)
    return True


@pytest.mark.parametrize(
    "grid_args, call",
    [
        # y = 0 needs a draw below -5, beyond every cosine and sine.
        ((10, 4, 20, 2), "g.rand_seed = 77; g.gauss_random(1, 1, 0.05, (0, 0, 0), (9, 0, 19))"),
        # Odd coordinates above 2^24 are never drawn on this axis.
        ((2**24 + 2, 1, 1, 2), "g.uniform_random(1, 1, (2**24 + 1, 0, 0), (2**24 + 1, 0, 0))"),
    ],
)
def test_endless_placement_is_refused_off_the_main_thread(grid_args, call):
    # Off the main thread nothing could stop such a call: refusing is the only way out.
    script = textwrap.dedent(
        f"""
        import threading
        import Calvox

        def place():
            g = Calvox.new(*{grid_args!r})
            try:
                {call}
            except ValueError as error:
                print(error)

        worker = threading.Thread(target=place)
        worker.start()
        worker.join()
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "invalid num"


# The step values b whose pairs hold the extreme cosine and sine draws.
COSINE_HIGHEST, COSINE_LOWEST, SINE_HIGHEST, SINE_LOWEST = 1, 63566, 31347, 95607
SPREAD = 0.07
NX, NY = 16384, 100
# The y coordinates that only a cosine reaches: there x takes a sine.
ONLY_COSINES_Y = (gauss_x(NY, gauss_pair(SINE_HIGHEST)[1], SPREAD) + 1, NY - 1)


@pytest.fixture(scope="module")
def plane():
    return Calvox.new(NX, NY, 1, 2)


@pytest.mark.parametrize(
    "b, draw, ys",
    [
        (COSINE_HIGHEST, 0, (0, NY - 1)),
        (COSINE_LOWEST, 0, (0, NY - 1)),
        (SINE_HIGHEST, 1, ONLY_COSINES_Y),
        (SINE_LOWEST, 1, ONLY_COSINES_Y),
    ],
    ids=["cosine highest", "cosine lowest", "sine highest", "sine lowest"],
)
def test_gauss_reach_ends_at_the_extreme_draws(plane, alarm, b, draw, ys):
    g = gauss_pair(b)[draw]
    edge = gauss_x(NX, g, SPREAD)
    assert 0 < edge < NX - 1
    outward = (edge + 1, NX - 1) if g > 0 else (0, edge - 1)
    inward = (edge, NX - 1) if g > 0 else (0, edge)
    with pytest.raises(ValueError, match="^invalid num$"):
        alarm(5)  # where the rule fails, the call is stopped rather than left running
        plane.gauss_random(1, 1, SPREAD, (outward[0], ys[0], 0), (outward[1], ys[1], 0))
    assert placed_or_still_running(
        alarm, lambda: plane.gauss_random(1, 1, SPREAD, (inward[0], ys[0], 0), (inward[1], ys[1], 0))
    )
    # A negative spread mirrors the reach.
    with pytest.raises(ValueError, match="^invalid num$"):
        alarm(5)
        plane.gauss_random(1, 1, -SPREAD, (NX - 1 - outward[1], ys[0], 0), (NX - 1 - outward[0], ys[1], 0))


def test_the_extreme_draw_lands_on_the_edge():
    # From the state before b = 1 the first attempt takes the highest cosine.
    grid = Calvox.new(NX, 1, 1, 2)
    empty_gauss_cache()
    grid.rand_seed = (COSINE_HIGHEST * pow(16807, -1, IM) % IM) ^ MASK
    edge = gauss_x(NX, gauss_pair(COSINE_HIGHEST)[0], SPREAD)
    assert grid.gauss_random(1, 1, SPREAD, (edge, 0, 0), (NX - 1, 0, 0)) == 1
    assert typed(grid) == [(edge, 0, 0)]


LONG = 2**24 + 2  # float(LONG) is exact; products above 2^24 are even


@pytest.fixture(scope="module")
def long_line():
    return Calvox.new(LONG, 1, 1, 2)


@pytest.mark.parametrize(
    "num, xs, drawn",
    [
        (1, (2**24 + 1, 2**24 + 1), False),  # odd, above 2^24
        (1, (2**24, 2**24), True),
        (1, (12582913, 12582913), False),  # skipped below 2^24 too
        (1, (12582912, 12582912), True),
        (1, (12582914, 12582914), True),
        (2, (12582912, 12582913), False),
        (1, (12582912, 12582913), True),
        (2, (2**24 - 1, 2**24 + 1), True),
        (3, (2**24 - 1, 2**24 + 1), False),
        (1, (0, 0), True),
    ],
)
def test_uniform_reach_on_a_long_axis(long_line, alarm, num, xs, drawn):
    box = ((xs[0], 0, 0), (xs[1], 0, 0))
    long_line.fill_type(0, *box)
    call = lambda: long_line.uniform_random(1, num, *box)  # noqa: E731
    if drawn:
        assert placed_or_still_running(alarm, call)
    else:
        alarm(5)
        with pytest.raises(ValueError, match="^invalid num$"):
            call()
