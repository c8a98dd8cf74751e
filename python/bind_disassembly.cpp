// Decoded instruction words and their kinds.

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

// The kind and the word, then only the fields the kind sets (the others are zero).
std::string decoded_repr(const DecodedInstruction& d) {
  std::string out = "DecodedInstruction(";
  for_each_field<DecodedInstruction>([&](const auto& info) {
    const auto& value = info.of(d);
    // The enum branch writes no comma before itself, so the output reads well only while the kind
    // is the first field visited.
    if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(value)>>) {
      out += info.name;
      out += '=';
      out += py::str(py::cast(value)).template cast<std::string>();
    } else {
      // This return leaves the lambda for one field, not decoded_repr, so it acts as a `continue`.
      // The word is exempt: a zero word still prints as "word=0", while another field that is zero
      // is left out even if the kind uses it.
      if (value == 0 && info.name != "word") return;
      out += ", ";
      out += info.name;
      out += '=';
      out += std::to_string(value);
    }
  });
  return out + ")";
}

void define_disassembly(py::module_& m) {
  enum_from_table<InstructionKind>(m, "InstructionKind", "The kind of a decoded word.");

  described_value_class<DecodedInstruction>(
      m, "A word split into its kind and fields; only the kind's fields are non-zero.",
      &decoded_repr);
}

}  // namespace

void bind_disassembly(py::module_& m) {
  define_disassembly(m);
  strict_enum<InstructionKind>();
}

}  // namespace loomwire::python
