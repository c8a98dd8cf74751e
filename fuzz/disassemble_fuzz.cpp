// The disassembler on any word and on hand-built instructions.
//
// - decode never fails, keeps the word, and encode(decode(w)) == w for every word w.
// - Its kind agrees with word_kind: every exchange word decodes as that instruction, whatever
//   its bits beside the fields (kept as stray bits), delays and sends decode to their event
//   advance, every other word is untimed, and a word of no kind decodes with every field 0.
// - The text is format(decode(w)): one line starting with the kind's mnemonic.
// - encode of a hand-built instruction with fields of any width gives a word of that same kind
//   (the instruction's own word for Data), and formatting it never fails.
//
// Input: steps of a mode byte (even: a word, odd: a hand-built instruction) and its bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "loomwire/disassemble.hpp"

namespace {

using loomwire::DecodedInstruction;
using loomwire::InstructionKind;
using loomwire::Word;
using loomwire::WordKind;
using loomwire::fuzz::FuzzInput;

constexpr auto KIND_COUNT = static_cast<std::size_t>(InstructionKind::Data) + 1;

bool is_exchange(InstructionKind kind) {
  return kind == InstructionKind::PlainDelay || kind == InstructionKind::PicDelay ||
         kind == InstructionKind::XpicDelay || kind == InstructionKind::Send ||
         kind == InstructionKind::SendContinuation;
}

InstructionKind exchange_kind(WordKind kind) {
  switch (kind) {
    case WordKind::PlainDelay:
      return InstructionKind::PlainDelay;
    case WordKind::PicDelay:
      return InstructionKind::PicDelay;
    case WordKind::XpicDelay:
      return InstructionKind::XpicDelay;
    case WordKind::SendContinuation:
      return InstructionKind::SendContinuation;
    case WordKind::Send:
      return InstructionKind::Send;
    case WordKind::Other:
      break;
  }
  return InstructionKind::Data;
}

void check_text(const DecodedInstruction& instruction) {
  const std::string text = loomwire::format(instruction);
  const std::string_view mnemonic = loomwire::mnemonic(instruction.kind);
  CHECK(!mnemonic.empty());
  CHECK(text.size() > mnemonic.size());
  CHECK(text.compare(0, mnemonic.size(), mnemonic) == 0);
  CHECK_EQ(text[mnemonic.size()], ' ');
  CHECK(text.find('\n') == std::string::npos);
}

void check_word(Word word) {
  const DecodedInstruction decoded = loomwire::decode(word);
  CHECK_EQ(decoded.word, word);
  CHECK_EQ(loomwire::encode(decoded), word);
  CHECK(loomwire::decode(word) == decoded);

  const WordKind kind = loomwire::word_kind(word);
  if (kind == WordKind::Other) {
    CHECK(!is_exchange(decoded.kind));
  } else {
    CHECK(decoded.kind == exchange_kind(kind));
  }
  if (!is_exchange(decoded.kind)) CHECK_EQ(loomwire::instruction_advance(word), 0U);
  // Only bit 20 of a send continuation lies beside every field and the opcode.
  CHECK_EQ(decoded.stray_bits,
           decoded.kind == InstructionKind::SendContinuation ? word & (Word{1} << 20) : 0U);
  switch (decoded.kind) {
    case InstructionKind::PlainDelay:
    case InstructionKind::PicDelay:
    case InstructionKind::XpicDelay:
      CHECK_EQ(decoded.cycles, loomwire::instruction_advance(word));
      break;
    case InstructionKind::Send:
    case InstructionKind::SendContinuation:
      CHECK_EQ(decoded.count, loomwire::instruction_advance(word));
      break;
    case InstructionKind::Data:
      CHECK(decoded == (DecodedInstruction{.kind = InstructionKind::Data, .word = word}));
      break;
    default:
      break;
  }
  check_text(decoded);
  CHECK(loomwire::disassemble(word) == loomwire::format(decoded));
}

void check_built(FuzzInput& in) {
  DecodedInstruction built;
  built.kind = static_cast<InstructionKind>(in.index(KIND_COUNT));
  built.word = in.u32();
  built.cycles = in.value({0, 1, 128, 129, 4096, 4097, 0x80000, 0x80001});
  built.flag = in.value({0, 1, 2});
  built.receive_word = in.value({0, 0x3FFFF, 0x40000});
  built.selector = in.value({0, 1600, 0x1FFF, 0x2000});
  built.count = in.value({0, 1, 64, 65, 4096, 4097});
  built.direction = in.value({0, 3, 7, 8});
  built.base_word = in.value({0, 0x7FF, 0x800, 0x3FFFF, 0x40000});
  built.register_number = in.byte();
  built.special = in.byte();
  built.target_address = in.value({0, 2, 0x1FFFFC, 0x200000});
  built.destination = in.byte();
  built.source = in.byte();
  built.base = in.byte();
  built.delta = in.byte();
  built.word_offset = in.u16();
  built.immediate = static_cast<std::int32_t>(in.value({0, 0x7FFF, 0x8000, 0xFFFFF, 0xFFFF8000}));
  built.stray_bits = in.value({0, 0x00100000, 0xFFFFFFFF});

  const Word word = loomwire::encode(built);
  if (built.kind == InstructionKind::Data) {
    CHECK_EQ(word, built.word);
  } else {
    CHECK(loomwire::decode(word).kind == built.kind);
  }
  check_word(word);
  check_text(built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  do {
    if (in.byte() % 2 == 0) {
      check_word(in.u32());
    } else {
      check_built(in);
    }
  } while (!in.empty());
  return 0;
}
