// Instruction words: bit fields, the named constants and opcodes, the text of every Schedule
// error, and the kinds of exchange words.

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

#include <cctype>
#include <string_view>

namespace loomwire::python {
namespace {

void define_field(py::module_& m) {
  auto field_class = value_class<Field>(
      m, "Field", "A field of a word, named by shift and width (1..31 bits).",
      [](const Field& f) {
        return class_repr("Field",
                          {{"shift", std::to_string(f.shift)}, {"width", std::to_string(f.width)}});
      },
      // The C++ type has no operator== of its own.
      [](const Field& a, const Field& b) { return a.shift == b.shift && a.width == b.width; })
      .def(py::init([](Arg<unsigned> shift_argument, Arg<unsigned> width_argument) {
             const unsigned shift = read(shift_argument, "shift");
             const unsigned width = read(width_argument, "width");
             if (width < 1 || width > 31 || shift > 32 - width) {
               throw py::value_error("a field is 1..31 bits wide and ends by bit 31");
             }
             return Field{shift, width};
           }),
           py::arg("shift"), py::arg("width"))
      .def_readonly("shift", &Field::shift)
      .def_readonly("width", &Field::width)
      .def("max", &Field::max, "The largest value the field holds.")
      .def("mask", &Field::mask, "The field's bits in place.")
      .def("fits", &Field::fits, py::arg("v"), "Whether `v` fits the field unmasked.")
      .def("fits_signed", &Field::fits_signed, py::arg("v"),
           "Whether `v` fits as a two's complement number of the field's width.")
      .def("place", &Field::place, py::arg("v"), "`v` masked to the field and shifted into place.")
      .def("get", &Field::get, py::arg("w"), "The field's value in word `w`.")
      .def("set", &Field::set, py::arg("w"), py::arg("v"),
           "Word `w` with the field rewritten to `v` (masked).");
  explain_constructor_arguments(field_class);
}
void define_constants(py::module_& m) {
#define LOOMWIRE_CONSTANT(name) m.attr(#name) = name
  LOOMWIRE_CONSTANT(T1472_TILE_COUNT);
  LOOMWIRE_CONSTANT(MAX_EXCHANGE_WORDS);
  LOOMWIRE_CONSTANT(PLAN_ROW_WORDS);
  LOOMWIRE_CONSTANT(MAX_DELAY_CYCLES);
  LOOMWIRE_CONSTANT(DATA_STAGE_SELECTOR);
  LOOMWIRE_CONSTANT(DELAY_CYCLES);
  LOOMWIRE_CONSTANT(PIC_ADDRESS);
  LOOMWIRE_CONSTANT(PIC_FLAG);
  LOOMWIRE_CONSTANT(PIC_ADVANCE);
  LOOMWIRE_CONSTANT(XPIC_SELECTOR);
  LOOMWIRE_CONSTANT(XPIC_FLAG);
  LOOMWIRE_CONSTANT(XPIC_ADVANCE);
  LOOMWIRE_CONSTANT(SEND_DIRECTION);
  LOOMWIRE_CONSTANT(SEND_BASE_WORD);
  LOOMWIRE_CONSTANT(SEND_COUNT);
  LOOMWIRE_CONSTANT(SEND_OFF_BASE_WORD);
  LOOMWIRE_CONSTANT(SEND_OFF_COUNT_HIGH);
  LOOMWIRE_CONSTANT(REGISTER);
  LOOMWIRE_CONSTANT(SETZI_IMMEDIATE);
  LOOMWIRE_CONSTANT(SECOND_REGISTER);
  LOOMWIRE_CONSTANT(THIRD_REGISTER);
  LOOMWIRE_CONSTANT(SCALAR_SUB_OPCODE);
  LOOMWIRE_CONSTANT(SHORT_IMMEDIATE);
  LOOMWIRE_CONSTANT(ADD_IMMEDIATE);
  LOOMWIRE_CONSTANT(CODE_WORD_ADDRESS);
  LOOMWIRE_CONSTANT(SPECIAL_REGISTER);
  LOOMWIRE_CONSTANT(SYNC_IMMEDIATE);
  LOOMWIRE_CONSTANT(LONG_OPCODE_MASK);
  LOOMWIRE_CONSTANT(SEND_OPCODE);
  LOOMWIRE_CONSTANT(SEND_OFF_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_OPCODE_MASK);
  LOOMWIRE_CONSTANT(DELAY_PIC_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_XPIC_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_PIC_OPCODE_MASK);
  LOOMWIRE_CONSTANT(BR_OPCODE);
  LOOMWIRE_CONSTANT(SETZI_OPCODE);
  LOOMWIRE_CONSTANT(PUT_SPECIAL_OPCODE);
  LOOMWIRE_CONSTANT(CALL_OPCODE);
  LOOMWIRE_CONSTANT(BRZ_OPCODE);
  LOOMWIRE_CONSTANT(LD32_OPCODE);
  LOOMWIRE_CONSTANT(ST32_OPCODE);
  LOOMWIRE_CONSTANT(ADD_OPCODE);
  LOOMWIRE_CONSTANT(AND_OPCODE);
  LOOMWIRE_CONSTANT(SHL_OPCODE);
  LOOMWIRE_CONSTANT(RETURN_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_3_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_0_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_ALL_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_HOST_INSTRUCTION);
  LOOMWIRE_CONSTANT(DIRECTION_POSITIVE);
  LOOMWIRE_CONSTANT(DIRECTION_NEGATIVE);
  LOOMWIRE_CONSTANT(DIRECTION_BROADCAST);
  LOOMWIRE_CONSTANT(MAX_HOST_PHYSICAL_TILE);
  LOOMWIRE_CONSTANT(HOST_XREQ_TILE_MASK);
  LOOMWIRE_CONSTANT(HOST_TILE_WINDOW_BEGIN);
  LOOMWIRE_CONSTANT(HOST_TILE_WINDOW_END);
  LOOMWIRE_CONSTANT(HOST_TILE_ADDRESS_ALIGN);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_STREAM_END_BITS);
  LOOMWIRE_CONSTANT(HOST_PAGE_BYTES);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_MAX_BYTES);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_MAX_BYTES);
  LOOMWIRE_CONSTANT(HOST_MUX_BASE);
  LOOMWIRE_CONSTANT(HOST_SHORT_MIN_BYTES);
  LOOMWIRE_CONSTANT(HOST_SHORT_MAX_BYTES);
  LOOMWIRE_CONSTANT(HOST_SHORT_ALIGN);
  LOOMWIRE_CONSTANT(HOST_LONG_MIN_BYTES);
  LOOMWIRE_CONSTANT(HOST_LONG_ALIGN);
  LOOMWIRE_CONSTANT(HOST_UNALIGNED_CHUNK_BYTES);
  LOOMWIRE_CONSTANT(HOST_ADDRESS_LENGTH_MAX);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_SHORT_KIND);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_LONG_KIND);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_SHORT_KIND);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_LONG_KIND);
  LOOMWIRE_CONSTANT(ZERO_BYTE_READ_KIND);
  LOOMWIRE_CONSTANT(HOST_MUX_SPECIAL);
  LOOMWIRE_CONSTANT(HOST_TRANSFER_SPECIAL);
  LOOMWIRE_CONSTANT(HOST_SCRATCH_REGISTER);
  LOOMWIRE_CONSTANT(HOST_MUX_IDLE);
  LOOMWIRE_CONSTANT(HOST_XREQ_WORD0_ENDPOINTS);
  LOOMWIRE_CONSTANT(MAX_HOST_ENDPOINT_INDEX);
  LOOMWIRE_CONSTANT(HOST_HEADER_WORDS);
