// Numbers in lowercase hexadecimal with 0x, as the disassembler, the assembler, the checker and
// the compiler write addresses and words in their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace loomwire::detail {

// `value` as 0x and at least `digits` hex digits (`0x100000`, `hex_text(9, 8)` is `0x00000009`).
inline std::string hex_text(std::uint64_t value, int digits = 1) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), DIGITS[value & 0xF]);
    value >>= 4;
    --digits;
  } while (value != 0 || digits > 0);
  return "0x" + text;
}

}  // namespace loomwire::detail
