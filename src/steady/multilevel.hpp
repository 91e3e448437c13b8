// An algebraic multigrid of this solver's own for the rows of one process:
// rows are paired with a neighbour they lean on, twice a level, down to a
// system small enough to factor; each level smooths by Gauss-Seidel and
// visits the next twice (a W-cycle), which keeps the count of outer
// iterations near flat however many levels there are and whatever the
// conductance contrast.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "steady/coarse.hpp"
#include "steady/rows.hpp"
#include "steady/sparse.hpp"

namespace calvox::steady {

class Multilevel : public CoarseSolver {
public:
    // Abandoned, not ready, when interrupt (asked now and then) asks to stop.
    Multilevel(int64_t count, const RowSource& rows, const std::function<bool()>& interrupt);
    Multilevel(const Multilevel&) = delete;
    Multilevel& operator=(const Multilevel&) = delete;
    ~Multilevel() override;

    bool ready() const override { return ready_; }
    // z = M^-1 r, both of count entries
    void apply(const double* r, double* z) const override;

    struct Level;

private:
    void cycle(size_t level, const double* b, double* x) const;
    void visit_twice(size_t level) const;

    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<double> factors_;  // the last level's rows, factored in place
    std::vector<int32_t> pivots_;
    bool ready_ = false;
};

}  // namespace calvox::steady
