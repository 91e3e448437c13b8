// The time-step kernel. This file is compiled once for each instruction set
// the build targets (CALVOX_ISA names the variant); step.cpp picks the best
// one the processor runs.
//
// Rows whose neighbours lie at the same offsets are swept together, in
// stretches of up to `stretch` elements, each in two loops. The first reads
// the 16-bit types and flags and looks up the conductance of every face, each
// element's capacity and whether it is updated. The second then works on
// doubles alone, which is what lets the compiler use full-width vectors. With
// at most four types the lookups are register permutations instead, and one
// loop does both. Every loop works a face out with face_flow and net_flow
// (stencil.hpp), as flow_at does, so all give the very same values.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "solver/step.hpp"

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

// With at most four types a pair table has at most 16 entries and fits in a
// few registers. Where it fits in one or two, a lookup is one permutation
// instead of a gather, cheap enough to do in the update loop itself rather
// than through buffers: up to four types with AVX-512, two with AVX2 and
// NEON. The vectors are GCC's vector extensions, as wide as the variant's
// registers; the compiler makes the permutations vpermt2pd on AVX-512,
// vpermd on AVX2 and tbl on NEON. Measured with AVX2 on a Zen 3 (128^3, one
// thread): two types 227 M element-steps/s against 186 M with gathers; three
// types through four registers and their blends 117 M, slower than gathers
// (187 M). Plain x86-64 has no permutation by a vector of indices before
// SSSE3, and the compiler's stand-in ran at 46 M against 121 M through buffers.
#if defined(__AVX512F__)
constexpr int64_t lanes = 8;
#elif defined(__AVX2__)
constexpr int64_t lanes = 4;
#else
constexpr int64_t lanes = 2;
#endif
#if defined(__x86_64__) && !defined(__SSSE3__)
constexpr bool permutes_by_index = false;
#else
constexpr bool permutes_by_index = true;
#endif
typedef double Doubles __attribute__((vector_size(lanes * sizeof(double))));
typedef int64_t Words __attribute__((vector_size(lanes * sizeof(int64_t))));
typedef int16_t Shorts __attribute__((vector_size(lanes * sizeof(int16_t))));

// A vector read from where p points, aligned or not. Copying it with memcpy
// instead sends short vectors through general registers, and their
// conversion to 64-bit lanes through scalar code.
template <class Vector, class Element>
CALVOX_INLINE Vector load(const Element* p)
{
    typedef Vector Unaligned __attribute__((aligned(alignof(Element)), may_alias));
    return *reinterpret_cast<const Unaligned*>(p);
}

// A table of `entries` doubles in as many vectors as it takes.
template <int entries>
struct Registers {
    static constexpr int count = entries > lanes ? static_cast<int>(entries / lanes) : 1;
    Doubles part[count];

    explicit Registers(const double* table, int32_t used)
    {
        double padded[count * lanes] = {};
        std::copy(table, table + used, padded);
        std::memcpy(part, padded, sizeof part);
    }
};

// Lanes of part[0 … count-1] taken as one table, entries below count * lanes.
template <int count>
CALVOX_INLINE Doubles look_up(const Doubles* part, Words entry)
{
    static_assert(count == 1 || count == 2);
    if constexpr (count == 1)
        return __builtin_shuffle(part[0], entry);
    else
        return __builtin_shuffle(part[0], part[1], entry);
}

// The pair tables laid out with `stride` entries a lower type, stride a power
// of two no smaller than the number of types, and the capacities by type.
template <int32_t stride>
struct FewTypes {
    static constexpr int shift = std::countr_zero(static_cast<uint32_t>(stride));
    Registers<stride * stride> pair[3];
    Registers<stride> by_type;  // rhoc or its inverse

    template <class Capacity>
    FewTypes(const TableFaces& faces, const Capacity& per_capacity)
        : pair{strided(faces, X), strided(faces, Y), strided(faces, Z)}, by_type(per_capacity.by, faces.ntype)
    {
    }

