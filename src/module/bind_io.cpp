// Grid files: the `write` method and the constructor of `read`. File errors
// go to the process's standard error as well as to the caller.
#include <cstdio>
#include <memory>
#include <string>

#include "io/grid_file.hpp"
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

namespace {

struct Release {
    void operator()(PyObject* object) const { Py_DECREF(object); }
};

// A new reference, dropped on every path that does not hand it on.
using Owned = std::unique_ptr<PyObject, Release>;

// A file name as open() takes it: str, bytes or os.PathLike. The "O&"
// converter leaves a bytes object in `encoded`.
struct FileName {
    PyObject* encoded = nullptr;
    ~FileName() { Py_XDECREF(encoded); }
    const char* path() const { return PyBytes_AS_STRING(encoded); }
};

// Straight to the C stream, past any redirection of sys.stderr.
void print_error_line(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

PyObject* m_write(PyObject* self, PyObject* args, PyObject* kwds)
{
    FileName fname;
    int comp;
    if (!parse(args, kwds, "O&i", {"fname", "comp"}, PyUnicode_FSConverter, &fname.encoded, &comp))
        return nullptr;
    const Status status = write_grid_file(grid_of(self), fname.path(), comp, python_interrupt_check());
    if (status == Status::ok)
        return none();
    if (status == Status::interrupted || status == Status::no_memory || status == Status::invalid_type)
        return raise(status);
    print_error_line(write_error_line(status, fname.path()));
    return raise(Status::write_failure);
}

PyObject* read_grid(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    FileName fname;
    int version = 2;
    if (!parse(args, kwds, "O&|i", {"fname", "version"}, PyUnicode_FSConverter, &fname.encoded, &version))
        return nullptr;
    Owned self(allocate_grid(type));
    if (!self)
        return nullptr;
    ReadError error;
    const Status status = read_grid_file(fname.path(), version, grid_of(self.get()), error, python_interrupt_check());
    if (status == Status::ok)
        return self.release();
    self.reset();  // the half-made grid goes before anything else is allocated
    const std::string line = read_error_line(error, fname.path());
    if (line.empty())
        return raise(status);  // out of memory, or interrupted
    print_error_line(line);
    // The exception carries the error line less its line feed.
    return raise_file_error(std::string_view(line).substr(0, line.size() - 1));
}
