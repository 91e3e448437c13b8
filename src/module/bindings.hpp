// The grid methods, implemented by area in the bind_*.cpp files and listed in
// the shared method table. The methods of the type, update and value fields
// are templates, in field_methods.hpp.
#pragma once

#include "module/grid_object.hpp"

using Method = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwds);

// Solver.
PyObject* m_element_flow(PyObject*, PyObject*, PyObject*);
PyObject* m_mean_flow(PyObject*, PyObject*);
PyObject* m_solve(PyObject*, PyObject*, PyObject*);
PyObject* m_estimate_dt(PyObject*, PyObject*, PyObject*);

// Local coefficients, box averages and type counts.
PyObject* m_get_local_coef(PyObject*, PyObject*, PyObject*);
PyObject* m_set_local_coef(PyObject*, PyObject*, PyObject*);
PyObject* m_fill_local_coef(PyObject*, PyObject*, PyObject*);
PyObject* m_ave_val(PyObject*, PyObject*, PyObject*);
PyObject* m_count_type(PyObject*, PyObject*, PyObject*);

// Material tables.
PyObject* m_get_inter(PyObject*, PyObject*, PyObject*);
PyObject* m_set_inter1(PyObject*, PyObject*, PyObject*);
PyObject* m_set_inter3(PyObject*, PyObject*, PyObject*);
PyObject* m_get_coef(PyObject*, PyObject*, PyObject*);
PyObject* m_set_coef1(PyObject*, PyObject*, PyObject*);
PyObject* m_set_coef3(PyObject*, PyObject*, PyObject*);
PyObject* m_get_inter_coef(PyObject*, PyObject*, PyObject*);
PyObject* m_set_inter_coef1(PyObject*, PyObject*, PyObject*);
PyObject* m_set_inter_coef3(PyObject*, PyObject*, PyObject*);
PyObject* m_ref_local_coef(PyObject*, PyObject*);
PyObject* m_set_local_coef1(PyObject*, PyObject*, PyObject*);
PyObject* m_set_local_coef3(PyObject*, PyObject*, PyObject*);
PyObject* m_get_rhoc(PyObject*, PyObject*, PyObject*);
PyObject* m_set_rhoc(PyObject*, PyObject*, PyObject*);

// The value gradient.
PyObject* m_grad_val(PyObject*, PyObject*, PyObject*);

// Random placement.
PyObject* m_uniform_random(PyObject*, PyObject*, PyObject*);
PyObject* m_gauss_random(PyObject*, PyObject*, PyObject*);

// Grid files.
PyObject* m_write(PyObject*, PyObject*, PyObject*);

// Constructors of the grid types other than `new`.
PyObject* read_grid(PyTypeObject*, PyObject*, PyObject*);
PyObject* copy_grid(PyTypeObject*, PyObject*, PyObject*);
PyObject* clone_grid(PyTypeObject*, PyObject*, PyObject*);
