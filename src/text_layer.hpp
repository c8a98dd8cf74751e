// The text every writer of the library shares: well-formed UTF-8 (as the JSON writers, the SVG
// writer and the program-set text reader judge it), JSON strings and decimal numbers. The JSON
// forms, the pictures and the traces all write their text through these.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loomwire::detail {

// Text - UTF-8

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
    const bool fits =
        i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      ill_formed = i;
      return 0;
    }
  }
  return length;
}

// One character as its lead byte announces it: `length` bytes (0 when the lead byte leads
// nothing, the text ends too soon or a byte after it is not a continuation byte) and the code
// point they spell, which may still be an overlong form, a surrogate or past U+10FFFF.
struct Utf8Char {
  std::size_t length = 0;
  std::uint32_t code = 0;
};

inline Utf8Char utf8_char(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  Utf8Char out;
  if (lead < 0x80) return {1, lead};
  if ((lead & 0xE0U) == 0xC0U) {
    out = {2, lead & 0x1FU};
  } else if ((lead & 0xF0U) == 0xE0U) {
    out = {3, lead & 0x0FU};
  } else if ((lead & 0xF8U) == 0xF0U) {
    out = {4, lead & 0x07U};
  } else {
    return {};
  }
  if (out.length > text.size()) return {};
  for (std::size_t k = 1; k < out.length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0U) != 0x80U) return {};
    out.code = (out.code << 6U) | (next & 0x3FU);
  }
  return out;
}

// Whether `c`, spelt in `length` bytes, is no overlong form.
constexpr bool utf8_shortest(std::uint32_t code, std::size_t length) {
  constexpr std::array<std::uint32_t, 5> SMALLEST = {0, 0, 0x80, 0x800, 0x10000};
  return length < SMALLEST.size() && code >= SMALLEST[length];
}

// U+FFFD, what replaces text that is not well-formed.
inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// Text - JSON strings

// How a JSON string is written: the short escapes (\n, \t, ...) or \u00XX for every control
// character; one U+FFFD for each ill-formed part of the UTF-8, or one for each byte of it.
struct JsonStringStyle {
  bool short_escapes = true;
  bool replace_each_byte = false;
};

// `text` as a JSON string in double quotes, appended to `out`: quotes, backslashes and control
// characters escaped, ill-formed UTF-8 replaced with U+FFFD.
inline void append_json_string(std::string& out, std::string_view text,
                               JsonStringStyle style = {}) {
  constexpr std::string_view HEX = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      std::size_t ill_formed = 0;
      const std::size_t length = utf8_sequence(text.substr(i), ill_formed);
      if (length == 0) {
        out += UTF8_REPLACEMENT;
        i += style.replace_each_byte ? 1 : ill_formed;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      continue;
    }
    if (style.short_escapes) {
      switch (c) {
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
    }
    if (byte < 0x20) {
      out += "\\u00";
      out += HEX[byte >> 4U];
      out += HEX[byte & 0xFU];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Text - Numbers

// `value` in decimal, appended to `out`.
inline void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace loomwire::detail
