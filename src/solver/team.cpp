#include "solver/team.hpp"

#include "platform/limits.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace calvox {

namespace {

// The CPUs the calling thread may run on, in order; none if unknown.
std::vector<int> affinity_list()
{
    // The mask may be larger than a cpu_set_t on machines with many CPUs.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return {};
        const size_t size = CPU_ALLOC_SIZE(cpus);
        std::vector<int> list;
        const bool found = sched_getaffinity(0, size, set) == 0;
        for (int cpu = 0; found && cpu < cpus; ++cpu) {
            if (CPU_ISSET_S(cpu, size, set))
                list.push_back(cpu);
        }
        CPU_FREE(set);
        if (found || errno != EINVAL)
            return list;
    }
    return {};
}

int affinity_cpus()
{
    return std::max<int>(1, static_cast<int>(affinity_list().size()));
}

// Lets the calling thread run on the given CPUs only; a refusal leaves it as
// it was.
void keep_to(const std::vector<int>& cpus)
{
    const int count = *std::max_element(cpus.begin(), cpus.end()) + 1;
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr)
        return;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    for (int cpu : cpus)
        CPU_SET_S(cpu, size, set);
    sched_setaffinity(0, size, set);
    CPU_FREE(set);
}

// Keeps each member of a team with one member per allowed CPU on a CPU of its
// own during the call, and gives the calling thread its mask back after.
class Pinning {
public:
    Pinning(int members, bool apart) : allowed_(apart ? affinity_list() : std::vector<int>())
    {
        if (members < 2 || static_cast<size_t>(members) != allowed_.size())
            return;
        // The calling thread stays on the CPU it is on.
        order_ = allowed_;
        const auto here = std::find(order_.begin(), order_.end(), sched_getcpu());
        if (here != order_.end())
            std::rotate(order_.begin(), here, here + 1);
    }
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;

    ~Pinning()
    {
        if (!order_.empty())
            keep_to(allowed_);
    }

    void pin(int rank) const
    {
        if (!order_.empty())
            keep_to({order_[static_cast<size_t>(rank)]});
    }

private:
    std::vector<int> allowed_;
    std::vector<int> order_;  // the CPU of each rank; none when not pinning
};

// The whole of text as a positive integer, if it is one that fits.
std::optional<int64_t> positive_integer(std::string_view text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

std::optional<int64_t> thread_count_asked()
{
    const char* value = std::getenv("CALVOX_NUM_THREADS");
    if (value == nullptr)
        return std::nullopt;
    // Spaces around the number are allowed, as in OMP_NUM_THREADS.
    std::string_view text(value);
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\n") + 1 - first);
    return positive_integer(text);
}

}  // namespace

int usable_threads()
{
    int64_t threads = affinity_cpus();
    for (const auto cap : {cpu_quota(), thread_count_asked()}) {
        if (cap)
            threads = std::min(threads, *cap);
    }
    return static_cast<int>(threads);
}

namespace {

// How long an early member keeps checking before it sleeps: about the spread
// between members' finishing times on a busy step. Sleeping sooner costs more
// than it saves: under a hypervisor, members that slept (or yielded) between
// steps were measured working far slower than members that kept checking.
constexpr auto spin_time = std::chrono::milliseconds(2);

// Tells the processor this is a wait loop, sparing the other hardware thread of
// the core and the memory system.
inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until done(count) holds: checks for a while, then sleeps on count.
template <class Done>
void wait_until(const std::atomic<uint32_t>& count, Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + spin_time;
    for (int i = 1;; ++i) {
        if (done(count.load(std::memory_order_acquire)))
            return;
        pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > give_up)
            break;
    }
    uint32_t seen;
    while (!done(seen = count.load(std::memory_order_acquire)))
        count.wait(seen, std::memory_order_acquire);
}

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
    wait_until(round_, [round](uint32_t seen) { return seen != round; });
}

void Progress::advance_to(uint32_t value)
{
    count_.store(value, std::memory_order_release);
    count_.notify_all();
}

void Progress::wait_for(uint32_t value) const
{
    wait_until(count_, [value](uint32_t seen) { return seen >= value; });
}

void run_team(int wanted, const std::function<void(Team&)>& body, bool apart)
{
    Barrier barrier;
    // Members start once the team's size is known, since their shares depend on it.
    std::atomic<int> size{0};
    std::optional<Pinning> pinning;
    auto member = [&](int rank) {
        size.wait(0);
        pinning->pin(rank);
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
    pinning.emplace(static_cast<int>(workers.size()) + 1, apart);
    size.store(static_cast<int>(workers.size()) + 1);
    size.notify_all();
    member(0);
    for (auto& worker : workers)
        worker.join();
}

}  // namespace calvox
