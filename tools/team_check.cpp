// Runs the solver with teams of up to eight threads on random grids and checks
// every result bit for bit against one thread: values, steps and the returned
// change, and after an interrupt the values of a replay of the steps taken.
// Built with ThreadSanitizer by tools/check.sh, which also catches the races
// that a comparison may miss. Teams larger than the machine's CPU count are
// the point: they reach the sharing between members that two CPUs never do.
//
//   team_check [cases] [seed]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "edit/tables.hpp"
#include "grid/grid.hpp"
#include "solver/solve.hpp"

using namespace calvox;

namespace {

struct Case {
    int32_t nx, ny, nz, ntype, local_coef;
    int32_t bound[6];
    int32_t steps;
    uint32_t seed;
};

std::string describe(const Case& c)
{
    char text[160];
    std::snprintf(text, sizeof text, "%dx%dx%d ntype %d local %d bound %d%d%d%d%d%d steps %d seed %u", c.nx, c.ny,
                  c.nz, c.ntype, c.local_coef, c.bound[0], c.bound[1], c.bound[2], c.bound[3], c.bound[4],
                  c.bound[5], c.steps, c.seed);
    return text;
}

// A grid of random types, values and fixed elements; the same for the same case.
bool make_grid(const Case& c, Grid& g)
{
    if (grid_alloc(g, c.nx, c.ny, c.nz, c.ntype, c.local_coef) != Status::ok)
        return false;
    std::mt19937 rng(c.seed);
    for (int32_t i = 0; i < g.ntot; ++i) {
        g.type[i] = static_cast<int16_t>(rng() % c.ntype);
        g.val[i] = static_cast<double>(rng() % 1000) / 100.0;
        g.update[i] = rng() % 7 != 0;
    }
    for (int32_t i = 0; i < c.ntype; ++i) {
        set_rhoc(g, i, 0.5 + static_cast<double>(rng() % 8) / 4.0);
        for (int32_t j = 0; j < c.ntype; ++j) {
            const double coef[3] = {0.1 + (rng() % 9) / 10.0, 0.1 + (rng() % 9) / 10.0, 0.1 + (rng() % 9) / 10.0};
            set_pair_coef(g, i, j, coef);
            const int32_t inter[3] = {int32_t(rng() % 2), int32_t(rng() % 2), int32_t(rng() % 2)};
            set_pair_inter(g, i, j, inter);
        }
    }
    if (c.local_coef != 0 && ref_local_coef(g) != Status::ok)
        return false;
    std::memcpy(g.bound, c.bound, sizeof g.bound);
    return true;
}

struct Result {
    Status status = Status::ok;
    int32_t step = 0;
    double change = 0.0;
    Grid grid;
};

// Solves a fresh grid of the case; with stop_at >= 0 the interrupt check
// answers yes from its (stop_at+1)-th call on.
void run(const Case& c, int threads, int stop_at, Result& r)
{
    if (!make_grid(c, r.grid)) {
        std::printf("cannot make grid: %s\n", describe(c).c_str());
        std::exit(2);
    }
    int calls = 0;
    const InterruptCheck check = [&] { return stop_at >= 0 && calls++ >= stop_at; };
    r.status = solve(r.grid, 0.02, c.steps, check, r.change, threads);
    r.step = r.grid.step;
}

bool same_values(const Grid& a, const Grid& b)
{
    return std::memcmp(a.val.get(), b.val.get(), static_cast<size_t>(a.ntot) * sizeof(double)) == 0;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Case random_case(std::mt19937& rng)
{
    Case c{};
    // Layers along z, or along y when the grid is flat. The team splits only
    // grids of at least 2^15 elements per member, so layers are large.
    const bool flat = rng() % 4 == 0;
    c.nx = 32 + int32_t(rng() % 9);
    c.ny = flat ? 60 + int32_t(rng() % 200) : 32 + int32_t(rng() % 9);
    c.nz = flat ? 1 : 40 + int32_t(rng() % 200);
    if (flat)
        c.nx *= 20;
    c.ntype = rng() % 3 == 0 ? 1 + int32_t(rng() % 4) : 5 + int32_t(rng() % 3);  // fused kernel and table kernel
    c.local_coef = rng() % 4 == 0;
    for (int32_t& b : c.bound)
        b = int32_t(rng() % 2);
    c.steps = 1 + int32_t(rng() % 24);
    c.seed = rng();
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    const int cases = argc > 1 ? std::atoi(argv[1]) : 60;
    std::mt19937 rng(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    int failures = 0, interrupted = 0;
    for (int n = 0; n < cases; ++n) {
        const Case c = random_case(rng);
        Result one;
        run(c, 1, -1, one);
        const int threads = 2 + int(rng() % 7);
        Result team;
        run(c, threads, -1, team);
        if (team.status != one.status || team.step != one.step || !same_bits(team.change, one.change)
            || !same_values(team.grid, one.grid)) {
            std::printf("FAIL %d threads differ from one: %s\n", threads, describe(c).c_str());
            ++failures;
        }
        // Interrupted: the values must be those after the steps it counts.
        Result stopped;
        run(c, threads, int(rng() % 3), stopped);
        if (stopped.status == Status::interrupted) {
            ++interrupted;
            Case replay_case = c;
            replay_case.steps = stopped.step;
            Result replay;
            run(replay_case, 1, -1, replay);
            if (stopped.step <= 0 || stopped.step >= c.steps || !same_values(stopped.grid, replay.grid)) {
                std::printf("FAIL %d threads interrupted after %d steps: %s\n", threads, stopped.step,
                            describe(c).c_str());
                ++failures;
            }
        } else if (stopped.status != Status::ok || stopped.step != c.steps || !same_values(stopped.grid, one.grid)) {
            std::printf("FAIL %d threads, interrupt not taken: %s\n", threads, describe(c).c_str());
            ++failures;
        }
    }
    std::printf("%d cases (%d interrupted), %d failures\n", cases, interrupted, failures);
    return failures == 0 ? 0 : 1;
}
