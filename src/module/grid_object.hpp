// Calvox's four grid types, and what the binding files share.
#pragma once

#include "pyshared/grid_layout.hpp"

// The four grid types: new, read, copy and clone.
extern PyTypeObject NewGridType;
extern PyTypeObject ReadGridType;
extern PyTypeObject CopyGridType;
extern PyTypeObject CloneGridType;

// Whether obj is an instance of one of the four grid types or of a subclass.
bool is_grid(PyObject* obj);

// A grid object of the given type with an empty grid record, or null with the
// allocator's exception set.
PyObject* allocate_grid(PyTypeObject* type);

// Readies the four grid types, in the order new, read, copy, clone.
bool ready_grid_types();

// Hands on a freshly allocated grid once its arrays are made (status ok); on
// failure drops the object and raises. Returns the object or null.
PyObject* finish_alloc(PyObject* self, calvox::Status status);
