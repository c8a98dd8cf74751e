// Exchange plans: the nine-word plan row, the Plan and MulticastPlan values, and the operations
// that rewrite rows in place (address patching, finalising a point-to-point receiver, offsets).
// The planners themselves are operations of Topology (topology.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/error.hpp"

namespace loomwire {

// Plans - Rows

inline constexpr std::size_t PLAN_ROW_WORDS = 9;

// A plan row: the entry sync word at index 0, the timed words, the return word, then zero
// (free) words. The raw point-to-point receiver row holds its patch index at index 0 instead.
using PlanRow = std::array<Word, PLAN_ROW_WORDS>;

// One delay word covers at most this many cycles.
inline constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;

// The XPIC tile selector of the data-stage delay: above every T1472 physical tile.
inline constexpr std::uint32_t DATA_STAGE_SELECTOR = 1600;

// Plans - Values

// The two rows of a point-to-point exchange: the sender's and the raw receiver's.
struct Plan {
  PlanRow sender{};
  PlanRow receiver{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The rows of a multicast exchange: the sender's and one per receiver, in argument order.
struct MulticastPlan {
  PlanRow sender{};
  std::vector<PlanRow> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// Debug forms, words in decimal: `[1098907651, 1084227718, ...]`,
// `Plan { sender: [...], receiver: [...] }`, `MulticastPlan { sender: [...], receivers: [[...]] }`.
[[nodiscard]] std::string to_string(std::span<const Word> words);
[[nodiscard]] std::string to_string(const Plan& plan);
[[nodiscard]] std::string to_string(const MulticastPlan& plan);
std::ostream& operator<<(std::ostream& out, const Plan& plan);
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

// Plans - Address patching
// Words are found by kind, the first match in index order. On error the row is unchanged.

// Writes `byte_address` into the first send word of the row. Address(byte_address) when the row
// has no send word, or for anything patch_sender_instruction refuses.
[[nodiscard]] Result<void> patch_sender_address(PlanRow& row, std::uint32_t byte_address) noexcept;

// Replaces the source address of one send word, keeping its count and direction.
// Address(byte_address) when the address is not a multiple of 4, is above 0xFFFFC, or the word
// is not a send.
[[nodiscard]] Result<void> patch_sender_instruction(Word& instruction,
                                                    std::uint32_t byte_address) noexcept;

// The send word that normalize_sender_instruction cleared, and where it was.
struct NormalizedSend {
  std::size_t position = 0;
  Word previous = 0;
  friend bool operator==(const NormalizedSend&, const NormalizedSend&) = default;
};

// Clears the address field of the first send word of `row` (any length) and returns its
// position and previous value; nothing, and the row untouched, when there is no send word.
std::optional<NormalizedSend> normalize_sender_instruction(std::span<Word> row) noexcept;

// Writes `byte_address` into the first PIC delay word of the row (raw, finalised or multicast).
// Address(byte_address) when the address is not a multiple of 4 or above 0xFFFFC (checked
// first), or when the row has no PIC delay word.
[[nodiscard]] Result<void> patch_receiver_address(PlanRow& row,
                                                  std::uint32_t byte_address) noexcept;

// The executable row of a raw point-to-point receiver row: the patch index dropped, the sender's
// physical tile written into the selector at that index. Schedule("point receiver patch index")
// when row[0] >= 8 or source_physical > 0x1FFF. The input row is never changed.
[[nodiscard]] Result<PlanRow> finalize_point_receiver(const PlanRow& row,
                                                      std::uint16_t source_physical) noexcept;

// Plans - Offsets

// Moves the row `cycles` event cycles later by inserting plain delays after its entry sync word,
// using its free words. Cycles 0 changes nothing and checks nothing. Otherwise
// Schedule("plan offset entry") without the entry sync word at index 0,
// Schedule("plan offset return") without a return word, and
// PlanOffsetRange { cycles, maximum: free words x 0x80000 } when the free words are too few.
// On error the row is unchanged.
[[nodiscard]] Result<void> offset_plan(PlanRow& row, std::uint32_t cycles) noexcept;

}  // namespace loomwire
