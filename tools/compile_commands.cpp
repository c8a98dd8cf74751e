/*
 * Implements `compile` and `pattern`, which meet in the transfer list: the second writes the JSON
 * that the first reads. run_compile reads the document once, hands a staged one to its own
 * command, and compiles a plain list directly or through a cache directory. Both routes end in
 * print_compiled_exchange, which checks the programs before labelling them, writing pictures and
 * printing. run_pattern validates its options in turn, builds the list in memory and writes it.
 * add_compile_commands ties the options to these functions, which run after parsing.
 */
#include "compile_commands.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "exchange_cache_dir.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "render.hpp"
#include "staged_commands.hpp"

namespace loomwire::tool {
namespace {

// The compiler's error: its debug form, and the library's sentence naming the place in the
// transfer list at fault and the rule it breaks.
Failure compile_failure(const CompileError& error, std::span<const Transfer> transfers) {
  return Failure{to_string(error), explain(t1472(), error, transfers)};
}

// The figures as lines for people: the title line, then what forces the bound.
std::string summary_text(const CompiledExchange& compiled) {
  // The title is the one label_compiled_exchange sets, so that must run first, as it does in
  // print_compiled_exchange.
  const ExchangeFigures& f = compiled.figures;
  std::string out = compiled.programs.title + "\n";
  out += f.optimal
             ? "horizon: optimal (meets the lower bound)\n"
             : "horizon: " + std::to_string(compiled.programs.horizon.value_or(0) - f.lower_bound) +
                   " cycles above the lower bound\n";
  // The share is rounded once to tenths of a percent and then split into whole and tenth, so the
  // two parts always agree. A share of 0.8346 rounds to 835 and prints "83.5%"; 0.9996 rounds to
  // 1000 and prints "100.0%", where rounding the parts separately could lose the carry.
  out += "bottleneck: tile " + std::to_string(f.bottleneck_tile) + ", busy " +
         std::to_string(static_cast<int>(std::lround(f.bottleneck_busy * 1000.0)) / 10) + "." +
         std::to_string(static_cast<int>(std::lround(f.bottleneck_busy * 1000.0)) % 10) +
         "% of the horizon\n";
  if (!f.binding_chain.empty()) {
    out += "binding after chain:";
    for (const std::uint32_t t : f.binding_chain) out += " " + std::to_string(t);
    out += "\n";
  }
  out += "largest program: tile " + std::to_string(f.largest_program_tile) + ", " +
         std::to_string(f.largest_program_words) + " words\n";
  return out;
}

// `value` with three decimals ("1.630").
std::string fixed3(double value) {
  // snprintf returns the length it wanted to write, not what fitted. A value of 1e40 wants 45
  // characters while the buffer holds 31 and the terminator, so the length is capped to keep the
  // string inside the buffer. A negative return, an encoding error, gives an empty string.
  char text[32];
  const int written = std::snprintf(text, sizeof text, "%.3f", value);
  if (written <= 0) return {};
  return {text, std::min(static_cast<std::size_t>(written), sizeof text - 1)};
}

// compile through a cache directory: a hit whose programs do not hold their check (an entry
// that rebinds but is wrong, which its checksum and the rebind's proofs should make impossible)
// is compiled again, so the cache never changes what is printed.
int compile_with_cache(const CompileCommandOptions& options, std::span<const Transfer> transfers,
                       const CompileOptions& compile_options, const Output& output) {
  // Converts MiB to bytes in 64 bits. The command line allows at most 2^30 MiB, which makes 2^50
  // bytes and cannot overflow; a wider option range must keep this product in bounds.
  const ExchangeCacheDir cache(options.cache, options.cache_limit_mib * (std::uint64_t{1} << 20));
  CacheUse use;
  auto compiled = cache.compile(t1472(), transfers, compile_options, use);
  // A fresh compile is not checked here because print_compiled_exchange checks whatever it is
  // given. A hit is checked early, while there is still the choice of compiling again instead of
  // failing the command.
  if (compiled && use.hit && !check_exchange(t1472(), compiled->programs, transfers).holds()) {
    use.problems.emplace_back("cache: the kept entry for this list does not hold; compiled again");
    // Cleared before cache_line is built, so the line does not report a hit for programs that were
    // compiled. The new compile bypasses the cache object, so the rejected entry cannot come back.
    use.hit = false;
    compiled = compile_exchange(t1472(), transfers, compile_options);
  }
  const Style style{output.color};
  // Cache messages go to output.err, so the printed result is the same with or without a cache.
  // They are written before the compile error is looked at and therefore appear for a list that
  // fails too.
  for (const std::string& problem : use.problems) {
    output.err << style.paint("warning: ", "1;33") << problem << '\n';
  }
  output.err << cache_line(use, options.cache) << '\n';
  if (!compiled) return report_failure(compile_failure(compiled.error(), transfers), output);
  return print_compiled_exchange(*std::move(compiled), transfers, options.summary, output);
}

}  // namespace

// Replaces the title and every program's role. Tiles are counted by programs in the set, not by
// the tiles the list names. One transfer between two tiles could read "exchange: 1 transfer on 2
// tiles, horizon 120 cycles, lower bound 120 (ratio 1.000), 40 words (largest program 25)".
void label_compiled_exchange(CompiledExchange& compiled, std::size_t transfers) {
  const ExchangeFigures& figures = compiled.figures;
  const std::size_t tiles = compiled.programs.programs.size();
  compiled.programs.title =
      "exchange: " + std::to_string(transfers) +
      (transfers == 1 ? " transfer on " : " transfers on ") + std::to_string(tiles) +
      (tiles == 1 ? " tile, horizon " : " tiles, horizon ") +
      std::to_string(compiled.programs.horizon.value_or(0)) + " cycles, lower bound " +
      std::to_string(figures.lower_bound) + " (ratio " + fixed3(figures.ratio) + "), " +
      std::to_string(figures.total_words) + " words (largest program " +
      std::to_string(figures.largest_program_words) + ")";
  for (TileProgram& program : compiled.programs.programs) program.role = ROLE_EXCHANGE;
}

// Compile

int run_compile(const CompileCommandOptions& options, std::istream& in, const Output& output) {
  // Declared first so that it lives until the function returns, covering the reading, compiling
  // and printing below.
  const CancellableWork work;
  const std::expected<std::string, Failure> document = read_input(options.input, in);
  if (!document) return report_failure(document.error(), output);
  // Decided on the text, before the strict list parser sees it, since that parser is for plain
  // transfer lists. The document is passed on because standard input has already been used up.
  if (is_staged_document(*document)) return run_compile_staged(options, *document, output);
  const std::expected<std::vector<Transfer>, Failure> transfers =
      transfer_list_from(options.input, *document);
  if (!transfers) return report_failure(transfers.error(), output);

  // --scheduler accepts names from the scheduler table alone, so the fallback to Optimized matters
  // for options filled in by other means.
  const CompileOptions compile_options{
      .scheduler = parse_scheduler(options.scheduler).value_or(Scheduler::Optimized),
      .improvement_budget = options.budget,
      .max_program_words = 0,
      .progress = tool_progress()};
  if (!options.cache.empty())
    return compile_with_cache(options, *transfers, compile_options, output);
  auto compiled = compile_exchange(t1472(), *transfers, compile_options);
  if (!compiled) return report_failure(compile_failure(compiled.error(), *transfers), output);
  return print_compiled_exchange(*std::move(compiled), *transfers, options.summary, output);
}

// Takes the set by value because it is relabelled here. The order matters: check, label, pictures,
// then the result, so programs that fail their check leave no file and no output behind, and the
// title is in place before anything shows it.
int print_compiled_exchange(CompiledExchange compiled, std::span<const Transfer> transfers,
                            bool summary, const Output& output) {
  // The compiler's own output must hold; a finding here is a fault in the compiler.
  const Result<CheckReport> checked = check_exchange_cancellable(
      t1472(), compiled.programs,
      {.transfers = transfers, .layout = std::nullopt, .progress = tool_progress()});
  // A check that could not be completed is a different failure from one that completed and found
  // errors, which is handled next.
  if (!checked) return report_failure(library_failure(checked.error()), output);
  const CheckReport& check = *checked;
  if (!check.holds()) {
    std::string findings;
    // Gathers errors alone, each on its own indented line. Warnings do not make the check fail and
    // are shown further down.
    for (const Finding& finding : check.findings) {
      if (finding.severity == Severity::Error) findings += "\n  " + to_string(finding);
    }
    return report_failure(Failure{"Check", "the compiled exchange fails its check:" + findings},
                          output);
  }
  label_compiled_exchange(compiled, transfers.size());

  // With --json the warnings are left out of this text and passed to write_compiled_exchange,
  // which puts them in the document.
  if (!output.json) {
    for (const Finding& finding : check.findings) {
      output.err << Style{output.color}.paint("warning: ", "1;33") << to_string(finding) << '\n';
    }
  }
  // The pictures first, each trace slice naming its transfer; then the summary or the programs.
  if (auto failure =
          write_picture_files(compiled.programs, output, {transfers, compiled.placements}))
    return report_failure(*failure, output);
  if (summary) {
    std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
      if (!output.json) {
        out << summary_text(compiled);
        return;
      }
      // Built as one string and written in one go, giving {"horizon":120,"figures":...}. The
      // newline is added here because this path does not go through print_program_set, which adds
      // its own.
      std::string text = "{\"horizon\":";
      append_json_number(text, std::uint64_t{compiled.programs.horizon.value_or(0)});
      text += ",\"figures\":";
      write_figures(text, compiled.figures);
      text += "}\n";
      out << text;
    });
    return failure ? report_failure(*failure, output) : STATUS_DONE;
  }
  // The checker's warnings (the compiled set holds, so there are no errors), in JSON as in text.
  Output printed = output;
  // The pictures are already written. print_program_set would write them again, without the
  // transfers and placements, and so replace the trace with one whose slices are unnamed.
  printed.svg_path.clear();
  printed.trace_path.clear();
  return print_program_set(compiled.programs, printed, [&](std::ostream& out) {
    // A ResultWriter returns nothing, so a failed write is signalled through the stream's state.
    // This callback runs for --json; the text form comes from the set itself.
    if (!write_compiled_exchange(out, compiled, check.findings, {.progress = tool_progress()})) {
      out.setstate(std::ios::failbit);
    }
  });
}

