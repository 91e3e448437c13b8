// calvoxkit._native: what the kit needs from the core, for grids made by the
// Calvox module of the same build. Random placement is never called from here:
// its cached draw must be the one in Calvox.
#include "edit/shapes.hpp"
#include "kit/field.hpp"
#include "kit/grids.hpp"
#include "solver/slab_measures.hpp"
#include "pyshared/errors.hpp"
#include "pyshared/signals.hpp"
#include "solver/faces.hpp"
#include "solver/solve.hpp"
#include "solver/step.hpp"
#include "solver/team.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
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
    const bool complete = put(0, make_field(obj, grid->type.get(), "h", {nz, ny, nx}))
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

// Calvox's solve on at most `threads` threads (for processes that share a
// machine's cores), giving the last step's change summed over each layer.
PyObject* k_solve_layers(PyObject*, PyObject* args)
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
    std::vector<double> change;
    const Status status = solve_between_signals(*grid, nloop, [&](int32_t steps, const InterruptCheck& interrupted) {
        return solve(*grid, dt, steps, interrupted, std::max(threads, 1), change);
    });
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

PyObject* k_usable_threads(PyObject*, PyObject*)
{
    return PyLong_FromLong(usable_threads());
}

PyObject* k_kernel_variant(PyObject*, PyObject*)
{
    return PyUnicode_FromString(kernel_variant());
}

// The first half of mean_flow's sum over rows first … end-1: their flow sizes.
PyObject* k_measure_flow_sizes(PyObject*, PyObject* args)
{
    PyObject* obj;
    long long first, end;
    if (!PyArg_ParseTuple(args, "OLL", &obj, &first, &end))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    return none_or_raise(measure_flow_sizes(*grid, first, end));
}

// A running sum or maximum carried on over rows or layers first … end-1: the
// second half of mean_flow's sum (add_flow_sizes), or part of estimate_dt's
// running maximum in local-coefficient mode (offer_layer_rates).
template <Status (*carry)(const Grid&, int64_t, int64_t, double&)>
PyObject* k_carry(PyObject*, PyObject* args)
{
    PyObject* obj;
    long long first, end;
    double carried;
    if (!PyArg_ParseTuple(args, "OLLd", &obj, &first, &end, &carried))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    const Status status = carry(*grid, first, end, carried);
    return float_or_raise(status, carried);
}

// A digest of everything the physics reads besides the elements: counts of
// types, tables, capacities, element lengths and boundary kinds. Processes of
// one build hash alike, which is all a comparison between them needs.
PyObject* k_settings_digest(PyObject*, PyObject* obj)
{
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    auto bytes = [](const void* data, size_t count) {
        return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), count));
    };
    const size_t pairs = static_cast<size_t>(grid->pair_count());
    size_t digest = bytes(&grid->ntype, sizeof grid->ntype);
    auto mix = [&digest](size_t h) { digest = digest * 1099511628211u ^ h; };
    mix(bytes(&grid->local_coef, sizeof grid->local_coef));
    mix(bytes(grid->length, sizeof grid->length));
    mix(bytes(grid->bound, sizeof grid->bound));
    mix(bytes(grid->rhoc.get(), grid->ntype * sizeof(double)));
    for (int axis = X; axis <= Z; ++axis) {
        mix(bytes(grid->inter[axis].get(), pairs * sizeof(int32_t)));
        mix(bytes(grid->coef[axis].get(), pairs * sizeof(double)));
    }
    return PyLong_FromSize_t(digest);
}

