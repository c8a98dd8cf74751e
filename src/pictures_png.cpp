// The overview's image: a palette PNG stored uncompressed, and base64 for its data URI.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pictures_common.hpp"

namespace loomwire::picturing {
namespace {

// A PNG of `width` x `height` palette indices (row by row), its pixel data stored uncompressed:
// the image costs its pixel count in bytes, whatever the set.
class Png {
 public:
  // `pixels` must hold at least `width` * `height` entries, since each row is copied through a raw
  // pointer with no look at the vector's size.
  static std::string encode(std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& pixels,
                            const std::array<std::array<std::uint8_t, 3>, 256>& palette) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    // The length 5 is passed because the literal holds zero bytes; without it the string would end
    // after "\x08\x03".
    header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette, deflate, no interlace
    chunk(png, "IHDR", header);
    std::string colours;
    for (const auto& colour : palette)
      for (const std::uint8_t c : colour) colours += static_cast<char>(c);
    chunk(png, "PLTE", colours);
    // Each row opens with filter type 0 (none).
    std::string raw;
    // One filter byte plus `width` indices per row: a 3 x 2 image gives 2 * 4 = 8 bytes. Widening
    // `height` first keeps the product out of 32-bit arithmetic.
    raw.reserve(static_cast<std::size_t>(height) * (width + 1));
    for (std::uint32_t row = 0; row < height; ++row) {
      raw += '\0';
      const auto* first = pixels.data() + static_cast<std::size_t>(row) * width;
      raw.append(reinterpret_cast<const char*>(first), width);
    }
    std::string zlib = "\x78\x01";
    constexpr std::size_t STORED_MAX = 65535;
    // Splits `raw` into stored deflate blocks of at most 65535 bytes: 70000 bytes become a block
    // of 65535 and a final one of 4465. The exit test sits at the end, so even empty data gets its
    // final block.
    for (std::size_t at = 0;;) {
      const std::size_t length = std::min(STORED_MAX, raw.size() - at);
      const bool last = at + length == raw.size();
      zlib += static_cast<char>(last ? 1 : 0);
      // The length goes out low byte first, followed by its ones' complement: 5 is written as 05
      // 00 FA FF. STORED_MAX keeps it within these two bytes.
      zlib += static_cast<char>(length & 0xFFU);
      zlib += static_cast<char>(length >> 8U);
      zlib += static_cast<char>(~length & 0xFFU);
      zlib += static_cast<char>((~length >> 8U) & 0xFFU);
      zlib.append(raw, at, length);
      at += length;
      if (last) break;
    }
    // The checksum covers the rows before they were split into blocks, and is stored high byte
    // first, unlike the block lengths.
    put32(zlib, adler32(raw));
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
  }

 private:
  static void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
  }
  // Reducing after each byte keeps both sums below 65521, so each fits its 16-bit half. For "a"
  // (97), both sums are 98 and the result is 0x00620062.
  static std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    for (const char c : data) {
      a = (a + static_cast<unsigned char>(c)) % 65521U;
      b = (b + a) % 65521U;
    }
    return (b << 16U) | a;
  }
  static std::uint32_t crc32(std::string_view data) {
    // Built once, on the first call, and reused by later chunks.
    static const std::array<std::uint32_t, 256> TABLE = [] {
      std::array<std::uint32_t, 256> table{};
      for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
        table[n] = c;
      }
      return table;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char byte : data)
      c = TABLE[(c ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (c >> 8U);
    return c ^ 0xFFFFFFFFU;
  }
  // The length counts `data` alone, while the CRC covers the type and the data. IEND, with no
  // data, therefore still takes 4 + 4 + 4 = 12 bytes.
  static void chunk(std::string& png, std::string_view type, std::string_view data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    put32(png, crc32(body));
  }
};

}  // namespace

std::string base64(std::string_view data) {
  constexpr std::string_view DIGITS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four digits for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The step through unsigned char stops bytes from 0x80 up from sign-extending into the other
    // digits. "M" (0x4D) gives the group 0x4D0000, whose first two digits are 19 and 16: "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16U;
    if (i + 1 < data.size())
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8U;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    out += DIGITS[(group >> 18U) & 63U];
    out += DIGITS[(group >> 12U) & 63U];
    out += i + 1 < data.size() ? DIGITS[(group >> 6U) & 63U] : '=';
    out += i + 2 < data.size() ? DIGITS[group & 63U] : '=';
  }
  return out;
}

std::string encode_png(std::uint32_t width, std::uint32_t height,
                       const std::vector<std::uint8_t>& pixels,
                       const std::array<std::array<std::uint8_t, 3>, 256>& palette) {
  return Png::encode(width, height, pixels, palette);
}

}  // namespace loomwire::picturing
