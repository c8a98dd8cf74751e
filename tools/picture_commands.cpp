/*
 * Registers the `timeline` command and turns a program-set document into an SVG picture, a trace
 * file or both. The option checks and the run share one range parser, so a window is tested while
 * the command line is parsed and again when the run builds it. The run converts the input, draws
 * the picture into a string and checks the trace window, and only then starts to write. A failure
 * at any step ends the run with the value of report_failure as its status.
 */
#include "picture_commands.hpp"

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <istream>
#include <memory>
#include <ostream>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "numbers.hpp"

namespace loomwire::tool {
namespace {

// A CLI11 check reports success with an empty string and an error with any other text, so this
// sentence serves both the option checks and the failures of run_timeline.
std::string range_problem(std::string_view option, std::string_view text, std::string_view what) {
  return std::string(option) + " \"" + std::string(text) + "\" is not a range A..B of " +
         std::string(what) + " with A <= B";
}

constexpr std::uint64_t LARGEST_TILE = 0xFFFF;
// With the top of the 64-bit range as the limit, number_range refuses cycles only for their form
// or their order.
constexpr std::uint64_t LARGEST_CYCLE = UINT64_MAX;

// The bottleneck tile a compiled exchange's figures name (`compile --json` writes them beside the
// programs), or nothing for a document without them.
std::optional<std::uint64_t> bottleneck_tile(const std::string& document) {
  // On-demand parsing reads this padded copy while the fields are looked up, so the copy and the
  // parser must outlive doc, root and figures.
  const simdjson::padded_string padded(document);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object figures;
  // The unordered lookup finds the key wherever it stands in the object, so figures may come
  // before or after the programs.
  if (root.find_field_unordered("figures").get_object().get(figures) != simdjson::SUCCESS)
    return std::nullopt;
  std::uint64_t tile = 0;
  if (figures.find_field_unordered("bottleneck_tile").get_uint64().get(tile) != simdjson::SUCCESS)
    return std::nullopt;
  return tile;
}

}  // namespace

std::optional<NumberRange> number_range(std::string_view text, std::uint64_t largest) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  // In "0..63" the dots are at index 1, so the parts are "0" and, two characters past the dots,
  // "63".
  const auto first = parse_number<std::uint64_t>(text.substr(0, dots));
  const auto last = parse_number<std::uint64_t>(text.substr(dots + 2));
  // The upper end alone is compared with `largest`, since the order test has already put the lower
  // end at or below it. 5..5 passes and keeps one value; 7..3 is refused.
  if (!first || !last || *first > *last || *last > largest) return std::nullopt;
  return NumberRange{*first, *last};
}

