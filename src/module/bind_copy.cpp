// The constructors of `copy` and `clone`: new grids from a box, or the whole,
// of another grid.
#include "grid/copy.hpp"
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

// Hands back the same pointer with no new reference, and callers use it only as a yes-or-no test.
// It has to come before grid_of, because the "O" format lets any object through.
PyObject* require_grid(PyObject* source)
{
    if (is_grid(source))
        return source;
    PyErr_Format(PyExc_TypeError, "grid must be a Calvox grid, not %.100s", Py_TYPE(source)->tp_name);
    return nullptr;
}

// The source must have passed require_grid. The copy runs while the arguments of finish_alloc are
// evaluated, so finish_alloc receives the new object together with the outcome of filling it.
PyObject* copy_into_new(PyTypeObject* type, PyObject* source, const Box& box)
{
    PyObject* self = allocate_grid(type);
    if (self == nullptr)
        return nullptr;
    return finish_alloc(self, grid_copy_region(grid_of(source), grid_of(self), box));
}

}  // namespace

PyObject* copy_grid(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    PyObject* source;
    Box box;
    if (!parse(args, kwds, "O(iii)(iii)", {"grid", "pos0", "pos1"}, &source, &box.lo.x, &box.lo.y, &box.lo.z,
               &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    if (require_grid(source) == nullptr)
        return nullptr;
    return copy_into_new(type, source, box);
}

PyObject* clone_grid(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    PyObject* source;
    if (!parse(args, kwds, "O", {"grid"}, &source))
        return nullptr;
    if (require_grid(source) == nullptr)
        return nullptr;
    const Grid& grid = grid_of(source);
    // The upper corner is the last element, not one past it: a 4 by 3 by 2 grid gives the box (0,
    // 0, 0) to (3, 2, 1).
    return copy_into_new(type, source, Box{{0, 0, 0}, {grid.nx - 1, grid.ny - 1, grid.nz - 1}});
}
