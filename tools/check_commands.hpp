// The `check` command: proves a program set sound, optionally against the transfer list it
// should carry out and the layout it should leave.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "loomwire/checker.hpp"
#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

struct CheckOptions {
  std::string input;      // a program-set JSON file; empty or "-" for `in`
  std::string transfers;  // when set, a transfer-list JSON file ("-" for `in`) to check against
  std::string layout;     // when set, a JSON file with the expected layout ("-" for `in`)
  std::uint32_t max_findings = DEFAULT_MAX_FINDINGS;  // listed; the rest are counted
};
// Checks a program set: prints every finding and a summary, or with --json the report as data.
// Returns 0 when the set holds, 1 when it has an error or an input cannot be read, 2 when both
// inputs would be standard input.
int run_check(const CheckOptions& options, std::istream& in, const Output& output);

// Adds `check` with its options to `app`; its help states its own exit-status rule.
void add_check_command(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
