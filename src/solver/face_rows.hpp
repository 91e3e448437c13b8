// The flow of an element across its six faces, written once for every caller:
// the single-element query, the measuring pass and the time-step kernel.
//
// Elements are visited row by row (a row runs along x). A row's neighbours
// along y and z are whole rows, found once per row, so the loop over x needs
// neither integer division nor boundary tests; only the first and last element
// of a row look at the x boundaries.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "grid/conductance.hpp"
#include "grid/grid.hpp"
#include "platform/inline.hpp"

// The time-step kernel is compiled once per instruction set (CALVOX_ISA names
// the variant). Everything that carries code below lives in a namespace of that
// name, so that no variant's copy of a function can stand in for another's.
#ifndef CALVOX_ISA
#define CALVOX_ISA generic
#define CALVOX_ISA_GENERIC 1
#endif

namespace calvox::face_rows {

struct Flow {
    double x, y, z;
};

// One row as seen from a face: values, types and, in local-coefficient mode,
// the coefficient of the face's axis (which belongs to the lower-side element).
struct Side {
    const double* val;
    const int16_t* type;
    const double* coef;
};

// A row and its neighbour rows along y and z. A missing neighbour (insulated
// boundary) points at the row itself, so that reading it is harmless, and its
// face's flow is masked to +0.0 by the lower_mask/upper_mask bits.
struct RowSides {
    Side own[3];             // the row, with the local coefficients of each axis
    Side lower[3];           // y and z entries only
    Side upper[3];           // y and z entries only
    uint64_t lower_mask[3];  // all ones when the face exists, else zero
    uint64_t upper_mask[3];
    bool all_faces;  // every y and z face present
    const int16_t* update;
};

// Where the values of a layer and of its two neighbour layers along the layer
// axis start. Usually all three lie in the grid's value array; while a step
// updates the array in place, the old values come from copies. A layer that
// does not exist (an insulated end) may be given as anything.
struct LayerValues {
    const double* own;
    const double* lower;
    const double* upper;
};

// Counts and boundaries, and the arrays a sweep reads besides the values.
//
// The grid is cut into layers of whole rows across the layer axis: z, or y
// when nz is 1. A sweep goes through the layers in order, and threads take
// runs of whole layers.
struct Geometry {
    int32_t nx, ny, nz;
    int64_t nrows;  // ny * nz
    int layer_axis;
    int64_t layers;
    int64_t rows_per_layer;
    int64_t layer_size;  // elements
    bool periodic_lower[3];
    bool periodic_upper[3];
    const int16_t* type;
    const int16_t* update;
    const double* local[3];  // null outside local-coefficient mode

    explicit Geometry(const Grid& grid);

    // Layer `layer` and its neighbours in the value array val.
    LayerValues layer_values(const double* val, int64_t layer) const;

    // The sides of row k of a layer.
    RowSides row(const LayerValues& values, int64_t layer, int64_t k) const;

    // The sides of row r (r = y + ny*z) over the value array val.
    RowSides row(const double* val, int64_t r) const
    {
        const int64_t layer = r / rows_per_layer;
        return row(layer_values(val, layer), layer, r % rows_per_layer);
    }

    // How many rows of a layer from row k on, up to row end, have their
    // neighbours at the same offsets as row k: the rows away from the y
    // boundaries when layers are z layers.
    int64_t rows_alike(int64_t k, int64_t end) const;
};

// Where the face conductances come from, decided once per call.
struct Conductances {
    enum Source {
        local,   // local-coefficient mode
        table,   // `copied`: every pair's conductance, [lower type * ntype + upper type]
        direct,  // the grid's own tables, looked up at each face
    };

    // Without copy_table the faces read the grid's tables directly, which
    // suits a single element.
    explicit Conductances(const Grid& grid, bool copy_table = true);

