/*
 * Checks that the assembler inverts the disassembler and that its errors are exact. Text goes
 * through assemble, assemble_lines or assemble_program_set, and the tests compare the resulting
 * words, line records or sets with fixed tables or with the value the text was printed from. Round
 * trips run over random words, field extremes, every XPIC selector, and program sets that are
 * compiled, planned or built by hand. Helpers return an empty string for success and a description
 * otherwise, so a failed comparison prints its own cause. Labels are tested both with and without
 * a caller-supplied mapping from logical to physical tiles.
 */
#include "loomwire/assemble.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in loomwire
// itself: that lookup ignores using-directives, and the unnamed namespace below would hide it.
// Without it a failed comparison could not show the error in the form describe gives.
void PrintTo(const AssemblyError& e, std::ostream* out) { *out << describe(e); }

namespace {

using K = InstructionKind;

// Tiles the tests label: logical 274 is physical 9 and logical 1286 physical 53, as on the
// processor; logical 0 is physical 0.
std::optional<std::uint32_t> logical_of(std::uint32_t physical) {
  // Has to stay the exact inverse of physical_of. Named text is printed through this mapping and
  // read back through the other, so a tile changed in only one of them makes correct round trips
  // fail as label mismatches.
  switch (physical) {
    case 0:
      return 0;
    case 9:
      return 274;
    case 53:
      return 1286;
    default:
      // Most physical numbers have no logical name here on purpose, so the named round trips also
      // cover selectors that the disassembler cannot label.
      return std::nullopt;
  }
}
// The caller's side of label checking, passed as the AssemblyOptions of a call. A logical number
// it does not know is an error when it appears in a label with a physical number, as
// LabelsMustAgreeWithTheTilesTheCallerKnows shows with tile 5.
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
// Wraps logical_of for disassemble_named. Texts made with it are read back with physical_of, or
// with no mapping at all, in which case the physical number in the label decides.
const TileNames NAMES{logical_of};

// The one word of `text`, or the error.
std::expected<Word, AssemblyError> one_word(const std::string& text,
                                            const AssemblyOptions& options = {}) {
  // Goes through the public assemble call, so the result also depends on line splitting and not
  // just on the parsing of one instruction.
  auto words = assemble(text, options);
  if (!words) return std::unexpected(words.error());
  if (words->size() != 1) return std::unexpected(AssemblyError{0, 0, "", "not one word"});
  return words->front();
}

// Every form a line can take, beside the plain disassembly that the round trips cover.
struct TextCase {
  // Shown through SCOPED_TRACE, so a failure names its row.
  const char* name;
  const char* text;
  // The whole encoded word, written as a literal instead of being built with the encoders, so a
  // mistake shared by encoder and assembler would still show.
  Word word;
};
// Durations and word counts are stored less one. "delay 135 cycles" stores 134, which is 0x86,
// giving 0x40A00086. "send 3 words dir 1 from 0x52040" stores count 2 at bit 21, the word address
// 0x14810 at bit 3 and direction 1 in the low bits, giving 0x784A4081. Where a row has both a hex
// word and an instruction, the instruction decides: 0x40a00086 beside "delay 136 cycles" yields
// 0x40A00087.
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
    // The first pass has no mapping, the second has one. "sel tile 9" must give selector 9 in
    // both, although physical_of knows no logical tile 9: a number without a "(physical P)" part
    // is the selector itself and is not looked up.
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
  // The message dereferences the error only when the assertion fails, because GoogleTest evaluates
  // streamed operands only then.
  ASSERT_TRUE(lines.has_value()) << describe(lines.error());
  const std::vector<AssembledWord> want = {
      {3, 0x41800003, std::nullopt},
      {4, 0x641C0000, 0x641C0000},
      {5, 0x61880000, 0x61800000},
      {7, 0x43A00000, std::nullopt},
  };
  EXPECT_EQ(*lines, want);
  // Text without words is a success with an empty vector, not an error. The next check holds the
  // same for text of comments and blank lines only.
  EXPECT_EQ(assemble(""), std::vector<Word>{});
  EXPECT_EQ(assemble("# nothing\n\n"), std::vector<Word>{});
}

// Whether `text` assembles back to `w`: empty, or what went wrong.
std::string round_trip_fault(Word w, const std::string& text, const AssemblyOptions& options = {}) {
  // Without options a label's physical number is taken as it stands. With them the label must also
  // agree with the caller's mapping, so the same text can pass one way and fail the other.
  const auto words = assemble(text, options);
  if (!words) return text + ": " + describe(words.error());
  // The size is tested first, so front() is not called on an empty vector when the text yields no
  // words.
  if (words->size() != 1 || words->front() != w) return text + ": another word";
  return {};
}

