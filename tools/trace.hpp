// A program set as a trace that timeline viewers open: one track per tile, one slice per timed
// word from the cycle it starts to the cycle it ends, one cycle shown as one microsecond.
#pragma once

#include "json_values.hpp"
#include "program_set.hpp"

namespace loomwire::tool {

// {"traceEvents": [...], "displayTimeUnit": "ns"}: a process named by the set's title; per
// program a thread (tid 1, 2, ... in program order) named by its heading; per word with a
// nonzero advance a complete event ("ph": "X") with "ts" its start cycle (the sum of the
// advances of the words before it), "dur" its advance, "name" its mnemonic, "cat" its kind, and
// "args" {"index", "word" (hex), "text" (disassembly)}. Words with no advance take no time and
// have no slice.
[[nodiscard]] Json trace_json(const ProgramSet& set);

}  // namespace loomwire::tool
