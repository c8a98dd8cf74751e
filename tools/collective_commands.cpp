// The `collective` command: the command line turned into a collective request, and the library's
// transfer list, expected layout and figures written as one JSON document.
#include "collective_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "compile_commands.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "staged_commands.hpp"

namespace loomwire::tool {
namespace {

// "RxC" with both numbers at least 1.
std::optional<std::pair<std::uint32_t, std::uint32_t>> grid_shape(std::string_view text) {
  // Splits at the first x, so "4x8" gives 4 rows and 8 columns, and the row count has to be
  // decimal. Empty text has no x and gives nothing, which run_collective relies on when --grid was
  // left out.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto rows = parse_number<std::uint32_t>(text.substr(0, x));
  const auto columns = parse_number<std::uint32_t>(text.substr(x + 1));
  if (!rows || !columns || *rows == 0 || *columns == 0) return std::nullopt;
  return std::pair{*rows, *columns};
}

// Built from the same two name tables as kind_names, so the help lists the kinds that the check
// accepts.
std::string kinds() {
  return names_in(enum_names(CollectiveKind{})) + ", " + names_in(enum_names(ReductionKind{}));
}

std::string algorithms() { return names_in(enum_names(CollectiveAlgorithm{})); }

// Every kind name the command takes: the collectives', then the reductions'.
std::vector<std::string> kind_names() {
  std::vector<std::string> out;
  for (const auto& row : enum_names(CollectiveKind{})) out.emplace_back(row.name);
  for (const auto& row : enum_names(ReductionKind{})) out.emplace_back(row.name);
  return out;
}

// The options that fill a field only some collectives read, with that field; and the options
// only the reductions read.
struct FieldOption {
  std::string_view option;
  // A bit in the mask that collective_fields_read returns.
  std::uint16_t field;
};
// Each name must equal the option's first long name with its dashes, as the parse callback records
// it; a row spelled differently would never match and its option would never be refused. Options
// in neither table, such as --words and --destination, are not refused by option_not_applying.
constexpr std::array<FieldOption, 9> FIELD_OPTIONS{{
    {"--root", collective_field::ROOT},
    {"--distance", collective_field::DISTANCE},
    {"--permutation", collective_field::PERMUTATION},
    {"--grid", collective_field::GRID},
    {"--neighbours", collective_field::NEIGHBOURS},
    {"--wrap", collective_field::EDGES},
    {"--arity", collective_field::ARITY},
    {"--scratch", collective_field::SCRATCH},
    {"--source", collective_field::SOURCE},
}};
// These have no bit in the field mask, so they are tested by name alone. --scratch-bytes belongs
// here while --scratch is a field of the collectives.
constexpr std::array<std::string_view, 5> REDUCTION_OPTIONS{
    "--scratch-bytes", "--first", "--gather", "--combine-cycles", "--stage-cycles"};

// Why one of the options given does not apply to this collective; nothing when all apply.
std::optional<std::string> option_not_applying(const CollectiveOptions& options,
                                               CollectiveKind kind, CollectiveAlgorithm algorithm) {
  // Asks whether the option was written on the command line, not whether its value differs from
  // the default. "--root 0" repeats the default and is still refused where the root is not read.
  const auto given = [&](std::string_view option) {
    return std::find(options.given.begin(), options.given.end(), option) != options.given.end();
  };
  // The mask depends on the algorithm as well as the kind, because a field such as the arity
  // matters only to some algorithms.
  const std::uint16_t read = collective_fields_read(kind, algorithm);
  // The first misfit in table order is reported, whatever the order on the command line.
  for (const FieldOption& row : FIELD_OPTIONS) {
    if (given(row.option) && (read & row.field) == 0) {
      return collective_field_refusal(kind, algorithm, row.field, row.option);
    }
  }
  // run_collective has already sent reductions elsewhere, so here any of these options is out of
  // place.
  for (const std::string_view option : REDUCTION_OPTIONS) {
    if (given(option)) {
      return std::string(option) + ": " + std::string(collective_kind_name(kind)) +
             " is not a reduction (" + names_in(enum_names(ReductionKind{}), ", ") + " read it)";
    }
  }
  return std::nullopt;
}

// The programs of the collective's list, as `compile --json` writes them, to `path`: auto's own
// when it compiled, otherwise compiled here; checked first, as `compile` checks its output.
std::optional<Failure> write_compiled(const Collective& collective, const std::string& path) {
  // Copied out of the const collective, so that it can be filled here when planning left no
  // compiled programs.
  std::optional<CompiledExchange> compiled = collective.compiled;
  if (!compiled) {
    auto made = compile_exchange(t1472(), collective.transfers, {.progress = tool_progress()});
    if (!made) return Failure{to_string(made.error()), describe(made.error())};
    compiled = std::move(*made);
  }
  // Passing the transfers makes the check compare the programs with the list they were compiled
  // from, beyond the programs themselves. The layout is left out of this check.
  const Result<CheckReport> checked = check_exchange_cancellable(
      t1472(), compiled->programs,
      {.transfers = collective.transfers, .layout = std::nullopt, .progress = tool_progress()});
  // This is a check that could not be completed; a check that ran and found errors is handled
  // below.
  if (!checked) return library_failure(checked.error());
  const CheckReport& check = *checked;
  if (!check.holds()) {
    std::string findings;
    for (const Finding& finding : check.findings) {
      // Warnings do not make the check fail, so they stay out of this message. When the check
      // holds, the findings are handed to the writer along with the programs.
      if (finding.severity == Severity::Error) findings += "\n  " + to_string(finding);
    }
    return Failure{"Check", "the compiled exchange fails its check:" + findings};
  }
  label_compiled_exchange(*compiled, collective.transfers.size());
  std::string text;
  // The document is built in memory first, so the path is touched only after both the check and
  // the formatting have succeeded.
  if (auto written =
          write_compiled_exchange(text, *compiled, check.findings, {.progress = tool_progress()});
      !written) {
    return library_failure(written.error());
  }
  text += '\n';
  return write_text_file(path, text);
}

}  // namespace

// Values that can be judged alone are checked while parsing. Rules that tie an option to the kind
// or the algorithm wait for run_collective, when all values are known.
void add_collective_command(CLI::App& app, CommandLine& line) {
  // The options bind to this object by reference. The action and the parse callback each hold a
  // copy of the pointer, which keeps it alive after this function returns.
  auto collective = std::make_shared<CollectiveOptions>();
  CollectiveOptions& options = *collective;
  CLI::App* command =
      line.add_command(app, "collective",
                       "write a collective (broadcast, gather, all-gather, ...) as a transfer list",
                       [collective](std::istream&, const Output& output) {
                         return run_collective(*collective, output);
                       });
  // The options given, so that one that does not apply to the collective is refused.
  command->parse_complete_callback([collective, command] {
    // Cleared first so that parsing again does not keep options from an earlier line.
    collective->given.clear();
    for (const CLI::Option* option : command->get_options()) {
      // An option left at its default has a count of 0 and is not recorded. The positional kind
      // has no long name, so it is passed over.
      if (option->count() > 0 && !option->get_lnames().empty()) {
        collective->given.push_back("--" + option->get_lnames().front());
      }
    }
  });
  // The name must come from one of the two tables, so run_collective meets either a reduction or a
  // collective it can parse.
  command->add_option("kind", options.kind, kinds())
      ->required()
      ->check(CLI::IsMember(kind_names()));
  // CLI11 takes an empty string from a check as success and any other text as the error message.
  command->add_option("--tiles", options.tiles, "logical tiles A..B, inclusive")
      ->type_name("A..B")
      ->capture_default_str()
      ->check([](const std::string& text) {
        return tile_range(text) ? std::string() : tile_range_problem(text);
      });
  // Here and below, the last argument is only what the help shows. When the option is left out,
  // the value is the one CollectiveOptions starts with, so the two have to be changed together.
  number(*command, "--words", options.words, "words per block", NumberKind::Number, "1");
  command->add_option("--algorithm", options.algorithm, algorithms())
      ->type_name("NAME")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // The check sees this option's text but not the kind, so names from both families pass.
        // The suggestion below is drawn from both for the same reason.
        if (parse_collective_algorithm(text) || parse_reduction_algorithm(text))
          return std::string();
        std::string message = "unknown algorithm \"" + text + "\"";
        std::vector<std::string_view> names;
        for (const auto& row : enum_names(CollectiveAlgorithm{})) names.push_back(row.name);
        for (const auto& row : enum_names(ReductionAlgorithm{})) names.push_back(row.name);
        if (const auto nearest = nearest_name(text, names)) {
          message += "; did you mean '" + std::string(*nearest) + "'?";
        }
        return message;
      });
  number(*command, "--root", options.root,
         "broadcast, scatter, gather: the root's index in the tiles (0 is A)", NumberKind::Number,
         "0");
  number(*command, "--distance", options.distance, "shift: tile i sends to tile i + K",
         NumberKind::Number, "1");
  // The delimiter splits one word into several numbers, appended in order. With "1,2,0" tile 0
  // sends to tile 1, tile 1 to tile 2 and tile 2 to tile 0.
  numbers(*command, "--permutation", options.permutation,
          "permutation: tile i sends to tile P[i] (indices in the tiles, comma-separated)")
      ->delimiter(',');
  // Kept as text after the check: run_collective parses it again and quotes it as typed when it
  // does not fit the tiles.
  command
      ->add_option("--grid", options.grid,
                   "transpose, halo: rows x columns, row-major over the tiles")
      ->type_name("RxC")
      ->check([](const std::string& text) {
        return grid_shape(text)
                   ? std::string()
                   : "--grid \"" + text + "\" is not ROWSxCOLUMNS with both at least 1";
      });
  number(*command, "--neighbours", options.neighbours, "halo: 4 (N, E, S, W) or 8 (and diagonals)",
         NumberKind::Number, "4");
  command->add_flag("--wrap", options.wrap, "halo: the grid's edges wrap around");
  number(*command, "--arity", options.arity, "k-ary: children per tree node, 2 to 64",
         NumberKind::Number, "4");
  number(*command, "--source", options.source, "byte address of the source buffers",
         NumberKind::Address, "0x0");
  // With the defaults shown, the source buffers have 0x40000 = 262144 bytes before the destination
  // begins, and the destination has 0x60000 = 393216 bytes before the scratch buffers.
  number(*command, "--destination", options.destination, "byte address of the destination buffers",
         NumberKind::Address, "0x40000");
  number(*command, "--scratch", options.scratch,
         "byte address of the buffers tree relays of scatter pass blocks on from",
         NumberKind::Address, "0xa0000");
  command
      ->add_option("--compile", options.compile,
                   "also write the compiled programs (as compile --json prints them) to FILE; "
                   "auto's own when it chose by compiling, so nothing compiles twice")
      ->type_name("FILE");
  number(*command, "--scratch-bytes", options.scratch_bytes,
         "reductions: the scratch bytes the plan may use (0: up to the end of tile memory)",
         NumberKind::Number, "0");
  // --first and --gather are taken as plain text without a check here, and reach run_reduction
  // with the rest of the options.
  command
      ->add_option("--first", options.first,
                   "all-reduce: the reduce-scatter or reduce algorithm of the first phase")
      ->type_name("NAME")
      ->capture_default_str();
  command->add_option("--gather", options.gather, "all-reduce: the all-gather's algorithm")
      ->type_name("NAME")
      ->capture_default_str();
  number(*command, "--combine-cycles", options.combine_cycles,
         "reductions: what the caller's combine costs per word, in cycles", NumberKind::Number,
         "1");
  number(*command, "--stage-cycles", options.stage_cycles,
         "reductions: what each stage boundary costs, in cycles", NumberKind::Number, "100");
  // This footer states no exit status of its own, so end_helps_with_exit_status adds the general
  // rule to it.
  command->footer(
      "Writes {\"transfers\", \"layout\", \"collective\": {\"kind\", \"algorithm\", "
      "\"lower_bound\", \"horizon\"}};\nauto compiles every algorithm that applies and keeps the "
      "shortest.\n"
      "Example: loomwire collective all-gather --tiles 0..63 > ag.json\n"
      "         loomwire compile ag.json --json > ag.programs.json\n"
      "         loomwire collective gather --tiles 0..63 --compile g.programs.json > g.json");
  line.add_json_flag(*command);
  line.add_result_option(*command);
}