#undef LOOMWIRE_CONSTANT
  m.attr("LIBRARY_TARGET") = std::string(LIBRARY_TARGET);

  // Every Schedule text under the name the library gives it: the text in upper case, words
  // joined by underscores ("shift-left operand" is SHIFT_LEFT_OPERAND).
  py::module_ messages = m.def_submodule(
      "schedule_message",
      "The text of every Schedule error: ExchangeError.schedule(schedule_message.SENDER_DELAY).");
  py::list all;
  for (const std::string_view text : schedule_message::ALL) {
    std::string name;
    for (const char c : text) {
      name += (c == ' ' || c == '-')
                  ? '_'
                  : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    messages.attr(name.c_str()) = std::string(text);
    all.append(std::string(text));
  }
  messages.attr("ALL") = py::tuple(all);
  m.def("checked_add", &checked_add, py::arg("a"), py::arg("b"),
        "a + b, or None when the sum does not fit 32 bits.");
  m.attr("__version__") = VERSION;
}
void define_encoding(py::module_& m) {
  py::enum_<WordKind>(m, "WordKind", "The exchange kind of a word, as the timeline sees it.")
      .value("PlainDelay", WordKind::PlainDelay)
      .value("PicDelay", WordKind::PicDelay)
      .value("XpicDelay", WordKind::XpicDelay)
      .value("SendContinuation", WordKind::SendContinuation)
      .value("Send", WordKind::Send)
      .value("Other", WordKind::Other);
}

