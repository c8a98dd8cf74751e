// Which send a receive takes: the select relation, read the same way by the checker (which proves
// every receive against it) and by the trace writer (which draws a flow from each send to the
// receives that take it). A receiver row's selecting XPIC delay names the sender's physical tile
// and ends on cycle E; the send it takes starts on E - 1 - time_to_mux(sender, receiver).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "loomwire/topology.hpp"

namespace loomwire::detail {

// The cycle the send selected by an XPIC delay that names `sender` and ends on `select_end` on
// tile `receiver` starts on (negative: before the exchange began, so no send).
[[nodiscard]] constexpr std::int64_t selected_send_cycle(std::uint32_t sender,
                                                         std::uint32_t receiver,
                                                         std::uint64_t select_end) noexcept {
  return static_cast<std::int64_t>(select_end) - 1 - time_to_mux(sender, receiver);
}

// What a selecting XPIC delay finds.
enum class Selected : std::uint8_t {
  Send,           // the send that starts on the select cycle
  Itself,         // it names its own tile
  NoProgram,      // it names a tile with no program
  NoSendOnCycle,  // the named tile has no send starting on the select cycle
};

struct ReceiveMatch {
  Selected outcome = Selected::Send;
  std::uint32_t sender_program = 0;  // with Send and NoSendOnCycle
  std::int64_t send_cycle = 0;       // with Send and NoSendOnCycle
  std::uint32_t send = 0;            // with Send: what `send_at` gave
};

// The send a receive on physical tile `receiver` takes, whose selecting XPIC names `selector`
// and ends on `select_end`. `program_of(tile)` gives the program of a physical tile, or nothing;
// `send_at(program, cycle)` the send of that program that starts on `cycle` (0 or more), or
// nothing.
template <class ProgramOf, class SendAt>
[[nodiscard]] ReceiveMatch match_receive(std::uint32_t receiver, std::uint32_t selector,
                                         std::uint64_t select_end, const ProgramOf& program_of,
                                         const SendAt& send_at) {
  ReceiveMatch match;
  if (selector == receiver) {
    match.outcome = Selected::Itself;
    return match;
  }
  const std::optional<std::uint32_t> sender = program_of(selector);
  if (!sender) {
    match.outcome = Selected::NoProgram;
    return match;
  }
  match.sender_program = *sender;
  match.send_cycle = selected_send_cycle(selector, receiver, select_end);
  std::optional<std::uint32_t> send;
  if (match.send_cycle >= 0) send = send_at(*sender, static_cast<std::uint64_t>(match.send_cycle));
  if (!send) {
    match.outcome = Selected::NoSendOnCycle;
    return match;
  }
  match.send = *send;
  return match;
}

// Matches every receive of `receives` (any range), calling `visit(receive, match)` for each in
// order; `read(receive)` gives its tile, the tile its selecting XPIC names and the cycle that
// XPIC ends on, as a tuple.
template <class Receives, class Read, class ProgramOf, class SendAt, class Visit>
void match_receives(Receives&& receives, const Read& read, const ProgramOf& program_of,
                    const SendAt& send_at, Visit&& visit) {
  for (auto&& receive : receives) {
    const auto [receiver, selector, select_end] = read(receive);
    visit(receive, match_receive(receiver, selector, select_end, program_of, send_at));
  }
}

}  // namespace loomwire::detail
