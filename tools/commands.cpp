#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "exchange_json.hpp"
#include "explain.hpp"
#include "json_values.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "picture_commands.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

template <class T>
using Served = std::expected<T, Failure>;

const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// One tile's program as the plan and host commands show it.
loomwire::TileProgram tile_program(std::string_view role, std::string description,
                                   std::optional<std::uint16_t> logical, std::uint16_t physical,
                                   std::vector<Word> words) {
  return loomwire::TileProgram{.physical = physical,
                               .logical = logical,
                               .words = std::move(words),
                               .role = std::string(role),
                               .description = std::move(description)};
}

// The set as text for people, or its JSON form (written by `json` when given).
std::optional<Failure> print_report(const loomwire::ProgramSet& report, const Output& output,
                                    const ResultWriter& json) {
  if (output.json) {
    return write_result(output, [&](std::ostream& out) {
      if (json) {
        json(out);
      } else {
        write_program_set(out, report);
      }
      out << '\n';
    });
  }
  const Style style{output.color};
  // XPIC selectors name the tiles the set labels, as the headings do.
  std::unordered_map<std::uint32_t, std::uint32_t> logical_of;
  for (const loomwire::TileProgram& program : report.programs) {
    if (program.logical) logical_of.emplace(program.physical, *program.logical);
  }
  const TileNames names{[&logical_of](std::uint32_t physical) -> std::optional<std::uint32_t> {
    const auto found = logical_of.find(physical);
    if (found == logical_of.end()) return std::nullopt;
    return found->second;
  }};
  return write_result(output, [&](std::ostream& out) {
    out << style.heading(report.title) << '\n';
    for (const loomwire::TileProgram& program : report.programs) {
      out << '\n' << style.heading(tile_heading(program)) << '\n';
      out << render_program(program.words, style, &names);
    }
    for (const StoredWords& words : report.stored) {
      out << '\n'
          << style.heading(words.what + ": physical tile " + std::to_string(words.physical) +
                           " from " + hex_number(words.address))
          << '\n';
      out << render_stored_words(words.address, words.words, style);
    }
  });
}

// Everything `in` holds, up to one byte past MAX_DOCUMENT_BYTES. Reading stops early once the
// first byte that is not white space shows the input is no JSON object or array, so an endless
// stream that is not JSON is refused at once by the reader, with its position.
std::optional<std::string> read_all(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  bool judged = false;
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_DOCUMENT_BYTES) break;
    if (!judged) {
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) {
        if (text[first] != '{' && text[first] != '[') break;
        judged = true;
      }
    }
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

int print_program_set(const loomwire::ProgramSet& set, const Output& output,
                      const ResultWriter& json) {
  if (auto failure = write_picture_files(set, output)) return report_failure(*failure, output);
  if (auto failure = print_report(set, output, json))
    return report_failure(*failure, output);
  return STATUS_DONE;
}

