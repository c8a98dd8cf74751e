#include "picture_commands.hpp"

#include <expected>
#include <istream>
#include <ostream>

#include "commands.hpp"
#include "timeline.hpp"
#include "trace.hpp"

namespace loomwire::tool {

std::optional<Failure> write_picture_files(const ProgramSet& set, const Output& output) {
  if (!output.svg_path.empty()) {
    if (auto failure = write_text_file(output.svg_path, render_timeline_svg(set))) return failure;
  }
  if (!output.trace_path.empty()) {
    if (auto failure = write_text_file(output.trace_path, trace_json(set).dump() + '\n'))
      return failure;
  }
  return std::nullopt;
}

int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output) {
  const std::expected<ProgramSet, Failure> set = read_program_set_input(options.input, in);
  if (!set) return report_failure(set.error(), output);

  if (!output.trace_path.empty()) {
    if (auto failure = write_text_file(output.trace_path, trace_json(*set).dump() + '\n'))
      return report_failure(*failure, output);
  }
  const bool picture_wanted = !options.output_path.empty() || output.trace_path.empty();
  if (!picture_wanted) return STATUS_DONE;
  const std::string svg = render_timeline_svg(*set);
  if (options.output_path.empty()) {
    output.out << svg;
    return STATUS_DONE;
  }
  if (auto failure = write_text_file(options.output_path, svg))
    return report_failure(*failure, output);
  return STATUS_DONE;
}

}  // namespace loomwire::tool
