/*
 * Wraps a raw array of a grid in a small Python object whose buffer requests are answered with
 * pointers straight into that array. make_field records the layout once, and field_getbuffer then
 * only hands it out, so consumers read and write the grid's own memory. ready_field_type must
 * succeed before the first make_field, because PyType_Ready fills in the tp_alloc slot used there.
 */
#include "kit/field.hpp"

#include <algorithm>
#include <cstdint>

namespace {

// Enough for the longest shape in use, {3, nz, ny, nx}; shape and strides have this fixed size, so
// a longer shape needs it raised first.
constexpr int max_dims = 4;

struct FieldObject {
    PyObject_HEAD
    PyObject* grid;
    void* data;
    const char* format;
    Py_ssize_t itemsize;
    int ndim;
    Py_ssize_t shape[max_dims];
    Py_ssize_t strides[max_dims];
};

FieldObject* field_of(PyObject* self)
{
    return reinterpret_cast<FieldObject*>(self);
}

void field_dealloc(PyObject* self)
{
    // data is not freed here: it belongs to the grid, which this reference kept alive.
    Py_XDECREF(field_of(self)->grid);
    Py_TYPE(self)->tp_free(self);
}

int field_getbuffer(PyObject* self, Py_buffer* view, int flags)
{
    const FieldObject* field = field_of(self);
    // The layout is C order; only a one-dimensional one is Fortran order too.
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && field->ndim > 1) {
        PyErr_SetString(PyExc_BufferError, "grid arrays are C-contiguous");
        return -1;
    }
    Py_ssize_t count = 1;
    for (int d = 0; d < field->ndim; ++d)
        count *= field->shape[d];
    view->buf = field->data;
    view->obj = Py_NewRef(self);
    view->len = count * field->itemsize;
    view->readonly = 0;
    view->itemsize = field->itemsize;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(field->format) : nullptr;
    view->ndim = field->ndim;
    // These point into the exporter itself, which view->obj keeps alive, so no release function is
    // needed. PyBUF_STRIDES contains the PyBUF_ND bit, hence the comparison with the whole mask.
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t*>(field->shape) : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t*>(field->strides) : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

PyBufferProcs field_buffer = {field_getbuffer, nullptr};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FieldType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

bool ready_field_type()
{
    FieldType.tp_name = "calvoxkit._native.Field";
    FieldType.tp_doc = "An array of a grid, for viewing through the buffer protocol.";
    FieldType.tp_basicsize = sizeof(FieldObject);
    FieldType.tp_flags = Py_TPFLAGS_DEFAULT;
    FieldType.tp_dealloc = field_dealloc;
    FieldType.tp_as_buffer = &field_buffer;
    return PyType_Ready(&FieldType) == 0;
}

PyObject* make_field(PyObject* grid, void* data, const char* format, std::initializer_list<Py_ssize_t> shape)
{
    PyObject* self = FieldType.tp_alloc(&FieldType, 0);
    if (self == nullptr)
        return nullptr;
    FieldObject* field = field_of(self);
    field->grid = Py_NewRef(grid);
    field->data = data;
    field->format = format;
    field->itemsize = format[0] == 'h' ? sizeof(int16_t) : sizeof(double);
    field->ndim = static_cast<int>(shape.size());
    std::copy(shape.begin(), shape.end(), field->shape);
    // Strides are in bytes, built from the last axis: doubles of shape {2, 3, 4} get {96, 32, 8}.
    Py_ssize_t stride = field->itemsize;
    for (int d = field->ndim - 1; d >= 0; --d) {
        field->strides[d] = stride;
        stride *= field->shape[d];
    }
    return self;
}
