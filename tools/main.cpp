// loomwire: plans, host programs, disassembly and the JSON Lines batch interface on the command
// line. Argument parsing only; the commands live in commands.cpp and batch.cpp, the rules every
// command follows on the command line in cli_rules.cpp.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "assemble_commands.hpp"
#include "batch.hpp"
#include "collective_commands.hpp"
#include "commands.hpp"
#include "loomwire/loomwire.hpp"
#include "cli_rules.hpp"
#include "outcome.hpp"
#include "picture_commands.hpp"

namespace {

using loomwire::tool::NumberKind;
using loomwire::tool::number;
using loomwire::tool::numbers;

bool wants_color(const std::string& mode) {
  if (mode == "always") return true;
  if (mode == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return isatty(STDOUT_FILENO) != 0;
}

int run(int argc, char** argv) {
  namespace tool = loomwire::tool;
  CLI::App app{"loomwire: exchange code for the T1472 tile processor"};
  app.set_version_flag("--version", std::string("loomwire ") + loomwire::VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  std::string color_mode = "auto";
  bool verbose = false;
  app.add_option("--color", color_mode, "colour the output: auto, always or never")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--verbose", verbose, "write the library's diagnostic events to standard error");
  app.footer(
      "Numbers (NUMBER, ADDRESS) are decimal or 0x hex. Programs are printed one word per line:\n"
      "index, the cycles it occupies on the tile's timeline (start..end, or @cycle for untimed\n"
      "words), the word and its disassembly. Run 'loomwire COMMAND --help' for a command's\n"
      "options.\n" +
      std::string(tool::EXIT_STATUS_HELP));

  bool json = false;
  const auto json_flag = [&json](CLI::App* command) { tool::add_json_flag(*command, json); };
  std::string svg_path;
  const auto svg_option = [&svg_path](CLI::App* command) {
    tool::add_svg_option(*command, svg_path);
  };
  std::string trace_path;
  const auto trace_option = [&trace_path](CLI::App* command) {
    tool::add_trace_option(*command, trace_path);
  };
  std::string result_path;
  const auto result_option = [&result_path](CLI::App* command) {
    tool::file_option(*command, "-o,--output", result_path,
                      "write the result to FILE instead of standard output (whole or not at all)");
  };

  tool::PointToPointOptions p2p;
  CLI::App* p2p_command =
      app.add_subcommand("p2p", "plan a point-to-point exchange and print both tiles' programs");
  number(*p2p_command, "sender", p2p.sender_logical, "sender logical tile")->required();
  number(*p2p_command, "receiver", p2p.receiver_logical, "receiver logical tile")->required();
  number(*p2p_command, "--count", p2p.count, "words to move, 1 to 4148")->required();
  number(*p2p_command, "--send-address", p2p.send_address, "byte address of the send buffer",
         NumberKind::Address, "0x0");
  number(*p2p_command, "--receive-address", p2p.receive_address,
         "byte address of the receive buffer", NumberKind::Address, "0x0");
  number(*p2p_command, "--offset", p2p.offset, "start both rows this many cycles later",
         NumberKind::Number, "0");
  p2p_command->footer(
      "Example: loomwire p2p 0 1286 --count 3 --send-address 0x52040 "
      "--receive-address 0x53080");
  json_flag(p2p_command);
  result_option(p2p_command);
  svg_option(p2p_command);
  trace_option(p2p_command);

  tool::MulticastOptions multicast;
  CLI::App* multicast_command =
      app.add_subcommand("multicast", "plan a multicast exchange and print every tile's program");
  number(*multicast_command, "sender", multicast.sender_logical, "sender logical tile")->required();
  numbers(*multicast_command, "receivers", multicast.receiver_logical, "receiver logical tiles")
      ->required();
  number(*multicast_command, "--count", multicast.count, "words to move, 1 to 4148")->required();
  number(*multicast_command, "--schedule-offset", multicast.schedule_offset,
         "cycles by which the send starts after its earliest start", NumberKind::Number, "0");
  number(*multicast_command, "--send-address", multicast.send_address,
         "byte address of the send buffer", NumberKind::Address, "0x0");
  number(*multicast_command, "--receive-address", multicast.receive_address,
         "byte address of every receive buffer", NumberKind::Address, "0x0");
  multicast_command->footer("Example: loomwire multicast 0 274 1286 --count 3");
  json_flag(multicast_command);
  result_option(multicast_command);
  svg_option(multicast_command);
  trace_option(multicast_command);

  tool::HostTransferOptions host;
  const auto host_options = [&host, &json_flag, &result_option](CLI::App* command,
                                                                 bool tile_to_host) {
    number(*command, "--physical-tile", host.physical_tile, "target physical tile, 0 to 4095")
        ->required();
    number(*command, "--tile-address", host.tile_address, "byte address in tile memory", NumberKind::Address)
        ->required();
    number(*command, "--host-offset", host.host_offset, "byte offset in host memory", NumberKind::Address)
        ->required();
    number(*command, "--bytes", host.bytes, "length in bytes")->required();
    number(*command, "--packet-address", host.packet_address,
           "tile byte address where the packet words are stored", NumberKind::Address)
        ->required();
    if (tile_to_host) {
      number(*command, "--command-address", host.command_address,
             "tile byte address the closing read packet names", NumberKind::Address)
          ->required();
    }
    number(*command, "--xreq-packet-address", host.xreq_packet_address,
           "tile byte address of the two-word exchange-request packet", NumberKind::Address)
        ->required();
    command->add_flag("--combined", host.combined,
                      "the target issues its own exchange request: print one program");
    json_flag(command);
    result_option(command);
  };
  CLI::App* host_to_tile_command =
      app.add_subcommand("host-to-tile", "programs that bring host memory into a tile");
  host_options(host_to_tile_command, false);
  host_to_tile_command->footer(
      "Example: loomwire host-to-tile --physical-tile 0x104 --tile-address 0x50120 "
      "--host-offset 0x40 --bytes 64 --packet-address 0x50170 --xreq-packet-address 0x50120");
  CLI::App* tile_to_host_command =
      app.add_subcommand("tile-to-host", "programs that copy tile memory to the host");
  host_options(tile_to_host_command, true);
  tile_to_host_command->footer(
      "Example: loomwire tile-to-host --physical-tile 0x104 --tile-address 0x50120 "
      "--host-offset 0x40 --bytes 64 --packet-address 0x50200 --command-address 0x50180 "
      "--xreq-packet-address 0x50240");

  tool::CommandReadOptions command_read;
  CLI::App* command_read_command = app.add_subcommand(
      "command-read", "the program of physical tile 0 that reads one command word from the host");
  number(*command_read_command, "--packet-address", command_read.packet_address,
         "tile byte address where the packet words are stored", NumberKind::Address)
      ->required();
  number(*command_read_command, "--destination-address", command_read.destination_address,
         "tile byte address that receives the command word", NumberKind::Address)
      ->required();
  number(*command_read_command, "--host-offset", command_read.host_offset,
         "byte offset of the command word in host memory", NumberKind::Address)
      ->required();
  command_read_command->footer(
      "Example: loomwire command-read --packet-address 0x50160 --destination-address 0x50180 "
      "--host-offset 0x1000");
  json_flag(command_read_command);
  result_option(command_read_command);

  tool::DecodeOptions decode;
  CLI::App* decode_command = tool::add_decode_command(app, decode);
  json_flag(decode_command);

  tool::AssembleOptions assemble;
  CLI::App* assemble_command = tool::add_assemble_command(app, assemble);
  json_flag(assemble_command);

  std::vector<std::uint16_t> tiles;
  CLI::App* topology_command =
      app.add_subcommand("topology", "logical tiles to physical tiles, rows and columns");
  numbers(*topology_command, "tiles", tiles, "logical tiles (all 1472 when none are given)");
  topology_command->footer("Example: loomwire topology 0 100 1286");
  json_flag(topology_command);

  tool::RouteOptions route;
  CLI::App* route_command = app.add_subcommand(
      "route", "route displacement, direction and time to mux between two tiles");
  number(*route_command, "source", route.source, "source logical tile")->required();
  number(*route_command, "destination", route.destination, "destination logical tile")->required();
  bool route_physical = false;
  bool route_logical = false;
  CLI::Option* physical_flag = route_command->add_flag(
      "--physical", route_physical, "source and destination are physical tile identifiers");
  // The default, accepted for command lines written when physical identifiers were.
  route_command->add_flag("--logical", route_logical, "")->group("")->excludes(physical_flag);
  route_command->footer(
      "Example: loomwire route 0 1286\n"
      "         loomwire route --physical 0 53");
  json_flag(route_command);

  tool::TimelineOptions timeline;
  CLI::App* timeline_command = tool::add_timeline_command(app, timeline, trace_path);

  tool::CompileCommandOptions compile;
  CLI::App* compile_command =
      app.add_subcommand("compile", "compile a transfer list into one checked program per tile");
  tool::file_option(*compile_command, "file", compile.input,
                    "transfer-list JSON (standard input when none is given or \"-\")");
  compile_command->footer(
      "Example: loomwire pattern all-to-all --tiles 0..15 | loomwire compile - --svg a2a.svg");
  compile_command->add_flag("--summary", compile.summary,
                            "print the figures (horizon, bound, bottleneck) without the programs");
  compile_command->add_option("--scheduler", compile.scheduler, "greedy or optimized")
      ->check(CLI::IsMember({"greedy", "optimized"}));
  compile_command->add_option("--budget", compile.budget,
                              "transfer re-placements the optimized scheduler may spend");
  json_flag(compile_command);
  result_option(compile_command);
  svg_option(compile_command);
  trace_option(compile_command);

  tool::PatternOptions pattern;
  CLI::App* pattern_command =
      app.add_subcommand("pattern", "write the transfer list of a standard exchange as JSON");
  pattern_command
      ->add_option("kind", pattern.kind,
                   "all-to-all, shift, transpose, broadcast, gather or random")
      ->required();
  pattern_command->add_option("--tiles", pattern.tiles, "logical tiles A..B, inclusive")
      ->type_name("A..B")
      ->capture_default_str()
      ->check([](const std::string& text) {
        return tool::tile_range(text) ? std::string() : tool::tile_range_problem(text);
      });
  number(*pattern_command, "--words", pattern.words, "words per transfer, 1 to 4148",
         NumberKind::Number, "16");
  number(*pattern_command, "--transfers", pattern.transfers, "transfers of the random pattern",
         NumberKind::Number, "1000");
  number(*pattern_command, "--seed", pattern.seed, "seed of the random pattern",
         NumberKind::Number, "1");
  pattern_command->footer(
      "Example: loomwire pattern random --tiles 0..63 --transfers 500 --seed 7");
  json_flag(pattern_command);  // the output is JSON either way; errors follow the flag
  result_option(pattern_command);

  tool::CollectiveOptions collective;
  CLI::App* collective_command = tool::add_collective_command(app, collective);
  json_flag(collective_command);
  result_option(collective_command);

  tool::CheckOptions check;
  CLI::App* check_command = app.add_subcommand(
      "check", "prove a program set (the --json output of p2p or multicast) a sound exchange");
  tool::file_option(*check_command, "file", check.input,
                    "program-set JSON (standard input when none is given or \"-\")");
  tool::file_option(*check_command, "--transfers", check.transfers,
                    "also check that the set carries out exactly the transfers listed in FILE");
  tool::file_option(*check_command, "--layout", check.layout,
                    "also check that every word ends where the layout in FILE says, from the "
                    "origin it names");
  check_command->footer(
      "Exit status: 0 when the set holds (warnings allowed), 1 when it has an error or an input\n"
      "cannot be read, 2 for a usage error.\n"
      "Example: loomwire p2p 0 1286 --count 3 --json | loomwire check");
  json_flag(check_command);
  result_option(check_command);

  tool::BatchOptions batch;
  CLI::App* batch_command = app.add_subcommand(
      "batch", "answer JSON Lines requests from standard input, one response per line");
  batch_command->add_flag("--events", batch.events,
                          "add the diagnostic events of point_to_point and multicast");
  bool list_operations = false;
  batch_command->add_flag("--list", list_operations,
                          "print every operation and its argument keys, in order, and exit");
  batch_command->footer(
      "Example: echo '{\"op\": \"point_to_point\", \"sender_logical\": 0, "
      "\"receiver_logical\": 1286, \"count\": 3}' | loomwire batch");

  // Every command's help ends with the exit-status rule, once: a command that states its own
  // (check's 0 means the set holds) keeps it.
  for (CLI::App* command : app.get_subcommands({})) {
    if (command->get_footer().find("Exit status:") == std::string::npos)
      command->footer(command->get_footer() +
                      "\nExit status: 0 done, 1 cannot be served, 2 usage.");
  }

  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto unknown = tool::unknown_command(app, arguments, {"--color"}))
    return tool::usage_error(app, *unknown, std::cerr);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::ParseError& e) {
    return tool::usage_error(app, e.what(), std::cerr);
  }
  route.numbering = route_physical ? tool::TileNumbering::Physical : tool::TileNumbering::Logical;

  loomwire::StreamSubscriber to_stderr(std::cerr);
  if (verbose) loomwire::set_global_subscriber(&to_stderr);
  const tool::Output output{std::cout, std::cerr, json, wants_color(color_mode), svg_path,
                            trace_path, result_path};

  int status = 0;
  if (p2p_command->parsed()) {
    status = tool::run_point_to_point(p2p, output);
  } else if (multicast_command->parsed()) {
    status = tool::run_multicast(multicast, output);
  } else if (host_to_tile_command->parsed() || tile_to_host_command->parsed()) {
    host.direction = tile_to_host_command->parsed() ? tool::HostDirection::TileToHost
                                                    : tool::HostDirection::HostToTile;
    status = tool::run_host_transfer(host, output);
  } else if (command_read_command->parsed()) {
    status = tool::run_command_read(command_read, output);
  } else if (decode_command->parsed()) {
    status = tool::run_decode(decode, std::cin, output);
  } else if (assemble_command->parsed()) {
    status = tool::run_assemble(assemble, std::cin, output);
  } else if (topology_command->parsed()) {
    status = tool::run_topology(tiles, output);
  } else if (route_command->parsed()) {
    status = tool::run_route(route, output);
  } else if (timeline_command->parsed()) {
    status = tool::run_timeline(timeline, std::cin, output);
  } else if (compile_command->parsed()) {
    status = tool::run_compile(compile, std::cin, output);
  } else if (pattern_command->parsed()) {
    status = tool::run_pattern(pattern, output);
  } else if (collective_command->parsed()) {
    status = tool::run_collective(collective, output);
  } else if (check_command->parsed()) {
    status = tool::run_check(check, std::cin, output);
  } else if (batch_command->parsed() && list_operations) {
    std::cout << tool::operation_list();
  } else if (batch_command->parsed()) {
    if (const std::optional<tool::Failure> problem = tool::standard_input_problem()) {
      status = tool::report_failure(*problem, output);
    } else {
      std::ios::sync_with_stdio(false);
      status = tool::run_batch(std::cin, std::cout, batch);
    }
  }
  if (verbose) loomwire::set_global_subscriber(nullptr);
  return tool::finish_output(std::cout, std::cerr, status);
}

}  // namespace

// Whatever escapes the commands (only running out of memory can) ends the tool with a message,
// not an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "error: unexpected failure\n";
  }
  return 1;
}