// Pattern

// The most transfers `pattern random` writes. One transfer of one receiver is at most 106 bytes of
// text (four-digit tiles and words, ten-digit addresses, its comma), so ten million of them stay
// within MAX_DOCUMENT_BYTES and the list can be read back; the list is made whole in memory
// before it is written, so this bounds that too.
constexpr std::uint32_t MAX_RANDOM_TRANSFERS = 10'000'000;
// Stops the build if either constant changes so that the two no longer fit: 10,000,000 * 106 + 32
// is 1,060,000,032 bytes.
static_assert(std::uint64_t{MAX_RANDOM_TRANSFERS} * 106 + 32 <= MAX_DOCUMENT_BYTES);

// Splits at the first ".." and parses both sides: "0..15" gives {0, 15} and "5..5" a single tile.
// Text without dots, a side that is not a number, a reversed range such as "7..3" and a last tile
// beyond the chip give nullopt. Since first <= last, testing the last tile against the count
// covers both.
std::optional<std::pair<std::uint16_t, std::uint16_t>> tile_range(std::string_view text) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const auto first = parse_number<std::uint16_t>(text.substr(0, dots));
  const auto last = parse_number<std::uint16_t>(text.substr(dots + 2));
  if (!first || !last || *first > *last || *last >= T1472_TILE_COUNT) return std::nullopt;
  return std::pair{*first, *last};
}

