#include "steady/crew.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/limits.hpp"

namespace calvox::steady {

// A thread maps its stack and, once it allocates, a malloc arena of its own
// (64 MB of address space with glibc). Under a tight memory limit the work
// runs on fewer threads rather than run out: an allocation HYPRE cannot make,
// or thread-local data glibc cannot, ends the process.
constexpr uint64_t thread_bytes = uint64_t{72} << 20;

int crew_size(int64_t elements, int64_t blocks, uint64_t arrays)
{
    constexpr int64_t elements_per_thread = int64_t{1} << 15;
    const int64_t useful = std::min(blocks, std::max<int64_t>(1, elements / elements_per_thread));
    if (useful <= 1)
        return 1;
    const uint64_t headroom = memory_headroom();
    const uint64_t spare = headroom > arrays ? (headroom - arrays) / thread_bytes : 0;
    const int64_t extra = static_cast<int64_t>(std::min<uint64_t>(spare, 1 << 20));
    return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(usable_threads(), 1 + extra), 1, useful));
}

namespace {

thread_local Crew* led = nullptr;

// The helpers make parts of the multigrid's rows: each with a malloc arena of
// its own, what they freed stayed resident beside what the lead then
// allocated, 2 bytes an element beyond the grid at 256^3 (63 against 61).
// One arena for all serves, as the helpers allocate only as parts grow.
[[maybe_unused]] const bool one_arena = mallopt(M_ARENA_MAX, 1) == 1;

}  // namespace

Crew* Crew::leading()
{
    return led;
}

void Crew::run(int threads, int64_t blocks, const std::function<void(Crew&)>& lead, const std::vector<int64_t>& load)
{
    Crew crew(blocks);
    std::exception_ptr failure;
    run_team(threads, [&](Team& team) {
        if (team.rank() != 0) {
            crew.help(team);
            return;
        }
        crew.lead_ = &team;
        crew.cut(team.size(), load);
        Crew* const outer = std::exchange(led, &crew);
        try {
            lead(crew);
        } catch (...) {
            failure = std::current_exception();
        }
        led = outer;
        crew.task_ = nullptr;
        team.sync();
    });
    if (failure)
        std::rethrow_exception(failure);
}

void Crew::cut(int members, const std::vector<int64_t>& load)
{
    first_block_.resize(static_cast<size_t>(members) + 1);
    for (int m = 0; m <= members; ++m) {
        if (load.empty()) {
            first_block_[m] = blocks_ * m / members;
            continue;
        }
        const int64_t before = load.front() + (load.back() - load.front()) * m / members;
        first_block_[m] = std::lower_bound(load.begin(), load.end() - 1, before) - load.begin();
    }
}

void Crew::help(Team& team)
{
    for (;;) {
        team.sync();
        if (task_ == nullptr)
            return;
        run_part(team.rank());
        team.sync();
    }
}

void Crew::run_part(int member)
{
    try {
        (*task_)(member);
    } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock_);
        if (!failure_)
            failure_ = std::current_exception();
    }
}

void Crew::on_members(const std::function<void(int)>& task)
{
    task_ = &task;
    lead_->sync();
    // The lead's part may call back: it is inside the loop meanwhile.
    led = nullptr;
    run_part(0);
    led = this;
    lead_->sync();
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Crew::each(const std::function<void(int64_t)>& work)
{
    on_members([&](int m) {
        for (int64_t b = first_block_[m]; b < first_block_[m + 1]; ++b)
            work(b);
    });
}

void Crew::ranges(int64_t count, const std::function<void(int64_t, int64_t)>& work)
{
    const int members = lead_->size();
    on_members([&](int m) { work(count * m / members, count * (m + 1) / members); });
}

double Crew::sum(const std::function<double(int64_t)>& part)
{
    each([&](int64_t b) { partial_[static_cast<size_t>(b)] = part(b); });
    double total = 0.0;
    for (const double p : partial_)
        total += p;
    return total;
}

int64_t Crew::largest(const std::function<int64_t(int64_t)>& part)
{
    each([&](int64_t b) { partial_largest_[static_cast<size_t>(b)] = part(b); });
    return *std::max_element(partial_largest_.begin(), partial_largest_.end());
}

}  // namespace calvox::steady
