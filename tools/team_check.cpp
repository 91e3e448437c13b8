// Runs the solver with teams of up to eight threads on random grids and checks
// every result bit for bit against one thread: values, steps and the returned
// change, and after an interrupt the values of a replay of the steps taken.
// Interrupts come after a given number of checks and, from a timer, at random
// moments; a watchdog ends the program when a solve never returns. Built with
// ThreadSanitizer by tools/check.sh, which also catches the races that a
// comparison may miss. Teams larger than the machine's CPU count are the
// point: they reach the sharing between members that two CPUs never do, and
// their members are often held up by the system.
//
//   team_check [cases] [seed]
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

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
                  c.nz, c.ntype, c.local_coef, c.bound[0], c.bound[1], c.bound[2], c.bound[3], c.bound[4], c.bound[5],
                  c.steps, c.seed);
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

using Clock = std::chrono::steady_clock;

// Ends the program when a solve has run for longer than any solve here could:
// a team left waiting for a member that has gone never returns.
class Watchdog {
public:
    void arm(const std::string& what)
    {
        std::lock_guard lock(mutex_);
        what_ = what;
        deadline_ = Clock::now() + limit;
    }
    void disarm()
    {
        std::lock_guard lock(mutex_);
        deadline_.reset();
    }

private:
    static constexpr auto limit = std::chrono::seconds(60);

    void watch(std::stop_token stop)
    {
        std::unique_lock lock(mutex_);
        while (!changed_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; })
               && !stop.stop_requested()) {
            if (deadline_ && Clock::now() > *deadline_) {
                std::printf("FAIL hang: no return within %lld s: %s\n", static_cast<long long>(limit.count()),
                            what_.c_str());
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Clock::time_point> deadline_;
    std::string what_;
    std::jthread thread_{[this](std::stop_token stop) { watch(stop); }};
};

Watchdog watchdog;

// Rings once `delay` has passed, whatever the team is doing then.
class Timer {
public:
    explicit Timer(std::chrono::microseconds delay)
        : thread_([this, delay](std::stop_token stop) {
              std::mutex mutex;
              std::unique_lock lock(mutex);
              std::condition_variable_any().wait_for(lock, stop, delay, [] { return false; });
              if (!stop.stop_requested())
                  rang_.store(true);
          })
    {
    }
    bool rang() const { return rang_.load(); }

private:
    std::atomic<bool> rang_{false};
    std::jthread thread_;
};

// When the interrupt check answers yes: from its (calls+1)-th call on, or
// once a timer started with the solve has rung.
struct Interrupt {
    std::optional<int> calls = std::nullopt;
    std::optional<Clock::duration> time = std::nullopt;
};

// Solves a fresh grid of the case under the watchdog; returns how long the
// solve took.
Clock::duration run(const Case& c, int threads, const Interrupt& interrupt, Result& r)
{
    if (!make_grid(c, r.grid)) {
        std::printf("cannot make grid: %s\n", describe(c).c_str());
        std::exit(2);
    }
    int calls = 0;
    std::optional<Timer> timer;
    const InterruptCheck check = [&] {
        return (interrupt.calls && calls++ >= *interrupt.calls) || (timer && timer->rang());
    };
    watchdog.arm(std::to_string(threads) + " threads: " + describe(c));
    const auto start = Clock::now();
    if (interrupt.time)
        timer.emplace(std::chrono::duration_cast<std::chrono::microseconds>(*interrupt.time));
    r.status = solve(r.grid, 0.02, c.steps, check, r.change, threads);
    const auto took = Clock::now() - start;
    watchdog.disarm();
    r.step = r.grid.step;
    return took;
}

bool same_values(const Grid& a, const Grid& b)
{
    return std::memcmp(a.val.get(), b.val.get(), static_cast<size_t>(a.ntot) * sizeof(double)) == 0;
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A shape that a team of `threads` steps between val and val_new: fewer
// layers than six per member leave val_new no room for in-place passes.
void two_array_shape(std::mt19937& rng, int threads, Case& c)
{
    const int32_t layers = threads + int32_t(rng() % (5 * threads));
    const int32_t layer_size = (threads * (int32_t{1} << 15) + layers - 1) / layers;
    if (rng() % 2 == 0) {  // layers along y
        c.nx = layer_size + int32_t(rng() % 64);
        c.ny = layers;
        c.nz = 1;
    } else {
        c.nx = 32 + int32_t(rng() % 9);
        c.ny = (layer_size + c.nx - 1) / c.nx + int32_t(rng() % 8);
        c.nz = layers;
    }
}

Case random_case(std::mt19937& rng, int threads)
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
    if (rng() % 2 == 0)
        two_array_shape(rng, threads, c);
    c.ntype = rng() % 3 == 0 ? 1 + int32_t(rng() % 4) : 5 + int32_t(rng() % 3);  // fused kernel and table kernel
    c.local_coef = rng() % 4 == 0;
    for (int32_t& b : c.bound)
        b = int32_t(rng() % 2);
    c.steps = 1 + int32_t(rng() % 24);
    c.seed = rng();
    return c;
}

// An interrupted run must hold the values after the steps it counts; one that
// was not interrupted, those of the whole run.
bool check_stopped(const Case& c, int threads, const Result& stopped, const Result& whole, const char* how)
{
    if (stopped.status == Status::interrupted) {
        Case replay_case = c;
        replay_case.steps = stopped.step;
        Result replay;
        run(replay_case, 1, {}, replay);
        if (stopped.step > 0 && stopped.step < c.steps && same_values(stopped.grid, replay.grid))
            return true;
        std::printf("FAIL %d threads interrupted (%s) after %d steps: %s\n", threads, how, stopped.step,
                    describe(c).c_str());
        return false;
    }
    if (stopped.status == Status::ok && stopped.step == c.steps && same_values(stopped.grid, whole.grid))
        return true;
    std::printf("FAIL %d threads, interrupt (%s) not taken: %s\n", threads, how, describe(c).c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const int cases = argc > 1 ? std::atoi(argv[1]) : 60;
    std::mt19937 rng(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
    int failures = 0, counted = 0, timed = 0;
    for (int n = 0; n < cases; ++n) {
        const int threads = 2 + int(rng() % 7);
        const Case c = random_case(rng, threads);
        Result one;
        const auto one_took = run(c, 1, {}, one);
        Result team;
        run(c, threads, {}, team);
        if (team.status != one.status || team.step != one.step || !same_bits(team.change, one.change)
            || !same_values(team.grid, one.grid)) {
            std::printf("FAIL %d threads differ from one: %s\n", threads, describe(c).c_str());
            ++failures;
        }
        Result stopped;
        run(c, threads, {.calls = int(rng() % 3)}, stopped);
        counted += stopped.status == Status::interrupted;
        failures += !check_stopped(c, threads, stopped, one, "counted");
        // At a random moment of a run about as long as one thread's.
        const auto moment = one_took * std::uniform_real_distribution<double>(0.0, 1.5)(rng);
        Result rung;
        run(c, threads, {.time = std::chrono::duration_cast<Clock::duration>(moment)}, rung);
        timed += rung.status == Status::interrupted;
        failures += !check_stopped(c, threads, rung, one, "timed");
    }
    std::printf("%d cases (%d interrupted after some checks, %d by the timer), %d failures\n", cases, counted, timed,
                failures);
    return failures == 0 ? 0 : 1;
}
