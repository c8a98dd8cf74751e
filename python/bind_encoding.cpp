// Instruction words: bit fields, the named constants and opcodes, the text of every Schedule
// error, and the kinds of exchange words.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

// Gives Python the layout of instruction words: the Field class, the library's constants, the
// Schedule error texts, the word kinds, and WordView, a hand-written CPython type that reads words
// in place. new_word_view makes a view from a pointer and a counted reference to the object that
// owns the words. The length, item, list, comparison and buffer functions then work from the
// pointer and shape stored in it. bind_encoding creates that type first, and no view can be made
// before it has run.
void define_field(py::module_& m) {
  auto field_class =
      value_class<Field>(
          m, "Field", "A field of a word, named by shift and width (1..31 bits).",
          [](const Field& f) {
            return class_repr(
                "Field", {{"shift", std::to_string(f.shift)}, {"width", std::to_string(f.width)}});
          },
          // The C++ type has no operator== of its own.
          [](const Field& a, const Field& b) { return a.shift == b.shift && a.width == b.width; })
          .def(py::init([](Arg<unsigned> shift_argument, Arg<unsigned> width_argument) {
                 const unsigned shift = read(shift_argument, "shift");
                 const unsigned width = read(width_argument, "width");
                 // The width is tested first because `32 - width` is unsigned and would wrap for
                 // widths above 32. Comparing the shift with that difference also avoids the
                 // overflow that `shift + width` could have. A width of 8 allows shifts up to 24,
                 // which fills bits 24 to 31; 25 is refused.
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
          .def("place", &Field::place, py::arg("v"),
               "`v` masked to the field and shifted into place.")
          .def("get", &Field::get, py::arg("w"), "The field's value in word `w`.")
          .def("set", &Field::set, py::arg("w"), py::arg("v"),
               "Word `w` with the field rewritten to `v` (masked).");
  explain_constructor_arguments(field_class);
}
void define_constants(py::module_& m) {
// The macro turns the constant's own name into the attribute name, so the C++ and Python spellings
// cannot drift apart.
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
  // Collects the texts in the library's order. It is frozen into a tuple after the loop, so Python
  // code cannot alter the published ALL.
  py::list all;
  for (const std::string_view text : schedule_message::ALL) {
    std::string name;
    for (const char c : text) {
      // Spaces and hyphens both become underscores, so two texts that differ only in those would
      // share one attribute. The cast to unsigned char is needed because toupper is undefined for
      // negative values, which a plain char can hold.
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
  enum_from_table<WordKind>(m, "WordKind", "The exchange kind of a word, as the timeline sees it.");
}

// Python - Word views

// The object behind loomwire.WordView: a plain CPython type, since a view is made for every row
// read and must cost little more than the object's allocation.
struct WordViewObject {
  // The object header comes first, which is what lets as_view cast between the two pointer types.
  // `owner` is a counted reference, taken in new_word_view and dropped in view_dealloc.
  PyObject_HEAD PyObject* owner;
  // Borrowed: points into memory that `owner` keeps, or at EMPTY_WORDS, and is not freed with the
  // view.
  const Word* data;
  // A one-dimensional view sets only the first entry of `shape` and `strides`. The second is left
  // unset and must not be read without checking `dimensions`.
  Py_ssize_t shape[2];    // (words) or (rows, words per row)
  Py_ssize_t strides[2];  // in bytes
  int dimensions;
};

// Null until define_word_view has run; new_word_view and view_compare both depend on it.
PyTypeObject* word_view_type = nullptr;

// An empty view still points somewhere: buffer consumers may refuse a null pointer.
const Word EMPTY_WORDS[1] = {0};

// An unchecked cast. It holds for `self` in the type's own functions; view_compare tests the type
// of the other operand before using it this way.
WordViewObject* as_view(PyObject* self) { return reinterpret_cast<WordViewObject*>(self); }

// Counts words in a one-dimensional view but rows in a two-dimensional one, as len() does for
// nested lists.
Py_ssize_t view_length(PyObject* self) { return as_view(self)->shape[0]; }

// The total number of words in either form: 3 rows of 4 words give 12.
Py_ssize_t view_words(const WordViewObject* view) {
  return view->dimensions == 1 ? view->shape[0] : view->shape[0] * view->shape[1];
}

// Building the list can throw a C++ exception, which must not travel through CPython's C code, so
// the work is done inside `guarded`. release() passes the new reference on to the caller.
PyObject* row_list(const Word* words, Py_ssize_t count) {
  return guarded([&] {
    return list_of(std::span<const Word>(words, static_cast<std::size_t>(count))).release().ptr();
  });
}

// Word `index` of a one-dimensional view, row `index` (a list) of a two-dimensional one. Python
// has already counted a negative index from the end.
PyObject* view_item(PyObject* self, Py_ssize_t index) {
  const WordViewObject* view = as_view(self);
  // This check also ends iteration. The type has no iterator of its own, so Python asks for items
  // 0, 1, 2 and so on until it gets an IndexError.
  if (index < 0 || index >= view->shape[0]) {
    PyErr_Format(PyExc_IndexError, "index %zd is outside a view of %zd", index, view->shape[0]);
    return nullptr;
  }
  if (view->dimensions == 1) return PyLong_FromUnsignedLong(view->data[index]);
  // Rows are contiguous, so a row starts at its index times the words per row: row 2 of a view
  // with 4 words per row begins at word 8.
  return row_list(view->data + index * view->shape[1], view->shape[1]);
}

PyObject* view_tolist(PyObject* self, PyObject* /*unused*/) {
  const WordViewObject* view = as_view(self);
  if (view->dimensions == 1) return row_list(view->data, view->shape[0]);
  PyObject* rows = PyList_New(view->shape[0]);
  if (rows == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < view->shape[0]; ++i) {
    PyObject* row = view_item(self, i);
    if (row == nullptr) {
      // The list may be only partly filled here. Its remaining slots are null, and releasing a
      // list skips those.
      Py_DECREF(rows);
      return nullptr;
    }
    // Takes over the reference to `row`, so there is no matching decrement.
    PyList_SET_ITEM(rows, i, row);
  }
  return rows;
}

int view_get_buffer(PyObject* self, Py_buffer* buffer, int flags) {
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "a WordView is read-only");
    return -1;
  }
  WordViewObject* view = as_view(self);
  // The consumer's reference to the view keeps the words alive, and also the shape and strides
  // arrays lent out below. Python drops it when the buffer is released, so the type needs no
  // release function.
  buffer->obj = Py_NewRef(self);
  // The const is cast away only because Py_buffer has a non-const pointer; the `readonly` flag is
  // what tells consumers not to write.
  buffer->buf = const_cast<Word*>(view->data);
  // The length is in bytes, not words: 3 rows of 4 four-byte words give 48.
  buffer->len = view_words(view) * static_cast<Py_ssize_t>(sizeof(Word));
  buffer->readonly = 1;
  buffer->itemsize = sizeof(Word);
  // "I" is the format code for an unsigned int. It is given only on request, and a consumer that
  // did not ask gets null, as the buffer protocol lays down.
  buffer->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("I") : nullptr;
  buffer->ndim = view->dimensions;
  // Rows lie one after another, so a consumer that asks for no shape reads the words as one run.
  buffer->shape = (flags & PyBUF_ND) == PyBUF_ND ? view->shape : nullptr;
  // PyBUF_STRIDES includes the bit of PyBUF_ND, so the whole mask must match. Testing for a
  // non-zero result would also hand strides to a consumer that asked only for a shape.
  buffer->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? view->strides : nullptr;
  buffer->suboffsets = nullptr;
  buffer->internal = nullptr;
  return 0;
}

// An instance of a heap type holds a reference to its type, which has to be dropped after the
// instance is freed. The type is read up front because `self` is gone by then.
void view_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(as_view(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* view_repr(PyObject* self) {
  const WordViewObject* view = as_view(self);
  std::string text;
  if (view->dimensions == 1) {
    text = "WordView(" +
           short_words_repr(
               std::span<const Word>(view->data, static_cast<std::size_t>(view->shape[0]))) +
           ")";
  } else {
    // Several rows are summed up by size alone, as in "WordView(3 rows of 4 words)".
    text = "WordView(" + std::to_string(view->shape[0]) + " rows of " +
           std::to_string(view->shape[1]) + " words)";
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Views compare by their words with other views, lists and tuples.
PyObject* view_compare(PyObject* self, PyObject* other, int op) {
  const bool comparable =
      PyObject_TypeCheck(other, word_view_type) || PyList_Check(other) || PyTuple_Check(other);
  // NotImplemented lets Python try the other operand. In the end `<` and the other orderings raise
  // TypeError, while == against an unrelated type falls back to identity.
  if (!comparable || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* mine = view_tolist(self, nullptr);
  if (mine == nullptr) return nullptr;
  // Only the outer level of a tuple or list is converted. A two-dimensional view can therefore
  // equal a tuple of lists, but not a list of tuples, because its own rows are lists.
  PyObject* theirs = PyObject_TypeCheck(other, word_view_type) ? view_tolist(other, nullptr)
                                                               : PySequence_List(other);
  if (theirs == nullptr) {
    Py_DECREF(mine);
    return nullptr;
  }
  // May be null with a Python error set. Both lists are released either way and the result is
  // passed on as it is.
  PyObject* answer = PyObject_RichCompare(mine, theirs, op);
  Py_DECREF(mine);
  Py_DECREF(theirs);
  return answer;
}

PyObject* view_shape(PyObject* self, void* /*closure*/) {
  const WordViewObject* view = as_view(self);
  // The parentheses in "(n)" matter: they make a one-item tuple, where a bare "n" would give a
  // plain integer.
  return view->dimensions == 1 ? Py_BuildValue("(n)", view->shape[0])
                               : Py_BuildValue("(nn)", view->shape[0], view->shape[1]);
}

PyObject* view_owner(PyObject* self, void* /*closure*/) { return Py_NewRef(as_view(self)->owner); }

// CPython takes the signature before the "--" line as the method's text signature and shows the
// rest as its help. The all-null entry ends the table.
PyMethodDef VIEW_METHODS[] = {
    {"tolist", &view_tolist, METH_NOARGS,
     "tolist($self, /)\n--\n\nThe words (or rows) as a fresh list of int (of lists of int)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef VIEW_ATTRIBUTES[] = {
    {"shape", &view_shape, nullptr, "(words,) or (rows, words per row).", nullptr},
    {"owner", &view_owner, nullptr, "The value whose words these are.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* VIEW_DOC =
    "A read-only view of words a value owns (a plan's row, a program's words), keeping it\n"
    "alive. numpy.asarray(view) and memoryview(view) read the words in place as unsigned\n"
    "32-bit integers, without a copy; len(), indexing, iteration and tolist() work without\n"
    "numpy. A view of several rows (a multicast's receivers) has two dimensions. Made only by\n"
    "the values' *_view attributes.";

void define_word_view(py::module_& m) {
  // Views are made unhashable explicitly: they compare equal to lists, which have no hash either.
  // The zero slot ends the table.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&view_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&view_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&view_compare)},
      {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {Py_tp_methods, static_cast<void*>(VIEW_METHODS)},
      {Py_tp_getset, static_cast<void*>(VIEW_ATTRIBUTES)},
      {Py_tp_doc, const_cast<char*>(VIEW_DOC)},
      {Py_sq_length, reinterpret_cast<void*>(&view_length)},
      {Py_sq_item, reinterpret_cast<void*>(&view_item)},
      {Py_bf_getbuffer, reinterpret_cast<void*>(&view_get_buffer)},
      {0, nullptr},
  };
  // Calling WordView() from Python raises TypeError, so views come from new_word_view, which fills
  // in the owner and the data pointer that the functions above use unchecked.
  static PyType_Spec shape{"loomwire.WordView", sizeof(WordViewObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&shape);
  if (type == nullptr) throw py::error_already_set();
  word_view_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  // The module takes a reference of its own, so deleting the attribute in Python does not free the
  // type behind word_view_type.
  m.attr("WordView") = py::reinterpret_borrow<py::object>(type);
}

}  // namespace

// Returns a new reference, or null with a Python error set. The caller must pass the object that
// really owns the words, and that object must not move or free them while a view exists.
PyObject* new_word_view(PyObject* owner, const WordView& view) {
  // The allocation leaves the fields after the object header unset, so each one that the view's
  // form uses is assigned below.
  WordViewObject* object = PyObject_New(WordViewObject, word_view_type);
  if (object == nullptr) return nullptr;
  object->owner = Py_NewRef(owner);
  object->data = view.data != nullptr ? view.data : EMPTY_WORDS;
  const auto columns = static_cast<Py_ssize_t>(view.columns);
  // Zero rows stands for a flat run of `columns` words. One row is still two-dimensional: 1 row of
  // 4 words has the shape (1, 4), not (4,).
  object->dimensions = view.rows == 0 ? 1 : 2;
  if (view.rows == 0) {
    object->shape[0] = columns;
    object->strides[0] = sizeof(Word);
  } else {
    object->shape[0] = static_cast<Py_ssize_t>(view.rows);
    object->shape[1] = columns;
    // Strides are in bytes: with 4 four-byte words per row, the next row is 16 bytes on and the
    // next word 4.
    object->strides[0] = columns * static_cast<Py_ssize_t>(sizeof(Word));
    object->strides[1] = sizeof(Word);
  }
  return reinterpret_cast<PyObject*>(object);
}

void bind_encoding(py::module_& m) {
  define_word_view(m);
  // Comes before define_constants because a constant of type Field can be converted to Python only
  // once its class is registered.
  define_field(m);
  define_constants(m);
  define_encoding(m);
  strict_enum<WordKind>();
}

}  // namespace loomwire::python
