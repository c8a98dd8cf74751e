// The shared helpers of the `_loomwire` extension that are not templates, compiled once: raising
// the library's errors and errors about arguments, reading words and rows, writing words back,
// and the plain attribute descriptors.

#include "common.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomwire::python {

// Python - Errors

py::object error_object(const ExchangeError& error) {
  // The class pointer must already be set; the functions here that call this check it first. The
  // borrow adds a reference of its own, so the one held in the global survives the call. The
  // message is passed with its length, so it need not end in a NUL.
  return py::reinterpret_borrow<py::object>(error_class)(
      error.kind, error.value, error.maximum, py::str(error.message.data(), error.message.size()));
}

void raise(const ExchangeError& error) {
  // Until the package has registered its class there is no Python type to raise, so the text goes
  // out as a runtime_error, which pybind11 turns into RuntimeError.
  if (error_class == nullptr) throw std::runtime_error(to_string(error));
  // The error has to be set before the throw, because error_already_set picks up the pending
  // Python error when it is constructed. PyErr_SetObject takes its own reference, so the temporary
  // may go away.
  PyErr_SetObject(error_class, error_object(error).ptr());
  throw py::error_already_set();
}

void raise_explained(const ExchangeError& error, const std::string& path,
                     const std::string& sentence) {
  if (error_class == nullptr) throw std::runtime_error(sentence);
  const py::object exception = error_object(error);
  // The exception is built from the error's fields first and changed afterwards, so the sentence
  // replaces its args without the constructor having to accept one.
  exception.attr("args") = py::make_tuple(sentence);
  exception.attr("_path") = path;
  PyErr_SetObject(error_class, exception.ptr());
  throw py::error_already_set();
}

void raise_compile_error(const CompileError& error,
                         const std::optional<std::pair<std::string, std::string>>& place) {
  // Both classes are needed, since the CompileError built below may hold an ExchangeError made by
  // error_object.
  if (compile_error_class == nullptr || error_class == nullptr) {
    throw std::runtime_error(to_string(error));
  }
  // Library errors carry the library's error; BufferPastMemory and ProgramTooLong carry the
  // address or the word count in it too.
  const bool carries_error = error.kind == CompileErrorKind::Library ||
                             error.kind == CompileErrorKind::BufferPastMemory ||
                             error.kind == CompileErrorKind::ProgramTooLong;
  const py::object inner = carries_error ? error_object(error.error) : py::none();
  // Library passes its inner error and None here, BufferPastMemory and ProgramTooLong pass both an
  // inner error and the integer, and the remaining kinds pass None and the integer.
  const py::object after = error.kind == CompileErrorKind::Library
                               ? py::object(py::none())
                               : py::object(py::int_(error.after));
  const py::object exception = py::reinterpret_borrow<py::object>(compile_error_class)(
      error.transfer, error.kind, inner, after);
  if (place) {
    // The tool's sentence and the place in the list, where the list compiled is known.
    exception.attr("args") = py::make_tuple(place->second);
    exception.attr("_path") = place->first;
  }
  PyErr_SetObject(compile_error_class, exception.ptr());
  throw py::error_already_set();
}

void raise_compile_error(const CompileError& error, const Topology& topology,
                         std::span<const Transfer> transfers) {
  raise_compile_error(error, std::pair{error_path(topology, error, transfers),
                                       explain(topology, error, transfers)});
}

ExchangeError error_from(ErrorKind kind, std::uint32_t value, std::uint32_t maximum,
                         std::string_view message) {
  // The kind may be a number cast to the enum, so it is checked against the name table: with N
  // names, N - 1 is accepted and N is refused.
  if (static_cast<std::size_t>(kind) >= ERROR_KIND_NAMES.size()) {
    throw py::value_error("no ErrorKind has the number " +
                          std::to_string(static_cast<unsigned>(kind)));
  }
  return ExchangeError{kind, value, maximum, message};
}

// Python - Errors about arguments

void raise_at(PyObject* type, const std::string& path, const std::string& value,
              const std::string& rule) {
  const py::object exception =
      py::reinterpret_borrow<py::object>(type)(at_place(path, value, rule));
  exception.attr("path") = path;
  PyErr_SetObject(type, exception.ptr());
  throw py::error_already_set();
}

void raise_at(PyObject* type, const std::string& path, const std::string& rule) {
  raise_at(type, path, "", rule);
}

void raise_not_a(py::handle object, const std::string& path, std::string_view expected) {
  raise_at(PyExc_TypeError, path,
           "must be " + std::string(expected) + ", not " + Py_TYPE(object.ptr())->tp_name);
}

void raise_outside(const std::string& path, const py::handle& value, const std::string& lowest,
                   const std::string& highest) {
  // The value is shown by its Python repr, not as a converted number, because an integer outside
  // the range may fit no C++ type.
  raise_at(PyExc_ValueError, path, py::repr(value).cast<std::string>(),
           "must be " + lowest + " to " + highest);
}

// Python - Integers and sequences in

