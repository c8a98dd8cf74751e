/*
 * Handles plans made of several stages: parses a staged document, compiles or checks it, and plans
 * reductions that are written out as such documents. Compiling and checking both go through
 * staged_from and end in check_staged, whose report decides success. They accept opposite inputs:
 * compiling refuses a document that already holds programs, and checking refuses one that does
 * not. Results are written through write_result, and a failure it returns is turned into the exit
 * status after the writer has run.
 */
#include "staged_commands.hpp"

#include <cstdint>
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

// Zero takes the plural form: "0 steps", "1 step", "2 steps".
std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::expected<StagedDocument, Failure> staged_from(const std::string& input,
                                                   const std::string& text) {
  FormatResult<StagedDocument> document = read_staged_document(text);
  if (!document) {
    return std::unexpected(input_failure(
        input_name(input) + " is not a staged document: " + to_string(document.error())));
  }
  // The document is moved out of the result, since the local result is not needed after this.
  return *std::move(document);
}

std::string stage_lines(const CompiledStagedPlan& compiled) {
  std::string out;
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    const CompiledStage& stage = compiled.stages[s];
    out += "stage " + std::to_string(s) + ": ";
    if (stage.kind == StageKind::Exchange) {
      const CompiledExchange& exchange = stage.exchange;
      out += "exchange, " + plural(exchange.placements.size(), "transfer", "transfers") + " on " +
             plural(exchange.programs.programs.size(), "tile", "tiles") + ", horizon " +
             std::to_string(exchange.programs.horizon.value_or(0)) + " cycles (lower bound " +
             std::to_string(exchange.figures.lower_bound) + ")\n";
    } else {
      // Sums the combined words per tile, indexed by tile number. A tile is counted while its sum
      // is still zero, and the running maximum is taken after each addition. Steps of 4 words on
      // tile 3, 5 on tile 7 and 2 more on tile 3 give sums of 6 and 5, so the line reads "3 steps
      // on 2 tiles, at most 6 words on one tile".
      std::vector<std::uint64_t> words(T1472_TILE_COUNT, 0);
      std::uint64_t most = 0;
      std::size_t tiles = 0;
      for (const CombineStep& step : stage.combines) {
        // Keeps the index inside the vector; a step on a tile number beyond the table still counts
        // as a step but adds nothing to the tile figures.
        if (step.tile >= words.size()) continue;
        if (words[step.tile] == 0) ++tiles;
        most = std::max(most, words[step.tile] += step.words);
      }
      out += "combine, " + plural(stage.combines.size(), "step", "steps") + " on " +
             plural(tiles, "tile", "tiles") + ", at most " + plural(most, "word", "words") +
             " on one tile\n";
    }
  }
  return out;
}

std::string figures_line(const StagedFigures& f) {
  return plural(f.stages, "stage", "stages") + " (" + std::to_string(f.exchange_stages) +
         " exchange), horizons " + std::to_string(f.horizons) + " cycles, combine words " +
         std::to_string(f.combine_words) + ", cost " + std::to_string(f.cost) + " cycles\n";
}

// Prints the findings in report order and then a verdict. The verdict comes from report.holds()
// and not from the counts printed after it.
void print_staged_findings(const StagedReport& report, std::size_t stages, std::ostream& out,
                           bool color) {
  const Style style{color};
  for (const StagedFinding& finding : report.findings) {
    const bool error = finding.severity == Severity::Error;
    out << style.paint(std::string(severity_name(finding.severity)) + ":", error ? "1;31" : "1;33")
        << ' ' << finding.message << '\n';
  }
  out << style.heading((report.holds() ? std::string("the staged plan holds: ")
                                       : std::string("the staged plan does not hold: ")) +
                       plural(stages, "stage", "stages") + ", " +
                       plural(report.errors(), "error", "errors") + ", " +
                       plural(report.warnings(), "warning", "warnings"))
      << '\n';
}

}  // namespace

// Nothing is written to the output until the plan has compiled and its proof has held, so a
// refused plan leaves no partial result. Each earlier step returns through report_failure, and
// later steps rely on that: the compiled plan and the document are dereferenced without another
// test.
int run_compile_staged(const CompileCommandOptions& options, const std::string& text,
                       const Output& output) {
  const auto document = staged_from(options.input, text);
  if (!document) return report_failure(document.error(), output);
  if (document->compiled) {
    return report_failure(input_failure(input_name(options.input) +
                                        " is compiled already; check it with 'loomwire check'"),
                          output);
  }
  const CompileOptions compile_options{
      .scheduler = parse_scheduler(options.scheduler).value_or(Scheduler::Optimized),
      .improvement_budget = options.budget,
      .max_program_words = 0};
  const auto compiled = compile_staged(t1472(), document->plan, compile_options);
  if (!compiled) {
    return report_failure(Failure{to_string(compiled.error()), describe(compiled.error())}, output);
  }
  // The compiled plan must hold, and compute what the document expects.
  const StagedReport report = check_staged(t1472(), *compiled, document->expected, &document->plan);
  if (!report.holds()) {
    std::string findings;
    for (const StagedFinding& finding : report.findings) {
      // Only errors go into the failure text, one per indented line; warnings are left out.
      if (finding.severity == Severity::Error) findings += "\n  " + finding.message;
    }
    return report_failure(Failure{"Check", "the compiled staged plan fails its proof:" + findings},
                          output);
  }
  const std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    // The combined case must be tested first. With the plain JSON branch ahead of it, --summary
    // would have no effect on JSON output.
    if (output.json && options.summary) {
      std::string line =
          "{\"stages\":" + std::to_string(compiled->figures.stages) +
          ",\"exchange_stages\":" + std::to_string(compiled->figures.exchange_stages) +
          ",\"horizons\":" + std::to_string(compiled->figures.horizons) +
          ",\"combine_words\":" + std::to_string(compiled->figures.combine_words) +
          ",\"cost\":" + std::to_string(compiled->figures.cost) + "}\n";
      out << line;
    } else if (output.json) {
      write_compiled_staged(out, *compiled, &document->expected);
      out << '\n';
    } else {
      if (!options.summary) out << stage_lines(*compiled);
      out << figures_line(compiled->figures);
      out << "proof: holds ("
          << plural(document->expected.entries.size(), "expected entry", "expected entries")
          << ")\n";
    }
  });
  return failure ? report_failure(*failure, output) : STATUS_DONE;
}

