// Disassembly: a structured decode of any 32-bit word into its kind and fields, re-encoding, and
// one readable text syntax.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire {

// Disassembly - Decoded words

// X(enumerator, the snake_case identifier of JSON forms). BranchRegister is br through a register,
// SetImmediate setzi, PutSpecial a put of a register into a special register; Data is any word
// that is not exactly one of the others, and stays last.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_INSTRUCTION_KINDS(X)           \
  X(PlainDelay, "plain_delay")                  \
  X(PicDelay, "pic_delay")                      \
  X(XpicDelay, "xpic_delay")                    \
  X(Send, "send")                               \
  X(SendContinuation, "send_continuation")      \
  X(Sync, "sync")                               \
  X(BranchRegister, "branch_register")          \
  X(SetImmediate, "set_immediate")              \
  X(PutSpecial, "put_special")                  \
  X(Call, "call")                               \
  X(BranchIfZero, "branch_if_zero")             \
  X(Load32, "load32")                           \
  X(Store32, "store32")                         \
  X(AddImmediate, "add_immediate")              \
  X(AndImmediate, "and_immediate")              \
  X(ShiftLeftImmediate, "shift_left_immediate") \
  X(Data, "data")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class InstructionKind : std::uint8_t {
#define LOOMWIRE_INSTRUCTION_KIND_ENUMERATOR(value, text) value,
  LOOMWIRE_INSTRUCTION_KINDS(LOOMWIRE_INSTRUCTION_KIND_ENUMERATOR)
#undef LOOMWIRE_INSTRUCTION_KIND_ENUMERATOR
};

inline constexpr std::array INSTRUCTION_KIND_NAMES{
#define LOOMWIRE_INSTRUCTION_KIND_NAME(value, text) \
  EnumName<InstructionKind>{InstructionKind::value, text, #value},
    LOOMWIRE_INSTRUCTION_KINDS(LOOMWIRE_INSTRUCTION_KIND_NAME)
#undef LOOMWIRE_INSTRUCTION_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<InstructionKind>> enum_names(
    InstructionKind /*kind*/) noexcept {
  return INSTRUCTION_KIND_NAMES;
}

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
  // Timed words: the bits outside the instruction's fields and opcode that differ from what its
  // encoder writes (only bit 20 of a send continuation can), so `encode` gives the word back.
  Word stray_bits = 0;

  friend constexpr bool operator==(const DecodedInstruction&, const DecodedInstruction&) = default;
};

// Disassembly - Decoding, encoding and text

// The kind and fields of `word`. Every word `word_kind` names (the words `instruction_advance`
// times) decodes as that instruction, any bits beside its fields in `stray_bits`; any other word
// is a scalar instruction only when every bit outside its fields is as its encoder writes it, and
// Data otherwise. Never fails.
[[nodiscard]] DecodedInstruction decode(Word word) noexcept;

// The word `instruction` describes, built with the library's encoders, its stray bits flipped
// in. Fields wider than their place in the word are masked to it (a count or cycles of 0 wraps to
// the largest value), as are stray bits to the bits no field or opcode covers, so the result is
// always a word of the same kind; Data gives back `instruction.word`. For every word w,
// encode(decode(w)) == w.
[[nodiscard]] Word encode(const DecodedInstruction& instruction) noexcept;

// The mnemonic that starts the text of `kind` ("delay", "send_off", "br", ".word", ...).
[[nodiscard]] std::string_view mnemonic(InstructionKind kind) noexcept;

// The snake_case identifier of `kind` in JSON forms ("plain_delay", "send_continuation",
// "load32", "data", ...).
[[nodiscard]] std::string_view kind_id(InstructionKind kind) noexcept;

// One line of assembly text for `instruction`, e.g. "delay_pic 52 cycles to 0x50000",
// "send 3 words dir 1 from 0x52040", "ld32 $m8, $m11, $m15, 1" or ".word 0x12345678". Addresses
// are byte addresses in lowercase hex; cycles, counts, registers and offsets are decimal. A word
// with stray bits ends in " ; stray bits 0x00100000" (eight hex digits).
[[nodiscard]] std::string format(const DecodedInstruction& instruction);

// format(decode(word)).
[[nodiscard]] std::string disassemble(Word word);

// The cycles column of a listing: "12..16" for a word that runs from cycle 12 to 16, "@12" for
// one that takes no time at cycle 12.
[[nodiscard]] std::string cycles_text(std::uint64_t start, std::uint32_t advance);

// Disassembly - Tile names

// What the caller knows about the tiles an XPIC delay can select. Without it the text prints the
// selector as the word holds it (`sel tile 963`), a physical identifier.
struct TileNames {
  // The logical tile of physical tile `physical`, or nothing when the caller does not label it.
  // May be empty: no tile is labelled then.
  std::function<std::optional<std::uint32_t>(std::uint32_t physical)> logical_of;
};

// format(instruction) with the XPIC selector named for people: `sel data` for the data-stage
// selector 1600 (it selects no tile), `sel tile 0 (physical 0)` for a tile `names` labels, and
// `sel physical tile 963` for any other. Every other kind prints as format does.
[[nodiscard]] std::string format_named(const DecodedInstruction& instruction,
                                       const TileNames& names);

// format_named(decode(word), names).
[[nodiscard]] std::string disassemble_named(Word word, const TileNames& names);

// Disassembly - Program sets

// The text form of a whole program set, which assemble_program_set reads back to `set` itself:
//   .title "Point-to-point exchange"                  only when the title is not empty
//   .horizon 171                                      only when the set states one
//   .program tile 0 (physical 0) role sender          a heading per program, in order; a tile
//   .program physical tile 4 role xreq description "exchange request"   with no logical number
//       delay 135 cycles                  # 0..135    one word per line, indented, as
//       send 3 words dir 1 from 0x52040   # 135..138  format_named prints it with the tiles the
//       br $m10                           # @171      set labels; the comment gives its cycles
//   .stored physical tile 260 at 0x50170 what "packet words"   a heading per stored block
//       .word 0x00001234                  # 0x50170   one word per line; the comment its address
// `role` and `what` print as a bare word when they are letters, digits, '_', '-' and '.', else
// quoted; descriptions are always quoted. Quoted text escapes '"', '\' and control bytes
// (`\n`, `\t`, `\r`, `\x1f`) and leaves every other byte as it is. Empty role, description
// and what are left out. A set with none of these (no title, horizon, program or stored block)
// is the one line `.set`, so it still reads back as a set. Never fails.
[[nodiscard]] std::string format_program_set(const ProgramSet& set);

}  // namespace loomwire
