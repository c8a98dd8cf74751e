// Disassembly: every word is matched against the fixed bits of each instruction layout, taken
// from the encoders themselves, so decoding and the encoders cannot disagree about an opcode.
#include "loomwire/disassemble.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace loomwire {
namespace {

// Disassembly - Layouts

// An instruction layout: the bits its fields cover, and the word its encoder gives with every
// operand zero. A word has this layout when all bits outside the fields equal the pattern's.
struct Layout {
  InstructionKind kind;
  Word fields;
  Word pattern;
  [[nodiscard]] constexpr bool matches(Word w) const noexcept { return (w & ~fields) == pattern; }
};

constexpr Word mask_of(std::initializer_list<Field> fields) noexcept {
  Word mask = 0;
  for (const Field& f : fields) mask |= f.mask();
  return mask;
}

// Exchange words, in the order of `word_kind`, then the scalar words.
constexpr std::array LAYOUTS{
    Layout{InstructionKind::PlainDelay, DELAY_CYCLES.mask(), delay(0)},
    Layout{InstructionKind::PicDelay, mask_of({PIC_ADVANCE, PIC_FLAG, PIC_ADDRESS}),
           delay_pic(0, 0, 0)},
    Layout{InstructionKind::XpicDelay, mask_of({XPIC_ADVANCE, XPIC_FLAG, XPIC_SELECTOR}),
           delay_xpic(0, 0, 0)},
    Layout{InstructionKind::SendContinuation,
           mask_of({SEND_COUNT, SEND_OFF_COUNT_HIGH, SEND_OFF_BASE_WORD, SEND_DIRECTION}),
           send_off(0, 0, 0)},
    Layout{InstructionKind::Send, mask_of({SEND_COUNT, SEND_BASE_WORD, SEND_DIRECTION}),
           *encode_send(0, 0, 0)},
    Layout{InstructionKind::Sync, SYNC_IMMEDIATE.mask(), SYNC_0_INSTRUCTION},
    Layout{InstructionKind::BranchRegister, REGISTER.mask(), br_m(0)},
    Layout{InstructionKind::SetImmediate, mask_of({REGISTER, SETZI_IMMEDIATE}), setzi_m(0, 0)},
    Layout{InstructionKind::PutSpecial, mask_of({REGISTER, SPECIAL_REGISTER}),
           *encode_put_special_m(0, 0)},
    Layout{InstructionKind::Call, mask_of({REGISTER, CODE_WORD_ADDRESS}),
           *encode_call_m_immediate(0, 0)},
    Layout{InstructionKind::BranchIfZero, mask_of({REGISTER, CODE_WORD_ADDRESS}),
           *encode_brz_m_immediate(0, 0)},
    Layout{InstructionKind::Load32,
           mask_of({REGISTER, SECOND_REGISTER, THIRD_REGISTER, SHORT_IMMEDIATE}),
           *encode_ld32_m_immediate(0, 0, 0, 0)},
    Layout{InstructionKind::Store32,
           mask_of({REGISTER, SECOND_REGISTER, THIRD_REGISTER, SHORT_IMMEDIATE}),
           *encode_st32_m_immediate(0, 0, 0, 0)},
    Layout{InstructionKind::AddImmediate, mask_of({REGISTER, SECOND_REGISTER, ADD_IMMEDIATE}),
           *encode_add_m_immediate(0, 0, 0)},
    Layout{InstructionKind::AndImmediate, mask_of({REGISTER, SECOND_REGISTER, SHORT_IMMEDIATE}),
           *encode_and_m_immediate(0, 0, 0)},
    Layout{InstructionKind::ShiftLeftImmediate,
           mask_of({REGISTER, SECOND_REGISTER, SHORT_IMMEDIATE}), *encode_shl_m_immediate(0, 0, 0)},
};

// No word has two layouts, so the order of the scalar layouts does not matter, and no field
// overlaps the fixed bits of its own pattern.
constexpr bool layouts_are_disjoint() noexcept {
  for (std::size_t i = 0; i < LAYOUTS.size(); ++i) {
    if ((LAYOUTS[i].pattern & LAYOUTS[i].fields) != 0) return false;
    for (std::size_t j = i + 1; j < LAYOUTS.size(); ++j) {
      const Word fixed_in_both = ~LAYOUTS[i].fields & ~LAYOUTS[j].fields;
      if (((LAYOUTS[i].pattern ^ LAYOUTS[j].pattern) & fixed_in_both) == 0) return false;
    }
  }
  return true;
}
static_assert(layouts_are_disjoint());

constexpr const Layout& layout_of(InstructionKind kind) noexcept {
  for (const Layout& layout : LAYOUTS) {
    if (layout.kind == kind) return layout;
  }
  return LAYOUTS.front();  // unreachable: every kind but Data has a layout
}

constexpr std::size_t FIRST_SCALAR_LAYOUT = 5;
static_assert(LAYOUTS[FIRST_SCALAR_LAYOUT].kind == InstructionKind::Sync);

// The layout `word_kind` names for an exchange word, or nothing for any other word.
constexpr const Layout* exchange_layout(Word w) noexcept {
  switch (word_kind(w)) {
    case WordKind::PlainDelay:
      return &layout_of(InstructionKind::PlainDelay);
    case WordKind::PicDelay:
      return &layout_of(InstructionKind::PicDelay);
    case WordKind::XpicDelay:
      return &layout_of(InstructionKind::XpicDelay);
    case WordKind::SendContinuation:
      return &layout_of(InstructionKind::SendContinuation);
    case WordKind::Send:
      return &layout_of(InstructionKind::Send);
    case WordKind::Other:
      return nullptr;
  }
  return nullptr;
}

// Disassembly - Field helpers

// `value` cut to the width of `field`, as the raw encoders mask their operands.
constexpr std::uint32_t narrow(Field field, std::uint32_t value) noexcept {
  return value & field.max();
}
constexpr std::uint8_t register_in(Field field, Word w) noexcept {
  return static_cast<std::uint8_t>(field.get(w));
}
// A register operand narrowed to the four bits of a register field.
constexpr std::uint8_t register_operand(std::uint8_t r) noexcept {
  return static_cast<std::uint8_t>(narrow(REGISTER, r));
}
constexpr std::uint16_t short_immediate(std::uint32_t v) noexcept {
  return static_cast<std::uint16_t>(narrow(SHORT_IMMEDIATE, v));
}
// A code byte address narrowed to a multiple of 4 that fits the word-address field.
constexpr std::uint32_t code_address(std::uint32_t byte_address) noexcept {
  return narrow(CODE_WORD_ADDRESS, byte_address >> 2) << 2;
}

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// `value` in lowercase hex with 0x, at least `digits` digits.
std::string hex(std::uint32_t value, int digits = 1) {
  std::string text;
  do {
    text.insert(text.begin(), HEX_DIGITS[value & 0xF]);
    value >>= 4;
    --digits;
  } while (value != 0 || digits > 0);
  return "0x" + text;
}

std::string reg(std::uint8_t r) { return "$m" + std::to_string(unsigned{r}); }

std::string quantity(std::uint32_t n, std::string_view unit) {
  std::string text = std::to_string(n) + " ";
  text += unit;
  if (n != 1) text += "s";
  return text;
}

}  // namespace

