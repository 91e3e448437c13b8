// The four grid types, their shared method, member and attribute tables, and
// the constructor of `new`.
#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/field_methods.hpp"
#include "module/parse.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before Python 3.12 these names exist only in structmember.h and without the Py_ prefix; the
// aliases let the member table below use one spelling for each interpreter version.
#define Py_T_INT T_INT
#define Py_READONLY READONLY
#endif

using namespace calvox;

// Only the header is given here; ready_grid_type fills in the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject NewGridType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// The null in the header is the type's own type, which PyType_Ready supplies. Until then tp_alloc
// is unset too, so no grid object can be allocated before ready_grid_types has run.
PyTypeObject ReadGridType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CopyGridType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CloneGridType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The four types are siblings with no common grid base, so each has to be tried in turn.
// PyObject_TypeCheck also accepts subclasses, which the types allow through Py_TPFLAGS_BASETYPE.
bool is_grid(PyObject* obj)
{
    for (PyTypeObject* type : {&NewGridType, &ReadGridType, &CopyGridType, &CloneGridType}) {
        if (PyObject_TypeCheck(obj, type))
            return true;
    }
    return false;
}

// tp_alloc returns zeroed raw memory and runs no C++ constructor, so the Grid is constructed in
// place here. grid_dealloc relies on this: it destroys the Grid unconditionally, so an object must
// not be released between the two steps. The type may be a Python subclass, whose own tp_alloc
// then gives the right size.
PyObject* allocate_grid(PyTypeObject* type)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr)
        new (&grid_of(self)) Grid();
    return self;
}

// Takes over the caller's reference. On failure the reference is dropped, which runs grid_dealloc
// and so destroys the Grid, whatever state the allocation left it in, and the exception is set
// after that.
PyObject* finish_alloc(PyObject* self, Status status)
{
    if (status == Status::ok)
        return self;
    Py_DECREF(self);
    return raise(status);
}

