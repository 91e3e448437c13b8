// How an in-place team splits the layers: in runs proportional to the speed
// each member showed, so that a member whose CPU another process also runs on
// gets less to do instead of holding the whole team back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace calvox {

class LayerShares {
public:
    // Starts from the weights the last call of a team this size ended with
    // (even shares for the first), or those CALVOX_TEAM_SHARES forces. No run
    // gets fewer than `least` layers.
    LayerShares(int64_t layers, int members, int64_t least);

    // Whether the weights came from the last call.
    bool from_last_call() const { return from_last_call_; }

    // Member m's run [begin, end).
    std::pair<int64_t, int64_t> run(int m) const { return {bounds_[m], bounds_[m + 1]}; }

    // Splits anew from each member's layers per second of work in the last
    // round, the same on every member given the same rates.
    void resplit(const std::vector<double>& rates);

    // Leaves the weights, once measured, to the next call of a team this size:
    // calls of a few steps, as loops of run make them, end before they learn.
    void keep_for_next_call() const;

private:
    void split();

    int64_t layers_;
    int64_t least_;
    std::vector<double> weights_;  // summing to 1
    std::vector<int64_t> bounds_;
    int64_t rounds_ = 0;  // rounds split anew
    bool from_last_call_ = false;
};

}  // namespace calvox
