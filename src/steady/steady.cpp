#include "steady/steady.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/limits.hpp"
#include "steady/crew.hpp"
#include "steady/faces.hpp"
#include "steady/norm.hpp"
#include "steady/stencil.hpp"

namespace calvox::steady {

namespace {

// alone: an updated element no face of which carries anything, until it is
// held as fixed.
enum State : uint8_t { fixed, free, anchored, floating, alone };

// Why a grid has no sound steady state; empty when it has one. Refusals are
// plain results, not exceptions: they are an expected answer.
using Refusal = std::string;

constexpr const char* out_of_memory = "out of memory";

// The elements of a slab grid: its own layers and the ghost layers next to them.
class Elements {
public:
    Elements(const Grid& grid, const SlabLayout& layout)
        : layer_(std::max<int64_t>(int64_t{grid.nx} * grid.ny, 1)),
          begin_(layout.first * layer_),
          end_((layout.last(grid) + 1) * layer_),
          below_(layout.ghost_below),
          above_(layout.ghost_above)
    {
    }

    int64_t layer() const { return layer_; }
    int64_t first_layer() const { return begin_ / layer_; }
    int64_t last_layer() const { return end_ / layer_ - 1; }
    int64_t begin() const { return begin_; }
    int64_t end() const { return end_; }
    bool own(int64_t i) const { return i >= begin_ && i < end_; }
    bool below(int64_t i) const { return below_ && i >= begin_ - layer_ && i < begin_; }
    bool above(int64_t i) const { return above_ && i >= end_ && i < end_ + layer_; }
    bool ghost(int64_t i) const { return below(i) || above(i); }

    // Calls visit(i) for each element of the ghost layers.
    template <class Visit>
    void ghosts(Visit&& visit) const
    {
        for (int64_t i = below_ ? begin_ - layer_ : begin_; i < begin_; ++i)
            visit(i);
        for (int64_t i = end_; above_ && i < end_ + layer_; ++i)
            visit(i);
    }

    // Calls visit(i) for each own element next to a ghost layer.
    template <class Visit>
    void next_to_ghosts(Visit&& visit) const
    {
        for (int64_t i = begin_; below_ && i < begin_ + layer_; ++i)
            visit(i);
        for (int64_t i = std::max(end_ - layer_, below_ ? begin_ + layer_ : begin_); above_ && i < end_; ++i)
            visit(i);
    }

private:
    int64_t layer_, begin_, end_;
    bool below_, above_;
};

// The same refusal on every process: the lowest rank's, if any has one.
Refusal agree(const Slab& slab, const Refusal& refusal)
{
    return slab.processes.first(refusal);
}

// Runs a local phase, its running out of memory made a refusal all agree on.
template <class Phase>
Refusal agreed(const Slab& slab, Phase&& phase)
{
    Refusal refusal;
    try {
        refusal = phase();
    } catch (const std::bad_alloc&) {
        refusal = out_of_memory;
    }
    return agree(slab, refusal);
}

// The largest and the smallest positive weight of the faces the balances of
// a process's updated elements count; both 0 when none carries anything.
struct Weights {
    double largest = 0.0;
    double smallest = 0.0;
};

// The own elements in runs of a fixed length, the blocks a crew shares for
// the passes over them: formed per run and joined in run order, what they
// find does not depend on the number of threads.
class Runs {
public:
    explicit Runs(const Elements& elements) : Runs(elements.begin(), elements.end()) {}
    Runs(int64_t begin, int64_t end) : begin_(begin), end_(end) {}

    int64_t count() const { return (end_ - begin_ + length - 1) / length; }
    int64_t begin(int64_t run) const { return begin_ + run * length; }
    int64_t end(int64_t run) const { return std::min(end_, begin(run) + length); }

