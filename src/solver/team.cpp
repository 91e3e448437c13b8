#include "solver/team.hpp"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <vector>

namespace calvox {

int available_cpus()
{
    // The mask may be larger than a cpu_set_t on machines with many CPUs.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 1;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const int found = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
        CPU_FREE(set);
        if (found > 0)
            return found;
        if (errno != EINVAL)
            return 1;
    }
    return 1;
}

namespace {

// About a millisecond of waiting. Yielding rather than spinning on a pause
// instruction: under a hypervisor, a paused spin slows down the other CPUs
// of the machine, the very ones the member waits for.
constexpr int spins = 2000;

}  // namespace

void Barrier::arrive_and_wait()
{
    const uint32_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
        arrived_.store(0, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_release);
        round_.notify_all();
        return;
    }
    for (int i = 0; i < spins; ++i) {
        if (round_.load(std::memory_order_acquire) != round)
            return;
        sched_yield();
    }
    while (round_.load(std::memory_order_acquire) == round)
        round_.wait(round, std::memory_order_acquire);
}

void run_team(int wanted, const std::function<void(Team&)>& body)
{
    Barrier barrier;
    // Members start once the team's size is known, since their shares depend on it.
    std::atomic<int> size{0};
    auto member = [&](int rank) {
        size.wait(0);
        Team team(barrier, rank, size.load());
        body(team);
    };

    std::vector<std::thread> workers;
    try {
        workers.reserve(wanted > 1 ? wanted - 1 : 0);
        for (int rank = 1; rank < wanted; ++rank)
            workers.emplace_back(member, rank);
    } catch (const std::exception&) {
        // Go on with the threads that did start.
    }
    barrier.set_size(static_cast<int>(workers.size()) + 1);
    size.store(static_cast<int>(workers.size()) + 1);
    size.notify_all();
    member(0);
    for (auto& worker : workers)
        worker.join();
}

}  // namespace calvox
