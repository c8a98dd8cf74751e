/*
 * Turns instruction words into lines of text for a terminal. A word is decoded first; the result
 * supplies the disassembly and the kind that picks a colour code, which the style applies or
 * drops. In a program listing the index and cycle columns are padded before the coloured text is
 * appended, so escape bytes do not disturb their alignment.
 */
#include "render.hpp"

#include <array>
#include <charconv>

#include "loomwire/disassemble.hpp"
#include "loomwire/timing.hpp"

namespace loomwire::tool {
namespace {

std::string_view kind_color(InstructionKind kind) {
  switch (kind) {
    case InstructionKind::PlainDelay:
      return "2";  // dim: time passing
    case InstructionKind::PicDelay:
    case InstructionKind::XpicDelay:
      return "36";  // cyan: listening
    case InstructionKind::Send:
    case InstructionKind::SendContinuation:
      return "32";  // green: sending
    case InstructionKind::Data:
      return "31";  // red: not an instruction
    default:
      return "";
  }
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

std::string Style::paint(std::string_view text, std::string_view ansi_code) const {
  if (!color || ansi_code.empty()) return std::string(text);
  return "\x1b[" + std::string(ansi_code) + "m" + std::string(text) + "\x1b[0m";
}

std::string hex_number(std::uint32_t value) {
  std::array<char, 8> digits{};
  // Eight digits hold the largest 32-bit value in base 16. No terminator is written, so the
  // returned end pointer sets the length; zero gives 0x0.
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

std::string hex_word(Word word) {
  std::string out = hex_number(word);
  // hex_number returns 3 to 10 characters, so the subtraction cannot wrap. 0x50170 has 7, so 3
  // zeros go in after the prefix: 0x00050170.
  out.insert(2, 10 - out.size(), '0');
  return out;
}

std::string render_instruction(Word word, const Style& style, const TileNames* names) {
  const DecodedInstruction decoded = decode(word);
  return style.paint(names != nullptr ? format_named(decoded, *names) : format(decoded),
                     kind_color(decoded.kind));
}

std::string render_program(std::span<const Word> words, const Style& style,
                           const TileNames* names) {
  std::string out;
  // The count has at least as many digits as the last index: 120 words give width 3 for indexes 0
  // to 119.
  const std::size_t index_width = std::to_string(words.size()).size();
  for_each_timed_word(
      words, [&](std::size_t index, Word word, std::uint64_t start, std::uint32_t advance) {
        out += "  " + padded(std::to_string(index), index_width) + "  " +
               padded(cycles_text(start, advance), 16) + "  " + hex_word(word) + "  " +
               render_instruction(word, style, names) + '\n';
      });
  return out;
}

std::string render_stored_words(std::uint32_t address, std::span<const Word> words,
                                const Style& /*style*/) {
  std::string out;
  std::uint64_t at = address;
  for (const Word word : words) {
    out += "  " + hex_number(static_cast<std::uint32_t>(at)) + "  " + hex_word(word) + '\n';
    at += 4;
  }
  return out;
}

}  // namespace loomwire::tool