int run_check_staged(const CheckOptions& options, const std::string& text, std::istream& in,
                     const Output& output) {
  const auto document = staged_from(options.input, text);
  if (!document) return report_failure(document.error(), output);
  if (!document->compiled) {
    return report_failure(input_failure(input_name(options.input) +
                                        " is not compiled; compile it with 'loomwire compile'"),
                          output);
  }
  // Declared outside the branch because the check below takes a pointer into it and may bind a
  // reference to its expected result. It stays empty when no transfers document was named.
  std::optional<StagedDocument> plan;
  if (!options.transfers.empty()) {
    const auto plan_text = read_input(options.transfers, in);
    if (!plan_text) return report_failure(plan_text.error(), output);
    auto read = staged_from(options.transfers, *plan_text);
    if (!read) return report_failure(read.error(), output);
    plan = *std::move(read);
  }
  // Works on a copy because the parsed document is const. The figures are computed again from the
  // stages, replacing whatever figures the document carried.
  CompiledStagedPlan compiled = document->programs;
  compiled.figures = staged_figures(compiled.stages, {});
  // The document's own expected result wins whenever it has entries, even if a transfers document
  // was given. With 3 entries of its own and 12 in the other, those 3 are checked; with none of
  // its own, the 12 are. With no transfers document the document's own result is used even when
  // empty.
  const FoldLayout& expected =
      !document->expected.entries.empty() || !plan ? document->expected : plan->expected;
  const StagedReport report =
      check_staged(t1472(), compiled, expected, plan ? &plan->plan : nullptr);
  const std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    if (output.json) {
      write_staged_report(out, report);
      out << '\n';
    } else {
      print_staged_findings(report, compiled.stages.size(), out, output.color);
    }
  });
  // A failed write is reported ahead of the verdict, so a plan that holds still does not return
  // STATUS_DONE if its report could not be written.
  if (failure) return report_failure(*failure, output);
  return report.holds() ? STATUS_DONE : STATUS_FAILED;
}

bool is_reduction(const std::string& kind) { return parse_reduction_kind(kind).has_value(); }

// Parses all the named choices first and then rejects them in a fixed order: tiles and kind,
// algorithm, --compile, and last --first and --gather. If several are wrong, only the first in
// that order is reported.
int run_reduction(const CollectiveOptions& options, const Output& output) {
  const auto range = tile_range(options.tiles);
  const auto kind = parse_reduction_kind(options.kind);
  const auto algorithm = parse_reduction_algorithm(options.algorithm);
  const auto first = parse_reduction_algorithm(options.first);
  const auto gather = parse_collective_algorithm(options.gather);
  if (!range || !kind) {
    return report_failure(input_failure("collective: the command line was not checked"), output);
  }
  if (!algorithm) {
    return report_failure(input_failure("--algorithm \"" + options.algorithm +
                                        "\": not an algorithm of " + options.kind),
                          output);
  }
  if (!options.compile.empty()) {
    // A reduction is several exchanges: its document (this command's output) compiles as a whole.
    return report_failure(
        input_failure("--compile: a reduction is a staged plan of several exchanges; compile the "
                      "document this command writes with `loomwire compile FILE --json`"),
        output);
  }
  if (!first || !gather) {
    return report_failure(
        input_failure(!first ? "--first \"" + options.first + "\": not a reduction algorithm"
                             : "--gather \"" + options.gather + "\": not an all-gather algorithm"),
        output);
  }
  ReductionRequest request;
  request.kind = *kind;
  // The range includes both ends, so 4 to 7 adds four tiles. The counter is wider than the 16-bit
  // tile number, so a range ending at 65535 would still finish; a 16-bit counter would wrap to 0
  // and loop for ever.
  for (std::uint32_t tile = range->first; tile <= range->second; ++tile) {
    request.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  request.words = options.words;
  request.source = options.source;
  request.destination = options.destination;
  request.scratch = options.scratch;
  request.scratch_bytes = options.scratch_bytes;
  request.root = options.root;
  request.arity = options.arity;
  request.algorithm = *algorithm;
  request.first = *first;
  request.gather = *gather;
  request.combine_cycles_per_word = options.combine_cycles;
  request.stage_cycles = options.stage_cycles;
  const auto reduction = plan_reduction(t1472(), request);
  if (!reduction) {
    // Rewrites a library parameter name as the command-line option. The first parameter.size()
    // characters of the message are replaced, which relies on the message opening with that name.
    // For scratch_bytes, 13 characters are dropped and "--scratch-bytes" is put before the rest.
    std::string message = describe(reduction.error());
    const std::string parameter(reduction.error().parameter);
    std::string option = parameter;
    for (char& c : option) {
      if (c == '_') c = '-';
    }
    return report_failure(
        Failure{to_string(reduction.error()), "--" + option + message.substr(parameter.size())},
        output);
  }
  const std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    // The document is written in the same form whether or not output.json is set.
    write_reduction(out, *reduction, *kind);
    out << '\n';
  });
  return failure ? report_failure(*failure, output) : STATUS_DONE;
}

}  // namespace loomwire::tool