namespace {

int finish(const Served<loomwire::ProgramSet>& report, const Output& output) {
  if (!report) return report_failure(report.error(), output);
  return print_program_set(*report, output);
}

// The program of one tile holding one row, finished at `horizon`.
Result<std::vector<Word>> single_row_program(const PlanRow& row, std::uint32_t horizon) {
  PlanProgramBuilder builder;
  if (auto placed = builder.append_scheduled_row(row); !placed)
    return std::unexpected(placed.error());
  return std::move(builder).finish(horizon);
}

// The largest end cycle of any of the rows: where every tile's program finishes.
Result<std::uint32_t> common_horizon(std::span<const PlanRow> rows) {
  std::uint32_t horizon = 0;
  for (const PlanRow& row : rows) {
    const Result<std::uint32_t> span = plan_event_cycles(row);
    if (!span) return std::unexpected(span.error());
    horizon = std::max(horizon, *span);
  }
  return horizon;
}

// The programs of `rows`, each finished at their common horizon.
Served<std::vector<std::vector<Word>>> programs_of(std::span<const PlanRow> rows,
                                                   std::uint32_t& horizon) {
  const Result<std::uint32_t> end = common_horizon(rows);
  if (!end) return std::unexpected(library_failure(end.error()));
  std::vector<std::vector<Word>> programs;
  for (const PlanRow& row : rows) {
    Result<std::vector<Word>> program = single_row_program(row, *end);
    if (!program) return std::unexpected(library_failure(program.error()));
    programs.push_back(*std::move(program));
  }
  horizon = *end;
  return programs;
}

// A library error of a planner, with the option or tile it concerns named.
Failure planner_failure(const ExchangeError& error, std::uint16_t sender, std::string_view tiles) {
  switch (error.kind) {
    case ErrorKind::Count:
      return library_failure(error, explain_count(error.value));
    case ErrorKind::Tile:
      return library_failure(error,
                             explain_tile(error.value == sender ? "sender" : tiles, error.value));
    default:
      return library_failure(error);
  }
}

// Writes an address option into a row; the failure names the option.
std::optional<Failure> patch_address(PlanRow& row, std::optional<std::uint32_t> address,
                                     std::string_view option,
                                     Result<void> (*patch)(PlanRow&, std::uint32_t) noexcept) {
  if (!address) return std::nullopt;
  const Result<void> patched = patch(row, *address);
  if (patched) return std::nullopt;
  if (patched.error().kind == ErrorKind::Address)
    return library_failure(patched.error(), explain_address(option, *address));
  return library_failure(patched.error());
}

Served<loomwire::ProgramSet> point_to_point_report(const PointToPointOptions& options) {
  const Topology& topology = t1472();
  const Result<Plan> plan =
      topology.point_to_point(options.sender_logical, options.receiver_logical, options.count);
  if (!plan) {
    if (plan.error().kind == ErrorKind::DuplicateTile) {
      return std::unexpected(library_failure(
          plan.error(), "sender and receiver are both tile " +
                            std::to_string(options.sender_logical) + "; name two tiles"));
    }
    return std::unexpected(planner_failure(plan.error(), options.sender_logical, "receiver"));
  }
  const std::uint16_t sender_physical = *topology.physical(options.sender_logical);
  const std::uint16_t receiver_physical = *topology.physical(options.receiver_logical);
  PlanRow sender = plan->sender;
  Result<PlanRow> receiver = finalize_point_receiver(plan->receiver, sender_physical);
  if (!receiver) return std::unexpected(library_failure(receiver.error()));
  if (auto failure =
          patch_address(sender, options.send_address, "--send-address", patch_sender_address))
    return std::unexpected(*failure);
  if (auto failure = patch_address(*receiver, options.receive_address, "--receive-address",
                                   patch_receiver_address))
    return std::unexpected(*failure);
  if (options.offset) {
    for (PlanRow* row : {&sender, &*receiver}) {
      const Result<void> moved = offset_plan(*row, *options.offset);
      if (moved) continue;
      if (moved.error().kind != ErrorKind::PlanOffsetRange)
        return std::unexpected(library_failure(moved.error()));
      return std::unexpected(
          library_failure(moved.error(), "--offset " + std::to_string(*options.offset) +
                                             ": at most " + std::to_string(moved.error().maximum) +
                                             " cycles for this sender, receiver and count"));
    }
  }
  const PlanRow rows[] = {sender, *receiver};
  std::uint32_t horizon = 0;
  Served<std::vector<std::vector<Word>>> programs = programs_of(rows, horizon);
  if (!programs) return std::unexpected(programs.error());

  loomwire::ProgramSet report;
  report.title = "point-to-point: " + std::to_string(options.count) + " word" +
                 (options.count == 1 ? "" : "s") + " from tile " +
                 std::to_string(options.sender_logical) + " to tile " +
                 std::to_string(options.receiver_logical) + ", horizon " + std::to_string(horizon) +
                 " cycles";
  report.horizon = horizon;
  report.programs.push_back(tile_program(std::string(ROLE_SENDER), "", options.sender_logical, sender_physical,
                             std::move((*programs)[0])));
  report.programs.push_back(tile_program(std::string(ROLE_RECEIVER), "", options.receiver_logical,
                             receiver_physical, std::move((*programs)[1])));
  return report;
}

Failure multicast_failure(const ExchangeError& error, const MulticastOptions& options) {
  if (error.kind == ErrorKind::ReceiverSet)
    return library_failure(error,
                           explain_receiver_set(options.sender_logical, options.receiver_logical));
  if (error.kind == ErrorKind::Schedule && options.schedule_offset != 0) {
    const std::optional<std::uint32_t> largest =
        largest_schedule_offset(options.sender_logical, options.receiver_logical, options.count);
    if (largest) {
      return library_failure(error,
                             "--schedule-offset " + std::to_string(options.schedule_offset) + ": " +
                                 std::to_string(*largest) + " is the largest offset for sender " +
                                 std::to_string(options.sender_logical) + " and these receivers");
    }
  }
  return planner_failure(error, options.sender_logical, "receiver");
}

Served<loomwire::ProgramSet> multicast_report(const MulticastOptions& options) {
  const Topology& topology = t1472();
  Result<MulticastPlan> plan = topology.multicast(options.sender_logical, options.receiver_logical,
                                                  options.count, options.schedule_offset);
  if (!plan) return std::unexpected(multicast_failure(plan.error(), options));
  if (auto failure =
          patch_address(plan->sender, options.send_address, "--send-address", patch_sender_address))
    return std::unexpected(*failure);
  for (PlanRow& row : plan->receivers) {
    if (auto failure = patch_address(row, options.receive_address, "--receive-address",
                                     patch_receiver_address))
      return std::unexpected(*failure);
  }
  std::vector<PlanRow> rows{plan->sender};
  rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
  std::uint32_t horizon = 0;
  Served<std::vector<std::vector<Word>>> programs = programs_of(rows, horizon);
  if (!programs) return std::unexpected(programs.error());

  const std::size_t receivers = options.receiver_logical.size();
  loomwire::ProgramSet report;
  report.title =
      "multicast: " + std::to_string(options.count) + " word" + (options.count == 1 ? "" : "s") +
      " from tile " + std::to_string(options.sender_logical) + " to " + std::to_string(receivers) +
      (receivers == 1 ? " tile" : " tiles") + ", horizon " + std::to_string(horizon) + " cycles";
  report.horizon = horizon;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t logical = i == 0 ? options.sender_logical : options.receiver_logical[i - 1];
    report.programs.push_back(tile_program(std::string(i == 0 ? ROLE_SENDER : ROLE_RECEIVER), "", logical,
                               *topology.physical(logical), std::move((*programs)[i])));
  }
  return report;
}

