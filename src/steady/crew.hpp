// A thread team whose calling thread leads while the others help with its
// loops: work comes in fixed blocks, and sums are formed per block and added
// in block order, so no result depends on the team's size.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "solver/team.hpp"

namespace calvox::steady {

// As many threads as the work has blocks and runs of 2^15 of its elements,
// but no more than the process may use or its memory holds beside the
// `arrays` bytes the work is still to allocate.
int crew_size(int64_t elements, int64_t blocks, uint64_t arrays);

class Crew {
public:
    // Runs lead(crew) on the calling thread with a team of up to `threads`
    // (fewer when the system refuses some) sharing its loops over `blocks`
    // blocks. load, when given, is the work before each block and after the
    // last, and each member's run of blocks holds about as much of it;
    // otherwise as many blocks. What lead throws is thrown here once the
    // helpers have stopped.
    static void run(int threads, int64_t blocks, const std::function<void(Crew&)>& lead,
                    const std::vector<int64_t>& load = {});

    // Calls work(b) once for every block b, on the team; returns when all
    // did, throwing what one of them threw (std::bad_alloc).
    void each(const std::function<void(int64_t block)>& work);

    // Calls work(first, end) once for each member's equal part of [0, count),
    // for loops of their own whose items cost alike.
    void ranges(int64_t count, const std::function<void(int64_t first, int64_t end)>& work);

    // The sum of part(b) over the blocks, added in block order.
    double sum(const std::function<double(int64_t block)>& part);

    // The largest of part(b) over the blocks.
    int64_t largest(const std::function<int64_t(int64_t block)>& part);

    int64_t blocks() const { return blocks_; }
    int members() const { return lead_->size(); }

    // The crew the calling thread leads, when it is between the crew's
    // loops; none otherwise. Lets work the lead is called back for (the
    // grid's digest after each iteration) be shared too.
    static Crew* leading();

private:
    explicit Crew(int64_t blocks)
        : blocks_(blocks), partial_(static_cast<size_t>(blocks)), partial_largest_(static_cast<size_t>(blocks))
    {
    }

    // Where each member's run of blocks begins, and after the last.
    void cut(int members, const std::vector<int64_t>& load);
    // The loop of a helper: runs its part of each task until told to stop.
    void help(Team& team);
    void run_part(int member);
    // Runs task(member) on every member.
    void on_members(const std::function<void(int member)>& task);

    int64_t blocks_;
    Team* lead_ = nullptr;
    std::vector<int64_t> first_block_;
    const std::function<void(int)>* task_ = nullptr;  // none: the helpers stop
    std::vector<double> partial_;
    std::vector<int64_t> partial_largest_;
    std::mutex failure_lock_;
    std::exception_ptr failure_;  // the first a member's work threw
};

}  // namespace calvox::steady
