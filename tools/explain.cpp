#include "explain.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {
namespace {

std::string decimal(std::uint32_t value) { return std::to_string(value); }

}  // namespace

std::string explain_receiver_set(std::uint16_t sender_logical,
                                 std::span<const std::uint16_t> receivers) {
  const ReceiverFault fault =
      receiver_set_fault(sender_logical, receivers, Topology::t1472().tile_count());
  if (!fault.index) return fault.rule;
  return "receiver " + decimal(receivers[*fault.index]) + ": " + fault.rule;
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

std::string explain_count(std::uint32_t count) { return loomwire::explain_count("--count", count); }

std::string explain_tile(std::string_view option, std::uint32_t logical) {
  return loomwire::explain_tile(option, logical, Topology::t1472().tile_count());
}

std::string explain_address(std::string_view option, std::uint32_t byte_address) {
  return loomwire::explain_address(option, byte_address);
}

}  // namespace loomwire::tool
