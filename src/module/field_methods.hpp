// The methods of the type, update and value fields: one template per
// operation, instantiated per field straight in the method table.
#pragma once

#include "edit/point.hpp"
#include "edit/shapes.hpp"
#include "module/element_fields.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

// Converts Python arguments into reads and writes of one grid array, with the Field parameter
// naming the array, its element type and its keyword. The methods parse into locals first, then
// fetch the grid from self, then run their checks, and touch the array last, so a refused call
// returns before any element is written. The two build overloads turn an element back into a
// Python number, chosen by the array's element type.
inline PyObject* build(int16_t value)
{
    return PyLong_FromLong(value);
}

inline PyObject* build(double value)
{
    return PyFloat_FromDouble(value);
}

// Field::array is a pointer to member, so one body serves each array; locate turns the position
// into the flat index, or gives the status to raise.
template <class Field>
PyObject* m_get_field(PyObject* self, PyObject* args, PyObject* kwds)
{
    calvox::Position pos;
    if (!parse(args, kwds, "(iii)", {"pos"}, &pos.x, &pos.y, &pos.z))
        return nullptr;
    const calvox::Grid& grid = grid_of(self);
    int32_t index;
    if (calvox::Status status = calvox::locate(grid, pos, index); status != calvox::Status::ok)
        return raise(status);
    return build((grid.*Field::array)[index]);
}

template <class Field>
PyObject* m_set_field(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The format's first code reads the value, so &value comes first among the outputs, followed
    // by one pointer for each i.
    static constexpr auto format = value_format<Field>("(iii)");
    typename Field::Value value;
    calvox::Position pos;
    if (!parse(args, kwds, format.text, {Field::keyword, "pos"}, &value, &pos.x, &pos.y, &pos.z))
        return nullptr;
    calvox::Grid& grid = grid_of(self);
    int32_t index;
    if (calvox::Status status = calvox::locate(grid, pos, index); status != calvox::Status::ok)
        return raise(status);
    // Runs after locate, so when both the position and the value are bad, the position's error is
    // the one raised.
    if (calvox::Status status = check_value<Field>(grid, value); status != calvox::Status::ok)
        return raise(status);
    (grid.*Field::array)[index] = value;
    return none();
}

template <class Field>
PyObject* m_fill_field(PyObject* self, PyObject* args, PyObject* kwds)
{
    static constexpr auto format = value_format<Field>("(iii)(iii)");
    typename Field::Value value;
    calvox::Box box;
    if (!parse(args, kwds, format.text, {Field::keyword, "pos0", "pos1"}, &value, &box.lo.x, &box.lo.y, &box.lo.z,
               &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    calvox::Grid& grid = grid_of(self);
    // Must precede the fill, which writes into the array directly through the member pointer.
    if (calvox::Status status = check_value<Field>(grid, value); status != calvox::Status::ok)
        return raise(status);
    return count_or_raise(calvox::fill_box(grid, Field::array, value, box, python_interrupt_check()));
}

template <class Field>
PyObject* m_ellipsoid_field(PyObject* self, PyObject* args, PyObject* kwds)
{
    static constexpr auto format = value_format<Field>("(iii)(iii)|d");
    typename Field::Value value;
    calvox::Box box;
    // Initialised because the argument after | is optional: the parser leaves margin untouched
    // when the caller omits it.
    double margin = calvox::default_margin;
    if (!parse(args, kwds, format.text, {Field::keyword, "pos0", "pos1", "margin"}, &value, &box.lo.x, &box.lo.y,
               &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z, &margin))
        return nullptr;
    calvox::Grid& grid = grid_of(self);
    if (calvox::Status status = check_value<Field>(grid, value); status != calvox::Status::ok)
        return raise(status);
    return count_or_raise(calvox::fill_ellipsoid(grid, Field::array, value, box, margin, python_interrupt_check()));
}

template <class Field>
PyObject* m_cylinder_field(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The i before | makes dir a required argument, while margin stays optional.
    static constexpr auto format = value_format<Field>("(iii)(iii)i|d");
    typename Field::Value value;
    calvox::Box box;
    int32_t dir;
    double margin = calvox::default_margin;
    if (!parse(args, kwds, format.text, {Field::keyword, "pos0", "pos1", "dir", "margin"}, &value, &box.lo.x,
               &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z, &dir, &margin))
        return nullptr;
    calvox::Grid& grid = grid_of(self);
    if (calvox::Status status = check_value<Field>(grid, value); status != calvox::Status::ok)
        return raise(status);
    return count_or_raise(
        calvox::fill_cylinder(grid, Field::array, value, box, dir, margin, python_interrupt_check()));
}
