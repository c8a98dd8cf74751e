// The commands of the loomwire tool, apart from argument parsing: each computes everything first,
// then prints (human text or JSON) and returns the exit status. A library error prints
// `error: <debug form>` and an explanation and returns 1; nothing partial is printed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "loomwire/encoding.hpp"

namespace loomwire::tool {

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  bool color = false;
  std::string svg_path;  // when set, the report's timeline picture is also written to this file
};

struct PointToPointOptions {
  std::uint16_t sender_logical = 0;
  std::uint16_t receiver_logical = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> send_address;
  std::optional<std::uint32_t> receive_address;
  std::optional<std::uint32_t> offset;
};
int run_point_to_point(const PointToPointOptions& options, const Output& output);

struct MulticastOptions {
  std::uint16_t sender_logical = 0;
  std::vector<std::uint16_t> receiver_logical;
  std::uint32_t count = 0;
  std::uint32_t schedule_offset = 0;
  std::optional<std::uint32_t> send_address;
  std::optional<std::uint32_t> receive_address;
};
int run_multicast(const MulticastOptions& options, const Output& output);

enum class HostDirection : std::uint8_t { HostToTile, TileToHost };
struct HostTransferOptions {
  HostDirection direction = HostDirection::HostToTile;
  std::uint16_t physical_tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t packet_address = 0;
  std::uint32_t command_address = 0;      // tile to host only
  std::uint32_t xreq_packet_address = 0;  // where the exchange-request packet is stored
  bool combined = false;                  // the target issues its own exchange request
};
int run_host_transfer(const HostTransferOptions& options, const Output& output);

struct CommandReadOptions {
  std::uint32_t packet_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t host_offset = 0;
};
int run_command_read(const CommandReadOptions& options, const Output& output);

int run_decode(const std::vector<Word>& words, const Output& output);

int run_topology(const std::vector<std::uint16_t>& logical_tiles, const Output& output);

struct RouteOptions {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  bool logical = false;  // source and destination are logical tiles
};
int run_route(const RouteOptions& options, const Output& output);

struct TimelineOptions {
  std::string input;        // a program-set JSON file; empty or "-" for `in`
  std::string output_path;  // where the SVG goes; empty for output.out
};
// Reads a program set in the form --json prints and writes its timeline picture. An unreadable
// or malformed input or an unwritable output prints `error: ...` and returns 1.
int run_timeline(const TimelineOptions& options, std::istream& in, const Output& output);

// Prints a failure outside the library (a file that cannot be read or written, a malformed
// document) as `error: <problem>` on output.err, or {"error": problem} with --json; returns 1.
int print_problem(const std::string& problem, const Output& output);

struct CheckOptions {
  std::string input;      // a program-set JSON file; empty or "-" for `in`
  std::string transfers;  // when set, a transfer-list JSON file ("-" for `in`) to check against
};
// Checks a program set (exchange_commands.cpp): prints every finding and a summary, or with
// --json the report as data. Returns 0 when the set holds, 1 when it has an error or an input
// cannot be read, 2 when both inputs would be standard input.
int run_check(const CheckOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
