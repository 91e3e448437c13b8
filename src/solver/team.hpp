// Worker threads for one call: started when the call begins and joined before
// it returns, so nothing outlives the call (a forked child inherits no pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace calvox {

// How many threads a team may have: the CPUs this process may run on (its
// affinity mask), no more than its control groups' CPU quota gives it time
// for, and no more than CALVOX_NUM_THREADS when that holds a positive integer
// (anything else there is ignored). At least 1.
int usable_threads();

// A barrier for a team that meets often, after a millisecond of work or less:
// a member that arrives early keeps checking for a while before it sleeps, as
// waking a sleeping thread can take longer than the work between meetings.
class Barrier {
public:
    void set_size(int size) { size_ = size; }
    void arrive_and_wait();

private:
    // Each on a cache line of its own, so that spinning members never slow
    // down those still at work on neighbouring data.
    alignas(64) int size_ = 1;
    alignas(64) std::atomic<int> arrived_{0};
    alignas(64) std::atomic<uint32_t> round_{0};
};

// A count one member raises and others wait for: lets a member go on as soon
// as what it needs from one neighbour is ready, instead of meeting the whole
// team.
class Progress {
public:
    // Raises the count to value; what the caller wrote before is visible to
    // those who then see the count reach it.
    void advance_to(uint32_t value);
    void wait_for(uint32_t value) const;

private:
    alignas(64) std::atomic<uint32_t> count_{0};
};

class Team {
public:
    Team(Barrier& barrier, int rank, int size) : barrier_(barrier), rank_(rank), size_(size) {}

    int rank() const { return rank_; }
    int size() const { return size_; }
    // Waits until every member has reached this point.
    void sync() { barrier_.arrive_and_wait(); }

    // Member m's share [begin, end) of count items split into equal runs.
    std::pair<int64_t, int64_t> share(int64_t count, int m) const
    {
        return {count * m / size_, count * (m + 1) / size_};
    }
    std::pair<int64_t, int64_t> share(int64_t count) const { return share(count, rank_); }

private:
    Barrier& barrier_;
    int rank_;
    int size_;
};

// Runs body on up to `wanted` threads, the calling thread being rank 0. When
// the system refuses a thread the team is simply smaller. With apart, a team
// of one member per CPU the process may use keeps each member on a CPU of its
// own, for a body that gives a member sharing its CPU with another process
// less to do (in_place.cpp): the system was measured otherwise putting two
// members on one CPU while another process kept the other, the team then
// having one CPU, as one thread alone would.
void run_team(int wanted, const std::function<void(Team&)>& body, bool apart = false);

}  // namespace calvox
