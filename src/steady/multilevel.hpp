// An algebraic multigrid of this solver's own for the rows of one process:
// rows are paired with a neighbour they lean on, twice a level, down to a
// system small enough to factor; each level smooths by Gauss-Seidel and
// visits the next twice (a W-cycle), which keeps the count of outer
// iterations near flat however many levels there are and whatever the
// conductance contrast. The large levels' loops run on the crew, in an order
// of their own, so that no result depends on the crew's size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "steady/coarse.hpp"
#include "steady/crew.hpp"
#include "steady/sparse.hpp"

namespace calvox::steady {

class Multilevel : public CoarseSolver {
public:
    // For the rows first. Abandoned, not ready, when interrupt (asked now
    // and then) asks to stop. Applied on the crew's lead, which shares the
    // loops with the crew.
    Multilevel(Sparse first, Crew& crew, const std::function<bool()>& interrupt);
    Multilevel(const Multilevel&) = delete;
    Multilevel& operator=(const Multilevel&) = delete;
    ~Multilevel() override;

    bool ready() const override { return ready_; }
    // z = M^-1 r, both of count entries
    void apply(const double* r, double* z) const override;

    struct Level;

private:
    // A level's right-hand side: value[i], or value[at[i]] when at is given.
    struct Given {
        const double* value;
        const int32_t* at;
        double operator[](int64_t i) const { return at ? value[at[i]] : value[i]; }
    };
    void cycle(size_t level, Given b, double* x, bool from_zero) const;
    void visit_twice(size_t level) const;
    // Calls work(k) for k in [begin, end), on the crew when there are enough.
    template <class Work>
    void each(int64_t begin, int64_t end, Work&& work) const;

    Crew& crew_;

    std::vector<std::unique_ptr<Level>> levels_;
    std::vector<double> factors_;  // the last level's rows, factored in place
    std::vector<int32_t> pivots_;
    std::vector<int32_t> row_at_;  // per row of the first level: the caller's row
    // A level's residual before it is restricted, and the first level's
    // solution on its way back to the caller's order.
    mutable std::vector<double> scratch_;
    bool ready_ = false;
};

}  // namespace calvox::steady
