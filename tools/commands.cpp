#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>

#include "json_values.hpp"
#include "loomwire/loomwire.hpp"
#include "loomwire/result.hpp"
#include "program_set.hpp"
#include "render.hpp"
#include "timeline.hpp"

namespace loomwire::tool {
namespace {

const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

std::string tile_name(const TileProgram& program) {
  std::string name = program.logical ? "tile " + std::to_string(*program.logical) + " (physical " +
                                           std::to_string(program.physical) + ")"
                                     : "physical tile " + std::to_string(program.physical);
  return program.role + ": " + name;
}

void print_report(const ProgramSet& report, const Output& output) {
  if (output.json) {
    output.out << program_set_json(report).dump() << '\n';
    return;
  }
  const Style style{output.color};
  output.out << style.heading(report.title) << '\n';
  for (const TileProgram& program : report.programs) {
    output.out << '\n' << style.heading(tile_name(program)) << '\n';
    output.out << render_program(program.instructions, style);
  }
  for (const StoredWords& words : report.stored) {
    output.out << '\n'
               << style.heading(words.what + ": physical tile " + std::to_string(words.physical) +
                                " from " + hex_number(words.address))
               << '\n';
    output.out << render_stored_words(words.address, words.words, style);
  }
}

int print_error(const ExchangeError& error, const Output& output) {
  if (output.json) {
    output.out << Json{{"error", to_string(error)}}.dump() << '\n';
  } else {
    const Style style{output.color};
    output.err << style.paint("error: ", "1;31") << to_string(error) << '\n'
               << "  " << describe(error) << '\n';
  }
  return 1;
}

// A failure outside the library (a file that cannot be read or written, a malformed document).
int print_problem(const std::string& problem, const Output& output) {
  if (output.json) {
    output.out << Json{{"error", problem}}.dump() << '\n';
  } else {
    output.err << Style{output.color}.paint("error: ", "1;31") << problem << '\n';
  }
  return 1;
}

bool write_file(const std::string& path, const std::string& text, std::string& problem) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << text;
  if (file) file.close();
  if (file) return true;
  problem = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

std::optional<std::string> read_all(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

int finish(const Result<ProgramSet>& report, const Output& output) {
  if (!report) return print_error(report.error(), output);
  if (!output.svg_path.empty()) {
    std::string problem;
    if (!write_file(output.svg_path, render_timeline_svg(*report), problem))
      return print_problem(problem, output);
  }
  print_report(*report, output);
  return 0;
}

// The program of one tile holding one row, finished at `horizon`.
Result<std::vector<Word>> single_row_program(const PlanRow& row, std::uint32_t horizon) {
  PlanProgramBuilder builder;
  LOOMWIRE_RETURN_IF_ERROR(builder.append_scheduled_row(row));
  return std::move(builder).finish(horizon);
}

Result<std::uint32_t> common_horizon(std::span<const PlanRow> rows) {
  std::uint32_t horizon = 0;
  for (const PlanRow& row : rows) {
    LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t span, plan_event_cycles(row));
    horizon = std::max(horizon, span);
  }
  return horizon;
}

Result<ProgramSet> point_to_point_report(const PointToPointOptions& options) {
  const Topology& topology = t1472();
  LOOMWIRE_ASSIGN_OR_RETURN(
      const Plan plan,
      topology.point_to_point(options.sender_logical, options.receiver_logical, options.count));
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint16_t sender_physical,
                            topology.physical(options.sender_logical));
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint16_t receiver_physical,
                            topology.physical(options.receiver_logical));
  PlanRow sender = plan.sender;
  LOOMWIRE_ASSIGN_OR_RETURN(PlanRow receiver,
                            finalize_point_receiver(plan.receiver, sender_physical));
  if (options.send_address) {
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(sender, *options.send_address));
  }
  if (options.receive_address) {
    LOOMWIRE_RETURN_IF_ERROR(patch_receiver_address(receiver, *options.receive_address));
  }
  if (options.offset) {
    LOOMWIRE_RETURN_IF_ERROR(offset_plan(sender, *options.offset));
    LOOMWIRE_RETURN_IF_ERROR(offset_plan(receiver, *options.offset));
  }
  const PlanRow rows[] = {sender, receiver};
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t horizon, common_horizon(rows));
  LOOMWIRE_ASSIGN_OR_RETURN(std::vector<Word> sender_program, single_row_program(sender, horizon));
  LOOMWIRE_ASSIGN_OR_RETURN(std::vector<Word> receiver_program,
                            single_row_program(receiver, horizon));

  ProgramSet report;
  report.title = "point-to-point: " + std::to_string(options.count) + " words from tile " +
                 std::to_string(options.sender_logical) + " to tile " +
                 std::to_string(options.receiver_logical) + ", horizon " + std::to_string(horizon) +
                 " cycles";
  report.horizon = horizon;
  report.programs.push_back(
      {"sender", options.sender_logical, sender_physical, std::move(sender_program)});
  report.programs.push_back(
      {"receiver", options.receiver_logical, receiver_physical, std::move(receiver_program)});
  return report;
}

