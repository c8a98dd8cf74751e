// Staged plans and reductions in Python: their enumerations, value classes and the error
// plan_reduction raises. The operations (Topology methods plan_reduction, reduction_lower_bound;
// the function reduction_algorithms) come from the shared table.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

// The package's ReductionError class, made once when the module loads.
PyObject* reduction_error_class = nullptr;

}  // namespace

// Registers the staged plan and reduction types and turns the library's reduction failures into
// Python exceptions. The two functions share reduction_error_class: bind_reductions creates the
// Python class and stores it there, and the function below makes an instance of it for each
// failure. That instance carries the error's fields as attributes, so callers need not parse the
// message. The function always leaves by throwing.
void raise(const ReductionError& error) {
  // Until bind_reductions has stored the class there is nothing to instantiate; the sentence then
  // still reaches Python, as a RuntimeError.
  if (reduction_error_class == nullptr) throw std::runtime_error(describe(error));
  const py::object exception =
      py::reinterpret_borrow<py::object>(reduction_error_class)(describe(error));
  // The length goes along with the pointer, so the text need not end in a zero byte.
  exception.attr("parameter") = py::str(error.parameter.data(), error.parameter.size());
  exception.attr("rule") = py::str(error.rule.data(), error.rule.size());
  exception.attr("value") = py::int_(error.value);
  // The test asks whether an index is present, not whether it is nonzero, so index 0 arrives as 0
  // and a missing one as None. Both arms are made py::object because the conditional operator
  // needs one common type.
  exception.attr("index") =
      error.index ? py::object(py::int_(*error.index)) : py::object(py::none());
  exception.attr("needed") =
      error.needed ? py::object(py::int_(*error.needed)) : py::object(py::none());
  exception.attr("debug") = py::str(to_string(error));
  // error_already_set picks up the interpreter's pending error when it is constructed, so the
  // exception must be set before the throw.
  PyErr_SetObject(reduction_error_class, exception.ptr());
  throw py::error_already_set();
}

void bind_reductions(py::module_& m) {
  enum_from_table<ReductionKind>(m, "ReductionKind", "What a reduction computes.");
  enum_from_table<ReductionAlgorithm>(m, "ReductionAlgorithm",
                                      "How a reduction is written in stages.");
  enum_from_table<StageKind>(m, "StageKind", "An exchange stage or a combine stage.");
  enum_from_table<FoldKind>(m, "FoldKind",
                            "A node of a fold tree: a leaf, a pair or a shifted tree.");
  strict_enum<ReductionKind>();
  strict_enum<ReductionAlgorithm>();
  strict_enum<StageKind>();
  strict_enum<FoldKind>();

  described_class<CombineStep>(m, "On `tile`, words result + 4k = left + 4k (+) right + 4k.");
  described_class<Stage>(m, "An exchange stage (transfers) or a combine stage (combine steps).");
  described_class<StagedPlan>(m, "Exchange and combine stages, in order.");
  described_class<FoldNode>(m, "A node of the shared fold trees: leaf, pair or shifted tree.");
  described_class<FoldEntry>(m, "Words that must hold fold node `fold` at the end.");
  described_class<HeldRange>(m, "Words a tile holds before the first stage.");
  described_class<FoldLayout>(m, "What a staged plan computes: inputs, fold trees, entries.");
  described_class<StagedFigures>(m, "Stages, sum of horizons, combine words and cost.");
  described_class<CompiledStage>(m, "A compiled exchange stage or a combine stage.");
  described_class<CompiledStagedPlan>(m, "Every stage compiled, with the figures.");
  auto request = described_class<ReductionRequest>(
      m, "One reduction over the ordered tile list `tiles`: plan_reduction's request.");
  // The index sequence is as long as field_count says, so the constructor's arguments follow the
  // request's fields and are not listed by hand.
  init_from_fields(request, std::make_index_sequence<field_count<ReductionRequest>>{});
  described_class<Reduction>(
      m,
      "A planned reduction: its algorithms, staged plan, expected result, compiled plan with\n"
      "its figures, lower bound and the scratch it uses.");

  const py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  // Calling type(name, bases, body) makes a class at run time as a class statement would. With
  // ValueError as its base, an existing `except ValueError` catches it too.
  const py::object type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::dict body;
  body["__doc__"] =
      "plan_reduction refused a request: `parameter` names the field at fault, `index` the\n"
      "element of a list field (or None), `value` the number, `rule` what it breaks, `needed`\n"
      "the bytes of scratch an algorithm needs (or None); str() is the sentence, `debug` the\n"
      "debug form.";
  // Left unset, __module__ would be taken from whichever Python code is running during the import,
  // and tracebacks would show the class under that name.
  body["__module__"] = m.attr("__name__");
  py::object cls = type("ReductionError", py::make_tuple(value_error), body);
  m.attr("ReductionError") = cls;
  // The extra reference belongs to the static pointer and is not given back, so the class outlives
  // `cls` and even the removal of the module's attribute.
  reduction_error_class = cls.inc_ref().ptr();
}

}  // namespace loomwire::python
