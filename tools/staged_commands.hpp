// Staged plans in the tool: `compile` and `check` of staged documents (exchange stages and the
// tiles' combine steps between them), and the reductions of the `collective` command.
#pragma once

#include <iosfwd>
#include <string>

#include "check_commands.hpp"
#include "collective_commands.hpp"
#include "compile_commands.hpp"
#include "outcome.hpp"

namespace loomwire::tool {

// Compiles every exchange stage of the staged document `text` (read from `input`), proves the
// whole (the staged checker, against the document's expected result when it has one) and prints
// a line per stage and the figures (--json: the compiled document; --summary: the figures alone).
// A malformed document, a stage the compiler refuses or a proof that fails prints `error: ...`
// and returns 1.
int run_compile_staged(const CompileCommandOptions& options, const std::string& text,
                       const Output& output);

// Proves the compiled staged document `text`: every exchange stage as `check` checks a set, the
// combine steps and the expected result (the document's own, or that of the --transfers
// document, which also gives every exchange stage's transfers). Exit status as `check`.
int run_check_staged(const CheckOptions& options, const std::string& text, std::istream& in,
                     const Output& output);

// Whether `kind` names a reduction ("reduce", "reduce-scatter", "all-reduce").
[[nodiscard]] bool is_reduction(const std::string& kind);

// Plans the reduction the `collective` options ask for and writes it as a staged document with
// its expected result and "reduction": {"kind","algorithm",...,"lower_bound","figures"}.
int run_reduction(const CollectiveOptions& options, const Output& output);

}  // namespace loomwire::tool