// A row of a two-dimensional view as a list, or a word of a one-dimensional one.
py::object view_item(const WordView& view, const py::handle& index) {
  const auto size = static_cast<long long>(view.size());
  long long i = integer_from<long long>(index, "index");
  if (i < 0) i += size;
  if (i < 0 || i >= size) {
    throw py::index_error("index " + repr_of(index) + " is outside a view of " +
                          std::to_string(size));
  }
  const auto at = static_cast<std::size_t>(i);
  if (view.rows == 0) return py::int_(view.data[at]);
  const auto* row = reinterpret_cast<const Word*>(reinterpret_cast<const char*>(view.data) +
                                                  at * view.row_stride);
  return list_of(std::span<const Word>(row, view.columns));
}

py::list view_list(const WordView& view) {
  if (view.rows == 0) return list_of(std::span<const Word>(view.data, view.columns));
  py::list out;
  for (std::size_t i = 0; i < view.rows; ++i) out.append(view_item(view, py::int_(i)));
  return out;
}

void define_word_view(py::module_& m) {
  py::class_<WordView>(
      m, "WordView",
      "A read-only view of words a value owns (a plan's row, a program's words), keeping it\n"
      "alive. numpy.asarray(view) and memoryview(view) read the words in place as unsigned\n"
      "32-bit integers, without a copy; len(), indexing, iteration and tolist() work without\n"
      "numpy. A view of several rows (a multicast's receivers) has two dimensions.",
      py::buffer_protocol())
      .def_buffer([](const WordView& view) {
        // An empty view still points somewhere: buffer consumers may refuse a null pointer.
        static const Word EMPTY = 0;
        auto* data = const_cast<Word*>(view.data != nullptr ? view.data : &EMPTY);
        if (view.rows == 0) {
          return py::buffer_info(data, static_cast<py::ssize_t>(sizeof(Word)),
                                 py::format_descriptor<Word>::format(), 1,
                                 {static_cast<py::ssize_t>(view.columns)},
                                 {static_cast<py::ssize_t>(sizeof(Word))}, true);
        }
        return py::buffer_info(
            data, static_cast<py::ssize_t>(sizeof(Word)), py::format_descriptor<Word>::format(), 2,
            {static_cast<py::ssize_t>(view.rows), static_cast<py::ssize_t>(view.columns)},
            {static_cast<py::ssize_t>(view.row_stride), static_cast<py::ssize_t>(sizeof(Word))},
            true);
      })
      .def("__len__", &WordView::size)
      .def("__getitem__", &view_item, py::arg("index"))
      .def("tolist", &view_list, "The words (or rows) as a fresh list of int (of lists).")
      .def_property_readonly(
          "shape",
          [](const WordView& view) {
            return view.rows == 0 ? py::make_tuple(view.columns)
                                  : py::make_tuple(view.rows, view.columns);
          },
          "(words,) or (rows, words per row).")
      .def_property_readonly(
          "owner", [](const WordView& view) { return view.owner; }, "The value whose words these are.")
      .def(
          "__eq__",
          [](const WordView& view, const py::object& other) -> py::object {
            if (py::isinstance<WordView>(other)) {
              return py::bool_(view_list(view).equal(view_list(other.cast<const WordView&>())));
            }
            if (PyList_Check(other.ptr()) || PyTuple_Check(other.ptr())) {
              return py::bool_(view_list(view).equal(py::list(other)));
            }
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
          },
          py::is_operator())
      .def("__repr__", [](const WordView& view) {
        if (view.rows == 0) {
          return "WordView(" + short_words_repr(std::span<const Word>(view.data, view.columns)) +
                 ")";
        }
        return "WordView(" + std::to_string(view.rows) + " rows of " +
               std::to_string(view.columns) + " words)";
      });
  // Views compare by their words, so they are not hashable.
  m.attr("WordView").attr("__hash__") = py::none();
}

}  // namespace

void bind_encoding(py::module_& m) {
  define_word_view(m);
  define_field(m);
  define_constants(m);
  define_encoding(m);
  strict_enum<WordKind>();
}

}  // namespace loomwire::python