// Disassembly - Decoding

DecodedInstruction decode(Word w) noexcept {
  DecodedInstruction d{.kind = InstructionKind::Data, .word = w};
  const Layout* layout = exchange_layout(w);
  if (layout == nullptr) {
    for (std::size_t i = FIRST_SCALAR_LAYOUT; i < LAYOUTS.size(); ++i) {
      if (LAYOUTS[i].matches(w)) {
        layout = &LAYOUTS[i];
        break;
      }
    }
  }
  if (layout == nullptr || !layout->matches(w)) return d;

  d.kind = layout->kind;
  switch (d.kind) {
    case InstructionKind::PlainDelay:
      d.cycles = DELAY_CYCLES.get(w) + 1;
      break;
    case InstructionKind::PicDelay:
      d.cycles = PIC_ADVANCE.get(w) + 1;
      d.flag = PIC_FLAG.get(w);
      d.receive_word = PIC_ADDRESS.get(w);
      break;
    case InstructionKind::XpicDelay:
      d.cycles = XPIC_ADVANCE.get(w) + 1;
      d.flag = XPIC_FLAG.get(w);
      d.selector = XPIC_SELECTOR.get(w);
      break;
    case InstructionKind::Send:
      d.count = SEND_COUNT.get(w) + 1;
      d.direction = SEND_DIRECTION.get(w);
      d.base_word = SEND_BASE_WORD.get(w);
      break;
    case InstructionKind::SendContinuation:
      d.count = ((SEND_OFF_COUNT_HIGH.get(w) << SEND_COUNT.width) | SEND_COUNT.get(w)) + 1;
      d.direction = SEND_DIRECTION.get(w);
      d.base_word = SEND_OFF_BASE_WORD.get(w);
      break;
    case InstructionKind::Sync:
      d.immediate = static_cast<std::int32_t>(SYNC_IMMEDIATE.get(w));
      break;
    case InstructionKind::BranchRegister:
      d.register_number = register_in(REGISTER, w);
      break;
    case InstructionKind::SetImmediate:
      d.register_number = register_in(REGISTER, w);
      d.immediate = static_cast<std::int32_t>(SETZI_IMMEDIATE.get(w));
      break;
    case InstructionKind::PutSpecial:
      d.register_number = register_in(REGISTER, w);
      d.special = static_cast<std::uint8_t>(SPECIAL_REGISTER.get(w));
      break;
    case InstructionKind::Call:
    case InstructionKind::BranchIfZero:
      d.register_number = register_in(REGISTER, w);
      d.target_address = CODE_WORD_ADDRESS.get(w) << 2;
      break;
    case InstructionKind::Load32:
      d.base = register_in(REGISTER, w);
      d.destination = register_in(SECOND_REGISTER, w);
      d.delta = register_in(THIRD_REGISTER, w);
      d.word_offset = short_immediate(w);
      break;
    case InstructionKind::Store32:
      d.base = register_in(REGISTER, w);
      d.source = register_in(SECOND_REGISTER, w);
      d.delta = register_in(THIRD_REGISTER, w);
      d.word_offset = short_immediate(w);
      break;
    case InstructionKind::AddImmediate:
      d.source = register_in(REGISTER, w);
      d.destination = register_in(SECOND_REGISTER, w);
      d.immediate = static_cast<std::int16_t>(ADD_IMMEDIATE.get(w));
      break;
    case InstructionKind::AndImmediate:
    case InstructionKind::ShiftLeftImmediate:
      d.source = register_in(REGISTER, w);
      d.destination = register_in(SECOND_REGISTER, w);
      d.immediate = short_immediate(w);
      break;
    case InstructionKind::Data:
      break;
  }
  return d;
}