// The positions of layers first … end-1 of a slab grid, whose layer `first`
// is the whole grid's layer global_first, that lie inside the box and pass
// the shape test in the whole grid's coordinates: the box walk of one grid,
// clipped to the grid and to these layers.
template <class T>
int64_t fill_window(Grid& grid, Array<T> Grid::*field, T value, const Box& box, const ShapeFrame& frame, int32_t axis,
                    int64_t first, int64_t end, int64_t global_first)
{
    T* data = (grid.*field).get();
    const int64_t nx = grid.nx, ny = grid.ny;
    const int64_t x0 = std::max<int64_t>(box.lo.x, 0), x1 = std::min<int64_t>(box.hi.x, nx - 1);
    const int64_t y0 = std::max<int64_t>(box.lo.y, 0), y1 = std::min<int64_t>(box.hi.y, ny - 1);
    const int64_t z0 = std::max<int64_t>(box.lo.z, global_first);
    const int64_t z1 = std::min<int64_t>(box.hi.z, global_first + end - first - 1);
    int64_t count = 0;
    for (int32_t z = static_cast<int32_t>(z0); z <= z1; ++z) {
        for (int32_t y = static_cast<int32_t>(y0); y <= y1; ++y) {
            T* row = data + ((z - global_first + first) * ny + y) * nx;
            for (int32_t x = static_cast<int32_t>(x0); x <= x1; ++x) {
                if (axis < 0 ? in_ellipsoid(frame, x, y, z) : in_cylinder(frame, axis, x, y, z)) {
                    row[x] = value;
                    ++count;
                }
            }
        }
    }
    return count;
}

// A distributed grid's shape fills: one grid's shape inscribed in the whole
// grid's box, an ellipsoid (axis -1) or a cylinder along axis, written where
// it falls in a slab grid's own layers (see fill_window).
PyObject* k_fill_shape(PyObject*, PyObject* args)
{
    PyObject *obj, *value;
    const char* field;
    Box box;
    int32_t axis;
    double margin;
    long long first, end, global_first;
    if (!PyArg_ParseTuple(args, "OsO(iii)(iii)idLLL", &obj, &field, &value, &box.lo.x, &box.lo.y, &box.lo.z,
                          &box.hi.x, &box.hi.y, &box.hi.z, &axis, &margin, &first, &end, &global_first))
        return nullptr;
    Grid* grid = grid_from(obj);
    if (grid == nullptr)
        return nullptr;
    if (axis < -1 || axis > Z || first < 0 || end < first || end > grid->nz) {
        PyErr_SetString(PyExc_ValueError, "invalid axis or layers");
        return nullptr;
    }
    const ShapeFrame frame = shape_frame(box, margin);
    const std::string_view name = field;
    int64_t count;
    if (name == "val") {
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred())
            return nullptr;
        count = fill_window(*grid, &Grid::val, v, box, frame, axis, first, end, global_first);
    } else if (name == "type" || name == "update") {
        int16_t v;
        if (!PyArg_Parse(value, "h", &v))
            return nullptr;
        count = fill_window(*grid, name == "type" ? &Grid::type : &Grid::update, v, box, frame, axis, first, end,
                            global_first);
    } else {
        PyErr_SetString(PyExc_ValueError, "field must be 'type', 'update' or 'val'");
        return nullptr;
    }
    return PyLong_FromLongLong(count);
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
    {"solve_layers", guarded<k_solve_layers>, METH_VARARGS,
     "solve_layers(grid, dt, nloop, threads) -> grid.solve on at most `threads` threads; the last step's change "
     "summed over each layer"},
    {"usable_threads", guarded<k_usable_threads>, METH_NOARGS, "usable_threads() -> threads a solve may use"},
    {"kernel_variant", k_kernel_variant, METH_NOARGS,
     "kernel_variant() -> 'x86_64_v4', 'x86_64_v3' or 'generic': the build of the time step this processor runs"},
    {"measure_flow_sizes", k_measure_flow_sizes, METH_VARARGS,
     "measure_flow_sizes(grid, first_row, end_row): the rows' flow sizes, kept for add_flow_sizes"},
    {"add_flow_sizes", k_carry<add_flow_sizes>, METH_VARARGS,
     "add_flow_sizes(grid, first_row, end_row, sum) -> sum carried on over the measured flow sizes"},
    {"offer_layer_rates", k_carry<offer_layer_rates>, METH_VARARGS,
     "offer_layer_rates(grid, first_layer, end_layer, largest) -> running maximum of the layers' rates"},
    {"settings_digest", k_settings_digest, METH_O, "settings_digest(grid) -> int digest of tables and settings"},
    {"check_size", k_check_size, METH_VARARGS, "check_size(nx, ny, nz, ntype): ValueError as Calvox.new"},
    {"fill_shape", k_fill_shape, METH_VARARGS,
     "fill_shape(grid, field, value, pos0, pos1, axis, margin, first, end, global_first) -> positions written"},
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
