// The T1472 tile topology (logical to physical tiles), route timing between physical tiles, and
// the exchange planners, which are operations of a Topology.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "loomwire/error.hpp"
#include "loomwire/plan.hpp"

namespace loomwire {

// Topology - Limits

inline constexpr std::size_t T1472_TILE_COUNT = 1472;
inline constexpr std::uint32_t MAX_EXCHANGE_WORDS = 4148;  // 4095 + 53: the receiver XPIC field

// Topology - T1472 map

// The physical identifier of a T1472 logical tile: row * 64 + (block >> 1) * 4 + (block & 1) +
// lane * 2, odd blocks running their rows in the opposite direction. Pure; cannot fail.
[[nodiscard]] constexpr std::uint16_t t1472_logical_to_physical(std::uint16_t logical) noexcept {
  const unsigned pair = logical >> 1U;
  const unsigned lane = logical & 1U;
  const unsigned block = pair / 23;
  unsigned row = pair % 23;
  if (block & 1U) row = 22 - row;
  const unsigned column = (block >> 1U) * 4 + (block & 1U);
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

// The fields of a physical identifier: the row in bits 6 and up, the column in bits 0 and 2..5
// (the block: its low bit in bit 0, block >> 1 in bits 2..5) and the lane in bit 1. Pure.
inline constexpr std::uint16_t PHYSICAL_COLUMN_MASK = 0x3D;
[[nodiscard]] constexpr std::uint16_t physical_row(std::uint16_t physical) noexcept {
  return static_cast<std::uint16_t>(physical >> 6U);
}
[[nodiscard]] constexpr std::uint16_t physical_column(std::uint16_t physical) noexcept {
  return physical & PHYSICAL_COLUMN_MASK;
}
[[nodiscard]] constexpr std::uint16_t physical_lane(std::uint16_t physical) noexcept {
  return (physical >> 1U) & 1U;
}

static_assert(t1472_logical_to_physical(46) == 1409 && t1472_logical_to_physical(1471) == 63);
static_assert(physical_row(1409) == 22 && physical_column(1409) == 1 && physical_lane(1409) == 0);
static_assert(physical_row(63) == 0 && physical_column(63) == 61 && physical_lane(63) == 1);

// Topology - The topology value

// An immutable logical-to-physical table; share one value between any number of threads.
class Topology {
 public:
  // The 1472-tile part: entry i is t1472_logical_to_physical(i).
  [[nodiscard]] static Topology t1472();

  // Number of logical tiles (1472 for the T1472).
  [[nodiscard]] std::size_t tile_count() const noexcept { return logical_to_physical_.size(); }

  // The physical tile of `logical`; Tile(logical) when it is not below tile_count().
  [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const noexcept;

  // The whole table, element i the physical tile of logical tile i.
  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const noexcept {
    return logical_to_physical_;
  }

  // A timed transfer of `count` words from one logical tile to another: the sender row and the
  // raw receiver row. Errors, in order: Count(count) outside 1..4148, DuplicateTile, Tile of the
  // sender then of the receiver, Schedule("sender delay"). No allocation. On success emits the
  // debug event "assembled point-to-point exchange".
  [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical,
                                            std::uint16_t receiver_logical,
                                            std::uint32_t count) const;

  // One send of `count` words to every receiver, the send starting `schedule_offset` cycles after
  // its earliest start. Errors, in order: Count, Tile(sender), ReceiverSet (empty list, a repeat,
  // the sender, or a receiver outside the topology), Schedule("multicast start cycle"),
  // Schedule("multicast receive cycle"). One allocation, for the receiver rows; linear in the
  // receivers. On success emits the debug event "assembled multicast exchange".
  [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                std::span<const std::uint16_t> receiver_logical,
                                                std::uint32_t count,
                                                std::uint32_t schedule_offset) const;

 private:
  explicit Topology(std::vector<std::uint16_t> table) : logical_to_physical_(std::move(table)) {}
  std::vector<std::uint16_t> logical_to_physical_;
};

// The largest schedule offset `topology.multicast` accepts for this sender, these receivers and
// this count (found by halving, about 32 plans); nothing when even an offset of 0 is refused. A
// message about a refused offset names it.
[[nodiscard]] std::optional<std::uint32_t> largest_schedule_offset(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receivers, std::uint32_t count);

// Topology - Route timing
// Pure functions of two physical identifiers. They read only bits 0..10 of each (the fields
// below), so any 32-bit input is accepted and no step can overflow.

namespace detail {
// Bits 2..5: the tile's block >> 1, 0..15; 8..15 lie in the mirrored upper half of the die.
constexpr std::int32_t route_raw(std::uint32_t tile) noexcept {
  return static_cast<std::int32_t>((tile >> 2U) & 15U);
}
// The column, 0..7, counted from the die edge of the tile's half.
constexpr std::int32_t route_column(std::int32_t raw) noexcept { return raw <= 7 ? raw : raw ^ 15; }
// Bits 6..10: the row, 0..22 on the T1472.
constexpr std::int32_t route_row(std::uint32_t tile) noexcept {
  return static_cast<std::int32_t>((tile >> 6U) & 31U);
}
}  // namespace detail

// Signed column-and-lane displacement from source to destination: six per column plus a lane
// offset of 1, 2, 4 or 5, so never 0 and never a multiple of 6.
[[nodiscard]] constexpr std::int32_t route_displacement(std::uint32_t source,
                                                        std::uint32_t destination) noexcept {
  const std::int32_t source_raw = detail::route_raw(source);
  const std::int32_t destination_raw = detail::route_raw(destination);
  const std::int32_t source_mux = detail::route_column(source_raw) +
                                  ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1U));
  const std::int32_t base = (detail::route_column(destination_raw) - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3U);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane >= 2) {
    return base + (destination_half == static_cast<std::int32_t>(destination & 1U) ? 2 : 4);
  }
  return base + (destination_half == destination_lane ? 1 : 5);
}

