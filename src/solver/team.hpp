// Worker threads for one call: started when the call begins and joined before
// it returns, so nothing outlives the call (a forked child inherits no pool).
#pragma once

#include <barrier>
#include <cstdint>
#include <functional>
#include <utility>

namespace calvox {

// The CPUs this process may run on (its affinity mask); at least 1.
int available_cpus();

class Team {
public:
    Team(std::barrier<>& barrier, int rank, int size) : barrier_(barrier), rank_(rank), size_(size) {}

    int rank() const { return rank_; }
    int size() const { return size_; }
    // Waits until every member has reached this point.
    void sync() { barrier_.arrive_and_wait(); }

    // This member's share [begin, end) of count items split into equal runs.
    std::pair<int64_t, int64_t> share(int64_t count) const
    {
        return {count * rank_ / size_, count * (rank_ + 1) / size_};
    }

private:
    std::barrier<>& barrier_;
    int rank_;
    int size_;
};

// Runs body on up to `wanted` threads, the calling thread being rank 0. When
// the system refuses a thread the team is simply smaller.
void run_team(int wanted, const std::function<void(Team&)>& body);

}  // namespace calvox
