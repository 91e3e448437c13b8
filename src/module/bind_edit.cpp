// Point access and box fills. The type, update and value fields share one
// getter, setter and fill, parameterised by the field.
#include "edit/point.hpp"
#include "module/bindings.hpp"
#include "module/errors.hpp"
#include "module/fields.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

PyObject* build(int16_t value)
{
    return PyLong_FromLong(value);
}

PyObject* build(double value)
{
    return PyFloat_FromDouble(value);
}

bool parse_pos(PyObject* args, PyObject* kwds, Position& pos)
{
    return parse(args, kwds, "(iii)", {"pos"}, &pos.x, &pos.y, &pos.z);
}

template <class Field>
PyObject* get_element(PyObject* self, PyObject* args, PyObject* kwds)
{
    Position pos;
    if (!parse_pos(args, kwds, pos))
        return nullptr;
    const Grid& grid = grid_of(self);
    int32_t index;
    if (Status status = locate(grid, pos, index); status != Status::ok)
        return raise(status);
    return build((grid.*Field::array)[index]);
}

template <class Field>
PyObject* set_element(PyObject* self, PyObject* args, PyObject* kwds)
{
    typename Field::Value value;
    Position pos;
    if (!parse(args, kwds, Field::set_format, {Field::keyword, "pos"}, &value, &pos.x, &pos.y, &pos.z))
        return nullptr;
    Grid& grid = grid_of(self);
    int32_t index;
    if (Status status = locate(grid, pos, index); status != Status::ok)
        return raise(status);
    if (Status status = check_value<Field>(grid, value); status != Status::ok)
        return raise(status);
    (grid.*Field::array)[index] = value;
    return none();
}

template <class Field>
PyObject* fill_element(PyObject* self, PyObject* args, PyObject* kwds)
{
    typename Field::Value value;
    Box box;
    if (!parse(args, kwds, Field::fill_format, {Field::keyword, "pos0", "pos1"}, &value, &box.lo.x, &box.lo.y,
               &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    Grid& grid = grid_of(self);
    if (Status status = check_value<Field>(grid, value); status != Status::ok)
        return raise(status);
    return count_or_interrupted(fill_box(grid, Field::array, value, box, python_interrupt_check()));
}

}  // namespace

PyObject* m_get_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    return get_element<TypeField>(self, args, kwds);
}

PyObject* m_set_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    return set_element<TypeField>(self, args, kwds);
}

PyObject* m_fill_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    return fill_element<TypeField>(self, args, kwds);
}

PyObject* m_get_update(PyObject* self, PyObject* args, PyObject* kwds)
{
    return get_element<UpdateField>(self, args, kwds);
}

PyObject* m_set_update(PyObject* self, PyObject* args, PyObject* kwds)
{
    return set_element<UpdateField>(self, args, kwds);
}

PyObject* m_fill_update(PyObject* self, PyObject* args, PyObject* kwds)
{
    return fill_element<UpdateField>(self, args, kwds);
}

PyObject* m_get_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    return get_element<ValField>(self, args, kwds);
}

PyObject* m_set_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    return set_element<ValField>(self, args, kwds);
}

PyObject* m_fill_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    return fill_element<ValField>(self, args, kwds);
}

PyObject* m_get_local_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    Position pos;
    if (!parse_pos(args, kwds, pos))
        return nullptr;
    double lcoef[3];
    if (Status status = get_local_coef(grid_of(self), pos, lcoef); status != Status::ok)
        return raise(status);
    return Py_BuildValue("(ddd)", lcoef[X], lcoef[Y], lcoef[Z]);
}

PyObject* m_set_local_coef(PyObject* self, PyObject* args, PyObject* kwds)
{
    double lcoef[3];
    Position pos;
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
    return PyLong_FromLongLong(fill_local_coef(grid_of(self), lcoef, box));
}

PyObject* m_ave_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    Box box;
    if (!parse(args, kwds, "(iii)(iii)", {"pos0", "pos1"}, &box.lo.x, &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y,
               &box.hi.z))
        return nullptr;
    const auto average = ave_val(grid_of(self), box, python_interrupt_check());
    return average ? PyFloat_FromDouble(*average) : nullptr;
}

PyObject* m_count_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    int16_t type;
    Box box;
    if (!parse(args, kwds, "h(iii)(iii)", {"type", "pos0", "pos1"}, &type, &box.lo.x, &box.lo.y, &box.lo.z, &box.hi.x,
               &box.hi.y, &box.hi.z))
        return nullptr;
    return count_or_interrupted(count_type(grid_of(self), type, box, python_interrupt_check()));
}
