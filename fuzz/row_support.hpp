// Plan rows for the planner, row and program fuzz targets: the row layout check, spans measured
// independently of the library, and rows to start from (planned, planned then altered, or
// nine words of anything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::fuzz {

// Rows - Measuring

// The sum of the advances of `words`, in 64 bits so that it cannot wrap.
inline std::uint64_t span_of(std::span<const Word> words) {
  std::uint64_t sum = 0;
  for (const Word w : words) sum += instruction_advance(w);
  return sum;
}

// The index of the first word equal to `word` at or after `from`, or words.size().
inline std::size_t find_word(std::span<const Word> words, Word word, std::size_t from = 0) {
  for (std::size_t i = from; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return words.size();
}

// The index of the first word of `kind`, or words.size().
inline std::size_t find_kind(std::span<const Word> words, WordKind kind) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word_kind(words[i]) == kind) return i;
  }
  return words.size();
}

inline std::size_t count_kind(std::span<const Word> words, WordKind kind) {
  std::size_t n = 0;
  for (const Word w : words) n += word_kind(w) == kind ? 1U : 0U;
  return n;
}

// plan_event_cycles of `words`, checked against the 64-bit sum: the span when it fits 32 bits,
// the overflow error otherwise.
inline std::uint64_t checked_span(std::span<const Word> words) {
  const std::uint64_t expected = span_of(words);
  const Result<std::uint32_t> span = plan_event_cycles(words);
  CHECK_EQ(span.has_value(), expected <= 0xFFFFFFFFU);
  if (span) {
    CHECK_EQ(std::uint64_t{*span}, expected);
  } else {
    CHECK_EQ(span.error(),
             ExchangeError::schedule(loomwire::schedule_message::PLAN_EVENT_HORIZON_OVERFLOW));
  }
  return expected;
}

// Checks the layout every planned row has: the entry sync word at `entry` (1 in a raw
// point-to-point receiver row, 0 elsewhere), timed words, the return word, then only zeros.
// Returns the index of the return word.
inline std::size_t check_row_layout(const PlanRow& row, std::size_t entry) {
  CHECK_EQ(row[entry], SYNC_3_INSTRUCTION);
  const std::size_t end = find_word(row, RETURN_INSTRUCTION, entry + 1);
  CHECK(end < row.size());
  for (std::size_t i = entry + 1; i < end; ++i) CHECK(word_kind(row[i]) != WordKind::Other);
  for (std::size_t i = end + 1; i < row.size(); ++i) CHECK_EQ(row[i], Word{0});
  return end;
}

// Rows - Making rows

inline const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// A logical tile: mostly one of the T1472, sometimes an edge or one past it.
inline std::uint16_t any_tile(FuzzInput& in) {
  return static_cast<std::uint16_t>(
      in.value({0, 1, 45, 46, 735, 736, 780, 1286, 1471, 1472, 0xFFFF}, T1472_TILE_COUNT));
}

// A word count around the boundaries of the row layouts (1, 51..53, 64, 65, 4148).
inline std::uint32_t any_count(FuzzInput& in) {
  return in.value({0, 1, 5, 6, 51, 52, 53, 64, 65, 4096, 4148, 4149}, MAX_EXCHANGE_WORDS + 1);
}

// A word of any kind the rows use, or any 32 bits.
inline Word any_word(FuzzInput& in) {
  switch (in.index(10)) {
    case 0:
      return SYNC_3_INSTRUCTION;
    case 1:
      return RETURN_INSTRUCTION;
    case 2:
      return 0;
    case 3:
      return delay(in.value({0, 1, 0x7FFFF}, 0x80000));
    case 4:
      return delay_pic(in.byte(), in.byte(), in.u32());
    case 5:
      return delay_xpic(in.u16(), in.byte(), in.u16());
    case 6:
      return 0x78000000 | (in.u32() & 0x07FFFFFF);  // a send
    case 7:
      return send_off(in.u16(), in.byte(), in.u16());
    case 8:
      return in.byte();  // a patch index, or a word of no kind
    default:
      return in.u32();
  }
}

// A row a planner produced: a point-to-point sender, raw receiver or finalised receiver row, or
// a multicast sender or receiver row. Falls back to nine words of anything when planning fails.
inline PlanRow planned_row(FuzzInput& in) {
  const std::uint16_t sender = any_tile(in);
  const std::uint32_t count = any_count(in);
  const std::uint8_t choice = in.byte();
  if (choice % 2 == 0) {
    const Result<Plan> plan = t1472().point_to_point(sender, any_tile(in), count);
    if (plan) {
      switch (choice / 2 % 3) {
        case 0:
          return plan->sender;
        case 1:
          return plan->receiver;
        default: {
          const Result<PlanRow> row =
              finalize_point_receiver(plan->receiver, t1472_logical_to_physical(sender));
          if (row) return *row;
        }
      }
    }
  } else {
    std::vector<std::uint16_t> receivers(in.index(4) + 1);
    for (auto& receiver : receivers) receiver = any_tile(in);
    const Result<MulticastPlan> plan =
        t1472().multicast(sender, receivers, count, in.value({0, 1, 100, 4000}, 4096));
    if (plan) {
      const std::size_t which = (choice / 2) % (plan->receivers.size() + 1);
      return which == 0 ? plan->sender : plan->receivers[which - 1];
    }
  }
  PlanRow row{};
  for (Word& w : row) w = any_word(in);
  return row;
}

// A planned row, maybe moved and patched as a caller would, maybe with words changed; or nine
// words of anything.
inline PlanRow any_row(FuzzInput& in) {
  const std::uint8_t mode = in.byte();
  PlanRow row{};
  if (mode % 4 == 3) {
    for (Word& w : row) w = any_word(in);
    return row;
  }
  row = planned_row(in);
  if ((mode & 0x04) != 0) {
    (void)offset_plan(row, in.value({1, 0x80000, 0x80001, 0x100000}, 0x1000));
  }
  if ((mode & 0x08) != 0) (void)patch_sender_address(row, in.value({0x50000, 0xFFFFC}, 0x100000));
  if ((mode & 0x10) != 0) {
    (void)patch_receiver_address(row, in.value({0x50000, 0xFFFFC}, 0x100000));
  }
  if (mode % 4 == 2) {
    const std::size_t changes = in.index(3) + 1;
    for (std::size_t i = 0; i < changes; ++i) row[in.index(row.size())] = any_word(in);
  }
  return row;
}

}  // namespace loomwire::fuzz
