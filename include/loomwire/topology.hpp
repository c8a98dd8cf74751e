// The T1472 tile topology (logical to physical tiles), route timing between physical tiles, and
// the exchange planners, which are operations of a Topology.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Topology - Route timing (pure functions of two physical identifiers; any 32-bit input)

// Signed column-and-lane displacement from source to destination; never 0, never a multiple of 6.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source,
                                              std::uint32_t destination) noexcept;

// The send route selector: 1 for a positive displacement, 2 for a negative one.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// Cycles from the sender's send to the receiving multiplexer, relative; may be negative.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

// Success for 1..4148 words; Count(count) otherwise.
[[nodiscard]] Result<void> validate_count(std::uint32_t count) noexcept;

}  // namespace loomwire
