// loomwire: plans, host programs, disassembly and the JSON Lines batch interface on the command
// line. Argument parsing only; the commands live in commands.cpp and batch.cpp.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"
#include "commands.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"

namespace {

using loomwire::tool::parse_number;

template <class T>
T parsed_or_throw(const std::string& name, const std::string& text) {
  const std::optional<T> value = parse_number<T>(text);
  if (!value) {
    throw CLI::ValidationError(name, "expected a number from " +
                                         std::to_string(std::numeric_limits<T>::min()) + " to " +
                                         std::to_string(std::numeric_limits<T>::max()) +
                                         " in decimal or 0x hex, got \"" + text + "\"");
  }
  return *value;
}

// A number option or positional: decimal or 0x hex, checked against T.
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, T& target, const std::string& help) {
  return app.add_option_function<std::string>(
      name, [&target, name](const std::string& text) { target = parsed_or_throw<T>(name, text); },
      help);
}
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, std::optional<T>& target,
                    const std::string& help) {
  return app.add_option_function<std::string>(
      name, [&target, name](const std::string& text) { target = parsed_or_throw<T>(name, text); },
      help);
}
template <class T>
CLI::Option* numbers(CLI::App& app, const std::string& name, std::vector<T>& target,
                     const std::string& help) {
  return app.add_option_function<std::vector<std::string>>(
      name,
      [&target, name](const std::vector<std::string>& texts) {
        for (const std::string& text : texts) target.push_back(parsed_or_throw<T>(name, text));
      },
      help);
}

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
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--verbose", verbose, "write the library's diagnostic events to standard error");
  app.footer(
      "Numbers are decimal or 0x hex. Programs are printed one word per line: index, the\n"
      "cycles it occupies on the tile's timeline (start..end, or @cycle for untimed words),\n"
      "the word and its disassembly. Run 'loomwire COMMAND --help' for a command's options.");

  bool json = false;
  const auto json_flag = [&json](CLI::App* command) {
    command->add_flag("--json", json, "print JSON instead of text");
  };
  std::string svg_path;
  const auto svg_option = [&svg_path](CLI::App* command) {
    command->add_option("--svg", svg_path, "also draw the programs' timeline as an SVG into FILE")
        ->type_name("FILE");
  };

  tool::PointToPointOptions p2p;
  CLI::App* p2p_command =
      app.add_subcommand("p2p", "plan a point-to-point exchange and print both tiles' programs");
  number(*p2p_command, "sender", p2p.sender_logical, "sender logical tile")->required();
  number(*p2p_command, "receiver", p2p.receiver_logical, "receiver logical tile")->required();
  number(*p2p_command, "--count", p2p.count, "words to move, 1 to 4148")->required();
  number(*p2p_command, "--send-address", p2p.send_address, "byte address of the send buffer");
  number(*p2p_command, "--receive-address", p2p.receive_address,
         "byte address of the receive buffer");
  number(*p2p_command, "--offset", p2p.offset, "start both rows this many cycles later");
  p2p_command->footer(
      "Example: loomwire p2p 0 1286 --count 3 --send-address 0x52040 "
      "--receive-address 0x53080");
  json_flag(p2p_command);
  svg_option(p2p_command);

  tool::MulticastOptions multicast;
  CLI::App* multicast_command =
      app.add_subcommand("multicast", "plan a multicast exchange and print every tile's program");
  number(*multicast_command, "sender", multicast.sender_logical, "sender logical tile")->required();
  numbers(*multicast_command, "receivers", multicast.receiver_logical, "receiver logical tiles")
      ->required();
  number(*multicast_command, "--count", multicast.count, "words to move, 1 to 4148")->required();
  number(*multicast_command, "--schedule-offset", multicast.schedule_offset,
         "cycles by which the send starts after its earliest start");
  number(*multicast_command, "--send-address", multicast.send_address,
         "byte address of the send buffer");
  number(*multicast_command, "--receive-address", multicast.receive_address,
         "byte address of every receive buffer");
  multicast_command->footer("Example: loomwire multicast 0 274 1286 --count 3");
  json_flag(multicast_command);
  svg_option(multicast_command);

  tool::HostTransferOptions host;
  const auto host_options = [&host, &json_flag](CLI::App* command, bool tile_to_host) {
    number(*command, "--physical-tile", host.physical_tile, "target physical tile, 0 to 4095")
        ->required();
    number(*command, "--tile-address", host.tile_address, "byte address in tile memory")
        ->required();
    number(*command, "--host-offset", host.host_offset, "byte offset in host memory")->required();
    number(*command, "--bytes", host.bytes, "length in bytes")->required();
    number(*command, "--packet-address", host.packet_address,
           "tile byte address where the packet words are stored")
        ->required();
    if (tile_to_host) {
      number(*command, "--command-address", host.command_address,
             "tile byte address the closing read packet names")
          ->required();
    }
    number(*command, "--xreq-packet-address", host.xreq_packet_address,
           "tile byte address of the two-word exchange-request packet")
        ->required();
    command->add_flag("--combined", host.combined,
                      "the target issues its own exchange request: print one program");
    json_flag(command);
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
      "--host-offset 0x40 --bytes 64 --packet-address 0x50160 --command-address 0x50180 "
      "--xreq-packet-address 0x50120");

  tool::CommandReadOptions command_read;
  CLI::App* command_read_command = app.add_subcommand(
      "command-read", "the program of physical tile 0 that reads one command word from the host");
  number(*command_read_command, "--packet-address", command_read.packet_address,
         "tile byte address where the packet words are stored")
      ->required();
  number(*command_read_command, "--destination-address", command_read.destination_address,
         "tile byte address that receives the command word")
      ->required();
  number(*command_read_command, "--host-offset", command_read.host_offset,
         "byte offset of the command word in host memory")
      ->required();
  command_read_command->footer(
      "Example: loomwire command-read --packet-address 0x50160 --destination-address 0x50180 "
      "--host-offset 0x1000");
  json_flag(command_read_command);

  std::vector<loomwire::Word> words;
  CLI::App* decode_command =
      app.add_subcommand("decode", "disassemble words (from standard input when none are given)");
  numbers(*decode_command, "words", words, "32-bit words");
  decode_command->footer("Example: loomwire decode 0x40a00086 0x784a4081 0x43a00000");
  json_flag(decode_command);

  std::vector<std::uint16_t> tiles;
  CLI::App* topology_command =
      app.add_subcommand("topology", "logical tiles to physical tiles, rows and columns");
  numbers(*topology_command, "tiles", tiles, "logical tiles (all 1472 when none are given)");
  topology_command->footer("Example: loomwire topology 0 100 1286");
  json_flag(topology_command);

  tool::RouteOptions route;
  CLI::App* route_command = app.add_subcommand(
      "route", "route displacement, direction and time to mux between two tiles");
  number(*route_command, "source", route.source, "source physical tile")->required();
  number(*route_command, "destination", route.destination, "destination physical tile")->required();
  route_command->add_flag("--logical", route.logical, "source and destination are logical tiles");
  route_command->footer(
      "Example: loomwire route 0 53   (physical)\n"
      "         loomwire route --logical 0 1286");
  json_flag(route_command);

  tool::TimelineOptions timeline;
  CLI::App* timeline_command = app.add_subcommand(
      "timeline", "draw a program set (the --json output of p2p or multicast) as an SVG timeline");
  timeline_command->add_option("file", timeline.input,
                               "program-set JSON (standard input when none is given or \"-\")");
  timeline_command
      ->add_option("-o,--output", timeline.output_path,
                   "write the SVG to FILE instead of standard output")
      ->type_name("FILE");
  timeline_command->footer(
      "Example: loomwire multicast 0 274 1286 --count 3 --json | loomwire timeline -o mc.svg\n"
      "         (or at once: loomwire multicast 0 274 1286 --count 3 --svg mc.svg)");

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

  try {
    app.parse(argc, argv);
    if (route.logical && (route.source > 0xFFFF || route.destination > 0xFFFF))
      throw CLI::ValidationError("route", "a logical tile is a number from 0 to 65535");
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n";
    const CLI::App* failed = &app;
    for (CLI::App* command : app.get_subcommands()) failed = command;
    std::cerr << failed->help();
    return 2;
  }

  loomwire::StreamSubscriber to_stderr(std::cerr);
  if (verbose) loomwire::set_global_subscriber(&to_stderr);
  const tool::Output output{std::cout, std::cerr, json, wants_color(color_mode), svg_path};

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
    if (words.empty()) {
      std::string token;
      while (std::cin >> token) {
        const std::optional<loomwire::Word> word = parse_number<loomwire::Word>(token);
        if (!word) {
          std::cerr << "error: \"" << token << "\" is not a 32-bit word in decimal or 0x hex\n";
          return 2;
        }
        words.push_back(*word);
      }
    }
    status = tool::run_decode(words, output);
  } else if (topology_command->parsed()) {
    status = tool::run_topology(tiles, output);
  } else if (route_command->parsed()) {
    status = tool::run_route(route, output);
  } else if (timeline_command->parsed()) {
    status = tool::run_timeline(timeline, std::cin, output);
  } else if (batch_command->parsed() && list_operations) {
    std::cout << tool::operation_list();
  } else if (batch_command->parsed()) {
    std::ios::sync_with_stdio(false);
    status = tool::run_batch(std::cin, std::cout, batch);
  }
  if (verbose) loomwire::set_global_subscriber(nullptr);
  std::cout.flush();
  return std::cout ? status : 1;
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