void add_timeline_command(CLI::App& app, CommandLine& line) {
  // CLI11 fills the options during parsing, after this function has returned. The callback's copy
  // of the pointer keeps them alive until then.
  auto timeline = std::make_shared<TimelineOptions>();
  TimelineOptions& options = *timeline;
  CLI::App* command = line.add_command(
      app, "timeline",
      "draw a program set (the --json output of p2p, multicast, a host command, compile or "
      "assemble) as an SVG",
      [timeline](std::istream& in, const Output& output) {
        return run_timeline(*timeline, in, output);
      });
  file_option(*command, "file", options.input,
              "program-set JSON (standard input when none is given or \"-\")");
  file_option(*command, "-o,--output", options.output_path,
              "write the SVG to FILE instead of standard output");
  command
      ->add_option("--tiles", options.tiles,
                   "keep only the tiles A..B, inclusive, in the picture and the trace (logical "
                   "numbers where the set has them)")
      ->type_name("A..B")
      ->check([](const std::string& text) {
        // The check only accepts or refuses: the option keeps its text, and run_timeline parses it
        // into the window.
        return number_range(text, LARGEST_TILE)
                   ? std::string()
                   : range_problem("--tiles", text, "tiles 0 to 65535");
      });
  command
      ->add_option("--cycles", options.cycles,
                   "keep only the cycles C..D, inclusive, in the picture and the trace; the axis "
                   "starts at C")
      ->type_name("C..D")
      ->check([](const std::string& text) {
        return number_range(text, LARGEST_CYCLE) ? std::string()
                                                 : range_problem("--cycles", text, "cycles");
      });
  command->add_flag("--overview", options.overview,
                    "draw the whole-die overview: tiles by time, each cell coloured by how its "
                    "tiles' cycles split into data, waiting and idle");
  // run_timeline takes the trace path, group and bucket from `output`, not from TimelineOptions.
  line.add_trace_option(*command);
  command->footer(
      "Example: loomwire multicast 0 274 1286 --count 3 --json | loomwire timeline -o mc.svg\n"
      "         (or at once: loomwire multicast 0 274 1286 --count 3 --svg mc.svg)\n"
      "         loomwire multicast 0 274 1286 --count 3 --json | loomwire timeline --trace "
      "mc.json\n"
      "         (the trace alone, for trace viewers; 1 cycle is shown as 1 microsecond)\n"
      "         loomwire pattern all-to-all --tiles 0..63 | loomwire compile - --json > a2a.json\n"
      "         loomwire timeline a2a.json --tiles 0..7 --cycles 0..2000 -o part.svg\n"
      "         loomwire timeline a2a.json --overview -o overview.svg\n"
      "         (the whole die at a glance: each cell's tile-cycles split into data, waiting\n"
      "         and idle; the figures' bottleneck tile marked)\n"
      "         loomwire timeline a2a.json --trace a2a.trace.json --trace-group 16 "
      "--trace-bucket 500\n"
      "         (--tiles and --cycles window the trace too; --trace-group and --trace-bucket\n"
      "         aggregate it to a size a browser trace viewer opens)");
}

int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output) {
  PictureWindow window;
  if (!options.tiles.empty()) {
    // Parsed here even though the option has a check, because a caller that fills TimelineOptions
    // itself does not pass through it.
    window.tiles = number_range(options.tiles, LARGEST_TILE);
    if (!window.tiles)
      return report_failure(input_failure(range_problem("--tiles", options.tiles, "tiles")),
                            output);
  }
  if (!options.cycles.empty()) {
    window.cycles = number_range(options.cycles, LARGEST_CYCLE);
    if (!window.cycles) {
      return report_failure(input_failure(range_problem("--cycles", options.cycles, "cycles")),
                            output);
    }
  }
  const std::expected<std::string, Failure> document = read_input(options.input, in);
  if (!document) return report_failure(document.error(), output);
  const std::expected<loomwire::ProgramSet, Failure> read =
      program_set_from(options.input, *document);
  if (!read) return report_failure(read.error(), output);
  const loomwire::ProgramSet& set = *read;

  // Everything is drawn, and the trace's window checked, before anything is written.
  const bool picture_wanted = !options.output_path.empty() || output.trace_path.empty();
  // Starts as an empty success, so that the error test below passes when only a trace was asked
  // for and nothing is drawn.
  PictureResult<std::string> svg = std::string();
  if (picture_wanted) {
    svg = options.overview
              ? draw_overview(set, window, {.bottleneck_tile = bottleneck_tile(*document)})
              : draw_timeline(set, window);
  }
  if (!svg) return report_failure(input_failure(svg.error().message), output);
  const TraceOptions trace{
      .window = window, .group = output.pictures.group, .bucket = output.pictures.bucket};
  if (!output.trace_path.empty()) {
    if (auto problem = trace_problem(set, trace))
      return report_failure(input_failure(problem->message), output);
  }

  // The trace goes first: if it cannot be written, no SVG goes out, but a failure to write the SVG
  // file comes after the trace is in place.
  if (!output.trace_path.empty()) {
    if (auto failure = write_trace_file(output.trace_path, set, {}, trace))
      return report_failure(*failure, output);
  }
  if (!picture_wanted) return STATUS_DONE;
  if (options.output_path.empty()) {
    output.out << *svg;
    return STATUS_DONE;
  }
  if (auto failure = write_text_file(options.output_path, *svg))
    return report_failure(*failure, output);
  return STATUS_DONE;
}

}  // namespace loomwire::tool
