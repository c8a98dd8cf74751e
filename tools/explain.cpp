#include "explain.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

std::string decimal(std::uint32_t value) { return std::to_string(value); }

// The largest byte address a send starts from: its base is a word address of SEND_BASE_WORD.
constexpr std::uint32_t SEND_LIMIT = SEND_BASE_WORD.max() * 4;

}  // namespace

std::string explain_receiver_set(std::uint16_t sender_logical,
                                 std::span<const std::uint16_t> receivers) {
  if (receivers.empty()) return "a multicast needs at least one receiver";
  const std::size_t tiles = Topology::t1472().tile_count();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    const std::string name = "receiver " + decimal(receiver);
    if (receiver >= tiles) {
      return name + ": not a tile of the topology (logical tiles 0 to " + std::to_string(tiles - 1) + ")";
    }
    if (receiver == sender_logical) return name + ": it is the sender";
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i),
                  receiver) != receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return name + ": named more than once";
    }
  }
  return "the receiver list is refused";
}

// The planner refuses every offset from some point on, so the largest accepted one is found by
// halving the interval between an accepted and a refused offset.
std::optional<std::uint32_t> largest_schedule_offset(std::uint16_t sender_logical,
                                                     std::span<const std::uint16_t> receivers,
                                                     std::uint32_t count) {
  const Topology& topology = Topology::t1472();
  const auto accepted = [&](std::uint32_t offset) {
    return topology.multicast(sender_logical, receivers, count, offset).has_value();
  };
  if (!accepted(0)) return std::nullopt;
  std::uint32_t good = 0;
  std::uint32_t bad = std::numeric_limits<std::uint32_t>::max();
  if (accepted(bad)) return bad;
  while (bad - good > 1) {
    const std::uint32_t middle = good + (bad - good) / 2;
    (accepted(middle) ? good : bad) = middle;
  }
  return good;
}

std::string explain_count(std::uint32_t count) {
  return "--count " + decimal(count) + ": must be 1 to " + decimal(MAX_EXCHANGE_WORDS);
}

std::string explain_tile(std::string_view option, std::uint32_t logical) {
  return std::string(option) + " " + decimal(logical) +
         ": not a tile of the topology (logical tiles 0 to " +
         decimal(static_cast<std::uint32_t>(Topology::t1472().tile_count() - 1)) + ")";
}

std::string explain_address(std::string_view option, std::uint32_t byte_address) {
  std::string rule = "cannot be patched into this row";
  if (byte_address % 4 != 0) {
    rule = "must be a multiple of 4";
  } else if (byte_address > SEND_LIMIT) {
    rule = "must be at most " + hex_number(SEND_LIMIT);
  }
  return std::string(option) + " " + hex_number(byte_address) + ": " + rule;
}

}  // namespace loomwire::tool
