// Collectives and standard patterns in Python: their enumerations, the request and result
// classes, and the errors the operations raise. The operations themselves (Topology methods
// plan_collective, collective_lower_bound, make_pattern; the function collective_algorithms) come
// from the shared table.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

// The package's CollectiveError and PatternError classes, made once when the module loads and
// kept for the life of the process.
PyObject* collective_error_class = nullptr;
// Both pointers are null until bind_collectives has run. Each then owns a reference, so it stays
// valid even if the module attribute is deleted or rebound.
PyObject* pattern_error_class = nullptr;

// Creates the exception object, hangs the fields on it as attributes, makes it the current Python
// error and throws. It needs the interpreter lock.
[[noreturn]] void raise_with(PyObject* cls, const std::string& message,
                             std::initializer_list<std::pair<const char*, py::object>> fields) {
  // Without the class the fields are lost: pybind11 turns this into a RuntimeError that carries
  // only the sentence.
  if (cls == nullptr) throw std::runtime_error(message);
  // Borrowing takes an extra reference and gives it back on exit; stealing would use up the one
  // the static pointer owns. The message is the sole argument, which makes it the str() of the
  // error.
  const py::object error = py::reinterpret_borrow<py::object>(cls)(message);
  for (const auto& [name, value] : fields) error.attr(name) = value;
  // Must come before the throw, because error_already_set picks up the current Python error when
  // it is constructed.
  PyErr_SetObject(cls, error.ptr());
  throw py::error_already_set();
}

// Passes the length explicitly, since a string_view need not end in a null character.
py::object text(std::string_view value) { return py::str(value.data(), value.size()); }

}  // namespace

void raise(const CollectiveError& error) {
  // An index of 0 stays the integer 0; only an absent one becomes None. Both branches are wrapped
  // in py::object to give the conditional a single type.
  raise_with(collective_error_class, describe(error),
             {{"parameter", text(error.parameter)},
              {"rule", text(error.rule)},
              {"value", py::int_(error.value)},
              {"index", error.index ? py::object(py::int_(*error.index)) : py::object(py::none())},
              {"debug", py::str(to_string(error))},
              {"path", py::str(error_path(error))}});
}

void raise(const PatternError& error) {
  // The field list is built before raise_with is entered, so the cast of `kind` relies on
  // PatternErrorKind being registered already.
  raise_with(pattern_error_class, describe(error),
             {{"kind", py::cast(error.kind)},
              {"value", py::int_(error.value)},
              {"debug", py::str(to_string(error))}});
}

void bind_collectives(py::module_& m) {
  enum_from_table<CollectiveKind>(m, "CollectiveKind", "What a collective moves.");
  enum_from_table<CollectiveAlgorithm>(m, "CollectiveAlgorithm", "How a collective is written.");
  enum_from_table<GridEdges>(m, "GridEdges", "Whether a halo grid's edges wrap around.");
  enum_from_table<PatternKind>(m, "PatternKind", "A standard pattern.");
  enum_from_table<PatternErrorKind>(m, "PatternErrorKind", "Why make_pattern refused a request.");

  auto pattern = described_class<PatternRequest>(
      m, "A standard pattern on logical tiles first..last: make_pattern's request.");
  // Passes one index per field, so a type with three fields would give 0, 1, 2, and the
  // constructor follows the field count without an edit here.
  init_from_fields(pattern, std::make_index_sequence<field_count<PatternRequest>>{});
  auto request = described_class<CollectiveRequest>(
      m, "One collective over the ordered tile list `tiles`: plan_collective's request.");
  init_from_fields(request, std::make_index_sequence<field_count<CollectiveRequest>>{});
  described_class<Collective>(
      m,
      "A planned collective: its algorithm, transfers, expected layout, lower bound and,\n"
      "when auto compiled, its horizon and `compiled` (the CompiledExchange of `transfers`,\n"
      "so the list need not be compiled again).")
      .def_property_readonly(
          "compiled", [](const Collective& c) { return c.compiled; },
          "The compiled programs of `transfers` when auto chose by compiling; None otherwise.");

  // As the base class, it lets callers catch either error with a plain `except ValueError`.
  const py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  const py::object type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Calls Python's `type` with a name, bases and a body, which creates a class just as a class
  // statement does.
  const auto make_error_class = [&](const char* name, const char* doc) {
    py::dict body;
    body["__doc__"] = doc;
    // Set by hand because `type` would otherwise take the module name from whichever Python frame
    // is running.
    body["__module__"] = m.attr("__name__");
    py::object cls = type(name, py::make_tuple(value_error), body);
    m.attr(name) = cls;
    // The added reference is never released; it keeps the class alive for the static pointer after
    // `cls` goes out of scope.
    return cls.inc_ref().ptr();
  };
  // The attributes named in this text are set in raise(), so the two must change together.
  collective_error_class = make_error_class(
      "CollectiveError",
      "plan_collective refused a request: `parameter` names the field at fault, `index` the\n"
      "element of a list field (or None), `value` the number, `rule` what it breaks, `path` the\n"
      "place of the field (`tiles[3]`); str() is the sentence, `debug` the debug form.");
  pattern_error_class = make_error_class(
      "PatternError",
      "make_pattern refused a request: `kind` (a PatternErrorKind) and `value`; str() is the\n"
      "sentence, `debug` the debug form.");
}

}  // namespace loomwire::python
