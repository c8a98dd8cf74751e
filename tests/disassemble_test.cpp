#include "loomwire/disassemble.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/printers.hpp"

namespace loomwire {

void PrintTo(InstructionKind kind, std::ostream* out) { *out << mnemonic(kind); }
void PrintTo(const DecodedInstruction& d, std::ostream* out) {
  *out << hex(d.word) << " kind " << mnemonic(d.kind) << " cycles " << d.cycles << " flag "
       << d.flag << " receive_word " << d.receive_word << " selector " << d.selector << " count "
       << d.count << " direction " << d.direction << " base_word " << d.base_word << " register "
       << unsigned{d.register_number} << " special " << unsigned{d.special} << " target "
       << d.target_address << " destination " << unsigned{d.destination} << " source "
       << unsigned{d.source} << " base " << unsigned{d.base} << " delta " << unsigned{d.delta}
       << " word_offset " << d.word_offset << " immediate " << d.immediate << " stray_bits "
       << hex(d.stray_bits);
}

namespace {

using K = InstructionKind;

struct GoldenCase {
  const char* name;
  Word word;
  InstructionKind kind;
  const char* text;
};
const GoldenCase GOLDEN_CASES[] = {
    {"delay", 0x40A00086, K::PlainDelay, "delay 135 cycles"},
    {"delay_shortest", 0x40A00000, K::PlainDelay, "delay 1 cycle"},
    {"delay_longest", 0x40A7FFFF, K::PlainDelay, "delay 524288 cycles"},
    {"delay_pic", 0x61994000, K::PicDelay, "delay_pic 52 cycles to 0x50000"},
    {"delay_pic_flag_widest", 0x6187FFFF, K::PicDelay, "delay_pic 49 cycles to 0xffffc flag"},
    {"delay_xpic", 0x641C0009, K::XpicDelay, "delay_xpic 113 cycles sel tile 9"},
    {"delay_xpic_flag_longest", 0x67FFE640, K::XpicDelay,
     "delay_xpic 4096 cycles sel tile 1600 flag"},
    {"send", 0x784A4081, K::Send, "send 3 words dir 1 from 0x52040"},
    {"send_one_word", 0x78000000, K::Send, "send 1 word dir 0 from 0x0"},
    {"send_widest", 0x7FFFFFFF, K::Send, "send 64 words dir 7 from 0xffffc"},
    {"send_off", 0x766FC001, K::SendContinuation, "send_off 4084 words dir 1"},
    {"send_off_with_base", 0x77EFFFFB, K::SendContinuation,
     "send_off 4096 words dir 3 from 0x1ffc"},
    // Bit 20 of a send continuation is in no field: the word is timed all the same.
    {"send_off_bit_20", 0x70100000, K::SendContinuation,
     "send_off 1 word dir 0 ; stray bits 0x00100000"},
    {"send_off_bit_20_widest", 0x701FFFFF, K::SendContinuation,
     "send_off 4033 words dir 7 from 0x1ffc ; stray bits 0x00100000"},
    {"sync_3", 0x41800003, K::Sync, "sync 3"},
    {"sync_0", 0x41800000, K::Sync, "sync 0"},
    {"sync_all", 0x41800007, K::Sync, "sync 7"},
    {"sync_host", 0x4180000F, K::Sync, "sync 15"},
    {"sync_largest", 0x418000FF, K::Sync, "sync 255"},
    {"return", 0x43A00000, K::BranchRegister, "br $m10"},
    {"setzi", 0x19800600, K::SetImmediate, "setzi $m8, 0x600"},
    {"setzi_widest", 0x19FFFFFF, K::SetImmediate, "setzi $m15, 0xfffff"},
    {"put_special", 0x438080A0, K::PutSpecial, "put $0xa0, $m8"},
    {"put_special_other_register", 0x433080A6, K::PutSpecial, "put $0xa6, $m3"},
    {"call", 0x18A13040, K::Call, "call $m10, 0x4c100"},
    {"call_highest", 0x18F7FFFF, K::Call, "call $m15, 0x1ffffc"},
    {"brz", 0x13013040, K::BranchIfZero, "brz $m0, 0x4c100"},
    {"ld32", 0x01B8F001, K::Load32, "ld32 $m8, $m11, $m15, 1"},
    {"st32", 0x4FB2F000, K::Store32, "st32 $m2, $m11, $m15, 0"},
    {"add_negative", 0x22BBFFE0, K::AddImmediate, "add $m11, $m11, -32"},
    {"add_most_negative", 0x22128000, K::AddImmediate, "add $m2, $m1, -32768"},
    {"add_largest", 0x22127FFF, K::AddImmediate, "add $m2, $m1, 32767"},
    {"and", 0x42800001, K::AndImmediate, "and $m0, $m8, 0x1"},
    {"shl", 0x427AA002, K::ShiftLeftImmediate, "shl $m10, $m7, 0x2"},
    // Words whose bits outside the fields differ from every encoder's.
    {"zero", 0x00000000, K::Data, ".word 0x00000000"},
    {"all_ones", 0xFFFFFFFF, K::Data, ".word 0xffffffff"},
    {"data", 0x12345678, K::Data, ".word 0x12345678"},
    {"sync_past_immediate", 0x41800100, K::Data, ".word 0x41800100"},
    {"br_low_bits", 0x43A00001, K::Data, ".word 0x43a00001"},
    {"put_special_bits_11_8", 0x438081A0, K::Data, ".word 0x438081a0"},
    {"call_bit_19", 0x18A80000, K::Data, ".word 0x18a80000"},
    {"brz_bit_19", 0x13080000, K::Data, ".word 0x13080000"},
    {"and_unknown_sub_opcode", 0x42801001, K::Data, ".word 0x42801001"},
    {"beside_plain_delay", 0x40A80000, K::Data, ".word 0x40a80000"},
};

TEST(DisassembleTest, GoldenWordsDecodeAndPrint) {
  for (const GoldenCase& row : GOLDEN_CASES) {
    SCOPED_TRACE(row.name);
    const DecodedInstruction d = decode(row.word);
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.word, row.word);
    EXPECT_EQ(format(d), row.text);
    EXPECT_EQ(disassemble(row.word), row.text);
    EXPECT_EQ(encode(d), row.word);
    // A word the caller declares data stays data, whatever it would decode to.
    const DecodedInstruction data{.kind = K::Data, .word = row.word};
    EXPECT_EQ(encode(data), row.word);
    std::ostringstream want;
    want << ".word 0x" << std::hex << std::setw(8) << std::setfill('0') << row.word;
    EXPECT_EQ(format(data), want.str());
  }
}

// Every kind has its own JSON identifier, in snake_case.
TEST(DisassembleTest, EveryKindHasItsOwnIdentifier) {
  std::set<std::string_view> seen;
  for (auto k = static_cast<int>(K::PlainDelay); k <= static_cast<int>(K::Data); ++k) {
    const std::string_view id = kind_id(static_cast<K>(k));
    EXPECT_FALSE(id.empty()) << k;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    })) << id;
    EXPECT_TRUE(seen.insert(id).second) << id << " names two kinds";
  }
  EXPECT_EQ(kind_id(K::PicDelay), "pic_delay");
  EXPECT_EQ(kind_id(K::Data), "data");
}