// Disassembly - Encoding

Word encode(const DecodedInstruction& instruction) noexcept {
  // The checked encoders below get operands narrowed to their fields, so they cannot fail; the
  // fallback only keeps every path defined.
  const Word fallback = instruction.word;
  const auto immediate = static_cast<std::uint32_t>(instruction.immediate);
  switch (instruction.kind) {
    case InstructionKind::PlainDelay:
      return delay(instruction.cycles - 1);
    case InstructionKind::PicDelay:
      return delay_pic(instruction.cycles - 1, instruction.flag, instruction.receive_word);
    case InstructionKind::XpicDelay:
      return delay_xpic(instruction.cycles - 1, instruction.flag, instruction.selector);
    case InstructionKind::Send:
      return encode_send(narrow(SEND_COUNT, instruction.count - 1),
                         narrow(SEND_DIRECTION, instruction.direction),
                         narrow(SEND_BASE_WORD, instruction.base_word))
          .value_or(fallback);
    case InstructionKind::SendContinuation:
      return send_off(instruction.count - 1, instruction.direction, instruction.base_word);
    case InstructionKind::Sync:
      return SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(immediate);
    case InstructionKind::BranchRegister:
      return br_m(register_operand(instruction.register_number));
    case InstructionKind::SetImmediate:
      return setzi_m(register_operand(instruction.register_number),
                     narrow(SETZI_IMMEDIATE, immediate));
    case InstructionKind::PutSpecial:
      return encode_put_special_m(instruction.special,
                                  register_operand(instruction.register_number))
          .value_or(fallback);
    case InstructionKind::Call:
      return encode_call_m_immediate(register_operand(instruction.register_number),
                                     code_address(instruction.target_address))
          .value_or(fallback);
    case InstructionKind::BranchIfZero:
      return encode_brz_m_immediate(register_operand(instruction.register_number),
                                    code_address(instruction.target_address))
          .value_or(fallback);
    case InstructionKind::Load32:
      return encode_ld32_m_immediate(
                 register_operand(instruction.destination), register_operand(instruction.base),
                 register_operand(instruction.delta), short_immediate(instruction.word_offset))
          .value_or(fallback);
    case InstructionKind::Store32:
      return encode_st32_m_immediate(
                 register_operand(instruction.source), register_operand(instruction.base),
                 register_operand(instruction.delta), short_immediate(instruction.word_offset))
          .value_or(fallback);
    case InstructionKind::AddImmediate:
      return encode_add_m_immediate(register_operand(instruction.destination),
                                    register_operand(instruction.source),
                                    static_cast<std::int16_t>(narrow(ADD_IMMEDIATE, immediate)))
          .value_or(fallback);
    case InstructionKind::AndImmediate:
      return encode_and_m_immediate(register_operand(instruction.destination),
                                    register_operand(instruction.source),
                                    short_immediate(immediate))
          .value_or(fallback);
    case InstructionKind::ShiftLeftImmediate:
      return encode_shl_m_immediate(register_operand(instruction.destination),
                                    register_operand(instruction.source),
                                    short_immediate(immediate))
          .value_or(fallback);
    case InstructionKind::Data:
      return instruction.word;
  }
  return instruction.word;
}

