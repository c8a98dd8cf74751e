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
  // Registered before the functions that take an ErrorKind, because pybind11 writes their
  // signatures as they are defined and can name only types it already knows.
  enum_from_table<ErrorKind>(m, "ErrorKind", "The kind of an ExchangeError.");
  m.def(
      "kind_name", [](ErrorKind kind) { return std::string(kind_name(kind)); }, py::arg("kind"),
      "The kind's name as in the debug form ('Tile', 'Schedule', ...).");
  m.def(
      "_error_debug_form",
      [](ErrorKind kind, std::uint32_t value, std::uint32_t maximum, const std::string& message) {
        // Python passes the four fields loose. error_from puts them back into a library error, so
        // the text is the library's own and not a second wording kept in Python.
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
        // The class can be set once; a second call raises RuntimeError and leaves the first class
        // in place.
        if (error_class != nullptr) throw std::runtime_error("the error class is already set");
        // error_class is a raw pointer, so the added reference keeps the class alive after this
        // call returns.
        error_class = cls.inc_ref().ptr();
      },
      py::arg("cls"));
}

}  // namespace

void bind_errors(py::module_& m) {
  define_errors(m);
  // Takes no module, so it runs after define_errors has registered the enum.
  strict_enum<ErrorKind>();
}

}  // namespace loomwire::python
