// `loomwire rebind`: a compiled exchange given the addresses of a new transfer list of the same
// shape, without compiling again; and the reading of a compiled document with its relocation
// table, which the batch's `rebind` shares.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "cli_rules.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/rebind.hpp"
#include "outcome.hpp"

namespace loomwire::tool {

// The compiled exchange in `text` as `compile --json` writes it: programs, placements, figures
// and the relocation table ("relocations"), read strictly. An Input failure naming `source` and
// the place otherwise; a document written before compiled documents carried their relocation
// table is refused with a sentence that says so (compile its list again).
[[nodiscard]] std::expected<CompiledExchange, Failure> compiled_exchange_from(
    const std::string& source, std::string_view text);

// A rebind error as the tool reports it: its debug form and its sentence.
[[nodiscard]] Failure rebind_failure(const RebindError& error);

struct RebindCommandOptions {
  std::string compiled;   // the compiled document (compile --json); "-" for standard input
  std::string transfers;  // the new transfer list; "-" for standard input
  bool summary = false;   // the figures only, no programs
};
// Rebinds the compiled exchange to the addresses of the new list and prints what `compile` prints
// for that list, byte for byte: the rebound programs are checked as a compile's are. A list of
// another shape, an address the compiler refuses or addresses that make the exchange unsound
// print `error: ...` and return 1.
int run_rebind(const RebindCommandOptions& options, std::istream& in, const Output& output);

// Adds `rebind` with its options to `app`.
void add_rebind_command(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
