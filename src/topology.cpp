// The T1472 topology table and its bounds-checked lookup. The route timing is constexpr and lives
// in the header.
#include "loomwire/topology.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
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

}  // namespace loomwire
