// Point access and box fills of the local coefficients, box averages and type
// counts. The type, update and value fields have their methods in
// field_methods.hpp.
#include "edit/point.hpp"
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

// Expects one argument, a tuple of three integers, so a caller writes pos=(1, 2, 3) rather than
// three separate numbers.
bool parse_pos(PyObject* args, PyObject* kwds, Position& pos)
{
    return parse(args, kwds, "(iii)", {"pos"}, &pos.x, &pos.y, &pos.z);
}

}  // namespace

PyObject* m_get_local_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    Position pos;
    if (!parse_pos(args, kwds, pos))
        return nullptr;
    double lcoef[3];
    // The array has no values until the call succeeds, so the status is tested before the tuple is
    // built from it.
    if (Status status = get_local_coef(grid_of(self), pos, lcoef); status != Status::ok)
        return raise(status);
    return Py_BuildValue("(ddd)", lcoef[X], lcoef[Y], lcoef[Z]);
}

PyObject* m_set_local_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    double lcoef[3];
    Position pos;
    // The addresses must follow the order of the format: three doubles for the coefficients, then
    // three integers for the position. Both groups arrive as tuples.
    if (!parse(args, kwds, "(ddd)(iii)", {"lcoef", "pos"}, &lcoef[X], &lcoef[Y], &lcoef[Z], &pos.x, &pos.y, &pos.z))
        return nullptr;
    if (Status status = set_local_coef(grid_of(self), lcoef, pos); status != Status::ok)
        return raise(status);
    return none();
}

PyObject* m_fill_local_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    double lcoef[3];
    Box box;
    if (!parse(args, kwds, "(ddd)(iii)(iii)", {"lcoef", "pos0", "pos1"}, &lcoef[X], &lcoef[Y], &lcoef[Z], &box.lo.x,
               &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    // Unlike the single-point setter, which answers with a status and gives None, the fill reports
    // through count_or_raise.
    return count_or_raise(fill_local_coef(grid_of(self), lcoef, box));
}

PyObject* m_ave_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    Box box;
    if (!parse(args, kwds, "(iii)(iii)", {"pos0", "pos1"}, &box.lo.x, &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y,
               &box.hi.z))
        return nullptr;
    // An empty result returns null with no exception set here, so one must already be pending, as
    // it is when the interrupt check stops the work after a signal handler has raised.
    const auto average = ave_val(grid_of(self), box, python_interrupt_check());
    return average ? PyFloat_FromDouble(*average) : nullptr;
}

PyObject* m_count_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The "h" format stores a 16-bit short, so the variable must have that width. A number outside
    // -32768 to 32767 fails in parsing, before any element is counted.
    int16_t type;
    Box box;
    if (!parse(args, kwds, "h(iii)(iii)", {"type", "pos0", "pos1"}, &type, &box.lo.x, &box.lo.y, &box.lo.z, &box.hi.x,
               &box.hi.y, &box.hi.z))
        return nullptr;
    return count_or_raise(count_type(grid_of(self), type, box, python_interrupt_check()));
}
