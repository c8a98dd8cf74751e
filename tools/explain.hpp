// Library errors in the words of the command line: which option, its value and the rule it
// breaks, found by running the library's own checks in the library's order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "loomwire/error.hpp"

namespace loomwire::tool {

// Why the library refused this receiver list: the receiver at fault and why (outside the
// topology, the sender, named twice), or that the list is empty.
[[nodiscard]] std::string explain_receiver_set(std::uint16_t sender_logical,
                                               std::span<const std::uint16_t> receivers);

// The largest schedule offset the multicast planner accepts for this sender, these receivers and
// this count; nothing when even an offset of 0 is refused.
[[nodiscard]] std::optional<std::uint32_t> largest_schedule_offset(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receivers, std::uint32_t count);

// `--count 0: must be 1 to 4148`, `sender 1472: not a tile of the topology (0..1471)`, ...
[[nodiscard]] std::string explain_count(std::uint32_t count);
[[nodiscard]] std::string explain_tile(std::string_view option, std::uint32_t logical);
[[nodiscard]] std::string explain_address(std::string_view option, std::uint32_t byte_address);

}  // namespace loomwire::tool
