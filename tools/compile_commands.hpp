// The whole-exchange commands: `compile` turns a transfer list into checked programs, one per
// tile; `pattern` writes the library's standard transfer lists for experiments and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

struct CompileCommandOptions {
  std::string input;     // a transfer-list JSON file; empty or "-" for standard input
  bool summary = false;  // the figures only, no programs
  std::string scheduler = "optimized";  // greedy or optimized
  std::uint32_t budget = DEFAULT_IMPROVEMENT_BUDGET;
  std::string cache;  // a directory of compiled exchanges (exchange_cache_dir.hpp); none if empty
  std::uint64_t cache_limit_mib = 1024;  // the directory's size limit
};
// Compiles a transfer list, checks the result with the exchange checker, and prints the summary
// and every program (--json: the program set with `placements` and `figures`; --svg: the
// timeline; --summary: the figures alone). A malformed list, a transfer the compiler refuses, or
// a checker error prints `error: ...` and returns 1. With a cache directory, a list whose shape
// is kept there is rebound instead of compiled (the output is the same, byte for byte); standard
// error says `cache: 1 hit, 0 misses in DIR` (or the miss), and a directory that cannot be used
// is a warning there, never a failure: the list is compiled as without it.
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

// Checks a compiled exchange of `transfers` as `compile` does (an error finding is a fault in the
// compiler, reported), labels it and prints it as `compile` prints it: warnings, pictures, then
// the summary (`summary`) or the programs. Returns the exit status.
int print_compiled_exchange(CompiledExchange compiled, std::span<const Transfer> transfers,
                            bool summary, const Output& output);

// Labels the programs of a compiled exchange of `transfers` transfers as the tool shows them, in
// place: every program's role "exchange", and a title with the figures (`exchange: 2 transfers on
// 3 tiles, horizon 104 cycles, lower bound 104 (ratio 1.000), 12 words (largest program 6)`).
void label_compiled_exchange(CompiledExchange& compiled, std::size_t transfers);

// Adds `compile` and `pattern` with their options to `app`.
void add_compile_commands(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
