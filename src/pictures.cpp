// Pictures of program sets: what the timeline (pictures_timeline.cpp), the overview
// (pictures_overview.cpp, with its image in pictures_png.cpp) and the trace (pictures_trace.cpp)
// share: text for SVG, the window of tiles and cycles a picture keeps, round numbers for axes.
#include "loomwire/pictures.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hex_text.hpp"
#include "pictures_common.hpp"
#include "text_layer.hpp"

namespace loomwire::picturing {

// Pictures - Text

bool xml_char(std::uint32_t c) {
  return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// `text` as XML character data (also safe in a quoted attribute): markup characters escaped,
// malformed UTF-8 and characters XML does not allow (control characters included) replaced with
// U+FFFD, cut to `limit` characters with an ellipsis.
std::string xml_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (count == limit) {
      out += "\xE2\x80\xA6";  // an ellipsis
      break;
    }
    ++count;
    const detail::Utf8Char decoded = detail::utf8_char(text.substr(i));
    const std::size_t length = decoded.length;
    const std::uint32_t c = decoded.code;
    // Overlong forms and surrogates are malformed; xml_char rejects both and values past U+10FFFF.
    if (length == 0 || !detail::utf8_shortest(c, length) || !xml_char(c)) {
      out += detail::UTF8_REPLACEMENT;
      i += length != 0 ? length : 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Characters `xml_text` would show, for width estimates.
std::size_t shown_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return std::min(count, limit + 1);
}

std::string px(double value) {
  char buffer[32];
  if (std::snprintf(buffer, sizeof buffer, "%.2f", value) < 0) return "0";
  return buffer;
}

std::string cycles_text(std::uint64_t cycles) { return std::to_string(cycles); }

std::string hex_word(Word word) { return detail::hex_text(word, 8); }

// The number a window's tile range is compared with.
std::uint64_t tile_number(const TileProgram& program) {
  return program.logical.value_or(program.physical);
}

// The range problem of one window option, named as the option is.
std::optional<PictureError> range_problem(std::string_view option,
                                          const std::optional<NumberRange>& range) {
  if (!range || range->first <= range->last) return std::nullopt;
  return PictureError{std::string(option) + " " + std::to_string(range->first) + ".." +
                      std::to_string(range->last) + ": the first is after the last"};
}

// The cycle at which the last program of `set` ends: the horizon, or the longest program.
std::uint64_t set_span(const ProgramSet& set) {
  std::uint64_t span = set.horizon.value_or(0);
  for (const TileProgram& program : set.programs) {
    std::uint64_t cycles = 0;
    for (const Word word : program.words) cycles += instruction_advance(word);
    span = std::max(span, cycles);
  }
  return span;
}

// The programs a window keeps, in the set's order; an error for a window that cannot be met.
PictureResult<std::vector<const TileProgram*>> kept_programs(const ProgramSet& set,
                                                             const PictureWindow& window) {
  if (auto problem = range_problem("tiles", window.tiles)) return std::unexpected(*problem);
  if (auto problem = range_problem("cycles", window.cycles)) return std::unexpected(*problem);
  std::vector<const TileProgram*> kept;
  for (const TileProgram& program : set.programs) {
    const std::uint64_t tile = tile_number(program);
    if (!window.tiles || (tile >= window.tiles->first && tile <= window.tiles->last))
      kept.push_back(&program);
  }
  if (window.tiles && kept.empty()) {
    return std::unexpected(PictureError{"tiles " + std::to_string(window.tiles->first) + ".." +
                                        std::to_string(window.tiles->last) +
                                        ": no program of the set is on these tiles"});
  }
  if (window.cycles) {
    const std::uint64_t span = set_span(set);
    if (window.cycles->first > span) {
      return std::unexpected(PictureError{
          "cycles " + std::to_string(window.cycles->first) + ".." +
          std::to_string(window.cycles->last) +
          ": the window starts after the set ends, at cycle " + std::to_string(span) +
          (set.horizon && *set.horizon == span ? " (its horizon)"
                                               : " (the end of its longest program)")});
    }
  }
  return kept;
}

// A round step between ticks of at least `wanted` units: 1, 2 or 5 times a power of ten.
std::uint64_t round_step(double wanted) {
  for (std::uint64_t decade = 1;; decade *= 10) {
    for (const std::uint64_t c : {decade, 2 * decade, 5 * decade}) {
      if (static_cast<double>(c) >= wanted) return c;
    }
    if (decade > UINT64_MAX / 100) return decade;
  }
}

// a + b, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// The first multiple of `step` at or after `from`, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> first_multiple_from(std::uint64_t from, std::uint64_t step) {
  const std::uint64_t below = from / step * step;
  return below == from ? std::optional<std::uint64_t>(from) : checked_add(below, step);
}

// Built by appending: GCC 12 warns (-Wrestrict, falsely) on the chain of `+` this once was.
std::string attribute(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 4);
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

// The cycle window's end, one past its last cycle (its last cycle when that is the largest).
std::uint64_t window_end(const NumberRange& cycles) {
  return cycles.last == UINT64_MAX ? cycles.last : cycles.last + 1;
}

}  // namespace loomwire::picturing
