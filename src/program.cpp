// Program assembly: rows of one tile joined onto one event timeline. Every check of an append
// runs on locals before the builder is touched, so a refused row leaves the builder as it was.
#include "loomwire/program.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "loomwire/result.hpp"

namespace loomwire {

namespace {

// Program - Delay runs

// Number of delay words that express `cycles`: chunks of MAX_DELAY_CYCLES, the last one shorter.
constexpr std::size_t delay_word_count(std::uint32_t cycles) noexcept {
  return cycles / MAX_DELAY_CYCLES + (cycles % MAX_DELAY_CYCLES != 0 ? 1U : 0U);
}

// Appends `cycles` as delay words: full chunks of MAX_DELAY_CYCLES first, then the rest.
void append_delays(std::vector<Word>& words, std::uint32_t cycles) {
  while (cycles != 0) {
    const std::uint32_t chunk = std::min(cycles, MAX_DELAY_CYCLES);
    words.push_back(delay(chunk - 1));
    cycles -= chunk;
  }
}

// Grows `words` geometrically so that `extra` more words fit; a run of appends stays amortised
// even when each one asks for exactly what it needs.
void reserve_for(std::vector<Word>& words, std::size_t extra) {
  const std::size_t needed = words.size() + extra;
  if (needed > words.capacity()) words.reserve(std::max(needed, 2 * words.capacity()));
}

// Program - Appending a row

inline constexpr std::size_t MAX_ROW_BODY_WORDS = PLAN_ROW_WORDS - 2;  // no entry, no return

// What a row contributes to the program once the part before the horizon is cut away: an optional
// shortened leading offset delay, the rest of the offset as a run of delays, then the row's words.
// The offset delays are kept as numbers, so a huge offset costs no scratch memory.
struct RowBody {
  std::optional<Word> head;
  std::uint32_t offset_cycles = 0;
  std::array<Word, MAX_ROW_BODY_WORDS> words{};
  std::size_t word_count = 0;

  std::size_t size() const noexcept {
    return (head ? 1U : 0U) + delay_word_count(offset_cycles) + word_count;
  }
};

// Cuts the offset delays of a row placed at `schedule_offset` against a program that ends at
// `horizon` (> 0). The delays are full chunks of MAX_DELAY_CYCLES and a shorter last one, all
// plain, so they are cut arithmetically: those wholly before the horizon are dropped and the one
// that straddles it is shortened. Returns the cycles of the horizon still to be walked through
// the row's own words (0 once the horizon is reached).
std::uint32_t cut_offset(RowBody& body, std::uint32_t schedule_offset, std::uint32_t horizon) {
  if (horizon >= schedule_offset) {
    body.offset_cycles = 0;
    return horizon - schedule_offset;
  }
  const std::uint32_t whole_chunks = horizon / MAX_DELAY_CYCLES;
  const std::uint32_t into_chunk = horizon % MAX_DELAY_CYCLES;
  const std::uint32_t after_whole = schedule_offset - whole_chunks * MAX_DELAY_CYCLES;
  if (into_chunk == 0) {
    body.offset_cycles = after_whole;
    return 0;
  }
  // after_whole > into_chunk, since horizon < schedule_offset, so the chunk keeps some cycles.
  const std::uint32_t chunk = std::min(after_whole, MAX_DELAY_CYCLES);
  body.head = delay(chunk - into_chunk - 1);
  body.offset_cycles = after_whole - chunk;
  return 0;
}

// Walks the row's words against the `remaining` cycles before the horizon: zero-advance words are
// kept, plain delays wholly before the horizon are dropped, the word that straddles the horizon is
// shortened. The walk ends as soon as the horizon is reached, so a timed word that begins exactly
// on it is kept as it is.
Result<void> cut_row_words(RowBody& body, std::uint32_t remaining) {
  std::size_t kept = 0;
  std::size_t index = 0;
  for (; index < body.word_count && remaining != 0; ++index) {
    Word instruction = body.words[index];
    const std::uint32_t advance = instruction_advance(instruction);
    if (advance == 0) {
      body.words[kept++] = instruction;
      continue;
    }
    if (remaining < advance) {
      LOOMWIRE_RETURN_IF_ERROR(set_instruction_advance(instruction, advance - remaining));
      body.words[kept++] = instruction;
      remaining = 0;
      continue;
    }
    if (!is_plain_delay(instruction)) {
      return std::unexpected(
          ExchangeError::schedule(schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES));
    }
    remaining -= advance;
  }
  if (remaining != 0) {
    return std::unexpected(
        ExchangeError::schedule(schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES));
  }
  for (; index < body.word_count; ++index) body.words[kept++] = body.words[index];
  body.word_count = kept;
  return {};
}

}  // namespace

// Program - Event span

Result<std::uint32_t> plan_event_cycles(std::span<const Word> words) noexcept {
  std::uint32_t total = 0;
  for (const Word word : words) {
    const std::optional<std::uint32_t> sum = checked_add(total, instruction_advance(word));
    if (!sum) {
      return std::unexpected(
          ExchangeError::schedule(schedule_message::PLAN_EVENT_HORIZON_OVERFLOW));
    }
    total = *sum;
  }
  return total;
}

// Program - Builder

Result<void> PlanProgramBuilder::append_scheduled_row(const PlanRow& row) {
  return append_scheduled_row_at(row, 0);
}

Result<void> PlanProgramBuilder::append_scheduled_row_at(const PlanRow& row,
                                                         std::uint32_t schedule_offset) {
  if (row[0] != SYNC_3_INSTRUCTION) {
    return std::unexpected(ExchangeError::schedule(schedule_message::EXCHANGE_ROW_ENTRY));
  }
  const auto return_word = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (return_word == row.end()) {
    return std::unexpected(ExchangeError::schedule(schedule_message::EXCHANGE_ROW_RETURN));
  }
  const auto end = static_cast<std::size_t>(return_word - row.begin());

  // The row runs up to its return word; words after it are never executed nor appended, so they
  // take no part in its span either. Seven delays of at most 0x80000 cycles cannot overflow.
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t row_event_cycles,
                            plan_event_cycles(std::span<const Word>(row.data(), end + 1)));
  const std::optional<std::uint32_t> new_horizon = checked_add(row_event_cycles, schedule_offset);
  if (!new_horizon) {
    return std::unexpected(ExchangeError::schedule(schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW));
  }

  RowBody body;
  body.offset_cycles = schedule_offset;
  body.word_count = end - 1;
  std::copy(row.begin() + 1, return_word, body.words.begin());

  // An empty timeline has nothing to overlap: the body goes in whole.
  if (event_cycles_ != 0) {
    const std::uint32_t remaining = cut_offset(body, schedule_offset, event_cycles_);
    LOOMWIRE_RETURN_IF_ERROR(cut_row_words(body, remaining));
  }

  reserve_for(words_, body.size());
  if (body.head) words_.push_back(*body.head);
  append_delays(words_, body.offset_cycles);
  words_.insert(words_.end(), body.words.begin(),
                body.words.begin() + static_cast<std::ptrdiff_t>(body.word_count));
  event_cycles_ = *new_horizon;
  return {};
}

Result<std::vector<Word>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) {
    return std::unexpected(
        ExchangeError::schedule(schedule_message::PLAN_HORIZON_PRECEDES_TILE_EVENTS));
  }
  const std::uint32_t padding = horizon - event_cycles_;
  reserve_for(words_, delay_word_count(padding) + 1);
  append_delays(words_, padding);
  words_.push_back(RETURN_INSTRUCTION);
  return std::move(words_);
}

}  // namespace loomwire
