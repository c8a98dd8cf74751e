// The row operations on arbitrary rows: patch_sender_address, patch_sender_instruction,
// normalize_sender_instruction, patch_receiver_address, finalize_point_receiver and offset_plan.
//
// Every call is compared with a model of its checks: it fails exactly when the model says so,
// with the model's error, and then leaves the row bit for bit as it was; when it succeeds it
// changes exactly the words and bits it promises. A successful offset adds exactly `cycles` to
// the span of the row up to its return word (and to the whole span when the free words are 0).
//
// Input: a row (see any_row), then steps of an operation byte and its operands, all applied to
// the same row in turn; an operation byte of 0xFF starts a fresh row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "row_support.hpp"

namespace {

using loomwire::ExchangeError;
using loomwire::PlanRow;
using loomwire::Result;
using loomwire::Word;
using loomwire::WordKind;
using loomwire::fuzz::FuzzInput;

constexpr Word SEND_ADDRESS_BITS = 0x001FFFF8;  // bits 3..20
constexpr Word PIC_ADDRESS_BITS = 0x0003FFFF;   // bits 0..17

std::uint32_t any_address(FuzzInput& in) {
  return in.value({0, 4, 0x50000, 0xFFFFC, 0x100000, 0xFFFFFFFC}, 0x110000);
}

bool patchable(std::uint32_t byte_address) {
  return byte_address % 4 == 0 && byte_address <= 0xFFFFC;
}

// Every word but the one at `except` is as before.
void check_others_unchanged(std::span<const Word> row, std::span<const Word> before,
                            std::size_t except) {
  CHECK_EQ(row.size(), before.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != except) CHECK_EQ(row[i], before[i]);
  }
}

void check_patch_sender_address(PlanRow& row, std::uint32_t address) {
  const PlanRow before = row;
  const std::size_t send = loomwire::fuzz::find_kind(before, WordKind::Send);
  const Result<void> result = loomwire::patch_sender_address(row, address);
  if (!patchable(address) || send == before.size()) {
    CHECK(!result);
    CHECK_EQ(result.error(), ExchangeError::address(address));
    CHECK(row == before);
    return;
  }
  CHECK(result.has_value());
  check_others_unchanged(row, before, send);
  CHECK_EQ(row[send] & ~SEND_ADDRESS_BITS, before[send] & ~SEND_ADDRESS_BITS);
  CHECK_EQ(loomwire::SEND_BASE_WORD.get(row[send]), address / 4);
  CHECK_EQ(loomwire::fuzz::span_of(row), loomwire::fuzz::span_of(before));
}

void check_patch_sender_instruction(Word word, std::uint32_t address) {
  const Word before = word;
  const Result<void> result = loomwire::patch_sender_instruction(word, address);
  if (!patchable(address) || loomwire::word_kind(before) != WordKind::Send) {
    CHECK(!result);
    CHECK_EQ(result.error(), ExchangeError::address(address));
    CHECK_EQ(word, before);
    return;
  }
  CHECK(result.has_value());
  CHECK_EQ(word, (before & 0xFFE00007) | (address / 4) << 3);
}

void check_normalize(std::vector<Word> words) {
  const std::vector<Word> before = words;
  const std::size_t send = loomwire::fuzz::find_kind(before, WordKind::Send);
  const std::optional<loomwire::NormalizedSend> result =
      loomwire::normalize_sender_instruction(words);
  if (send == before.size()) {
    CHECK(!result);
    CHECK(words == before);
    return;
  }
  CHECK(result.has_value());
  CHECK_EQ(result->position, send);
  CHECK_EQ(result->previous, before[send]);
  check_others_unchanged(words, before, send);
  CHECK_EQ(words[send], before[send] & 0xFFE00007);
}

void check_patch_receiver_address(PlanRow& row, std::uint32_t address) {
  const PlanRow before = row;
  const std::size_t pic = loomwire::fuzz::find_kind(before, WordKind::PicDelay);
  const Result<void> result = loomwire::patch_receiver_address(row, address);
  if (!patchable(address) || pic == before.size()) {
    CHECK(!result);
    CHECK_EQ(result.error(), ExchangeError::address(address));
    CHECK(row == before);
    return;
  }
  CHECK(result.has_value());
  check_others_unchanged(row, before, pic);
  CHECK_EQ(row[pic], (before[pic] & ~PIC_ADDRESS_BITS) | address / 4);
  CHECK_EQ(loomwire::fuzz::span_of(row), loomwire::fuzz::span_of(before));
}

void check_finalize(const PlanRow& row, std::uint16_t source) {
  const PlanRow before = row;
  const Result<PlanRow> result = loomwire::finalize_point_receiver(row, source);
  CHECK(row == before);
  if (row[0] >= 8 || source > 0x1FFF) {
    CHECK(!result);
    CHECK_EQ(result.error(),
             ExchangeError::schedule(loomwire::schedule_message::POINT_RECEIVER_PATCH_INDEX));
    return;
  }
  CHECK(result.has_value());
  const std::size_t patch = row[0];
  for (std::size_t i = 0; i + 1 < row.size(); ++i) {
    const Word moved = row[i + 1];
    CHECK_EQ((*result)[i], i == patch ? (moved & 0xFFFFE000) | source : moved);
  }
  CHECK_EQ((*result)[row.size() - 1], Word{0});
}