    static Registers<stride * stride> strided(const TableFaces& faces, int axis)
    {
        double table[stride * stride] = {};
        for (int32_t a = 0; a < faces.ntype; ++a)
            std::copy_n(faces.conductance[axis] + a * faces.ntype, faces.ntype, table + a * stride);
        return Registers<stride * stride>(table, stride * stride);
    }

    CALVOX_INLINE Doubles conductance(int axis, Shorts lower, Shorts upper) const
    {
        const Shorts entry = (lower << shift) | upper;
        return look_up<Registers<stride * stride>::count>(pair[axis].part, __builtin_convertvector(entry, Words));
    }

    CALVOX_INLINE Doubles capacity(Shorts type) const
    {
        return look_up<Registers<stride>::count>(by_type.part, __builtin_convertvector(type, Words));
    }
};

// Whether lookups in tables laid out with `stride` entries a lower type are
// single permutations.
template <int32_t stride>
constexpr bool fits = permutes_by_index && Registers<stride * stride>::count <= 2;

// Calls visit with the few-types tables that suit faces, or with nothing
// (a null pointer) when they would not fit.
template <class Capacity, class Visit>
void with_few_types(const TableFaces& faces, const Capacity& per_capacity, Visit&& visit)
{
    if constexpr (fits<2>) {
        if (faces.ntype <= 2)
            return visit(FewTypes<2>(faces, per_capacity));
    }
    if constexpr (fits<4>) {
        if (faces.ntype <= 4)
            return visit(FewTypes<4>(faces, per_capacity));
    }
    visit(nullptr);
}

// One side of the faces along y or z: the neighbour row's values and types,
// and whether the faces exist.
struct FewSide {
    const double* val;
    const int16_t* type;
    Words face;  // all ones in every lane or in none
};

// Net flow along y or z of a vector of elements, as `across` below works it out.
template <bool AllFaces, class Few>
CALVOX_INLINE Doubles across_few(const Few& f, int axis, const FewSide& lower, const FewSide& upper, int64_t x,
                                 Shorts t, Doubles v)
{
    const Doubles below = load<Doubles>(lower.val + x);
    const Doubles above = load<Doubles>(upper.val + x);
    const Doubles up = face_flow(v, above, f.conductance(axis, t, load<Shorts>(upper.type + x)));
    const Doubles down = face_flow(below, v, f.conductance(axis, load<Shorts>(lower.type + x), t));
    return net_flow<AllFaces>(up, down, upper.face, lower.face);
}

// Elements begin … end-1 of the rows seen through s, at least `lanes` of them,
// with the arithmetic of update_stretch, a vector at a time. A last vector
// that would run past end is moved back to end instead: it works some
// elements out a second time, to the very same values. Everything the loop
// reads besides the rows is copied into locals first: stores of doubles may
// alias the tables, and the compiler would otherwise load them again for
// every vector.
template <bool AllFaces, class Few, class Lengths, class Capacity>
void update_few(const Few f, const RowSides& s, const Lengths per_length, const Capacity per_capacity,
                const double dt, int64_t begin, int64_t end, double* dst)
{
    const double* val = s.own[X].val;
    const int16_t* type = s.own[X].type;
    const int16_t* update = s.update;
    auto side = [&](int axis, bool upper) {
        const Side& row = upper ? s.upper[axis] : s.lower[axis];
        const int64_t mask = static_cast<int64_t>(upper ? s.upper_mask[axis] : s.lower_mask[axis]);
        return FewSide{row.val, row.type, Words{} + mask};
    };
    const FewSide lower_y = side(Y, false), upper_y = side(Y, true);
    const FewSide lower_z = side(Z, false), upper_z = side(Z, true);
    auto update_at = [&](int64_t x) CALVOX_LAMBDA_INLINE {
        const Shorts t = load<Shorts>(type + x);
        const Doubles v = load<Doubles>(val + x);
        const Doubles next_x = load<Doubles>(val + x + 1);
        const Doubles previous_x = load<Doubles>(val + x - 1);
        const Doubles nx = face_flow(v, next_x, f.conductance(X, t, load<Shorts>(type + x + 1)))
                           - face_flow(previous_x, v, f.conductance(X, load<Shorts>(type + x - 1), t));
        const Doubles ny = across_few<AllFaces>(f, Y, lower_y, upper_y, x, t, v);
        const Doubles nz = across_few<AllFaces>(f, Z, lower_z, upper_z, x, t, v);
        const Doubles rate = (per_length(nx, X) + per_length(ny, Y)) + per_length(nz, Z);
        const Doubles next = per_capacity(rate, f.capacity(t)) * dt + v;
        const Words keep = __builtin_convertvector(load<Shorts>(update + x), Words);
        const Doubles result = keep != 0 ? next : v;
        std::memcpy(dst + x, &result, sizeof result);
    };
    int64_t x = begin;
    for (; x + lanes <= end; x += lanes)
        update_at(x);
    if (x < end)
        update_at(end - lanes);
}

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

