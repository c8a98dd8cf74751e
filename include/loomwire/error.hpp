// The one error type of loomwire: every fallible operation returns a value or one ExchangeError.
// Errors are small trivially copyable values; Schedule messages are static texts compared by content.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace loomwire {

// The variants, in their fixed order.
enum class ErrorKind : std::uint8_t {
  Tile,             // a logical tile the topology does not contain (payload: the tile)
  DuplicateTile,    // a point-to-point exchange from a tile to itself
  Count,            // a word count outside 1..4148 (payload: the count)
  ReceiverSet,      // an empty multicast receiver list, a repeat, the sender, or an unknown tile
  Schedule,         // any other operand, timing or layout failure (payload: a static message)
  PlanOffsetRange,  // a start offset a row cannot absorb (payload: cycles, maximum)
  Address,          // a buffer address that cannot be patched (payload: the byte address)
  HostPacket,       // host transfer, packet or host program parameters out of range
};

struct ExchangeError {
  ErrorKind kind{};
  std::uint32_t value = 0;    // Tile, Count, Address: the offending number; PlanOffsetRange: cycles
  std::uint32_t maximum = 0;  // PlanOffsetRange: the largest offset the row could take
  std::string_view message;   // Schedule: a string literal, never allocated

  static constexpr ExchangeError tile(std::uint16_t logical) noexcept {
    return {ErrorKind::Tile, logical, 0, {}};
  }
  static constexpr ExchangeError duplicate_tile() noexcept {
    return {ErrorKind::DuplicateTile, 0, 0, {}};
  }
  static constexpr ExchangeError count(std::uint32_t words) noexcept {
    return {ErrorKind::Count, words, 0, {}};
  }
  static constexpr ExchangeError receiver_set() noexcept {
    return {ErrorKind::ReceiverSet, 0, 0, {}};
  }
  // `text` must outlive the program (a string literal).
  static constexpr ExchangeError schedule(std::string_view text) noexcept {
    return {ErrorKind::Schedule, 0, 0, text};
  }
  static constexpr ExchangeError plan_offset_range(std::uint32_t cycles,
                                                   std::uint32_t largest) noexcept {
    return {ErrorKind::PlanOffsetRange, cycles, largest, {}};
  }
  static constexpr ExchangeError address(std::uint32_t byte_address) noexcept {
    return {ErrorKind::Address, byte_address, 0, {}};
  }
  static constexpr ExchangeError host_packet() noexcept {
    return {ErrorKind::HostPacket, 0, 0, {}};
  }

  // Same variant and same payload; Schedule texts compare character by character.
  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

static_assert(std::is_trivially_copyable_v<ExchangeError>);

template <class T>
using Result = std::expected<T, ExchangeError>;

// The debug form: `Tile(1472)`, `DuplicateTile`, `Schedule("sender delay")`,
// `PlanOffsetRange { cycles: 524289, maximum: 524288 }`, ...
[[nodiscard]] std::string to_string(const ExchangeError& error);
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

// The variant's name as in the debug form (`Tile`, `Schedule`, ...).
[[nodiscard]] std::string_view kind_name(ErrorKind kind) noexcept;

// A sentence for people: what went wrong, in plain words, with the payload.
[[nodiscard]] std::string describe(const ExchangeError& error);

}  // namespace loomwire
