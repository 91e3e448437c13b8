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

void run_team(int wanted, const std::function<void(Team&)>& body)
{
    wanted = wanted > 1 ? wanted : 1;
    std::barrier<> barrier(wanted);
    // Members start once the team's size is known, since their shares depend on it.
    std::atomic<int> size{0};
    auto member = [&](int rank) {
        size.wait(0);
        Team team(barrier, rank, size.load());
        body(team);
    };

    std::vector<std::thread> workers;
    try {
        workers.reserve(wanted - 1);
        for (int rank = 1; rank < wanted; ++rank)
            workers.emplace_back(member, rank);
    } catch (const std::exception&) {
        // Go on with the threads that did start; the barrier stops counting
        // the others.
        for (int missing = static_cast<int>(workers.size()) + 1; missing < wanted; ++missing)
            barrier.arrive_and_drop();
    }
    size.store(static_cast<int>(workers.size()) + 1);
    size.notify_all();
    member(0);
    for (auto& worker : workers)
        worker.join();
}

}  // namespace calvox
