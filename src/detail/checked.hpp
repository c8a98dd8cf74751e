// Overflow-checked arithmetic on caller-supplied values.
#pragma once

#include <cstdint>
#include <optional>

namespace loomwire::detail {

// a + b, or nothing when the sum does not fit std::uint32_t.
[[nodiscard]] constexpr std::optional<std::uint32_t> checked_add(std::uint32_t a,
                                                                 std::uint32_t b) noexcept {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace loomwire::detail
