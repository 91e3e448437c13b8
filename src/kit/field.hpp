// A grid array exported through the buffer protocol, so that NumPy can view it
// without copying. The exporter holds a reference to the grid: the array lives
// as long as any view of it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

extern PyTypeObject FieldType;

// Readies FieldType once, at import.
bool ready_field_type();

// A new exporter of the array at data, of the given shape in C order and of
// format "h" (int16) or "d" (double); null with an exception set on failure.
PyObject* make_field(PyObject* grid, void* data, const char* format, std::initializer_list<Py_ssize_t> shape);