    // Runs lead(crew) with a crew sharing the runs.
    void on_crew(const std::function<void(Crew&)>& lead) const
    {
        Crew::run(crew_size(end_ - begin_, count(), 0), count(), lead);
    }

private:
    static constexpr int64_t length = int64_t{1} << 14;
    int64_t begin_, end_;
};

Refusal check_capacity(const Grid& grid, int64_t i)
{
    const double rhoc = grid.rhoc[grid.type[i]];
    if (!(std::isfinite(rhoc) && rhoc > 0.0))
        return "capacities of a part that no fixed element reaches must be positive and finite";
    return {};
}

// What check_grid finds in a run of elements.
struct RunCheck {
    bool finite_values = true;
    Refusal refusal;   // of the first element with a face refused
    Refusal capacity;  // of the first alone element with one refused
    Weights weights;
};

// Also sorts the run's elements into fixed, alone and free in state: the
// faces' walk is the same.
RunCheck check_run(const Grid& grid, const FaceWalker& walker, int64_t begin, int64_t end,
                   std::vector<uint8_t>& state)
{
    RunCheck check;
    Weights& weights = check.weights;
    for (int64_t i = begin; i < end; ++i)
        check.finite_values = check.finite_values && std::isfinite(grid.val[i]);
    for (int64_t i = begin; i < end && check.refusal.empty(); ++i) {
        if (grid.update[i] == 0)
            continue;
        bool carries = false;
        walker.faces(i, [&](const Face& f) {
            carries = carries || f.weight != 0.0;
            if (!f.in_own_row)
                return;
            if (!std::isfinite(f.weight))
                check.refusal = "conductances must be finite";
            else if (f.weight < 0.0 && check.refusal.empty())
                check.refusal = "conductances must not be negative";
            else if (f.weight > 0.0) {
                weights.largest = std::max(weights.largest, f.weight);
                weights.smallest = weights.smallest == 0.0 ? f.weight : std::min(weights.smallest, f.weight);
            }
        });
        state[i] = carries ? free : alone;
        if (!carries && check.capacity.empty())
            check.capacity = check_capacity(grid, i);
    }
    return check;
}

// Also gives each element its first state, fixed, alone or free. The faces'
// walks took 3 % of a tortuosity call at 100^3 on one thread, and as many
// again to find the alone elements (half of a tortuosity image): fused, the
// crew shares them.
Refusal check_grid(const Grid& grid, const SlabLayout& layout, const Options& options, Weights& weights,
                   std::vector<uint8_t>& state)
{
    for (int axis = X; axis <= Z; ++axis) {
        if (!(std::isfinite(grid.length[axis]) && grid.length[axis] > 0.0))
            return "element lengths must be positive and finite";
        if (!std::isfinite(options.jump[axis]))
            return "seam jumps must be finite";
    }
    if (!types_in_range(grid))
        return "element type outside the tables";
    const Runs runs{Elements(grid, layout)};
    const FaceWalker walker(grid, layout);
    state.assign(static_cast<size_t>(grid.ntot), fixed);
    std::vector<RunCheck> checks(static_cast<size_t>(runs.count()));
    runs.on_crew([&](Crew& crew) {
        crew.each([&](int64_t r) {
            checks[static_cast<size_t>(r)] = check_run(grid, walker, runs.begin(r), runs.end(r), state);
        });
    });
    for (const RunCheck& check : checks)
        if (!check.finite_values)
            return "values must be finite";
    for (const RunCheck& check : checks) {
        if (!check.refusal.empty())
            return check.refusal;
        if (check.weights.largest > 0.0) {
            weights.largest = std::max(weights.largest, check.weights.largest);
            weights.smallest =
                weights.smallest == 0.0 ? check.weights.smallest : std::min(weights.smallest, check.weights.smallest);
        }
    }
    for (const RunCheck& check : checks)
        if (!check.capacity.empty())
            return check.capacity;
    return {};
}

// The factor, a power of two and the same on every process, that brings the
// largest weight to about 1: scaled so, the answer does not depend on the
// conductances' scale, and no norm, product or single-precision inverse of
// the rows leaves its range. Refused when the smallest weight would then fall
// below double precision's normal range.
Refusal scale_of_weights(const Slab& slab, const Weights& weights, double& scale)
{
    constexpr int64_t none_largest = std::numeric_limits<int64_t>::min();
    constexpr int64_t none_smallest = std::numeric_limits<int64_t>::max();
    const bool any = weights.largest > 0.0;
    const std::vector<int64_t> all = slab.processes.concatenate(
        {any ? std::ilogb(weights.largest) : none_largest, any ? std::ilogb(weights.smallest) : none_smallest});
    int64_t largest = none_largest, smallest = none_smallest;
    for (size_t k = 0; k < all.size(); k += 2) {
        largest = std::max(largest, all[k]);
        smallest = std::min(smallest, all[k + 1]);
    }
    scale = 1.0;
    if (largest == none_largest)
        return {};
    if (smallest - largest < std::numeric_limits<double>::min_exponent - 1)
        return "conductances span more than double precision can hold";
    scale = power_of_two_below(largest);
    return {};
}

// A connected part of updated elements that no fixed element reaches. Its
// balance is singular, so its first element is held and the part is shifted
// afterwards to keep what the scheme conserves, the capacity-weighted sum.
// A part may span slabs: each slab holds a piece, the pieces joined by label.
struct Piece {
    int64_t first;  // its first element
    double largest_capacity = 0.0;
};

// The balances of a slab's elements: the grid, its elements and faces, the
// processes sharing it, and what labelling finds of each element.
struct Network {
    Network(const Grid& grid, const Slab& slab, double scale)
        : grid(grid),
          slab(slab),
          elements(grid, slab.layout),
          walker(grid, slab.layout, scale),
          rank(slab.processes.rank())
    {
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Copies the neighbours' facing layers of field into its ghost layers.
    template <class T>
    void exchange(std::vector<T>& field) const
    {
        slab.processes.exchange(field, elements.layer(), elements.first_layer(), elements.last_layer());
    }

    // The rank that holds element i, own or ghost.
    int rank_of(int64_t i) const
    {
        return elements.below(i) ? slab.processes.below : elements.above(i) ? slab.processes.above : rank;
    }

    // The global label of element i's piece, own or ghost; -1 when it has none.
    int64_t label(int64_t i) const { return piece[i] < 0 ? -1 : piece_offset[rank_of(i)] + piece[i]; }

    // The global row of element i's unknown, own or ghost.
    int64_t column(int64_t i) const { return row_offset[rank_of(i)] + unknown[i]; }

    // The global label of this process's first piece.
    int64_t first_piece() const { return piece_offset[static_cast<size_t>(rank)]; }

    const Grid& grid;
    const Slab& slab;
    const Elements elements;
    const FaceWalker walker;
    const int rank;

    std::vector<uint8_t> state;
    std::vector<int32_t> unknown;  // per element: its unknown on its process, or -1
    std::vector<int32_t> piece;    // per element: its floating piece on its process, or -1
    std::vector<Piece> pieces;
    std::vector<int64_t> piece_offset;  // per rank: the global label of its first piece
    std::vector<int64_t> part_of;       // per global label: the label of its part's first piece
    std::vector<int32_t> element_of;    // per unknown: its element
    std::vector<int64_t> row_offset;    // per rank: the global row of its first unknown
    bool symmetric = true;
};

// Each rank's first global number, from the counts of every rank, then the total.
std::vector<int64_t> offsets(const Slab& slab, int64_t count)
{
    std::vector<int64_t> first = slab.processes.concatenate({count});
    first.push_back(0);  // then the last entry is the total
    std::exclusive_scan(first.begin(), first.end(), first.begin(), int64_t{0});
    return first;
}

// Marks the own elements that the own fixed elements reach, as mark_anchored
// follows faces. The crew shares the runs, each spreading from its fixed
// elements wherever their paths go: a state changes once, from free to
// anchored, by whichever member comes first, so what is marked does not
// depend on the members' order. On one thread the walk took 17 ms of a
// tortuosity call at 100^3.
void spread_from_fixed(Network& net)
{
    const Elements& elements = net.elements;
    const auto state = [&](int64_t i) { return std::atomic_ref<uint8_t>(net.state[i]); };
    const Runs runs{elements};
    runs.on_crew([&](Crew& crew) {
        crew.each([&](int64_t r) {
            std::vector<int32_t> queue;
            const auto spread = [&](int64_t i) {
                net.walker.faces(i, [&](const Face& f) {
                    if (!(f.in_neighbour_row && f.weight > 0.0 && elements.own(f.neighbour)))
                        return;
                    uint8_t was = free;
                    if (state(f.neighbour).load(std::memory_order_relaxed) == free
                        && state(f.neighbour).compare_exchange_strong(was, anchored, std::memory_order_relaxed))
                        queue.push_back(static_cast<int32_t>(f.neighbour));
                });
            };
            for (int64_t i = runs.begin(r); i < runs.end(r); ++i)
                if (state(i).load(std::memory_order_relaxed) == fixed)
                    spread(i);
            for (size_t head = 0; head < queue.size(); ++head)
                spread(queue[head]);
        });
    });
}

// Marks the updated elements whose balance reaches a fixed element, following
// faces from each element to the elements whose balance counts them. Paths
// may wind through several slabs: the slabs spread in turn, their edges
// exchanged, until no ghost layer changes on any process.
void mark_anchored(Network& net)
{
    const Elements& elements = net.elements;
    spread_from_fixed(net);
    std::vector<int32_t> queue;
    std::vector<uint8_t> before;
    for (bool first_round = true;; first_round = false) {
        before.clear();
        elements.ghosts([&](int64_t g) { before.push_back(net.state[g]); });
        net.exchange(net.state);
        bool changed = false;
        size_t k = 0;
        elements.ghosts([&](int64_t g) {
            const bool reaches = net.state[g] == fixed || net.state[g] == anchored;
            if (reaches && (first_round || before[k] != net.state[g])) {
                queue.push_back(static_cast<int32_t>(g));
                changed = true;
            }
            ++k;
        });
        if (!first_round && !net.slab.processes.any(changed))
            break;
        for (size_t head = 0; head < queue.size(); ++head) {
            net.walker.faces(queue[head], [&](const Face& f) {
                if (f.in_neighbour_row && f.weight > 0.0 && elements.own(f.neighbour)
                    && net.state[f.neighbour] == free) {
                    net.state[f.neighbour] = anchored;
                    queue.push_back(static_cast<int32_t>(f.neighbour));
                }
            });
        }
        queue.clear();
    }
}

// Labels the connected pieces of the own elements that no fixed element
// reaches (their state becomes floating).
Refusal collect_pieces(Network& net)
{
    const Grid& grid = net.grid;
    const Elements& elements = net.elements;
    Refusal refusal;
    std::vector<int32_t> queue;
    for (int64_t start = elements.begin(); start < elements.end(); ++start) {
        if (net.state[start] == alone) {
            // Its own part, held where it is: what it holds stays. Half the
            // elements of a tortuosity image are such, and as pieces each
            // took a label, a part and a shift.
            net.state[start] = fixed;
            continue;
        }
        if (net.state[start] != free)
            continue;
        if (net.piece.empty())
            net.piece.assign(static_cast<size_t>(grid.ntot), -1);
        const int32_t id = static_cast<int32_t>(net.pieces.size());
        Piece piece{start};
        queue.assign(1, static_cast<int32_t>(start));
        net.state[start] = floating;
        for (size_t head = 0; head < queue.size(); ++head) {
            const int64_t i = queue[head];
            net.piece[i] = id;
            if (Refusal r = check_capacity(grid, i); !r.empty())
                return r;
            piece.largest_capacity = std::max(piece.largest_capacity, grid.rhoc[grid.type[i]]);
            net.walker.faces(i, [&](const Face& f) {
                if (f.weight == 0.0)
                    return;
                if (f.in_own_row != f.in_neighbour_row)
                    refusal = "a part that no fixed element reaches lies on a one-sided periodic seam";
                if (elements.own(f.neighbour) && net.state[f.neighbour] == free) {
                    net.state[f.neighbour] = floating;
                    queue.push_back(static_cast<int32_t>(f.neighbour));
                }
            });
            if (!refusal.empty())
                return refusal;
        }
        net.pieces.push_back(piece);
    }
    return refusal;
}

// The faces between slabs: the pieces they join, and the refusal of a floating
// part on a one-sided seam when only the neighbour's piece floats.
Refusal join_across_slabs(const Network& net, std::vector<int64_t>& pairs)
{
    Refusal refusal;
    net.elements.next_to_ghosts([&](int64_t i) {
        net.walker.faces(i, [&](const Face& f) {
            if (!net.elements.ghost(f.neighbour) || f.weight == 0.0)
                return;
            if (f.in_own_row != f.in_neighbour_row && net.state[f.neighbour] == floating)
                refusal = "a part that no fixed element reaches lies on a one-sided periodic seam";
            if (net.piece[i] >= 0 && net.piece[f.neighbour] >= 0) {
                pairs.push_back(net.label(i));
                pairs.push_back(net.label(f.neighbour));
            }
        });
    });
    return refusal;
}

// Every process finds the same parts from all the joins: each labelled by its
// lowest piece label, which is the piece holding the part's first element.
void find_parts(Network& net, const std::vector<int64_t>& pairs)
{
    const std::vector<int64_t> all = net.slab.processes.concatenate(pairs);
    const int64_t labels = net.piece_offset.back();
    net.part_of.resize(static_cast<size_t>(labels));
    std::iota(net.part_of.begin(), net.part_of.end(), int64_t{0});
    auto root = [&](int64_t a) {
        while (net.part_of[a] != a)
            a = net.part_of[a] = net.part_of[net.part_of[a]];
        return a;
    };
    for (size_t k = 0; k + 1 < all.size(); k += 2) {
        const int64_t a = root(all[k]), b = root(all[k + 1]);
        net.part_of[std::max(a, b)] = std::min(a, b);
    }
    for (int64_t a = 0; a < labels; ++a)
        net.part_of[a] = root(a);
}

// Sums a quantity of each own piece over the pieces of its part, on every process.
std::vector<double> part_sums(const Network& net, const std::vector<double>& of_piece)
{
    std::vector<double> by_label(net.part_of.size(), 0.0);
    const int64_t first = net.first_piece();
    for (size_t p = 0; p < of_piece.size(); ++p)
        by_label[first + p] = of_piece[p];
    net.slab.processes.sum(by_label);
    std::vector<double> by_part(net.part_of.size(), 0.0);
    for (size_t a = 0; a < by_label.size(); ++a)
        by_part[net.part_of[a]] += by_label[a];
    return by_part;
}

Refusal find_floating_parts(Network& net)
{
    const Slab& slab = net.slab;
    std::vector<int64_t> pairs;
    Refusal refusal = agreed(slab, [&] { return collect_pieces(net); });
    if (!refusal.empty() || !slab.processes.any(!net.pieces.empty()))
        return refusal;  // most grids have no floating part: no label per element then
    refusal = agreed(slab, [&] {
        if (net.piece.empty())
            net.piece.assign(static_cast<size_t>(net.grid.ntot), -1);
        return Refusal{};
    });
    if (!refusal.empty())
        return refusal;
    net.piece_offset = offsets(slab, static_cast<int64_t>(net.pieces.size()));
    net.exchange(net.state);
    net.exchange(net.piece);
    refusal = agreed(slab, [&] { return join_across_slabs(net, pairs); });
    if (!refusal.empty())
        return refusal;
    find_parts(net, pairs);
    // Each part is held at its first element.
    const int64_t first = net.first_piece();
    for (size_t p = 0; p < net.pieces.size(); ++p) {
        if (net.part_of[first + p] == first + static_cast<int64_t>(p))
            net.state[net.pieces[p].first] = fixed;
    }
    return {};
}

// Numbers the own unknowns, then tells the neighbours the numbers of the
// facing layers.
void number_unknowns(Network& net)
{
    const Elements& elements = net.elements;
    net.unknown.assign(static_cast<size_t>(net.grid.ntot), -1);
    // At its size from the start: the steps of growing it, left in the heap,
    // would stay resident through the solve.
    net.element_of.reserve(
        static_cast<size_t>(std::count_if(net.state.begin() + elements.begin(), net.state.begin() + elements.end(),
                                          [](uint8_t s) { return s != fixed; })));
    for (int64_t i = elements.begin(); i < elements.end(); ++i) {
        if (net.state[i] == fixed)
            continue;
        net.unknown[i] = static_cast<int32_t>(net.element_of.size());
        net.element_of.push_back(static_cast<int32_t>(i));
    }
    net.row_offset = offsets(net.slab, static_cast<int64_t>(net.element_of.size()));
    net.exchange(net.unknown);
    bool symmetric = true;
    for (int64_t i = elements.begin(); i < elements.end() && net.walker.one_sided(); ++i) {
        net.walker.faces(i, [&](const Face& f) {
            const bool unknown =
                net.unknown[i] >= 0 || (elements.ghost(f.neighbour) && net.unknown[f.neighbour] >= 0);
            if (unknown && f.weight != 0.0 && f.in_own_row != f.in_neighbour_row)
                symmetric = false;
        });
    }
    net.symmetric = !net.slab.processes.any(!symmetric);
}

// Whether the slab is a whole grid on one process.
bool whole(const Slab& slab)
{
    return slab.processes.alone() && !slab.layout.ghost_below && !slab.layout.ghost_above;
}

// Across processes, numbers the unknowns of the ghost layers after the own
// ones, as the stencil reads them; their numbers on their own processes, which
// the assembled rows' columns take, are then gone.
Ghosts number_ghosts(Network& net, int64_t own)
{
    if (whole(net.slab))
        return {};
    const Elements& elements = net.elements;
    Ghosts ghosts{&net.slab.processes, own};
    const auto unknowns = [&](int64_t begin, int64_t end) {
        return std::count_if(net.unknown.begin() + begin, net.unknown.begin() + end,
                             [](int32_t u) { return u >= 0; });
    };
    ghosts.first_layer = unknowns(elements.begin(), elements.begin() + elements.layer());
    ghosts.last_layer = unknowns(elements.end() - elements.layer(), elements.end());
    int64_t next = ghosts.own;
    elements.ghosts([&](int64_t g) {
        if (net.unknown[g] < 0)
            return;
        net.unknown[g] = static_cast<int32_t>(next++);
        (elements.below(g) ? ghosts.below : ghosts.above) += 1;
    });
    return ghosts;
}

// Frees a vector's memory.
template <class T>
void release(std::vector<T>& v)
{
    std::vector<T>().swap(v);
}

Refusal build_network(Network& net)
{
    mark_anchored(net);
    if (Refusal refusal = find_floating_parts(net); !refusal.empty())
        return refusal;
    return agreed(net.slab, [&] {
        number_unknowns(net);
        // The states served the labelling alone.
        release(net.state);
        return Refusal{};
    });
}

// The right-hand side of element i's balance: the weights to fixed
// neighbours times their values, and the seam jumps. counted(face) sees each
// face the balance counts, in order.
template <class Counted>
double balance_of(const Network& net, const Options& options, int64_t i, Counted&& counted)
{
    double rhs = 0.0;
    net.walker.faces(i, [&](const Face& f) {
        if (!f.in_own_row || f.weight == 0.0)
            return;
        counted(f);
        if (net.unknown[f.neighbour] < 0)
            rhs += f.weight * net.grid.val[f.neighbour];
        if (f.seam)
            rhs += (f.neighbour_above ? f.weight : -f.weight) * options.jump[f.axis];
    });
    return rhs;
}

// The balance of element i: weights of its unknown neighbours in row (global
// row numbers), the rest (fixed neighbours, seam jumps) in rhs.
void balance(const Network& net, const Options& options, int64_t i, Row& row, double& rhs)
{
    double diagonal = 0.0;
    row.count = 0;
    row.add(net.column(i), 0.0);
    rhs = balance_of(net, options, i, [&](const Face& f) {
        diagonal += f.weight;
        if (net.unknown[f.neighbour] >= 0)
            row.add(net.column(f.neighbour), -f.weight);
    });
    row.value[0] = diagonal;
}

// Per own piece, the power of two that brings the largest capacity of its
// part to about 1: the part's capacity-weighted sums then neither underflow
// nor overflow, whatever the capacities' scale.
std::vector<double> capacity_scales(const Network& net)
{
    std::vector<int64_t> exponents(net.pieces.size());
    for (size_t p = 0; p < net.pieces.size(); ++p)
        exponents[p] = std::ilogb(net.pieces[p].largest_capacity);
    const std::vector<int64_t> by_label = net.slab.processes.concatenate(exponents);
    std::vector<int64_t> of_part(by_label.size(), std::numeric_limits<int64_t>::min());
    for (size_t a = 0; a < by_label.size(); ++a)
        of_part[net.part_of[a]] = std::max(of_part[net.part_of[a]], by_label[a]);
    const int64_t first = net.first_piece();
    std::vector<double> scales(net.pieces.size());
    for (size_t p = 0; p < net.pieces.size(); ++p)
        scales[p] = power_of_two_below(of_part[net.part_of[first + p]]);
    return scales;
}

// Writes the unknowns into the own elements' values, each floating part
// shifted back to its conserved content.
void write_solution(Grid& grid, const Network& net, const std::vector<double>& x)
{
    const Elements& elements = net.elements;
    auto value_of = [&](int64_t i) { return net.unknown[i] >= 0 ? x[net.unknown[i]] : grid.val[i]; };
    if (net.piece.empty()) {
        for (int64_t i = elements.begin(); i < elements.end(); ++i)
            grid.val[i] = value_of(i);
        return;
    }
    const std::vector<double> scales = capacity_scales(net);
    // What the solve took from each piece's content, and its capacity.
    std::vector<double> taken(net.pieces.size(), 0.0), capacity(net.pieces.size(), 0.0);
    for (int64_t i = elements.begin(); i < elements.end(); ++i) {
        if (net.piece[i] < 0)
            continue;
        const double c = grid.rhoc[grid.type[i]] * scales[net.piece[i]];
        taken[net.piece[i]] += c * (grid.val[i] - value_of(i));
        capacity[net.piece[i]] += c;
    }
    const std::vector<double> part_taken = part_sums(net, taken);
    const std::vector<double> part_capacity = part_sums(net, capacity);
    const int64_t first = net.first_piece();
    for (int64_t i = elements.begin(); i < elements.end(); ++i) {
        if (net.piece[i] >= 0) {
            const int64_t part = net.part_of[first + net.piece[i]];
            grid.val[i] = value_of(i) + part_taken[part] / part_capacity[part];
        } else if (net.unknown[i] >= 0) {
            grid.val[i] = value_of(i);
        }
    }
}

bool uses_stencil(Method method)
{
    return method != Method::assembled;
}

// The aggregates' rows of slabs span processes, which BoomerAMG serves.
Coarse coarse_of(const Slab& slab, Method method)
{
    return method == Method::stencil_hypre || !whole(slab) ? Coarse::boomeramg : Coarse::multilevel;
}

// Whether the solve calls HYPRE, and so MPI.
bool uses_backend(const Slab& slab, Method method)
{
    return !uses_stencil(method) || coarse_of(slab, method) == Coarse::boomeramg;
}

// A grid without elements is its own steady state.
Result nothing_to_solve(const Slab& slab, const Options& options)
{
    Result result;
    result.krylov.converged = true;
    result.backend =
        uses_stencil(options.method) ? stencil_method_name(true, coarse_of(slab, options.method)) : method_name(true);
    return result;
}

// Peak memory the assembled rows take beyond the grid, per unknown, with some
// room to spare: 260 bytes (resident 269) at 96^3 and 128^3. HYPRE aborts the
// process when an allocation fails, so a solve it could not finish must not
// begin.
constexpr uint64_t assembled_bytes = 280;
// Starting MPI and HYPRE maps 150-180 MB, the more the fewer CPUs the
// process may use (measured on 2 to 5); a start that runs out of memory
// aborts the process too. With 128 MB allowed, a solve under a limit 400 MB
// above the process's size began and aborted on 5 CPUs.
constexpr uint64_t backend_start_bytes = uint64_t{256} << 20;

// What a solve will take, and how a shortfall is told.
struct MemoryNeed {
    uint64_t bytes = 0;
    uint64_t fits = 0;
    int64_t unknowns = 0;
    uint64_t per_unknown = 0;
    const char* method = "";
    bool starts_backend = false;

