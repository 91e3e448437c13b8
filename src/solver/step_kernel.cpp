// The time-step kernel. This file is compiled once for each instruction set
// the build targets (CALVOX_ISA names the variant); step.cpp picks the best
// one the processor runs.
//
// Rows whose neighbours lie at the same offsets are swept together, in
// stretches of up to `stretch` elements, each in two loops. The first reads
// the 16-bit types and flags and looks up the conductance of every face, each
// element's capacity and whether it is updated. The second then works on
// doubles alone, which is what lets the compiler use full-width vectors. With
// few types the tables sit in registers instead, and one loop sweeps each row
// whole. Every loop works a face out with face_flow and net_flow
// (face_rows.hpp), as flow_at does, so all give the very same values.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "solver/step.hpp"

namespace calvox::CALVOX_ISA {

using namespace face_rows;

namespace {

constexpr int64_t stretch = 256;

// Kept on one line each; the formatter would spread these templates over four.
// clang-format off
// These take doubles and vectors of doubles alike.
struct Divide {
    template <class A, class B>
    CALVOX_INLINE A operator()(A a, B b) const { return a / b; }
};

struct Multiply {
    template <class A, class B>
    CALVOX_INLINE A operator()(A a, B b) const { return a * b; }
};

// Lengths of 1: a flow is a difference, never a signalling NaN, so
// multiplying it by 1 leaves it as it is.
struct Unit {
    template <class A, class B>
    CALVOX_INLINE A operator()(A a, B) const { return a; }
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
// clang-format on

template <class Visit>
void with_divisors(const Divisors& d, Visit&& visit)
{
    auto with_capacity = [&](const auto& per_length) {
        if (d.inverse_rhoc.empty())
            visit(per_length, PerCapacity<Divide>{d.rhoc});
        else
            visit(per_length, PerCapacity<Multiply>{d.inverse_rhoc.data()});
    };
    if (d.length[X] == 1.0 && d.length[Y] == 1.0 && d.length[Z] == 1.0)
        with_capacity(PerLength<Unit>{{1.0, 1.0, 1.0}});
    else if (d.lengths_exact)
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

// out[j] = g[lower[j] * ntype + upper[j]]: the conductances of n faces from a
// copied pair table.
CALVOX_INLINE void pair_loop(const double* g, int32_t ntype, const int16_t* lower, const int16_t* upper, int64_t n,
                             double* out)
{
#pragma GCC ivdep
    for (int64_t j = 0; j < n; ++j)
        out[j] = g[lower[j] * ntype + upper[j]];
}

// The lookups as the build vectorises them: by gathers where it has them.
[[gnu::noinline]] void gather_pairs(const double* g, int32_t ntype, const int16_t* lower, const int16_t* upper,
                                    int64_t n, double* out)
{
    pair_loop(g, ntype, lower, upper, n, out);
}

// One load at a time, for processors on which gathers are slower.
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] void load_pairs(const double* g, int32_t ntype,
                                                                      const int16_t* lower, const int16_t* upper,
                                                                      int64_t n, double* out)
{
    pair_loop(g, ntype, lower, upper, n, out);
}

using PairLookup = void (*)(const double*, int32_t, const int16_t*, const int16_t*, int64_t, double*);

// Conductances of the faces of a stretch from the copied pair tables.
void look_up_pairs(const TableFaces& faces, const RowSides& s, int64_t x0, int64_t n, StretchBuffers& b,
                   PairLookup pairs)
{
    const int16_t* type = s.own[X].type + x0;
    pairs(faces.conductance[X], faces.ntype, type - 1, type, n + 1, b.x_face);
    for (int axis = Y; axis <= Z; ++axis) {
        pairs(faces.conductance[axis], faces.ntype, s.lower[axis].type + x0, type, n, b.lower[axis]);
        pairs(faces.conductance[axis], faces.ntype, type, s.upper[axis].type + x0, n, b.upper[axis]);
    }
}

// Seconds of the best of a few runs of `pairs` over stretches of random
// types among eight.
double pair_lookup_seconds(PairLookup pairs)
{
    constexpr int32_t ntype = 8;
    double table[ntype * ntype];
    int16_t lower[stretch], upper[stretch];
    uint32_t random = 12345;
    for (int64_t j = 0; j < stretch; ++j) {
        random = random * 1664525 + 1013904223;
        lower[j] = static_cast<int16_t>(random >> 29);
        upper[j] = static_cast<int16_t>((random >> 26) % ntype);
    }
    for (int32_t i = 0; i < ntype * ntype; ++i)
        table[i] = i;
    double out[stretch];
    double best = HUGE_VAL;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int round = 0; round < 100; ++round)
            pairs(table, ntype, lower, upper, stretch, out);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Gathers pay on some processors and not on others (see docs/performance.md):
// the two ways are timed once, about a millisecond, when first needed.
PairLookup measured_pair_lookup()
{
    static const PairLookup faster =
        pair_lookup_seconds(gather_pairs) < pair_lookup_seconds(load_pairs) ? gather_pairs : load_pairs;
    return faster;
}

PairLookup pair_lookup(Lookup lookup)
{
    switch (lookup) {
    case Lookup::gathers: return gather_pairs;
    case Lookup::loads: return load_pairs;
    default: return measured_pair_lookup();
    }
}

template <class Capacity>
Stretch look_up(const TableFaces& faces, const RowSides& s, const Capacity& per_capacity, int64_t x0, int64_t n,
                StretchBuffers& b, PairLookup pairs)
{
    look_up_elements(s, per_capacity, x0, n, b);
    look_up_pairs(faces, s, x0, n, b, pairs);
    return {b.x_face, {nullptr, b.lower[Y], b.lower[Z]}, {nullptr, b.upper[Y], b.upper[Z]}, b.capacity, b.keep};
}

// With few types the pair tables sit in registers, and a vector of faces looks
// its conductances up there rather than through buffers. A row is then swept
// a vector at a time, its ends included, and every face flow that two
// elements share is worked out once: an x face's flow is the upper flow of
// one lane and the lower flow of the next, and a y face's the upper flow of
// one row and the lower flow of the next, kept in a buffer. The face flow is
// the same expression whichever element asks for it, so the values are those
// of flow_at. The vectors are GCC's vector extensions, as wide as the
// variant's registers.
#if defined(__AVX512F__)
constexpr int64_t lanes = 8;
#elif defined(__AVX2__)
constexpr int64_t lanes = 4;
#else
constexpr int64_t lanes = 2;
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

// A vector of 16-bit integers read from p, each widened to 64 bits. GCC 12
// widens vectors this short lane by lane through general registers; the
// instruction that does it at once is spelled out where there is one (all
// lanes kept through a mask: the plain form draws a false warning from GCC 12).
CALVOX_INLINE Words widen(const int16_t* p)
{
#if defined(__AVX512F__)
    const __m128i shorts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return reinterpret_cast<Words>(_mm512_maskz_cvtepi16_epi64(0xff, shorts));
#elif defined(__AVX2__)
    return reinterpret_cast<Words>(_mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
    return __builtin_convertvector(load<Shorts>(p), Words);
#endif
}

template <class Vector>
CALVOX_INLINE void store(double* p, Vector v)
{
    std::memcpy(p, &v, sizeof v);
}

// Lanes 1 … lanes-1 of v, then lane 0 of w.
template <class Vector, class Index>
CALVOX_INLINE Vector after(Vector v, Vector w)
{
    Index next;
    for (int i = 0; i < lanes; ++i)
        next[i] = i + 1;
    return __builtin_shuffle(v, w, next);
}

// Lane lanes-1 of v, then lanes 0 … lanes-2 of w.
CALVOX_INLINE Doubles before(Doubles v, Doubles w)
{
    Words previous;
    for (int i = 0; i < lanes; ++i)
        previous[i] = lanes - 1 + i;
    return __builtin_shuffle(v, w, previous);
}

// Up to two types: a type is a lane mask, and a lookup two choices between
// table entries, exact as a choice returns an entry unchanged. A choice is
// one instruction, and the faces of an element share the first; on AVX2 a
// permutation took about seven, to build its indices and widen them.
//
// With the same table on every axis (as set_inter_coef1 and equal element
// lengths give) the faces of an element share their first choice.
template <bool SameAxes>
struct TwoTypes {
    using Key = Words;      // all ones in the lanes of type 0
    Doubles pair[3][2][2];  // [axis][lower type][upper type]
    Doubles by_type[2];     // rhoc or its inverse

    template <class Capacity>
    TwoTypes(const TableFaces& faces, const Capacity& per_capacity)
    {
        for (int axis = X; axis <= Z; ++axis) {
            for (int lower = 0; lower < 2; ++lower) {
                for (int upper = 0; upper < 2; ++upper)
                    pair[axis][lower][upper] = Doubles{} + entry(faces, axis, lower, upper);
            }
        }
        for (int t = 0; t < 2; ++t)
            by_type[t] = Doubles{} + (t < faces.ntype ? per_capacity.by[t] : 0.0);
    }

    static double entry(const TableFaces& faces, int axis, int lower, int upper)
    {
        return lower < faces.ntype && upper < faces.ntype ? faces.conductance[axis][lower * faces.ntype + upper]
                                                          : 0.0;
    }

    CALVOX_INLINE Key key(const int16_t* type) const { return widen(type) == 0; }
    CALVOX_INLINE Key key(int16_t type) const { return Words{} + (type == 0 ? -1 : 0); }
    CALVOX_INLINE Key after(Key v, Key w) const { return calvox::CALVOX_ISA::after<Key, Words>(v, w); }

    CALVOX_INLINE Doubles conductance(int axis, Key lower, Key upper) const
    {
        const auto& p = pair[SameAxes ? X : axis];
        return upper ? (lower ? p[0][0] : p[1][0]) : (lower ? p[0][1] : p[1][1]);
    }

    CALVOX_INLINE Doubles capacity(Key type) const { return type ? by_type[0] : by_type[1]; }
};

// Up to four types with AVX-512: a pair table of 16 entries fills two
// registers, and a lookup is one vpermt2pd.
struct FourTypes {
    using Key = Shorts;
    Doubles pair[3][2];
    Doubles by_type;

    template <class Capacity>
    FourTypes(const TableFaces& faces, const Capacity& per_capacity)
    {
        for (int axis = X; axis <= Z; ++axis) {
            double table[16] = {};
            for (int32_t a = 0; a < faces.ntype; ++a)
                std::copy_n(faces.conductance[axis] + a * faces.ntype, faces.ntype, table + a * 4);
            std::memcpy(pair[axis], table, sizeof pair[axis]);
        }
        double padded[lanes] = {};
        std::copy_n(per_capacity.by, faces.ntype, padded);
        std::memcpy(&by_type, padded, sizeof by_type);
    }

    CALVOX_INLINE Key key(const int16_t* type) const { return load<Shorts>(type); }
    CALVOX_INLINE Key key(int16_t type) const { return Shorts{} + type; }
    CALVOX_INLINE Key after(Key v, Key w) const { return calvox::CALVOX_ISA::after<Key, Key>(v, w); }

    CALVOX_INLINE Doubles conductance(int axis, Key lower, Key upper) const
    {
        const Words entry = __builtin_convertvector((lower << 2) | upper, Words);
        return __builtin_shuffle(pair[axis][0], pair[axis][1], entry);
    }

    CALVOX_INLINE Doubles capacity(Key type) const
    {
        return __builtin_shuffle(by_type, __builtin_convertvector(type, Words));
    }
};

// Up to four types where a vector holds four doubles (AVX2): a pair table
// is a register per upper type, its lanes by lower type. A lookup permutes
// each of the Rows registers by the lower types and chooses between them by
// the upper type's bits: Rows permutations and Rows-1 choices. The x, y and z
// faces above an element share their lower type, so with the same table on
// every axis they share the permutations too.
template <int Rows, bool SameAxes>
struct RowTypes {
    typedef int32_t Halves __attribute__((vector_size(lanes * sizeof(double))));
    // A vector of types: the 32-bit halves of the lanes it indexes, and its
    // bits in the sign bits, where a choice reads them without a comparison.
    struct Key {
        Halves half;
        Words bit0;
        Words bit1;
    };
    Doubles column[3][Rows];  // [axis][upper type], lanes by lower type
    Doubles by_type;

    template <class Capacity>
    RowTypes(const TableFaces& faces, const Capacity& per_capacity)
    {
        for (int axis = X; axis <= Z; ++axis) {
            for (int upper = 0; upper < Rows; ++upper) {
                double entries[lanes] = {};
                for (int32_t lower = 0; upper < faces.ntype && lower < faces.ntype; ++lower)
                    entries[lower] = faces.conductance[axis][lower * faces.ntype + upper];
                std::memcpy(&column[axis][upper], entries, sizeof entries);
            }
        }
        double padded[lanes] = {};
        std::copy_n(per_capacity.by, faces.ntype, padded);
        std::memcpy(&by_type, padded, sizeof by_type);
    }

    CALVOX_INLINE static Key key_of(Words t)
    {
        const Words half = (t << 1) | (t << 33) | (Words{} + (int64_t{1} << 32));
        return {reinterpret_cast<Halves>(half), t << 63, t << 62};
    }
    CALVOX_INLINE Key key(const int16_t* type) const { return key_of(widen(type)); }
    CALVOX_INLINE Key key(int16_t type) const { return key_of(Words{} + type); }
    CALVOX_INLINE Key after(const Key& v, const Key& w) const
    {
        Halves next;
        for (int i = 0; i < 2 * lanes; ++i)
            next[i] = i + 2;
        return {__builtin_shuffle(v.half, w.half, next), calvox::CALVOX_ISA::after<Words, Words>(v.bit0, w.bit0),
                calvox::CALVOX_ISA::after<Words, Words>(v.bit1, w.bit1)};
    }

    CALVOX_INLINE static Doubles permute(Doubles table, const Key& k)
    {
        return reinterpret_cast<Doubles>(__builtin_shuffle(reinterpret_cast<Halves>(table), k.half));
    }

    CALVOX_INLINE Doubles conductance(int axis, const Key& lower, const Key& upper) const
    {
        const Doubles* c = column[SameAxes ? X : axis];
        const Doubles low = upper.bit0 < 0 ? permute(c[1], lower) : permute(c[0], lower);
        const Doubles high =
            Rows == 4 ? (upper.bit0 < 0 ? permute(c[Rows - 1], lower) : permute(c[2], lower)) : permute(c[2], lower);
        return upper.bit1 < 0 ? high : low;
    }

    CALVOX_INLINE Doubles capacity(const Key& type) const { return permute(by_type, type); }
};

bool same_axes(const TableFaces& faces)
{
    const int64_t pairs = int64_t{faces.ntype} * faces.ntype;
    for (int axis = Y; axis <= Z; ++axis) {
        if (std::memcmp(faces.conductance[axis], faces.conductance[X], pairs * sizeof(double)) != 0)
            return false;
    }
    return true;
}

// Plain x86-64 compares no 64-bit lanes before SSE4.1, and GCC makes each
// choice a branch per lane there: 46 M element-steps/s on one Zen 3 thread
// against 123 M through buffers.
#if defined(__x86_64__) && !defined(__SSE4_1__)
constexpr bool chooses_by_lane = false;
#else
constexpr bool chooses_by_lane = true;
#endif

// Calls visit with the register tables that suit faces, or with nothing (a
// null pointer) when the types are too many.
template <class Capacity, class Visit>
void with_few_types(const TableFaces& faces, const Capacity& per_capacity, Visit&& visit)
{
    if constexpr (!chooses_by_lane)
        return visit(nullptr);
    if (faces.ntype <= 2 && same_axes(faces))
        return visit(TwoTypes<true>(faces, per_capacity));
    if (faces.ntype <= 2)
        return visit(TwoTypes<false>(faces, per_capacity));
    if constexpr (lanes == 8) {
        if (faces.ntype <= 4)
            return visit(FourTypes(faces, per_capacity));
    }
    if constexpr (lanes == 4) {
        const bool same = same_axes(faces);
        if (faces.ntype == 3 && same)
            return visit(RowTypes<3, true>(faces, per_capacity));
        if (faces.ntype == 3)
            return visit(RowTypes<3, false>(faces, per_capacity));
        if (faces.ntype == 4 && same)
            return visit(RowTypes<4, true>(faces, per_capacity));
        if (faces.ntype == 4)
            return visit(RowTypes<4, false>(faces, per_capacity));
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

FewSide few_side(const RowSides& s, int axis, bool upper)
{
    const Side& row = upper ? s.upper[axis] : s.lower[axis];
    const int64_t mask = static_cast<int64_t>(upper ? s.upper_mask[axis] : s.lower_mask[axis]);
    return FewSide{row.val, row.type, Words{} + mask};
}

// Rows up to this long keep the flows of their upper y faces for the next row.
constexpr int64_t kept_row = 2048;

// The upper y face flows of two rows: the row before and the row at work.
struct RowFlows {
    alignas(64) double row[2][kept_row];
};

// Rows k … k+rows-1 of a layer, the first seen through s, each whole and at
// least `lanes` elements long, a vector at a time. With Kept, flows carries
// the flows of the y faces from row to row: those of a row's upper faces are
// those of the next row's lower faces. A last vector that would run past the
// row's end is moved back to end instead: it works some elements out a
// second time, to the very same values. Everything the loop reads besides
// the rows is copied into locals first: stores of doubles may alias the
// tables, and the compiler would otherwise load them again for every vector.
template <bool AllFaces, bool Kept, class Few, class Lengths, class Capacity>
void update_rows_few(const Few f, const TableFaces& faces, const RowSides& s, int64_t k, int64_t rows,
                     const Geometry& geometry, const Lengths per_length, const Capacity per_capacity, const double dt,
                     RowFlows& flows, double* dst)
{
    using Key = typename Few::Key;
    const int64_t nx = geometry.nx;
    const double* val = s.own[X].val;
    const int16_t* type = s.own[X].type;
    const int16_t* update = s.update;
    const FewSide lower_y = few_side(s, Y, false), upper_y = few_side(s, Y, true);
    const FewSide lower_z = few_side(s, Z, false), upper_z = few_side(s, Z, true);
    const uint64_t lower_seam = geometry.periodic_lower[X] ? ~uint64_t{0} : 0;
    Words upper_end = Words{} - 1;
    upper_end[lanes - 1] = geometry.periodic_upper[X] ? -1 : 0;

    // Row j, starting at element o of the arrays; below (with Below) and
    // above (with Kept) are the flows of its lower and upper y faces.
    auto update_row = [&](auto with_below, int64_t o, const double* below, double* above) CALVOX_LAMBDA_INLINE {
        constexpr bool Below = decltype(with_below)::value;
        const Doubles first_val = Doubles{} + val[o];
        const Key first_type = f.key(type[o]);

        // Updates the vector at x, given the upper x flows of the vector
        // before (or, at the row's start, the flow across the x face at the
        // row's ends in its last lane) unless `direct`; returns its own upper
        // x flows.
        auto update_at = [&](int64_t x, Doubles carried, bool direct, bool at_end) CALVOX_LAMBDA_INLINE {
            const int64_t i = o + x;
            const Key t = f.key(type + i);
            const Doubles v = load<Doubles>(val + i);
            Doubles up;
            if (at_end) {
                const Doubles next = after<Doubles, Words>(v, first_val);
                const Key next_type = f.after(t, first_type);
                up = masked(face_flow(v, next, f.conductance(X, t, next_type)), upper_end);
            } else {
                up = face_flow(v, load<Doubles>(val + i + 1), f.conductance(X, t, f.key(type + i + 1)));
            }
            const Doubles down =
                direct ? face_flow(load<Doubles>(val + i - 1), v, f.conductance(X, f.key(type + i - 1), t))
                       : before(carried, up);
            const Doubles nx_flow = up - down;

            const Doubles up_y =
                face_flow(v, load<Doubles>(upper_y.val + i), f.conductance(Y, t, f.key(upper_y.type + i)));
            const Doubles down_y =
                Below ? load<Doubles>(below + x)
                      : face_flow(load<Doubles>(lower_y.val + i), v, f.conductance(Y, f.key(lower_y.type + i), t));
            if constexpr (Kept)
                store(above + x, up_y);
            const Doubles ny_flow = net_flow<AllFaces>(up_y, down_y, upper_y.face, lower_y.face);

            const Doubles up_z =
                face_flow(v, load<Doubles>(upper_z.val + i), f.conductance(Z, t, f.key(upper_z.type + i)));
            const Doubles down_z =
                face_flow(load<Doubles>(lower_z.val + i), v, f.conductance(Z, f.key(lower_z.type + i), t));
            const Doubles nz_flow = net_flow<AllFaces>(up_z, down_z, upper_z.face, lower_z.face);

            const Doubles rate = (per_length(nx_flow, X) + per_length(ny_flow, Y)) + per_length(nz_flow, Z);
            const Doubles next = per_capacity(rate, f.capacity(t)) * dt + v;
            store(dst + i, widen(update + i) == 0 ? v : next);
            return up;
        };
        // The x face across the row's ends, where the boundary makes one.
        const double seam = faces(X, s.own[X], o + nx - 1, s.own[X], o);
        Doubles carried = Doubles{} + masked(seam, lower_seam);
        if (nx == lanes) {
            update_at(0, carried, false, true);
            return;
        }
        carried = update_at(0, carried, false, false);
        int64_t x = lanes;
        for (; x + lanes < nx; x += lanes)
            carried = update_at(x, carried, false, false);
        update_at(nx - lanes, carried, x != nx - lanes, true);
    };
    for (int64_t j = k; j < k + rows; ++j) {
        const int64_t o = (j - k) * nx;
        double* above = flows.row[j % 2];
        if (Kept && j > 0)
            update_row(std::true_type{}, o, flows.row[(j + 1) % 2], above);
        else
            update_row(std::false_type{}, o, nullptr, above);
    }
}

template <class Few, class Lengths, class Capacity>
void update_rows_few(const Few& few, const TableFaces& faces, const RowSides& s, int64_t k, int64_t rows,
                     const Geometry& geometry, const Lengths& per_length, const Capacity& per_capacity, double dt,
                     RowFlows& flows, double* dst)
{
    auto with_faces = [&](auto all_faces) {
        if (geometry.nx <= kept_row)
            update_rows_few<all_faces(), true>(few, faces, s, k, rows, geometry, per_length, per_capacity, dt, flows,
                                               dst);
        else
            update_rows_few<all_faces(), false>(few, faces, s, k, rows, geometry, per_length, per_capacity, dt, flows,
                                                dst);
    };
    if (s.all_faces)
        with_faces(std::true_type{});
    else
        with_faces(std::false_type{});
}

// In local-coefficient mode the conductances are the coefficient arrays.
template <class Capacity>
Stretch look_up(const LocalFaces&, const RowSides& s, const Capacity& per_capacity, int64_t x0, int64_t n,
                StretchBuffers& b, PairLookup)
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
                      double dt, int64_t begin, int64_t end, double* dst, PairLookup pairs)
{
    StretchBuffers buffers;
    for (int64_t x0 = begin; x0 < end; x0 += stretch) {
        const int64_t n = std::min(stretch, end - x0);
        const Stretch c = look_up(faces, s, per_capacity, x0, n, buffers, pairs);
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
template <class Faces, class Lengths, class Capacity>
void update_rows(const Faces& faces, const RowSides& s, int64_t rows, const Geometry& geometry,
                 const Lengths& per_length, const Capacity& per_capacity, double dt, double* dst, PairLookup pairs)
{
    const int64_t nx = geometry.nx;
    if constexpr (std::is_same_v<Faces, TableFaces> || std::is_same_v<Faces, LocalFaces>) {
        const int64_t end = rows * nx - 1;
        update_stretches(faces, s, per_length, per_capacity, dt, 1, end, dst, pairs);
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

double step_layer(const Step& step, const LayerValues& old, int64_t layer, double* dst, bool measure, Lookup lookup)
{
    const Geometry& geometry = step.geometry;
    const int64_t nx = geometry.nx;
    double change = 0.0;
    // Calls update(sides, k, rows, dst) for each run of rows alike.
    auto sweep = [&](auto&& update) {
        for (int64_t k = 0, rows; k < geometry.rows_per_layer; k += rows) {
            const RowSides sides = geometry.row(old, layer, k);
            rows = geometry.rows_alike(k, geometry.rows_per_layer);
            update(sides, k, rows, dst + k * nx);
            if (measure)
                change += change_sum(sides.own[X].val, dst + k * nx, sides.update, rows * nx);
        }
    };
    with_faces(step.conductances, [&](const auto& faces) {
        with_divisors(step.divisors, [&](const auto& per_length, const auto& per_capacity) {
            auto by_runs = [&] {
                const PairLookup pairs =
                    std::is_same_v<std::decay_t<decltype(faces)>, TableFaces> ? pair_lookup(lookup) : nullptr;
                sweep([&](const RowSides& sides, int64_t, int64_t rows, double* run_dst) {
                    update_rows(faces, sides, rows, geometry, per_length, per_capacity, step.dt, run_dst, pairs);
                });
            };
            if constexpr (std::is_same_v<std::decay_t<decltype(faces)>, TableFaces>) {
                if (nx >= lanes && lookup == Lookup::best) {
                    return with_few_types(faces, per_capacity, [&](const auto& few) {
                        if constexpr (std::is_null_pointer_v<std::decay_t<decltype(few)>>) {
                            by_runs();
                        } else {
                            RowFlows flows;
                            sweep([&](const RowSides& sides, int64_t k, int64_t rows, double* run_dst) {
                                update_rows_few(few, faces, sides, k, rows, geometry, per_length, per_capacity,
                                                step.dt, flows, run_dst);
                            });
                        }
                    });
                }
            }
            by_runs();
        });
    });
    return change;
}

}  // namespace calvox::CALVOX_ISA