namespace {

// Mirrors allocate_grid: the in-place Grid needs an explicit destructor call, since tp_free only
// returns the memory. tp_free is taken from the object's actual type, because a subclass may be
// allocated by a different allocator than its base.
void grid_dealloc(PyObject* self)
{
    grid_of(self).~Grid();
    Py_TYPE(self)->tp_free(self);
}

// The tp_new of the first type. It validates the counts, creates the object with an empty Grid,
// then makes the arrays inside it, so that from allocate_grid onwards one reference owns
// everything and finish_alloc can undo it all.
PyObject* new_grid(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    // Only local_coef needs a starting value, as it is the one argument the format lets the caller
    // omit.
    int32_t nx, ny, nz, ntype, local_coef = 0;
    if (!parse(args, kwds, "iiii|i", {"nx", "ny", "nz", "ntype", "local_coef"}, &nx, &ny, &nz, &ntype, &local_coef))
        return nullptr;
    // Refused before anything is allocated, so that a wrapped product never
    // reaches the arrays.
    if (Status status = check_counts(nx, ny, nz); status != Status::ok)
        return raise(status);
    if (Status status = check_ntype(ntype); status != Status::ok)
        return raise(status);
    PyObject* self = allocate_grid(type);
    if (self == nullptr)
        return nullptr;
    return finish_alloc(self, grid_alloc(grid_of(self), nx, ny, nz, ntype, local_coef));
}

// Attributes.

int refuse_deletion(PyObject* value, const char* name)
{
    // The interpreter calls a setter with a null value for "del grid.name", so this test must come
    // before anything that reads the value.
    if (value != nullptr)
        return 0;
    PyErr_Format(PyExc_TypeError, "cannot delete the %s attribute", name);
    return -1;
}

// The value of an assignment is parsed as an argument tuple, so it must be a
// tuple; anything else would make the parser report an interpreter fault.
int require_tuple(PyObject* value, const char* name)
{
    // Comes first because PyTuple_Check would dereference the null that a deletion passes.
    if (refuse_deletion(value, name) < 0)
        return -1;
    if (PyTuple_Check(value))
        return 0;
    PyErr_Format(PyExc_TypeError, "%s must be a tuple, not %.100s", name, Py_TYPE(value)->tp_name);
    return -1;
}

PyObject* get_size(PyObject* self, void*)
{
    const Grid& grid = grid_of(self);
    return Py_BuildValue("iii", grid.nx, grid.ny, grid.nz);
}

PyObject* get_length(PyObject* self, void*)
{
    const Grid& grid = grid_of(self);
    return Py_BuildValue("ddd", grid.length[X], grid.length[Y], grid.length[Z]);
}

// The three numbers go into a local array first. If the second of them is not a number, parsing
// fails after the first is stored, and the grid still keeps its old lengths. The tuple must hold
// exactly three items.
int set_length(PyObject* self, PyObject* value, void*)
{
    double length[3];
    // The order matters: || stops at a failed require_tuple, so the parser is not reached with a
    // null or a value that is not a tuple.
    if (require_tuple(value, "element") < 0 || !PyArg_ParseTuple(value, "ddd", &length[X], &length[Y], &length[Z]))
        return -1;
    std::copy(std::begin(length), std::end(length), grid_of(self).length);
    return 0;
}

// Gives the three lower entries first, then the three upper ones, in the same flat order that
// set_bound reads, so a value read here can be assigned back.
PyObject* get_bound(PyObject* self, void*)
{
    const int32_t* b = grid_of(self).bound;
    return Py_BuildValue("iiiiii", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Replaces all six entries or none, through a local array as in set_length. The values are stored
// as given, with no check here against the grid's size or of lower against upper.
int set_bound(PyObject* self, PyObject* value, void*)
{
    int32_t b[6];
    if (require_tuple(value, "bound") < 0
        || !PyArg_ParseTuple(value, "iiiiii", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]))
        return -1;
    std::copy(std::begin(b), std::end(b), grid_of(self).bound);
    return 0;
}

PyObject* get_rand_seed(PyObject* self, void*)
{
    return PyLong_FromLong(grid_of(self).rand_seed);
}

// A plain integer member would truncate out-of-range values with a warning on
// some interpreters; the seed must refuse them.
int set_rand_seed(PyObject* self, PyObject* value, void*)
{
    if (refuse_deletion(value, "rand_seed") < 0)
        return -1;
    // Accepts integers and objects that define __index__, and refuses a float with TypeError
    // instead of rounding it. It returns a new reference, released as soon as the number has been
    // read.
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr)
        return -1;
    int overflow = 0;
    const long long seed = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is both a valid seed and the conversion's error result, so the pending exception tells
    // them apart. An overflow also returns -1 but sets no exception, so it passes this test and is
    // caught by the next one.
    if (seed == -1 && PyErr_Occurred())
        return -1;
    // Two sizes of excess are caught here: 2147483648 fits a long long and fails the comparison
    // with the 32-bit maximum, while 2**70 does not fit, sets overflow to 1 and is refused by the
    // flag. A seed of -1 passes with overflow 0.
    if (overflow != 0 || seed < std::numeric_limits<int32_t>::min() || seed > std::numeric_limits<int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "rand_seed must be a signed 32-bit integer");
        return -1;
    }
    grid_of(self).rand_seed = static_cast<int32_t>(seed);
    return 0;
}

// A member table needs offsets from the start of the Python object, but the fields lie in the Grid
// nested inside it, so the offset of the Grid and that of the field within it are added.
#define GRID_FIELD(field) static_cast<Py_ssize_t>(offsetof(GridObject, grid) + offsetof(Grid, field))

// The interpreter reads these fields itself, as a C int at the raw offset and without calling any
// code here, so a field listed with Py_T_INT must have that type. The entry with a null name ends
// the table.
PyMemberDef grid_members[] = {
    {"ntot", Py_T_INT, GRID_FIELD(ntot), Py_READONLY, "total number of allocated elements"},
    {"ntype", Py_T_INT, GRID_FIELD(ntype), Py_READONLY, "number of type"},
    {"step", Py_T_INT, GRID_FIELD(step), Py_READONLY, "step"},
    {"local_coef", Py_T_INT, GRID_FIELD(local_coef), Py_READONLY, "flag of local coefficient mode"},
    {nullptr, 0, 0, 0, nullptr},
};

