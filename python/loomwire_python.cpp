// The `_loomwire` extension behind the Python package `loomwire`: the library's values as small
// immutable classes, words and rows as lists of int (and read-only views for numpy), every
// library error raised as ExchangeError. Each area of the library is bound in its own part.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_loomwire, m) {
  using namespace loomwire::python;
  m.doc() = "The compiled core of the loomwire package; import loomwire instead.";
  bind_errors(m);
  bind_encoding(m);
  bind_topology(m);
  bind_plans(m);
  bind_host(m);
  bind_disassembly(m);
  bind_exchange(m);
  bind_checker(m);
  bind_compiler(m);
  bind_formats(m);
  bind_diagnostics(m);
  bind_collectives(m);
  bind_reductions(m);
  bind_pictures(m);
  bind_table(m);
}
