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

// No draw exceeds this in magnitude (u1 is at least AM): sqrt(-2 ln AM) < 6.5556.
constexpr double gauss_bound = 6.56;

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
Status place(Grid& grid, int16_t type, int32_t num, const Box& clipped, Attempt&& attempt,
             const InterruptCheck& interrupted, int32_t& placed)
{
    placed = 0;
    for (int64_t attempts = 1; placed < num; ++attempts) {
        if (attempts % poll_interval == 0 && interrupted && interrupted())
            return Status::interrupted;
        const std::optional<Coordinates> at = attempt();
        if (!at || at->x < clipped.lo.x || at->x > clipped.hi.x || at->y < clipped.lo.y || at->y > clipped.hi.y
            || at->z < clipped.lo.z || at->z > clipped.hi.z)
            continue;
        // Inside the clipped box, so the index is that of the element itself.
        int16_t& element = grid.type[at->x + int64_t{grid.nx} * (at->y + int64_t{grid.ny} * at->z)];
        if (element == type)
            continue;
        element = type;
        ++placed;
    }
    return Status::ok;
}

// The coordinates of an axis of n elements that a Gaussian cloud of spread
// spdis can reach: a draw never exceeds gauss_bound in magnitude.
std::optional<std::pair<int64_t, int64_t>> gauss_reach(int32_t n, double spdis)
{
    if (!std::isfinite(spdis))
        return std::nullopt;
    const double spread = gauss_bound * std::fabs(spdis);
    // Clamped before conversion; only the part inside 0 … n-1 matters.
    const auto to_coordinate = [n](double scaled) -> int64_t {
        if (!(scaled > -1.0))
            return -1;
        if (!(scaled < n))
            return n;
        return static_cast<int64_t>(scaled);
    };
    return std::pair{to_coordinate(n * (0.5 - spread)), to_coordinate(n * (0.5 + spread))};
}

// A scaled Gaussian coordinate, or none when it is not finite or leaves the
// 32-bit range.
std::optional<int64_t> gauss_coordinate(float g, double spdis, int32_t n)
{
    const double scaled = n * (g * spdis + 0.5);
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0))
        return std::nullopt;
    return static_cast<int64_t>(scaled);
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

float gauss_draw(Grid& grid)
{
    if (gauss_cache.held) {
        gauss_cache.held = false;
        return gauss_cache.value;
    }
    const float u1 = unit_float(draw_step(grid));
    const float u2 = unit_float(draw_step(grid));
    const double rho = std::sqrt(-2.0 * std::log(static_cast<double>(u1)));
    const double theta = u2 * two_pi;
    gauss_cache.value = static_cast<float>(rho * std::sin(theta));
    gauss_cache.held = true;
    return static_cast<float>(rho * std::cos(theta));
}

bool generator_stuck(int32_t rand_seed)
{
    return (rand_seed ^ random_mask) % IM == 0;
}

Status uniform_random(Grid& grid, int16_t type, int32_t num, const Box& box, const InterruptCheck& interrupted,
                      int32_t& placed)
{
    placed = 0;
    if (Status status = check_type(grid, type); status != Status::ok)
        return status;
    if (num <= 0)
        return Status::ok;
    const Box clipped = clip_to_grid(grid, box);
    if (generator_stuck(grid.rand_seed)) {
        // Every attempt lands on the element (0, 0, 0).
        const Box origin{};
        bool reachable = true;
        for (int axis = X; axis <= Z; ++axis)
            reachable = reachable && coordinate(clipped.lo, axis) == 0 && coordinate(clipped.hi, axis) >= 0;
        if (!reachable || count_other_type(grid, type, origin, 1) < num)
            return Status::invalid_rand_seed;
    } else if (count_other_type(grid, type, clipped, num) < num) {
        return Status::invalid_num;
    }
    const auto attempt = [&]() -> std::optional<Coordinates> {
        const int32_t r1 = draw_step(grid);
        const int32_t r2 = draw_step(grid);
        const int32_t r3 = draw_step(grid);
        return Coordinates{uniform_coordinate(r1, grid.nx), uniform_coordinate(r2, grid.ny),
                           uniform_coordinate(r3, grid.nz)};
    };
    return place(grid, type, num, clipped, attempt, interrupted, placed);
}

Status gauss_random(Grid& grid, int16_t type, int32_t num, double spdis, const Box& box,
                    const InterruptCheck& interrupted, int32_t& placed)
{
    placed = 0;
    if (Status status = check_type(grid, type); status != Status::ok)
        return status;
    if (num <= 0)
        return Status::ok;
    // A stuck generator makes every draw infinite or not a number.
    if (generator_stuck(grid.rand_seed))
        return Status::invalid_rand_seed;
    const Box clipped = clip_to_grid(grid, box);
    Box reached = clipped;
    for (int axis = X; axis <= Z; ++axis) {
        const auto reach = gauss_reach(grid.size(axis), spdis);
        if (!reach)
            return Status::invalid_num;
        int32_t& lo = coordinate(reached.lo, axis);
        int32_t& hi = coordinate(reached.hi, axis);
        lo = static_cast<int32_t>(std::max<int64_t>(lo, reach->first));
        hi = static_cast<int32_t>(std::min<int64_t>(hi, reach->second));
    }
    if (count_other_type(grid, type, reached, num) < num)
        return Status::invalid_num;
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
    return place(grid, type, num, clipped, attempt, interrupted, placed);
}

}  // namespace calvox
