// Disassembly: a structured decode of any 32-bit word into its kind and fields, re-encoding, and
// one readable text syntax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "loomwire/encoding.hpp"

namespace loomwire {

// Disassembly - Scalar word fields
// Bits 31..24 hold the opcode byte and bits 23..20 the first register (`REGISTER`); the rest of
// a scalar word is laid out per instruction by these fields.

inline constexpr Field SECOND_REGISTER{.shift = 16, .width = 4};    // ld32/st32/add/and/shl
inline constexpr Field THIRD_REGISTER{.shift = 12, .width = 4};     // ld32/st32 delta
inline constexpr Field SCALAR_SUB_OPCODE{.shift = 12, .width = 4};  // and 0x0, shift-left 0xA
inline constexpr Field SHORT_IMMEDIATE{.shift = 0, .width = 12};    // word offset, and/shl operand
inline constexpr Field ADD_IMMEDIATE{.shift = 0, .width = 16};      // two's complement
inline constexpr Field CODE_WORD_ADDRESS{.shift = 0, .width = 19};  // call/brz: byte address / 4
inline constexpr Field SPECIAL_REGISTER{.shift = 0, .width = 8};    // put special destination
// The sync words are SYNC_0_INSTRUCTION with a small immediate in the low byte.
inline constexpr Field SYNC_IMMEDIATE{.shift = 0, .width = 8};

static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(3)) == SYNC_3_INSTRUCTION);
static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(7)) == SYNC_ALL_INSTRUCTION);
static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(15)) == SYNC_HOST_INSTRUCTION);

// Disassembly - Decoded words

enum class InstructionKind : std::uint8_t {
  PlainDelay,
  PicDelay,
  XpicDelay,
  Send,
  SendContinuation,
  Sync,
  BranchRegister,  // br through a register
  SetImmediate,    // setzi
  PutSpecial,      // put a register into a special register
  Call,
  BranchIfZero,
  Load32,
  Store32,
  AddImmediate,
  AndImmediate,
  ShiftLeftImmediate,
  Data,  // any word that is not exactly one of the above
};

// A word split into its kind and fields. Only the fields of `kind` are set; every other field is
// zero, so two decodes of one word compare equal and decodes of different words never do.
struct DecodedInstruction {
  InstructionKind kind = InstructionKind::Data;
  Word word = 0;  // the decoded word; `encode` gives it back unchanged for Data

  std::uint32_t cycles = 0;        // delays: the event advance, 1..524288 / 128 / 4096
  std::uint32_t flag = 0;          // PIC and XPIC delays: the single flag bit
  std::uint32_t receive_word = 0;  // PIC delay: receive buffer word address (byte address / 4)
  std::uint32_t selector = 0;      // XPIC delay: physical tile selector
  std::uint32_t count = 0;         // send 1..64, continuation 1..4096: words sent
  std::uint32_t direction = 0;     // sends: route selector 0..7
  std::uint32_t base_word = 0;     // sends: word address of the first word sent

  std::uint8_t register_number = 0;  // br, setzi, put special, call (return register), brz
  std::uint8_t special = 0;          // put special: the special register written
  std::uint32_t target_address = 0;  // call, brz: code byte address, a multiple of 4
  std::uint8_t destination = 0;      // ld32, add, and, shl
  std::uint8_t source = 0;           // st32 (the stored register), add, and, shl
  std::uint8_t base = 0;             // ld32, st32
  std::uint8_t delta = 0;            // ld32, st32
  std::uint16_t word_offset = 0;     // ld32, st32
  // sync: its number; setzi: 0..0xFFFFF; add: -32768..32767; and, shl: 0..0xFFF.
  std::int32_t immediate = 0;

  friend constexpr bool operator==(const DecodedInstruction&, const DecodedInstruction&) = default;
};

// Disassembly - Decoding, encoding and text

// The kind and fields of `word`. Exchange words are classified in the order of `word_kind`,
// scalar words by their exact layouts; a word is an instruction only when every bit outside its
// fields is as its encoder writes it (a send continuation with bit 20 set is Data). Never fails.
[[nodiscard]] DecodedInstruction decode(Word word) noexcept;

// The word `instruction` describes, built with the library's encoders. Fields wider than their
// place in the word are masked to it (a count or cycles of 0 wraps to the largest value), so the
// result is always a word of the same kind; Data gives back `instruction.word`. For every word w,
// encode(decode(w)) == w.
[[nodiscard]] Word encode(const DecodedInstruction& instruction) noexcept;

// The mnemonic that starts the text of `kind` ("delay", "send_off", "br", ".word", ...).
[[nodiscard]] std::string_view mnemonic(InstructionKind kind) noexcept;

// One line of assembly text for `instruction`, e.g. "delay_pic 52 cycles to 0x50000",
// "send 3 words dir 1 from 0x52040", "ld32 $m8, $m11, $m15, 1" or ".word 0x12345678". Addresses
// are byte addresses in lowercase hex; cycles, counts, registers and offsets are decimal.
[[nodiscard]] std::string format(const DecodedInstruction& instruction);

// format(decode(word)).
[[nodiscard]] std::string disassemble(Word word);

}  // namespace loomwire
