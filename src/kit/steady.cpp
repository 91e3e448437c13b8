// calvoxkit._steady: the steady-state solver for Calvox grids.
#include <limits>
#include <string_view>
#include <utility>

#include "kit/grids.hpp"
#include "steady/steady.hpp"

namespace {

using calvox::grid_from;
using calvox::steady::Outcome;

bool parse_jump(PyObject* seq, double (&jump)[3])
{
    return PyArg_ParseTuple(seq, "ddd", &jump[0], &jump[1], &jump[2]) != 0;
}

// One attribute of the slab description as an integer of type T; false with
// the error set when it is missing or does not fit.
template <class T>
bool slab_number(PyObject* description, const char* name, T& value)
{
    PyObject* item = PyObject_GetAttrString(description, name);
    if (item == nullptr)
        return false;
    const long long number = PyLong_AsLongLong(item);
    Py_DECREF(item);
    if (number == -1 && PyErr_Occurred())
        return false;
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "slab.%s is out of range", name);
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

bool slab_flag(PyObject* description, const char* name, bool& value)
{
    PyObject* item = PyObject_GetAttrString(description, name);
    if (item == nullptr)
        return false;
    const int truth = PyObject_IsTrue(item);
    Py_DECREF(item);
    value = truth == 1;
    return truth >= 0;
}

// None for a whole grid on this process alone; else the slab a process of a
// distributed grid holds, read by attribute name (calvoxkit.mpi's Slab
// documents each).
bool parse_slab(PyObject* description, calvox::steady::Slab& slab)
{
    if (description == Py_None)
        return true;
    calvox::steady::Processes& p = slab.processes;
    calvox::steady::SlabLayout& l = slab.layout;
    return slab_number(description, "comm", p.comm) && slab_number(description, "below", p.below)
           && slab_number(description, "above", p.above) && slab_number(description, "down", p.down)
           && slab_number(description, "up", p.up) && slab_number(description, "first", l.first)
           && slab_number(description, "count", l.count) && slab_number(description, "global_first", l.global_first)
           && slab_number(description, "global_count", l.global_count)
           && slab_flag(description, "ghost_below", l.ghost_below)
           && slab_flag(description, "ghost_above", l.ghost_above)
           && slab_flag(description, "seam_below", l.seam_below) && slab_flag(description, "seam_above", l.seam_above)
           && slab_flag(description, "below_counts", l.below_counts)
           && slab_flag(description, "above_counts", l.above_counts);
}

PyObject* raise_failure(const calvox::steady::Result& result)
{
    switch (result.outcome) {
    case Outcome::refused: PyErr_SetString(PyExc_ValueError, result.message.c_str()); break;
    case Outcome::no_memory: PyErr_SetString(PyExc_MemoryError, result.message.c_str()); break;
    case Outcome::interrupted:
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
    default: PyErr_SetString(PyExc_RuntimeError, result.message.c_str()); break;
    }
    return nullptr;
}

// How to solve, by name: "auto", "assembled", "stencil" or "stencil-hypre".
bool parse_method(const char* name, calvox::steady::Method& method)
{
    using calvox::steady::Method;
    const std::string_view n = name;
    for (const auto& [known, value] :
         {std::pair{"auto", Method::automatic}, std::pair{"assembled", Method::assembled},
          std::pair{"stencil", Method::stencil}, std::pair{"stencil-hypre", Method::stencil_hypre}}) {
        if (n == known) {
            method = value;
            return true;
        }
    }
    PyErr_SetString(PyExc_ValueError, "method must be 'auto', 'assembled', 'stencil' or 'stencil-hypre'");
    return false;
}

// solve(grid, tol, maxiter, jump, progress, slab, method) -> (iterations, residual, converged, method)
// The grid is written only when the solve converged. progress, when not None,
// is called as progress(iterations, residual) after each iteration, and as
// progress(0, starting residual) when the multigrid setup begins.
PyObject* solve(PyObject*, PyObject* args)
{
    PyObject *grid, *jump_seq, *callback, *slab_description = Py_None;
    const char* method = "auto";
    calvox::steady::Options options;
    calvox::steady::Slab slab;
    if (!PyArg_ParseTuple(args, "OdiO!O|Os", &grid, &options.tol, &options.maxiter, &PyTuple_Type, &jump_seq,
                          &callback, &slab_description, &method))
        return nullptr;
    calvox::Grid* g = grid_from(grid);
    if (g == nullptr || !parse_jump(jump_seq, options.jump) || !parse_slab(slab_description, slab)
        || !parse_method(method, options.method))
        return nullptr;
    // Between iterations: a pending signal or a failing callback stops the
    // solve, its exception kept for the caller.
    const calvox::steady::Progress progress = [callback](int iteration, double residual) {
        if (PyErr_CheckSignals() != 0)
            return true;
        if (callback == Py_None)
            return false;
        PyObject* r = PyObject_CallFunction(callback, "id", iteration, residual);
        Py_XDECREF(r);
        return r == nullptr;
    };
    // The setup runs on a worker thread: signals are checked while it runs.
    // The GIL stays held, so no Python code can change the grid meanwhile.
    const calvox::steady::Interrupt interrupt = [] { return PyErr_CheckSignals() != 0; };
    const calvox::steady::Result result = calvox::steady::steady_state(*g, slab, options, progress, interrupt);
    if (result.outcome != Outcome::ok && result.outcome != Outcome::not_converged)
        return raise_failure(result);
    return Py_BuildValue("idOs", result.krylov.iterations, result.krylov.residual,
                         result.outcome == Outcome::ok ? Py_True : Py_False, result.backend);
}

// flow_sums(grid, axis, halve_ends, jump, slab) -> (sum x, sum y, sum z, first cut, last cut),
// over the slab's own layers
PyObject* flow_sums(PyObject*, PyObject* args)
{
    PyObject *grid, *jump_seq, *slab_description = Py_None;
    int axis, halve_ends;
    double jump[3];
    calvox::steady::Slab slab;
    if (!PyArg_ParseTuple(args, "OipO!|O", &grid, &axis, &halve_ends, &PyTuple_Type, &jump_seq, &slab_description))
        return nullptr;
    const calvox::Grid* g = grid_from(grid);
    if (g == nullptr || !parse_jump(jump_seq, jump) || !parse_slab(slab_description, slab))
        return nullptr;
    calvox::steady::FlowSums s;
    if (axis < 0 || axis > 2 || !calvox::steady::flow_sums(*g, slab.layout, axis, halve_ends != 0, jump, s)) {
        PyErr_SetString(PyExc_ValueError, "invalid axis or element type");
        return nullptr;
    }
    return Py_BuildValue("ddddd", s.face_sum[0], s.face_sum[1], s.face_sum[2], s.first_cut, s.last_cut);
}

PyObject* shut_down(PyObject*, PyObject*)
{
    calvox::steady::shut_down_backend();
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"solve", solve, METH_VARARGS,
     "solve(grid, tol, maxiter, jump, progress, slab=None, method='auto'): steady state into the grid's values"},
    {"flow_sums", flow_sums, METH_VARARGS, "flow_sums(grid, axis, halve_ends, jump, slab=None): sums of face flows"},
    {"shut_down", shut_down, METH_NOARGS, "shut_down(): finalise the solver's libraries"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "calvoxkit._steady", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__steady()
{
    if (!calvox::fetch_grid_types())
        return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    // Whether the assembled method and grids shared by processes were built.
    if (module != nullptr
        && PyModule_AddObjectRef(module, "with_hypre", calvox::steady::with_hypre() ? Py_True : Py_False) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
