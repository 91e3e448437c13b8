// Module initialisation: readies the grid types and publishes them with the constants.
#include "module/grid_object.hpp"

namespace {

// The -1 declares that the module keeps its state in globals, so it does not support
// sub-interpreters.
PyModuleDef calvox_module = {
    PyModuleDef_HEAD_INIT, "Calvox", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_Calvox()
{
    // Runs first, since the types must be ready before the module exposes them.
    if (!ready_grid_types())
        return nullptr;
    PyObject* module = PyModule_Create(&calvox_module);
    if (module == nullptr)
        return nullptr;
    const struct {
        const char* name;
        PyTypeObject* type;
    } types[] = {
        {"new", &NewGridType},
        {"read", &ReadGridType},
        {"copy", &CopyGridType},
        {"clone", &CloneGridType},
    };
    for (const auto& entry : types) {
        // PyModule_AddObject takes over a reference only when it succeeds. This one is for the
        // module to keep, so on failure both it and the half-filled module are released.
        Py_INCREF(entry.type);
        if (PyModule_AddObject(module, entry.name, reinterpret_cast<PyObject*>(entry.type)) < 0) {
            Py_DECREF(entry.type);
            Py_DECREF(module);
            return nullptr;
        }
    }
    const struct {
        const char* name;
        long value;
    } constants[] = {
        {"BoundInsulate", calvox::BoundInsulate},
        {"BoundPeriodic", calvox::BoundPeriodic},
        {"InterCond", calvox::InterCond},
        {"InterTrans", calvox::InterTrans},
    };
    // PyModule_AddIntConstant makes its own int object, so on failure only the module is left to
    // release.
    for (const auto& constant : constants) {
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