// The tiles the naming tests label: physical 9 is logical 274, physical 0 logical 0.
std::optional<std::uint32_t> labelled(std::uint32_t physical) {
  if (physical == 9) return 274;
  if (physical == 0) return 0;
  return std::nullopt;
}

// With tile names an XPIC selector says which tile it selects, in the numbering the rest of the
// tool's output uses, and the data-stage selector says it selects none.
TEST(DisassembleTest, TileNamesNameTheSelectedTile) {
  const TileNames names{labelled};
  const TileNames none{};
  struct NameCase {
    const char* name;
    Word word;
    const TileNames* names;
    const char* text;
  };
  const NameCase cases[] = {
      {"labelled", 0x641C0009, &names, "delay_xpic 113 cycles sel tile 274 (physical 9)"},
      {"labelled_zero", 0x641C0000, &names, "delay_xpic 113 cycles sel tile 0 (physical 0)"},
      {"unlabelled", 0x641C03C3, &names, "delay_xpic 113 cycles sel physical tile 963"},
      {"data_stage", 0x64008640, &names, "delay_xpic 3 cycles sel data"},
      {"data_stage_flag", 0x67FFE640, &names, "delay_xpic 4096 cycles sel data flag"},
      {"no_labels", 0x641C0009, &none, "delay_xpic 113 cycles sel physical tile 9"},
      {"no_labels_data_stage", 0x64000640, &none, "delay_xpic 1 cycle sel data"},
      {"largest_selector", 0x64001FFF, &names, "delay_xpic 1 cycle sel physical tile 8191"},
  };
  for (const NameCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(disassemble_named(row.word, *row.names), row.text);
    EXPECT_EQ(format_named(decode(row.word), *row.names), row.text);
  }
  // Names change nothing but the selector.
  for (const GoldenCase& row : GOLDEN_CASES) {
    if (row.kind == K::XpicDelay) continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(disassemble_named(row.word, names), row.text);
  }
}