    static std::string megabytes(uint64_t b) { return std::to_string((b + (1 << 19)) >> 20) + " MB"; }

    std::string what() const
    {
        return "the steady state needs about " + megabytes(bytes) + " beyond the grid (" + std::to_string(per_unknown)
               + " bytes for each of its " + std::to_string(unknowns) + " updated elements with the " + method
               + " method" + (starts_backend ? ", and " + megabytes(backend_start_bytes) + " to start MPI" : "")
               + ")";
    }
    Refusal refusal() const
    {
        if (bytes <= fits)
            return {};
        return "out of memory: " + what() + ", but only " + megabytes(fits) + " more fit in this process's limits";
    }
    Refusal ran_out() const
    {
        return "out of memory: " + what() + "; " + megabytes(fits) + " more fitted when it began";
    }
};

// Held elements take no memory of the solve, so the updated ones are counted.
MemoryNeed memory_need(const Grid& grid, const Slab& slab, const Options& options)
{
    const Elements elements(grid, slab.layout);
    MemoryNeed need;
    for (int64_t i = elements.begin(); i < elements.end(); ++i)
        need.unknowns += grid.update[i] != 0;
    const bool stencil = uses_stencil(options.method);
    need.method = stencil ? "stencil" : "assembled";
    need.per_unknown = stencil ? stencil_bytes_per_unknown(coarse_of(slab, options.method)) : assembled_bytes;
    need.bytes = need.per_unknown * static_cast<uint64_t>(need.unknowns);
    need.starts_backend =
        uses_backend(slab, options.method) && need.unknowns > 0 && mpi_state() == MpiState::not_started;
    if (need.starts_backend)
        need.bytes += backend_start_bytes;
    need.fits = memory_headroom();
    return need;
}

// A digest of everything the solve reads from the grid: types, update flags,
// the values of held elements, local coefficients, tables, lengths and bound.
// It is taken after every iteration, so its lanes are many and kept in
// registers: with four in memory it took 4 % of a solve's time. Taken so 51
// times in a tortuosity call at 100^3, 44 ms on one thread, it is shared by
// the solve's crew when that calls back: the elements come in fixed runs,
// each with lanes of its own, so the digest does not depend on who takes it.
class GridDigest {
public:
    explicit GridDigest(const Grid& grid)
    {
        mix_runs(grid.ntot, [&](int64_t i) {
            const uint64_t held = grid.update[i] == 0 ? bits(grid.val[i]) : 0;
            return (uint64_t{static_cast<uint16_t>(grid.type[i])} << 16 | static_cast<uint16_t>(grid.update[i]))
                   ^ held;
        });
        if (grid.has_local_coef())
            mix_runs(3 * grid.ntot, [&](int64_t i) { return bits(grid.local.get()[i]); });
        for (int axis = 0; axis < 3; ++axis) {
            mix_all(lane_, 0, grid.pair_count(),
                    [&](int64_t k) { return static_cast<uint32_t>(grid.inter[axis][k]) ^ bits(grid.coef[axis][k]); });
            mix(lane_[axis], bits(grid.length[axis]) ^ static_cast<uint32_t>(grid.bound[axis])
                                 ^ uint64_t{static_cast<uint32_t>(grid.bound[axis + 3])} << 32);
        }
    }

