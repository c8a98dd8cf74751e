// The JSON forms of transfer lists, expected layouts and program sets, read and written in the
// process by the formats library, the same readers the tool uses. A document the reader refuses
// raises ValueError with the reader's located message (`transfers[3].receivers[1].tile: ...`).
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"
#include "loomwire/formats.hpp"

namespace loomwire::python {
namespace {

// A document's text: a str (read as UTF-8) or bytes, viewed in place while the call holds it.
std::string_view document_text(const py::handle& text) {
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    // The UTF-8 form is kept inside the str object itself, so the returned view is good for as
    // long as that object lives. Taking the size as well keeps a text with embedded zero
    // characters whole.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
  }
  if (PyBytes_Check(text.ptr())) {
    // The bytes are taken as they are, with no check of their encoding at this point.
    return {PyBytes_AS_STRING(text.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr()))};
  }
  raise_not_a(text, "text", "a str or bytes");
}

// Reads `text` with `read` without the interpreter lock (the text is immutable and held by the
// call), then raises the reader's error or returns its value.
template <class T>
T read_with(const py::handle& text, FormatResult<T> (*read)(std::string_view)) {
  // Looks into a Python object, so it must come before the interpreter lock is released. The
  // reader afterwards sees only the plain view.
  const std::string_view json = document_text(text);
  // Declared outside the block so that it outlives the released lock and can be examined once the
  // lock is held again.
  FormatResult<T> result;
  {
    const py::gil_scoped_release released;
    result = read(json);
  }
  // By now the block has ended and the lock is back, so the exception leaves with the interpreter
  // in its normal state.
  if (!result) throw py::value_error(to_string(result.error()));
  // Moves the value out of the result, which saves copying a large program set.
  return *std::move(result);
}

}  // namespace

void bind_formats(py::module_& m) {
  // The parameter is an Arg whose original object is passed on unconverted. That is how bytes
  // reach document_text although the type named here is a string.
  m.def(
      "read_transfer_list",
      [](Arg<std::string> text) { return read_with(text.object, &read_transfer_list); },
      py::arg("text"),
      "The transfers of a transfer-list document ({\"transfers\": [...]}), as the tool reads\n"
      "it. Raises ValueError naming the value at fault: `transfers[3].receivers[1].tile: must\n"
      "be an integer from 0 to 1471, not 70000`.");
  m.def(
      "read_layout", [](Arg<std::string> text) { return read_with(text.object, &read_layout); },
      py::arg("text"),
      "The entries of an expected-layout document ({\"layout\": [...]}, or a collective's\n"
      "document). Raises ValueError naming the value at fault.");
  m.def(
      "read_program_set",
      [](Arg<std::string> text) { return read_with(text.object, &read_program_set); },
      py::arg("text"),
      "The program set of a program-set document (the tool's --json form, a compiled\n"
      "exchange's included). Raises ValueError naming the value at fault.");
  m.def(
      "read_compiled_exchange",
      [](Arg<std::string> text) { return read_with(text.object, &read_compiled_exchange); },
      py::arg("text"),
      "The compiled exchange of the document `loomwire compile --json` writes (programs,\n"
      "placements, figures and the relocation table rebind reads; warnings passed over).\n"
      "Raises ValueError naming the value at fault.");
  m.def(
      "write_transfer_list",
      [](Arg<std::vector<Transfer>> transfers) {
        // Builds a C++ list of its own from whatever sequence was given, and only then writes, so
        // a wrong element is reported before any text exists.
        const std::vector<Transfer> list =
            values_from<Transfer>(transfers.object, "transfers", "Transfer");
        std::string out;
        write_transfer_list(out, list);
        return out;
      },
      py::arg("transfers"),
      "The transfer-list document of `transfers`, compact, as the tool writes it; "
      "read_transfer_list reads it back to equal values.");
  m.def(
      "write_program_set",
      [](const ProgramSet& program_set, const py::object& progress) {
        std::string out;
        // The string form with progress: a stream over the string the work returns.
        const Result<void> written = without_the_lock(
            [&](const Progress& watch) {
              std::ostringstream stream;
              Result<void> done = write_program_set(stream, program_set, {.progress = watch});
              // The text is taken from the stream only on success, so a failed or stopped write
              // leaves `out` empty.
              if (done) out = std::move(stream).str();
              return done;
            },
            progress);
        // Raised after without_the_lock has returned. The writers report the describe sentence,
        // while the readers use to_string, which carries the place in the document.
        if (!written) throw py::value_error(describe(written.error()));
        return out;
      },
      py::arg("program_set"), py::arg("progress") = py::none(),
      "The program-set document of `program_set`, as the tool's --json writes it; "
      "read_program_set reads it back.");
  m.def(
      "write_compiled_exchange",
      [](const CompiledExchange& compiled, const std::vector<Finding>& warnings,
         const py::object& progress) {
        std::string out;
        const Result<void> written = without_the_lock(
            [&](const Progress& watch) {
              // Writes straight into `out` without a stream. A partial text after a failure is
              // dropped, because the check below throws before the return.
              return write_compiled_exchange(out, compiled, warnings, {.progress = watch});
            },
            progress);
        if (!written) throw py::value_error(describe(written.error()));
        return out;
      },
      py::arg("compiled"), py::arg("warnings") = std::vector<Finding>{},
      py::arg("progress") = py::none(),
      "The document `loomwire compile --json` writes: the programs with the placements, the\n"
      "figures and, when given, the checker's warnings.");
  m.def(
      "write_check_report",
      [](const CheckReport& report) {
        // This writer gives back no result to check and takes no progress, so it is called
        // directly with the lock held.
        std::string out;
        write_check_report(out, report);
        return out;
      },
      py::arg("report"), "The document `loomwire check --json` writes.");
  m.def(
      "write_layout",
      [](const std::vector<LayoutEntry>& layout) {
        std::string out;
        write_layout(out, layout);
        return out;
      },
      py::arg("layout"),
      "The expected-layout document of `layout` ({\"layout\": [...]}), compact; read_layout\n"
      "reads it back to equal values.");
  m.def(
      "write_collective",
      [](const Collective& collective, CollectiveKind kind, const py::object& progress) {
        std::string out;
        const Result<void> written = without_the_lock(
            [&](const Progress& watch) {
              // `kind` is passed beside the collective because the caller supplies it separately;
              // nothing here checks that the two belong together.
              return write_collective(out, collective, kind, {.progress = watch});
            },
            progress);
        if (!written) throw py::value_error(describe(written.error()));
        return out;
      },
      py::arg("collective"), py::arg("kind"), py::arg("progress") = py::none(),
      "The document `loomwire collective --json` writes for a collective of `kind`:\n"
      "{\"transfers\", \"layout\", \"collective\": {\"kind\", \"algorithm\", \"lower_bound\", "
      "\"horizon\"}}.");
  m.def(
      "write_decoded",
      [](const DecodedInstruction& instruction) {
        // One instruction is little work, so the call goes without the lock handling and progress
        // of the larger documents.
        std::string out;
        write_decoded(out, instruction);
        return out;
      },
      py::arg("instruction"),
      "A decoded word as `loomwire decode --json` writes it: {\"word\", \"kind\", \"mnemonic\",\n"
      "\"operands\", \"advance\", \"text\"}, the operands those of its kind.");
}

}  // namespace loomwire::python
