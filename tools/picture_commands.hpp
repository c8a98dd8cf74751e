// The picture commands: `timeline`, which draws a program set read from JSON, and the --svg and
// --trace files that every command printing programs can write beside its output.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "outcome.hpp"
#include "program_set.hpp"

namespace loomwire::tool {

// Writes the files `output` asks for: the --svg picture and the --trace trace of `set`. A file
// that cannot be written is an Output failure naming it.
[[nodiscard]] std::optional<Failure> write_picture_files(const ProgramSet& set,
                                                         const Output& output);

struct TimelineOptions {
  std::string input;        // a program-set JSON file; empty or "-" for `in`
  std::string output_path;  // where the SVG goes; empty for output.out
};
// Reads a program set in the form --json prints and writes its timeline picture, and with
// output.trace_path its trace. The picture goes to standard output unless it has a file or only
// a trace was asked for. An unreadable or malformed input or an unwritable output returns 1.
int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
