// The program builder driven by arbitrary sequences of appends and a finish, and
// plan_event_cycles on arbitrary word sequences.
//
// - A failed append leaves the builder equal to its copy from before the call. The errors whose
//   conditions are plain (no entry sync word, no return word, an offset that overflows, a row that
//   ends before the horizon) are the ones the model expects.
// - After every successful append event_cycles() == plan_event_cycles(words()), the earlier words
//   are kept as they were, and (for rows whose free words are 0) event_cycles() is the row's end
//   cycle. On an empty builder the appended words are exactly the offset delays and the row body.
// - For rows whose free words span no cycles, the whole append is modelled: the cut at the
//   horizon, the shortened straddling delay, the refusals, and a row whose timed word begins
//   exactly on the horizon appended unchanged.
// - A finished program starts with the builder's words, is padded with plain delays, spans
//   exactly its horizon and ends with the return word; finish fails only below event_cycles().
//
// Input: steps of an operation byte and its operands: append a row (see any_row) at an offset
// (absolute, or near the builder's horizon), append at offset 0, finish at a horizon (which ends
// the builder; a new one starts), or measure a word sequence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "row_support.hpp"

namespace {

using loomwire::ExchangeError;
using loomwire::PlanProgramBuilder;
using loomwire::PlanRow;
using loomwire::Result;
using loomwire::Word;
using loomwire::WordKind;
using loomwire::fuzz::FuzzInput;

constexpr std::uint64_t U32_MAX = 0xFFFFFFFF;

// The delay words that cover `cycles`, as the builder writes offsets and padding.
std::vector<Word> delays_for(std::uint32_t cycles) {
  std::vector<Word> words;
  while (cycles != 0) {
    const std::uint32_t chunk =
        cycles < loomwire::MAX_DELAY_CYCLES ? cycles : loomwire::MAX_DELAY_CYCLES;
    words.push_back(loomwire::delay(chunk - 1));
    cycles -= chunk;
  }
  return words;
}

std::uint32_t any_offset(FuzzInput& in, const PlanProgramBuilder& builder, const PlanRow& row) {
  const std::uint8_t mode = in.byte();
  const auto step = static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte()));
  std::int64_t offset = 0;
  switch (mode % 4) {
    case 0:
      return in.value({0, 1, 0x80000, 0x80001, 0xFFFFFFFF}, 0x200000);
    case 1:
      // Near the horizon.
      offset = std::int64_t{builder.event_cycles()} + step;
      break;
    case 2: {
      // So that the row's first timed word other than a plain delay starts near the horizon.
      std::int64_t lead = 0;
      for (std::size_t i = 1; i < row.size() && loomwire::word_kind(row[i]) != WordKind::Other;
           ++i) {
        if (loomwire::word_kind(row[i]) != WordKind::PlainDelay) break;
        lead += loomwire::instruction_advance(row[i]);
      }
      offset = std::int64_t{builder.event_cycles()} - lead + step;
      break;
    }
    default:
      return 0;
  }
  return offset < 0 ? 0 : static_cast<std::uint32_t>(offset & 0xFFFFFFFF);
}

// What appending does, step by step, for a row with an entry sync word and a return word whose
// free words span no cycles: the words appended, or the error. Where a consumed delay brings the
// horizon's remainder to exactly 0, the walk ends there, so a timed word that begins exactly on
// the horizon is appended unchanged.
Result<std::vector<Word>> model_append(std::uint32_t horizon, const PlanRow& row, std::size_t end,
                                       std::uint32_t offset) {
  const std::uint64_t row_span = loomwire::fuzz::span_of(std::span<const Word>(row).first(end));
  if (row_span + offset > U32_MAX) {
    return std::unexpected(
        ExchangeError::schedule(loomwire::schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW));
  }
  std::vector<Word> body = delays_for(offset);
  body.insert(body.end(), row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end));
  if (horizon == 0) return body;
  std::uint32_t remaining = horizon;
  std::vector<std::size_t> consumed;
  for (std::size_t index = 0; index < body.size() && remaining != 0; ++index) {
    const std::uint32_t advance = loomwire::instruction_advance(body[index]);
    if (advance == 0) continue;
    if (remaining < advance) {
      const Result<void> shortened =
          loomwire::set_instruction_advance(body[index], advance - remaining);
      if (!shortened) return std::unexpected(shortened.error());
      remaining = 0;
      break;
    }
    if (loomwire::word_kind(body[index]) != WordKind::PlainDelay) {
      return std::unexpected(
          ExchangeError::schedule(loomwire::schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES));
    }
    remaining -= advance;
    consumed.push_back(index);
  }
  if (remaining != 0) {
    return std::unexpected(
        ExchangeError::schedule(loomwire::schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES));
  }
  std::vector<Word> kept;
  std::size_t next = 0;
  for (std::size_t index = 0; index < body.size(); ++index) {
    if (next < consumed.size() && consumed[next] == index) {
      ++next;
    } else {
      kept.push_back(body[index]);
    }
  }
  return kept;
}

