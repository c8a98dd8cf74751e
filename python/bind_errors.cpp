// The library's error kinds, and the hooks the package's ExchangeError and CompileError classes
// use for their debug forms and sentences.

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

void define_errors(py::module_& m) {
  py::enum_<ErrorKind>(m, "ErrorKind", "The kind of an ExchangeError.")
      .value("Tile", ErrorKind::Tile, "a logical tile the topology does not contain (value)")
      .value("DuplicateTile", ErrorKind::DuplicateTile, "an exchange from a tile to itself")
      .value("Count", ErrorKind::Count, "a word count outside 1..4148 (value)")
      .value("ReceiverSet", ErrorKind::ReceiverSet, "a multicast receiver list it cannot serve")
      .value("Schedule", ErrorKind::Schedule, "an operand, timing or layout failure (message)")
      .value("PlanOffsetRange", ErrorKind::PlanOffsetRange,
             "an offset a row cannot absorb (value: cycles, maximum)")
      .value("Address", ErrorKind::Address, "a buffer address that cannot be patched (value)")
      .value("HostPacket", ErrorKind::HostPacket, "host transfer or program parameters");
  m.def(
      "kind_name", [](ErrorKind kind) { return std::string(kind_name(kind)); }, py::arg("kind"),
      "The kind's name as in the debug form ('Tile', 'Schedule', ...).");
  m.def(
      "_error_debug_form",
      [](ErrorKind kind, std::uint32_t value, std::uint32_t maximum, const std::string& message) {
        return to_string(error_from(kind, value, maximum, message));
      },
      py::arg("kind"), py::arg("value"), py::arg("maximum"), py::arg("message"));
  m.def(
      "_error_sentence",
      [](ErrorKind kind, std::uint32_t value, std::uint32_t maximum, const std::string& message) {
        return describe(error_from(kind, value, maximum, message));
      },
      py::arg("kind"), py::arg("value"), py::arg("maximum"), py::arg("message"));
  m.def(
      "_set_error_class",
      [](const py::object& cls) {
        if (error_class != nullptr) throw std::runtime_error("the error class is already set");
        error_class = cls.inc_ref().ptr();
      },
      py::arg("cls"));
}

}  // namespace

void bind_errors(py::module_& m) {
  define_errors(m);
  strict_enum<ErrorKind>();
}

}  // namespace loomwire::python
