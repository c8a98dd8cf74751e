// The commands of the loomwire tool, apart from argument parsing: each computes everything first,
// then prints (human text or JSON) and returns the exit status (outcome.hpp). A failure prints
// `error: <form>` and a sentence naming the option at fault, or with --json
// {"error": form, "message": sentence} on standard output, and returns 1; nothing partial is
// printed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"
#include "outcome.hpp"

namespace loomwire::tool {

// Writes a JSON document to a stream (the formats library's writers, bound to their value).
using ResultWriter = std::function<void(std::ostream&)>;

// Writes the files `output` asks for (the --svg picture, the --trace trace), then prints the set
// as text or JSON (to -o FILE when given: write_result), the JSON form written by `json` when
// given, else the set's own form. A file that cannot be written is an Output failure, reported,
// and returns 1.
int print_program_set(const loomwire::ProgramSet& set, const Output& output,
                      const ResultWriter& json = nullptr);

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
// Warns on `output.err` when the payload and the stored packet words share bytes of one tile.
int run_host_transfer(const HostTransferOptions& options, const Output& output);

// One sentence per pair of regions of one tile that overlap among the payload and `stored`:
// `the packet words at 0x50130..0x50138 and the payload at 0x50120..0x50160 share bytes of
// physical tile 260`.
[[nodiscard]] std::vector<std::string> host_overlap_warnings(
    const HostTransferOptions& options, const std::vector<StoredWords>& stored);

struct CommandReadOptions {
  std::uint32_t packet_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t host_offset = 0;
};
int run_command_read(const CommandReadOptions& options, const Output& output);

int run_topology(const std::vector<std::uint16_t>& logical_tiles, const Output& output);

enum class TileNumbering : std::uint8_t { Logical, Physical };
struct RouteOptions {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  TileNumbering numbering = TileNumbering::Logical;
};
// Both tiles must be tiles of the topology and differ.
int run_route(const RouteOptions& options, const Output& output);

// Whole exchanges (compile_commands.cpp).

struct CompileCommandOptions {
  std::string input;  // a transfer-list JSON file; empty or "-" for standard input
  bool summary = false;                // the figures only, no programs
  std::string scheduler = "optimized";  // greedy or optimized
  std::uint32_t budget = DEFAULT_IMPROVEMENT_BUDGET;
};
// Compiles a transfer list, checks the result with the exchange checker, and prints the summary
// and every program (--json: the program set with `placements` and `figures`; --svg: the
// timeline; --summary: the figures alone). A malformed list, a transfer the compiler refuses, or a checker error prints
// `error: ...` and returns 1.
int run_compile(const CompileCommandOptions& options, std::istream& in, const Output& output);

struct PatternOptions {
  std::string kind;               // all-to-all, shift, transpose, broadcast, gather or random
  std::string tiles = "0..1471";  // logical tiles A..B, inclusive
  std::uint32_t words = 16;
  std::uint32_t transfers = 1000;  // random only
  std::uint32_t seed = 1;          // random only
};
// "A..B" with A <= B <= 1471: the logical tiles A to B, inclusive; nothing otherwise.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> tile_range(
    std::string_view text);
// Why tile_range refuses `text`: `"9..3" is not a range A..B of logical tiles ...`.
[[nodiscard]] std::string tile_range_problem(std::string_view text);
// Writes the transfer list of a standard pattern (the library's make_pattern) as JSON. An unknown
// kind, a bad tile range or word count, a pattern with no transfer or buffers that do not fit
// tile memory print `error: ...`, return 1 (the command line refuses a bad --tiles first).
int run_pattern(const PatternOptions& options, const Output& output);

// Command input - Shared by the command files (commands.cpp)

// "standard input" for an empty name or "-", otherwise the file name cut and escaped for echoing.
[[nodiscard]] std::string input_name(const std::string& input);
// The whole of `input` (a file; empty or "-" for `in`), or an Input failure naming it.
[[nodiscard]] std::expected<std::string, Failure> read_input(const std::string& input,
                                                             std::istream& in);
// The program set read from `input` as read_input does, strictly; an Input failure naming the
// source and the place otherwise.
[[nodiscard]] std::expected<loomwire::ProgramSet, Failure> read_program_set_input(
    const std::string& input, std::istream& in);
// The transfer list read from `input` likewise.
[[nodiscard]] std::expected<std::vector<Transfer>, Failure> read_transfer_list_input(
    const std::string& input, std::istream& in);
// The expected layout in FILE (or "-"), read strictly by the formats library.
[[nodiscard]] std::expected<std::vector<LayoutEntry>, Failure> read_layout_input(
    const std::string& input, std::istream& in);
struct CheckOptions {
  std::string input;      // a program-set JSON file; empty or "-" for `in`
  std::string transfers;  // when set, a transfer-list JSON file ("-" for `in`) to check against
  std::string layout;     // when set, a JSON file with the expected layout ("-" for `in`)
};
// Checks a program set (exchange_commands.cpp): prints every finding and a summary, or with
// --json the report as data. Returns 0 when the set holds, 1 when it has an error or an input
// cannot be read, 2 when both inputs would be standard input.
int run_check(const CheckOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
