// Well-formed UTF-8, as the JSON writers and the program-set text reader judge it.
#pragma once

#include <cstddef>
#include <string_view>

namespace loomwire::detail {

// The length of the well-formed UTF-8 sequence at the start of non-empty `text` (1 for ASCII),
// or 0 when it starts with an ill-formed part (overlong forms, surrogates and code points past
// U+10FFFF are); `ill_formed` is then that part's length (at least 1): the lead byte and the
// continuation bytes that fit it before the first that does not.
inline std::size_t utf8_sequence(std::string_view text, std::size_t& ill_formed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ill_formed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                      byte(i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      ill_formed = i;
      return 0;
    }
  }
  return length;
}

}  // namespace loomwire::detail
