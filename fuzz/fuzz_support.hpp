// What every fuzz target shares: invariant checks that print and abort (so they work without a
// sanitizer, in the plain replay build too), and a reader that turns the fuzzer's bytes into
// operands biased towards the edges of their ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "loomwire/error.hpp"

namespace loomwire::fuzz {

// Checks - printing and aborting

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition,
                                      const std::string& detail = {}) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The value as text for a failure report: integers in decimal and hex, errors in their debug form.
template <class T>
std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else if constexpr (std::is_integral_v<T>) {
    char text[64];
    if constexpr (std::is_signed_v<T>) {
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    } else {
      std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(value),
                    static_cast<unsigned long long>(value));
    }
    return text;
  } else if constexpr (std::is_same_v<T, ExchangeError>) {
    return to_string(value);
  } else {
    return "(value)";
  }
}

template <class A, class B>
void check_equal(const A& actual, const B& expected, const char* file, int line, const char* text) {
  if (!(actual == expected)) {
    check_failed(file, line, text, "left: " + shown(actual) + ", right: " + shown(expected));
  }
}

}  // namespace loomwire::fuzz

#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) ::loomwire::fuzz::check_failed(__FILE__, __LINE__, #condition); \
  } while (false)

#define CHECK_EQ(actual, expected) \
  ::loomwire::fuzz::check_equal((actual), (expected), __FILE__, __LINE__, #actual " == " #expected)

namespace loomwire::fuzz {

// Input - the fuzzer's bytes as operands

// Reads operands from the input front to back; past the end every read gives 0, so any input,
// even an empty one, is a complete run.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const noexcept { return offset_ >= size_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return empty() ? 0 : size_ - offset_; }

  std::uint8_t byte() noexcept { return empty() ? 0 : data_[offset_++]; }
  bool flag() noexcept { return (byte() & 1U) != 0; }
  std::uint16_t u16() noexcept {
    const auto low = std::uint32_t{byte()};
    return static_cast<std::uint16_t>(low | std::uint32_t{byte()} << 8);
  }
  std::uint32_t u32() noexcept {
    const auto low = std::uint32_t{u16()};
    return low | std::uint32_t{u16()} << 16;
  }
  // An index below `n` (n > 0).
  std::size_t index(std::size_t n) noexcept { return byte() % n; }

  // One selector byte, then:
  //   0x00..0x3F  a whole little-endian u32 (the exact value; what the seed files use);
  //   0x40..0x7F  a u32 reduced below `span` (a u16 when span is 0): the inside of the range;
  //   0x80..0xFF  an edge, chosen by the selector, moved by a signed step of -8..8 read next.
  std::uint32_t value(std::initializer_list<std::uint32_t> edges, std::uint32_t span = 0) noexcept {
    const std::uint8_t selector = byte();
    if (selector < 0x40) return u32();
    if (selector < 0x80) return span == 0 ? u16() : u32() % span;
    const std::uint32_t edge = *(edges.begin() + (selector - 0x80U) % edges.size());
    const int step = static_cast<int>(byte() % 17U) - 8;  // -8..8
    return edge + static_cast<std::uint32_t>(step);       // wraps modulo 2^32, as intended
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace loomwire::fuzz
