/*
 * Turns core results into Python return values: success becomes None or an int, while a failure
 * yields null or -1 with an exception pending, chosen in raise for every refused status.
 */
#include "module/errors.hpp"

PyObject* raise(calvox::Status status)
{
    if (status == calvox::Status::no_memory)
        return PyErr_NoMemory();
    if (status == calvox::Status::interrupted)
        return nullptr;  // the signal handler's exception is already set
    PyErr_SetString(PyExc_ValueError, calvox::status_message(status));
    return nullptr;
}

int raise_status(calvox::Status status)
{
    raise(status);
    return -1;
}

PyObject* none_or_raise(calvox::Status status)
{
    if (status != calvox::Status::ok)
        return raise(status);
    Py_RETURN_NONE;
}

PyObject* count_or_interrupted(const std::optional<int64_t>& count)
{
    return count ? PyLong_FromLongLong(*count) : nullptr;
}

calvox::InterruptCheck python_interrupt_check()
{
    // PyErr_CheckSignals returns -1 once a handler has raised, and 0 otherwise.
    return [] { return PyErr_CheckSignals() != 0; };
}
