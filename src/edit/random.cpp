#include "edit/random.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "edit/point.hpp"

namespace calvox {

namespace {

constexpr int32_t IA = 16807;
constexpr int32_t IM = 2147483647;
constexpr int32_t IQ = 127773;
constexpr int32_t IR = 2836;
constexpr double AM = 1.0 / IM;
constexpr double two_pi = 6.283185307179586;

// The largest step value: a generator that can move gives 1 ... 2^31 - 2.
constexpr int32_t largest_step = IM - 1;

// Axes up to this length draw every coordinate 0 ... n-1: neighbouring unit
// values lie at most 2^-24 apart, so the product never skips a coordinate.
// Longer axes draw far fewer, not always the even ones below 2^24 (n = 2^24 + 2
// misses 12582913 and 16777217); n = 2^31 - 1 draws 75497471 coordinates, and
// never 0. Enumerated by tools/random_reach.cpp.
constexpr int32_t every_coordinate_drawn_up_to = 1 << 24;

// The extremes of the two draws of a pair over every pair of step values,
// enumerated by tools/random_reach.cpp: cosines from -4.56621027 (b = 63566)
// to 6.55554152 (b = 1), sines from -4.4762392 (b = 95607) to 4.71701574
// (b = 31347). A small u1, the only way to a large magnitude, comes with a
// small u2 and so a small angle, which favours a large positive cosine.
struct DrawRange {
    float low, high;
};
constexpr DrawRange cosine_draws{-0x1.243ccap+2f, 0x1.a38dfep+2f};
constexpr DrawRange sine_draws{-0x1.1e7ab4p+2f, 0x1.2de396p+2f};

// Which draw each axis takes on an attempt. An attempt takes three draws and
// cosines and sines alternate, so attempts alternate between these two
// patterns, whichever comes first.
constexpr DrawRange draw_patterns[2][3] = {{cosine_draws, sine_draws, cosine_draws},
                                           {sine_draws, cosine_draws, sine_draws}};

// Attempts between two polls of the interrupt check.
constexpr int64_t poll_interval = 65536;

// The one cache of the Gaussian draw, shared by every grid.
struct GaussCache {
    bool held = false;
    float value = 0.0f;
};
GaussCache gauss_cache;

struct Coordinates {
    int64_t x, y, z;
};

// Number of elements of the box whose type differs from type; the count stops
// growing soon after it reaches limit, so a large box costs little.
int64_t count_other_type(const Grid& grid, int16_t type, const Box& box, int64_t limit)
{
    int64_t count = 0;
    walk_box(grid, box, [&](int32_t, int32_t, int32_t, int32_t index, int32_t run) {
        if (count >= limit)
            return;
        const int16_t* row = grid.type.get() + index;
        for (int32_t i = 0; i < run; ++i)
            count += row[i] != type;
    });
    return count;
}

// Draws attempts until num elements of the clipped box that lacked the type
// have it. attempt() gives coordinates, or none for one that cannot land.
template <class Attempt>
Counted place(Grid& grid, int16_t type, int32_t num, const Box& clipped, Attempt&& attempt,
              const InterruptCheck& interrupted)
{
    Counted placed;
    for (int64_t attempts = 1; placed.count < num; ++attempts) {
        if (attempts % poll_interval == 0 && interrupted && interrupted()) {
            placed.status = Status::interrupted;
            return placed;
        }
        const std::optional<Coordinates> at = attempt();
        if (!at || at->x < clipped.lo.x || at->x > clipped.hi.x || at->y < clipped.lo.y || at->y > clipped.hi.y
            || at->z < clipped.lo.z || at->z > clipped.hi.z)
            continue;
        // Inside the clipped box, so the index is that of the element itself.
        int16_t& element = grid.type[at->x + int64_t{grid.nx} * (at->y + int64_t{grid.ny} * at->z)];
        if (element == type)
            continue;
        element = type;
        ++placed.count;
    }
    return placed;
}

// A Gaussian draw scaled to an axis of n elements, before truncation.
double gauss_scaled(float g, double spdis, int32_t n)
{
    return n * (g * spdis + 0.5);
}

// A scaled Gaussian coordinate, or none when it is not finite or leaves the
// 32-bit range.
std::optional<int64_t> gauss_coordinate(float g, double spdis, int32_t n)
{
    const double scaled = gauss_scaled(g, spdis, n);
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0))
        return std::nullopt;
    return static_cast<int64_t>(scaled);
}

// The coordinates of an axis of n elements that draws within range reach.
// The scaled value only grows (or, for a negative spread, only falls) with
// the draw, so the extreme draws give the extreme coordinates exactly.
std::pair<int64_t, int64_t> gauss_reach(int32_t n, double spdis, DrawRange range)
{
    // Clamped; only the part inside 0 … n-1 matters.
    const auto to_coordinate = [n, spdis](float g) -> int64_t {
        const double scaled = gauss_scaled(g, spdis, n);
        if (!(scaled > -1.0))
            return -1;
        if (!(scaled < n))
            return n;
        return static_cast<int64_t>(scaled);
    };
    const int64_t a = to_coordinate(range.low);
    const int64_t b = to_coordinate(range.high);
    return {std::min(a, b), std::max(a, b)};
}

