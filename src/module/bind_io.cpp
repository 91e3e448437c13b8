// Grid files: the `write` method and the constructor of `read`. File errors
// go to the process's standard error as well as to the caller.
#include <cstdio>
#include <string>

#include "io/grid_file.hpp"
#include "module/bindings.hpp"
#include "module/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

// Straight to the C stream, past any redirection of sys.stderr.
void print_error_line(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

PyObject* m_write(PyObject* self, PyObject* args, PyObject* kwds)
{
    const char* fname;
    int comp;
    if (!parse(args, kwds, "si", {"fname", "comp"}, &fname, &comp))
        return nullptr;
    const Status status = write_grid_file(grid_of(self), fname, comp, python_interrupt_check());
    if (status == Status::ok)
        return none();
    if (status == Status::interrupted)
        return raise(status);
    print_error_line(write_error_line(status, fname));
    return raise(Status::write_failure);
}

PyObject* read_grid(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    const char* fname;
    int version = 2;
    if (!parse(args, kwds, "s|i", {"fname", "version"}, &fname, &version))
        return nullptr;
    PyObject* self = allocate_grid(type);
    if (self == nullptr)
        return nullptr;
    ReadError error;
    const Status status = read_grid_file(fname, version, grid_of(self), error, python_interrupt_check());
    if (status == Status::ok)
        return self;
    Py_DECREF(self);
    std::string line = read_error_line(error, fname);
    if (line.empty())
        return raise(status);  // out of memory, or interrupted
    print_error_line(line);
    line.pop_back();
    PyErr_SetString(PyExc_ValueError, line.c_str());
    return nullptr;
}