// Shared by the option's validator and run_pattern so that both say the same. The 1471 is written
// out and must follow T1472_TILE_COUNT.
std::string tile_range_problem(std::string_view text) {
  return "\"" + std::string(text) + "\" is not a range A..B of logical tiles with A <= B <= 1471";
}

// Options are judged in a fixed order (tiles, words, kind, transfers), and the first problem is
// the one reported. The range is parsed again although the command line has validated it, because
// its two numbers are needed here.
int run_pattern(const PatternOptions& options, const Output& output) {
  const auto range = tile_range(options.tiles);
  if (!range)
    return report_failure(input_failure("--tiles " + tile_range_problem(options.tiles)), output);
  if (const Result<void> valid = validate_count(options.words); !valid) {
    return report_failure(input_failure("--words " + std::to_string(options.words) + ": " +
                                        to_string(valid.error()) + ", " + describe(valid.error())),
                          output);
  }
  const std::optional<PatternKind> kind = parse_pattern_kind(options.kind);
  if (!kind) {
    return report_failure(
        input_failure("unknown pattern \"" + echo_token(options.kind) +
                      "\"; use all-to-all, shift, transpose, broadcast, gather or random"),
        output);
  }
  // Tested before make_pattern, which builds the list in memory. Other kinds skip the test, so
  // --transfers cannot make them fail here.
  if (*kind == PatternKind::Random && options.transfers > MAX_RANDOM_TRANSFERS) {
    return report_failure(
        input_failure("--transfers " + std::to_string(options.transfers) +
                      ": a random pattern writes at most " + std::to_string(MAX_RANDOM_TRANSFERS) +
                      " transfers, so that its document stays within the document limit of " +
                      std::to_string(MAX_DOCUMENT_BYTES) + " bytes"),
        output);
  }
  const auto transfers = make_pattern(t1472(), PatternRequest{.kind = *kind,
                                                              .first = range->first,
                                                              .last = range->second,
                                                              .words = options.words,
                                                              .transfers = options.transfers,
                                                              .seed = options.seed});
  if (transfers) {
    std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
      write_transfer_list(out, *transfers);
      out << '\n';
    });
    return failure ? report_failure(*failure, output) : STATUS_DONE;
  }
  std::string problem;
  const PatternError& error = transfers.error();
  // Rewords the library's error in terms of the options. What error.value means depends on the
  // kind: a word count for Words, a tile for Memory. There is no default, so a new kind needs its
  // own case or the sentence stays empty.
  switch (error.kind) {
    case PatternErrorKind::Tiles:
      problem = "--tiles " + tile_range_problem(options.tiles);
      break;
    case PatternErrorKind::Words: {
      const ExchangeError count = ExchangeError::count(error.value);
      problem = "--words " + std::to_string(error.value) + ": " + to_string(count) + ", " +
                describe(count);
      break;
    }
    case PatternErrorKind::Empty:
      problem = "the " + options.kind + " pattern on tiles " + options.tiles + " has no transfer";
      break;
    case PatternErrorKind::Memory:
      problem = "the receive buffers of tile " + std::to_string(error.value) +
                " run past the end of tile memory; use fewer words or tiles";
      break;
  }
  return report_failure(input_failure(problem), output);
}

