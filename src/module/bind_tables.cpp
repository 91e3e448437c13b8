// Material tables: interface kinds and coefficients per type pair, capacities,
// and local coefficients set from the tables or by type pair.
#include "edit/tables.hpp"
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

// Parses a pair (i, j) and builds the result from its table entry.
template <class Build>
PyObject* with_pair_entry(PyObject* self, PyObject* args, PyObject* kwds, Build build)
{
    int32_t i, j;
    if (!parse(args, kwds, "ii", {"i", "j"}, &i, &j))
        return nullptr;
    PairEntry entry;
    // The entry is filled before build sees it, and a refused pair returns here, so the lambdas
    // passed in need no error handling of their own.
    if (Status status = get_pair(grid_of(self), i, j, entry); status != Status::ok)
        return raise(status);
    return build(entry);
}

}  // namespace

PyObject* m_get_inter(PyObject* self, PyObject* args, PyObject* kwds)
{
    // Only the formatting differs between the three getters; the parsing of i and j and the lookup
    // are shared in with_pair_entry.
    return with_pair_entry(self, args, kwds, [](const PairEntry& entry) {
        return Py_BuildValue("iii", entry.inter[X], entry.inter[Y], entry.inter[Z]);
    });
}

PyObject* m_get_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    return with_pair_entry(self, args, kwds, [](const PairEntry& entry) {
        return Py_BuildValue("ddd", entry.coef[X], entry.coef[Y], entry.coef[Z]);
    });
}

PyObject* m_get_inter_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    return with_pair_entry(self, args, kwds, [](const PairEntry& entry) {
        // The parentheses nest the result as two tuples, kinds first and coefficients second,
        // where the single getters return one flat tuple of three.
        return Py_BuildValue("(iii)(ddd)", entry.inter[X], entry.inter[Y], entry.inter[Z], entry.coef[X],
                             entry.coef[Y], entry.coef[Z]);
    });
}

PyObject* m_set_inter1(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t inter, i, j;
    if (!parse(args, kwds, "iii", {"inter", "i", "j"}, &inter, &i, &j))
        return nullptr;
    // One kind serves all three directions: inter = 2 is stored as {2, 2, 2}. Python passes the
    // value before the pair, while the core call takes the pair first.
    return none_or_raise(set_pair_inter(grid_of(self), i, j, {inter, inter, inter}));
}

PyObject* m_set_inter3(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t inter[3], i, j;
    if (!parse(args, kwds, "(iii)ii", {"inter", "i", "j"}, &inter[X], &inter[Y], &inter[Z], &i, &j))
        return nullptr;
    // The array is in X, Y, Z order, as the parse call filled it, so each direction can have its
    // own kind.
    return none_or_raise(set_pair_inter(grid_of(self), i, j, inter));
}

PyObject* m_set_coef1(PyObject* self, PyObject* args, PyObject* kwds)
{
    double coef;
    int32_t i, j;
    if (!parse(args, kwds, "dii", {"coef", "i", "j"}, &coef, &i, &j))
        return nullptr;
    // The single coefficient is repeated for each direction, so 0.5 becomes {0.5, 0.5, 0.5};
    // m_set_coef3 is the variant for differing directions.
    return none_or_raise(set_pair_coef(grid_of(self), i, j, {coef, coef, coef}));
}

PyObject* m_set_coef3(PyObject* self, PyObject* args, PyObject* kwds)
{
    double coef[3];
    int32_t i, j;
    if (!parse(args, kwds, "(ddd)ii", {"coef", "i", "j"}, &coef[X], &coef[Y], &coef[Z], &i, &j))
        return nullptr;
    return none_or_raise(set_pair_coef(grid_of(self), i, j, coef));
}

PyObject* m_set_inter_coef1(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t inter, i, j;
    double coef;
    if (!parse(args, kwds, "idii", {"inter", "coef", "i", "j"}, &inter, &coef, &i, &j))
        return nullptr;
    // Both halves go to the core in one call, so a single status covers the kinds and the
    // coefficients. The inner braces follow the member order of PairEntry, kinds before
    // coefficients, and must change with it.
    return none_or_raise(set_pair(grid_of(self), i, j, {{inter, inter, inter}, {coef, coef, coef}}));
}

PyObject* m_set_inter_coef3(PyObject* self, PyObject* args, PyObject* kwds)
{
    PairEntry entry;
    int32_t i, j;
    // Parsing writes straight into the entry, so its arrays must keep the element types that "i"
    // and "d" store: int and double.
    if (!parse(args, kwds, "(iii)(ddd)ii", {"inter", "coef", "i", "j"}, &entry.inter[X], &entry.inter[Y],
               &entry.inter[Z], &entry.coef[X], &entry.coef[Y], &entry.coef[Z], &i, &j))
        return nullptr;
    return none_or_raise(set_pair(grid_of(self), i, j, entry));
}

PyObject* m_ref_local_coef(PyObject* self, PyObject*)
{
    // Nothing comes from Python but the grid itself, so the returned status is the only source of
    // failure here.
    return none_or_raise(ref_local_coef(grid_of(self)));
}

PyObject* m_set_local_coef1(PyObject* self, PyObject* args, PyObject* kwds)
{
    double lcoef;
    int16_t type0, type1;
    if (!parse(args, kwds, "dhh", {"lcoef", "type0", "type1"}, &lcoef, &type0, &type1))
        return nullptr;
    // This call gives no status to test, unlike the pair setters, so once the arguments parse the
    // method returns None. The "h" format has already limited both types to the 16-bit range.
    set_local_coef_by_type(grid_of(self), {lcoef, lcoef, lcoef}, type0, type1);
    return none();
}

PyObject* m_set_local_coef3(PyObject* self, PyObject* args, PyObject* kwds)
{
    double lcoef[3];
    int16_t type0, type1;
    if (!parse(args, kwds, "(ddd)hh", {"lcoef", "type0", "type1"}, &lcoef[X], &lcoef[Y], &lcoef[Z], &type0, &type1))
        return nullptr;
    // Takes the same path as m_set_local_coef1, but with the three directions as given instead of
    // one number repeated.
    set_local_coef_by_type(grid_of(self), lcoef, type0, type1);
    return none();
}

PyObject* m_get_rhoc(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t i;
    double rhoc;
    if (!parse(args, kwds, "i", {"i"}, &i))
        return nullptr;
    // The output variable starts without a value, so it is turned into a float only after the
    // status is ok.
    if (Status status = get_rhoc(grid_of(self), i, rhoc); status != Status::ok)
        return raise(status);
    return PyFloat_FromDouble(rhoc);
}

PyObject* m_set_rhoc(PyObject* self, PyObject* args, PyObject* kwds)
{
    double rhoc;
    int32_t i;
    if (!parse(args, kwds, "di", {"rhoc", "i"}, &rhoc, &i))
        return nullptr;
    // The order is swapped on the way in: Python gives the value and then the index, the core
    // takes the index and then the value.
    return none_or_raise(set_rhoc(grid_of(self), i, rhoc));
}
