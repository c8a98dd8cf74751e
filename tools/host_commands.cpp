#include "host_commands.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "commands.hpp"
#include "explain.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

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
    report.programs.push_back(tile_program(std::string(ROLE_TARGET), "", std::nullopt,
                                           options.physical_tile, std::move(wrapped)));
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
  report.programs.push_back(tile_program(std::string(ROLE_COMBINED), "command reader", std::nullopt,
                                         0, std::move(program.instructions)));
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

int run_host_transfer(const HostTransferOptions& options, const Output& output) {
  const Served<loomwire::ProgramSet> report = host_transfer_report(options);
  if (report) {
    for (const std::string& warning : host_overlap_warnings(options, report->stored))
      output.err << Style{output.color}.paint("warning: ", "1;33") << warning << '\n';
  }
  return print_program_set(report, output);
}

int run_command_read(const CommandReadOptions& options, const Output& output) {
  return print_program_set(command_read_report(options), output);
}

namespace {

// The options both host transfer commands share, in the order their help lists them.
void add_host_transfer_options(CLI::App& command, HostTransferOptions& host, CommandLine& line) {
  const bool tile_to_host = host.direction == HostDirection::TileToHost;
  number(command, "--physical-tile", host.physical_tile, "target physical tile, 0 to 4095")
      ->required();
  number(command, "--tile-address", host.tile_address, "byte address in tile memory",
         NumberKind::Address)
      ->required();
  number(command, "--host-offset", host.host_offset, "byte offset in host memory",
         NumberKind::Address)
      ->required();
  number(command, "--bytes", host.bytes, "length in bytes")->required();
  number(command, "--packet-address", host.packet_address,
         "tile byte address where the packet words are stored", NumberKind::Address)
      ->required();
  if (tile_to_host) {
    number(command, "--command-address", host.command_address,
           "tile byte address the closing read packet names", NumberKind::Address)
        ->required();
  }
  number(command, "--xreq-packet-address", host.xreq_packet_address,
         "tile byte address of the two-word exchange-request packet", NumberKind::Address)
      ->required();
  command.add_flag("--combined", host.combined,
                   "the target issues its own exchange request: print one program");
  line.add_json_flag(command);
  line.add_result_option(command);
}

CLI::App* add_host_transfer_command(CLI::App& app, CommandLine& line, HostDirection direction) {
  auto host = std::make_shared<HostTransferOptions>();
  host->direction = direction;
  const bool to_tile = direction == HostDirection::HostToTile;
  CLI::App* command = line.add_command(
      app, to_tile ? "host-to-tile" : "tile-to-host",
      to_tile ? "programs that bring host memory into a tile"
              : "programs that copy tile memory to the host",
      [host](std::istream&, const Output& output) { return run_host_transfer(*host, output); });
  add_host_transfer_options(*command, *host, line);
  return command;
}

}  // namespace

void add_host_commands(CLI::App& app, CommandLine& line) {
  add_host_transfer_command(app, line, HostDirection::HostToTile)
      ->footer(
          "Example: loomwire host-to-tile --physical-tile 0x104 --tile-address 0x50120 "
          "--host-offset 0x40 --bytes 64 --packet-address 0x50170 --xreq-packet-address 0x50120");
  add_host_transfer_command(app, line, HostDirection::TileToHost)
      ->footer(
          "Example: loomwire tile-to-host --physical-tile 0x104 --tile-address 0x50120 "
          "--host-offset 0x40 --bytes 64 --packet-address 0x50200 --command-address 0x50180 "
          "--xreq-packet-address 0x50240");

  auto read = std::make_shared<CommandReadOptions>();
  CLI::App* command = line.add_command(
      app, "command-read",
      "the program of physical tile 0 that reads one command word from the host",
      [read](std::istream&, const Output& output) { return run_command_read(*read, output); });
  number(*command, "--packet-address", read->packet_address,
         "tile byte address where the packet words are stored", NumberKind::Address)
      ->required();
  number(*command, "--destination-address", read->destination_address,
         "tile byte address that receives the command word", NumberKind::Address)
      ->required();
  number(*command, "--host-offset", read->host_offset,
         "byte offset of the command word in host memory", NumberKind::Address)
      ->required();
  command->footer(
      "Example: loomwire command-read --packet-address 0x50160 --destination-address 0x50180 "
      "--host-offset 0x1000");
  line.add_json_flag(*command);
  line.add_result_option(*command);
}

}  // namespace loomwire::tool
