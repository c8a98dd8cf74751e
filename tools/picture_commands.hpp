// The picture command: `timeline`, which draws a program set read from JSON (a timeline of some
// tiles, or an overview of the whole die). The pictures themselves are the library's.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "loomwire/exchange.hpp"
#include "loomwire/pictures.hpp"
#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

struct TimelineOptions {
  std::string input;        // a program-set JSON file; empty or "-" for `in`
  std::string output_path;  // where the SVG goes; empty for output.out
  // The braces let initializers that stop after the first two fields leave these at their
  // defaults without missing-initializer warnings.
  // NOLINTBEGIN(readability-redundant-member-init)
  std::string tiles{};   // "A..B": only these tiles (logical where labelled); empty: all
  std::string cycles{};  // "C..D": only these cycles; empty: all
  bool overview{false};  // the whole-die overview instead of the timeline
  // NOLINTEND(readability-redundant-member-init)
};

// "A..B" with A <= B, both fitting `largest`, as a range; nothing otherwise.
[[nodiscard]] std::optional<NumberRange> number_range(std::string_view text, std::uint64_t largest);

// Adds `timeline` and its options (the file, -o, --tiles, --cycles, --overview and --trace) to
// `app`.
void add_timeline_command(CLI::App& app, CommandLine& line);

// Reads a program set in the form --json prints and writes its timeline picture (or overview),
// and with output.trace_path its trace. The picture goes to standard output unless it has a file
// or only a trace was asked for. An unreadable or malformed input, a window that keeps no
// program or an unwritable output returns 1.
int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
