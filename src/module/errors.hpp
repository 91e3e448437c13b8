// The one place where core results become Python exceptions.
#pragma once

#include <cstdint>
#include <optional>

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
