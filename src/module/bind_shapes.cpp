// Ellipsoid and cylinder fills of the type, update and value fields, one
// template per shape parameterised by the field, and the value gradient.
#include "edit/shapes.hpp"
#include "module/bindings.hpp"
#include "module/errors.hpp"
#include "module/fields.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

template <class Field>
PyObject* ellipsoid_fill(PyObject* self, PyObject* args, PyObject* kwds)
{
    typename Field::Value value;
    Box box;
    double margin = default_margin;
    if (!parse(args, kwds, Field::ellipsoid_format, {Field::keyword, "pos0", "pos1", "margin"}, &value, &box.lo.x,
               &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z, &margin))
        return nullptr;
    Grid& grid = grid_of(self);
    if (Status status = check_value<Field>(grid, value); status != Status::ok)
        return raise(status);
    return count_or_interrupted(fill_ellipsoid(grid, Field::array, value, box, margin, python_interrupt_check()));
}

template <class Field>
PyObject* cylinder_fill(PyObject* self, PyObject* args, PyObject* kwds)
{
    typename Field::Value value;
    Box box;
    int32_t dir;
    double margin = default_margin;
    if (!parse(args, kwds, Field::cylinder_format, {Field::keyword, "pos0", "pos1", "dir", "margin"}, &value,
               &box.lo.x, &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z, &dir, &margin))
        return nullptr;
    Grid& grid = grid_of(self);
    if (Status status = check_value<Field>(grid, value); status != Status::ok)
        return raise(status);
    int64_t count = 0;
    if (Status status = fill_cylinder(grid, Field::array, value, box, dir, margin, count, python_interrupt_check());
        status != Status::ok)
        return raise(status);
    return PyLong_FromLongLong(count);
}

}  // namespace

PyObject* m_ellipsoid_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    return ellipsoid_fill<TypeField>(self, args, kwds);
}

PyObject* m_cylinder_type(PyObject* self, PyObject* args, PyObject* kwds)
{
    return cylinder_fill<TypeField>(self, args, kwds);
}

PyObject* m_ellipsoid_update(PyObject* self, PyObject* args, PyObject* kwds)
{
    return ellipsoid_fill<UpdateField>(self, args, kwds);
}

PyObject* m_cylinder_update(PyObject* self, PyObject* args, PyObject* kwds)
{
    return cylinder_fill<UpdateField>(self, args, kwds);
}

PyObject* m_ellipsoid_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    return ellipsoid_fill<ValField>(self, args, kwds);
}

PyObject* m_cylinder_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    return cylinder_fill<ValField>(self, args, kwds);
}

PyObject* m_grad_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t dir;
    double v0, v1;
    if (!parse(args, kwds, "idd", {"dir", "v0", "v1"}, &dir, &v0, &v1))
        return nullptr;
    grad_val(grid_of(self), dir, v0, v1);
    return none();
}
