// The value gradient. The ellipsoid and cylinder fills of the type, update and
// value fields have their methods in field_methods.hpp.
#include "edit/shapes.hpp"
#include "module/bindings.hpp"
#include "module/parse.hpp"

using namespace calvox;

PyObject* m_grad_val(PyObject* self, PyObject* args, PyObject* kwds)
{
    int32_t dir;
    double v0, v1;
    if (!parse(args, kwds, "idd", {"dir", "v0", "v1"}, &dir, &v0, &v1))
        return nullptr;
    grad_val(grid_of(self), dir, v0, v1);
    return none();
}
