// Argument parsing with keyword lists written as plain string arrays.
#pragma once

#include <cstddef>

#include "module/grid_object.hpp"

// PyArg_ParseTupleAndKeywords with the keywords given as {"a", "b"}.
template <std::size_t N, class... Out>
bool parse(PyObject* args, PyObject* kwds, const char* format, const char* const (&keywords)[N], Out*... out)
{
    char* kwlist[N + 1];
    for (std::size_t i = 0; i < N; ++i)
        kwlist[i] = const_cast<char*>(keywords[i]);
    kwlist[N] = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwds, format, kwlist, out...) != 0;
}

// Methods return None through this so that a missing reference is impossible.
inline PyObject* none()
{
    Py_RETURN_NONE;
}
