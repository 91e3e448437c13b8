// The solver: element flow, time stepping, mean flow and the time-step estimate.
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"
#include "pyshared/signals.hpp"
#include "solver/estimate.hpp"
#include "solver/flow.hpp"
#include "solver/solve.hpp"

using namespace calvox;

PyObject* m_element_flow(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t id;
    if (!parse(args, kwds, "i", {"id"}, &id))
        return nullptr;
    Flow flow;
    // The flow is read only after the status is known to be ok. Its three numbers then go back as
    // a plain tuple, which Py_BuildValue makes from any format of several units.
    if (Status status = element_flow(grid_of(self), id, flow); status != Status::ok)
        return raise(status);
    return Py_BuildValue("ddd", flow.x, flow.y, flow.z);
}

PyObject* m_mean_flow(PyObject* self, PyObject*)
{
    double mean;
    if (Status status = mean_flow(grid_of(self), mean); status != Status::ok)
        return raise(status);
    return PyFloat_FromDouble(mean);
}

PyObject* m_solve(PyObject* self, PyObject* args, PyObject* kwds)
{
    double dt;
    int32_t nloop;
    if (!parse(args, kwds, "di", {"dt", "nloop"}, &dt, &nloop))
        return nullptr;
    Grid& grid = grid_of(self);
    double change;
    // The step count comes in as a parameter, not from nloop, so the run can be split into pieces.
    // The grid, dt and change are captured by reference, so every piece works on the same grid,
    // and a later piece can overwrite the change left by an earlier one.
    const Status status = solve_between_signals(grid, nloop, [&](int32_t steps, const InterruptCheck& interrupted) {
        return solve(grid, dt, steps, interrupted, change);
    });
    if (status != Status::ok)
        return raise(status);
    return PyFloat_FromDouble(change);
}

PyObject* m_estimate_dt(PyObject* self, PyObject* args, PyObject* kwds)
{
    // The default must be in place before parsing, which leaves the variable untouched when the
    // argument is omitted.
    double ratio = 1.0;
    if (!parse(args, kwds, "|d", {"ratio"}, &ratio))
        return nullptr;
    double dt;
    if (Status status = estimate_dt(grid_of(self), ratio, dt); status != Status::ok)
        return raise(status);
    return PyFloat_FromDouble(dt);
}
