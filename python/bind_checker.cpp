// The exchange checker: findings, their kinds and severities, reports, and check_exchange.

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
#include "exchange_values.hpp"

namespace loomwire::python {
namespace {

// Tests whether a value is present, not whether it is non-zero: word 0 prints as 0, and only an
// absent value prints as None.
std::string optional_repr(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

// Serves twice: as the repr of a single Finding and as the element printer in CheckReport's repr.
// The fields are listed in the order of the constructor's keywords, so a change to one list
// belongs in the other too.
std::string finding_repr(const Finding& f) {
  // The two enums are cast to their Python objects and printed with str(), which works only once
  // define_checker has registered them. The message is the one field passed through repr_of, as it
  // is free text rather than a number, an enum or None.
  return class_repr("Finding",
                    {{"severity", py::str(py::cast(f.severity)).cast<std::string>()},
                     {"kind", py::str(py::cast(f.kind)).cast<std::string>()},
                     {"physical", std::to_string(f.physical)},
                     {"logical", f.logical ? std::to_string(*f.logical) : std::string("None")},
                     {"word", optional_repr(f.word)},
                     {"cycle", optional_repr(f.cycle)},
                     {"transfer", optional_repr(f.transfer)},
                     {"message", repr_of(py::str(f.message))}});
}

// Registers the checker's Python names in dependency order: enums, constants and name functions,
// then Finding, KindCount, CheckReport and LayoutEntry, and last check_exchange, which returns a
// report and takes layout entries.
void define_checker(py::module_& m) {
  // The enums come first because pybind11 converts default arguments to Python objects when a
  // function is defined. Finding's constructor defaults to Severity::Error and
  // FindingKind::MissingReturn, so registering these types later would make the module fail to
  // load.
  enum_from_table<Severity>(m, "Severity", "How bad a finding is.");
  enum_from_table<FindingKind>(m, "FindingKind", "The rule a finding is about.");
  // These constants are converted to Python objects once, at load. Rebinding one of them from
  // Python changes neither the C++ value nor the default that check_exchange already holds for
  // max_findings.
  m.attr("FINDING_KIND_COUNT") = FINDING_KIND_COUNT;
  m.attr("DEFAULT_MAX_FINDINGS") = DEFAULT_MAX_FINDINGS;
  m.attr("TILE_MEMORY_BYTES") = TILE_MEMORY_BYTES;
  m.attr("MULTICAST_PLACEHOLDER_ADDRESS") = MULTICAST_PLACEHOLDER_ADDRESS;
  m.def("severity_of", &severity_of, py::arg("kind"),
        "The severity column of the kind's row in the checker's table of rules.");
  // The lambda builds a std::string, which pybind11 hands over as an ordinary Python str, so
  // callers get plain text and not the enum object.
  m.def(
      "finding_kind_name", [](FindingKind kind) { return std::string(finding_kind_name(kind)); },
      py::arg("kind"), "The stable snake_case name of `kind` ('missing_return', ...).");
  m.def(
      "severity_name", [](Severity severity) { return std::string(severity_name(severity)); },
      py::arg("severity"), "'error' or 'warning'.");

  auto finding_class =
      value_class<Finding>(m, "Finding", "One fault the checker found, and where.", &finding_repr);
  // Every argument has a default, so Finding() is an error of kind MissingReturn on physical tile
  // 0 with an empty message. The four optional positions default to None, which keeps "not known"
  // apart from index or cycle 0.
  finding_class
      .def(py::init([](Arg<Severity> severity, Arg<FindingKind> kind, Arg<std::uint16_t> physical,
                       Arg<std::optional<std::uint16_t>> logical,
                       Arg<std::optional<std::uint32_t>> word,
                       Arg<std::optional<std::uint32_t>> cycle,
                       Arg<std::optional<std::uint32_t>> transfer, Arg<std::string> message) {
             // The values fill Finding by position, so this order must follow the struct. Swapping
             // two arguments of the same type, such as word and cycle, would still compile and
             // silently exchange them. Braced initialisers run left to right, so if reading one
             // argument throws, the later ones are not read.
             return Finding{read(severity, "severity"), read(kind, "kind"),
                            read(physical, "physical"), read(logical, "logical"),
                            read(word, "word"),         read(cycle, "cycle"),
                            read(transfer, "transfer"), read(message, "message")};
           }),
           py::arg("severity") = Severity::Error, py::arg("kind") = FindingKind::MissingReturn,
           py::arg("physical") = 0, py::arg("logical") = py::none(), py::arg("word") = py::none(),
           py::arg("cycle") = py::none(), py::arg("transfer") = py::none(), py::arg("message") = "")
      .def_readonly("severity", &Finding::severity)
      .def_readonly("kind", &Finding::kind)
      .def_readonly("physical", &Finding::physical, "The tile the finding is about.")
      .def_readonly("logical", &Finding::logical, "Its logical number, when the program names it.")
      .def_readonly("word", &Finding::word, "The index of the word at fault, when one is.")
      .def_readonly("cycle", &Finding::cycle, "The start cycle of that word, when known.")
      .def_readonly("transfer", &Finding::transfer, "The transfer index, for delivery findings.")
      .def_readonly("message", &Finding::message, "One sentence for people.")
      .def(
          "__str__", [](const Finding& f) { return to_string(f); },
          "`tile 46 (physical 1409) word 2 cycle 113: <message>`.");

  explain_constructor_arguments(finding_class);

  // CheckReport's left_out_by_kind holds values of this type, so pybind11 has to know it before a
  // report's lists can reach Python.
  described_value_class<KindCount>(m, "How many findings of one kind a report has.");

  // The sequence defaults of the constructor are empty tuples because a default object is made
  // once and shared by all calls, and a tuple cannot be changed between them. The list properties
  // go through list_of_values on each access, while the two left-out counts are read straight from
  // their fields.
  auto report_class =
      value_class<CheckReport>(
          m, "CheckReport", "Every finding of one check, in a fixed order.",
          [](const CheckReport& report) {
            // left_out_by_kind is not printed, so two reports that differ only there have the same
            // repr.
            return class_repr(
                "CheckReport",
                {{"findings", short_values_repr(report.findings, &finding_repr, "findings")},
                 {"errors_left_out", std::to_string(report.errors_left_out)},
                 {"warnings_left_out", std::to_string(report.warnings_left_out)}});
          })
          .def(py::init([](Arg<std::vector<Finding>> findings, Arg<std::size_t> errors_left_out,
                           Arg<std::size_t> warnings_left_out,
                           Arg<std::vector<KindCount>> left_out_by_kind) {
                 // Filled by position like Finding. The two counts in the middle share a type, so
                 // the compiler would not notice if they were exchanged.
                 return CheckReport{read(findings, "findings"),
                                    read(errors_left_out, "errors_left_out"),
                                    read(warnings_left_out, "warnings_left_out"),
                                    read(left_out_by_kind, "left_out_by_kind")};
               }),
               py::arg("findings") = py::tuple(), py::arg("errors_left_out") = 0,
               py::arg("warnings_left_out") = 0, py::arg("left_out_by_kind") = py::tuple())
          .def_property_readonly(
              "findings", [](const CheckReport& report) { return list_of_values(report.findings); },
              "By program (in the set's order), then word; delivery findings naming no program "
              "last.")
          .def_readonly("errors_left_out", &CheckReport::errors_left_out,
                        "Errors past the cap on findings: counted, not listed.")
          .def_readonly("warnings_left_out", &CheckReport::warnings_left_out,
                        "Warnings past the cap on findings: counted, not listed.")
          .def_property_readonly("findings_left_out", &CheckReport::findings_left_out,
                                 "Findings past the cap: counted, not listed.")
          .def_property_readonly(
              "left_out_by_kind",
              [](const CheckReport& report) { return list_of_values(report.left_out_by_kind); },
              "The findings past the cap by kind, each kind once, in the kinds' order.")
          .def(
              "counts_by_kind",
              [](const CheckReport& report) { return list_of_values(report.counts_by_kind()); },
              "Every finding, listed or left out, by kind: each kind found once, in the kinds' "
              "order.")
          .def("holds", &CheckReport::holds, "Whether no finding, listed or left out, is an error.")
          .def("errors", &CheckReport::errors, "The number of error findings, left out ones too.")
          .def("warnings", &CheckReport::warnings,
               "The number of warning findings, left out ones too.");
  explain_constructor_arguments(report_class);

  // Unlike Finding, this type has no defaults: all five values must be given. Addresses count
  // bytes but the length counts words. For example, LayoutEntry(3, 4096, 8, 0, 8192) says that the
  // 8 words from byte 8192 of tile 0 must end at byte 4096 of tile 3.
  auto layout_class =
      value_class<LayoutEntry>(
          m, "LayoutEntry",
          "`words` words that must hold, at the end of an exchange, at byte `address` of logical\n"
          "tile `tile`, copied from byte `origin_address` of logical tile `origin_tile` (directly\n"
          "or through relays). A layout entry may also be given as a dict of those keys or a\n"
          "(tile, address, words, origin_tile, origin_address) tuple.",
          [](const LayoutEntry& e) {
            return class_repr("LayoutEntry",
                              {{"tile", std::to_string(e.tile)},
                               {"address", std::to_string(e.address)},
                               {"words", std::to_string(e.words)},
                               {"origin_tile", std::to_string(e.origin_tile)},
                               {"origin_address", std::to_string(e.origin_address)}});
          })
          .def(py::init([](Arg<std::uint16_t> tile, Arg<std::uint32_t> address,
                           Arg<std::uint32_t> words, Arg<std::uint16_t> origin_tile,
                           Arg<std::uint32_t> origin_address) {
                 // Each argument's Python object goes to integer_from with its own name, the same
                 // conversion check_exchange uses for max_findings. Tiles are converted as 16-bit
                 // numbers, addresses and the length as 32-bit ones.
                 return LayoutEntry{
                     integer_from<std::uint16_t>(tile.object, "tile"),
                     integer_from<std::uint32_t>(address.object, "address"),
                     integer_from<std::uint32_t>(words.object, "words"),
                     integer_from<std::uint16_t>(origin_tile.object, "origin_tile"),
                     integer_from<std::uint32_t>(origin_address.object, "origin_address")};
               }),
               py::arg("tile"), py::arg("address"), py::arg("words"), py::arg("origin_tile"),
               py::arg("origin_address"))
          .def_readonly("tile", &LayoutEntry::tile)
          .def_readonly("address", &LayoutEntry::address)
          .def_readonly("words", &LayoutEntry::words)
          .def_readonly("origin_tile", &LayoutEntry::origin_tile)
          .def_readonly("origin_address", &LayoutEntry::origin_address);
  explain_constructor_arguments(layout_class);

  // Works in three steps: convert the Python arguments to C++ values, run the checker with the
  // interpreter lock released, then hand the report back with the lock held again. The arguments
  // come in as plain handles so that the body can do the conversion itself, before the lock is
  // given up.
  m.def(
      "check_exchange",
      [](const Topology& topology, const ProgramSet& set, const py::handle& transfers,
         const py::handle& layout, const py::handle& max_findings, const py::object& progress) {
        // Converted before the sequences, so a bad max_findings raises without the transfers being
        // walked.
        const auto cap = integer_from<std::uint32_t>(max_findings, "max_findings");
        // The optional keeps None apart from an empty list: None leaves inputs.transfers at its
        // default, while an empty list still assigns it, with no transfers in it.
        std::optional<std::vector<Transfer>> list;
        if (!transfers.is_none()) list = values_from<Transfer>(transfers, "transfers", "Transfer");
        // Follows the same rule as the transfers: None leaves inputs.layout untouched, an empty
        // layout is assigned.
        std::optional<std::vector<LayoutEntry>> entries;
        if (!layout.is_none()) entries = layout_from(layout);
        // Nothing in this lambda may touch a Python object, since other Python threads run
        // meanwhile. It reads the vectors made above, so a thread that changes the caller's list
        // cannot disturb the check. Both vectors are declared outside the lambda and therefore
        // outlive `inputs`.
        Result<CheckReport> report = without_the_lock(
            [&](const Progress& watch) {
              // Built inside the lambda because the progress watcher exists only here, as the
              // argument that without_the_lock passes in.
              CheckInputs inputs;
              inputs.max_findings = cap;
              if (list) inputs.transfers = *list;
              if (entries) inputs.layout = *entries;
              inputs.progress = watch;
              // Findings are not a failure: a report full of errors comes back as a value, and the
              // caller asks holds() for the verdict.
              return check_exchange_cancellable(topology, set, inputs);
            },
            progress);
        // Only a raised flag fails the check, and this call raises it only as it raises.
        if (!report) throw py::value_error(describe(report.error()));
        // Moves the report out of the Result, so a long list of findings need not be copied.
        return *std::move(report);
      },
      py::arg("topology"), py::arg("set"), py::arg("transfers") = py::none(),
      py::arg("layout") = py::none(), py::arg("max_findings") = DEFAULT_MAX_FINDINGS,
      py::arg("progress") = py::none(),
      "Every finding of the program set on the topology; never raises for any set. With\n"
      "`transfers`, also checks that each receiver gets exactly what its transfer says, that no\n"
      "other receive takes place and that every `after` holds; with `layout` (LayoutEntry values,\n"
      "dicts or tuples), that every word of it ends where it says, from its origin. The first\n"
      "`max_findings` findings are listed, the rest counted (`findings_left_out`). Other Python\n"
      "threads run while it checks; Ctrl-C stops the check and raises KeyboardInterrupt, and\n"
      "`progress(stage, done)` is called as compile_exchange calls it.");
}

}  // namespace

// define_checker has to run first. The calls after it name only a C++ type and receive neither the
// module nor a class object, so they depend on the classes already being registered.
void bind_checker(py::module_& m) {
  define_checker(m);
  strict_enum<Severity>();
  strict_enum<FindingKind>();
  pickled_by_fields<LayoutEntry>();
  pickled_by_fields<Finding>();
  pickled_by_fields<CheckReport>();
}

}  // namespace loomwire::python