// The part of the clipped box that the Gaussian draws of one pattern reach.
Box gauss_reached_box(const Grid& grid, const Box& clipped, double spdis, const DrawRange (&pattern)[3])
{
    Box reached = clipped;
    for (int axis = X; axis <= Z; ++axis) {
        const auto [low, high] = gauss_reach(grid.size(axis), spdis, pattern[axis]);
        int32_t& lo = coordinate(reached.lo, axis);
        int32_t& hi = coordinate(reached.hi, axis);
        lo = static_cast<int32_t>(std::max<int64_t>(lo, low));
        hi = static_cast<int32_t>(std::min<int64_t>(hi, high));
    }
    return reached;
}

Box intersection(const Box& a, const Box& b)
{
    return Box{{std::max(a.lo.x, b.lo.x), std::max(a.lo.y, b.lo.y), std::max(a.lo.z, b.lo.z)},
               {std::min(a.hi.x, b.hi.x), std::min(a.hi.y, b.hi.y), std::min(a.hi.z, b.hi.z)}};
}

// Number of elements lacking the type that either pattern's attempts reach;
// like count_other_type, it stops growing soon after it reaches limit.
int64_t count_gauss_candidates(const Grid& grid, int16_t type, const Box& clipped, double spdis, int64_t limit)
{
    const Box first = gauss_reached_box(grid, clipped, spdis, draw_patterns[0]);
    const Box second = gauss_reached_box(grid, clipped, spdis, draw_patterns[1]);
    const int64_t in_first = count_other_type(grid, type, first, limit);
    if (in_first >= limit)
        return in_first;
    // in_first is exact here, and in_both, at most in_first, too.
    const int64_t in_both = count_other_type(grid, type, intersection(first, second), limit);
    return in_first - in_both + count_other_type(grid, type, second, limit + in_both);
}

// The coordinate that step value r gives on an axis of n elements grows with
// r; the smallest r from `from` on that gives at least c, or largest_step + 1
// when none does. Gallops, then halves: neighbouring coordinates lie close.
int64_t first_step_reaching(int64_t c, int32_t n, int64_t from)
{
    const auto reaches = [c, n](int64_t r) { return uniform_coordinate(static_cast<int32_t>(r), n) >= c; };
    int64_t below = from - 1;  // known not to reach (or before the start)
    int64_t stride = 1;
    int64_t above = from;
    while (above <= largest_step && !reaches(above)) {
        below = above;
        above = from + stride;
        stride *= 2;
    }
    if (above > largest_step) {
        if (!reaches(largest_step))
            return int64_t{largest_step} + 1;
        above = largest_step;
    }
    while (above - below > 1) {
        const int64_t middle = below + (above - below) / 2;
        (reaches(middle) ? above : below) = middle;
    }
    return above;
}

// Calls visit(c) for each coordinate from lo to hi that a uniform draw can
// give on an axis of n elements, in order, while visit returns true.
template <class Visit>
void for_each_drawn_coordinate(int32_t n, int64_t lo, int64_t hi, Visit&& visit)
{
    int64_t r = 1;
    for (int64_t c = lo; c <= hi;) {
        r = first_step_reaching(c, n, r);
        if (r > largest_step)
            return;
        const int64_t drawn = uniform_coordinate(static_cast<int32_t>(r), n);
        if (drawn > hi || !visit(drawn))
            return;
        c = drawn + 1;
    }
}

// Calls visit(first, last) for each run of neighbouring coordinates from lo
// to hi that uniform draws can give, in order, while visit returns true.
template <class Visit>
void for_each_drawn_run(int32_t n, int64_t lo, int64_t hi, Visit&& visit)
{
    std::optional<std::pair<int64_t, int64_t>> run;
    bool going = true;
    for_each_drawn_coordinate(n, lo, hi, [&](int64_t c) {
        if (run && c == run->second + 1) {
            run->second = c;
            return true;
        }
        going = !run || visit(run->first, run->second);
        run = std::pair{c, c};
        return going;
    });
    if (run && going)
        visit(run->first, run->second);
}

