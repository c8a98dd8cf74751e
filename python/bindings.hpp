// The parts of the `_loomwire` extension, one per area of the library, each adding its classes
// and functions to the module (and making its enums strict and its described values picklable).
// The module's init calls them in the order declared here: later parts name the classes earlier
// ones register in their signatures and defaults, and bind_table comes last.
#pragma once

#include <pybind11/pybind11.h>

namespace loomwire::python {

void bind_errors(pybind11::module_& m);       // error.hpp
void bind_encoding(pybind11::module_& m);     // encoding.hpp: fields, constants, word kinds
void bind_topology(pybind11::module_& m);     // topology.hpp
void bind_plans(pybind11::module_& m);        // plan.hpp, program.hpp
void bind_host(pybind11::module_& m);         // host_transfer.hpp, host_program.hpp
void bind_disassembly(pybind11::module_& m);  // disassemble.hpp
void bind_exchange(pybind11::module_& m);     // exchange.hpp: transfers, programs, sets
void bind_checker(pybind11::module_& m);      // checker.hpp
void bind_compiler(pybind11::module_& m);     // compiler.hpp
void bind_formats(pybind11::module_& m);      // formats.hpp: the JSON forms
void bind_diagnostics(pybind11::module_& m);  // diagnostics.hpp
void bind_collectives(pybind11::module_& m);  // collectives.hpp
void bind_reductions(pybind11::module_& m);   // reductions.hpp: staged plans and reductions
void bind_pictures(pybind11::module_& m);     // pictures.hpp: the timeline, overview and trace
void bind_table(pybind11::module_& m);        // operations.hpp: the shared operation table

}  // namespace loomwire::python