// Elements begin … end-1 of the rows seen through s, a stretch at a time.
template <class Faces, class Lengths, class Capacity>
void update_stretches(const Faces& faces, const RowSides& s, const Lengths& per_length, const Capacity& per_capacity,
                      double dt, int64_t begin, int64_t end, double* dst)
{
    StretchBuffers buffers;
    for (int64_t x0 = begin; x0 < end; x0 += stretch) {
        const int64_t n = std::min(stretch, end - x0);
        const Stretch c = look_up(faces, s, per_capacity, x0, n, buffers);
        if (s.all_faces)
            update_stretch<true>(c, s, per_length, per_capacity, dt, x0, n, dst);
        else
            update_stretch<false>(c, s, per_length, per_capacity, dt, x0, n, dst);
    }
}

// Updates `rows` consecutive rows whose neighbours all lie at the same offsets,
// the first of them seen through s. Their interiors are swept as one stretch
// of memory; the elements at the ends of the rows come out wrong there, as
// their x neighbours are not the next ones in memory, and are redone one by one.
// few holds the few-types tables, or is a null pointer.
template <class Faces, class Few, class Lengths, class Capacity>
void update_rows(const Faces& faces, const Few& few, const RowSides& s, int64_t rows, const Geometry& geometry,
                 const Lengths& per_length, const Capacity& per_capacity, double dt, double* dst)
{
    const int64_t nx = geometry.nx;
    if constexpr (std::is_same_v<Faces, TableFaces> || std::is_same_v<Faces, LocalFaces>) {
        const int64_t end = rows * nx - 1;
        if constexpr (!std::is_null_pointer_v<Few>) {
            if (end - 1 >= lanes && s.all_faces)
                update_few<true>(few, s, per_length, per_capacity, dt, 1, end, dst);
            else if (end - 1 >= lanes)
                update_few<false>(few, s, per_length, per_capacity, dt, 1, end, dst);
            else
                update_stretches(faces, s, per_length, per_capacity, dt, 1, end, dst);
        } else {
            update_stretches(faces, s, per_length, per_capacity, dt, 1, end, dst);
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
            auto sweep = [&](const auto& few) {
                for (int64_t k = 0, rows; k < geometry.rows_per_layer; k += rows) {
                    const RowSides sides = geometry.row(old, layer, k);
                    rows = geometry.rows_alike(k, geometry.rows_per_layer);
                    update_rows(faces, few, sides, rows, geometry, per_length, per_capacity, step.dt, dst + k * nx);
                    if (measure)
                        change += change_sum(sides.own[X].val, dst + k * nx, sides.update, rows * nx);
                }
            };
            if constexpr (std::is_same_v<std::decay_t<decltype(faces)>, TableFaces>)
                with_few_types(faces, per_capacity, sweep);
            else
                sweep(nullptr);
        });
    });
    return change;
}

}  // namespace calvox::CALVOX_ISA
