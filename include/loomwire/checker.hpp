// The exchange checker: proves that a set of finished tile programs is a sound exchange, reading
// only their words and the route timing between tiles, and reports every fault it finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Checker - Findings

enum class Severity : std::uint8_t { Error, Warning };

// One value per rule; errors first, then warnings. docs/checker.md says what each means and what
// to do about it.
enum class FindingKind : std::uint8_t {
  // Errors: the form of one program.
  MissingReturn,     // the program does not end with the return word (or is empty)
  ForeignWord,       // a word other than an exchange word before the closing return word
  HorizonMismatch,   // the program spans another number of cycles than the set
  DuplicateProgram,  // a second program for one physical tile
  // Errors: a receive and the send it selects.
  UnknownSender,         // the selecting XPIC names a tile with no program
  SelectsItself,         // the selecting XPIC names its own tile
  SendNotOnSelectCycle,  // the named tile has no send starting on the select cycle
  RouteDoesNotReach,     // the matched send's route operand does not lead to this tile
  WrongDataStage,        // the words after the selecting XPIC are not the data stage they need
  EventInDataStage,      // a timed word other than a plain delay starts before the stage ends
  // Errors: words that belong to no send or receive.
  StrayDataWord,      // a PIC word or a data-stage XPIC outside any data stage
  StrayContinuation,  // a send continuation not right after a 64-word send
  UnreceivedSend,     // a send that no tile receives
  BufferPastMemory,   // a send or receive buffer running past the end of tile memory
  // Errors: the delivery check against a transfer list.
  TransferNotCarriedOut,  // a receiver of a transfer does not get exactly what the transfer says
  UnexpectedReceive,      // a receive that no transfer asks for
  // Warnings.
  OverlappingReceives,     // two receives of one tile write overlapping bytes
  SendsFromReceivedBytes,  // a tile sends from bytes one of its own receives writes
  PlaceholderAddress,      // a buffer left at the address the planners write until patched
};

inline constexpr std::size_t FINDING_KIND_COUNT =
    static_cast<std::size_t>(FindingKind::PlaceholderAddress) + 1;

// Error for every kind up to UnexpectedReceive, Warning for the rest.
[[nodiscard]] constexpr Severity severity_of(FindingKind kind) noexcept {
  return kind < FindingKind::OverlappingReceives ? Severity::Error : Severity::Warning;
}

// The receive buffer byte address the multicast planner writes until the caller patches it (the
// point-to-point planner leaves 0, as every send does).
inline constexpr std::uint32_t MULTICAST_PLACEHOLDER_ADDRESS = 0x50000;

struct Finding {
  Severity severity = Severity::Error;
  FindingKind kind{};
  std::uint16_t physical = 0;             // the tile the finding is about
  std::optional<std::uint16_t> logical;   // when the program names it
  std::optional<std::uint32_t> word;      // index in that tile's program, when one word is at fault
  std::optional<std::uint32_t> cycle;     // start cycle of that word (or the program's span)
  std::optional<std::uint32_t> transfer;  // index in the transfer list, for the delivery check
  std::string message;                    // one sentence for people
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct CheckReport {
  // Ordered by program (in the set's order), then word; findings of the delivery check that name
  // no program come last, in transfer order.
  std::vector<Finding> findings;
  [[nodiscard]] bool holds() const noexcept;  // no finding of severity Error
  [[nodiscard]] std::size_t errors() const noexcept;
  [[nodiscard]] std::size_t warnings() const noexcept;
  friend bool operator==(const CheckReport&, const CheckReport&) = default;
};

// Checker - Checking a program set

// Every finding of `set` on `topology`. Never fails: any input, however malformed, gives a report.
// Linear in the total number of words (plus a sort of each tile's buffers for the warnings).
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set);

// As above, plus the delivery check: every receiver of every transfer must get exactly the
// transfer's words from its sender's source address at its own address, and no other receive
// may take place. Transfer tiles are logical and mapped through `topology`.
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                                         std::span<const Transfer> transfers);

// Checker - Names and text

// The snake_case name of `kind` ("missing_return", ...), stable for JSON.
[[nodiscard]] std::string_view finding_kind_name(FindingKind kind) noexcept;
// "error" or "warning".
[[nodiscard]] std::string_view severity_name(Severity severity) noexcept;
// `tile 46 (physical 1409) word 2 cycle 113: <message>`; a tile without a logical number is
// `physical tile 1409`, and word and cycle are left out when unknown.
[[nodiscard]] std::string to_string(const Finding& finding);

}  // namespace loomwire
