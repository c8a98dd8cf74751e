/*
 * Pins the instruction encoders to exact words and checks the functions that read or rewrite a
 * word's timing. Raw encoders such as delay and send_off return a plain Word and mask operands
 * that are too wide, while the encode_ functions return a Result holding either the word or a
 * schedule error. The table tests walk rows of inputs and expected results, with SCOPED_TRACE
 * identifying the row that failed. The advance tests write an advance into a word and read it
 * back. No test relies on another having run.
 */
#include "loomwire/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "support/printers.hpp"

namespace loomwire {
namespace {

// Shared by the rows where encode_send refuses an operand: a count, a direction or a base word
// past its limit gives this same error.
const ExchangeError SEND_OPERAND =
    ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND);

struct WordCase {
  const char* name;
  Word got, want;
};

// The masked rows expect extra operand bits to be dropped without an error. In delay_pic(128, 3,
// 0x40000) the advance does not fit seven bits and becomes 0, the flag keeps only its low bit, and
// the address loses bit 18, so only the flag, 0x00040000, is added to the opcode 0x60000000.
TEST(RawEncoderTest, MatchesGoldenWords) {
  // send_off stores its count in two halves. For 4083, or 0xFF3, the low six bits 0x33 start at
  // bit 21 and the high six bits 0x3F at bit 14, giving 0x06600000 + 0x000FC000; with opcode
  // 0x70000000 and direction 1 that is 0x766FC001.
  const WordCase rows[] = {
      {"delay_134", delay(134), 0x40A00086},
      {"delay_7", delay(7), 0x40A00007},
      {"delay_56", delay(56), 0x40A00038},
      {"delay_masked", delay(0x80000), 0x40A00000},
      {"pic_48", delay_pic(48, 0, 0), 0x61800000},
      {"pic_51", delay_pic(51, 0, 0), 0x61980000},
      {"pic_58", delay_pic(58, 0, 0), 0x61D00000},
      {"pic_masked", delay_pic(128, 3, 0x40000), 0x60040000},
      {"xpic_112", delay_xpic(112, 0, 0), 0x641C0000},
      {"xpic_2_1600", delay_xpic(2, 0, 1600), 0x64008640},
      {"xpic_0_1600", delay_xpic(0, 0, 1600), 0x64000640},
      {"xpic_12_1600", delay_xpic(12, 0, 1600), 0x64030640},
      {"xpic_4095_1600", delay_xpic(4095, 0, 1600), 0x67FFC640},
      {"xpic_masked", delay_xpic(4096, 2, 0x2000), 0x64000000},
      {"send_off_0", send_off(0, 2, 0), 0x70000002},
      {"send_off_4083", send_off(4083, 1, 0), 0x766FC001},
      {"send_off_largest", send_off(4095, 3, 0x7FF), 0x77EFFFFB},
      {"br_m_10", br_m(10), 0x43A00000},
      {"put_special_160", put_special_from_m8(160), 0x438080A0},
      {"put_special_166", put_special_from_m8(166), 0x438080A6},
      {"setzi_8", setzi_m(8, 0x609), 0x19800609},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing the hex text makes a mismatch print in the notation of the table.
    EXPECT_EQ(hex(row.got), hex(row.want));
  }
}

// The last three rows each step one past a limit: 63 for the count, 7 for the direction, 0x3FFFF
// for the base word. In the first row count 1 lands at bit 21 (0x00200000) and 82041, or 0x14079,
// is shifted left by three (0x000A03C8); direction 3 and opcode 0x78000000 complete 0x782A03CB.
TEST(EncodeSendTest, MatchesTable) {
  const struct {
    // The count is passed less one, so 0 is valid and sends one word, and 63 sends 64.
    std::uint32_t count_minus_one, direction, base_word;
    Result<Word> want;
  } rows[] = {
      {1, 3, 82041, 0x782A03CB},
      {1, 3, 82043, 0x782A03DB},
      {63, 7, 0x3FFFF, 0x7FFFFFFF},
      {0, 0, 0, 0x78000000},
      {2, 1, 0, 0x78400001},
      {63, 2, 0, 0x7FE00002},
      {64, 3, 0, std::unexpected(SEND_OPERAND)},
      {1, 8, 0, std::unexpected(SEND_OPERAND)},
      {1, 3, 0x40000, std::unexpected(SEND_OPERAND)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.count_minus_one << ", " << row.direction << ", " << row.base_word);
    EXPECT_EQ(encode_send(row.count_minus_one, row.direction, row.base_word), row.want);
  }
}

// A timed word advances by its stored field plus one: 0x40A00086 holds 0x86, or 134, and advances
// 135. Sends follow the same rule with their word count. That leaves 0 to mean an untimed word,
// such as a sync or a br.
TEST(InstructionAdvanceTest, MatchesTable) {
  const struct {
    Word word;
    std::uint32_t advance;
  } rows[] = {
      {0x40A00086, 135},  {0x40A7FFFF, 524288}, {0x61980000, 52}, {0x641C0000, 113},
      {0x67FFC640, 4096}, {0x78400001, 3},      {0x7FE00002, 64}, {0x70000002, 1},
      {0x766FC001, 4084}, {0x41800003, 0},      {0x43A00000, 0},  {0x00000000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hex(row.word));
    EXPECT_EQ(instruction_advance(row.word), row.advance);
  }
}

TEST(WordKindTest, EncodersProduceTheirKind) {
  // These calls fill the fields to their maximum, so a field that spilled into the opcode bits
  // would change the kind.
  EXPECT_EQ(word_kind(delay(0x7FFFF)), WordKind::PlainDelay);
  EXPECT_EQ(word_kind(delay_pic(0x7F, 1, 0x3FFFF)), WordKind::PicDelay);
  EXPECT_EQ(word_kind(delay_xpic(0xFFF, 1, 0x1FFF)), WordKind::XpicDelay);
  EXPECT_EQ(word_kind(send_off(0xFFF, 7, 0x7FF)), WordKind::SendContinuation);
  // The dereference needs a Result that holds a word; these are the largest operands encode_send
  // accepts.
  EXPECT_EQ(word_kind(*encode_send(63, 7, 0x3FFFF)), WordKind::Send);
  for (const Word other :
       {RETURN_INSTRUCTION, SYNC_3_INSTRUCTION, SYNC_0_INSTRUCTION, SYNC_ALL_INSTRUCTION,
        SYNC_HOST_INSTRUCTION, setzi_m(8, 0x640), put_special_from_m8(0xA6), Word{0}}) {
    EXPECT_EQ(word_kind(other), WordKind::Other) << hex(other);
  }
}

// A zero advance is reported before the kind is looked at: the send 0x7FE00002 gives the zero
// error for 0 and the not-a-delay error for 5. A send continuation is refused even for 1, the
// advance it already has.
TEST(SetInstructionAdvanceTest, MatchesTable) {
  const struct {
    Word word;
    std::uint32_t advance;
    Result<Word> want;
  } rows[] = {
      {0x40A00086, 1, 0x40A00000},
      {0x40A00086, 0x80000, 0x40A7FFFF},
      {0x40A00086, 0x80001,
       std::unexpected(ExchangeError::schedule(schedule_message::DELAY_ADVANCE_OVERFLOW))},
      {0x61980000, 128, 0x63F80000},
      {0x61980000, 129,
       std::unexpected(ExchangeError::schedule(schedule_message::PIC_DELAY_ADVANCE_OVERFLOW))},
      {0x641C0000, 4096, 0x67FFC000},
      {0x641C0000, 4097,
       std::unexpected(ExchangeError::schedule(schedule_message::XPIC_DELAY_ADVANCE_OVERFLOW))},
      {0x40A00086, 0,
       std::unexpected(ExchangeError::schedule(schedule_message::ZERO_EVENT_ADVANCE))},
      {0x7FE00002, 0,
       std::unexpected(ExchangeError::schedule(schedule_message::ZERO_EVENT_ADVANCE))},
      {0x7FE00002, 5,
       std::unexpected(
           ExchangeError::schedule(schedule_message::FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY))},
      {0x70000002, 1,
       std::unexpected(
           ExchangeError::schedule(schedule_message::FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << hex(row.word) << " advance " << row.advance);
    // The rewrite happens in place, so it works on a copy and the row keeps the original for the
    // failure check.
    Word word = row.word;
    const Result<void> result = set_instruction_advance(word, row.advance);
    if (row.want) {
      // The error text is built only if the assertion fails, since a successful Result has no
      // error to read.
      ASSERT_TRUE(result.has_value()) << to_string(result.error());
      EXPECT_EQ(hex(word), hex(*row.want));
    } else {
      // Must be fatal, because the next check reads error(), which needs a failed Result.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.want.error());
      EXPECT_EQ(word, row.word) << "a failed rewrite must leave the word unchanged";
    }
  }
}

// For every advance of every delay kind: the advance round-trips, the other fields are kept, and
// one past the field's range fails without touching the word.
TEST(SetInstructionAdvanceTest, RoundTripsEveryAdvanceAndKeepsOtherFields) {
  const struct {
    Word word;  // all non-advance fields set
    // Covers the advance bits at their place in the word, so its complement selects the opcode and
    // the other fields.
    Word advance_mask;
    // One more than the field can hold, because the advance is stored less one: seven bits reach
    // 127, so a PIC delay reaches 128.
    std::uint32_t largest;
  } kinds[] = {
      {delay(0), DELAY_CYCLES.mask(), 0x80000},
      {delay_pic(0, 1, 0x3FFFF), PIC_ADVANCE.mask(), 128},
      {delay_xpic(0, 1, 0x1FFF), XPIC_ADVANCE.mask(), 4096},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(hex(kind.word));
    // Starts at 1 because 0 is refused. The assertions inside are fatal, so a fault stops at the
    // first bad advance instead of repeating up to 524288 times.
    for (std::uint32_t advance = 1; advance <= kind.largest; ++advance) {
      Word word = kind.word;
      ASSERT_TRUE(set_instruction_advance(word, advance).has_value());
      ASSERT_EQ(instruction_advance(word), advance);
      ASSERT_EQ(word & ~kind.advance_mask, kind.word & ~kind.advance_mask);
    }
    Word word = kind.word;
    EXPECT_FALSE(set_instruction_advance(word, kind.largest + 1).has_value());
    EXPECT_EQ(word, kind.word);
  }
}

using Encoded = Result<Word>;
// Builds the error side of an expected result, so a row only has to name its schedule message.
Encoded fails(std::string_view message) {
  return std::unexpected(ExchangeError::schedule(message));
}

// Call and branch targets are byte addresses stored divided by four: 0x4C100 becomes 0x13040 in
// 0x18A13040. Hence an unaligned target is refused, and so is 0x200000, the first that needs more
// than 19 bits. An add has separate errors for its immediate and its registers; the row with
// register 16 and immediate 40000 breaks both limits and pins that the immediate is reported.
TEST(ScalarEncoderTest, MatchesTable) {
  const struct {
    const char* name;
    Encoded got, want;
  } rows[] = {
      {"setzi_largest", encode_setzi_m(15, 0xFFFFF), 0x19FFFFFF},
      {"setzi_register_16", encode_setzi_m(16, 0), fails(schedule_message::SETZI_OPERAND)},
      {"setzi_immediate_wide", encode_setzi_m(0, 1U << 20), fails(schedule_message::SETZI_OPERAND)},
      {"put_special", encode_put_special_m(0xA6, 8), 0x438080A6},
      {"put_special_register_16", encode_put_special_m(0, 16),
       fails(schedule_message::PUT_SOURCE_REGISTER)},
      {"br_m_10", encode_br_m(10), 0x43A00000},
      {"br_m_16", encode_br_m(16), fails(schedule_message::BRANCH_REGISTER)},
      {"call", encode_call_m_immediate(10, 0x4C100), 0x18A13040},
      {"call_highest", encode_call_m_immediate(15, 0x1FFFFC), 0x18F7FFFF},
      {"call_register_16", encode_call_m_immediate(16, 0), fails(schedule_message::CALL_OPERAND)},
      {"call_unaligned", encode_call_m_immediate(0, 2), fails(schedule_message::CALL_OPERAND)},
      {"call_too_far", encode_call_m_immediate(0, 1U << 21), fails(schedule_message::CALL_OPERAND)},
      {"call_first_too_far", encode_call_m_immediate(0, 0x200000),
       fails(schedule_message::CALL_OPERAND)},
      {"brz", encode_brz_m_immediate(0, 0x4C100), 0x13013040},
      {"brz_unaligned", encode_brz_m_immediate(0, 0x4C102), fails(schedule_message::BRZ_OPERAND)},
      {"brz_register_16", encode_brz_m_immediate(16, 0), fails(schedule_message::BRZ_OPERAND)},
      {"ld32", encode_ld32_m_immediate(8, 11, 15, 1), 0x01B8F001},
      {"ld32_offset_wide", encode_ld32_m_immediate(8, 11, 15, 0x1000),
       fails(schedule_message::LD32_OPERAND)},
      {"ld32_delta_16", encode_ld32_m_immediate(8, 11, 16, 0),
       fails(schedule_message::LD32_OPERAND)},
      {"st32", encode_st32_m_immediate(2, 11, 15, 0), 0x4FB2F000},
      {"st32_base_16", encode_st32_m_immediate(2, 16, 15, 0),
       fails(schedule_message::ST32_OPERAND)},
      {"add_negative", encode_add_m_immediate(11, 11, -32), 0x22BBFFE0},
      {"add_largest", encode_add_m_immediate(2, 1, 32767), 0x22127FFF},
      {"add_smallest", encode_add_m_immediate(2, 1, -32768), 0x22128000},
      {"add_immediate_wide", encode_add_m_immediate(2, 1, 32768),
       fails(schedule_message::ADD_IMMEDIATE_OPERAND)},
      {"add_immediate_checked_first", encode_add_m_immediate(16, 0, 40000),
       fails(schedule_message::ADD_IMMEDIATE_OPERAND)},
      {"add_immediate_too_small", encode_add_m_immediate(0, 0, -32769),
       fails(schedule_message::ADD_IMMEDIATE_OPERAND)},
      {"add_register_16", encode_add_m_immediate(16, 0, 0),
       fails(schedule_message::ADD_REGISTER_OPERAND)},
      {"and", encode_and_m_immediate(0, 8, 1), 0x42800001},
      {"and_largest", encode_and_m_immediate(15, 15, 0xFFF), 0x42FF0FFF},
      {"and_immediate_wide", encode_and_m_immediate(0, 0, 0x1000),
       fails(schedule_message::AND_OPERAND)},
      {"shl", encode_shl_m_immediate(10, 7, 2), 0x427AA002},
      {"shl_immediate_wide", encode_shl_m_immediate(0, 0, 1U << 12),
       fails(schedule_message::SHIFT_LEFT_OPERAND)},
      {"shl_register_16", encode_shl_m_immediate(0, 16, 0),
       fails(schedule_message::SHIFT_LEFT_OPERAND)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// Checked encoders never mask: every register from 16 up is refused by every encoder.
TEST(ScalarEncoderTest, EveryRegisterPastFifteenIsRefused) {
  // The counter is wider than a register number, since a std::uint8_t would wrap at 255 and never
  // end the loop.
  for (unsigned r = 16; r <= 255; ++r) {
    const auto reg = static_cast<std::uint8_t>(r);
    // The other operands stay 0, which is valid, so the register is the only ground for refusal.
    EXPECT_FALSE(encode_br_m(reg).has_value());
    EXPECT_FALSE(encode_setzi_m(reg, 0).has_value());
    EXPECT_FALSE(encode_put_special_m(0, reg).has_value());
    EXPECT_FALSE(encode_call_m_immediate(reg, 0).has_value());
    EXPECT_FALSE(encode_brz_m_immediate(reg, 0).has_value());
    EXPECT_FALSE(encode_ld32_m_immediate(reg, 0, 0, 0).has_value());
    EXPECT_FALSE(encode_st32_m_immediate(0, reg, 0, 0).has_value());
    EXPECT_FALSE(encode_add_m_immediate(0, reg, 0).has_value());
    EXPECT_FALSE(encode_and_m_immediate(reg, 0, 0).has_value());
    EXPECT_FALSE(encode_shl_m_immediate(0, reg, 0).has_value());
  }
}

TEST(ScalarEncoderTest, CheckedFormsEqualRawEncoders) {
  for (std::uint8_t r = 0; r <= 15; ++r) {
    // Comparing a Result with a plain Word also fails if the Result holds an error, so acceptance
    // and value are checked together.
    EXPECT_EQ(encode_br_m(r), br_m(r));
    EXPECT_EQ(encode_setzi_m(r, 0xABCDE), setzi_m(r, 0xABCDE));
  }
  for (unsigned s = 0; s <= 255; ++s) {
    const auto special = static_cast<std::uint8_t>(s);
    // The raw form always uses register 8, so the checked form is given 8 to match.
    EXPECT_EQ(encode_put_special_m(special, 8), put_special_from_m8(special));
  }
}

}  // namespace
}  // namespace loomwire