    bool operator==(const GridDigest&) const = default;

private:
    static constexpr int lanes = 8;
    using Lanes = std::array<uint64_t, lanes>;
    static constexpr Lanes seeds = {1, 2, 3, 4, 5, 6, 7, 8};

    static uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
    static void mix(uint64_t& h, uint64_t word)
    {
        h = (h ^ word) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
    }
    // Mixes word(i) for i in [begin, end) into lane (i - begin) % lanes.
    template <class Word>
    static void mix_all(Lanes& lanes_of, int64_t begin, int64_t end, Word&& word)
    {
        Lanes h = lanes_of;
        int64_t i = begin;
        for (; i + lanes <= end; i += lanes)
            for (int l = 0; l < lanes; ++l)
                mix(h[l], word(i + l));
        for (; i < end; ++i)
            mix(h[(i - begin) % lanes], word(i));
        lanes_of = h;
    }
    // Mixes word(i) for i in [0, n) by runs, then the runs' lanes in order.
    template <class Word>
    void mix_runs(int64_t n, Word&& word)
    {
        const Runs runs(0, n);
        std::vector<Lanes> of_run(static_cast<size_t>(runs.count()), seeds);
        const auto digest = [&](int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                mix_all(of_run[static_cast<size_t>(r)], runs.begin(r), runs.end(r), word);
        };
        if (Crew* crew = Crew::leading())
            crew->ranges(runs.count(), digest);
        else
            digest(0, runs.count());
        for (const Lanes& h : of_run)
            for (int l = 0; l < lanes; ++l)
                mix(lane_[l], h[l]);
    }