// Decoding a word the library's encoders built gives back exactly their operands, each in its
// named field, and nothing else.
TEST(DisassembleTest, ScalarEncoderOperandsDecodeToTheirFields) {
  const auto check = [](Result<Word> word, DecodedInstruction want) {
    ASSERT_TRUE(word.has_value());
    want.word = *word;
    ASSERT_EQ(decode(*word), want);
  };
  const std::uint32_t targets[] = {0, 4, 0x4C100, 0x1FFFFC};
  const std::uint32_t setzi_immediates[] = {0, 1, 0x640, 0xFFFFF};
  const std::uint16_t short_immediates[] = {0, 1, 0x7FF, 0xFFF};
  const std::int32_t add_immediates[] = {-32768, -32, -1, 0, 1, 32767};
  for (std::uint8_t a = 0; a < 16; ++a) {
    check(encode_br_m(a), {.kind = K::BranchRegister, .register_number = a});
    for (const std::uint32_t imm : setzi_immediates) {
      check(encode_setzi_m(a, imm), {.kind = K::SetImmediate,
                                     .register_number = a,
                                     .immediate = static_cast<std::int32_t>(imm)});
    }
    for (unsigned s = 0; s < 256; ++s) {
      const auto special = static_cast<std::uint8_t>(s);
      check(encode_put_special_m(special, a),
            {.kind = K::PutSpecial, .register_number = a, .special = special});
    }
    for (const std::uint32_t t : targets) {
      check(encode_call_m_immediate(a, t),
            {.kind = K::Call, .register_number = a, .target_address = t});
      check(encode_brz_m_immediate(a, t),
            {.kind = K::BranchIfZero, .register_number = a, .target_address = t});
    }
    for (std::uint8_t b = 0; b < 16; ++b) {
      for (const std::int32_t imm : add_immediates) {
        check(encode_add_m_immediate(a, b, imm),
              {.kind = K::AddImmediate, .destination = a, .source = b, .immediate = imm});
      }
      for (const std::uint16_t imm : short_immediates) {
        check(encode_and_m_immediate(a, b, imm),
              {.kind = K::AndImmediate, .destination = a, .source = b, .immediate = imm});
        check(encode_shl_m_immediate(a, b, imm),
              {.kind = K::ShiftLeftImmediate, .destination = a, .source = b, .immediate = imm});
      }
      for (std::uint8_t c = 0; c < 16; ++c) {
        for (const std::uint16_t offset : short_immediates) {
          check(
              encode_ld32_m_immediate(a, b, c, offset),
              {.kind = K::Load32, .destination = a, .base = b, .delta = c, .word_offset = offset});
          check(encode_st32_m_immediate(a, b, c, offset),
                {.kind = K::Store32, .source = a, .base = b, .delta = c, .word_offset = offset});
        }
      }
    }
  }
}

// Every advance of every delay kind decodes to that many cycles, as `instruction_advance`
// counts them, and re-encodes to the same word.
TEST(DisassembleTest, EveryDelayAdvanceRoundTrips) {
  const auto check = [](Word w, DecodedInstruction want) {
    want.word = w;
    const DecodedInstruction d = decode(w);
    ASSERT_EQ(d, want);
    ASSERT_EQ(d.cycles, instruction_advance(w));
    ASSERT_EQ(encode(d), w);
  };
  for (std::uint32_t cycles = 1; cycles <= DELAY_CYCLES.max() + 1; ++cycles) {
    check(delay(cycles - 1), {.kind = K::PlainDelay, .cycles = cycles});
  }
  for (std::uint32_t flag = 0; flag < 2; ++flag) {
    for (std::uint32_t cycles = 1; cycles <= PIC_ADVANCE.max() + 1; ++cycles) {
      for (const std::uint32_t receive_word : {0u, 1u, 0x14000u, PIC_ADDRESS.max()}) {
        check(delay_pic(cycles - 1, flag, receive_word),
              {.kind = K::PicDelay, .cycles = cycles, .flag = flag, .receive_word = receive_word});
      }
    }
    for (std::uint32_t cycles = 1; cycles <= XPIC_ADVANCE.max() + 1; ++cycles) {
      for (const std::uint32_t selector : {0u, 1471u, 1600u, XPIC_SELECTOR.max()}) {
        check(delay_xpic(cycles - 1, flag, selector),
              {.kind = K::XpicDelay, .cycles = cycles, .flag = flag, .selector = selector});
      }
    }
  }
}