py::object sequence_from(py::handle object, const std::string& what, std::string_view of) {
  const std::string rule = "must be a sequence of " + std::string(of);
  // A list or tuple comes back as itself with a new reference, while another iterable is read into
  // a new list. A str therefore passes here as a sequence of characters, and a caller expecting
  // ints refuses it at its first element.
  PyObject* sequence = PySequence_Fast(object.ptr(), rule.c_str());
  if (sequence == nullptr) {
    // PySequence_Fast says its own message for any TypeError; the place goes with it.
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      // The pending error is cleared before raise_at, which calls into Python to build the new
      // exception.
      PyErr_Clear();
      raise_at(PyExc_TypeError, what, rule);
    }
    // Other exceptions, such as a ValueError raised by the object's iterator, reach the caller
    // unchanged.
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(sequence);
}

std::vector<Word> words_from(py::handle object, const std::string& what) {
  return integers_from<Word>(object, what);
}

PlanRow row_from(py::handle object, const std::string& what) {
  const std::vector<Word> words = words_from(object, what);
  // The elements are read before they are counted, so a bad element is reported ahead of a wrong
  // length. The count must match before the copy below, which would otherwise write past the
  // fixed-size row.
  if (words.size() != PLAN_ROW_WORDS) {
    raise_at(PyExc_ValueError, what,
             "must hold " + std::to_string(PLAN_ROW_WORDS) + " words, not " +
                 std::to_string(words.size()));
  }
  PlanRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

// Python - Values out

py::list list_of(std::span<const Word> words) {
  py::list out(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(words[i]);
    if (item == nullptr) throw py::error_already_set();
    // The list starts with empty slots, and PyList_SET_ITEM takes over the item's reference
    // without releasing an earlier occupant, so each slot may be filled just once. If an integer
    // can't be made, the partly filled list is released as the exception leaves.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

void install_attribute(py::handle cls, PyGetSetDef& definition, const char* name, const char* doc,
                       getter get) {
  // The definition keeps these pointers, not copies, so the name and doc must live as long as it
  // does, as string literals do.
  definition.name = name;
  definition.doc = doc;
  definition.get = get;
  PyObject* descriptor = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definition);
  if (descriptor == nullptr) throw py::error_already_set();
  cls.attr(name) = py::reinterpret_steal<py::object>(descriptor);
}

std::string repr_of(py::handle object) { return py::repr(object).cast<std::string>(); }

std::string class_repr(std::string_view name,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  // For the name Topology and the one field tile_count with the text 1472, the result is
  // Topology(tile_count=1472).
  std::string out(name);
  out += '(';
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += '=';
    out += value;
  }
  out += ')';
  return out;
}

std::string words_repr(std::span<const Word> words) { return loomwire::to_string(words); }

std::string short_words_repr(std::span<const Word> words) {
  if (words.size() <= REPR_WORDS) return words_repr(words);
  // More than REPR_WORDS words are present here, so taking the first four is in range. A hundred
  // words print as four values followed by ", ... 100 words]".
  std::string shown = words_repr(words.first(REPR_SHOWN_WORDS));
  shown.pop_back();  // the closing bracket
  return shown + ", ... " + std::to_string(words.size()) + " words]";
}

std::string rows_repr(std::span<const PlanRow> rows) {
  // The limit counts words, not rows: at nine words a row, 7 rows (63 words) print in full and 8
  // rows (72 words) are shortened. No rows print as [], so front() below has a row to read.
  if (rows.size() * PLAN_ROW_WORDS <= REPR_WORDS) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += ", ";
      out += words_repr(rows[i]);
    }
    return out + "]";
  }
  return "[" + words_repr(rows.front()) + ", ... " + std::to_string(rows.size()) + " rows]";
}

// Python - Constructor arguments

void explain_call(const std::string& type, const std::vector<std::string>& names,
                  const std::vector<bool>& required, const py::args& args,
                  const py::kwargs& kwargs) {
  const std::string call = type + "()";
  // This check comes first because the positional arguments index the given flags below, which
  // have one entry per name.
  if (args.size() > names.size()) {
    throw py::type_error(call + " takes at most " + std::to_string(names.size()) + " arguments (" +
                         std::to_string(args.size()) + " given)");
  }
  std::vector<bool> given(names.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = true;
  for (const auto item : kwargs) {
    const std::string key = py::str(item.first);
    const auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) {
      std::string message = call + " got an unexpected keyword argument '";
      message += key;
      message += "'; its arguments are ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) message += ", ";
        message += names[i];
      }
      throw py::type_error(message);
    }
    const auto index = static_cast<std::size_t>(at - names.begin());
    // Positional arguments were marked before the keywords, so for parameters a and b the call (1,
    // a=2) finds a already given and ends here.
    if (given[index]) {
      std::string message = call + " got multiple values for argument '";
      message += key;
      message += "'";
      throw py::type_error(message);
    }
    given[index] = true;
  }
  // The first missing argument in declaration order is the one named, even when several are
  // missing.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (required[i] && !given[i]) {
      throw py::type_error(call + " missing required argument '" + names[i] + "'");
    }
  }
  // Reached when the shape of the call is acceptable after all. It must still throw, because the
  // function is declared noreturn and the constructor overload that calls it has no value to
  // return.
  throw py::type_error(call + " cannot take these arguments");
}

}  // namespace loomwire::python