// Host-program errors name the option at fault where the library's checks point at one.
Failure host_failure(const ExchangeError& error, const std::optional<std::string>& explanation) {
  const bool explainable =
      error.kind == ErrorKind::HostPacket ||
      error == ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND);
  if (explainable && explanation) return library_failure(error, *explanation);
  return library_failure(error);
}

template <class T>
std::optional<Failure> take(Result<T> result, T& into,
                            const std::optional<std::string>& explanation) {
  if (!result) return host_failure(result.error(), explanation);
  into = *std::move(result);
  return std::nullopt;
}

Served<loomwire::ProgramSet> host_transfer_report(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  const std::optional<std::string> why = explain_host_transfer(options);
  TileToHostProgram target;
  if (auto failure =
          take(to_tile ? assemble_host_to_tile_target_program(
                             options.physical_tile, options.tile_address, options.host_offset,
                             options.bytes, options.packet_address)
                       : assemble_tile_to_host_target_program(
                             options.physical_tile, options.tile_address, options.host_offset,
                             options.bytes, options.packet_address, options.command_address),
               target, why))
    return std::unexpected(*failure);
  HostHierarchy hierarchy;
  if (auto failure = take(host_hierarchy(options.physical_tile), hierarchy, why))
    return std::unexpected(*failure);
  TileToHostProgram request;
  if (auto failure =
          take(assemble_host_xreq_program(options.physical_tile, options.xreq_packet_address),
               request, why))
    return std::unexpected(*failure);

  loomwire::ProgramSet report;
  report.title =
      std::string(to_tile ? "host to tile: " : "tile to host: ") + std::to_string(options.bytes) +
      " bytes between tile address " + hex_number(options.tile_address) + " of physical tile " +
      std::to_string(options.physical_tile) + " and host offset " + hex_number(options.host_offset);
  if (options.combined) {
    std::vector<Word> combined;
    if (auto failure = take(wrap_combined_host_operation(options.physical_tile, target.instructions,
                                                         options.xreq_packet_address),
                            combined, why))
      return std::unexpected(*failure);
    report.programs.push_back(tile_program(std::string(ROLE_COMBINED),
                               "target issuing its own exchange request", std::nullopt,
                               options.physical_tile, std::move(combined)));
    report.stored.push_back({"exchange-request packet", options.physical_tile,
                             options.xreq_packet_address, request.packet_words});
  } else {
    std::vector<Word> xreq;
    if (auto failure =
            take(wrap_host_xreq_operation(hierarchy.xreq_physical_tile, request.instructions), xreq,
                 why))
      return std::unexpected(*failure);
    std::vector<Word> wrapped;
    if (auto failure = take(wrap_host_target_operation(options.physical_tile, target.instructions),
                            wrapped, why))
      return std::unexpected(*failure);
    report.programs.push_back(tile_program(std::string(ROLE_XREQ), "exchange request", std::nullopt,
                               hierarchy.xreq_physical_tile, std::move(xreq)));
    report.programs.push_back(tile_program(std::string(ROLE_TARGET), "", std::nullopt, options.physical_tile, std::move(wrapped)));
    report.stored.push_back({"exchange-request packet", hierarchy.xreq_physical_tile,
                             options.xreq_packet_address, request.packet_words});
  }
  report.stored.push_back(
      {"packet words", options.physical_tile, options.packet_address, target.packet_words});
  return report;
}

