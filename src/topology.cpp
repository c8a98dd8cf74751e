// The T1472 topology table and its bounds-checked lookup. The route timing is constexpr and lives
// in the header.
#include "loomwire/topology.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace loomwire {

Topology Topology::t1472() {
  std::vector<std::uint16_t> table(T1472_TILE_COUNT);
  for (std::size_t logical = 0; logical < table.size(); ++logical) {
    table[logical] = t1472_logical_to_physical(static_cast<std::uint16_t>(logical));
  }
  return Topology(std::move(table));
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const noexcept {
  if (logical >= logical_to_physical_.size()) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return logical_to_physical_[logical];
}

// The planner refuses every offset from some point on, so the largest accepted one is found by
// halving the interval between an accepted and a refused offset.
std::optional<std::uint32_t> largest_schedule_offset(const Topology& topology,
                                                     std::uint16_t sender_logical,
                                                     std::span<const std::uint16_t> receivers,
                                                     std::uint32_t count) {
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

}  // namespace loomwire
