// How a Calvox grid object is laid out: both extensions read grids through it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "grid/grid.hpp"

struct GridObject {
    PyObject_HEAD
    calvox::Grid grid;
};

inline calvox::Grid& grid_of(PyObject* self)
{
    return reinterpret_cast<GridObject*>(self)->grid;
}