Served<loomwire::ProgramSet> command_read_report(const CommandReadOptions& options) {
  TileToHostProgram program;
  if (auto failure =
          take(assemble_host_command_read_program(options.packet_address,
                                                  options.destination_address, options.host_offset),
               program, explain_command_read(options)))
    return std::unexpected(*failure);
  loomwire::ProgramSet report;
  report.title = "command read: one word from host offset " + hex_number(options.host_offset) +
                 " to tile address " + hex_number(options.destination_address);
  report.programs.push_back(tile_program(std::string(ROLE_COMBINED), "command reader", std::nullopt, 0,
                             std::move(program.instructions)));
  report.stored.push_back({"packet words", 0, options.packet_address, program.packet_words});
  return report;
}

}  // namespace

std::vector<std::string> host_overlap_warnings(const HostTransferOptions& options,
                                               const std::vector<StoredWords>& stored) {
  struct Region {
    std::string what;
    std::uint16_t physical;
    std::uint64_t begin, end;
  };
  std::vector<Region> regions{{"the payload", options.physical_tile, options.tile_address,
                               std::uint64_t{options.tile_address} + options.bytes}};
  for (const StoredWords& words : stored) {
    regions.push_back({"the " + words.what, words.physical, words.address,
                       words.address + (std::uint64_t{4} * words.words.size())});
  }
  const auto span = [](const Region& region) {
    return hex_number(static_cast<std::uint32_t>(region.begin)) + ".." +
           hex_number(static_cast<std::uint32_t>(std::min<std::uint64_t>(region.end, UINT32_MAX)));
  };
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (std::size_t j = i + 1; j < regions.size(); ++j) {
      const Region& a = regions[i];
      const Region& b = regions[j];
      if (a.physical != b.physical || a.end <= b.begin || b.end <= a.begin) continue;
      warnings.push_back(b.what + " at " + span(b) + " and " + a.what + " at " + span(a) +
                         " share bytes of physical tile " + std::to_string(a.physical));
    }
  }
  return warnings;
}

int run_point_to_point(const PointToPointOptions& options, const Output& output) {
  return finish(point_to_point_report(options), output);
}

int run_multicast(const MulticastOptions& options, const Output& output) {
  return finish(multicast_report(options), output);
}

int run_host_transfer(const HostTransferOptions& options, const Output& output) {
  const Served<loomwire::ProgramSet> report = host_transfer_report(options);
  if (report) {
    for (const std::string& warning : host_overlap_warnings(options, report->stored))
      output.err << Style{output.color}.paint("warning: ", "1;33") << warning << '\n';
  }
  return finish(report, output);
}

int run_command_read(const CommandReadOptions& options, const Output& output) {
  return finish(command_read_report(options), output);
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
    if (!physical)
      return report_failure(library_failure(physical.error(), explain_tile("tile", logical)),
                            output);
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
    return STATUS_DONE;
  }
  for (const Line& line : lines) {
    output.out << "logical " << line.logical << ": physical " << line.physical << " ("
               << hex_number(line.physical) << "), row " << physical_row(line.physical)
               << ", column " << physical_column(line.physical) << ", lane "
               << physical_lane(line.physical) << '\n';
  }
  return STATUS_DONE;
}

namespace {

// The physical tile of `tile` as the route command names it, or the failure naming `option`.
Served<std::uint16_t> route_end(std::uint16_t tile, TileNumbering numbering,
                                std::string_view option) {
  const Topology& topology = t1472();
  if (numbering == TileNumbering::Logical) {
    const Result<std::uint16_t> physical = topology.physical(tile);
    if (!physical)
      return std::unexpected(library_failure(physical.error(), explain_tile(option, tile)));
    return *physical;
  }
  const std::span<const std::uint16_t> table = topology.logical_to_physical();
  if (std::find(table.begin(), table.end(), tile) == table.end()) {
    return std::unexpected(
        Failure{"PhysicalTile(" + std::to_string(tile) + ")",
                std::string(option) + " " + std::to_string(tile) +
                    ": not a physical tile of the topology (see 'loomwire topology')"});
  }
  return tile;
}

}  // namespace

