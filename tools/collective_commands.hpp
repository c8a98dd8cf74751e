// The `collective` command: one collective (broadcast, gather, all-gather, halo, ...) over a range
// of tiles written as a transfer list, with the layout it promises, its lower bound and the
// algorithm used, ready for `compile` and `check`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

struct CollectiveOptions {
  std::string kind;
  std::string tiles = "0..1471";  // logical tiles A..B, inclusive
  std::uint32_t words = 1;
  std::string algorithm = "auto";
  std::uint32_t root = 0;
  std::uint32_t distance = 1;
  std::vector<std::uint32_t> permutation;
  std::string grid;  // "RxC"; required by transpose and halo
  std::uint32_t neighbours = 4;
  bool wrap = false;
  std::uint32_t arity = 4;
  std::uint32_t source = 0x0;
  std::uint32_t destination = 0x40000;
  std::uint32_t scratch = 0xA0000;
  std::string compile;  // where to write the compiled programs too; empty: not written
  // Reductions only.
  std::uint32_t scratch_bytes = 0;
  std::string first = "auto";
  std::string gather = "auto";
  std::uint32_t combine_cycles = 1;
  std::uint32_t stage_cycles = 100;
  // The options given on the command line ("--root", ...), filled in when it is parsed.
  std::vector<std::string> given;
};

// Adds `collective` and its options (defaults shown in its --help) to `app`.
void add_collective_command(CLI::App& app, CommandLine& line);

// Writes {"transfers": [...], "layout": [...], "collective": {"kind", "algorithm",
// "lower_bound", "horizon"}} ("horizon" only when the algorithm was chosen by compiling). With
// `compile`, also writes to that file the document `compile --json` prints for the list: the
// programs auto compiled when it chose by compiling, otherwise the list compiled once here; they
// are checked as `compile` checks them. A request the library refuses prints `error: ...` naming
// the option and returns 1, as does a list that does not compile or fails its check; nothing is
// written then.

int run_collective(const CollectiveOptions& options, const Output& output);

}  // namespace loomwire::tool
