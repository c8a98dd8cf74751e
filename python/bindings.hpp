// The parts of the `_loomwire` extension, one per area of the library, each adding its classes
// and functions to the module. bind_table comes last: its signatures name the classes the other
// parts register.
#pragma once

#include <pybind11/pybind11.h>

namespace loomwire::python {

// The collectives' enumerations, request and result classes and errors.
void bind_collectives(pybind11::module_& m);

// The SVG timeline, the overview and the trace of a program set.
void bind_pictures(pybind11::module_& m);
void bind_table(pybind11::module_& m);

}  // namespace loomwire::python