// Every count of a send and of a send continuation, in every direction, decodes to that many
// words and re-encodes to the same word.
TEST(DisassembleTest, EverySendCountRoundTrips) {
  const auto check = [](Word w, DecodedInstruction want) {
    want.word = w;
    const DecodedInstruction d = decode(w);
    ASSERT_EQ(d, want);
    ASSERT_EQ(d.count, instruction_advance(w));
    ASSERT_EQ(encode(d), w);
  };
  for (std::uint32_t direction = 0; direction <= SEND_DIRECTION.max(); ++direction) {
    for (std::uint32_t count = 1; count <= SEND_COUNT.max() + 1; ++count) {
      for (const std::uint32_t base_word : {0u, 0x14010u, SEND_BASE_WORD.max()}) {
        const Result<Word> w = encode_send(count - 1, direction, base_word);
        ASSERT_TRUE(w.has_value());
        check(*w,
              {.kind = K::Send, .count = count, .direction = direction, .base_word = base_word});
      }
    }
    for (std::uint32_t count = 1; count <= 4096; ++count) {
      for (const std::uint32_t base_word : {0u, SEND_OFF_BASE_WORD.max()}) {
        check(send_off(count - 1, direction, base_word), {.kind = K::SendContinuation,
                                                          .count = count,
                                                          .direction = direction,
                                                          .base_word = base_word});
      }
    }
  }
}

// The word kind an exchange instruction has; every other instruction is WordKind::Other.
WordKind word_kind_of(InstructionKind kind) {
  switch (kind) {
    case K::PlainDelay:
      return WordKind::PlainDelay;
    case K::PicDelay:
      return WordKind::PicDelay;
    case K::XpicDelay:
      return WordKind::XpicDelay;
    case K::SendContinuation:
      return WordKind::SendContinuation;
    case K::Send:
      return WordKind::Send;
    default:
      return WordKind::Other;
  }
}

// What is wrong with `d`, the decode of `w`, or nothing. The round trip is total: every word
// re-encodes to itself, Data carries nothing but the word, and the decoder agrees with the timing
// functions: every word `word_kind` names decodes as that instruction (never Data), with the
// advance `instruction_advance` gives it, and every other word is untimed. The only bit that can
// stray is bit 20 of a send continuation, the one bit its fields and opcode leave out. A plain
// function, so millions of calls stay cheap.
std::string word_fault(Word w, const DecodedInstruction& d) {
  if (encode(d) != w) return "re-encodes to " + hex(encode(d));
  if (word_kind(w) != word_kind_of(d.kind)) return "kind disagrees with word_kind";
  const Word stray = d.kind == K::SendContinuation ? w & (Word{1} << 20) : 0;
  if (d.stray_bits != stray) return "stray bits " + hex(d.stray_bits);
  const std::uint32_t advance = instruction_advance(w);
  switch (d.kind) {
    case K::PlainDelay:
    case K::PicDelay:
    case K::XpicDelay:
      if (d.cycles != advance) return "cycles disagree with instruction_advance";
      break;
    case K::Send:
    case K::SendContinuation:
      if (d.count != advance) return "count disagrees with instruction_advance";
      break;
    case K::Data:
      if (d != DecodedInstruction{.kind = K::Data, .word = w}) return "data with fields";
      [[fallthrough]];
    default:
      if (advance != 0) return "untimed instruction with an advance";
      break;
  }
  return {};
}

TEST(DisassembleTest, RandomWordsReencodeToThemselves) {
  std::mt19937 generator(20240611);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same words every run
  std::array<unsigned, static_cast<std::size_t>(K::Data) + 1> seen{};
  unsigned stray = 0;
  for (int i = 0; i < 3'000'000; ++i) {
    const auto w = static_cast<Word>(generator());
    const DecodedInstruction d = decode(w);
    const std::string fault = word_fault(w, d);
    if (!fault.empty()) FAIL() << hex(w) << ": " << fault;
    ++seen[static_cast<std::size_t>(d.kind)];
    if (d.stray_bits != 0) {
      ++stray;
      if (!disassemble(w).ends_with(" ; stray bits 0x00100000")) FAIL() << hex(w) << ": text";
    }
    if (i % 256 == 0 && disassemble(w).empty()) FAIL() << hex(w) << ": no text";
  }
  EXPECT_GT(stray, 0u);
  // Random words reach every kind whose layout fixes at most a byte or so of the word.
  for (const K kind : {K::PlainDelay, K::PicDelay, K::XpicDelay, K::Send, K::SendContinuation,
                       K::SetImmediate, K::Load32, K::Store32, K::AddImmediate, K::Data}) {
    EXPECT_GT(seen[static_cast<std::size_t>(kind)], 0u) << mnemonic(kind);
  }
}

