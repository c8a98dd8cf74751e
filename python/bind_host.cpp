// Host transfers (packet headers, size classes, chunks, planning with a Python header builder)
// and host programs.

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

// Puts host transfers and host programs within reach of Python. Planning crosses the language
// border twice: Python calls the planner, and the planner calls back into a Python callable for
// the headers it needs. Programs are built from Python sequences, each checked under its
// argument's name, and can be read as lists or through views. The two functions here make those
// views, which point into the program's own vectors and so hold good only while those vectors live
// and keep their storage.
WordView instructions_view(const TileToHostProgram& program) {
  return words_view(program.instructions);
}
WordView packet_words_view(const TileToHostProgram& program) {
  return words_view(program.packet_words);
}

void define_host_transfers(py::module_& m) {
  described_value_class<HostPacketHeader>(m, "The two-word header of a host packet.");

  enum_from_table<HostPacketSize>(m, "HostPacketSize", "The size class of a host packet.");

  described_value_class<HostTransferChunk>(m, "One packet-sized piece of a host transfer.");
  m.def(
      "plan_host_transfer",
      [](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
         std::uint32_t long_max_bytes, const py::function& packet) {
        // The callable's own exceptions (its ExchangeError included) end the plan unchanged.
        const auto build = [&packet](std::uint32_t tile, std::uint32_t host,
                                     std::uint32_t size) -> Result<HostPacketHeader> {
          // The three values go in by position, so the callable may name its parameters as it
          // likes.
          const py::object header = packet(tile, host, size);
          // Checked before the cast so that a callable that returns None, say, gets a TypeError
          // naming `packet` and NoneType instead of pybind11's general cast error.
          if (!py::isinstance<HostPacketHeader>(header)) {
            raise_at(PyExc_TypeError, "packet",
                     "must return a HostPacketHeader, not " +
                         std::string(Py_TYPE(header.ptr())->tp_name));
          }
          // The cast copies the header out, so the plan does not depend on the Python object,
          // which this lambda lets go on return. The lambda gives back no error Result of its own:
          // a failing callable leaves as an exception.
          return header.cast<HostPacketHeader>();
        };
        return unwrap(plan_host_transfer(tile_address, host_offset, bytes, long_max_bytes, build));
      },
      py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"), py::arg("long_max_bytes"),
      py::arg("packet"),
      "The chunks of a transfer, each header built by packet(tile_address, host_offset, bytes).\n"
      "Raises HostPacket for an address overflow or an empty chunk; whatever `packet` raises\n"
      "ends the plan.");
}
void define_host_programs(py::module_& m) {
  auto program_class =
      value_class<TileToHostProgram>(
          m, "TileToHostProgram", "A host program's words and the packet words stored beside it.",
          [](const TileToHostProgram& program) {
            return class_repr("TileToHostProgram",
                              {{"instructions", short_words_repr(program.instructions)},
                               {"packet_words", short_words_repr(program.packet_words)}});
          })
          .def(py::init(
                   [](Arg<std::vector<Word>> instructions, Arg<std::vector<Word>> packet_words) {
                     // The braces are evaluated left to right, so when both arguments are bad the
                     // error names instructions. Both defaults are empty tuples, and
                     // TileToHostProgram() therefore holds no words.
                     return TileToHostProgram{read(instructions, "instructions"),
                                              read(packet_words, "packet_words")};
                   }),
               py::arg("instructions") = py::tuple(), py::arg("packet_words") = py::tuple())
          .def_property_readonly("instructions",
                                 [](const TileToHostProgram& p) { return list_of(p.instructions); })
          .def_property_readonly(
              "packet_words", [](const TileToHostProgram& p) { return list_of(p.packet_words); });
  // The instructions property builds a list on access; this attribute refers to the same words
  // where they lie.
  view_attribute<TileToHostProgram, &instructions_view>(
      program_class, "instructions_view", "The program's words as a WordView, without a copy.");
  view_attribute<TileToHostProgram, &packet_words_view>(
      program_class, "packet_words_view", "The packet words as a WordView, without a copy.");
  explain_constructor_arguments(program_class);
  pickled_by_fields(program_class);

  described_value_class<HostHierarchy>(
      m, "The tile that issues the host exchange request for a target.");
}

}  // namespace

void bind_host(py::module_& m) {
  define_host_transfers(m);
  define_host_programs(m);
  // The enum has to be registered first, which enum_from_table does in define_host_transfers.
  strict_enum<HostPacketSize>();
}

}  // namespace loomwire::python