// Number of elements lacking the type that uniform attempts can land on;
// like count_other_type, it stops growing soon after it reaches limit. Only
// one axis can be longer than every_coordinate_drawn_up_to, as the element
// total fits 31 bits.
int64_t count_uniform_candidates(const Grid& grid, int16_t type, const Box& clipped, int64_t limit)
{
    int axis = X;
    while (axis <= Z && grid.size(axis) <= every_coordinate_drawn_up_to)
        ++axis;
    if (axis > Z)
        return count_other_type(grid, type, clipped, limit);
    int64_t count = 0;
    for_each_drawn_run(grid.size(axis), coordinate(clipped.lo, axis), coordinate(clipped.hi, axis),
                       [&](int64_t first, int64_t last) {
                           Box slab = clipped;
                           coordinate(slab.lo, axis) = static_cast<int32_t>(first);
                           coordinate(slab.hi, axis) = static_cast<int32_t>(last);
                           count += count_other_type(grid, type, slab, limit - count);
                           return count < limit;
                       });
    return count;
}

}  // namespace

int32_t park_miller_step(int32_t g)
{
    // Schrage's decomposition keeps every product inside 32 bits.
    const int32_t k = g / IQ;
    int32_t next = IA * (g - k * IQ) - IR * k;
    if (next < 0)
        next += IM;
    return next;
}

int32_t draw_step(Grid& grid)
{
    const int32_t r = park_miller_step(grid.rand_seed ^ random_mask);
    grid.rand_seed = r ^ random_mask;
    return r;
}

float unit_float(int32_t r)
{
    return static_cast<float>(r * AM);
}

int64_t uniform_coordinate(int32_t r, int32_t n)
{
    return static_cast<int64_t>(unit_float(r) * static_cast<float>(n));
}

GaussPair gauss_pair(int32_t b, int32_t c)
{
    const float u1 = unit_float(b);
    const float u2 = unit_float(c);
    const double rho = std::sqrt(-2.0 * std::log(static_cast<double>(u1)));
    const double theta = u2 * two_pi;
    return {static_cast<float>(rho * std::cos(theta)), static_cast<float>(rho * std::sin(theta))};
}

float gauss_draw(Grid& grid)
{
    if (gauss_cache.held) {
        gauss_cache.held = false;
        return gauss_cache.value;
    }
    const int32_t b = draw_step(grid);
    const GaussPair pair = gauss_pair(b, draw_step(grid));
    gauss_cache.value = pair.sine;
    gauss_cache.held = true;
    return pair.cosine;
}

bool generator_stuck(int32_t rand_seed)
{
    return (rand_seed ^ random_mask) % IM == 0;
}

Counted uniform_random(Grid& grid, int16_t type, int32_t num, const Box& box, const InterruptCheck& interrupted)
{
    if (Status status = check_type(grid, type); status != Status::ok)
        return {status};
    if (num <= 0)
        return {};
    const Box clipped = clip_to_grid(grid, box);
    if (generator_stuck(grid.rand_seed)) {
        // Every attempt lands on the element (0, 0, 0).
        const Box origin{};
        bool reachable = true;
        for (int axis = X; axis <= Z; ++axis)
            reachable = reachable && coordinate(clipped.lo, axis) == 0 && coordinate(clipped.hi, axis) >= 0;
        if (!reachable || count_other_type(grid, type, origin, 1) < num)
            return {Status::invalid_rand_seed};
    } else if (count_uniform_candidates(grid, type, clipped, num) < num) {
        return {Status::invalid_num};
    }
    const auto attempt = [&]() -> std::optional<Coordinates> {
        const int32_t r1 = draw_step(grid);
        const int32_t r2 = draw_step(grid);
        const int32_t r3 = draw_step(grid);
        return Coordinates{uniform_coordinate(r1, grid.nx), uniform_coordinate(r2, grid.ny),
                           uniform_coordinate(r3, grid.nz)};
    };
    return place(grid, type, num, clipped, attempt, interrupted);
}

Counted gauss_random(Grid& grid, int16_t type, int32_t num, double spdis, const Box& box,
                     const InterruptCheck& interrupted)
{
    if (Status status = check_type(grid, type); status != Status::ok)
        return {status};
    if (num <= 0)
        return {};
    // A stuck generator makes every draw infinite or not a number.
    if (generator_stuck(grid.rand_seed))
        return {Status::invalid_rand_seed};
    const Box clipped = clip_to_grid(grid, box);
    if (!std::isfinite(spdis) || count_gauss_candidates(grid, type, clipped, spdis, num) < num)
        return {Status::invalid_num};
    const auto attempt = [&]() -> std::optional<Coordinates> {
        // Always all three draws, so that the cache sees the same sequence
        // whether or not an early coordinate already misses.
        const float g1 = gauss_draw(grid);
        const float g2 = gauss_draw(grid);
        const float g3 = gauss_draw(grid);
        const auto x = gauss_coordinate(g1, spdis, grid.nx);
        const auto y = gauss_coordinate(g2, spdis, grid.ny);
        const auto z = gauss_coordinate(g3, spdis, grid.nz);
        if (!x || !y || !z)
            return std::nullopt;
        return Coordinates{*x, *y, *z};
    };
    return place(grid, type, num, clipped, attempt, interrupted);
}

}  // namespace calvox
