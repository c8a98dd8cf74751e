// The commands on whole exchanges: `check` proves a program set sound, optionally against the
// transfer list it should carry out and the layout it should leave.
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// The topology is built on the first call and kept for the life of the process, so later calls
// hand back a reference to the same object.
const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// An empty path means standard input just as "-" does. An optional input that was left out is
// empty too, so a caller must test for that before asking here.
bool from_stdin(const std::string& path) { return path.empty() || path == "-"; }

// Zero takes the plural: 0 gives "0 errors", 1 gives "1 error".
std::string count_text(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Writes one line per finding in the report's order, then a summary line. Without a transfer count
// the summary leaves transfers out, while a count of zero still prints "0 transfers", so a missing
// list and an empty one read differently.
void print_findings(const CheckReport& report, std::size_t programs,
                    std::optional<std::size_t> transfers, const Output& output) {
  const Style style{output.color};
  for (const Finding& finding : report.findings) {
    const bool error = finding.severity == Severity::Error;
    output.out << style.paint(std::string(severity_name(finding.severity)) + ":",
                              error ? "1;31" : "1;33")
               << ' ' << to_string(finding) << '\n';
  }
  std::string summary = report.holds() ? "the set holds" : "the set does not hold";
  summary += ": " + count_text(programs, "program", "programs");
  if (transfers) summary += ", " + count_text(*transfers, "transfer", "transfers");
  summary += ", " + count_text(report.errors(), "error", "errors") + ", " +
             count_text(report.warnings(), "warning", "warnings");
  output.out << style.heading(summary) << '\n';
}

}  // namespace

int run_check(const CheckOptions& options, std::istream& in, const Output& output) {
  // Standard input can be consumed once, so its uses are counted before anything is read. With no
  // input path and "-" for the transfers the count is 2 and the command stops with a usage error.
  const int from_in = (from_stdin(options.input) ? 1 : 0) +
                      (!options.transfers.empty() && from_stdin(options.transfers) ? 1 : 0) +
                      (!options.layout.empty() && from_stdin(options.layout) ? 1 : 0);
  if (from_in > 1) {
    output.err << "error: only one of the program set, the transfer list and the layout can come "
                  "from standard input\nsee 'loomwire check --help'\n";
    return STATUS_USAGE;
  }
  const std::expected<loomwire::ProgramSet, Failure> set =
      read_program_set_input(options.input, in);
  if (!set) return report_failure(set.error(), output);

  std::optional<std::vector<Transfer>> transfers;
  if (!options.transfers.empty()) {
    std::expected<std::vector<Transfer>, Failure> list =
        read_transfer_list_input(options.transfers, in);
    if (!list) return report_failure(list.error(), output);
    // The optional is engaged even when the list read is empty, so an empty list still reaches the
    // check as a given one.
    transfers = *std::move(list);
  }

  std::optional<std::vector<LayoutEntry>> layout;
  if (!options.layout.empty()) {
    std::expected<std::vector<LayoutEntry>, Failure> entries =
        read_layout_input(options.layout, in);
    if (!entries) return report_failure(entries.error(), output);
    layout = *std::move(entries);
  }

  const loomwire::ProgramSet& programs = *set;
  CheckInputs inputs;
  if (transfers) inputs.transfers = *transfers;
  if (layout) inputs.layout = *layout;
  const CheckReport report = check_exchange(t1472(), programs, inputs);
  // The report goes out whole even when the set does not hold; the status says whether it does.
  std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    if (output.json) {
      write_check_report(out, report);
      out << '\n';
    } else {
      // The findings must go to the stream that write_result hands in, so a new Output is wrapped
      // around it, keeping the caller's error stream and colour setting.
      print_findings(report, programs.programs.size(),
                     transfers ? std::optional(transfers->size()) : std::nullopt,
                     Output{out, output.err, output.json, output.color, {}, {}, {}});
    }
  });
  // A failed write is reported ahead of the verdict: the status then tells of the write, whether
  // or not the set holds.
  if (failure) return report_failure(*failure, output);
  return report.holds() ? STATUS_DONE : STATUS_FAILED;
}

}  // namespace loomwire::tool