// The send route selector: DIRECTION_POSITIVE (1) for a positive displacement,
// DIRECTION_NEGATIVE (2) for a negative one.
[[nodiscard]] constexpr std::uint32_t direction(std::uint32_t source,
                                                std::uint32_t destination) noexcept {
  return route_displacement(source, destination) >= 1 ? DIRECTION_POSITIVE : DIRECTION_NEGATIVE;
}

// Cycles, relative to the sender, at which the data reaches the receiver's multiplexer; may be
// negative. Over distinct T1472 tiles it lies in -78..112.
[[nodiscard]] constexpr std::int32_t time_to_mux(std::uint32_t source,
                                                 std::uint32_t destination) noexcept {
  const std::int32_t source_raw = detail::route_raw(source);
  const std::int32_t destination_raw = detail::route_raw(destination);
  const auto source_low = static_cast<std::int32_t>((source >> 2U) & 7U);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = detail::route_column(source_raw) * 4;
  const std::int32_t destination_edge = detail::route_column(destination_raw) * 4;
  // Bit 5 of the source moved to bit 3, bits 3..4 moved to bits 0..1.
  const auto local = static_cast<std::int32_t>(((source >> 2U) & 8U) | ((source >> 3U) & 3U));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = (source & 0x20U) == (destination & 0x20U);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (detail::route_row(source) - detail::route_row(destination)) * 2;
  const std::int32_t distance = displacement < 0 ? -displacement : displacement;
  return crossing + source_edge + turn - destination_edge + group_delta + distance - 34;
}

// Success for 1..4148 words; Count(count) otherwise.
[[nodiscard]] constexpr Result<void> validate_count(std::uint32_t count) noexcept {
  if (count == 0 || count > MAX_EXCHANGE_WORDS) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

static_assert(route_displacement(0, 53) == 13 && time_to_mux(0, 53) == -23);
static_assert(route_displacement(1437, 0) == -47 && direction(1437, 0) == DIRECTION_NEGATIVE);
static_assert(time_to_mux(1440, 0) == 112 && time_to_mux(1, 1412) == -78);

}  // namespace loomwire
