#include "steady/crew.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace calvox::steady {

void Crew::run(int threads, int64_t blocks, const std::function<void(Crew&)>& lead)
{
    Crew crew(blocks);
    std::exception_ptr failure;
    run_team(threads, [&](Team& team) {
        if (team.rank() != 0) {
            crew.help(team);
            return;
        }
        crew.lead_ = &team;
        try {
            lead(crew);
        } catch (...) {
            failure = std::current_exception();
        }
        crew.task_ = nullptr;
        team.sync();
    });
    if (failure)
        std::rethrow_exception(failure);
}

void Crew::help(Team& team)
{
    for (;;) {
        team.sync();
        if (task_ == nullptr)
            return;
        share(team, *task_);
        team.sync();
    }
}

void Crew::share(const Team& team, const std::function<void(int64_t)>& work)
{
    const auto [first, last] = team.share(blocks_);
    try {
        for (int64_t b = first; b < last; ++b)
            work(b);
    } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock_);
        if (!failure_)
            failure_ = std::current_exception();
    }
}

void Crew::each(const std::function<void(int64_t)>& work)
{
    task_ = &work;
    lead_->sync();
    share(*lead_, work);
    lead_->sync();
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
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
