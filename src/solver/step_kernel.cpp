// The time-step kernel. This file is compiled once for each instruction set
// the build targets (CALVOX_ISA names the variant); step.cpp picks the best
// one the processor runs.
//
// Rows whose neighbours lie at the same offsets are swept together, in
// stretches of up to `stretch` elements, each in two loops. The first reads
// the 16-bit types and flags and looks up the conductance of every face, each
// element's capacity and whether it is updated. The second then works on
// doubles alone, which is what lets the compiler use full-width vectors. With
// AVX-512 and at most four types the lookups are register permutations and
// one loop does both. Every loop works a face out with face_flow and net_flow
// (stencil.hpp), as flow_at does, so all give the very same values.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>

#include "solver/step.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
// GCC 12 takes the deliberately undefined inputs of some intrinsics for
// uninitialised variables.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace calvox::CALVOX_ISA {

using namespace stencil;

namespace {

constexpr int64_t stretch = 256;

// These take doubles and vectors of doubles alike.
struct Divide {
    template <class A, class B>
    CALVOX_INLINE A operator()(A a, B b) const { return a / b; }
};

struct Multiply {
    template <class A, class B>
    CALVOX_INLINE A operator()(A a, B b) const { return a * b; }
};

// Dividing by a divisor or multiplying by its exact reciprocal: `by` holds
// whichever of the two the operation takes.
template <class Op>
struct PerLength {
    double by[3];
    template <class Flow>
    CALVOX_INLINE Flow operator()(Flow flow, int axis) const { return Op{}(flow, by[axis]); }
};

template <class Op>
struct PerCapacity {
    const double* by;  // per type
    template <class Rate>
    CALVOX_INLINE Rate operator()(Rate rate, Rate by_type) const { return Op{}(rate, by_type); }
};

template <class Visit>
void with_divisors(const Divisors& d, Visit&& visit)
{
    auto with_capacity = [&](const auto& per_length) {
        if (d.inverse_rhoc.empty())
            visit(per_length, PerCapacity<Divide>{d.rhoc});
        else
            visit(per_length, PerCapacity<Multiply>{d.inverse_rhoc.data()});
    };
    if (d.lengths_exact)
        with_capacity(PerLength<Multiply>{{d.inverse_length[X], d.inverse_length[Y], d.inverse_length[Z]}});
    else
        with_capacity(PerLength<Divide>{{d.length[X], d.length[Y], d.length[Z]}});
}

// What the update loop needs of a stretch x0 … x0+n-1 of a row besides the
// values. x_face[j] is the face between x0+j-1 and x0+j, so element j has
// x_face[j] below and x_face[j+1] above.
struct Stretch {
    const double* x_face;
    const double* lower[3];  // y and z entries: conductance of the face below
    const double* upper[3];  // and above each element
    const double* capacity;  // rhoc or its inverse, as PerCapacity takes it
    const int64_t* keep;     // nonzero for updated elements
};

// Buffers for the lookups of one stretch; they stay in the first-level cache.
struct StretchBuffers {
    double x_face[stretch + 1];
    double lower[3][stretch];
    double upper[3][stretch];
    double capacity[stretch];
    int64_t keep[stretch];
};

// Capacities and update flags of a stretch: needed in both modes.
template <class Capacity>
void look_up_elements(const RowSides& s, const Capacity& per_capacity, int64_t x0, int64_t n, StretchBuffers& b)
{
    const int16_t* type = s.own[X].type + x0;
    const int16_t* update = s.update + x0;
#pragma GCC ivdep
    for (int64_t j = 0; j < n; ++j) {
        b.capacity[j] = per_capacity.by[type[j]];
        b.keep[j] = update[j] != 0 ? -1 : 0;
    }
}

// Conductances of the faces of a stretch from the copied pair tables.
void look_up_pairs(const TableFaces& faces, const RowSides& s, int64_t x0, int64_t n, StretchBuffers& b)
{
    const int32_t ntype = faces.ntype;
    const int16_t* type = s.own[X].type + x0;
    const double* g = faces.conductance[X];
#pragma GCC ivdep
    for (int64_t j = 0; j <= n; ++j)
        b.x_face[j] = g[type[j - 1] * ntype + type[j]];
    for (int axis = Y; axis <= Z; ++axis) {
        const double* ga = faces.conductance[axis];
        const int16_t* below = s.lower[axis].type + x0;
        const int16_t* above = s.upper[axis].type + x0;
#pragma GCC ivdep
        for (int64_t j = 0; j < n; ++j) {
            b.lower[axis][j] = ga[below[j] * ntype + type[j]];
            b.upper[axis][j] = ga[type[j] * ntype + above[j]];
        }
    }
}

template <class Capacity>
Stretch look_up(const TableFaces& faces, const RowSides& s, const Capacity& per_capacity, int64_t x0, int64_t n,
                StretchBuffers& b)
{
    look_up_elements(s, per_capacity, x0, n, b);
    look_up_pairs(faces, s, x0, n, b);
    return {b.x_face, {nullptr, b.lower[Y], b.lower[Z]}, {nullptr, b.upper[Y], b.upper[Z]}, b.capacity, b.keep};
}

#if defined(__AVX512F__)
// With at most four types, a pair table has at most 16 entries and fits in two
// registers: a lookup is then one permutation instead of a gather, cheap
// enough to do in the update loop itself rather than through buffers.
constexpr int64_t lanes = 8;
constexpr int32_t max_few_types = 4;

struct FewTypes {
    __m512d pair[3][2];  // entry lower * max_few_types + upper
    __m512d by_type;     // rhoc or its inverse
};

template <class Capacity>
std::optional<FewTypes> few_types(const TableFaces& faces, const Capacity& per_capacity)
{
    if (faces.ntype > max_few_types)
        return std::nullopt;
    FewTypes f;
    for (int axis = X; axis <= Z; ++axis) {
        double pair[2 * lanes] = {};
        for (int32_t a = 0; a < faces.ntype; ++a) {
            for (int32_t b = 0; b < faces.ntype; ++b)
                pair[a * max_few_types + b] = faces.conductance[axis][a * faces.ntype + b];
        }
        f.pair[axis][0] = _mm512_loadu_pd(pair);
        f.pair[axis][1] = _mm512_loadu_pd(pair + lanes);
    }
    double by_type[lanes] = {};
    std::copy(per_capacity.by, per_capacity.by + faces.ntype, by_type);
    f.by_type = _mm512_loadu_pd(by_type);
    return f;
}

// Eight 16-bit types or flags; lanes outside the mask read as 0.
CALVOX_INLINE __m128i load_shorts(const int16_t* p, __mmask8 mask)
{
    return _mm_maskz_loadu_epi16(mask, p);
}

CALVOX_INLINE __m512d pair_lookup(const __m512d (&table)[2], __m128i lower, __m128i upper)
{
    const __m128i entry = _mm_or_si128(_mm_slli_epi16(lower, 2), upper);  // lower * max_few_types + upper
    return _mm512_permutex2var_pd(table[0], _mm512_cvtepi16_epi64(entry), table[1]);
}

// One side of the faces along y or z: the neighbour row's values and types,
// and whether the faces exist.
struct FewSide {
    const double* val;
    const int16_t* type;
    __mmask8 face;  // all lanes or none
};

// Net flow along y or z of eight elements, as `across` below works it out.
template <bool AllFaces>
CALVOX_INLINE __m512d across_few(const __m512d (&pair)[2], const FewSide& lower, const FewSide& upper, int64_t x,
                                 __mmask8 m, __m128i t, __m512d v)
{
    const __m512d below = _mm512_maskz_loadu_pd(m, lower.val + x);
    const __m512d above = _mm512_maskz_loadu_pd(m, upper.val + x);
    const __m512d up = face_flow(v, above, pair_lookup(pair, t, load_shorts(upper.type + x, m)));
    const __m512d down = face_flow(below, v, pair_lookup(pair, load_shorts(lower.type + x, m), t));
    return net_flow<AllFaces>(up, down, upper.face, lower.face);
}

// Elements begin … end-1 of the rows seen through s, with the arithmetic of
// update_stretch, eight at a time. Everything the loop reads besides the rows
// is copied into locals first: stores of doubles may alias the tables, and
// the compiler would otherwise load them again for every vector.
template <bool AllFaces, class Lengths, class Capacity>
void update_few(const FewTypes f, const RowSides& s, const Lengths per_length, const Capacity per_capacity,
                const double dt, int64_t begin, int64_t end, double* dst)
{
    const double* val = s.own[X].val;
    const int16_t* type = s.own[X].type;
    const int16_t* update = s.update;
    auto side = [&](int axis, bool upper) {
        const Side& row = upper ? s.upper[axis] : s.lower[axis];
        const uint64_t mask = upper ? s.upper_mask[axis] : s.lower_mask[axis];
        return FewSide{row.val, row.type, static_cast<__mmask8>(mask != 0 ? 0xff : 0)};
    };
    const FewSide lower_y = side(Y, false), upper_y = side(Y, true);
    const FewSide lower_z = side(Z, false), upper_z = side(Z, true);
    for (int64_t x = begin; x < end; x += lanes) {
        const __mmask8 m = end - x >= lanes ? 0xff : static_cast<__mmask8>((1u << (end - x)) - 1);
        const __m128i t = load_shorts(type + x, m);
        const __m512d v = _mm512_maskz_loadu_pd(m, val + x);
        const __m512d next_x = _mm512_maskz_loadu_pd(m, val + x + 1);
        const __m512d previous_x = _mm512_maskz_loadu_pd(m, val + x - 1);
        const __m512d nx = face_flow(v, next_x, pair_lookup(f.pair[X], t, load_shorts(type + x + 1, m)))
                           - face_flow(previous_x, v, pair_lookup(f.pair[X], load_shorts(type + x - 1, m), t));
        const __m512d ny = across_few<AllFaces>(f.pair[Y], lower_y, upper_y, x, m, t, v);
        const __m512d nz = across_few<AllFaces>(f.pair[Z], lower_z, upper_z, x, m, t, v);
        const __m512d rate = (per_length(nx, X) + per_length(ny, Y)) + per_length(nz, Z);
        const __m512d capacity = _mm512_permutexvar_pd(_mm512_cvtepi16_epi64(t), f.by_type);
        const __m512d next = per_capacity(rate, capacity) * dt + v;
        const __m128i flags = load_shorts(update + x, m);
        _mm512_mask_storeu_pd(dst + x, m, _mm512_mask_blend_pd(_mm_test_epi16_mask(flags, flags), v, next));
    }
}

template <class Lengths, class Capacity>
void update_few(const FewTypes& f, const RowSides& s, const Lengths& per_length, const Capacity& per_capacity,
                double dt, int64_t begin, int64_t end, double* dst)
{
    if (s.all_faces)
        update_few<true>(f, s, per_length, per_capacity, dt, begin, end, dst);
    else
        update_few<false>(f, s, per_length, per_capacity, dt, begin, end, dst);
}
#else
struct FewTypes {};

template <class Capacity>
std::optional<FewTypes> few_types(const TableFaces&, const Capacity&)
{
    return std::nullopt;
}

template <class Lengths, class Capacity>
void update_few(const FewTypes&, const RowSides&, const Lengths&, const Capacity&, double, int64_t, int64_t, double*)
{
}
#endif

// In local-coefficient mode the conductances are the coefficient arrays.
template <class Capacity>
Stretch look_up(const LocalFaces&, const RowSides& s, const Capacity& per_capacity, int64_t x0, int64_t n,
                StretchBuffers& b)
{
    look_up_elements(s, per_capacity, x0, n, b);
    return {s.own[X].coef + x0 - 1,
            {nullptr, s.lower[Y].coef + x0, s.lower[Z].coef + x0},
            {nullptr, s.own[Y].coef + x0, s.own[Z].coef + x0},
            b.capacity,
            b.keep};
}

template <bool AllFaces>
CALVOX_INLINE double across(const Stretch& c, const RowSides& s, int axis, int64_t x, int64_t j, double v)
{
    const double upper = face_flow(v, s.upper[axis].val[x], c.upper[axis][j]);
    const double lower = face_flow(s.lower[axis].val[x], v, c.lower[axis][j]);
    return net_flow<AllFaces>(upper, lower, s.upper_mask[axis], s.lower_mask[axis]);
}

template <bool AllFaces, class Lengths, class Capacity>
void update_stretch(const Stretch& c, const RowSides& s, const Lengths& per_length, const Capacity& per_capacity,
                    double dt, int64_t x0, int64_t n, double* __restrict dst)
{
    const double* val = s.own[X].val;
#pragma GCC ivdep
    for (int64_t j = 0; j < n; ++j) {
        const int64_t x = x0 + j;
        const double v = val[x];
        const double nx = face_flow(v, val[x + 1], c.x_face[j + 1]) - face_flow(val[x - 1], v, c.x_face[j]);
        const double ny = across<AllFaces>(c, s, Y, x, j, v);
        const double nz = across<AllFaces>(c, s, Z, x, j, v);
        const double rate = (per_length(nx, X) + per_length(ny, Y)) + per_length(nz, Z);
        const double next = per_capacity(rate, c.capacity[j]) * dt + v;
        dst[x] = c.keep[j] != 0 ? next : v;
    }
}

// The first and last element of a row, which look at the x boundaries, and
// every element when the conductances are looked up face by face.
template <class Faces, class Lengths, class Capacity>
void update_one_by_one(const Faces& faces, const RowSides& s, const Geometry& geometry, const Lengths& per_length,
                       const Capacity& per_capacity, double dt, int64_t x0, int64_t x1, double* dst)
{
    const double* val = s.own[X].val;
    const int16_t* type = s.own[X].type;
    for_each_flow(faces, s, geometry, x0, x1, [&](int64_t x, const Flow& f) CALVOX_LAMBDA_INLINE {
        const double rate = (per_length(f.x, X) + per_length(f.y, Y)) + per_length(f.z, Z);
        const double next = per_capacity(rate, per_capacity.by[type[x]]) * dt + val[x];
        dst[x] = s.update[x] != 0 ? next : val[x];
    });
}

// Updates `rows` consecutive rows whose neighbours all lie at the same offsets,
// the first of them seen through s. Their interiors are swept as one stretch
// of memory; the elements at the ends of the rows come out wrong there, as
// their x neighbours are not the next ones in memory, and are redone one by one.
template <class Faces, class Lengths, class Capacity>
void update_rows(const Faces& faces, const std::optional<FewTypes>& few_types_present, const RowSides& s,
                 int64_t rows, const Geometry& geometry, const Lengths& per_length, const Capacity& per_capacity,
                 double dt, double* dst)
{
    const int64_t nx = geometry.nx;
    if constexpr (std::is_same_v<Faces, TableFaces> || std::is_same_v<Faces, LocalFaces>) {
        const int64_t end = rows * nx - 1;
        if (few_types_present) {
            update_few(*few_types_present, s, per_length, per_capacity, dt, 1, end, dst);
        } else {
            StretchBuffers buffers;
            for (int64_t x0 = 1; x0 < end; x0 += stretch) {
                const int64_t n = std::min(stretch, end - x0);
                const Stretch c = look_up(faces, s, per_capacity, x0, n, buffers);
                if (s.all_faces)
                    update_stretch<true>(c, s, per_length, per_capacity, dt, x0, n, dst);
                else
                    update_stretch<false>(c, s, per_length, per_capacity, dt, x0, n, dst);
            }
        }
        for (int64_t k = 0; k < rows; ++k) {
            const RowSides row = shifted(s, k * nx);
            update_one_by_one(faces, row, geometry, per_length, per_capacity, dt, 0, 1, dst + k * nx);
            if (nx > 1)
                update_one_by_one(faces, row, geometry, per_length, per_capacity, dt, nx - 1, nx, dst + k * nx);
        }
    } else {
        for (int64_t k = 0; k < rows; ++k)
            update_one_by_one(faces, shifted(s, k * nx), geometry, per_length, per_capacity, dt, 0, nx, dst + k * nx);
    }
}

// |dst - src| of an updated element, +0.0 for a fixed one. Written with a bit
// mask: GCC 12 miscompiles the vectorised sum below when this is a conditional
// expression.
CALVOX_INLINE double change_of(const double* src, const double* dst, const int16_t* update, int64_t i)
{
    const uint64_t keep = update[i] != 0 ? ~uint64_t{0} : 0;
    return std::bit_cast<double>(std::bit_cast<uint64_t>(std::fabs(dst[i] - src[i])) & keep);
}

// Fixed lanes, so that the sum of a stretch never depends on where it was computed.
double change_sum(const double* src, const double* dst, const int16_t* update, int64_t n)
{
    constexpr int lanes = 8;
    double lane[lanes] = {};
    int64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (int k = 0; k < lanes; ++k)
            lane[k] += change_of(src, dst, update, i + k);
    }
    double tail = 0.0;
    for (; i < n; ++i)
        tail += change_of(src, dst, update, i);
    return (((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]))) + tail;
}

}  // namespace

double step_layer(const Step& step, const LayerValues& old, int64_t layer, double* dst, bool measure)
{
    const Geometry& geometry = step.geometry;
    const int64_t nx = geometry.nx;
    double change = 0.0;
    with_faces(step.conductances, [&](const auto& faces) {
        with_divisors(step.divisors, [&](const auto& per_length, const auto& per_capacity) {
            std::optional<FewTypes> few;
            if constexpr (std::is_same_v<std::decay_t<decltype(faces)>, TableFaces>)
                few = few_types(faces, per_capacity);
            for (int64_t k = 0, rows; k < geometry.rows_per_layer; k += rows) {
                const RowSides sides = geometry.row(old, layer, k);
                rows = geometry.rows_alike(k, geometry.rows_per_layer);
                update_rows(faces, few, sides, rows, geometry, per_length, per_capacity, step.dt, dst + k * nx);
                if (measure)
                    change += change_sum(sides.own[X].val, dst + k * nx, sides.update, rows * nx);
            }
        });
    });
    return change;
}

}  // namespace calvox::CALVOX_ISA