// Each row gives name, getter, setter, doc and closure. The null setter makes size read-only, so
// assigning to it raises AttributeError. The closure is null because the accessors ignore that
// argument.
PyGetSetDef grid_getset[] = {
    {"size", guarded<get_size>, nullptr, "size = (nx, ny, nz)", nullptr},
    {"element", guarded<get_length>, guarded<set_length>, "element = (ex, ey, ez)", nullptr},
    {"bound", guarded<get_bound>, guarded<set_bound>, "bound = (xl, yl, zl, xu, yu , zu)", nullptr},
    {"rand_seed", guarded<get_rand_seed>, guarded<set_rand_seed>, "seed of random number", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags fix the call signature: with these the interpreter passes self, args and kwds. Rows
// marked METH_NOARGS name their guarded function directly instead of going through keywords.
constexpr int with_keywords = METH_VARARGS | METH_KEYWORDS;

// Every method of the table is entered through its guard.
template <Method method>
PyCFunction keywords()
{
    // PyCFunction is declared with two parameters while these functions take three. The
    // interpreter casts back according to the flags, so a row using keywords must also carry
    // with_keywords. The step through void (*)() keeps compilers from warning about a cast between
    // mismatched function types.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<method>));
}

// The docstrings are kept verbatim on purpose, typos included ("element_fow"):
// they are the documented texts that callers and stored help output rely on.
PyMethodDef grid_methods[] = {
    {"element_flow", keywords<m_element_flow>(), with_keywords, "element_fow(id) : return flow of an element"},
    {"mean_flow", guarded<m_mean_flow>, METH_NOARGS, "mean_flow() : return mean flow of elements"},
    {"solve", keywords<m_solve>(), with_keywords, "solve(dt, nloop) : solve"},
    {"estimate_dt", keywords<m_estimate_dt>(), with_keywords, "estimate_dt([ratio=1.0]) : estimate dt"},
    {"get_type", keywords<m_get_field<TypeField>>(), with_keywords, "get_type((x, y, z)) : get type"},
    {"set_type", keywords<m_set_field<TypeField>>(), with_keywords, "set_type(type, (x, y, z)) : set type"},
    {"fill_type", keywords<m_fill_field<TypeField>>(), with_keywords,
     "fill_type(type, (x0, y0, z0), (x1, y1, z1)) : fill type"},
    {"ellipsoid_type", keywords<m_ellipsoid_field<TypeField>>(), with_keywords,
     "ellipsoid_type(type, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill type in ellipsoid shape"},
    {"cylinder_type", keywords<m_cylinder_field<TypeField>>(), with_keywords,
     "cylinder_type(type, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill type in cylinder shape"},
    {"get_update", keywords<m_get_field<UpdateField>>(), with_keywords, "get_update((x, y, z)) : get update"},
    {"set_update", keywords<m_set_field<UpdateField>>(), with_keywords, "set_update(update, (x, y, z)) : set update"},
    {"fill_update", keywords<m_fill_field<UpdateField>>(), with_keywords,
     "fill_update(update, (x0, y0, z0), (x1, y1, z1)) : fill update"},
    {"ellipsoid_update", keywords<m_ellipsoid_field<UpdateField>>(), with_keywords,
     "ellipsoid_update(update, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill update in ellipsoid shape"},
    {"cylinder_update", keywords<m_cylinder_field<UpdateField>>(), with_keywords,
     "cylinder_update(update, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill update in cylinder shape"},
    {"get_val", keywords<m_get_field<ValField>>(), with_keywords, "get_val((x, y, z)) : get value"},
    {"set_val", keywords<m_set_field<ValField>>(), with_keywords, "set_val(val, (x, y, z)) : set value"},
    {"fill_val", keywords<m_fill_field<ValField>>(), with_keywords,
     "fill_val(val, (x0, y0, z0), (x1, y1, z1)) : fill value"},
    {"grad_val", keywords<m_grad_val>(), with_keywords, "grad_val(val, v0, v1) : fill gradation value"},
    {"ellipsoid_val", keywords<m_ellipsoid_field<ValField>>(), with_keywords,
     "ellipsoid_val(val, (x0, y0, z0), (x1, y1, z1), [margin=0.33]) : fill value in ellipsoid shape"},
    {"cylinder_val", keywords<m_cylinder_field<ValField>>(), with_keywords,
     "cylinder_val(val, (x0, y0, z0), (x1, y1, z1), dir, [margin=0.33]) : fill value in cylinder shape"},
    {"get_local_coef", keywords<m_get_local_coef>(), with_keywords,
     "get_local_coef((x, y, z)) : get local coefficient"},
    {"set_local_coef", keywords<m_set_local_coef>(), with_keywords,
     "set_local_coef((cx, cy, cz), (x, y, z)) : set local coefficient"},
    {"fill_local_coef", keywords<m_fill_local_coef>(), with_keywords,
     "fill_local_coef((cx, cy, cz), (x0, y0, z0), (x1, y1, z1)) : fill value"},
    {"get_inter", keywords<m_get_inter>(), with_keywords, "get_inter(i, j) : get interface type"},
    {"set_inter1", keywords<m_set_inter1>(), with_keywords, "set_inter1(inter, i, j) : set interface type"},
    {"set_inter3", keywords<m_set_inter3>(), with_keywords,
     "set_inter3((inter_x, inter_y, inter_z), i, j) : set interface type"},
    {"get_coef", keywords<m_get_coef>(), with_keywords, "get_coef(i, j) : get coefficient"},
    {"set_coef1", keywords<m_set_coef1>(), with_keywords, "set_coef1(coef, i, j) : set coefficient"},
    {"set_coef3", keywords<m_set_coef3>(), with_keywords,
     "set_coef3((coef_x, coef_y, coef_z), i, j) : set coefficient"},
    {"get_inter_coef", keywords<m_get_inter_coef>(), with_keywords,
     "get_inter_coef(i, j) : get interface type and coefficient"},
    {"set_inter_coef1", keywords<m_set_inter_coef1>(), with_keywords,
     "set_inter_coef1(inter, coef, i, j) : set interface type and coefficient"},
    {"set_inter_coef3", keywords<m_set_inter_coef3>(), with_keywords,
     "set_inter_coef3((inter_x, inter_y, inter_z), (coef_x, coef_y, coef_z), i, j) : set interface type and "
     "coefficient"},
    {"ref_local_coef", guarded<m_ref_local_coef>, METH_NOARGS,
     "ref_local_coef() : reflect local coefficient with coefficient table"},
    {"set_local_coef1", keywords<m_set_local_coef1>(), with_keywords,
     "set_local_coef1(c, type0, type1) : set local coefficient by type"},
    {"set_local_coef3", keywords<m_set_local_coef3>(), with_keywords,
     "set_local_coef3((cx, cy, cz), type0, type1) : set local coefficient by type"},
    {"get_rhoc", keywords<m_get_rhoc>(), with_keywords, "get_rhoc(i) : get coefficient, rhoc x c"},
    {"set_rhoc", keywords<m_set_rhoc>(), with_keywords, "set_rhoc(rhoc, i) : set coefficient, rhoc x c"},
    {"ave_val", keywords<m_ave_val>(), with_keywords,
     "ave_val((x0, y0, z0), (x1, y1, z1)) : average values of region"},
    {"count_type", keywords<m_count_type>(), with_keywords,
     "count_type(type, (x0, y0, z0), (x1, y1, z1)) : count type in region"},
    {"uniform_random", keywords<m_uniform_random>(), with_keywords,
     "uniform_random(type, num, (x0, y0, z0), (x1, y1, z1)) : set type by uniform random"},
    {"gauss_random", keywords<m_gauss_random>(), with_keywords,
     "gauss_random(type, num, spdis, (x0, y0, z0), (x1, y1, z1)) : set type by gauss random"},
    {"write", keywords<m_write>(), with_keywords, "write(fname, comp) : write grid"},
    {nullptr, nullptr, 0, nullptr},
};

// Fills one static type. The four differ in name, doc and constructor, and share the tables, the
// object layout and the deallocator, so a method added to grid_methods appears on all of them.
bool ready_grid_type(PyTypeObject& type, const char* name, const char* doc, newfunc constructor)
{
    // The part before the dot becomes the type's __module__ and the rest its __name__:
    // "Calvox.new" gives Calvox and new. The string is kept by pointer, so it must outlive the
    // type, as a literal does.
    type.tp_name = name;
    type.tp_doc = doc;
    // The size tp_alloc reserves for each object, so it must cover the whole GridObject, including
    // the Grid constructed inside it.
    type.tp_basicsize = sizeof(GridObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = grid_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_methods = grid_methods;
    type.tp_members = grid_members;
    type.tp_getset = grid_getset;
    // There is no tp_init: the constructor does all the work, and a grid is complete once it
    // returns.
    type.tp_new = constructor;
    // Has to come after the assignments above, since it builds the type's dictionary from the
    // tables and inherits the slots left empty, tp_alloc and tp_free among them. A failure leaves
    // its exception set.
    return PyType_Ready(&type) == 0;
}

}  // namespace

bool ready_grid_types()
{
    // The && chain stops at the first type that fails, so its exception stays in place for the
    // caller and the later types are left unready.
    return ready_grid_type(NewGridType, "Calvox.new", "new(nx, ny, nz, ntype, [local_coef=FALSE])", guarded<new_grid>)
           && ready_grid_type(ReadGridType, "Calvox.read", "read(fname, [version=2])", guarded<read_grid>)
           && ready_grid_type(CopyGridType, "Calvox.copy", "copy(grid, (x0, y0, z0), (x1, y1, z1))",
                              guarded<copy_grid>)
           && ready_grid_type(CloneGridType, "Calvox.clone", "clone(grid)", guarded<clone_grid>);
}
