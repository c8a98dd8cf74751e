#include "loomwire/assemble.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "loomwire/disassemble.hpp"
#include "support/printers.hpp"

namespace loomwire {

void PrintTo(const AssemblyError& e, std::ostream* out) { *out << describe(e); }

namespace {

using K = InstructionKind;

// Tiles the tests label: logical 274 is physical 9 and logical 1286 physical 53, as on the
// processor; logical 0 is physical 0.
std::optional<std::uint32_t> logical_of(std::uint32_t physical) {
  switch (physical) {
    case 0:
      return 0;
    case 9:
      return 274;
    case 53:
      return 1286;
    default:
      return std::nullopt;
  }
}
std::optional<std::uint32_t> physical_of(std::uint32_t logical) {
  switch (logical) {
    case 0:
      return 0;
    case 274:
      return 9;
    case 1286:
      return 53;
    default:
      return std::nullopt;
  }
}
const TileNames NAMES{logical_of};

// The one word of `text`, or the error.
std::expected<Word, AssemblyError> one_word(const std::string& text,
                                            const AssemblyOptions& options = {}) {
  auto words = assemble(text, options);
  if (!words) return std::unexpected(words.error());
  if (words->size() != 1) return std::unexpected(AssemblyError{0, 0, "", "not one word"});
  return words->front();
}

// Every form a line can take, beside the plain disassembly that the round trips cover.
struct TextCase {
  const char* name;
  const char* text;
  Word word;
};
const TextCase TEXT_CASES[] = {
    {"delay", "delay 135 cycles", 0x40A00086},
    {"delay_either_plural", "delay 1 cycles", 0x40A00000},
    {"delay_hex_cycles", "delay 0x87 cycles", 0x40A00086},
    {"delay_pic_flag", "delay_pic 49 cycles to 0xffffc flag", 0x6187FFFF},
    {"xpic_physical", "delay_xpic 113 cycles sel tile 9", 0x641C0009},
    {"xpic_named", "delay_xpic 113 cycles sel tile 274 (physical 9)", 0x641C0009},
    {"xpic_named_tight", "delay_xpic 113 cycles sel tile 274(physical 9)", 0x641C0009},
    {"xpic_unlabelled", "delay_xpic 113 cycles sel physical tile 963", 0x641C03C3},
    {"xpic_data", "delay_xpic 4096 cycles sel data flag", 0x67FFE640},
    {"xpic_data_as_number", "delay_xpic 4096 cycles sel tile 1600 flag", 0x67FFE640},
    {"send", "send 3 words dir 1 from 0x52040", 0x784A4081},
    {"send_off_no_source", "send_off 4084 words dir 1", 0x766FC001},
    {"send_off_source_zero", "send_off 4084 words dir 1 from 0x0", 0x766FC001},
    {"send_off_stray", "send_off 1 word dir 0 ; stray bits 0x00100000", 0x70100000},
    {"send_off_stray_zero", "send_off 1 word dir 0 ; stray bits 0x0", 0x70000000},
    {"setzi_decimal", "setzi $m8, 1536", 0x19800600},
    {"put", "put $0xa0, $m8", 0x438080A0},
    {"add_negative", "add $m11, $m11, -32", 0x22BBFFE0},
    {"add_negative_hex", "add $m11, $m11, -0x20", 0x22BBFFE0},
    {"spaces_around_commas", "ld32   $m8 ,$m11,  $m15 , 1", 0x01B8F001},
    {"tabs_and_comment", "\tbr $m10\t# return", 0x43A00000},
    {"data", ".word 0x12345678", 0x12345678},
    {"data_decimal", ".word 305419896", 0x12345678},
    {"word_alone_hex", "0x43a00000", 0x43A00000},
    {"word_alone_decimal", "1134559232", 0x43A00000},
    {"decoded_word", "0x40a00086  delay 135 cycles", 0x40A00086},
    {"decoded_word_text_wins", "0x40a00086  delay 136 cycles", 0x40A00087},
    {"listing_line", "  1          135..138  0x784a4081  send 3 words dir 1 from 0x52040",
     0x784A4081},
    {"listing_untimed", "  3              @173  0x43a00000  br $m10", 0x43A00000},
    {"listing_text_wins", "  0  0..135  0x40a00086  delay 1 cycle", 0x40A00000},
    {"listing_without_text", "  0  0..135  0x40a00086", 0x40A00086},
    {"listing_named", "  0  0..113  0x641c0009  delay_xpic 113 cycles sel tile 274 (physical 9)",
     0x641C0009},
};

TEST(AssembleTest, EveryLineFormGivesItsWord) {
  for (const TextCase& row : TEXT_CASES) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(one_word(row.text), row.word);
    // The labels the caller knows agree with every row.
    EXPECT_EQ(one_word(row.text, {physical_of}), row.word);
  }
}

// Lines, comments and blank lines: one word per line that holds one, with its line number and
// the hex column where text overrode it.
TEST(AssembleTest, TextsKeepTheirLinesInOrder) {
  const auto lines = assemble_lines(
      "# a receiver row\n"
      "\n"
      "sync 3\r\n"
      "0x641c0000  delay_xpic 113 cycles sel tile 0   # the sender\n"
      "  2  116..165  0x61800000  delay_pic 50 cycles to 0x0\n"
      "   \t\n"
      "0x43a00000");
  ASSERT_TRUE(lines.has_value()) << describe(lines.error());
  const std::vector<AssembledWord> want = {
      {3, 0x41800003, std::nullopt},
      {4, 0x641C0000, 0x641C0000},
      {5, 0x61880000, 0x61800000},
      {7, 0x43A00000, std::nullopt},
  };
  EXPECT_EQ(*lines, want);
  EXPECT_EQ(assemble(""), std::vector<Word>{});
  EXPECT_EQ(assemble("# nothing\n\n"), std::vector<Word>{});
}

// Whether `text` assembles back to `w`: empty, or what went wrong.
std::string round_trip_fault(Word w, const std::string& text, const AssemblyOptions& options = {}) {
  const auto words = assemble(text, options);
  if (!words) return text + ": " + describe(words.error());
  if (words->size() != 1 || words->front() != w) return text + ": another word";
  return {};
}

// The property the assembler exists for: for every word w, assemble(disassemble(w)) == w, in both
// the plain text and the text with tile names, and in the tool's listing forms.
TEST(AssembleTest, RandomWordsRoundTrip) {
  std::mt19937 generator(20261216);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same words every run
  for (int i = 0; i < 1'000'000; ++i) {
    const auto w = static_cast<Word>(generator());
    const std::string fault = round_trip_fault(w, disassemble(w));
    if (!fault.empty()) FAIL() << fault;
    if (i % 16 == 0) {
      const std::string named = disassemble_named(w, NAMES);
      if (auto f = round_trip_fault(w, named, {physical_of}); !f.empty()) FAIL() << f;
      if (auto f = round_trip_fault(w, "0x0  " + named); !f.empty()) FAIL() << f;
      if (auto f = round_trip_fault(w, "7  @12  0x0  " + named); !f.empty()) FAIL() << f;
    }
  }
}

// Each layout with every subset of its fields at their largest value and the rest at 0: the field
// extremes of every opcode, where a slipped range check or shift shows.
struct LayoutFields {
  InstructionKind kind;
  Word pattern;  // the word with every field 0
  std::vector<Word> fields;
};

const std::vector<LayoutFields>& layouts() {
  static const std::vector<LayoutFields> table = {
      {K::PlainDelay, DELAY_OPCODE, {DELAY_CYCLES.mask()}},
      {K::PicDelay, DELAY_PIC_OPCODE, {PIC_ADVANCE.mask(), PIC_FLAG.mask(), PIC_ADDRESS.mask()}},
      {K::XpicDelay,
       DELAY_XPIC_OPCODE,
       {XPIC_ADVANCE.mask(), XPIC_FLAG.mask(), XPIC_SELECTOR.mask()}},
      {K::Send, SEND_OPCODE, {SEND_COUNT.mask(), SEND_BASE_WORD.mask(), SEND_DIRECTION.mask()}},
      {K::SendContinuation,
       SEND_OFF_OPCODE,
       {SEND_COUNT.mask(), SEND_OFF_COUNT_HIGH.mask(), SEND_OFF_BASE_WORD.mask(),
        SEND_DIRECTION.mask(), Word{1} << 20}},
      {K::Sync, SYNC_0_INSTRUCTION, {SYNC_IMMEDIATE.mask()}},
      {K::BranchRegister, BR_OPCODE, {REGISTER.mask()}},
      {K::SetImmediate, SETZI_OPCODE, {REGISTER.mask(), SETZI_IMMEDIATE.mask()}},
      {K::PutSpecial, PUT_SPECIAL_OPCODE, {REGISTER.mask(), SPECIAL_REGISTER.mask()}},
      {K::Call, CALL_OPCODE, {REGISTER.mask(), CODE_WORD_ADDRESS.mask()}},
      {K::BranchIfZero, BRZ_OPCODE, {REGISTER.mask(), CODE_WORD_ADDRESS.mask()}},
      {K::Load32,
       LD32_OPCODE,
       {REGISTER.mask(), SECOND_REGISTER.mask(), THIRD_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
      {K::Store32,
       ST32_OPCODE,
       {REGISTER.mask(), SECOND_REGISTER.mask(), THIRD_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
      {K::AddImmediate, ADD_OPCODE, {REGISTER.mask(), SECOND_REGISTER.mask(), ADD_IMMEDIATE.mask()}},
      {K::AddImmediate, ADD_OPCODE, {Word{0x8000}, Word{0x7FFF}}},
      {K::AndImmediate, AND_OPCODE, {REGISTER.mask(), SECOND_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
      {K::ShiftLeftImmediate, SHL_OPCODE, {REGISTER.mask(), SECOND_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
  };  return table;
}

TEST(AssembleTest, FieldExtremesOfEveryLayoutRoundTrip) {

  for (const LayoutFields& layout : layouts()) {
    SCOPED_TRACE(mnemonic(layout.kind));
    for (unsigned subset = 0; subset < (1U << layout.fields.size()); ++subset) {
      Word w = layout.pattern;
      for (std::size_t f = 0; f < layout.fields.size(); ++f) {
        if ((subset >> f & 1U) != 0) w |= layout.fields[f];
      }
      // Every such word is of the layout's kind, so no extreme hides behind `.word`.
      ASSERT_EQ(decode(w).kind, layout.kind) << hex(w);
      EXPECT_EQ(round_trip_fault(w, disassemble(w)), "") << hex(w);
      EXPECT_EQ(round_trip_fault(w, disassemble_named(w, NAMES), {physical_of}), "") << hex(w);
    }
  }
}

// Random values in every field of every layout: the words pure random sampling reaches seldom
// (most random words are data).
TEST(AssembleTest, RandomFieldsOfEveryLayoutRoundTrip) {
  std::mt19937 generator(1472);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same words every run
  for (const LayoutFields& layout : layouts()) {
    SCOPED_TRACE(mnemonic(layout.kind));
    Word fields = 0;
    for (const Word field : layout.fields) fields |= field;
    for (int i = 0; i < 20'000; ++i) {
      const Word w = layout.pattern | (static_cast<Word>(generator()) & fields);
      ASSERT_EQ(decode(w).kind, layout.kind) << hex(w);
      ASSERT_EQ(round_trip_fault(w, disassemble(w)), "");
      if (i % 8 == 0) {
        ASSERT_EQ(round_trip_fault(w, disassemble_named(w, NAMES), {physical_of}), "");
      }
    }
  }
}

// Every XPIC selector in each of its names reads back as itself.
TEST(AssembleTest, EverySelectorRoundTripsInEveryName) {
  for (std::uint32_t selector = 0; selector <= XPIC_SELECTOR.max(); ++selector) {
    const Word w = delay_xpic(112, selector % 2, selector);
    ASSERT_EQ(round_trip_fault(w, disassemble(w)), "");
    ASSERT_EQ(round_trip_fault(w, disassemble_named(w, NAMES), {physical_of}), "");
    ASSERT_EQ(round_trip_fault(w, disassemble_named(w, TileNames{})), "");
  }
}

struct ErrorCase {
  const char* name;
  const char* text;
  AssemblyError want;
};
const ErrorCase ERROR_CASES[] = {
    {"misspelt_mnemonic", "sync 3\n\nsend_of 3 words dir 1",
     {3, 1, "send_of", "unknown mnemonic; did you mean 'send_off'?"}},
    {"far_from_any_mnemonic", "frobnicate $m1", {1, 1, "frobnicate", "unknown mnemonic"}},
    {"heading_line", "sender: tile 0 (physical 0)", {1, 1, "sender:", "unknown mnemonic"}},
    {"echo_escaped", "d\x01lay 3 cycles", {1, 1, "d\\x01lay", "unknown mnemonic; did you mean 'delay'?"}},
    {"missing_unit", "delay 3", {1, 8, "", "expected 'cycles'"}},
    {"wrong_unit", "delay 3 words", {1, 9, "words", "expected 'cycles'"}},
    {"zero_cycles", "delay 0 cycles", {1, 7, "0", "cycles out of range; expected 1 to 524288"}},
    {"too_many_cycles", "delay 524289 cycles",
     {1, 7, "524289", "cycles out of range; expected 1 to 524288"}},
    {"pic_cycles_past_field", "delay_pic 129 cycles to 0x0",
     {1, 11, "129", "cycles out of range; expected 1 to 128"}},
    {"not_a_number", "delay many cycles",
     {1, 7, "many", "expected cycles, a number from 1 to 524288"}},
    {"number_past_32_bits", ".word 0x100000000",
     {1, 7, "0x100000000", "expected a word, a number from 0x0 to 0xffffffff"}},
    {"unaligned_receive", "delay_pic 3 cycles to 0x50002",
     {1, 23, "0x50002", "the receive address is not a multiple of 4"}},
    {"receive_past_field", "delay_pic 3 cycles to 0x100000",
     {1, 23, "0x100000", "the receive address out of range; expected 0x0 to 0xffffc"}},
    {"selector_form", "delay_xpic 3 cycles sel 9",
     {1, 25, "9", "expected 'tile', 'physical tile' or 'data'"}},
    {"selector_past_field", "delay_xpic 3 cycles sel tile 8192",
     {1, 30, "8192", "a tile selector out of range; expected 0 to 8191"}},
    {"selector_label_unclosed", "delay_xpic 3 cycles sel tile 274 (physical 9",
     {1, 45, "", "expected ')'"}},
    {"send_count_past_field", "send 65 words dir 1 from 0x0",
     {1, 6, "65", "a word count out of range; expected 1 to 64"}},
    {"send_without_source", "send 3 words dir 1", {1, 19, "", "expected 'from'"}},
    {"send_direction", "send 3 words dir 8 from 0x0",
     {1, 18, "8", "a direction out of range; expected 0 to 7"}},
    {"continuation_source_past_field", "send_off 3 words dir 1 from 0x2000",
     {1, 29, "0x2000", "the send address out of range; expected 0x0 to 0x1ffc"}},
    {"stray_bits_in_fields", "send_off 1 word dir 0 ; stray bits 0x00000001",
     {1, 36, "0x00000001",
      "stray bits outside 0x00100000, the bits 'send_off' leaves beside its fields"}},
    {"stray_bits_on_exact_layout", "br $m10 ; stray bits 0x00100000",
     {1, 22, "0x00100000", "'br' leaves no bit beside its fields to stray"}},
    {"stray_without_bits", "send_off 1 word dir 0 ; stray", {1, 30, "", "expected 'bits'"}},
    {"register_past_15", "br $m16", {1, 4, "$m16", "expected a register $m0 to $m15"}},
    {"register_without_sigil", "br m10", {1, 4, "m10", "expected a register $m0 to $m15"}},
    {"missing_comma", "setzi $m8 0x600", {1, 11, "0x600", "expected ','"}},
    {"setzi_past_field", "setzi $m8, 0x100000",
     {1, 12, "0x100000", "an immediate out of range; expected 0x0 to 0xfffff"}},
    {"special_past_byte", "put $0x100, $m8",
     {1, 5, "$0x100", "expected a special register $0x0 to $0xff"}},
    {"unaligned_call", "call $m10, 0x4c102",
     {1, 12, "0x4c102", "the code address is not a multiple of 4"}},
    {"call_past_field", "brz $m0, 0x200000",
     {1, 10, "0x200000", "the code address out of range; expected 0x0 to 0x1ffffc"}},
    {"offset_past_field", "ld32 $m8, $m11, $m15, 4096",
     {1, 23, "4096", "a word offset out of range; expected 0 to 4095"}},
    {"add_below_range", "add $m1, $m2, -32769",
     {1, 15, "-32769", "an immediate out of range; expected -32768 to 32767"}},
    {"add_above_range", "add $m1, $m2, 32768",
     {1, 15, "32768", "an immediate out of range; expected -32768 to 32767"}},
    {"shl_past_field", "shl $m1, $m2, 0x1000",
     {1, 15, "0x1000", "an immediate out of range; expected 0x0 to 0xfff"}},
    {"trailing_text", "sync 3 now", {1, 8, "now", "expected the end of the line"}},
    {"two_instructions", "br $m10 br $m10", {1, 9, "br", "expected the end of the line"}},
    {"listing_without_cycles", "  0  0x40a00086  delay 135 cycles",
     {1, 6, "0x40a00086", "expected the cycles a listed word occupies, start..end or @cycle"}},
    {"listing_word_not_hex", "  0  0..135  135  delay 135 cycles",
     {1, 14, "135", "expected the listed word, a 32-bit number in 0x hex"}},
    {"listing_bad_text", "  0  0..135  0x40a00086  delay 135 cycels",
     {1, 36, "cycels", "expected 'cycles'"}},
    {"two_words", "0x40a00086 0x43a00000",
     {1, 12, "0x43a00000", "expected the word's instruction; one word per line"}},
    {"stored_words_listing", "  0x50120  0x00000100",
     {1, 12, "0x00000100", "expected the word's instruction; one word per line"}},
    {"decoded_word_bad_text", "0x40a00086  dlay 135 cycles",
     {1, 13, "dlay", "unknown mnemonic; did you mean 'delay'?"}},
    {"first_error_wins", "br $m99\nsync 999", {1, 4, "$m99", "expected a register $m0 to $m15"}},
    {"long_token_cut", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     {1, 1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...", "unknown mnemonic"}},
};

TEST(AssembleTest, ErrorsNameTheLineTheTokenAndWhatWasExpected) {
  for (const ErrorCase& row : ERROR_CASES) {
    SCOPED_TRACE(row.name);
    const auto words = assemble(row.text);
    ASSERT_FALSE(words.has_value()) << words->size() << " words";
    EXPECT_EQ(words.error(), row.want);
  }
}

TEST(AssembleTest, LabelsMustAgreeWithTheTilesTheCallerKnows) {
  const AssemblyOptions options{physical_of};
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 274 (physical 53)", options).error(),
            (AssemblyError{1, 30, "274", "tile 274 is physical tile 9, not 53"}));
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 5 (physical 5)", options).error(),
            (AssemblyError{1, 30, "5", "no tile has logical number 5"}));
  // Without the caller's tiles the physical number is the selector.
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 274 (physical 53)"), delay_xpic(2, 0, 53));
}

TEST(AssembleTest, DescribeQuotesTheTokenWhenThereIsOne) {
  EXPECT_EQ(describe({3, 1, "send_of", "unknown mnemonic; did you mean 'send_off'?"}),
            "line 3, column 1: 'send_of': unknown mnemonic; did you mean 'send_off'?");
  EXPECT_EQ(describe({2, 8, "", "expected 'cycles'"}), "line 2, column 8: expected 'cycles'");
}

}  // namespace
}  // namespace loomwire