// The property the assembler exists for: for every word w, assemble(disassemble(w)) == w, in both
// the plain text and the text with tile names, and in the tool's listing forms.
TEST(AssembleTest, RandomWordsRoundTrip) {
  std::mt19937 generator(20261216);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same words every run
  for (int i = 0; i < 1'000'000; ++i) {
    // std::mt19937 yields 32-bit values, so the samples are drawn from whole instruction words,
    // including those that decode to no known instruction and are printed as data.
    const auto w = static_cast<Word>(generator());
    const std::string fault = round_trip_fault(w, disassemble(w));
    if (!fault.empty()) FAIL() << fault;
    // The named and listing forms run on one word in 16, which is 62,500 of the million, to keep
    // the test's running time down.
    if (i % 16 == 0) {
      const std::string named = disassemble_named(w, NAMES);
      if (auto f = round_trip_fault(w, named, {physical_of}); !f.empty()) FAIL() << f;
      // The hex column is 0x0 whatever the word is, so this passes for a nonzero word only if the
      // instruction text overrides the column. The next check does the same behind a row number
      // and a start cycle.
      if (auto f = round_trip_fault(w, "0x0  " + named); !f.empty()) FAIL() << f;
      if (auto f = round_trip_fault(w, "7  @12  0x0  " + named); !f.empty()) FAIL() << f;
    }
  }
}

// Each layout with every subset of its fields at their largest value and the rest at 0: the field
// extremes of every opcode, where a slipped range check or shift shows.
struct LayoutFields {
  // Serves as the trace name and as the kind that decode must report for every word built from
  // this row.
  InstructionKind kind;
  Word pattern;  // the word with every field 0
  // Masks already shifted into place, so they can be combined with the pattern by a plain OR. They
  // must not reach into the bits that identify the opcode, or decode would report another kind.
  std::vector<Word> fields;
};

