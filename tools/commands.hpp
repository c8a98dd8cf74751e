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
#include "loomwire/error.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire::tool {

struct ProgramSet;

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

// Whole exchanges (compile_commands.cpp).

struct CompileCommandOptions {
  std::string input;  // a transfer-list JSON file; empty or "-" for standard input
};
// Compiles a transfer list, checks the result with the exchange checker, and prints the summary
// and every program (--json: the program set with `placements` and `figures`; --svg: the
// timeline). A malformed list, a transfer the compiler refuses, or a checker error prints
// `error: ...` and returns 1.
int run_compile(const CompileCommandOptions& options, std::istream& in, const Output& output);

struct PatternOptions {
  std::string kind;               // all-to-all, shift, transpose, broadcast, gather or random
  std::string tiles = "0..1471";  // logical tiles A..B, inclusive
  std::uint32_t words = 16;
  std::uint32_t transfers = 1000;  // random only
  std::uint32_t seed = 1;          // random only
};
// The transfers of a standard pattern; nothing, with `problem` saying why, for an unknown kind,
// a bad tile range or word count, a pattern with no transfer, or buffers past tile memory.
[[nodiscard]] std::optional<std::vector<Transfer>> make_pattern(const PatternOptions& options,
                                                                std::string& problem);
// Writes the transfer list of a standard pattern as JSON. An unknown kind, a bad tile range, a
// pattern with no transfer or buffers that do not fit tile memory print `error: ...`, return 1.
int run_pattern(const PatternOptions& options, const Output& output);

// Command output - Shared by the command files (commands.cpp)

// The report's title and programs as text, or its JSON form with --json.
void print_report(const ProgramSet& report, const Output& output);
// `error: <debug form>` and the explanation (with --json, {"error": ...}); returns 1.
int print_error(const ExchangeError& error, const Output& output);
// `error: <problem>` (with --json, {"error": ...}); returns 1.
int print_problem(const std::string& problem, const Output& output);
// Writes `text` to `path`; false, with `problem` saying why, when it cannot.
bool write_file(const std::string& path, const std::string& text, std::string& problem);
// The whole of `input` (a file; empty or "-" for `in`); nothing, with `problem` saying why, when
// it cannot be read.
std::optional<std::string> read_input(const std::string& input, std::istream& in,
                                      std::string& problem);

}  // namespace loomwire::tool
