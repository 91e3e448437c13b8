#include "solver/shares.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>

namespace calvox {

namespace {

// Weights for each round in turn, from CALVOX_TEAM_SHARES: rounds apart by
// '/', each a list of positive weights by rank apart by ',' (ranks beyond the
// list weigh 1). For tests and comparisons: "1" restores even shares; the
// shares never change the results. Anything malformed is ignored.
std::vector<std::vector<double>> forced_rounds()
{
    const char* value = std::getenv("CALVOX_TEAM_SHARES");
    if (value == nullptr)
        return {};
    std::vector<std::vector<double>> rounds(1);
    const std::string_view text(value);
    const char* at = text.data();
    const char* end = at + text.size();
    while (true) {
        double weight = 0.0;
        const auto [next, error] = std::from_chars(at, end, weight);
        if (error != std::errc() || !(weight > 0.0) || !std::isfinite(weight))
            return {};
        rounds.back().push_back(weight);
        if (next == end)
            return rounds;
        if (*next == '/')
            rounds.emplace_back();
        else if (*next != ',')
            return {};
        at = next + 1;
    }
}

const std::vector<std::vector<double>>& forced()
{
    static const std::vector<std::vector<double>> rounds = forced_rounds();
    return rounds;
}

// How much of the last measurement goes into the new weights: a member held
// up for one round by the system loses only part of its share.
constexpr double measured_part = 0.5;

std::mutex hint_lock;
std::vector<double> hint;  // the weights a team of hint.size() last ended with

void normalise(std::vector<double>& weights)
{
    const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    for (double& weight : weights)
        weight /= sum;
}

}  // namespace

LayerShares::LayerShares(int64_t layers, int members, int64_t least)
    : layers_(layers),
      least_(least),
      weights_(static_cast<size_t>(members), 1.0),
      bounds_(static_cast<size_t>(members) + 1)
{
    if (forced().empty()) {
        const std::lock_guard<std::mutex> lock(hint_lock);
        from_last_call_ = hint.size() == weights_.size();
        if (from_last_call_)
            weights_ = hint;
    }
    split();
}

void LayerShares::resplit(const std::vector<double>& rates)
{
    ++rounds_;
    if (!forced().empty())
        return split();
    std::vector<double> measured(rates.begin(), rates.begin() + static_cast<int64_t>(weights_.size()));
    if (std::any_of(measured.begin(), measured.end(), [](double r) { return !(r > 0.0) || !std::isfinite(r); }))
        return;  // a clock that did not move tells nothing
    normalise(measured);
    for (size_t m = 0; m < weights_.size(); ++m)
        weights_[m] = (1.0 - measured_part) * weights_[m] + measured_part * measured[m];
    split();
}

void LayerShares::keep_for_next_call() const
{
    if (rounds_ == 0 || !forced().empty())
        return;
    const std::lock_guard<std::mutex> lock(hint_lock);
    hint = weights_;
}

void LayerShares::split()
{
    const auto& rounds = forced();
    if (!rounds.empty()) {
        const std::vector<double>& round = rounds[static_cast<size_t>(rounds_) % rounds.size()];
        for (size_t m = 0; m < weights_.size(); ++m)
            weights_[m] = m < round.size() ? round[m] : 1.0;
    }
    normalise(weights_);
    const int members = static_cast<int>(weights_.size());
    const int64_t spare = layers_ - members * least_;
    double so_far = 0.0;
    bounds_[0] = 0;
    for (int m = 1; m < members; ++m) {
        so_far += weights_[m - 1];
        const int64_t given = std::min<int64_t>(spare, std::llround(static_cast<double>(spare) * so_far));
        bounds_[m] = m * least_ + given;
    }
    bounds_[members] = layers_;
}

}  // namespace calvox
