/*
 * Translates core results and C++ exceptions into Python's pending exception. The failing paths of
 * the PyObject* functions return null, so a binding can return their result directly, and both
 * or_raise functions hand any status but ok to raise.
 */
#include "pyshared/errors.hpp"

#include <exception>
#include <new>

PyObject* raise(calvox::Status status)
{
    if (status == calvox::Status::no_memory)
        return PyErr_NoMemory();
    if (status == calvox::Status::interrupted)
        return nullptr;  // the signal handler's exception is already set
    PyErr_SetString(PyExc_ValueError, calvox::status_message(status));
    return nullptr;
}

PyObject* none_or_raise(calvox::Status status)
{
    if (status != calvox::Status::ok)
        return raise(status);
    Py_RETURN_NONE;
}

PyObject* count_or_raise(const calvox::Counted& counted)
{
    if (counted.status != calvox::Status::ok)
        return raise(counted.status);
    return PyLong_FromLongLong(counted.count);
}

PyObject* raise_file_error(std::string_view message)
{
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // When decoding itself fails, its own exception stays set and null is still returned.
    if (text != nullptr) {
        PyErr_SetObject(PyExc_ValueError, text);
        // PyErr_SetObject takes its own reference, so this one must be dropped.
        Py_DECREF(text);
    }
    return nullptr;
}

calvox::InterruptCheck python_interrupt_check()
{
    return [] { return PyErr_CheckSignals() != 0; };
}

void raise_current_exception() noexcept
{
    try {
        // Rethrows the exception in flight to sort it by type; with none being handled this would
        // end the process. bad_alloc derives from std::exception, so it must be caught first.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_RuntimeError, "internal error: %s", error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error");
    }
}