void check_append(PlanProgramBuilder& builder, const PlanRow& row, std::uint32_t offset, bool at) {
  const PlanProgramBuilder before = builder;
  const Result<void> result =
      at ? builder.append_scheduled_row_at(row, offset) : builder.append_scheduled_row(row);

  // What the model can say for sure.
  const std::size_t end = loomwire::fuzz::find_word(row, loomwire::RETURN_INSTRUCTION);
  const std::uint64_t row_span =
      end < row.size() ? loomwire::fuzz::span_of(std::span<const Word>(row).first(end)) : 0;
  const std::uint64_t all_span = loomwire::fuzz::span_of(row);
  const bool free_words_zero =
      end < row.size() && loomwire::fuzz::span_of(std::span<const Word>(row).subspan(end)) == 0;
  std::optional<ExchangeError> expected;
  bool must_succeed = false;
  if (row[0] != loomwire::SYNC_3_INSTRUCTION) {
    expected = ExchangeError::schedule(loomwire::schedule_message::EXCHANGE_ROW_ENTRY);
  } else if (end == row.size()) {
    expected = ExchangeError::schedule(loomwire::schedule_message::EXCHANGE_ROW_RETURN);
  } else if (row_span + offset > U32_MAX) {
    expected = ExchangeError::schedule(loomwire::schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW);
  } else if (all_span + offset <= U32_MAX) {
    if (before.event_cycles() == 0) {
      must_succeed = true;
    } else if (row_span + offset < before.event_cycles()) {
      expected =
          ExchangeError::schedule(loomwire::schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES);
    }
  }

  if (!result) {
    CHECK(!must_succeed);
    if (expected) CHECK_EQ(result.error(), *expected);
    CHECK(builder == before);
  } else {
    CHECK(!expected);
    CHECK_EQ(std::uint64_t{builder.event_cycles()}, loomwire::fuzz::checked_span(builder.words()));
    CHECK(builder.words().size() >= before.words().size());
    for (std::size_t i = 0; i < before.words().size(); ++i) {
      CHECK_EQ(builder.words()[i], before.words()[i]);
    }
    if (free_words_zero) CHECK_EQ(std::uint64_t{builder.event_cycles()}, row_span + offset);
  }
  if (free_words_zero && row[0] == loomwire::SYNC_3_INSTRUCTION) {
    // The whole walk, modelled.
    const Result<std::vector<Word>> model = model_append(before.event_cycles(), row, end, offset);
    CHECK_EQ(result.has_value(), model.has_value());
    if (!result) {
      CHECK_EQ(result.error(), model.error());
    } else {
      CHECK_EQ(builder.words().size(), before.words().size() + model->size());
      for (std::size_t i = 0; i < model->size(); ++i) {
        CHECK_EQ(builder.words()[before.words().size() + i], (*model)[i]);
      }
    }
  }
  if (!result) return;
  if (must_succeed) {
    std::vector<Word> body = delays_for(offset);
    body.insert(body.end(), row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end));
    CHECK_EQ(builder.words().size(), before.words().size() + body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      CHECK_EQ(builder.words()[before.words().size() + i], body[i]);
    }
  }
}

void check_finish(PlanProgramBuilder&& builder, std::uint32_t horizon) {
  const std::vector<Word> words(builder.words().begin(), builder.words().end());
  const std::uint32_t event_cycles = builder.event_cycles();
  const Result<std::vector<Word>> program = std::move(builder).finish(horizon);
  if (horizon < event_cycles) {
    CHECK(!program);
    CHECK_EQ(program.error(), ExchangeError::schedule(
                                  loomwire::schedule_message::PLAN_HORIZON_PRECEDES_TILE_EVENTS));
    return;
  }
  CHECK(program.has_value());
  const std::vector<Word> padding = delays_for(horizon - event_cycles);
  CHECK_EQ(program->size(), words.size() + padding.size() + 1);
  for (std::size_t i = 0; i < words.size(); ++i) CHECK_EQ((*program)[i], words[i]);
  for (std::size_t i = 0; i < padding.size(); ++i) {
    CHECK_EQ((*program)[words.size() + i], padding[i]);
  }
  CHECK_EQ(program->back(), loomwire::RETURN_INSTRUCTION);
  CHECK_EQ(loomwire::fuzz::checked_span(*program), std::uint64_t{horizon});
}

void check_measure(FuzzInput& in) {
  std::vector<Word> words;
  const std::size_t runs = in.index(6);
  for (std::size_t run = 0; run < runs; ++run) {
    const Word word = loomwire::fuzz::any_word(in);
    // Enough repeats of the longest delay to pass 32 bits: 8192 x 0x80000 = 2^32.
    const std::size_t repeats = in.value({1, 8191, 8192}, 9000) % 9000;
    words.insert(words.end(), repeats, word);
  }
  (void)loomwire::fuzz::checked_span(words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  PlanProgramBuilder builder;
  CHECK_EQ(builder.event_cycles(), 0U);
  CHECK(builder.words().empty());
  while (!in.empty()) {
    switch (in.index(8)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const PlanRow row = loomwire::fuzz::any_row(in);
        check_append(builder, row, any_offset(in, builder, row), true);
        break;
      }
      case 4:
        check_append(builder, loomwire::fuzz::any_row(in), 0, false);
        break;
      case 5: {
        const std::uint8_t mode = in.byte();
        const std::uint32_t horizon =
            mode % 2 == 0 ? builder.event_cycles() + (in.byte() % 3 == 0 ? 0U : in.u16())
                          : in.value({0, 1, 0x80000, 0x80001, 0xFFFFFFFF}, 0x200000);
        check_finish(std::move(builder), horizon);
        builder = PlanProgramBuilder{};
        break;
      }
      default:
        check_measure(in);
        break;
    }
  }
  return 0;
}
