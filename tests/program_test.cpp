/*
 * Tests joining nine-word scheduled rows into one tile program on a shared cycle timeline. Rows go
 * through `PlanProgramBuilder`, which drops the entry and return words, cuts leading delays by the
 * time already used, and moves its horizon to the new end; `finish` then pads to a chosen cycle
 * and adds the single return. Table tests pin exact words and errors, a random test compares the
 * builder with a slower step-by-step append, and the last test feeds in rows from a planned
 * multicast. Throughout, a refused row must leave the builder as it was, and the cycles recounted
 * from the words must equal the horizon.
 */
#include "loomwire/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {
namespace {

// Expected when time before the horizon cannot be absorbed: the row ends too early, or a word that
// is not a plain delay would finish at or before the horizon.
const ExchangeError OVERLAP =
    ExchangeError::schedule(schedule_message::OVERLAPPING_TILE_EXCHANGE_ROLES);
// Expected when the horizon falls inside a word whose duration cannot be shortened, such as a send
// that has already begun.
const ExchangeError NOT_A_DELAY =
    ExchangeError::schedule(schedule_message::FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY);
// Entry means the first word is not the sync word; return means no return word was found anywhere
// in the row.
const ExchangeError ROW_ENTRY = ExchangeError::schedule(schedule_message::EXCHANGE_ROW_ENTRY);
const ExchangeError ROW_RETURN = ExchangeError::schedule(schedule_message::EXCHANGE_ROW_RETURN);
// The offset plus the row's own cycles must fit in 32 bits; a sum of 0x100000000 is already
// refused.
const ExchangeError OFFSET_OVERFLOW =
    ExchangeError::schedule(schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW);
// Comes from summing the words themselves, unlike the offset error, which comes from placing a
// row.
const ExchangeError HORIZON_OVERFLOW =
    ExchangeError::schedule(schedule_message::PLAN_EVENT_HORIZON_OVERFLOW);
// Comes from `finish` when the requested length is shorter than what the builder already holds.
const ExchangeError HORIZON_PRECEDES =
    ExchangeError::schedule(schedule_message::PLAN_HORIZON_PRECEDES_TILE_EVENTS);

// A nine-word row from its leading words; the rest are zero.
PlanRow row_of(std::initializer_list<Word> words) {
  // Value-initialised so that the unused tail is zero. The list may hold at most nine words, since
  // `std::copy` does not check the destination's size.
  PlanRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

// Words as hex text, so a mismatch prints 0x40A00000 rather than a decimal number.
std::vector<std::string> hexes(std::span<const Word> words) {
  std::vector<std::string> out;
  for (const Word word : words) out.push_back(hex(word));
  return out;
}

// Tile 736 receiving 64 words from tile 0 (schedule offset 0): spans 122 cycles.
const PlanRow RECEIVE_ROW =
    row_of({0x41800003, 0x64000000, 0x61994000, 0x6402C640, 0x40A00038, 0x43A00000});
// What the receive row adds to an empty builder: the same words without the leading sync and the
// closing return.
const std::vector<Word> RECEIVE_BODY = {0x64000000, 0x61994000, 0x6402C640, 0x40A00038};
// Tile 736 sending 64 words to tile 1286 with the send on cycle 0: spans 64 cycles.
const PlanRow SEND_AT_0_ROW = row_of({0x41800003, 0x7FE00002, 0x43A00000});
// The same send on cycle 123.
const PlanRow SEND_AT_123_ROW = row_of({0x41800003, 0x40A0007A, 0x7FE00002, 0x43A00000});

// Starting point for tests that need a horizon of 122. It uses EXPECT because a fatal ASSERT
// returns without a value, which does not compile in a function that returns a builder.
PlanProgramBuilder receive_builder() {
  PlanProgramBuilder builder;
  EXPECT_EQ(builder.append_scheduled_row(RECEIVE_ROW), Result<void>{});
  return builder;
}

// A builder whose program is nothing but delays up to `horizon`.
PlanProgramBuilder builder_at(std::uint32_t horizon) {
  // A one-cycle delay placed at `horizon - 1` ends exactly on `horizon`. Zero is handled apart,
  // because `horizon - 1` would wrap to 0xFFFFFFFF and the one-cycle row would overflow; an
  // untouched builder already stands at zero.
  PlanProgramBuilder builder;
  if (horizon != 0) {
    EXPECT_EQ(
        builder.append_scheduled_row_at(row_of({0x41800003, delay(0), 0x43A00000}), horizon - 1),
        Result<void>{});
  }
  return builder;
}

TEST(PlanEventCyclesTest, SumsAdvancesAndRefusesOverflow) {
  // One full delay word lasts 0x80000 cycles. 8191 of them total 0xFFF80000, which still fits in
  // 32 bits, while 8192 total 0x100000000, one more than the largest value.
  const std::vector<Word> most(8191, 0x40A7FFFF);
  const std::vector<Word> too_many(8192, 0x40A7FFFF);
  const struct {
    const char* name;
    std::span<const Word> words;
    Result<std::uint32_t> want;
  } rows[] = {
      {"empty", {}, 0U},
      {"receive_row", RECEIVE_ROW, 122U},
      {"largest_sum", most, 0xFFF80000U},
      {"one_word_past", too_many, std::unexpected(HORIZON_OVERFLOW)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_event_cycles(row.words), row.want);
  }
}

// Two roles of one tile in sequence. The receive ends at 122, the send runs from 123 to 187, and
// finishing at 265 adds 78 cycles of padding, written as 0x40A0004D because a delay word stores
// its cycles minus one.
TEST(PlanProgramBuilderTest, ReceiveThenSendOnOneTile) {
  PlanProgramBuilder builder;
  EXPECT_EQ(builder.words().size(), 0U);
  EXPECT_EQ(builder.event_cycles(), 0U);

  ASSERT_EQ(builder.append_scheduled_row(RECEIVE_ROW), Result<void>{});
  EXPECT_EQ(hexes(builder.words()), hexes(RECEIVE_BODY));
  EXPECT_EQ(builder.event_cycles(), 122U);

  // The 123-cycle delay before the send is cut to the one cycle after the horizon.
  ASSERT_EQ(builder.append_scheduled_row(SEND_AT_123_ROW), Result<void>{});
  EXPECT_EQ(builder.event_cycles(), 187U);

  // The same send placed by offset gives the same program.
  PlanProgramBuilder by_offset = receive_builder();
  // The row has no delay of its own here, so the builder must create the wait from the offset and
  // then cut it, reaching the same words as cutting a delay already in the row.
  ASSERT_EQ(by_offset.append_scheduled_row_at(SEND_AT_0_ROW, 123), Result<void>{});
  EXPECT_EQ(by_offset, builder);

  const Result<std::vector<Word>> program = std::move(builder).finish(265);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(hexes(*program),
            hexes(std::vector<Word>{0x64000000, 0x61994000, 0x6402C640, 0x40A00038, 0x40A00000,
                                    0x7FE00002, 0x40A0004D, 0x43A00000}));
  EXPECT_EQ(plan_event_cycles(*program), 265U);
}

// The boundary case: a 122-cycle delay against a horizon of 122 leaves nothing, so the delay word
// disappears instead of staying as an empty wait. The send then ends at 122 + 64 = 186.
TEST(PlanProgramBuilderTest, SendStartingOnTheHorizonIsAppendedUnchanged) {
  PlanProgramBuilder builder = receive_builder();
  ASSERT_EQ(builder.append_scheduled_row(row_of({0x41800003, 0x40A00079, 0x7FE00002, 0x43A00000})),
            Result<void>{});
  EXPECT_EQ(hexes(builder.words()),
            hexes(std::vector<Word>{0x64000000, 0x61994000, 0x6402C640, 0x40A00038, 0x7FE00002}));
  EXPECT_EQ(builder.event_cycles(), 186U);

  // Placed by offset, the send likewise starts on the horizon with nothing to cut.
  PlanProgramBuilder by_offset = receive_builder();
  ASSERT_EQ(by_offset.append_scheduled_row_at(SEND_AT_0_ROW, 122), Result<void>{});
  EXPECT_EQ(by_offset, builder);
}

TEST(PlanProgramBuilderTest, RefusedRowsLeaveTheBuilderUnchanged) {
  // Each row is tried against a horizon of 122. A 10-cycle row at offset 100 ends at 110, so it
  // overlaps. A 120-cycle delay leaves 2 cycles to cut from the next word, which is no delay. For
  // the overflow rows, 0xFFFFFFC1 + 64 is 0x100000001, past the 32-bit range. The raw receiver row
  // has its sync word second, so it fails the entry check.
  const struct {
    const char* name;
    PlanRow row;
    std::uint32_t schedule_offset;
    ExchangeError want;
  } rows[] = {
      {"send_before_horizon", SEND_AT_0_ROW, 0, OVERLAP},
      {"row_ends_before_horizon", row_of({0x41800003, 0x40A00009, 0x43A00000}), 0, OVERLAP},
      {"offset_row_ends_before_horizon", row_of({0x41800003, 0x40A00009, 0x43A00000}), 100,
       OVERLAP},
      {"pic_delay_before_horizon", row_of({0x41800003, 0x61994000, 0x40A000C7, 0x43A00000}), 0,
       OVERLAP},
      {"send_straddles_horizon", row_of({0x41800003, 0x40A00077, 0x7FE00002, 0x43A00000}), 0,
       NOT_A_DELAY},
      {"continuation_straddles_horizon", row_of({0x41800003, 0x40A00077, 0x71200003, 0x43A00000}),
       0, NOT_A_DELAY},
      {"send_straddles_at_offset", SEND_AT_0_ROW, 100, NOT_A_DELAY},
      {"zero_words", PlanRow{}, 0, ROW_ENTRY},
      {"raw_point_receiver",
       {1, 0x41800003, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, 0x43A00000, 0, 0},
       0,
       ROW_ENTRY},
      {"entry_then_zeros", row_of({0x41800003}), 0, ROW_RETURN},
      {"one_cycle_at_largest_offset", row_of({0x41800003, 0x40A00000, 0x43A00000}), 0xFFFFFFFF,
       OFFSET_OVERFLOW},
      {"offset_overflow_before_overlap", SEND_AT_0_ROW, 0xFFFFFFC1, OFFSET_OVERFLOW},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanProgramBuilder builder = receive_builder();
    // A copy taken before the attempt lets the comparison cover the builder's whole state, not
    // only its words and horizon.
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(builder.append_scheduled_row_at(row.row, row.schedule_offset),
              Result<void>{std::unexpected(row.want)});
    EXPECT_EQ(builder, before);
    // The refused row does not stop the builder taking a valid one afterwards.
    EXPECT_EQ(builder.append_scheduled_row(SEND_AT_123_ROW), Result<void>{});
    EXPECT_EQ(builder.event_cycles(), 187U);
  }
}

// Waits other than plain delays can be shortened but not removed. With a horizon of 100, the
// 143-cycle wait becomes 43 and the row ends at 265; with a horizon of 200 the wait would vanish
// entirely, and that is refused as an overlap.
TEST(PlanProgramBuilderTest, CutsIntoTheDelayThatStraddlesTheHorizon) {
  // Tile 736 receiving from tile 1286 with the send on cycle 123: the XPIC wait spans 143 cycles.
  const PlanRow receive_late =
      row_of({0x41800003, 0x6423C020, 0x61994000, 0x6402C640, 0x40A00038, 0x43A00000});
  const struct {
    const char* name;
    std::uint32_t first_delay;
    Result<std::vector<Word>> want;
  } rows[] = {
      {"xpic_shortened", 0x40A00063,
       std::vector<Word>{0x40A00063, 0x640AC020, 0x61994000, 0x6402C640, 0x40A00038}},
      {"xpic_wholly_before_horizon", 0x40A000C7, std::unexpected(OVERLAP)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanProgramBuilder builder;
    // A row holding just a delay sets the horizon to its length: 0x40A00063 gives 100 cycles and
    // 0x40A000C7 gives 200.
    ASSERT_EQ(builder.append_scheduled_row(row_of({0x41800003, row.first_delay, 0x43A00000})),
              Result<void>{});
    const PlanProgramBuilder before = builder;
    const Result<void> appended = builder.append_scheduled_row(receive_late);
    if (row.want) {
      ASSERT_EQ(appended, Result<void>{});
      EXPECT_EQ(hexes(builder.words()), hexes(*row.want));
      EXPECT_EQ(builder.event_cycles(), 265U);
    } else {
      EXPECT_EQ(appended, Result<void>{std::unexpected(row.want.error())});
      EXPECT_EQ(builder, before);
    }
  }
}

TEST(PlanProgramBuilderTest, LongOffsetsAreSplitAndCutAcrossDelayWords) {
  const Word send = 0x7FE00002;  // 64 cycles
  // An offset longer than 0x80000 cycles needs several delay words, full ones first and the
  // remainder last. With a horizon of 3 and an offset of 0x80005, the chunks are 0x80000 and 5;
  // the first is cut to 0x7FFFD cycles, stored as 0x7FFFC. With a horizon of 0x100001 and an
  // offset of 0x180000, two full chunks go and the third loses one cycle.
  const struct {
    const char* name;
    std::uint32_t horizon, schedule_offset;
    std::vector<Word> appended;
  } rows[] = {
      {"empty_builder_two_words", 0, 524289, {0x40A7FFFF, 0x40A00000, send}},
      {"empty_builder_exact_chunks", 0, 0x100000, {0x40A7FFFF, 0x40A7FFFF, send}},
      {"cut_inside_first_chunk", 3, 0x80005, {0x40A7FFFC, 0x40A00004, send}},
      {"cut_on_chunk_boundary", 0x80000, 0x80005, {0x40A00004, send}},
      {"cut_inside_last_chunk", 0x80002, 0x80005, {0x40A00002, send}},
      {"offset_ends_on_horizon", 0x80005, 0x80005, {send}},
      {"cut_inside_later_full_chunk", 0x100001, 0x180000, {0x40A7FFFE, send}},
      {"cut_keeps_later_chunks", 1, 0x100007, {0x40A7FFFE, 0x40A7FFFF, 0x40A00006, send}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanProgramBuilder builder = builder_at(row.horizon);
    // Copied out rather than kept as a span, so the later comparison uses the words as they were
    // before the append.
    const std::vector<Word> earlier(builder.words().begin(), builder.words().end());
    ASSERT_EQ(builder.append_scheduled_row_at(SEND_AT_0_ROW, row.schedule_offset), Result<void>{});
    // The new words are checked apart from the earlier ones: cutting must happen inside the
    // incoming row and never rewrite what an earlier append produced.
    EXPECT_EQ(hexes(builder.words().subspan(earlier.size())), hexes(row.appended));
    EXPECT_EQ(hexes(builder.words().first(earlier.size())), hexes(earlier));
    EXPECT_EQ(builder.event_cycles(), row.schedule_offset + 64);
    EXPECT_EQ(plan_event_cycles(builder.words()), row.schedule_offset + 64);
  }

  // The receive of the first example, placed beyond one delay word on an empty builder.
  PlanProgramBuilder builder;
  // 524289 + 122 = 524411, so the offset delays are added in front and the row's own words stay
  // unchanged.
  ASSERT_EQ(builder.append_scheduled_row_at(RECEIVE_ROW, 524289), Result<void>{});
  EXPECT_EQ(hexes(builder.words()), hexes(std::vector<Word>{0x40A7FFFF, 0x40A00000, 0x64000000,
                                                            0x61994000, 0x6402C640, 0x40A00038}));
  EXPECT_EQ(builder.event_cycles(), 524411U);
}

TEST(PlanProgramBuilderTest, FinishPadsToTheHorizonAndReturns) {
  // Padding is the requested horizon minus 122, or minus zero for an empty builder. 524410 needs
  // exactly one full delay of 524288 cycles and 524411 needs a second word for the last cycle. A
  // horizon of 121 would cut into work already placed, so it is refused.
  const struct {
    const char* name;
    bool with_receive;
    std::uint32_t horizon;
    Result<std::vector<Word>> tail;  // the words after the receive body; empty: too many to list
  } rows[] = {
      {"on_the_horizon", true, 122, std::vector<Word>{0x43A00000}},
      {"one_cycle_later", true, 123, std::vector<Word>{0x40A00000, 0x43A00000}},
      {"one_full_delay", true, 524410, std::vector<Word>{0x40A7FFFF, 0x43A00000}},
      {"two_delays", true, 524411, std::vector<Word>{0x40A7FFFF, 0x40A00000, 0x43A00000}},
      {"largest_horizon", true, 0xFFFFFFFF, std::vector<Word>{}},
      {"before_the_horizon", true, 121, std::unexpected(HORIZON_PRECEDES)},
      {"empty_at_zero", false, 0, std::vector<Word>{0x43A00000}},
      {"empty_padded", false, 5, std::vector<Word>{0x40A00004, 0x43A00000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlanProgramBuilder builder = row.with_receive ? receive_builder() : PlanProgramBuilder{};
    // Read before `finish`, which takes the builder as an rvalue, so its contents should not be
    // relied on afterwards.
    const std::size_t body = builder.words().size();
    const Result<std::vector<Word>> program = std::move(builder).finish(row.horizon);
    if (!row.tail) {
      EXPECT_EQ(program, Result<std::vector<Word>>{std::unexpected(row.tail.error())});
      continue;
    }
    ASSERT_TRUE(program.has_value()) << to_string(program.error());
    if (row.tail->empty()) {
      // Too long to list: 8191 full delays and a shorter last one.
      EXPECT_EQ(program->size(), body + 8192 + 1);
    } else {
      EXPECT_EQ(hexes(std::span<const Word>(*program).subspan(body)), hexes(*row.tail));
    }
    EXPECT_EQ(plan_event_cycles(*program), row.horizon);
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
    // Each row's entry sync is dropped on append, and `finish` adds none, so the program must
    // contain no sync word at all.
    EXPECT_EQ(std::count(program->begin(), program->end(), SYNC_3_INSTRUCTION), 0);
  }
}

TEST(PlanProgramBuilderTest, WordsAfterTheReturnTakeNoTime) {
  // Both rows carry timed words after their return word; they are never run, so they neither
  // reach the program nor move its horizon.
  PlanProgramBuilder builder;
  // Counting past the return would add 100 cycles for the trailing delay and 64 for the send. The
  // horizon must be 10, from the one delay before the return.
  ASSERT_EQ(builder.append_scheduled_row(
                row_of({0x41800003, 0x40A00009, 0x43A00000, 0x40A00063, 0x7FE00002})),
            Result<void>{});
  EXPECT_EQ(hexes(builder.words()), hexes(std::vector<Word>{0x40A00009}));
  EXPECT_EQ(builder.event_cycles(), 10U);

  // The 12-cycle delay is cut by the 10 already used, leaving 2, stored as 0x40A00001. The send
  // then ends at 12 + 64 = 76.
  ASSERT_EQ(builder.append_scheduled_row(
                row_of({0x41800003, 0x40A0000B, 0x7FE00002, 0x43A00000, 0x641C0000})),
            Result<void>{});
  EXPECT_EQ(hexes(builder.words()), hexes(std::vector<Word>{0x40A00009, 0x40A00001, 0x7FE00002}));
  EXPECT_EQ(builder.event_cycles(), 76U);

  const Result<std::vector<Word>> program = std::move(builder).finish(100);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(plan_event_cycles(*program), 100U);
  EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
}

// The append written out step by step with a scratch body holding every offset delay: slow, but
// plain enough to check the builder's arithmetic cut against.
Result<void> reference_append(std::vector<Word>& words, std::uint32_t& event_cycles,
                              const PlanRow& row, std::uint32_t schedule_offset) {
  // The checks run in this order: entry, return, overflow, then overlap. A row with several
  // problems must give the same first error as the builder, because the random test compares
  // errors too.
  if (row[0] != SYNC_3_INSTRUCTION) return std::unexpected(ROW_ENTRY);
  const auto end = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (end == row.end()) return std::unexpected(ROW_RETURN);
  // Summed in 64 bits so that an offset near 0xFFFFFFFF plus the row's cycles can be tested
  // against the limit instead of wrapping.
  std::uint64_t horizon = schedule_offset;
  for (auto it = row.begin(); it != end; ++it) horizon += instruction_advance(*it);
  if (horizon > 0xFFFFFFFF) return std::unexpected(OFFSET_OVERFLOW);

  // All cutting is done on this scratch copy. `words` and `event_cycles` are written only after
  // the last check, so an early return leaves both untouched.
  std::vector<Word> body;
  for (std::uint32_t left = schedule_offset; left != 0;) {
    const std::uint32_t chunk = std::min(left, MAX_DELAY_CYCLES);
    body.push_back(delay(chunk - 1));
    left -= chunk;
  }
  body.insert(body.end(), row.begin() + 1, end);
  if (event_cycles != 0) {
    // Cycles of the new row that lie before the current horizon and must be taken out of its
    // leading waits. Example: a horizon of 122 against a delay of 123 leaves a delay of 1 and
    // nothing remaining.
    std::uint32_t remaining = event_cycles;
    std::vector<std::size_t> consumed;
    for (std::size_t index = 0; index < body.size() && remaining != 0; ++index) {
      const std::uint32_t advance = instruction_advance(body[index]);
      // Words that take no time stay in the program even when they come before the horizon; only
      // waiting time is removed.
      if (advance == 0) continue;
      // Strictly less, so a word that ends exactly on the horizon goes to the branches below: a
      // plain delay is dropped whole, anything else is an overlap. A word that cannot be shortened
      // passes its own error back from the rewrite.
      if (remaining < advance) {
        if (auto rewritten = set_instruction_advance(body[index], advance - remaining); !rewritten)
          return rewritten;
        remaining = 0;
      } else if (!is_plain_delay(body[index])) {
        return std::unexpected(OVERLAP);
      } else {
        remaining -= advance;
        consumed.push_back(index);
      }
    }
    // The row ran out of words before reaching the horizon, so it lies wholly in time already
    // used.
    if (remaining != 0) return std::unexpected(OVERLAP);
    // Erased from the back, so that the indices still to be processed keep pointing at the right
    // words.
    for (auto it = consumed.rbegin(); it != consumed.rend(); ++it) {
      body.erase(body.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  words.insert(words.end(), body.begin(), body.end());
  event_cycles = static_cast<std::uint32_t>(horizon);
  return {};
}

TEST(PlanProgramBuilderTest, RandomRowSequencesKeepTheTimeline) {
  // The fixed seed makes a failure repeatable with the same toolchain. The standard fixes neither
  // the distribution's algorithm nor the order in which arguments are evaluated, so another
  // toolchain may draw different rows.
  std::mt19937 rng(1472);
  // Draws from 0 to `n - 1`. `n` must not be zero, or the upper bound wraps to the largest value.
  auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  };
  auto timed_word = [&]() -> Word {
    switch (below(6)) {
      case 0:
        return delay(below(300));
      case 1:
        // Half of these draws are exactly the longest delay, to hit the full-word boundary far
        // more often than chance would.
        return delay(below(2) == 0 ? below(0x80000) : 0x7FFFF);
      case 2:
        return delay_pic(below(128), 0, below(0x40000));
      case 3:
        return delay_xpic(below(2) == 0 ? below(200) : below(4096), 0, below(0x2000));
      case 4:
        return *encode_send(below(64), below(8), below(0x40000));
      default:
        return send_off(below(4096), below(8), 0);
    }
  };
  auto random_row = [&]() {
    PlanRow row{};
    // About one row in forty lacks the sync word, and the same share gets no return below, so both
    // format errors turn up.
    row[0] = below(40) == 0 ? 0 : SYNC_3_INSTRUCTION;
    // At most seven words follow the entry, which leaves the ninth slot free for the return. A
    // larger bound would write past the row.
    const std::uint32_t timed = below(8);
    std::size_t index = 1;
    for (; index <= timed; ++index) row[index] = below(10) == 0 ? setzi_m(8, 0x609) : timed_word();
    if (below(40) != 0) row[index++] = RETURN_INSTRUCTION;
    // Now and then, words after the return that must never be run or counted.
    for (; index < row.size() && below(4) == 0; ++index) row[index] = timed_word();
    return row;
  };
  // Picks offsets around the places where behaviour changes, because uniform offsets over 32 bits
  // would almost always land far beyond the horizon. The sums are done in signed 64 bits and
  // clamped, so a start before zero becomes zero instead of a huge offset.
  auto random_offset = [&](std::uint32_t horizon, std::uint32_t row_cycles) -> std::uint32_t {
    auto clamp = [](std::int64_t v) {
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFF));
    };
    const std::int64_t jitter = static_cast<std::int64_t>(below(101)) - 50;
    switch (below(6)) {
      case 0:
        return below(horizon + 300);
      case 1:
        return clamp(std::int64_t{horizon} + below(300));
      case 2:
        return clamp(std::int64_t{horizon} - row_cycles + jitter);  // end near the horizon
      case 3:  // near a delay-word boundary, so horizons fall on one too
        return clamp(std::int64_t{below(3)} * MAX_DELAY_CYCLES + jitter % 3 -
                     (below(2) == 0 ? row_cycles : 0));
      case 4:
        return clamp(std::int64_t{horizon} + jitter % 3);
      default:
        // Usually exactly on the horizon, but one time in fifty within the last 4096 cycles, where
        // adding the row may overflow.
        return below(50) == 0 ? 0xFFFFFFFF - below(0x1000) : horizon;
    }
  };

  int appended = 0, refused = 0;
  for (int sequence = 0; sequence < 300; ++sequence) {
    PlanProgramBuilder builder;
    std::vector<Word> reference_words;
    std::uint32_t reference_cycles = 0;
    for (int step = 0; step < 10; ++step) {
      const PlanRow row = random_row();
      const auto end = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
      // Used only to aim the offset; for a row without a return it sums all nine words, and the
      // append refuses that row anyway.
      std::uint32_t row_cycles = 0;
      for (auto it = row.begin(); it != end; ++it) row_cycles += instruction_advance(*it);
      const std::uint32_t offset = random_offset(builder.event_cycles(), row_cycles);
      SCOPED_TRACE(testing::Message() << "sequence " << sequence << " step " << step << " offset "
                                      << offset << " row " << testing::PrintToString(hexes(row)));

      const PlanProgramBuilder before = builder;
      const Result<void> got = builder.append_scheduled_row_at(row, offset);
      // Both sides must agree on the outcome and on the exact error. The reference keeps its own
      // words and cycles, so one wrong step would also show in later steps of the sequence.
      ASSERT_EQ(got, reference_append(reference_words, reference_cycles, row, offset));
      if (got) {
        ++appended;
        ASSERT_EQ(hexes(builder.words()), hexes(reference_words));
        ASSERT_EQ(builder.event_cycles(), reference_cycles);
        // Recounts the time from the words, so the stored horizon cannot drift from what the
        // program really takes.
        ASSERT_EQ(plan_event_cycles(builder.words()), builder.event_cycles());
      } else {
        ++refused;
        ASSERT_EQ(builder, before);
      }
    }
    const std::uint32_t horizon = builder.event_cycles() + below(3) * below(MAX_DELAY_CYCLES);
    // The added padding is far smaller than 2^32, so a sum below the old horizon can only mean
    // that it wrapped.
    if (horizon < builder.event_cycles()) continue;  // wrapped past the largest cycle
    const Result<std::vector<Word>> program = std::move(builder).finish(horizon);
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(plan_event_cycles(*program), horizon);
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
  }
  // The generator must exercise both outcomes, or the property says little.
  EXPECT_GT(appended, 500);
  EXPECT_GT(refused, 500);
}

TEST(PlanProgramBuilderTest, MulticastRowsBecomeOneProgramPerTile) {
  const Topology topology = Topology::t1472();
  const std::uint16_t receivers[] = {1, 274, 736, 1286, 1471};
  Result<MulticastPlan> planned = topology.multicast(0, receivers, 100, 5);
  ASSERT_TRUE(planned.has_value()) << to_string(planned.error());
  MulticastPlan& plan = *planned;

  // Every row gets its buffer and the same later start, so the plan keeps its own timing.
  std::vector<PlanRow*> rows = {&plan.sender};
  ASSERT_EQ(patch_sender_address(plan.sender, 0x1000), Result<void>{});
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    ASSERT_EQ(patch_receiver_address(plan.receivers[i], 0x2000 + 0x400 * static_cast<Word>(i)),
              Result<void>{});
    rows.push_back(&plan.receivers[i]);
  }
  std::uint32_t horizon = 0;
  for (PlanRow* row : rows) {
    // Every row moves by the same 40 cycles, which keeps sender and receivers aligned with each
    // other; shifting only some would break the exchange's timing.
    ASSERT_EQ(offset_plan(*row, 40), Result<void>{});
    const Result<std::uint32_t> span = plan_event_cycles(*row);
    ASSERT_TRUE(span.has_value());
    // The longest row sets the common length. Finishing the others at this cycle pads them, so all
    // tiles' programs end together and `finish` never gets a horizon that is too early.
    horizon = std::max(horizon, *span);
  }

  for (const PlanRow* row : rows) {
    SCOPED_TRACE(testing::PrintToString(hexes(*row)));
    // Each tile starts from an empty builder, so nothing is cut and the row's body must appear
    // word for word at the front.
    PlanProgramBuilder builder;
    ASSERT_EQ(builder.append_scheduled_row(*row), Result<void>{});
    const Result<std::vector<Word>> program = std::move(builder).finish(horizon);
    ASSERT_TRUE(program.has_value()) << to_string(program.error());
    EXPECT_EQ(plan_event_cycles(*program), horizon);
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
    // The program opens with the row's own words, patched addresses included.
    const auto row_return = std::find(row->begin(), row->end(), RETURN_INSTRUCTION);
    const std::vector<Word> row_body(row->begin() + 1, row_return);
    ASSERT_GE(program->size(), row_body.size());
    EXPECT_EQ(hexes(std::span<const Word>(*program).first(row_body.size())), hexes(row_body));
  }
}

}  // namespace
}  // namespace loomwire
