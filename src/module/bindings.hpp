// The grid methods, implemented by area in the bind_*.cpp files and listed in
// the shared method table.
#pragma once

#include "module/grid_object.hpp"

using Method = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwds);

// Solver.
PyObject* m_element_flow(PyObject*, PyObject*, PyObject*);
PyObject* m_mean_flow(PyObject*, PyObject*);
PyObject* m_solve(PyObject*, PyObject*, PyObject*);
PyObject* m_estimate_dt(PyObject*, PyObject*, PyObject*);

// Point access and box fills.
PyObject* m_get_type(PyObject*, PyObject*, PyObject*);
PyObject* m_set_type(PyObject*, PyObject*, PyObject*);
PyObject* m_fill_type(PyObject*, PyObject*, PyObject*);
PyObject* m_get_update(PyObject*, PyObject*, PyObject*);
PyObject* m_set_update(PyObject*, PyObject*, PyObject*);
PyObject* m_fill_update(PyObject*, PyObject*, PyObject*);
PyObject* m_get_val(PyObject*, PyObject*, PyObject*);
PyObject* m_set_val(PyObject*, PyObject*, PyObject*);
PyObject* m_fill_val(PyObject*, PyObject*, PyObject*);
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

// Shape fills and the value gradient.
PyObject* m_ellipsoid_type(PyObject*, PyObject*, PyObject*);
PyObject* m_cylinder_type(PyObject*, PyObject*, PyObject*);
PyObject* m_ellipsoid_update(PyObject*, PyObject*, PyObject*);
PyObject* m_cylinder_update(PyObject*, PyObject*, PyObject*);
PyObject* m_grad_val(PyObject*, PyObject*, PyObject*);
PyObject* m_ellipsoid_val(PyObject*, PyObject*, PyObject*);
PyObject* m_cylinder_val(PyObject*, PyObject*, PyObject*);

// Random placement.
PyObject* m_uniform_random(PyObject*, PyObject*, PyObject*);
PyObject* m_gauss_random(PyObject*, PyObject*, PyObject*);

// Grid files.
PyObject* m_write(PyObject*, PyObject*, PyObject*);

// Constructors of the grid types other than `new`.
PyObject* read_grid(PyTypeObject*, PyObject*, PyObject*);
PyObject* copy_grid(PyTypeObject*, PyObject*, PyObject*);
PyObject* clone_grid(PyTypeObject*, PyObject*, PyObject*);
