// Human output: programs as one line per word with its place on the tile's timeline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire::tool {

struct Style {
  bool color = false;
  [[nodiscard]] std::string paint(std::string_view text, std::string_view ansi_code) const;
  [[nodiscard]] std::string heading(std::string_view text) const { return paint(text, "1"); }
};

// Lowercase hex with 0x and eight digits: 0x40a00086.
[[nodiscard]] std::string hex_word(Word word);
// Lowercase hex with 0x, no padding: 0x50170.
[[nodiscard]] std::string hex_number(std::uint32_t value);

// The disassembly of one word, coloured by its kind when the style asks for colour; with `names`,
// XPIC selectors name their tiles (`sel tile 0 (physical 0)`, `sel data`).
[[nodiscard]] std::string render_instruction(Word word, const Style& style,
                                             const TileNames* names = nullptr);

// Every word with its index, the cycle range it occupies ([start, end) counted from the
// program's start; words with no advance show the cycle they run at), hex and disassembly.
[[nodiscard]] std::string render_program(std::span<const Word> words, const Style& style,
                                         const TileNames* names = nullptr);

// The short identifiers of the parts a tile plays (a TileProgram's role), from the library's
// table of roles; people read the description.
inline constexpr std::string_view ROLE_SENDER = enum_name(ProgramRole::Sender);
inline constexpr std::string_view ROLE_RECEIVER = enum_name(ProgramRole::Receiver);
inline constexpr std::string_view ROLE_XREQ = enum_name(ProgramRole::Xreq);
inline constexpr std::string_view ROLE_TARGET = enum_name(ProgramRole::Target);
inline constexpr std::string_view ROLE_COMBINED = enum_name(ProgramRole::Combined);
inline constexpr std::string_view ROLE_EXCHANGE = enum_name(ProgramRole::Exchange);

// Words stored from `address` on, one per line with its byte address.
[[nodiscard]] std::string render_stored_words(std::uint32_t address, std::span<const Word> words,
                                              const Style& style);

}  // namespace loomwire::tool
