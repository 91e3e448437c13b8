#include "steady/steady.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "solver/flow.hpp"
#include "steady/faces.hpp"

namespace calvox::steady {

namespace {

enum State : uint8_t { fixed, free, anchored, floating };

// Why a grid has no sound steady state; null when it has one. Refusals are
// plain results, not exceptions: they are an expected answer.
using Refusal = const char*;

Refusal check_grid(const Grid& grid, const Options& options)
{
    for (int axis = X; axis <= Z; ++axis) {
        if (!(std::isfinite(grid.length[axis]) && grid.length[axis] > 0.0))
            return "element lengths must be positive and finite";
        if (!std::isfinite(options.jump[axis]))
            return "seam jumps must be finite";
    }
    if (!types_in_range(grid))
        return "element type outside the tables";
    for (int64_t i = 0; i < grid.ntot; ++i) {
        if (!std::isfinite(grid.val[i]))
            return "values must be finite";
    }
    const FaceWalker walker(grid);
    Refusal refusal = nullptr;
    for (int64_t i = 0; i < grid.ntot && refusal == nullptr; ++i) {
        if (grid.update[i] == 0)
            continue;
        walker.faces(i, [&](const Face& f) {
            if (!f.in_own_row)
                return;
            if (!std::isfinite(f.weight))
                refusal = "conductances must be finite";
            else if (f.weight < 0.0 && refusal == nullptr)
                refusal = "conductances must not be negative";
        });
    }
    return refusal;
}

// A connected part of updated elements that no fixed element reaches. Its
// balance is singular, so its first element is held and the part is shifted
// afterwards to keep what the scheme conserves, the capacity-weighted sum.
struct FloatingPart {
    int64_t pin;
    double capacity = 0.0;
    double content = 0.0;
};

struct Network {
    std::vector<uint8_t> state;
    std::vector<int32_t> unknown;  // per element: its unknown, or -1
    std::vector<int32_t> part;     // per element: its floating part, or -1
    std::vector<FloatingPart> parts;
    std::vector<int32_t> element_of;  // per unknown: its element
    bool symmetric = true;
};

// Marks the updated elements whose balance reaches a fixed element, following
// faces from each element to the elements whose balance counts them.
void mark_anchored(const Grid& grid, const FaceWalker& walker, Network& net)
{
    std::vector<int32_t> queue;
    queue.reserve(static_cast<size_t>(grid.ntot));
    for (int64_t i = 0; i < grid.ntot; ++i) {
        net.state[i] = grid.update[i] != 0 ? free : fixed;
        if (net.state[i] == fixed)
            queue.push_back(static_cast<int32_t>(i));
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        walker.faces(queue[head], [&](const Face& f) {
            if (f.in_neighbour_row && f.weight > 0.0 && net.state[f.neighbour] == free) {
                net.state[f.neighbour] = anchored;
                queue.push_back(static_cast<int32_t>(f.neighbour));
            }
        });
    }
}

Refusal collect_floating_parts(const Grid& grid, const FaceWalker& walker, Network& net)
{
    Refusal refusal = nullptr;
    std::vector<int32_t> queue;
    for (int64_t start = 0; start < grid.ntot; ++start) {
        if (net.state[start] != free)
            continue;
        if (net.part.empty())
            net.part.assign(static_cast<size_t>(grid.ntot), -1);
        const int32_t id = static_cast<int32_t>(net.parts.size());
        FloatingPart part{start};
        queue.assign(1, static_cast<int32_t>(start));
        net.state[start] = floating;
        for (size_t head = 0; head < queue.size(); ++head) {
            const int64_t i = queue[head];
            net.part[i] = id;
            const double rhoc = grid.rhoc[grid.type[i]];
            if (!(std::isfinite(rhoc) && rhoc > 0.0))
                return "capacities of a part that no fixed element reaches must be positive and finite";
            part.capacity += rhoc;
            part.content += rhoc * grid.val[i];
            walker.faces(i, [&](const Face& f) {
                if (f.weight == 0.0)
                    return;
                if (f.in_own_row != f.in_neighbour_row)
                    refusal = "a part that no fixed element reaches lies on a one-sided periodic seam";
                if (net.state[f.neighbour] == free) {
                    net.state[f.neighbour] = floating;
                    queue.push_back(static_cast<int32_t>(f.neighbour));
                }
            });
            if (refusal != nullptr)
                return refusal;
        }
        net.parts.push_back(part);
    }
    return nullptr;
}

Refusal build_network(const Grid& grid, const FaceWalker& walker, Network& net)
{
    net.state.resize(static_cast<size_t>(grid.ntot));
    mark_anchored(grid, walker, net);
    if (Refusal refusal = collect_floating_parts(grid, walker, net))
        return refusal;
    net.unknown.assign(static_cast<size_t>(grid.ntot), -1);
    for (const FloatingPart& part : net.parts)
        net.state[part.pin] = fixed;
    for (int64_t i = 0; i < grid.ntot; ++i) {
        if (net.state[i] == fixed)
            continue;
        net.unknown[i] = static_cast<int32_t>(net.element_of.size());
        net.element_of.push_back(static_cast<int32_t>(i));
        walker.faces(i, [&](const Face& f) {
            if (f.weight != 0.0 && f.in_own_row != f.in_neighbour_row)
                net.symmetric = false;
        });
    }
    return nullptr;
}

// The balance of element i: weights of its unknown neighbours in row, the
// rest (fixed neighbours, seam jumps) in rhs.
void balance(const Grid& grid, const FaceWalker& walker, const Network& net, const Options& options, int64_t i,
             Row& row, double& rhs)
{
    double diagonal = 0.0;
    rhs = 0.0;
    row.count = 0;
    row.add(net.unknown[i], 0.0);
    walker.faces(i, [&](const Face& f) {
        if (!f.in_own_row || f.weight == 0.0)
            return;
        diagonal += f.weight;
        if (net.unknown[f.neighbour] >= 0)
            row.add(net.unknown[f.neighbour], -f.weight);
        else
            rhs += f.weight * grid.val[f.neighbour];
        if (f.seam)
            rhs += (f.neighbour_above ? f.weight : -f.weight) * options.jump[f.axis];
    });
    row.value[0] = diagonal;
}

// Writes the unknowns into val, each floating part shifted back to its
// conserved content.
void write_solution(Grid& grid, const Network& net, const std::vector<double>& x)
{
    std::vector<double> shift(net.parts.size(), 0.0);
    for (size_t p = 0; p < net.parts.size(); ++p)
        shift[p] = net.parts[p].content;
    auto value_of = [&](int64_t i) { return net.unknown[i] >= 0 ? x[net.unknown[i]] : grid.val[i]; };
    for (int64_t i = 0; !net.part.empty() && i < grid.ntot; ++i) {
        if (net.part[i] >= 0)
            shift[net.part[i]] -= grid.rhoc[grid.type[i]] * value_of(i);
    }
    for (size_t p = 0; p < net.parts.size(); ++p)
        shift[p] /= net.parts[p].capacity;
    for (int64_t i = 0; i < grid.ntot; ++i) {
        const int32_t p = net.part.empty() ? -1 : net.part[i];
        if (net.unknown[i] >= 0 || p >= 0)
            grid.val[i] = value_of(i) + (p >= 0 ? shift[p] : 0.0);
    }
}

Result solve_network(Grid& grid, const Options& options, const Progress& progress, const Interrupt& interrupt)
{
    Result result;
    const FaceWalker walker(grid);
    Network net;
    Refusal refusal = check_grid(grid, options);
    if (refusal == nullptr)
        refusal = build_network(grid, walker, net);
    if (refusal != nullptr)
        return {Outcome::refused, refusal};
    result.symmetric = net.symmetric;
    const int64_t n = static_cast<int64_t>(net.element_of.size());
    std::vector<double> x(static_cast<size_t>(n)), rhs(static_cast<size_t>(n));
    Row row;
    for (int64_t u = 0; u < n; ++u) {
        balance(grid, walker, net, options, net.element_of[u], row, rhs[u]);
        x[u] = grid.val[net.element_of[u]];
    }
    if (n > 0) {
        const RowSource rows = [&](int64_t u, Row& out) {
            double unused;
            balance(grid, walker, net, options, net.element_of[u], out, unused);
        };
        result.krylov = solve_linear(n, rows, std::move(rhs), x, {options.tol, options.maxiter, net.symmetric}, progress,
                                     interrupt);
    } else {
        result.krylov.converged = true;
    }
    if (result.krylov.stopped) {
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

Result steady_state(Grid& grid, const Options& options, const Progress& progress, const Interrupt& interrupt)
{
    try {
        return solve_network(grid, options, progress, interrupt);
    } catch (const std::bad_alloc&) {
        return {Outcome::no_memory, "out of memory"};
    } catch (const std::exception& e) {
        return {Outcome::backend_failure, e.what()};
    }
}

bool flow_sums(const Grid& grid, int halved_axis, const double (&jump)[3], FlowSums& sums)
{
    sums = FlowSums{{0.0, 0.0, 0.0}, 0.0, 0.0};
    if (!types_in_range(grid) && !grid.has_local_coef())
        return false;
    const FaceWalker walker(grid);
    const int cut_axis = halved_axis >= 0 ? halved_axis : X;
    const int64_t stride[3] = {1, grid.nx, int64_t{grid.nx} * grid.ny};
    const int64_t n_cut = grid.size(cut_axis);
    for (int64_t i = 0; i < grid.ntot; ++i) {
        const int64_t layer = (i / stride[cut_axis]) % n_cut;
        const bool end_layer = layer == 0 || layer == n_cut - 1;
        walker.faces(i, [&](const Face& f) {
            if (!f.neighbour_above)
                return;  // each face once, from its lower side
            const double upper = grid.val[f.neighbour] + (f.seam ? jump[f.axis] : 0.0);
            const double flow = walker.conductance(f.axis, i, f.neighbour) * (grid.val[i] - upper);
            const bool halved = f.axis != halved_axis && halved_axis >= 0 && end_layer;
            sums.face_sum[f.axis] += halved ? 0.5 * flow : flow;
            if (f.axis == cut_axis && !f.seam && layer == 0)
                sums.first_cut += flow;
            if (f.axis == cut_axis && !f.seam && layer == n_cut - 2)
                sums.last_cut += flow;
        });
        // A single periodic layer faces itself across the seam, which the
        // network leaves out: only a jump makes it carry anything.
        for (int axis = X; axis <= Z; ++axis) {
            if (grid.size(axis) == 1 && (grid.bound[axis] != BoundInsulate || grid.bound[axis + 3] != BoundInsulate))
                sums.face_sum[axis] -= walker.conductance(axis, i, i) * jump[axis];
        }
    }
    return true;
}

}  // namespace calvox::steady