Result<ProgramSet> multicast_report(const MulticastOptions& options) {
  const Topology& topology = t1472();
  LOOMWIRE_ASSIGN_OR_RETURN(MulticastPlan plan,
                            topology.multicast(options.sender_logical, options.receiver_logical,
                                               options.count, options.schedule_offset));
  if (options.send_address) {
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, *options.send_address));
  }
  if (options.receive_address) {
    for (PlanRow& row : plan.receivers) {
      LOOMWIRE_RETURN_IF_ERROR(patch_receiver_address(row, *options.receive_address));
    }
  }
  std::vector<PlanRow> rows{plan.sender};
  rows.insert(rows.end(), plan.receivers.begin(), plan.receivers.end());
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t horizon, common_horizon(rows));

  ProgramSet report;
  report.title = "multicast: " + std::to_string(options.count) + " words from tile " +
                 std::to_string(options.sender_logical) + " to " +
                 std::to_string(options.receiver_logical.size()) + " tiles, horizon " +
                 std::to_string(horizon) + " cycles";
  report.horizon = horizon;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t logical = i == 0 ? options.sender_logical : options.receiver_logical[i - 1];
    LOOMWIRE_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(logical));
    LOOMWIRE_ASSIGN_OR_RETURN(std::vector<Word> program, single_row_program(rows[i], horizon));
    report.programs.push_back(
        {i == 0 ? "sender" : "receiver", logical, physical, std::move(program)});
  }
  return report;
}

Result<ProgramSet> host_transfer_report(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  LOOMWIRE_ASSIGN_OR_RETURN(
      const TileToHostProgram target,
      to_tile ? assemble_host_to_tile_target_program(options.physical_tile, options.tile_address,
                                                     options.host_offset, options.bytes,
                                                     options.packet_address)
              : assemble_tile_to_host_target_program(
                    options.physical_tile, options.tile_address, options.host_offset, options.bytes,
                    options.packet_address, options.command_address));
  LOOMWIRE_ASSIGN_OR_RETURN(const HostHierarchy hierarchy, host_hierarchy(options.physical_tile));
  LOOMWIRE_ASSIGN_OR_RETURN(
      const TileToHostProgram request,
      assemble_host_xreq_program(options.physical_tile, options.xreq_packet_address));

  ProgramSet report;
  report.title =
      std::string(to_tile ? "host to tile: " : "tile to host: ") + std::to_string(options.bytes) +
      " bytes between tile address " + hex_number(options.tile_address) + " of physical tile " +
      std::to_string(options.physical_tile) + " and host offset " + hex_number(options.host_offset);
  if (options.combined) {
    LOOMWIRE_ASSIGN_OR_RETURN(
        std::vector<Word> combined,
        wrap_combined_host_operation(options.physical_tile, target.instructions,
                                     options.xreq_packet_address));
    report.programs.push_back({"target issuing its own exchange request", std::nullopt,
                               options.physical_tile, std::move(combined)});
    report.stored.push_back({"exchange-request packet", options.physical_tile,
                             options.xreq_packet_address, request.packet_words});
  } else {
    LOOMWIRE_ASSIGN_OR_RETURN(
        std::vector<Word> xreq,
        wrap_host_xreq_operation(hierarchy.xreq_physical_tile, request.instructions));
    LOOMWIRE_ASSIGN_OR_RETURN(
        std::vector<Word> wrapped,
        wrap_host_target_operation(options.physical_tile, target.instructions));
    report.programs.push_back(
        {"exchange request", std::nullopt, hierarchy.xreq_physical_tile, std::move(xreq)});
    report.programs.push_back({"target", std::nullopt, options.physical_tile, std::move(wrapped)});
    report.stored.push_back({"exchange-request packet", hierarchy.xreq_physical_tile,
                             options.xreq_packet_address, request.packet_words});
  }
  report.stored.push_back(
      {"packet words", options.physical_tile, options.packet_address, target.packet_words});
  return report;
}

Result<ProgramSet> command_read_report(const CommandReadOptions& options) {
  LOOMWIRE_ASSIGN_OR_RETURN(
      TileToHostProgram program,
      assemble_host_command_read_program(options.packet_address, options.destination_address,
                                         options.host_offset));
  ProgramSet report;
  report.title = "command read: one word from host offset " + hex_number(options.host_offset) +
                 " to tile address " + hex_number(options.destination_address);
  report.programs.push_back({"command reader", std::nullopt, 0, std::move(program.instructions)});
  report.stored.push_back({"packet words", 0, options.packet_address, program.packet_words});
  return report;
}

}  // namespace

int run_point_to_point(const PointToPointOptions& options, const Output& output) {
  return finish(point_to_point_report(options), output);
}

