// `loomwire assemble`: text in the disassembler's syntax, decoded words or program listings back
// to words.
#pragma once

#include <iosfwd>
#include <string>

#include "outcome.hpp"

namespace loomwire::tool {

struct AssembleOptions {
  std::string input;  // a text file; empty or "-" for standard input
};

// Assembles `input` and prints one word per line in 0x hex (--json: an array of the words). A
// label `sel tile L (physical P)` must agree with the processor's tiles. A listing line whose
// instruction text gives another word than its hex column is assembled from the text, with a
// warning on `output.err`. An unreadable input or a line that cannot be assembled prints
// `error: ...` naming the line, the column and the token, prints no word and returns 1.
int run_assemble(const AssembleOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