int run_route(const RouteOptions& options, const Output& output) {
  const Served<std::uint16_t> source = route_end(options.source, options.numbering, "source");
  if (!source) return report_failure(source.error(), output);
  const Served<std::uint16_t> destination =
      route_end(options.destination, options.numbering, "destination");
  if (!destination) return report_failure(destination.error(), output);
  if (*source == *destination) {
    return report_failure(
        library_failure(ExchangeError::duplicate_tile(),
                        "source and destination are the same tile (physical " +
                            std::to_string(*source) + "); a route joins two tiles"),
        output);
  }
  const std::int32_t displacement = route_displacement(*source, *destination);
  const std::uint32_t route = direction(*source, *destination);
  const std::int32_t mux = time_to_mux(*source, *destination);
  if (output.json) {
    output.out << Json{{"source", *source},
                       {"destination", *destination},
                       {"route_displacement", displacement},
                       {"direction", route},
                       {"time_to_mux", mux}}
                      .dump()
               << '\n';
    return STATUS_DONE;
  }
  output.out << "route from physical tile " << *source << " to physical tile " << *destination
             << ":\n  displacement " << displacement << "\n  direction " << route
             << "\n  time to mux " << mux << " cycles\n";
  return STATUS_DONE;
}

std::string input_name(const std::string& input) {
  return input.empty() || input == "-" ? "standard input" : echo_token(input, 200);
}

std::expected<std::string, Failure> read_input(const std::string& input, std::istream& in) {
  const std::string source = input_name(input);
  std::optional<std::string> text;
  if (input.empty() || input == "-") {
    if (auto problem = standard_input_problem()) return std::unexpected(*problem);
    text = read_all(in);
  } else {
    std::error_code ignored;
    if (std::filesystem::is_directory(input, ignored))
      return std::unexpected(input_failure("cannot read " + source + ": it is a directory"));
    std::ifstream file(input, std::ios::binary);
    if (!file)
      return std::unexpected(input_failure("cannot read " + source + ": " + std::strerror(errno)));
    text = read_all(file);
  }
  if (!text) return std::unexpected(input_failure("cannot read " + source));
  if (text->size() > MAX_DOCUMENT_BYTES) {
    return std::unexpected(input_failure(source + " is larger than the limit of " +
                                         std::to_string(MAX_DOCUMENT_BYTES) + " bytes"));
  }
  return *std::move(text);
}

namespace {

// "<source> is not JSON at byte 17: <reason>" for text that does not parse, "<source> is not
// <form>: <place>: <problem>" for a document of the wrong form.
Failure format_failure(const std::string& input, const FormatError& error, std::string_view form) {
  constexpr std::string_view SYNTAX = "not JSON: ";
  const std::string source = input_name(input);
  if (error.message.starts_with(SYNTAX)) {
    return input_failure(source + " is not JSON" +
                         (error.has_offset ? " at byte " + std::to_string(error.offset) : "") +
                         ": " + error.message.substr(SYNTAX.size()));
  }
  if (error.where.empty() && !error.has_offset && error.message.starts_with("the input is"))
    return input_failure(source + error.message.substr(std::string_view("the input").size()));
  return input_failure(source + " is not " + std::string(form) + ": " + to_string(error));
}

}  // namespace

std::expected<loomwire::ProgramSet, Failure> read_program_set_input(const std::string& input,
                                                                    std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<loomwire::ProgramSet> set = read_program_set(*text);
  if (!set) return std::unexpected(format_failure(input, set.error(), "a program set"));
  return *std::move(set);
}

std::expected<std::vector<Transfer>, Failure> read_transfer_list_input(const std::string& input,
                                                                       std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<std::vector<Transfer>> transfers = read_transfer_list(*text);
  if (!transfers) {
    return std::unexpected(format_failure(input, transfers.error(), "a transfer list"));
  }
  return *std::move(transfers);
}

std::expected<std::vector<LayoutEntry>, Failure> read_layout_input(const std::string& input,
                                                                   std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<std::vector<LayoutEntry>> layout = read_layout(*text);
  if (!layout) return std::unexpected(format_failure(input, layout.error(), "a layout"));
  return *std::move(layout);
}

}  // namespace loomwire::tool
