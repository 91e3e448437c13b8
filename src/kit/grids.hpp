// Grids of the imported Calvox module, as calvoxkit's extensions see them.
#pragma once

#include "pyshared/grid_layout.hpp"

namespace calvox {

// Takes Calvox's four grid types at import, refusing (ImportError) a Calvox
// whose grid objects are laid out otherwise than this build's.
bool fetch_grid_types();

// The grid held by obj, or null with TypeError set when obj is not an
// instance of one of those types: only their objects' layout is known here.
Grid* grid_from(PyObject* obj);

}  // namespace calvox
