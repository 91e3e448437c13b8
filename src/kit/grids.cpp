/*
 * Looks up the four grid types of the imported module once, then uses that table to decide which
 * Python objects may be read as grids. Until fetch_grid_types has filled the table, grid_from
 * refuses every object.
 */
#include "kit/grids.hpp"

namespace calvox {

namespace {

PyTypeObject* grid_types[4] = {};

}  // namespace

bool fetch_grid_types()
{
    PyObject* calvox = PyImport_ImportModule("Calvox");
    if (calvox == nullptr)
        return false;
    const char* names[] = {"new", "read", "copy", "clone"};
    bool fetched = true;
    for (int k = 0; k < 4 && fetched; ++k) {
        PyObject* type = PyObject_GetAttrString(calvox, names[k]);
        // The size must match before any object is cast to GridObject. A failed lookup leaves its
        // own exception set, so only a found but unsuitable type gets the ImportError.
        fetched = type != nullptr && PyType_Check(type)
                  && reinterpret_cast<PyTypeObject*>(type)->tp_basicsize == sizeof(GridObject);
        if (fetched)
            grid_types[k] = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
        else if (type != nullptr) {
            Py_DECREF(type);
            PyErr_Format(PyExc_ImportError, "Calvox.%s is not a grid type of this build", names[k]);
        }
    }
    Py_DECREF(calvox);
    return fetched;
}

Grid* grid_from(PyObject* obj)
{
    // Instances of subclasses pass too, since PyObject_TypeCheck follows inheritance.
    for (PyTypeObject* type : grid_types) {
        if (type != nullptr && PyObject_TypeCheck(obj, type))
            return &grid_of(obj);
    }
    PyErr_Format(PyExc_TypeError, "expected a Calvox grid, got %s", Py_TYPE(obj)->tp_name);
    return nullptr;
}

}  // namespace calvox
