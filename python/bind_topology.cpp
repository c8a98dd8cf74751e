// The topology value; its planners and tile maps come from the operation table (bind_table).

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

void define_topology(py::module_& m) {
  py::class_<Topology>(m, "Topology",
                       "An immutable logical-to-physical tile table and the exchange planners.")
      .def_static("t1472", &Topology::t1472, "The 1472-tile part.")
      .def("__repr__", [](const Topology& topology) {
        return class_repr("Topology", {{"tile_count", std::to_string(topology.tile_count())}});
      });
}

}  // namespace

void bind_topology(py::module_& m) { define_topology(m); }

}  // namespace loomwire::python
