// Random placement of a type, uniform over a box or in a Gaussian cloud.
#include "edit/random.hpp"
#include "module/bindings.hpp"
#include "pyshared/errors.hpp"
#include "module/parse.hpp"

using namespace calvox;

PyObject* m_uniform_random(PyObject* self, PyObject* args, PyObject* kwds)
{
    int16_t type;
    int32_t num;
    Box box;
    // Four keywords fill eight variables, since each "(iii)" takes one tuple and three addresses.
    // A new argument needs its format, keyword and address added at the same place in all three.
    if (!parse(args, kwds, "hi(iii)(iii)", {"type", "num", "pos0", "pos1"}, &type, &num, &box.lo.x, &box.lo.y,
               &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    return count_or_raise(uniform_random(grid_of(self), type, num, box, python_interrupt_check()));
}

PyObject* m_gauss_random(PyObject* self, PyObject* args, PyObject* kwds)
{
    int16_t type;
    int32_t num;
    double spdis;
    Box box;
    // The "d" sits between the count and the box, so &spdis must stay between &num and the
    // corners: five keywords, nine addresses.
    if (!parse(args, kwds, "hid(iii)(iii)", {"type", "num", "spdis", "pos0", "pos1"}, &type, &num, &spdis, &box.lo.x,
               &box.lo.y, &box.lo.z, &box.hi.x, &box.hi.y, &box.hi.z))
        return nullptr;
    return count_or_raise(gauss_random(grid_of(self), type, num, spdis, box, python_interrupt_check()));
}
