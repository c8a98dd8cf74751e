// Timeline pictures: the programs of a program set drawn as a standalone SVG, one lane per tile on
// one shared cycle axis, so the moment each tile sends, listens or waits can be seen at a glance.
#pragma once

#include <cstdint>
#include <string>

#include "program_set.hpp"

namespace loomwire::tool {

// A stretch of more cycles than this in which no lane starts or ends a word is drawn at a fixed
// width behind a break mark, so a long delay does not squeeze every short event to nothing.
inline constexpr std::uint64_t TIMELINE_BREAK_CYCLES = 1000;

// A standalone SVG document of `set`. Each program is a lane named by its role, logical and
// physical tile; each word with a nonzero event advance is a box from its start cycle to its end
// cycle (the running sum of `instruction_advance` from the program's start), coloured by its
// kind, with its disassembly as a tooltip and, where it fits, as a label. Words that take no time
// are small markers at their cycle; the horizon, when set, is a dashed line. Boxes, markers,
// ticks, breaks and the horizon carry data attributes in cycles (data-start, data-end,
// data-cycle, data-from, data-to) and boxes also data-lane, data-index, data-word and data-kind.
// Never fails: every text taken from `set` is escaped and stripped of characters XML forbids.
[[nodiscard]] std::string render_timeline_svg(const ProgramSet& set);

}  // namespace loomwire::tool