void check_offset(PlanRow& row, std::uint32_t cycles) {
  const PlanRow before = row;
  const Result<void> result = loomwire::offset_plan(row, cycles);
  if (cycles == 0) {
    CHECK(result.has_value());
    CHECK(row == before);
    return;
  }
  const std::size_t end = loomwire::fuzz::find_word(before, loomwire::RETURN_INSTRUCTION);
  const std::size_t available = end < before.size() ? before.size() - 1 - end : 0;
  const std::uint64_t delays = (std::uint64_t{cycles} + 0x7FFFF) / 0x80000;
  std::optional<ExchangeError> expected;
  if (before[0] != loomwire::SYNC_3_INSTRUCTION) {
    expected = ExchangeError::schedule(loomwire::schedule_message::PLAN_OFFSET_ENTRY);
  } else if (end == before.size()) {
    expected = ExchangeError::schedule(loomwire::schedule_message::PLAN_OFFSET_RETURN);
  } else if (delays > available) {
    expected = ExchangeError::plan_offset_range(
        cycles, static_cast<std::uint32_t>(available * loomwire::MAX_DELAY_CYCLES));
  }
  if (expected) {
    CHECK(!result);
    CHECK_EQ(result.error(), *expected);
    CHECK(row == before);
    return;
  }
  CHECK(result.has_value());
  const std::size_t shift = delays;
  CHECK_EQ(row[0], loomwire::SYNC_3_INSTRUCTION);
  // The inserted delays: full words, then what is left.
  for (std::size_t i = 1; i <= shift; ++i) {
    CHECK_EQ(loomwire::word_kind(row[i]), WordKind::PlainDelay);
    if (i < shift) CHECK_EQ(row[i], Word{0x40A7FFFF});
  }
  CHECK_EQ(loomwire::fuzz::span_of(std::span<const Word>(row).subspan(1, shift)),
           std::uint64_t{cycles});
  // The instructions and the return word moved up; words past them kept.
  for (std::size_t i = 1; i <= end; ++i) CHECK_EQ(row[i + shift], before[i]);
  for (std::size_t i = end + shift + 1; i < row.size(); ++i) CHECK_EQ(row[i], before[i]);
  CHECK_EQ(loomwire::fuzz::find_word(row, loomwire::RETURN_INSTRUCTION), end + shift);

  const std::uint64_t old_span = loomwire::fuzz::span_of(std::span<const Word>(before).first(end));
  const std::uint64_t new_span =
      loomwire::fuzz::span_of(std::span<const Word>(row).first(end + shift));
  CHECK_EQ(new_span, old_span + cycles);
  bool free_words_zero = true;
  for (std::size_t i = end + 1; i < before.size(); ++i) free_words_zero &= before[i] == 0;
  if (free_words_zero) {
    CHECK_EQ(loomwire::fuzz::checked_span(row), loomwire::fuzz::checked_span(before) + cycles);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  PlanRow row = loomwire::fuzz::any_row(in);
  while (!in.empty()) {
    const std::uint8_t operation = in.byte();
    if (operation == 0xFF) {
      row = loomwire::fuzz::any_row(in);
      continue;
    }
    switch (operation % 7) {
      case 0:
        check_patch_sender_address(row, any_address(in));
        break;
      case 1:
        check_patch_sender_instruction(row[in.index(row.size())], any_address(in));
        break;
      case 2: {
        // Any length: the row itself, a prefix of it, or the row with words after it.
        std::vector<Word> words(row.begin(),
                                row.begin() + static_cast<std::ptrdiff_t>(in.index(10)));
        const std::size_t extra = in.index(4);
        for (std::size_t i = 0; i < extra; ++i) words.push_back(loomwire::fuzz::any_word(in));
        check_normalize(std::move(words));
        break;
      }
      case 3:
        check_patch_receiver_address(row, any_address(in));
        break;
      case 4: {
        const auto source =
            static_cast<std::uint16_t>(in.value({0, 1471, 0x1FFF, 0x2000, 0xFFFF}, 0x2000));
        check_finalize(row, source);
        if (in.flag()) {
          const Result<PlanRow> executable = loomwire::finalize_point_receiver(row, source);
          if (executable) row = *executable;
        }
        break;
      }
      case 5:
        check_offset(
            row,
            in.value({0, 1, 0x7FFFF, 0x80000, 0x80001, 0x280000, 0x400000, 0xFFFFFFFF}, 0x500000));
        break;
      default:
        row[in.index(row.size())] = loomwire::fuzz::any_word(in);
        break;
    }
  }
  return 0;
}