    Source source;
    int32_t ntype;
    const double* copied[3];
    const int32_t* inter[3];
    const double* coef[3];
    double length[3];

private:
    std::vector<double> table_;
};

inline namespace CALVOX_ISA {

// The sides of the row `offset` elements further on, when its neighbours lie
// at the same offsets.
CALVOX_INLINE RowSides shifted(const RowSides& s, int64_t offset)
{
    auto shift = [offset](Side side) {
        side.val += offset;
        side.type += offset;
        if (side.coef != nullptr)
            side.coef += offset;
        return side;
    };
    RowSides t = s;
    for (int axis = X; axis <= Z; ++axis) {
        t.own[axis] = shift(s.own[axis]);
        if (axis != X) {
            t.lower[axis] = shift(s.lower[axis]);
            t.upper[axis] = shift(s.upper[axis]);
        }
    }
    t.update += offset;
    return t;
}

// The flow through one face, from the value on its lower side to the one on
// its upper side: the one formula every path uses, on doubles and on vectors
// of doubles alike.
template <class Values, class Conductance>
CALVOX_INLINE Values face_flow(Values lower, Values upper, Conductance conductance)
{
    return (upper - lower) * conductance;
}

// A face's flow where the face exists (mask all ones), +0.0 where it does not
// (mask zero). A bit mask rather than a branch keeps the loop vectorisable.
// Flows and masks are doubles and 64-bit words, or vectors of them lane by lane.
template <class Flows, class Masks>
CALVOX_INLINE Flows masked(Flows flow, Masks mask)
{
    return std::bit_cast<Flows>(std::bit_cast<Masks>(flow) & mask);
}

// Net flow along an axis: the upper face's flow minus the lower face's, each
// masked unless every face of the row is known to exist.
template <bool AllFaces, class Values, class Mask>
CALVOX_INLINE Values net_flow(Values upper, Values lower, Mask upper_mask, Mask lower_mask)
{
    if constexpr (!AllFaces) {
        upper = masked(upper, upper_mask);
        lower = masked(lower, lower_mask);
    }
    return upper - lower;
}

struct TableFaces {
    const double* conductance[3];
    int32_t ntype;

    CALVOX_INLINE double operator()(int axis, const Side& lo, int64_t xl, const Side& hi, int64_t xh) const
    {
        return face_flow(lo.val[xl], hi.val[xh], conductance[axis][lo.type[xl] * ntype + hi.type[xh]]);
    }
};

// For kinds that carry no flow and for type counts whose pair tables are too
// large to copy.
struct DirectFaces {
    const int32_t* inter[3];
    const double* coef[3];
    double length[3];
    int32_t ntype;

    CALVOX_INLINE double operator()(int axis, const Side& lo, int64_t xl, const Side& hi, int64_t xh) const
    {
        // Types outside the tables cannot be set; should one appear anyway its
        // face carries nothing rather than reading outside the tables.
        const int64_t pair = int64_t{lo.type[xl]} * ntype + hi.type[xh];
        double conductance;
        if (pair < 0 || pair >= int64_t{ntype} * ntype
            || !face_conductance(inter[axis][pair], coef[axis][pair], length[axis], conductance))
            return 0.0;
        return face_flow(lo.val[xl], hi.val[xh], conductance);
    }
};

// Local-coefficient mode: the lower-side element's coefficient, as stored.
struct LocalFaces {
    CALVOX_INLINE double operator()(int, const Side& lo, int64_t xl, const Side& hi, int64_t xh) const
    {
        return face_flow(lo.val[xl], hi.val[xh], lo.coef[xl]);
    }
};

// Calls visit with the faces object for the source of the conductances. Only
// the generic build serves direct lookups, which are rare and gain nothing
// from wider vectors.
template <class Visit>
CALVOX_INLINE void with_faces(const Conductances& c, Visit&& visit)
{
    if (c.source == Conductances::local) {
        visit(LocalFaces{});
    } else if (c.source == Conductances::table) {
        visit(TableFaces{{c.copied[X], c.copied[Y], c.copied[Z]}, c.ntype});
    } else {
#ifdef CALVOX_ISA_GENERIC
        visit(DirectFaces{{c.inter[X], c.inter[Y], c.inter[Z]},
                          {c.coef[X], c.coef[Y], c.coef[Z]},
                          {c.length[X], c.length[Y], c.length[Z]},
                          c.ntype});
#endif
    }
}

// Net flow along y or z: the upper face's flow minus the lower face's.
template <bool AllFaces, class Faces>
CALVOX_INLINE double across_rows(const Faces& faces, const RowSides& s, int axis, int64_t x)
{
    const double upper = faces(axis, s.own[axis], x, s.upper[axis], x);
    const double lower = faces(axis, s.lower[axis], x, s.own[axis], x);
    return net_flow<AllFaces>(upper, lower, s.upper_mask[axis], s.lower_mask[axis]);
}

// The flow triple of element x of a row whose x neighbours are xl and xu.
template <bool AllFaces, class Faces>
CALVOX_INLINE Flow flow_at(const Faces& faces, const RowSides& s, int64_t x, int64_t xl, int64_t xu, bool has_xl,
                           bool has_xu)
{
    const Side& row = s.own[X];
    const double upper = has_xu ? faces(X, row, x, row, xu) : 0.0;
    const double lower = has_xl ? faces(X, row, xl, row, x) : 0.0;
    return {upper - lower, across_rows<AllFaces>(faces, s, Y, x), across_rows<AllFaces>(faces, s, Z, x)};
}

// Calls visit(x, flow) for the elements x0 … x1-1 of a row: the two ends of
// the row with their x boundaries, the rest by a plain loop.
template <bool AllFaces, class Faces, class Visit>
CALVOX_INLINE void for_each_flow(const Faces& faces, const RowSides& s, const Geometry& g, int64_t x0, int64_t x1,
                                 Visit&& visit)
{
    const int64_t last = g.nx - 1;
    auto at_end = [&](int64_t x) CALVOX_LAMBDA_INLINE {
        const bool has_xl = x > 0 || g.periodic_lower[X];
        const bool has_xu = x < last || g.periodic_upper[X];
        const int64_t xl = x > 0 ? x - 1 : (has_xl ? last : x);
        const int64_t xu = x < last ? x + 1 : (has_xu ? 0 : x);
        visit(x, flow_at<AllFaces>(faces, s, x, xl, xu, has_xl, has_xu));
    };
    int64_t x = x0;
    if (x == 0 && x < x1)
        at_end(x++);
    const int64_t inner_end = x1 < last ? x1 : last;
#pragma GCC ivdep
    for (; x < inner_end; ++x)
        visit(x, flow_at<AllFaces>(faces, s, x, x - 1, x + 1, true, true));
    if (x == last && x < x1)
        at_end(x);
}

// Calls visit(x, flow) for x0 … x1-1, choosing the loop by the row's faces.
template <class Faces, class Visit>
CALVOX_INLINE void for_each_flow(const Faces& faces, const RowSides& s, const Geometry& g, int64_t x0, int64_t x1,
                                 Visit&& visit)
{
    if (s.all_faces)
        for_each_flow<true>(faces, s, g, x0, x1, visit);
    else
        for_each_flow<false>(faces, s, g, x0, x1, visit);
}

}  // namespace CALVOX_ISA

}  // namespace calvox::face_rows
