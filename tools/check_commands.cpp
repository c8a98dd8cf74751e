/*
 * Proves a program set sound, alone or against a transfer list and a layout, and prints the
 * findings as text or JSON. Standard input can be read only once, so run_check first settles which
 * input may use it. It then reads the main document and either hands a staged one to
 * run_check_staged or parses it, loads the optional inputs and calls the checker once. Failures on
 * the way leave through report_failure, while the finished report goes through write_result. The
 * options are filled by parsing, so the action that add_check_command registers must run after it.
 */
#include "check_commands.hpp"

#include <CLI/CLI.hpp>
#include <expected>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "render.hpp"
#include "staged_commands.hpp"

namespace loomwire::tool {
namespace {

// An empty path counts as standard input too. For an optional input the caller must therefore test
// first that a path was given, or a missing option would be taken for a reader.
bool from_stdin(const std::string& path) { return path.empty() || path == "-"; }

// Only a count of exactly 1 takes the singular: 0 gives "0 errors" and 1 gives "1 error".
std::string count_text(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An empty transfers means no list was given, and the summary then leaves that count out instead
// of showing 0.
void print_findings(const CheckReport& report, std::size_t programs,
                    std::optional<std::size_t> transfers, const Output& output) {
  const Style style{output.color};
  for (const Finding& finding : report.findings) {
    const bool error = finding.severity == Severity::Error;
    // These are terminal colour codes: bold red for an error, bold yellow for the rest.
    output.out << style.paint(std::string(severity_name(finding.severity)) + ":",
                              error ? "1;31" : "1;33")
               << ' ' << to_string(finding) << '\n';
  }
  // The split by severity tells the reader whether an error is among the findings that were not
  // listed.
  if (report.findings_left_out() != 0) {
    output.out << style.paint(count_text(report.findings_left_out(), "finding", "findings") +
                                  " left out (" +
                                  count_text(report.errors_left_out, "error", "errors") + ", " +
                                  count_text(report.warnings_left_out, "warning", "warnings") +
                                  "): --max-findings lists more",
                              "1;33")
               << '\n';
  }
  // Every finding counted by kind, left out ones included, so a long report ends with its shape.
  const std::vector<KindCount> counts = report.counts_by_kind();
  if (!counts.empty()) {
    std::string by_kind = "by kind:";
    for (const KindCount& count : counts) {
      // Comparing addresses picks out the first element, which follows the colon with a space
      // while later ones follow a comma. It works because count is a reference into counts; a copy
      // would never match.
      by_kind += (&count == counts.data() ? " " : ", ") + std::to_string(count.count) + " " +
                 std::string(finding_kind_name(count.kind));
    }
    output.out << by_kind << '\n';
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
  // Named so that it lives until the function returns; an unnamed temporary would be destroyed at
  // the end of this statement.
  const CancellableWork work;
  // An absent transfer list or layout adds nothing, but an absent main input adds 1. With no file
  // and "--transfers -" the sum is 2, and the command is refused before anything is read.
  const int from_in = (from_stdin(options.input) ? 1 : 0) +
                      (!options.transfers.empty() && from_stdin(options.transfers) ? 1 : 0) +
                      (!options.layout.empty() && from_stdin(options.layout) ? 1 : 0);
  if (from_in > 1) {
    output.err << "error: only one of the program set, the transfer list and the layout can come "
                  "from standard input\nsee 'loomwire check --help'\n";
    return STATUS_USAGE;
  }
  const std::expected<std::string, Failure> text = read_input(options.input, in);
  if (!text) return report_failure(text.error(), output);
  // Only the main input has been read here, so the staged check gets the options and the stream
  // with the transfer list and layout still to be read.
  if (is_staged_document(*text)) return run_check_staged(options, *text, in, output);
  const std::expected<loomwire::ProgramSet, Failure> set = program_set_from(options.input, *text);
  if (!set) return report_failure(set.error(), output);

  // Empty means --transfers was not given, which differs from a given list without entries: that
  // one is still passed to the checker and shown as "0 transfers".
  std::optional<std::vector<Transfer>> transfers;
  if (!options.transfers.empty()) {
    std::expected<std::vector<Transfer>, Failure> list =
        read_transfer_list_input(options.transfers, in);
    if (!list) return report_failure(list.error(), output);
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
  inputs.max_findings = options.max_findings;
  if (transfers) inputs.transfers = *transfers;
  if (layout) inputs.layout = *layout;
  inputs.progress = tool_progress();
  const Result<CheckReport> checked = check_exchange_cancellable(t1472(), programs, inputs);
  if (!checked) return report_failure(library_failure(checked.error()), output);
  const CheckReport& report = *checked;
  // The report goes out whole even when the set does not hold; the status says whether it does.
  std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    if (output.json) {
      write_check_report(out, report);
      out << '\n';
    } else {
      // The text must go to the stream write_result hands in, not to output.out, so a new Output
      // is built around it. The empty braces are fields that print_findings does not read.
      print_findings(report, programs.programs.size(),
                     transfers ? std::optional(transfers->size()) : std::nullopt,
                     Output{out, output.err, output.json, output.color, {}, {}, {}});
    }
  });
  // A failed write decides the status before the verdict does, so a set that holds but could not
  // be reported does not return success.
  if (failure) return report_failure(*failure, output);
  return report.holds() ? STATUS_DONE : STATUS_FAILED;
}

void add_check_command(CLI::App& app, CommandLine& line) {
  // The options below bind to fields of this object by reference and are filled after this
  // function has returned. The action's copy of the pointer keeps the object alive until then.
  auto check = std::make_shared<CheckOptions>();
  CLI::App* command = line.add_command(
      app, "check",
      "prove an exchange's program set (the --json output of p2p, multicast, compile or assemble) "
      "or a staged document (collective all-reduce, reduce-scatter, reduce) sound",
      [check](std::istream& in, const Output& output) { return run_check(*check, in, output); });
  file_option(*command, "file", check->input,
              "program-set JSON (standard input when none is given or \"-\")");
  file_option(*command, "--transfers", check->transfers,
              "also check that the set carries out exactly the transfers listed in FILE");
  file_option(*command, "--layout", check->layout,
              "also check that every word ends where the layout in FILE says, from the origin it "
              "names");
  // The last argument is only the text the help shows. The value itself comes from the initialiser
  // in CheckOptions, and both use DEFAULT_MAX_FINDINGS so that they agree.
  number(*command, "--max-findings", check->max_findings,
         "list at most N findings, the first in program and word order; the rest are counted "
         "(0 lists none)",
         NumberKind::Number, std::to_string(DEFAULT_MAX_FINDINGS));
  // The words "Exit status:" matter: end_helps_with_exit_status looks for them and would otherwise
  // append the general rule, which does not mention a set that fails its check.
  command->footer(
      "Exit status: 0 when the set holds (warnings allowed), 1 when it has an error or an input\n"
      "cannot be read, 2 for a usage error.\n"
      "Example: loomwire p2p 0 1286 --count 3 --json | loomwire check");
  line.add_json_flag(*command);
  line.add_result_option(*command);
}

}  // namespace loomwire::tool
