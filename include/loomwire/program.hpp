// Program assembly: the rows of one tile placed on one event timeline and joined into one
// straight-line program, padded to a common horizon and closed with the return word.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/error.hpp"
#include "loomwire/plan.hpp"

namespace loomwire {

// The event span of `words`: the sum of their advances. Schedule("plan event horizon overflow")
// when the sum passes 0xFFFFFFFF. An empty sequence spans 0 cycles. No allocation.
[[nodiscard]] Result<std::uint32_t> plan_event_cycles(std::span<const Word> words) noexcept;

// Joins the rows of one tile. Rows are appended in the order of their end cycles; the part of a
// row that falls before the horizon must be plain delays, which are cut away, and the delay that
// straddles the horizon is shortened. A row whose timed word begins exactly on the horizon is
// appended unchanged. A builder is owned by one caller; use one per tile.
class PlanProgramBuilder {
 public:
  PlanProgramBuilder() = default;

  // append_scheduled_row_at(row, 0).
  [[nodiscard]] Result<void> append_scheduled_row(const PlanRow& row);

  // Places the row's cycle 0 at absolute cycle `schedule_offset`, the offset written as delay words
  // of at most 0x80000 cycles. The row runs up to its return word: later words are neither
  // appended nor counted, so event_cycles() always equals the span of words(). Errors, in order:
  // Schedule("exchange row entry"), Schedule("exchange row return"),
  // Schedule("exchange row offset overflow"), then Schedule("overlapping tile exchange roles") or
  // Schedule("first scheduled event is not a delay") when the row overlaps the program so far.
  // On error the builder is unchanged.
  [[nodiscard]] Result<void> append_scheduled_row_at(const PlanRow& row,
                                                     std::uint32_t schedule_offset);

  // The program padded with delays to `horizon` and closed with the return word; consumes the
  // builder. Schedule("plan horizon precedes tile events") when horizon < event_cycles().
  [[nodiscard]] Result<std::vector<Word>> finish(std::uint32_t horizon) &&;

  // The program so far (no entry sync words, no closing return word).
  [[nodiscard]] std::span<const Word> words() const noexcept { return words_; }
  // The absolute cycle up to which the program is scheduled.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;

 private:
  std::vector<Word> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace loomwire