int run_multicast(const MulticastOptions& options, const Output& output) {
  return finish(multicast_report(options), output);
}

int run_host_transfer(const HostTransferOptions& options, const Output& output) {
  return finish(host_transfer_report(options), output);
}

int run_command_read(const CommandReadOptions& options, const Output& output) {
  return finish(command_read_report(options), output);
}

int run_decode(const std::vector<Word>& words, const Output& output) {
  if (output.json) {
    Json out = Json::array();
    for (const Word word : words) {
      const DecodedInstruction decoded = decode(word);
      out.push_back(
          Json{{"word", word}, {"advance", instruction_advance(word)}, {"text", format(decoded)}});
    }
    output.out << out.dump() << '\n';
    return 0;
  }
  const Style style{output.color};
  for (const Word word : words) {
    output.out << hex_word(word) << "  " << render_instruction(word, style) << '\n';
  }
  return 0;
}

int run_topology(const std::vector<std::uint16_t>& logical_tiles, const Output& output) {
  const Topology& topology = t1472();
  std::vector<std::uint16_t> tiles = logical_tiles;
  if (tiles.empty()) {
    for (std::size_t i = 0; i < topology.tile_count(); ++i)
      tiles.push_back(static_cast<std::uint16_t>(i));
  }
  struct Line {
    std::uint16_t logical, physical;
  };
  std::vector<Line> lines;
  for (const std::uint16_t logical : tiles) {
    const Result<std::uint16_t> physical = topology.physical(logical);
    if (!physical) return print_error(physical.error(), output);
    lines.push_back({logical, *physical});
  }
  if (output.json) {
    Json out = Json::array();
    for (const Line& line : lines) {
      out.push_back(Json{{"logical", line.logical},
                         {"physical", line.physical},
                         {"row", physical_row(line.physical)},
                         {"column", physical_column(line.physical)},
                         {"lane", physical_lane(line.physical)}});
    }
    output.out << out.dump() << '\n';
    return 0;
  }
  for (const Line& line : lines) {
    output.out << "logical " << line.logical << ": physical " << line.physical << " ("
               << hex_number(line.physical) << "), row " << physical_row(line.physical)
               << ", column " << physical_column(line.physical) << ", lane "
               << physical_lane(line.physical) << '\n';
  }
  return 0;
}

int run_route(const RouteOptions& options, const Output& output) {
  std::uint32_t source = options.source;
  std::uint32_t destination = options.destination;
  if (options.logical) {
    const Topology& topology = t1472();
    // The caller keeps logical tiles within 16 bits.
    const auto logical = [](std::uint32_t tile) { return static_cast<std::uint16_t>(tile); };
    const Result<std::uint16_t> s = topology.physical(logical(source));
    if (!s) return print_error(s.error(), output);
    const Result<std::uint16_t> d = topology.physical(logical(destination));
    if (!d) return print_error(d.error(), output);
    source = *s;
    destination = *d;
  }
  const std::int32_t displacement = route_displacement(source, destination);
  const std::uint32_t route = direction(source, destination);
  const std::int32_t mux = time_to_mux(source, destination);
  if (output.json) {
    output.out << Json{{"source", source},
                       {"destination", destination},
                       {"route_displacement", displacement},
                       {"direction", route},
                       {"time_to_mux", mux}}
                      .dump()
               << '\n';
    return 0;
  }
  output.out << "route from physical tile " << source << " to physical tile " << destination
             << ":\n  displacement " << displacement << "\n  direction " << route
             << "\n  time to mux " << mux << " cycles\n";
  return 0;
}

int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output) {
  const bool from_stdin = options.input.empty() || options.input == "-";
  const std::string source = from_stdin ? "standard input" : options.input;
  std::optional<std::string> text;
  if (from_stdin) {
    text = read_all(in);
  } else {
    std::error_code ignored;
    if (std::filesystem::is_directory(options.input, ignored))
      return print_problem("cannot read " + source + ": it is a directory", output);
    std::ifstream file(options.input, std::ios::binary);
    if (!file) return print_problem("cannot read " + source + ": " + std::strerror(errno), output);
    text = read_all(file);
  }
  if (!text) return print_problem("cannot read " + source, output);

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // Without the library's "[json.exception.parse_error.101] " prefix.
    const std::string_view what = e.what();
    const std::size_t prefix = what.find("] ");
    return print_problem(
        source + " is not JSON: " +
            std::string(prefix == std::string_view::npos ? what : what.substr(prefix + 2)),
        output);
  }
  std::string problem;
  const std::optional<ProgramSet> set = program_set_from_json(document, problem);
  if (!set) return print_problem(source + " is not a program set: " + problem, output);

  const std::string svg = render_timeline_svg(*set);
  if (options.output_path.empty()) {
    output.out << svg;
    return 0;
  }
  if (!write_file(options.output_path, svg, problem)) return print_problem(problem, output);
  return 0;
}

}  // namespace loomwire::tool