// Parsing happens after this function has returned: CLI11 then writes into the option variables
// and the callback reads them. They therefore live in shared pointers that the callbacks capture
// by value; capturing a local by reference would dangle.
void add_compile_commands(CLI::App& app, CommandLine& line) {
  auto compile = std::make_shared<CompileCommandOptions>();
  CLI::App* compile_command =
      line.add_command(app, "compile", "compile a transfer list into one checked program per tile",
                       [compile](std::istream& in, const Output& output) {
                         return run_compile(*compile, in, output);
                       });
  file_option(*compile_command, "file", compile->input,
              "transfer-list JSON (standard input when none is given or \"-\")");
  compile_command->footer(
      "Example: loomwire pattern all-to-all --tiles 0..15 | loomwire compile - --svg a2a.svg\n"
      "         loomwire compile a2a_list.json --trace part.json --tiles 0..63 --cycles 0..5000\n"
      "         (the trace of a window: only its tiles and cycles, and the flows inside it)\n"
      "         loomwire compile a2a_list.json --trace die.json --trace-group 16 "
      "--trace-bucket 500\n"
      "         (the whole die aggregated: 16 tiles per track, 500-cycle buckets)");
  compile_command->add_flag("--summary", compile->summary,
                            "print the figures (horizon, bound, bottleneck) without the programs");
  std::vector<std::string> schedulers;
  // The accepted names and the help text come from the same table, so a scheduler added there
  // appears in both.
  for (const EnumName<Scheduler>& row : enum_names(Scheduler{})) schedulers.emplace_back(row.name);
  compile_command
      ->add_option("--scheduler", compile->scheduler, names_in(enum_names(Scheduler{}), " or "))
      ->check(CLI::IsMember(schedulers));
  compile_command->add_option("--budget", compile->budget,
                              "transfer re-placements the optimized scheduler may spend");
  compile_command
      ->add_option("--cache", compile->cache,
                   "a directory of compiled exchanges: a list whose shape is kept "
                   "there is rebound, not compiled; others are compiled and kept")
      ->type_name("DIR");
  // The lower limit rules out a cache of size zero; the upper one keeps the conversion to bytes in
  // compile_with_cache within 64 bits.
  compile_command
      ->add_option("--cache-limit", compile->cache_limit_mib,
                   "the cache directory's size limit in MiB; the least recently used "
                   "entries are removed past it")
      ->type_name("MIB")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 30));
  line.add_json_flag(*compile_command);
  line.add_result_option(*compile_command);
  line.add_svg_option(*compile_command);
  line.add_trace_option(*compile_command);
  line.add_picture_window_options(*compile_command);

  auto pattern = std::make_shared<PatternOptions>();
  CLI::App* pattern_command = line.add_command(
      app, "pattern", "write the transfer list of a standard exchange as JSON",
      [pattern](std::istream&, const Output& output) { return run_pattern(*pattern, output); });
  pattern_command
      ->add_option("kind", pattern->kind,
                   "all-to-all, shift, transpose, broadcast, gather or random")
      ->required();
  pattern_command->add_option("--tiles", pattern->tiles, "logical tiles A..B, inclusive")
      ->type_name("A..B")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // CLI11 takes an empty string as acceptance and any other as the error to show, so a bad
        // range is refused during parsing, before run_pattern is called.
        return tile_range(text) ? std::string() : tile_range_problem(text);
      });
  number(*pattern_command, "--words", pattern->words, "words per transfer, 1 to 4148",
         NumberKind::Number, "16");
  number(*pattern_command, "--transfers", pattern->transfers, "transfers of the random pattern",
         NumberKind::Number, "1000");
  number(*pattern_command, "--seed", pattern->seed, "seed of the random pattern",
         NumberKind::Number, "1");
  pattern_command->footer(
      "Example: loomwire pattern random --tiles 0..63 --transfers 500 --seed 7");
  line.add_json_flag(*pattern_command);  // the output is JSON either way; errors follow the flag
  line.add_result_option(*pattern_command);
}

}  // namespace loomwire::tool