int run_collective(const CollectiveOptions& options, const Output& output) {
  const CancellableWork work;
  // This branch must come first: what follows parses the kind and algorithm as those of a
  // collective, and a reduction has its own.
  if (is_reduction(options.kind)) return run_reduction(options, output);
  // The command line has checked the kind, tiles, algorithm and grid already.
  const auto range = tile_range(options.tiles);
  const auto kind = parse_collective_kind(options.kind);
  const auto algorithm = parse_collective_algorithm(options.algorithm);
  // The code below dereferences all three, so a caller that skipped the parsing checks gets a
  // failure here instead of undefined behaviour.
  if (!range || !kind || !algorithm) {
    return report_failure(input_failure("collective: the command line was not checked"), output);
  }
  // A misplaced option is a usage error with its own status, found before any planning or
  // compiling is spent on the request.
  if (const auto refused = option_not_applying(options, *kind, *algorithm)) {
    output.err << "error: " << *refused << "\nsee 'loomwire collective --help'\n";
    return STATUS_USAGE;
  }
  // Zero rows and columns stand for no grid until one is parsed below. Designated initialisers
  // must follow the order in which the struct declares its fields.
  CollectiveRequest request{.kind = *kind,
                            .tiles = {},
                            .words = options.words,
                            .source = options.source,
                            .destination = options.destination,
                            .scratch = options.scratch,
                            .root = options.root,
                            .distance = options.distance,
                            .permutation = options.permutation,
                            .rows = 0,
                            .columns = 0,
                            .neighbours = options.neighbours,
                            .edges = options.wrap ? GridEdges::Wrapped : GridEdges::Open,
                            .arity = options.arity,
                            .algorithm = *algorithm};
  // The range includes its last tile, so 0..63 gives 64 tiles. The counter is wider than a tile
  // number because a 16-bit one would wrap from 65535 to 0 and never pass a range that ends there.
  for (std::uint32_t tile = range->first; tile <= range->second; ++tile) {
    request.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  if (const auto grid = grid_shape(options.grid)) {
    request.rows = grid->first;
    request.columns = grid->second;
  }
  const auto collective =
      plan_collective(Topology::t1472(), request, {.progress = tool_progress()});
  if (!collective) {
    const CollectiveError& error = collective.error();
    std::string message = "--" + describe(error);
    // An error that carries a compile failure keeps its general message. Otherwise tiles 0..63
    // with --grid 4x8 end the message with "(64), not 32". The product is widened to 64 bits
    // before multiplying, since 65536x65536 is 4294967296 and would wrap to 0 in 32.
    if (error.parameter == "grid" && !error.compile) {
      // The grid as it was given, and its product in full: the error's value stops at 2^32 - 1.
      message = options.grid.empty()
                    ? "--grid RxC is needed: " + std::string(error.rule) + " (" +
                          std::to_string(request.tiles.size()) + ")"
                    : "--grid " + options.grid + ": " + std::string(error.rule) + " (" +
                          std::to_string(request.tiles.size()) + "), not " +
                          std::to_string(std::uint64_t{request.rows} * request.columns);
    }
    return report_failure(Failure{to_string(error), std::move(message)}, output);
  }
  // The compiled programs are written before the main result, so a failure here means nothing is
  // written as the result.
  if (!options.compile.empty()) {
    if (auto failure = write_compiled(*collective, options.compile)) {
      return report_failure(*failure, output);
    }
  }
  // Written as it is made: a whole-die all-gather's layout alone is about 190 MB of text.
  const std::optional<Failure> failure = write_result(output, [&](std::ostream& out) {
    // write passes on exactly the bytes of the piece, untouched by stream formatting such as a
    // field width.
    const DocumentSink sink = [&out](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    };
    // The callback returns nothing, so the stream's fail state is how it signals that the document
    // broke off. Returning at once also keeps the closing newline off an incomplete document.
    if (!write_collective(*collective, *kind, sink, {.progress = tool_progress()})) {
      out.setstate(std::ios::failbit);
      return;
    }
    out << '\n';
  });
  return failure ? report_failure(*failure, output) : STATUS_DONE;
}

}  // namespace loomwire::tool
