// One transfer planned as the compiler places it: point-to-point for one receiver, multicast for
// more; the sender's and receivers' addresses patched into the rows, a point-to-point receiver
// row finalised with the sender's physical tile. The compiler takes the rows; the checker asks
// only whether the compiler would accept the transfer, so that the two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "loomwire/exchange.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/result.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::detail {

// Plans and patches `transfer`, then calls `take(row, logical_tile)` for the sender's row and
// each receiver's, in the transfer's order; on error nothing is taken. `scratch` is working room
// (its contents are replaced).
template <class Take>
Result<void> plan_transfer(const Topology& topology, const Transfer& transfer,
                           std::vector<std::uint16_t>& scratch, Take&& take) {
  if (transfer.receivers.size() == 1) {
    const TransferReceiver& receiver = transfer.receivers.front();
    LOOMWIRE_ASSIGN_OR_RETURN(
        Plan plan, topology.point_to_point(transfer.sender, receiver.tile, transfer.words));
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
    LOOMWIRE_RETURN_IF_ERROR(patch_receiver_address(plan.receiver, receiver.address));
    // The planner accepted the sender, so its physical tile exists.
    const std::uint16_t sender_physical = topology.logical_to_physical()[transfer.sender];
    LOOMWIRE_ASSIGN_OR_RETURN(const PlanRow executable,
                              finalize_point_receiver(plan.receiver, sender_physical));
    take(plan.sender, transfer.sender);
    take(executable, receiver.tile);
    return {};
  }
  scratch.clear();
  for (const TransferReceiver& receiver : transfer.receivers) scratch.push_back(receiver.tile);
  LOOMWIRE_ASSIGN_OR_RETURN(MulticastPlan plan,
                            topology.multicast(transfer.sender, scratch, transfer.words, 0));
  LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    LOOMWIRE_RETURN_IF_ERROR(
        patch_receiver_address(plan.receivers[i], transfer.receivers[i].address));
  }
  take(plan.sender, transfer.sender);
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    take(plan.receivers[i], transfer.receivers[i].tile);
  }
  return {};
}

}  // namespace loomwire::detail