// Words one or two bit flips away from an instruction are where a loose layout check would
// accept a word it cannot rebuild.
TEST(DisassembleTest, NeighboursOfInstructionsReencodeToThemselves) {
  for (const GoldenCase& row : GOLDEN_CASES) {
    for (unsigned i = 0; i < 32; ++i) {
      for (unsigned j = i; j < 32; ++j) {
        const Word w = row.word ^ (Word{1} << i) ^ (Word{1} << j);
        ASSERT_EQ(word_fault(w, decode(w)), "") << hex(w);
      }
    }
  }
}

// A hand-built instruction with fields too wide for its word still encodes to a word of its
// kind, and prints as that word does.
TEST(DisassembleTest, WideFieldsEncodeToTheSameKind) {
  std::mt19937 generator(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): same fields every run
  const auto any = [&generator] { return static_cast<std::uint32_t>(generator()); };
  const auto any_byte = [&generator] { return static_cast<std::uint8_t>(generator()); };
  for (unsigned k = 0; k < static_cast<unsigned>(K::Data); ++k) {
    for (int i = 0; i < 200; ++i) {
      const DecodedInstruction d{.kind = static_cast<K>(k),
                                 .word = any(),
                                 .cycles = i == 0 ? 0 : any(),
                                 .flag = any(),
                                 .receive_word = any(),
                                 .selector = any(),
                                 .count = i == 0 ? 0 : any(),
                                 .direction = any(),
                                 .base_word = any(),
                                 .register_number = any_byte(),
                                 .special = any_byte(),
                                 .target_address = any(),
                                 .destination = any_byte(),
                                 .source = any_byte(),
                                 .base = any_byte(),
                                 .delta = any_byte(),
                                 .word_offset = static_cast<std::uint16_t>(generator()),
                                 .immediate = static_cast<std::int32_t>(any()),
                                 .stray_bits = any()};
      const Word w = encode(d);
      SCOPED_TRACE(hex(w));
      ASSERT_EQ(decode(w).kind, d.kind);
      ASSERT_EQ(format(d), disassemble(w));
      // Stray bits only ever land beside the fields: every other bit is as the fields build it.
      DecodedInstruction without = d;
      without.stray_bits = 0;
      ASSERT_EQ(w & ~(Word{1} << 20), encode(without) & ~(Word{1} << 20));
    }
  }
}

// The text of a whole set: headings people read, the set's own tile names in the selectors, the
// data-stage selector by its use, cycles and addresses in comments.
TEST(FormatProgramSetTest, PrintsHeadingsAndNamedWords) {
  const ProgramSet set{
      .horizon = 171,
      .programs = {{.physical = 53,
                    .logical = 1286,
                    .words = {delay_xpic(112, 0, 0), delay_xpic(2, 0, 1600), delay_xpic(0, 0, 9),
                              RETURN_INSTRUCTION},
                    .role = "receiver",
                    .description = "receives \"3\" words"},
                   {.physical = 0, .logical = 0, .words = {SYNC_3_INSTRUCTION}, .role = "sender"},
                   {.physical = 4, .logical = std::nullopt, .words = {}, .role = "two words"}},
      .title = "Point-to-point exchange",
      .stored = {
          {.what = "packet words", .physical = 260, .address = 0x50170, .words = {0x12345678, 0}}}};
  EXPECT_EQ(
      format_program_set(set),
      ".title \"Point-to-point exchange\"\n"
      ".horizon 171\n"
      "\n"
      ".program tile 1286 (physical 53) role receiver description \"receives \\\"3\\\" words\"\n"
      "    delay_xpic 113 cycles sel tile 0 (physical 0)   # 0..113\n"
      "    delay_xpic 3 cycles sel data                    # 113..116\n"
      "    delay_xpic 1 cycle sel physical tile 9          # 116..117\n"
      "    br $m10                                         # @117\n"
      "\n"
      ".program tile 0 (physical 0) role sender\n"
      "    sync 3                                          # @0\n"
      "\n"
      ".program physical tile 4 role \"two words\"\n"
      "\n"
      ".stored physical tile 260 at 0x50170 what \"packet words\"\n"
      "    .word 0x12345678                                # 0x50170\n"
      "    .word 0x00000000                                # 0x50174\n");
  // A set with nothing to head it is still a set: its text says so.
  EXPECT_EQ(format_program_set({}), ".set\n");
}

}  // namespace
}  // namespace loomwire
