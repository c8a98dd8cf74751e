// What the pictures of program sets share (pictures.cpp defines it): text for SVG, the window of
// tiles and cycles a picture keeps, round numbers for axes, the PNG the overview embeds, and
// what each cycle of a program does. Every picture is built from the programs' words alone: the
// running sum of each word's event advance places it, and the select relation (a receiver's
// selecting XPIC ends one cycle after the data its sender started sending reaches the receiver's
// multiplexer) pairs sends with receives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/timing.hpp"

namespace loomwire::picturing {

// Pictures - Text

constexpr std::size_t MAX_NAME_CHARS = 40;
constexpr std::size_t MAX_TITLE_CHARS = 160;

// Whether XML allows character `c`.
bool xml_char(std::uint32_t c);
// `text` as XML character data (also safe in a quoted attribute): markup characters escaped,
// malformed UTF-8 and characters XML does not allow (control characters included) replaced with
// U+FFFD, cut to `limit` characters with an ellipsis.
std::string xml_text(std::string_view text, std::size_t limit = MAX_TITLE_CHARS);
// Characters `xml_text` would show, for width estimates.
std::size_t shown_chars(std::string_view text, std::size_t limit);
// A length in pixels, with at most two decimals.
std::string px(double value);
std::string cycles_text(std::uint64_t cycles);
// A word as 0x and eight hex digits.
std::string hex_word(Word word);
// ` name="value"`, for an element's attribute list.
std::string attribute(std::string_view name, std::string_view value);

// Pictures - Windows

// The number a window's tile range is compared with.
std::uint64_t tile_number(const TileProgram& program);
// The range problem of one window option, named as the option is.
std::optional<PictureError> range_problem(std::string_view option,
                                          const std::optional<NumberRange>& range);
// The cycle at which the last program of `set` ends: the horizon, or the longest program.
std::uint64_t set_span(const ProgramSet& set);
// The programs a window keeps, in the set's order; an error for a window that cannot be met.
PictureResult<std::vector<const TileProgram*>> kept_programs(const ProgramSet& set,
                                                             const PictureWindow& window);
// The cycle window's end, one past its last cycle (its last cycle when that is the largest).
std::uint64_t window_end(const NumberRange& cycles);

// Pictures - Round numbers

// A round step between ticks of at least `wanted` units: 1, 2 or 5 times a power of ten.
std::uint64_t round_step(double wanted);
// a + b, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b);
// The first multiple of `step` at or after `from`, or nothing when it passes 2^64 - 1.
std::optional<std::uint64_t> first_multiple_from(std::uint64_t from, std::uint64_t step);

// Pictures - Images (pictures_png.cpp)

// A PNG of `width` x `height` palette indices (row by row), its pixel data stored uncompressed:
// the image costs its pixel count in bytes, whatever the set.
std::string encode_png(std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& pixels,
                       const std::array<std::array<std::uint8_t, 3>, 256>& palette);
// `data` in base64, for a data URI.
std::string base64(std::string_view data);

// Pictures - What each cycle of a program does

// The plain-delay cycles that close the one-word data stage of a multicast receiver.
constexpr std::uint64_t ONE_WORD_STAGE_CLOSING = data_stage_shape(1, 0, true).closing;

// What a stretch of cycles does: X(enumerator, its name in a trace, its category there).
// Send: a send or send continuation. Select: a selecting XPIC, waiting for the data of the tile it
// names. Data: a data stage, the data arriving. Idle: a plain delay outside any data stage.
// Other: a PIC or data-stage XPIC outside a data stage.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_ACTIVITIES(X)            \
  X(Send, "send", "send")                 \
  X(Select, "receive: select", "receive") \
  X(Data, "receive: data", "receive")     \
  X(Idle, "idle", "idle")                 \
  X(Other, "other", "other")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class Activity : std::uint8_t {
#define LOOMWIRE_ACTIVITY_ENUMERATOR(value, name, category) value,
  LOOMWIRE_ACTIVITIES(LOOMWIRE_ACTIVITY_ENUMERATOR)
#undef LOOMWIRE_ACTIVITY_ENUMERATOR
};

// The name table; each row's meaning is its category.
inline constexpr std::array ACTIVITY_NAMES{
#define LOOMWIRE_ACTIVITY_NAME(value, name, category) \
  EnumName<Activity>{Activity::value, name, #value, category},
    LOOMWIRE_ACTIVITIES(LOOMWIRE_ACTIVITY_NAME)
#undef LOOMWIRE_ACTIVITY_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<Activity>> enum_names(
    Activity /*activity*/) noexcept {
  return ACTIVITY_NAMES;
}

// A stretch of one word's cycles that does one thing; a plain delay that closes a data stage and
// idles after it gives two pieces.
struct Piece {
  std::size_t index = 0;
  Word word = 0;
  DecodedInstruction decoded;
  std::uint64_t start = 0, end = 0;
  Activity activity = Activity::Idle;
};

// Calls `visit(piece)` for every piece of `words`, in order. The data stage that follows a
// selecting XPIC is read from its words: a selector-1600 XPIC of n cycles then the PIC delay
// (closing: n + 5 plain cycles), the PIC delay then a selector-1600 XPIC (closing: 57), or the
// PIC delay alone (closing: 6).
template <class Visit>
void for_each_piece(std::span<const Word> words, Visit&& visit) {
  enum class Stage : std::uint8_t { None, AfterSelect, AfterDataXpic, AfterFirstPic };
  Stage stage = Stage::None;
  std::uint64_t pending_closing = 0;  // AfterDataXpic: the closing the PIC delay will owe
  std::uint64_t owed = 0;             // plain-delay cycles still part of a data stage
  for_each_timed_word(
      words, [&](std::size_t index, Word word, std::uint64_t cycle, std::uint32_t advance) {
        if (advance == 0) return;
        const DecodedInstruction decoded = decode(word);
        Piece piece{index, word, decoded, cycle, cycle + advance, Activity::Other};
        switch (decoded.kind) {
          case InstructionKind::Send:
          case InstructionKind::SendContinuation:
            piece.activity = Activity::Send;
            stage = Stage::None;
            owed = 0;
            break;
          case InstructionKind::XpicDelay:
            if (decoded.selector != DATA_STAGE_SELECTOR) {
              piece.activity = Activity::Select;
              stage = Stage::AfterSelect;
              owed = 0;
            } else if (stage == Stage::AfterSelect) {
              piece.activity = Activity::Data;
              pending_closing = std::uint64_t{advance} + 5;
              stage = Stage::AfterDataXpic;
            } else if (stage == Stage::AfterFirstPic) {
              piece.activity = Activity::Data;
              owed = DATA_STAGE_BASE_CYCLES;
              stage = Stage::None;
            } else {
              stage = Stage::None;
            }
            break;
          case InstructionKind::PicDelay:
            if (stage == Stage::AfterDataXpic) {
              piece.activity = Activity::Data;
              owed = pending_closing;
              stage = Stage::None;
            } else if (stage == Stage::AfterSelect) {
              piece.activity = Activity::Data;
              owed = ONE_WORD_STAGE_CLOSING;
              stage = Stage::AfterFirstPic;
            } else {
              stage = Stage::None;
            }
            break;
          default: {  // a plain delay
            stage = Stage::None;
            const std::uint64_t data = std::min<std::uint64_t>(owed, advance);
            owed -= data;
            if (data > 0) {
              piece.end = cycle + data;
              piece.activity = Activity::Data;
              visit(piece);
              piece.start = piece.end;
              piece.end = cycle + advance;
            }
            piece.activity = Activity::Idle;
            if (piece.start == piece.end) return;
            break;
          }
        }
        visit(piece);
      });
}

}  // namespace loomwire::picturing
