// calvoxkit._native: what the kit needs from the core, for grids made by the
// Calvox module of the same build. Random placement is never called from here:
// its cached draw must be the one in Calvox.
#include "kit/field.hpp"
#include "kit/grids.hpp"
#include "solver/slab.hpp"
#include "module/errors.hpp"
#include "module/grid_object.hpp"
#include "solver/faces.hpp"
#include "solver/solve.hpp"
#include "solver/team.hpp"

#include <algorithm>
#include <vector>

using namespace calvox;

namespace {

PyObject* float_or_raise(Status status, double value)
{
    return status == Status::ok ? PyFloat_FromDouble(value) : raise(status);
}

PyObject* k_fields(PyObject*, PyObject* obj)
{
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    PyObject* fields = PyTuple_New(4);
    if (fields == nullptr)
        return nullptr;
    // Each item is made only once the one before it exists.
    auto put = [fields](Py_ssize_t k, PyObject* item) {
        PyTuple_SET_ITEM(fields, k, item);
        return item != nullptr;
    };
    const Py_ssize_t nx = grid->nx, ny = grid->ny, nz = grid->nz;
    const bool complete =
        put(0, make_field(obj, grid->type.get(), "h", {nz, ny, nx}))
        && put(1, make_field(obj, grid->update.get(), "h", {nz, ny, nx}))
        && put(2, make_field(obj, grid->val.get(), "d", {nz, ny, nx}))
        && put(3, grid->has_local_coef() ? make_field(obj, grid->local.get(), "d", {3, nz, ny, nx})
                                         : Py_NewRef(Py_None));
    if (!complete) {
        Py_DECREF(fields);  // a tuple's empty places are skipped
        return nullptr;
    }
    return fields;
}

PyObject* k_face_flow(PyObject*, PyObject* args)
{
    PyObject* obj;
    int axis;
    long long layer;
    if (!PyArg_ParseTuple(args, "OiL", &obj, &axis, &layer))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    double flow;
    const Status status = face_flow(*grid, axis, layer, flow);
    return float_or_raise(status, flow);
}

PyObject* k_stable_dt(PyObject*, PyObject* obj)
{
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    double dt;
    const Status status = stable_dt(*grid, dt);
    return float_or_raise(status, dt);
}

// One step of a slab; the list of its layers' change sums.
PyObject* k_step_measured(PyObject*, PyObject* args)
{
    PyObject* obj;
    double dt;
    if (!PyArg_ParseTuple(args, "Od", &obj, &dt))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    std::vector<double> change;
    const Status status = step_measured(*grid, dt, change);
    if (status != Status::ok)
        return raise(status);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(change.size()));
    for (Py_ssize_t k = 0; list != nullptr && k < PyList_GET_SIZE(list); ++k) {
        PyObject* item = PyFloat_FromDouble(change[k]);
        if (item == nullptr)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, k, item);
    }
    return list;
}

// Calvox's solve on at most `threads` threads: for processes that share a
// machine's cores with one another.
PyObject* k_solve_threads(PyObject*, PyObject* args)
{
    PyObject* obj;
    double dt;
    int32_t nloop;
    int threads;
    if (!PyArg_ParseTuple(args, "Odii", &obj, &dt, &nloop, &threads))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    double change;
    const Status status = solve(*grid, dt, nloop, python_interrupt_check(), change, std::max(threads, 1));
    return float_or_raise(status, change);
}

PyObject* k_usable_threads(PyObject*, PyObject*)
{
    return PyLong_FromLong(usable_threads());
}

// Refuses counts and ntype as Calvox.new would, so that a caller can check
// them before it builds anything.
PyObject* k_check_size(PyObject*, PyObject* args)
{
    long long nx, ny, nz, ntype;
    if (!PyArg_ParseTuple(args, "LLLL", &nx, &ny, &nz, &ntype))
        return nullptr;
    Status status = check_counts(nx, ny, nz);
    if (status == Status::ok)
        status = check_ntype(ntype);
    return none_or_raise(status);
}

PyMethodDef methods[] = {
    {"fields", k_fields, METH_O, "fields(grid) -> (type, update, val, local or None) buffer exporters"},
    {"face_flow", k_face_flow, METH_VARARGS, "face_flow(grid, axis, layer) -> float"},
    {"stable_dt", k_stable_dt, METH_O, "stable_dt(grid) -> float"},
    {"step_measured", k_step_measured, METH_VARARGS, "step_measured(grid, dt) -> per-layer change sums"},
    {"solve_threads", guarded<k_solve_threads>, METH_VARARGS,
     "solve_threads(grid, dt, nloop, threads) -> change, as grid.solve on at most `threads` threads"},
    {"usable_threads", guarded<k_usable_threads>, METH_NOARGS, "usable_threads() -> threads a solve may use"},
    {"check_size", k_check_size, METH_VARARGS, "check_size(nx, ny, nz, ntype): ValueError as Calvox.new"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "calvoxkit._native", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native()
{
    if (!fetch_grid_types() || !ready_field_type())
        return nullptr;
    PyObject* module = PyModule_Create(&native_module);
    if (module == nullptr)
        return nullptr;
    if (PyModule_AddObjectRef(module, "Field", reinterpret_cast<PyObject*>(&FieldType)) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
