/*
 * Converts a program set into trace events, walking each program once with a running cycle count.
 * Naming events for the process and each thread go ahead of the slices they label. Every program's
 * count starts at zero, so all lanes share one time origin.
 */
#include "trace.hpp"

#include <cstdint>

#include "loomwire/disassemble.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

constexpr int PROCESS_ID = 1;

// Builds a metadata event ("M"), which labels or orders tracks and has no time of its own.
Json metadata(std::string_view name, int thread, const Json& args) {
  return Json{{"name", name}, {"ph", "M"}, {"pid", PROCESS_ID}, {"tid", thread}, {"args", args}};
}

}  // namespace

Json trace_json(const ProgramSet& set) {
  Json events = Json::array();
  events.push_back(metadata("process_name", 0, Json{{"name", set.title}}));
  for (std::size_t lane = 0; lane < set.programs.size(); ++lane) {
    const TileProgram& program = set.programs[lane];
    // Thread numbers start at 1, leaving 0 to the process name event. The same number is the sort
    // index, which asks viewers to keep program order.
    const int thread = static_cast<int>(lane) + 1;
    events.push_back(metadata("thread_name", thread, Json{{"name", tile_heading(program)}}));
    events.push_back(metadata("thread_sort_index", thread, Json{{"sort_index", thread}}));
    std::uint64_t cycle = 0;
    for (std::size_t index = 0; index < program.instructions.size(); ++index) {
      const Word word = program.instructions[index];
      const std::uint32_t advance = instruction_advance(word);
      // Skipped words still use up an index. Advances of 3, 0 and 5 give slices at cycle 0 with
      // index 0 and at cycle 3 with index 2.
      if (advance == 0) continue;
      const DecodedInstruction decoded = decode(word);
      events.push_back(Json{{"name", mnemonic(decoded.kind)},
                            {"cat", kind_id(decoded.kind)},
                            {"ph", "X"},
                            {"pid", PROCESS_ID},
                            {"tid", thread},
                            {"ts", cycle},
                            {"dur", advance},
                            {"args", Json{{"index", index},
                                          {"word", hex_word(word)},
                                          {"text", format(decoded)}}}});
      cycle += advance;
    }
  }
  return Json{{"traceEvents", std::move(events)}, {"displayTimeUnit", "ns"}};
}

}  // namespace loomwire::tool
