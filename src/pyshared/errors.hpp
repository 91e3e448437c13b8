// The one place where core results become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <type_traits>

#include "grid/status.hpp"

// Sets the exception for a refused operation and returns null.
PyObject* raise(calvox::Status status);

// None after a completed operation, else the exception for what it refused.
PyObject* none_or_raise(calvox::Status status);

// The count as an int after a completed counting operation, else the
// exception for what it refused.
PyObject* count_or_raise(const calvox::Counted& counted);

// ValueError with a message that holds a file name, decoded as the file system
// encodes names so that any name open() takes can be shown. Returns null.
PyObject* raise_file_error(std::string_view message);

// For long core operations: true once a pending signal (Ctrl-C) has raised.
calvox::InterruptCheck python_interrupt_check();

// Sets the exception for the C++ exception being handled: MemoryError for a
// failed allocation, RuntimeError naming anything else. Only for catch blocks.
void raise_current_exception() noexcept;

// Guarded<f>::call is f for the interpreter: the method, constructor and
// attribute tables list it in place of f, so that no C++ exception reaches the
// interpreter (it would end the process). It fails as f would: null or -1.
template <auto function>
struct Guarded;

template <class Result, class... Args, Result (*function)(Args...)>
struct Guarded<function> {
    static Result call(Args... args) noexcept
    {
        try {
            return function(args...);
        } catch (...) {
            raise_current_exception();
            if constexpr (std::is_pointer_v<Result>)
                return nullptr;
            else
                return -1;
        }
    }
};

template <auto function>
constexpr auto guarded = &Guarded<function>::call;