// Disassembly - Text

std::string_view mnemonic(InstructionKind kind) noexcept {
  switch (kind) {
    case InstructionKind::PlainDelay:
      return "delay";
    case InstructionKind::PicDelay:
      return "delay_pic";
    case InstructionKind::XpicDelay:
      return "delay_xpic";
    case InstructionKind::Send:
      return "send";
    case InstructionKind::SendContinuation:
      return "send_off";
    case InstructionKind::Sync:
      return "sync";
    case InstructionKind::BranchRegister:
      return "br";
    case InstructionKind::SetImmediate:
      return "setzi";
    case InstructionKind::PutSpecial:
      return "put";
    case InstructionKind::Call:
      return "call";
    case InstructionKind::BranchIfZero:
      return "brz";
    case InstructionKind::Load32:
      return "ld32";
    case InstructionKind::Store32:
      return "st32";
    case InstructionKind::AddImmediate:
      return "add";
    case InstructionKind::AndImmediate:
      return "and";
    case InstructionKind::ShiftLeftImmediate:
      return "shl";
    case InstructionKind::Data:
      return ".word";
  }
  return ".word";
}

std::string format(const DecodedInstruction& instruction) {
  std::string text(mnemonic(instruction.kind));
  text += ' ';
  // Every field is shown as the word holds it, so a hand-built instruction with wide fields
  // prints what `encode` writes rather than numbers no word can hold.
  // For every kind but Data, `f` has the kind of `instruction`; for Data it has its word.
  const DecodedInstruction f = decode(encode(instruction));
  const std::string flag = f.flag != 0 ? " flag" : "";
  switch (instruction.kind) {
    case InstructionKind::PlainDelay:
      return text + quantity(f.cycles, "cycle");
    case InstructionKind::PicDelay:
      return text + quantity(f.cycles, "cycle") + " to " + hex(f.receive_word * 4) + flag;
    case InstructionKind::XpicDelay:
      return text + quantity(f.cycles, "cycle") + " sel tile " + std::to_string(f.selector) + flag;
    case InstructionKind::Send:
      return text + quantity(f.count, "word") + " dir " + std::to_string(f.direction) + " from " +
             hex(f.base_word * 4);
    case InstructionKind::SendContinuation:
      text += quantity(f.count, "word") + " dir " + std::to_string(f.direction);
      if (f.base_word != 0) text += " from " + hex(f.base_word * 4);
      return text;
    case InstructionKind::Sync:
      return text + std::to_string(f.immediate);
    case InstructionKind::BranchRegister:
      return text + reg(f.register_number);
    case InstructionKind::SetImmediate:
      return text + reg(f.register_number) + ", " + hex(static_cast<std::uint32_t>(f.immediate));
    case InstructionKind::PutSpecial:
      return text + "$" + hex(f.special) + ", " + reg(f.register_number);
    case InstructionKind::Call:
    case InstructionKind::BranchIfZero:
      return text + reg(f.register_number) + ", " + hex(f.target_address);
    case InstructionKind::Load32:
      return text + reg(f.destination) + ", " + reg(f.base) + ", " + reg(f.delta) + ", " +
             std::to_string(f.word_offset);
    case InstructionKind::Store32:
      return text + reg(f.source) + ", " + reg(f.base) + ", " + reg(f.delta) + ", " +
             std::to_string(f.word_offset);
    case InstructionKind::AddImmediate:
      return text + reg(f.destination) + ", " + reg(f.source) + ", " + std::to_string(f.immediate);
    case InstructionKind::AndImmediate:
    case InstructionKind::ShiftLeftImmediate:
      return text + reg(f.destination) + ", " + reg(f.source) + ", " +
             hex(static_cast<std::uint32_t>(f.immediate));
    case InstructionKind::Data:
      return text + hex(f.word, 8);
  }
  return text + hex(f.word, 8);
}

std::string disassemble(Word word) { return format(decode(word)); }

}  // namespace loomwire