// Shared by the extremes test and the random-field test, so a new instruction kind added here is
// covered by both.
const std::vector<LayoutFields>& layouts() {
  // Two rows need explaining. SendContinuation lists bit 20 as if it were a field, because the
  // text keeps that bit as "stray bits" and it has to survive the round trip. AddImmediate appears
  // twice, because its immediate is signed: the full mask only gives -1, while the second row
  // splits it so that 0x8000 alone gives -32768 and 0x7FFF alone gives 32767.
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
      {K::AddImmediate,
       ADD_OPCODE,
       {REGISTER.mask(), SECOND_REGISTER.mask(), ADD_IMMEDIATE.mask()}},
      {K::AddImmediate, ADD_OPCODE, {Word{0x8000}, Word{0x7FFF}}},
      {K::AndImmediate,
       AND_OPCODE,
       {REGISTER.mask(), SECOND_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
      {K::ShiftLeftImmediate,
       SHL_OPCODE,
       {REGISTER.mask(), SECOND_REGISTER.mask(), SHORT_IMMEDIATE.mask()}},
  };
  return table;
}

TEST(AssembleTest, FieldExtremesOfEveryLayoutRoundTrip) {
  for (const LayoutFields& layout : layouts()) {
    SCOPED_TRACE(mnemonic(layout.kind));
    // A layout of n fields gives 2^n words: SendContinuation with its five entries gives 32, from
    // the bare pattern up to every field full.
    for (unsigned subset = 0; subset < (1U << layout.fields.size()); ++subset) {
      Word w = layout.pattern;
      for (std::size_t f = 0; f < layout.fields.size(); ++f) {
        // The shift binds tighter than the AND, so this tests bit f of the subset. Subset 5,
        // binary 101, fills fields 0 and 2 and leaves field 1 at zero.
        if ((subset >> f & 1U) != 0) w |= layout.fields[f];
      }
      // Every such word is of the layout's kind, so no extreme hides behind `.word`.
      ASSERT_EQ(decode(w).kind, layout.kind) << hex(w);
      // Comparing with an empty string instead of testing for emptiness makes GoogleTest print the
      // fault text, which holds the offending line.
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
    // The union of the layout's field masks: the bits that may vary while the word stays of the
    // same kind.
    Word fields = 0;
    for (const Word field : layout.fields) fields |= field;
    for (int i = 0; i < 20'000; ++i) {
      // Masking the random value first leaves the opcode bits as the pattern has them. All fields
      // vary at once, which complements the extremes test, where each field is either empty or
      // full.
      const Word w = layout.pattern | (static_cast<Word>(generator()) & fields);
      ASSERT_EQ(decode(w).kind, layout.kind) << hex(w);
      ASSERT_EQ(round_trip_fault(w, disassemble(w)), "");
      // One word in eight, 2,500 for each layout, also takes the named form, which differs from
      // the plain one where the instruction selects a tile.
      if (i % 8 == 0) {
        ASSERT_EQ(round_trip_fault(w, disassemble_named(w, NAMES), {physical_of}), "");
      }
    }
  }
}

// Every XPIC selector in each of its names reads back as itself.
TEST(AssembleTest, EverySelectorRoundTripsInEveryName) {
  // The loop includes max(), so it reaches selector 8191, the last one the assembler accepts; the
  // error table holds the refusal of 8192.
  for (std::uint32_t selector = 0; selector <= XPIC_SELECTOR.max(); ++selector) {
    // The flag follows the selector's lowest bit, so a flag that leaked into the selector field,
    // or the reverse, would change the word. The advance of 112 reads as 113 cycles.
    const Word w = delay_xpic(112, selector % 2, selector);
    ASSERT_EQ(round_trip_fault(w, disassemble(w)), "");
    ASSERT_EQ(round_trip_fault(w, disassemble_named(w, NAMES), {physical_of}), "");
    // An empty TileNames has no logical numbers to offer, which covers the unlabelled form for the
    // whole range and not just for tiles missing from logical_of.
    ASSERT_EQ(round_trip_fault(w, disassemble_named(w, TileNames{})), "");
  }
}

// One text that must be refused, with the complete error it must give.
struct ErrorCase {
  const char* name;
  const char* text;
  // Line and column count from 1. The token is the text as echoed in the message, and is empty
  // when the line ended before what was expected.
  AssemblyError want;
};
// When something is missing, the column points just past the text: "delay 3" has seven characters,
// so the missing unit is reported at column 8. Range limits follow from the fields: delay accepts
// up to 524288 cycles because a 19-bit field stores the cycles less one. The echoed token has
// control characters escaped and is cut when long. A spelling is suggested for a near miss such as
// "send_of", but not for "frobnicate".
const ErrorCase ERROR_CASES[] = {
    {"misspelt_mnemonic",
     "sync 3\n\nsend_of 3 words dir 1",
     {3, 1, "send_of", "unknown mnemonic; did you mean 'send_off'?"}},
    {"far_from_any_mnemonic", "frobnicate $m1", {1, 1, "frobnicate", "unknown mnemonic"}},
    {"heading_line", "sender: tile 0 (physical 0)", {1, 1, "sender:", "unknown mnemonic"}},
    {"echo_escaped",
     "d\x01lay 3 cycles",
     {1, 1, "d\\x01lay", "unknown mnemonic; did you mean 'delay'?"}},
    {"missing_unit", "delay 3", {1, 8, "", "expected 'cycles'"}},
    {"wrong_unit", "delay 3 words", {1, 9, "words", "expected 'cycles'"}},
    {"zero_cycles", "delay 0 cycles", {1, 7, "0", "cycles out of range; expected 1 to 524288"}},
    {"too_many_cycles",
     "delay 524289 cycles",
     {1, 7, "524289", "cycles out of range; expected 1 to 524288"}},
    {"pic_cycles_past_field",
     "delay_pic 129 cycles to 0x0",
     {1, 11, "129", "cycles out of range; expected 1 to 128"}},
    {"not_a_number",
     "delay many cycles",
     {1, 7, "many", "expected cycles, a number from 1 to 524288"}},
    {"number_past_32_bits",
     ".word 0x100000000",
     {1, 7, "0x100000000", "expected a word, a number from 0x0 to 0xffffffff"}},
    {"unaligned_receive",
     "delay_pic 3 cycles to 0x50002",
     {1, 23, "0x50002", "the receive address is not a multiple of 4"}},
    {"receive_past_field",
     "delay_pic 3 cycles to 0x100000",
     {1, 23, "0x100000", "the receive address out of range; expected 0x0 to 0xffffc"}},
    {"selector_form",
     "delay_xpic 3 cycles sel 9",
     {1, 25, "9", "expected 'tile', 'physical tile' or 'data'"}},
    {"selector_past_field",
     "delay_xpic 3 cycles sel tile 8192",
     {1, 30, "8192", "a tile selector out of range; expected 0 to 8191"}},
    {"selector_label_unclosed",
     "delay_xpic 3 cycles sel tile 274 (physical 9",
     {1, 45, "", "expected ')'"}},
    {"send_count_past_field",
     "send 65 words dir 1 from 0x0",
     {1, 6, "65", "a word count out of range; expected 1 to 64"}},
    {"send_without_source", "send 3 words dir 1", {1, 19, "", "expected 'from'"}},
    {"send_direction",
     "send 3 words dir 8 from 0x0",
     {1, 18, "8", "a direction out of range; expected 0 to 7"}},
    {"continuation_source_past_field",
     "send_off 3 words dir 1 from 0x2000",
     {1, 29, "0x2000", "the send address out of range; expected 0x0 to 0x1ffc"}},
    {"stray_bits_in_fields",
     "send_off 1 word dir 0 ; stray bits 0x00000001",
     {1, 36, "0x00000001",
      "stray bits outside 0x00100000, the bits 'send_off' leaves beside its fields"}},
    {"stray_bits_on_exact_layout",
     "br $m10 ; stray bits 0x00100000",
     {1, 22, "0x00100000", "'br' leaves no bit beside its fields to stray"}},
    {"stray_without_bits", "send_off 1 word dir 0 ; stray", {1, 30, "", "expected 'bits'"}},
    {"register_past_15", "br $m16", {1, 4, "$m16", "expected a register $m0 to $m15"}},
    {"register_without_sigil", "br m10", {1, 4, "m10", "expected a register $m0 to $m15"}},
    {"missing_comma", "setzi $m8 0x600", {1, 11, "0x600", "expected ','"}},
    {"setzi_past_field",
     "setzi $m8, 0x100000",
     {1, 12, "0x100000", "an immediate out of range; expected 0x0 to 0xfffff"}},
    {"special_past_byte",
     "put $0x100, $m8",
     {1, 5, "$0x100", "expected a special register $0x0 to $0xff"}},
    {"unaligned_call",
     "call $m10, 0x4c102",
     {1, 12, "0x4c102", "the code address is not a multiple of 4"}},
    {"call_past_field",
     "brz $m0, 0x200000",
     {1, 10, "0x200000", "the code address out of range; expected 0x0 to 0x1ffffc"}},
    {"offset_past_field",
     "ld32 $m8, $m11, $m15, 4096",
     {1, 23, "4096", "a word offset out of range; expected 0 to 4095"}},
    {"add_below_range",
     "add $m1, $m2, -32769",
     {1, 15, "-32769", "an immediate out of range; expected -32768 to 32767"}},
    {"add_above_range",
     "add $m1, $m2, 32768",
     {1, 15, "32768", "an immediate out of range; expected -32768 to 32767"}},
    {"shl_past_field",
     "shl $m1, $m2, 0x1000",
     {1, 15, "0x1000", "an immediate out of range; expected 0x0 to 0xfff"}},
    {"trailing_text", "sync 3 now", {1, 8, "now", "expected the end of the line"}},
    {"two_instructions", "br $m10 br $m10", {1, 9, "br", "expected the end of the line"}},
    {"listing_without_cycles",
     "  0  0x40a00086  delay 135 cycles",
     {1, 6, "0x40a00086", "expected the cycles a listed word occupies, start..end or @cycle"}},
    {"listing_word_not_hex",
     "  0  0..135  135  delay 135 cycles",
     {1, 14, "135", "expected the listed word, a 32-bit number in 0x hex"}},
    {"listing_bad_text",
     "  0  0..135  0x40a00086  delay 135 cycels",
     {1, 36, "cycels", "expected 'cycles'"}},
    {"two_words",
     "0x40a00086 0x43a00000",
     {1, 12, "0x43a00000", "expected the word's instruction; one word per line"}},
    {"stored_words_listing",
     "  0x50120  0x00000100",
     {1, 12, "0x00000100", "expected the word's instruction; one word per line"}},
    {"decoded_word_bad_text",
     "0x40a00086  dlay 135 cycles",
     {1, 13, "dlay", "unknown mnemonic; did you mean 'delay'?"}},
    {"first_error_wins", "br $m99\nsync 999", {1, 4, "$m99", "expected a register $m0 to $m15"}},
    {"long_token_cut",
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     {1, 1, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...", "unknown mnemonic"}},
};

TEST(AssembleTest, ErrorsNameTheLineTheTokenAndWhatWasExpected) {
  for (const ErrorCase& row : ERROR_CASES) {
    SCOPED_TRACE(row.name);
    const auto words = assemble(row.text);
    // The word count is read only when the assertion fails, which is exactly when the result holds
    // words.
    ASSERT_FALSE(words.has_value()) << words->size() << " words";
    // Compares the error as one value, so rewording a message or moving a column in the assembler
    // means updating the table as well.
    EXPECT_EQ(words.error(), row.want);
  }
}

// A label states one tile twice, by logical and by physical number. The caller's mapping turns
// that redundancy into a check, which catches an edit that changed only one of them.
TEST(AssembleTest, LabelsMustAgreeWithTheTilesTheCallerKnows) {
  const AssemblyOptions options{physical_of};
  // The error points at the logical number in column 30, not at the physical number, and names
  // both physical tiles so the reader can tell which one is wrong.
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 274 (physical 53)", options).error(),
            (AssemblyError{1, 30, "274", "tile 274 is physical tile 9, not 53"}));
  // An unknown logical number is refused even though its physical number could be used as a
  // selector: with a mapping given, a label that cannot be confirmed is an error.
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 5 (physical 5)", options).error(),
            (AssemblyError{1, 30, "5", "no tile has logical number 5"}));
  // Without the caller's tiles the physical number is the selector.
  EXPECT_EQ(one_word("delay_xpic 3 cycles sel tile 274 (physical 53)"), delay_xpic(2, 0, 53));
}

// Covers both shapes of the message. With an empty token the quoted part and its colon are left
// out instead of showing empty quotes.
TEST(AssembleTest, DescribeQuotesTheTokenWhenThereIsOne) {
  EXPECT_EQ(describe({3, 1, "send_of", "unknown mnemonic; did you mean 'send_off'?"}),
            "line 3, column 1: 'send_of': unknown mnemonic; did you mean 'send_off'?");
  EXPECT_EQ(describe({2, 8, "", "expected 'cycles'"}), "line 2, column 8: expected 'cycles'");
}

// Program sets - round trips

// The processor's own tiles, as the tool checks labels no heading gives.
std::optional<std::uint32_t> t1472_physical_of(std::uint32_t logical) {
  // The bound has to be tested before the narrowing cast. A label may hold a number wider than 16
  // bits, and 65536 would otherwise wrap to 0 and be accepted as tile 0.
  if (logical >= T1472_TILE_COUNT) return std::nullopt;
  return t1472_logical_to_physical(static_cast<std::uint16_t>(logical));
}

// Why assemble_program_set(format_program_set(set)) is not `set`, or nothing.
std::string set_round_trip_fault(const ProgramSet& set, const AssemblyOptions& options = {}) {
  // The text is kept so that every fault can quote it in full; the line and column in a parse
  // error refer to this generated text.
  const std::string text = format_program_set(set);
  const auto back = assemble_program_set(text, options);
  if (!back) return describe(back.error()) + " in\n" + text;
  if (*back != set) return "the set read back differs from\n" + text;
  // Recognition is checked as well as content, since a set that reads back correctly could still
  // be taken for a plain list of words. The wholly empty set is exempt here;
  // TheEmptySetReadsBackAsASet checks its text directly.
  if (!is_program_set_text(text) &&
      !(set.title.empty() && !set.horizon && set.programs.empty() && set.stored.empty())) {
    return "not recognised as a program set:\n" + text;
  }
  return {};
}

// Built on first use and then shared by the set generators.
const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// Compiled exchanges of random point-to-point and multicast transfer lists, as the compiler
// writes them.
std::vector<ProgramSet> compiled_sets() {
  // Gives at most 27 sets: 24 from random lists and three from patterns.
  // EverySetRoundTripsThroughItsText requires 25, so at most two may be dropped as empty or
  // refused.
  std::vector<ProgramSet> sets;
  std::mt19937 generator(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same lists every run
  for (int list = 0; list < 24; ++list) {
    const auto tiles = static_cast<std::uint16_t>(4 + generator() % 60);
    // Picks a window of 4 to 63 neighbouring tiles that stays within the processor: first is less
    // than the tile count minus the window, so first + tiles - 1 is still a valid logical number.
    const auto first = static_cast<std::uint16_t>(generator() % (T1472_TILE_COUNT - tiles));
    std::vector<Transfer> transfers;
    const auto count = static_cast<std::uint32_t>(1 + generator() % 12);
    for (std::uint32_t t = 0; t < count; ++t) {
      Transfer transfer;
      transfer.sender = static_cast<std::uint16_t>(first + generator() % tiles);
      // Source buffers lie 0x400 bytes apart. The longest transfer is 200 words, or 800 bytes
      // (0x320), so the buffers of one list do not overlap. The receive addresses below are spaced
      // 0x1000 apart for the same result.
      transfer.source_address = 0x10000 + 0x400 * t;
      // Word counts on both sides of the data stage's forms: up to 51, 52, 53 and long sends.
      constexpr std::uint32_t WORDS[] = {1, 3, 51, 52, 53, 64, 65, 200};
      transfer.words = WORDS[generator() % std::size(WORDS)];
      // The number of draws, not of receivers: a draw that hits the sender or a tile already
      // chosen is dropped below, so a transfer may end with fewer, or with none.
      const auto receivers = static_cast<std::uint32_t>(1 + generator() % 3);
      for (std::uint32_t r = 0; r < receivers; ++r) {
        const auto tile = static_cast<std::uint16_t>(first + generator() % tiles);
        // Keeps the tiles within one transfer distinct. The same tile may still receive in several
        // transfers of the list, which leaves the scheduler something to order.
        const bool repeated =
            std::any_of(transfer.receivers.begin(), transfer.receivers.end(),
                        [tile](const TransferReceiver& x) { return x.tile == tile; });
        if (tile != transfer.sender && !repeated)
          transfer.receivers.push_back({tile, 0x40000 + 0x1000 * t});
      }
      // A transfer whose draws were all dropped is left out, because it would have no one to send
      // to.
      if (!transfer.receivers.empty()) transfers.push_back(std::move(transfer));
    }
    if (transfers.empty()) continue;
    const auto compiled = compile_exchange(t1472(), transfers, {.scheduler = Scheduler::Greedy});
    // A list the compiler refuses is skipped without failing, since the compiler is not under test
    // here; the minimum size of the family guards against skipping too many.
    if (compiled) sets.push_back(compiled->programs);
  }
  for (const PatternKind kind : {PatternKind::Shift, PatternKind::Broadcast, PatternKind::Gather}) {
    const auto transfers =
        make_pattern(t1472(), {.kind = kind, .first = 100, .last = 115, .words = 5});
    if (!transfers) continue;
    const auto compiled = compile_exchange(t1472(), *transfers, {.scheduler = Scheduler::Greedy});
    if (compiled) sets.push_back(compiled->programs);
  }
  return sets;
}

// The rows of point-to-point and multicast plans as programs, with the roles and words the tool's
// plan commands give them.
std::vector<ProgramSet> plan_sets() {
  // Four pairs and one multicast make exactly the five sets that the round-trip test demands, so a
  // single refusal by the planner shows up there.
  std::vector<ProgramSet> sets;
  constexpr std::uint16_t PAIRS[][2] = {{0, 1286}, {274, 0}, {1471, 5}, {700, 701}};
  for (const auto& pair : PAIRS) {
    const Result<Plan> plan = t1472().point_to_point(pair[0], pair[1], 3);
    if (!plan) continue;
    ProgramSet set{.horizon = std::nullopt, .programs = {}, .title = "Point-to-point exchange"};
    set.programs.push_back({.physical = t1472_logical_to_physical(pair[0]),
                            .logical = pair[0],
                            .words = {plan->sender.begin(), plan->sender.end()},
                            .role = "sender"});
    // The receiver row is used as the planner returns it, without finalize_point_receiver. The
    // text has to carry any row, whether or not it is ready to run.
    set.programs.push_back({.physical = t1472_logical_to_physical(pair[1]),
                            .logical = pair[1],
                            .words = {plan->receiver.begin(), plan->receiver.end()},
                            .role = "receiver",
                            .description = "receives 3 words"});
    sets.push_back(std::move(set));
  }
  const std::uint16_t receivers[] = {274, 1286, 9};
  if (const Result<MulticastPlan> plan = t1472().multicast(0, receivers, 4, 2)) {
    // This set has a horizon while the point-to-point sets have none, so the family covers both
    // the presence and the absence of that heading.
    ProgramSet set{.horizon = 300, .programs = {}, .title = "Multicast: 4 words, 3 receivers"};
    set.programs.push_back({.physical = 0,
                            .logical = 0,
                            .words = {plan->sender.begin(), plan->sender.end()},
                            .role = "sender"});
    // Row r belongs to the r-th tile passed to the planner. The numbers in the list are logical,
    // so each is translated for the heading.
    for (std::size_t r = 0; r < plan->receivers.size(); ++r) {
      set.programs.push_back({.physical = t1472_logical_to_physical(receivers[r]),
                              .logical = receivers[r],
                              .words = {plan->receivers[r].begin(), plan->receivers[r].end()},
                              .role = "receiver"});
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

// Sets no planner makes: every string the text must quote, tiles without logical numbers, labels
// that disagree with the processor, stored words, empty programs and random words of every kind.
std::vector<ProgramSet> odd_sets() {
  std::vector<ProgramSet> sets;
  // The empty set, which has no title, horizon, program or stored words to print.
  sets.push_back({});
  // A horizon of 0 differs from no horizon at all; a writer that treated zero as absent would fail
  // the comparison.
  sets.push_back({.horizon = 0, .programs = {}});
  // The largest 32-bit horizon, on a set that has headings but no program.
  sets.push_back({.horizon = 0xFFFFFFFF, .programs = {}, .title = "only a title"});
  ProgramSet strings{.horizon = 12, .programs = {}, .title = "quote \" backslash \\ hash # tab \t"};
  strings.programs.push_back({.physical = 4,
                              .logical = std::nullopt,
                              .words = {},
                              .role = "xreq",
                              .description = "exchange request"});
  // The highest 16-bit number in both places. As a logical number it lies outside the processor,
  // yet it must be accepted, because a set's own heading decides its labels.
  strings.programs.push_back({.physical = 0xFFFF,
                              .logical = 0xFFFF,
                              .words = {RETURN_INSTRUCTION},
                              .role = "a role with spaces",
                              .description = "line\nbreak\r\x01\x7f"});
  // Labels logical tile 5 as physical 7, and the next program labels the same logical tile as
  // physical 8, so one logical number has two headings. The description holds UTF-8 sequences of
  // two, three and four bytes.
  strings.programs.push_back({.physical = 7,
                              .logical = 5,
                              .words = {0},
                              .role = "",
                              .description = "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80"});
  strings.programs.push_back(
      {.physical = 8, .logical = 5, .words = {}, .role = "role.with-odd_chars", .description = ""});
  // A role that is just a quote and a description that is just a hash: the first has to be quoted
  // and escaped, and the second must not be read as the start of a comment.
  strings.programs.push_back(
      {.physical = 9, .logical = std::nullopt, .words = {}, .role = "\"", .description = "#"});
  strings.stored.push_back({.what = "packet words",
                            .physical = 260,
                            .address = 0x50170,
                            .words = {0x12345678, 0, 0xFFFFFFFF}});
  // The heading gives only the first address, so a block that starts at the last aligned 32-bit
  // address may still list two words.
  strings.stored.push_back({.what = "", .physical = 0, .address = 0xFFFFFFFC, .words = {1, 2}});
  strings.stored.push_back({.what = "bitmap", .physical = 3, .address = 0, .words = {}});
  // Copied, not moved, because the programs of this set are used again for the next one.
  sets.push_back(strings);

  // Selectors naming tiles the set labels at odd physical numbers (5 at 7 and at 8, and 0xFFFF),
  // the data-stage selector and tiles it does not label.
  ProgramSet labels{.horizon = 1000, .programs = strings.programs};
  for (const std::uint32_t selector : {7U, 8U, 9U, 4U, 1600U, 0U, 8191U, 53U}) {
    // The words go to the first program, physical tile 4, which has no logical number and started
    // with no words. Each selector appears with a long advance and no flag, and then with the
    // shortest advance and the flag.
    labels.programs[0].words.push_back(delay_xpic(112, 0, selector));
    labels.programs[0].words.push_back(delay_xpic(0, 1, selector));
  }
  sets.push_back(labels);

  std::mt19937 generator(99);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same words every run
  // Forty sets of three programs with 200 words each. With the five sets above they make the 45
  // that the round-trip test requires.
  for (int i = 0; i < 40; ++i) {
    ProgramSet random{.horizon = static_cast<std::uint32_t>(generator()), .programs = {}};
    for (int p = 0; p < 3; ++p) {
      TileProgram program{.physical = static_cast<std::uint16_t>(generator() % 2048),
                          .logical = std::nullopt,
                          .words = {},
                          .role = "exchange"};
      // About half of the programs get a logical number, drawn independently of the physical one,
      // so the headings generally contradict the real processor.
      if (generator() % 2 == 0) program.logical = static_cast<std::uint16_t>(generator() % 1472);
      for (int w = 0; w < 200; ++w) program.words.push_back(static_cast<Word>(generator()));
      random.programs.push_back(std::move(program));
    }
    sets.push_back(std::move(random));
  }
  return sets;
}

TEST(AssembleProgramSetTest, EverySetRoundTripsThroughItsText) {
  struct Family {
    const char* name;
    std::vector<ProgramSet> sets;
    std::size_t least;  // the sets the family must hold, so a planner's refusal cannot empty it
  };
  // The minimums are close to what each generator can give: 25 of at most 27 compiled sets, and
  // all of the 5 planned and 45 odd ones. Changing a generator means adjusting its number here.
  const Family families[] = {
      {"compiled", compiled_sets(), 25}, {"plans", plan_sets(), 5}, {"odd", odd_sets(), 45}};
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    EXPECT_GE(family.sets.size(), family.least);
    for (std::size_t i = 0; i < family.sets.size(); ++i) {
      SCOPED_TRACE(i);
      const ProgramSet& set = family.sets[i];
      // Without a caller's mapping, only the set's own headings can contradict a label. The check
      // below repeats the round trip with the processor's mapping added.
      EXPECT_EQ(set_round_trip_fault(set), "");
      // The set's own headings decide its labels, so checking the rest against the processor
      // refuses none of them.
      EXPECT_EQ(set_round_trip_fault(set, {t1472_physical_of}), "");
    }
  }
}

// What people change in the text: comments, blank lines, spacing, listing columns and tile
// labels written by hand all read as the words they stand for.
TEST(AssembleProgramSetTest, EditedTextReadsAsTheSetItDescribes) {
  const std::string text =
      "# an edited set\n"
      "\n"
      "  .title   \"edited # not a comment\"   # a comment\n"
      ".horizon 0x20\n"
      ".program tile 1286 (physical 53) role receiver\n"
      "  delay_xpic 113 cycles sel tile 0 (physical 0)\n"
      "  3  113..116  0x40a00000  delay_xpic 3 cycles sel data   # the text wins\n"
      "0x43a00000\n"
      ".program tile 0 (physical 0) description \"sends\"\n"
      "br $m10\n"
      ".stored physical tile 0 at 0x100 what \"bytes\"\n"
      "  7\n";
  // With the processor's mapping passed in, the handwritten labels are also checked: 1286 at
  // physical 53 and 0 at physical 0 agree with it.
  const auto set = assemble_program_set(text, {t1472_physical_of});
  ASSERT_TRUE(set.has_value()) << describe(set.error());
  // The hash inside the quoted title stays, 0x20 becomes 32, and the listed line gives
  // delay_xpic(2, 0, DATA_STAGE_SELECTOR) from its text instead of the 0x40a00000 in its column. A
  // bare 7 under .stored is a data word.
  const ProgramSet want{
      .horizon = 32,
      .programs = {{.physical = 53,
                    .logical = 1286,
                    .words = {delay_xpic(112, 0, 0), delay_xpic(2, 0, DATA_STAGE_SELECTOR),
                              RETURN_INSTRUCTION},
                    .role = "receiver"},
                   {.physical = 0,
                    .logical = 0,
                    .words = {RETURN_INSTRUCTION},
                    .role = "",
                    .description = "sends"}},
      .title = "edited # not a comment",
      .stored = {{.what = "bytes", .physical = 0, .address = 0x100, .words = {7}}}};
  EXPECT_EQ(*set, want);
  EXPECT_TRUE(is_program_set_text(text));
  // The first line that is neither blank nor a comment decides: it is an instruction here, so the
  // .program heading after it does not make the text a set.
  EXPECT_FALSE(is_program_set_text("# words\n\ndelay 3 cycles\n.program physical tile 0\n"));
  EXPECT_FALSE(is_program_set_text(""));
}

// The empty set's text is `.set`: a set, not an empty list of words, and it reads back so; a set
// with anything in it may start with `.set` too.
TEST(AssembleProgramSetTest, TheEmptySetReadsBackAsASet) {
  // Without a marker this text would be empty, and empty text is not recognised as a set, as the
  // test above checks.
  const std::string text = format_program_set({});
  EXPECT_TRUE(is_program_set_text(text));
  EXPECT_EQ(assemble_program_set(text), ProgramSet{});
  // The marker may carry a comment and be followed by the other headings; it adds nothing to the
  // set itself.
  const auto marked = assemble_program_set(".set # a set\n.horizon 5\n.program physical tile 3\n");
  ASSERT_TRUE(marked.has_value()) << describe(marked.error());
  EXPECT_EQ(marked->horizon, 5U);
  ASSERT_EQ(marked->programs.size(), 1U);
}

// Program sets - errors

struct SetErrorCase {
  const char* name;
  const char* text;
  AssemblyError want;
};
const SetErrorCase SET_ERROR_CASES[] = {
    {"word_before_heading",
     "# set\ndelay 3 cycles\n",
     {2, 1, "delay", "expected a .program or .stored heading before the first word"}},
    {"unknown_heading",
     ".programme physical tile 0\n",
     {1, 1, ".programme",
      "unknown heading; expected .set, .title, .horizon, .program, .stored or an instruction"}},
    {"set_twice",
     ".set\n.set\n",
     {2, 1, ".set", "'.set' belongs once, on the first line of the set"}},
    {"set_after_title",
     ".title \"a\"\n.set\n",
     {2, 1, ".set", "'.set' belongs once, on the first line of the set"}},
    {"set_after_program",
     ".program physical tile 0\n.set\n",
     {2, 1, ".set", "'.set' belongs once, on the first line of the set"}},
    {"set_with_operand", ".set 3\n", {1, 6, "3", "expected the end of the line"}},
    {"title_unquoted", ".title hello\n", {1, 8, "hello", "expected the title, a quoted string"}},
    {"title_unclosed", ".title \"hello\n", {1, 8, "\"hello", "the string has no closing quote"}},
    {"title_escaped_close",
     ".title \"hello\\\"\n",
     {1, 8, "\"hello\\x5c\"", "the string has no closing quote"}},
    {"title_bad_escape",
     ".title \"a\\qb\"\n",
     {1, 10, "\\x5cqb", "unknown escape; expected \\\", \\\\, \\n, \\t, \\r or \\xNN"}},
    {"title_short_hex",
     ".title \"a\\x4\"\n",
     {1, 10, "\\x5cx4", "expected two hex digits after \\x"}},
    {"title_not_utf8", ".title \"\\xff\"\n", {1, 8, "\"\\x5cxff\"", "the title is not UTF-8 text"}},
    {"title_twice",
     ".title \"a\"\n.title \"b\"\n",
     {2, 1, ".title", "a second '.title'; a set has one"}},
    {"horizon_twice",
     ".horizon 1\n.horizon 1\n",
     {2, 1, ".horizon", "a second '.horizon'; a set has one"}},
    {"horizon_after_program",
     ".program physical tile 0\n.horizon 5\n",
     {2, 1, ".horizon", "'.horizon' belongs before the first .program or .stored"}},
    {"horizon_too_large",
     ".horizon 4294967296\n",
     {1, 10, "4294967296", "expected the horizon in cycles, a number from 0 to 4294967295"}},
    {"horizon_trailing", ".horizon 5 cycles\n", {1, 12, "cycles", "expected the end of the line"}},
    {"program_no_tile",
     ".program sender\n",
     {1, 10, "sender", "expected 'tile L (physical P)' or 'physical tile P'"}},
    {"program_tile_too_large",
     ".program physical tile 65536\n",
     {1, 24, "65536", "a physical tile out of range; expected 0 to 65535"}},
    {"program_label_unclosed", ".program tile 3 (physical 66\n", {1, 29, "", "expected ')'"}},
    {"program_unknown_key",
     ".program tile 3 (physical 66) rol sender\n",
     {1, 31, "rol", "expected 'role', 'description' or the end of the line"}},
    {"program_role_then_junk",
     ".program physical tile 3 role sender x\n",
     {1, 38, "x", "expected 'description' or the end of the line"}},
    {"program_role_odd",
     ".program physical tile 3 role a,b\n",
     {1, 32, ",", "expected 'description' or the end of the line"}},
    {"program_role_missing",
     ".program physical tile 3 role\n",
     {1, 30, "",
      "expected the role, a word of letters, digits, '_', '-' and '.' or a quoted string"}},
    {"program_description_bare",
     ".program physical tile 3 description sends\n",
     {1, 38, "sends", "expected the description, a quoted string"}},
    {"stored_no_address", ".stored physical tile 3\n", {1, 24, "", "expected 'at'"}},
    {"stored_logical", ".stored tile 3 at 0x0\n", {1, 9, "tile", "expected 'physical'"}},
    {"stored_address_too_large",
     ".stored physical tile 3 at 0x100000000\n",
     {1, 28, "0x100000000", "expected a byte address, a number from 0x0 to 0xffffffff"}},
    {"stored_bad_word",
     ".stored physical tile 3 at 0\n  0x1 0x2\n",
     {2, 7, "0x2", "expected the word's instruction; one word per line"}},
    {"bad_word_in_program",
     ".program physical tile 3\n  delay 0 cycles\n",
     {2, 9, "0", "cycles out of range; expected 1 to 524288"}},
    {"label_against_heading",
     ".program tile 5 (physical 130)\n  delay_xpic 3 cycles sel tile 5 (physical 131)\n",
     {2, 32, "5", "tile 5 is physical tile 130 in this set, not 131"}},
    {"label_against_later_heading",
     ".program physical tile 1\n  delay_xpic 3 cycles sel tile 9 (physical 8)\n"
     ".program tile 9 (physical 2)\n",
     {2, 32, "9", "tile 9 is physical tile 2 in this set, not 8"}},
    {"first_error_wins",
     ".program physical tile 1\n  br $m99\n.horizon 3\n",
     {2, 6, "$m99", "expected a register $m0 to $m15"}},
};

TEST(AssembleProgramSetTest, ErrorsNameTheLineTheColumnAndWhatWasExpected) {
  for (const SetErrorCase& row : SET_ERROR_CASES) {
    SCOPED_TRACE(row.name);
    // No mapping is passed, so each label error in the table comes from the set's own headings,
    // and its message says "in this set".
    const auto set = assemble_program_set(row.text);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), row.want);
  }
}

TEST(AssembleProgramSetTest, LabelsNoHeadingGivesAreCheckedAgainstTheCaller) {
  // The only heading is for physical tile 1 and gives no logical number, so nothing in the text
  // can confirm or contradict tile 274.
  const char* text = ".program physical tile 1\n  delay_xpic 3 cycles sel tile 274 (physical 10)\n";
  // The caller's mapping is then consulted, and the message lacks "in this set", which tells the
  // reader where the expected number came from.
  EXPECT_EQ(assemble_program_set(text, {physical_of}).error(),
            (AssemblyError{2, 32, "274", "tile 274 is physical tile 9, not 10"}));
  // Without the caller's tiles the physical number is the selector.
  const auto set = assemble_program_set(text);
  ASSERT_TRUE(set.has_value());
  // The 3 cycles are passed as an advance of 2, and the selector is 10 as the label says, although
  // physical_of would have given 9.
  EXPECT_EQ(set->programs.at(0).words, (std::vector<Word>{delay_xpic(2, 0, 10)}));
}

}  // namespace
}  // namespace loomwire
