// The one place where core results become Python exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "module/grid_object.hpp"

// Sets the exception for a refused operation and returns null.
PyObject* raise(calvox::Status status);

// The same, for slots that report failure as -1.
int raise_status(calvox::Status status);

// None after a completed operation, else the exception for what it refused.
PyObject* none_or_raise(calvox::Status status);

// A count as an int, or null when the interrupt check stopped the operation
// (its exception is already set).
PyObject* count_or_interrupted(const std::optional<int64_t>& count);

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
