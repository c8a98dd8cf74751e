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

std::string decoded_repr(const DecodedInstruction& d) {
  std::string out = "DecodedInstruction(kind=" + py::str(py::cast(d.kind)).cast<std::string>() +
                    ", word=" + std::to_string(d.word);
  const auto field = [&out](std::string_view name, long long value) {
    if (value == 0) return;
    out += ", ";
    out += name;
    out += '=';
    out += std::to_string(value);
  };
  field("cycles", d.cycles);
  field("flag", d.flag);
  field("receive_word", d.receive_word);
  field("selector", d.selector);
  field("count", d.count);
  field("direction", d.direction);
  field("base_word", d.base_word);
  field("register_number", d.register_number);
  field("special", d.special);
  field("target_address", d.target_address);
  field("destination", d.destination);
  field("source", d.source);
  field("base", d.base);
  field("delta", d.delta);
  field("word_offset", d.word_offset);
  field("immediate", d.immediate);
  field("stray_bits", d.stray_bits);
  return out + ")";
}

void define_disassembly(py::module_& m) {
  py::enum_<InstructionKind>(m, "InstructionKind", "The kind of a decoded word.")
      .value("PlainDelay", InstructionKind::PlainDelay)
      .value("PicDelay", InstructionKind::PicDelay)
      .value("XpicDelay", InstructionKind::XpicDelay)
      .value("Send", InstructionKind::Send)
      .value("SendContinuation", InstructionKind::SendContinuation)
      .value("Sync", InstructionKind::Sync)
      .value("BranchRegister", InstructionKind::BranchRegister)
      .value("SetImmediate", InstructionKind::SetImmediate)
      .value("PutSpecial", InstructionKind::PutSpecial)
      .value("Call", InstructionKind::Call)
      .value("BranchIfZero", InstructionKind::BranchIfZero)
      .value("Load32", InstructionKind::Load32)
      .value("Store32", InstructionKind::Store32)
      .value("AddImmediate", InstructionKind::AddImmediate)
      .value("AndImmediate", InstructionKind::AndImmediate)
      .value("ShiftLeftImmediate", InstructionKind::ShiftLeftImmediate)
      .value("Data", InstructionKind::Data);

  using D = DecodedInstruction;
  auto decoded_class = value_class<D>(m, "DecodedInstruction",
                 "A word split into its kind and fields; only the kind's fields are non-zero.",
                 &decoded_repr)
      .def(py::init([](Arg<InstructionKind> kind, Arg<Word> word, Arg<std::uint32_t> cycles,
                       Arg<std::uint32_t> flag, Arg<std::uint32_t> receive_word,
                       Arg<std::uint32_t> selector, Arg<std::uint32_t> count,
                       Arg<std::uint32_t> direction, Arg<std::uint32_t> base_word,
                       Arg<std::uint8_t> register_number, Arg<std::uint8_t> special,
                       Arg<std::uint32_t> target_address, Arg<std::uint8_t> destination,
                       Arg<std::uint8_t> source, Arg<std::uint8_t> base, Arg<std::uint8_t> delta,
                       Arg<std::uint16_t> word_offset, Arg<std::int32_t> immediate,
                       Arg<Word> stray_bits) {
             return D{read(kind, "kind"),
                      read(word, "word"),
                      read(cycles, "cycles"),
                      read(flag, "flag"),
                      read(receive_word, "receive_word"),
                      read(selector, "selector"),
                      read(count, "count"),
                      read(direction, "direction"),
                      read(base_word, "base_word"),
                      read(register_number, "register_number"),
                      read(special, "special"),
                      read(target_address, "target_address"),
                      read(destination, "destination"),
                      read(source, "source"),
                      read(base, "base"),
                      read(delta, "delta"),
                      read(word_offset, "word_offset"),
                      read(immediate, "immediate"),
                      read(stray_bits, "stray_bits")};
           }),
           py::arg("kind") = InstructionKind::Data, py::arg("word") = 0, py::arg("cycles") = 0,
           py::arg("flag") = 0, py::arg("receive_word") = 0, py::arg("selector") = 0,
           py::arg("count") = 0, py::arg("direction") = 0, py::arg("base_word") = 0,
           py::arg("register_number") = 0, py::arg("special") = 0, py::arg("target_address") = 0,
           py::arg("destination") = 0, py::arg("source") = 0, py::arg("base") = 0,
           py::arg("delta") = 0, py::arg("word_offset") = 0, py::arg("immediate") = 0,
           py::arg("stray_bits") = 0)
      .def_readonly("kind", &D::kind)
      .def_readonly("word", &D::word)
      .def_readonly("cycles", &D::cycles)
      .def_readonly("flag", &D::flag)
      .def_readonly("receive_word", &D::receive_word)
      .def_readonly("selector", &D::selector)
      .def_readonly("count", &D::count)
      .def_readonly("direction", &D::direction)
      .def_readonly("base_word", &D::base_word)
      .def_readonly("register_number", &D::register_number)
      .def_readonly("special", &D::special)
      .def_readonly("target_address", &D::target_address)
      .def_readonly("destination", &D::destination)
      .def_readonly("source", &D::source)
      .def_readonly("base", &D::base)
      .def_readonly("delta", &D::delta)
      .def_readonly("word_offset", &D::word_offset)
      .def_readonly("immediate", &D::immediate)
      .def_readonly("stray_bits", &D::stray_bits);
  explain_constructor_arguments(decoded_class);
}

}  // namespace

void bind_disassembly(py::module_& m) {
  define_disassembly(m);
  strict_enum<InstructionKind>();
}

}  // namespace loomwire::python