    Lanes lane_ = seeds;
};

// Progress and interrupt as the solve calls them. Python code may run in
// either (the callback, signal handlers) and write types through a view, so
// the types are checked again after each, before anything looks them up: a
// type outside the tables stops the solve. So does any other change to what
// the solve reads, as the operator looks the grid up as it goes and would
// answer a mixture of two problems.
struct Watched {
    Progress progress;
    Interrupt interrupt;
    Refusal spoiled;

    Watched(const Grid& grid, const Progress& outer_progress, const Interrupt& outer_interrupt) : at_start_(grid)
    {
        // The types were in range at the start: while the digest holds, they are.
        const auto checked = [this, &grid](bool stop) {
            if (spoiled.empty() && !(GridDigest(grid) == at_start_))
                spoiled = types_in_range(grid) ? "the grid was changed during the steady solve" : "invalid type";
            return stop || !spoiled.empty();
        };
        // Without a callback of the caller's, no Python code runs here.
        progress = [=, &outer_progress](int iteration, double residual) {
            return outer_progress && checked(outer_progress(iteration, residual));
        };
        interrupt = [=, &outer_interrupt] { return checked(outer_interrupt && outer_interrupt()); };
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    const GridDigest at_start_;
};

Result solve_network(Grid& grid, const Slab& slab, const Options& options, const Progress& outer_progress,
                     const Interrupt& outer_interrupt)
{
    const Watched watched(grid, outer_progress, outer_interrupt);
    const Progress& progress = watched.progress;
    const Interrupt& interrupt = watched.interrupt;
    Result result;
    Weights weights;
    std::vector<uint8_t> state;
    Refusal refusal = agreed(slab, [&] { return check_grid(grid, slab.layout, options, weights, state); });
    double scale = 1.0;
    if (refusal.empty())
        refusal = scale_of_weights(slab, weights, scale);
    Network net(grid, slab, scale);
    net.state = std::move(state);
    if (refusal.empty())
        refusal = build_network(net);
    if (!refusal.empty())
        return {refusal == out_of_memory ? Outcome::no_memory : Outcome::refused, refusal};
    result.symmetric = net.symmetric;
    const bool stencil = uses_stencil(options.method);
    const Coarse coarse = coarse_of(slab, options.method);
    result.backend = stencil ? stencil_method_name(net.symmetric, coarse) : method_name(net.symmetric);
    const Rows range{net.row_offset[static_cast<size_t>(net.rank)], static_cast<int64_t>(net.element_of.size()),
                     net.row_offset.back()};
    std::vector<double> x, rhs;
    refusal = agreed(slab, [&] {
        x.resize(static_cast<size_t>(range.count));
        // The stencil forms its right-hand side where it reads it.
        rhs.resize(stencil ? 0 : static_cast<size_t>(range.count));
        Row row;
        for (int64_t u = 0; u < range.count; ++u) {
            if (!stencil)
                balance(net, options, net.element_of[u], row, rhs[u]);
            x[u] = grid.val[net.element_of[u]];
        }
        return Refusal{};
    });
    if (!refusal.empty())
        return {Outcome::no_memory, refusal};
    if (range.total > 0) {
        const KrylovSettings settings{options.tol, options.maxiter, net.symmetric};
        if (stencil) {
            // The stencil looks its unknowns up by element.
            release(net.element_of);
            // Without the row, which the stencil never reads.
            const RightHandSide b = [&](int64_t i) { return balance_of(net, options, i, [](const Face&) {}); };
            const Numbering numbering{net.unknown, range.count, number_ghosts(net, range.count)};
            result.krylov =
                solve_stencil(grid, slab.layout, net.walker, numbering, b, x, settings, coarse, progress, interrupt);
        } else {
            const RowSource rows = [&](int64_t u, Row& out) {
                double unused;
                balance(net, options, net.element_of[u], out, unused);
            };
            result.krylov =
                solve_linear(slab.processes, range, rows, std::move(rhs), x, settings, progress, interrupt);
        }
    } else {
        result.krylov.converged = true;
    }
    // The last look for signals comes once the solver has freed its memory,
    // just before the values are written: a Ctrl-C up to here leaves them
    // as they were, and once they are written the call returns.
    if (!result.krylov.stopped && result.krylov.converged)
        result.krylov.stopped = slab.processes.any(interrupt());
    if (result.krylov.stopped) {
        refusal = agree(slab, watched.spoiled);
        if (!refusal.empty())
            return {Outcome::refused, refusal};
        result.outcome = Outcome::interrupted;
        return result;
    }
    if (!result.krylov.converged) {
        result.outcome = Outcome::not_converged;
        result.message = "the steady state did not converge";
        return result;
    }
    write_solution(grid, net, x);
    return result;
}

}  // namespace

Result steady_state(Grid& grid, const Slab& slab, const Options& options, const Progress& progress,
                    const Interrupt& interrupt)
{
    if (grid.ntot == 0)
        return nothing_to_solve(slab, options);
    if (uses_backend(slab, options.method) && mpi_state() == MpiState::finalised)
        return {Outcome::backend_failure,
                "MPI was finalised (by MPI.Finalize() or at the interpreter's exit): "
                "HYPRE's methods cannot be used in this process any more"};
    MemoryNeed need;
    try {
        need = memory_need(grid, slab, options);
        if (Refusal refusal = agree(slab, need.refusal()); !refusal.empty())
            return {Outcome::no_memory, refusal};
        Result result = solve_network(grid, slab, options, progress, interrupt);
        if (result.outcome == Outcome::no_memory)
            result.message = need.ran_out();
        return result;
    } catch (const std::bad_alloc&) {
        return {Outcome::no_memory, need.ran_out()};
    } catch (const std::system_error& e) {
        // A thread that gets no stack: memory is short.
        if (e.code() == std::errc::resource_unavailable_try_again)
            return {Outcome::no_memory, need.ran_out()};
        return {Outcome::backend_failure, e.what()};
    } catch (const std::exception& e) {
        return {Outcome::backend_failure, e.what()};
    }
}

namespace {

// The sums of flow_sums over a run of the own elements.
FlowSums run_flow_sums(const Grid& grid, const SlabLayout& slab, const FaceWalker& walker, int axis, bool halve_ends,
                       const double (&jump)[3], int64_t begin, int64_t end)
{
    FlowSums sums{{0.0, 0.0, 0.0}, 0.0, 0.0};
    const int64_t stride[3] = {1, grid.nx, int64_t{grid.nx} * grid.ny};
    const int64_t whole[3] = {grid.nx, grid.ny, slab.whole_layers(grid)};
    const int64_t shift[3] = {0, 0, slab.global_first - slab.first};  // own layer to whole-grid layer
    const int64_t n_cut = whole[axis];
    for (int64_t i = begin; i < end; ++i) {
        const int64_t layer = (i / stride[axis]) % grid.size(axis) + shift[axis];
        const bool end_layer = layer == 0 || layer == n_cut - 1;
        walker.faces(i, [&](const Face& f) {
            if (!f.neighbour_above)
                return;  // each face once, from its lower side
            const double upper = grid.val[f.neighbour] + (f.seam ? jump[f.axis] : 0.0);
            const double flow = walker.conductance(f.axis, i, f.neighbour) * (grid.val[i] - upper);
            const bool halved = halve_ends && f.axis != axis && end_layer;
            sums.face_sum[f.axis] += halved ? 0.5 * flow : flow;
            if (f.axis == axis && !f.seam && layer == 0)
                sums.first_cut += flow;
            if (f.axis == axis && !f.seam && layer == n_cut - 2)
                sums.last_cut += flow;
        });
        // A single periodic layer faces itself across the seam, which the
        // network leaves out: only a jump makes it carry anything.
        for (int lone = X; lone <= Z; ++lone) {
            if (whole[lone] == 1 && (periodic_lower(grid, lone) || periodic_upper(grid, lone)))
                sums.face_sum[lone] -= walker.conductance(lone, i, i) * jump[lone];
        }
    }
    return sums;
}

}  // namespace

// Alone it took 17 ms of a tortuosity call at 100^3: the crew shares it.
bool flow_sums(const Grid& grid, const SlabLayout& slab, int axis, bool halve_ends, const double (&jump)[3],
               FlowSums& sums)
{
    sums = FlowSums{{0.0, 0.0, 0.0}, 0.0, 0.0};
    if (!types_in_range(grid) && !grid.has_local_coef())
        return false;
    if (grid.ntot == 0)
        return true;  // no face
    const Runs runs{Elements(grid, slab)};
    const FaceWalker walker(grid, slab);
    std::vector<FlowSums> of_run(static_cast<size_t>(runs.count()));
    runs.on_crew([&](Crew& crew) {
        crew.each([&](int64_t r) {
            of_run[static_cast<size_t>(r)] =
                run_flow_sums(grid, slab, walker, axis, halve_ends, jump, runs.begin(r), runs.end(r));
        });
    });
    for (const FlowSums& part : of_run) {
        for (int a = X; a <= Z; ++a)
            sums.face_sum[a] += part.face_sum[a];
        sums.first_cut += part.first_cut;
        sums.last_cut += part.last_cut;
    }
    return true;
}

}  // namespace calvox::steady
