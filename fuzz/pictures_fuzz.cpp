// The pictures (timeline, overview, trace) on arbitrary program sets and windows.
//
// - They never crash or hang, whatever the words and however a window reaches to the largest
//   cycle: every cycle window and axis is counted in checked arithmetic.
// - A timeline or overview fails only on a window that cannot be met (a range whose first number
//   is after its last, a tile range that keeps no program, a cycle window that starts after the
//   set ends), with a message; these sets are far below the timeline's word limit.
// - What they draw is one whole document: an SVG from its XML declaration to its closing tag,
//   within the overview's size bound; a trace is one JSON object.
//
// Input: a few bytes for the set's shape (programs, horizon), then each program's tile numbers
// and words, then the window (each range present or not, its ends near the edges that matter).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/pictures.hpp"

namespace {

using loomwire::NumberRange;
using loomwire::PictureWindow;
using loomwire::ProgramSet;
using loomwire::TileProgram;
using loomwire::Word;
using loomwire::fuzz::FuzzInput;

// One word, biased towards what the pictures treat apart: delays short and long, the receive
// stages, sends, and anything at all.
Word word_from(FuzzInput& in) {
  switch (in.byte() % 6U) {
    case 0:
      return loomwire::delay(in.value({0, 999, 1000, 1001, 0x7FFFF}, 0x80000) & 0x7FFFFU);
    case 1:
      return loomwire::delay_pic(in.byte() % 128U, 0, in.value({0, 1, 0x3FFFF}) & 0x3FFFFU);
    case 2:
      return loomwire::delay_xpic(in.value({0, 1, 4095}, 4096) & 0xFFFU, 0,
                                  in.flag() ? 1600U : in.value({0, 1600, 2047}, 2048) & 0x7FFU);
    case 3:
      return loomwire::send_off(in.value({0, 1, 4095}, 4096) & 0xFFFU, in.byte() % 4U, 0);
    case 4:
      return 0x78000000U | (in.u32() & 0x7FFFFFFU);  // a send
    default:
      return in.u32();
  }
}

// A cycle near the edges a window can meet: 0, the set's end, the largest cycle, or any.
std::uint64_t cycle_from(FuzzInput& in, std::uint64_t span) {
  const std::uint64_t step = in.byte() % 4U;
  switch (in.byte() % 5U) {
    case 0:
      return step;
    case 1:
      return span + step;
    case 2:
      return span >= step ? span - step : 0;
    case 3:
      return UINT64_MAX - step;
    default:
      return std::uint64_t{in.u32()} << (in.byte() % 33U);
  }
}

std::optional<NumberRange> range_from(FuzzInput& in, std::uint64_t edge) {
  if (!in.flag()) return std::nullopt;
  return NumberRange{cycle_from(in, edge), cycle_from(in, edge)};
}

std::uint64_t span_of(const ProgramSet& set) {
  std::uint64_t span = set.horizon.value_or(0);
  for (const TileProgram& program : set.programs) {
    std::uint64_t cycles = 0;
    for (const Word word : program.words) cycles += loomwire::instruction_advance(word);
    span = std::max(span, cycles);
  }
  return span;
}

// Whether the window can be met: the failures the pictures may report.
bool window_met(const ProgramSet& set, const PictureWindow& window) {
  if (window.tiles && window.tiles->first > window.tiles->last) return false;
  if (window.cycles && window.cycles->first > window.cycles->last) return false;
  if (window.tiles) {
    bool kept = false;
    for (const TileProgram& program : set.programs) {
      const std::uint64_t tile = program.logical.value_or(program.physical);
      kept = kept || (tile >= window.tiles->first && tile <= window.tiles->last);
    }
    if (!kept) return false;
  }
  return !window.cycles || window.cycles->first <= span_of(set);
}

// The sets here hold far fewer words than TIMELINE_MAX_WORDS, so only the window may fail.
void check_svg(const loomwire::PictureResult<std::string>& svg, bool met) {
  if (!svg) {
    CHECK(!svg.error().message.empty());
    CHECK(!met);
    return;
  }
  CHECK(met);
  CHECK(svg->starts_with("<?xml"));
  CHECK(svg->ends_with("</svg>\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  ProgramSet set;
  const std::size_t programs = in.byte() % 6U;
  if (in.flag()) set.horizon = in.value({0, 1, 0xFFFFFFFF});
  if (in.flag()) set.title = "set <&> \x01";
  for (std::size_t p = 0; p < programs; ++p) {
    TileProgram program;
    program.physical = in.u16();
    if (in.flag()) program.logical = in.u16();
    program.role = in.flag() ? "receiver" : "";
    const std::size_t words = in.byte() % 24U;
    for (std::size_t w = 0; w < words; ++w) program.words.push_back(word_from(in));
    set.programs.push_back(std::move(program));
  }
  const std::uint64_t span = span_of(set);
  PictureWindow window;
  window.tiles = range_from(in, set.programs.empty() ? 0 : set.programs.front().physical);
  window.cycles = range_from(in, span);
  const bool met = window_met(set, window);

  check_svg(loomwire::draw_timeline(set, window), met);
  const loomwire::PictureResult<std::string> overview = loomwire::draw_overview(set, window);
  check_svg(overview, met);
  if (overview) {
    CHECK(overview->size() <
          4 * std::size_t{loomwire::OVERVIEW_MAX_COLUMNS} * loomwire::OVERVIEW_MAX_ROWS / 3 +
              200'000);
  }
  std::string trace;
  loomwire::write_trace(trace, set);
  CHECK(trace.starts_with("{\"traceEvents\":"));
  CHECK(trace.ends_with("}") || trace.ends_with("}\n"));
  return 0;
}
