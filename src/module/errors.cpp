#include "module/errors.hpp"

PyObject* raise(calvox::Status status)
{
    if (status == calvox::Status::no_memory)
        return PyErr_NoMemory();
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
