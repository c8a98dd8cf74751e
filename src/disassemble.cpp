// Disassembly: every word is matched against the naming bits of each instruction layout, built
// from the same named fields and opcodes as the encoders, so decoding and the encoders cannot
// disagree about an opcode.
#include "loomwire/disassemble.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hex_text.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/timing.hpp"

namespace loomwire {
namespace {

using detail::hex_text;

// Disassembly - Layouts

// An instruction layout: its mnemonic, the bits its fields cover, the word its encoder gives with
// every operand zero, and the bits that name it. A word has this layout when its naming bits equal
// the pattern's. For a timed word the naming bits are those `word_kind` tests, and any other bit
// outside the fields that differs from the pattern is a stray bit; every other layout is named by
// all the bits outside its fields, so it has none.
struct Layout {
  InstructionKind kind;
  std::string_view mnemonic;
  Word fields;
  Word pattern;
  Word opcode;
  [[nodiscard]] constexpr bool matches(Word w) const noexcept {
    return ((w ^ pattern) & opcode) == 0;
  }
  // The bits that may differ from the pattern without changing the instruction or its fields.
  [[nodiscard]] constexpr Word loose() const noexcept { return ~(fields | opcode); }
};

constexpr Word mask_of(std::initializer_list<Field> fields) noexcept {
  Word mask = 0;
  for (const Field& f : fields) mask |= f.mask();
  return mask;
}

// A layout named by every bit outside its fields.
constexpr Layout exact(InstructionKind kind, std::string_view mnemonic, Word fields,
                       Word pattern) noexcept {
  return {kind, mnemonic, fields, pattern, ~fields};
}

constexpr Word SEND_OFF_FIELDS =
    mask_of({SEND_COUNT, SEND_OFF_COUNT_HIGH, SEND_OFF_BASE_WORD, SEND_DIRECTION});
constexpr Word MEMORY_FIELDS =
    mask_of({REGISTER, SECOND_REGISTER, THIRD_REGISTER, SHORT_IMMEDIATE});
constexpr Word LOGIC_FIELDS = mask_of({REGISTER, SECOND_REGISTER, SHORT_IMMEDIATE});

// The timed words in the order of `word_kind`, then the scalar words.
constexpr std::array LAYOUTS{
    Layout{InstructionKind::PlainDelay, "delay", DELAY_CYCLES.mask(), delay(0), DELAY_OPCODE_MASK},
    Layout{InstructionKind::PicDelay, "delay_pic", mask_of({PIC_ADVANCE, PIC_FLAG, PIC_ADDRESS}),
           delay_pic(0, 0, 0), DELAY_PIC_OPCODE_MASK},
    Layout{InstructionKind::XpicDelay, "delay_xpic",
           mask_of({XPIC_ADVANCE, XPIC_FLAG, XPIC_SELECTOR}), delay_xpic(0, 0, 0),
           DELAY_PIC_OPCODE_MASK},
    Layout{InstructionKind::SendContinuation, "send_off", SEND_OFF_FIELDS, send_off(0, 0, 0),
           LONG_OPCODE_MASK},
    Layout{InstructionKind::Send, "send", mask_of({SEND_COUNT, SEND_BASE_WORD, SEND_DIRECTION}),
           SEND_OPCODE, LONG_OPCODE_MASK},
    exact(InstructionKind::Sync, "sync", SYNC_IMMEDIATE.mask(), SYNC_0_INSTRUCTION),
    exact(InstructionKind::BranchRegister, "br", REGISTER.mask(), BR_OPCODE),
    exact(InstructionKind::SetImmediate, "setzi", mask_of({REGISTER, SETZI_IMMEDIATE}),
          SETZI_OPCODE),
    exact(InstructionKind::PutSpecial, "put", mask_of({REGISTER, SPECIAL_REGISTER}),
          PUT_SPECIAL_OPCODE),
    exact(InstructionKind::Call, "call", mask_of({REGISTER, CODE_WORD_ADDRESS}), CALL_OPCODE),
    exact(InstructionKind::BranchIfZero, "brz", mask_of({REGISTER, CODE_WORD_ADDRESS}), BRZ_OPCODE),
    exact(InstructionKind::Load32, "ld32", MEMORY_FIELDS, LD32_OPCODE),
    exact(InstructionKind::Store32, "st32", MEMORY_FIELDS, ST32_OPCODE),
    exact(InstructionKind::AddImmediate, "add", mask_of({REGISTER, SECOND_REGISTER, ADD_IMMEDIATE}),
          ADD_OPCODE),
    exact(InstructionKind::AndImmediate, "and", LOGIC_FIELDS, AND_OPCODE),
    exact(InstructionKind::ShiftLeftImmediate, "shl", LOGIC_FIELDS, SHL_OPCODE),
};

// No word has two layouts, so the order of the table does not matter; no field overlaps the
// naming bits or the fixed bits of its own pattern; and only the layouts of timed words have
// loose bits.
constexpr bool layouts_are_sound() noexcept {
  for (std::size_t i = 0; i < LAYOUTS.size(); ++i) {
    const Layout& a = LAYOUTS[i];
    if ((a.pattern & a.fields) != 0 || (a.opcode & a.fields) != 0) return false;
    if (word_kind(a.pattern) == WordKind::Other && a.opcode != ~a.fields) return false;
    for (std::size_t j = i + 1; j < LAYOUTS.size(); ++j) {
      const Layout& b = LAYOUTS[j];
      if (((a.pattern ^ b.pattern) & a.opcode & b.opcode) == 0) return false;
    }
  }
  return true;
}
static_assert(layouts_are_sound());

// The layout of `w`, or nothing for Data.
constexpr const Layout* layout_of(Word w) noexcept {
  for (const Layout& layout : LAYOUTS) {
    if (layout.matches(w)) return &layout;
  }
  return nullptr;
}

constexpr const Layout* layout_of(InstructionKind kind) noexcept {
  for (const Layout& layout : LAYOUTS) {
    if (layout.kind == kind) return &layout;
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
  const Layout* layout = layout_of(w);
  if (layout == nullptr) return d;

  d.stray_bits = (w ^ layout->pattern) & layout->loose();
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
    case InstructionKind::Store32:
      d.base = register_in(REGISTER, w);
      // The second register is the one loaded into (ld32) or stored (st32).
      (d.kind == InstructionKind::Load32 ? d.destination : d.source) =
          register_in(SECOND_REGISTER, w);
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

namespace {

// The word of `instruction` built from its kind and fields alone.
Word encode_fields(const DecodedInstruction& instruction) noexcept {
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

}  // namespace

Word encode(const DecodedInstruction& instruction) noexcept {
  const Layout* layout = layout_of(instruction.kind);
  if (layout == nullptr) return instruction.word;
  return encode_fields(instruction) ^ (instruction.stray_bits & layout->loose());
}

// Disassembly - Text

std::string_view mnemonic(InstructionKind kind) noexcept {
  const Layout* layout = layout_of(kind);
  return layout == nullptr ? ".word" : layout->mnemonic;
}

std::string_view kind_id(InstructionKind kind) noexcept {
  return name_in(enum_names(kind), kind, "data");
}

namespace {

// The selector of an XPIC delay as the text names it.
std::string selector_text(std::uint32_t selector, const TileNames* names) {
  if (names == nullptr) return "sel tile " + std::to_string(selector);
  if (selector == DATA_STAGE_SELECTOR) return "sel data";
  const std::optional<std::uint32_t> logical =
      names->logical_of ? names->logical_of(selector) : std::nullopt;
  if (!logical) return "sel physical tile " + std::to_string(selector);
  return "sel tile " + std::to_string(*logical) + " (physical " + std::to_string(selector) + ")";
}

// The text of `f` after the mnemonic, for an instruction of kind `kind`: f's own kind, or Data.
std::string operand_text(InstructionKind kind, const DecodedInstruction& f,
                         const TileNames* names) {
  const std::string flag = f.flag != 0 ? " flag" : "";
  std::string text;
  switch (kind) {
    case InstructionKind::PlainDelay:
      return text + quantity(f.cycles, "cycle");
    case InstructionKind::PicDelay:
      return text + quantity(f.cycles, "cycle") + " to " +
             hex_text(std::uint64_t{f.receive_word} * 4) + flag;
    case InstructionKind::XpicDelay:
      return text + quantity(f.cycles, "cycle") + " " + selector_text(f.selector, names) + flag;
    case InstructionKind::Send:
      return text + quantity(f.count, "word") + " dir " + std::to_string(f.direction) + " from " +
             hex_text(std::uint64_t{f.base_word} * 4);
    case InstructionKind::SendContinuation:
      text += quantity(f.count, "word") + " dir " + std::to_string(f.direction);
      if (f.base_word != 0) text += " from " + hex_text(std::uint64_t{f.base_word} * 4);
      return text;
    case InstructionKind::Sync:
      return text + std::to_string(f.immediate);
    case InstructionKind::BranchRegister:
      return text + reg(f.register_number);
    case InstructionKind::SetImmediate:
      return text + reg(f.register_number) + ", " +
             hex_text(static_cast<std::uint32_t>(f.immediate));
    case InstructionKind::PutSpecial:
      return text + "$" + hex_text(f.special) + ", " + reg(f.register_number);
    case InstructionKind::Call:
    case InstructionKind::BranchIfZero:
      return text + reg(f.register_number) + ", " + hex_text(f.target_address);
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
             hex_text(static_cast<std::uint32_t>(f.immediate));
    case InstructionKind::Data:
      return text + hex_text(f.word, 8);
  }
  return text + hex_text(f.word, 8);
}

}  // namespace

namespace {

std::string format_text(const DecodedInstruction& instruction, const TileNames* names) {
  // Every field is shown as the word holds it, so a hand-built instruction with wide fields
  // prints what `encode` writes rather than numbers no word can hold.
  // For every kind but Data, `f` has the kind of `instruction`; for Data it has its word.
  const DecodedInstruction f = decode(encode(instruction));
  std::string text(mnemonic(instruction.kind));
  text += ' ';
  text += operand_text(instruction.kind, f, names);
  if (instruction.kind != InstructionKind::Data && f.stray_bits != 0) {
    text += " ; stray bits " + hex_text(f.stray_bits, 8);
  }
  return text;
}

}  // namespace

std::string format(const DecodedInstruction& instruction) {
  return format_text(instruction, nullptr);
}

std::string format_named(const DecodedInstruction& instruction, const TileNames& names) {
  return format_text(instruction, &names);
}

std::string disassemble(Word word) { return format(decode(word)); }

std::string disassemble_named(Word word, const TileNames& names) {
  return format_named(decode(word), names);
}

std::string cycles_text(std::uint64_t start, std::uint32_t advance) {
  // Built by appending: GCC 12 warns (-Wrestrict, falsely) on `"@" + text`.
  std::string text = advance == 0 ? std::string("@") : std::to_string(start) + "..";
  text += std::to_string(start + advance);
  return text;
}

}  // namespace loomwire

// Disassembly - Program sets

namespace loomwire {
namespace {

// The column the cycle and address comments of a program set's word lines start at.
constexpr std::size_t COMMENT_COLUMN = 52;
constexpr std::string_view WORD_INDENT = "    ";

bool is_bare_word(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += "0123456789abcdef"[byte >> 4];
          out += "0123456789abcdef"[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

std::string word_or_quoted(std::string_view text) {
  return is_bare_word(text) ? std::string(text) : quoted(text);
}

std::string tile_text(const TileProgram& program) {
  const std::string physical = std::to_string(program.physical);
  if (!program.logical) return "physical tile " + physical;
  return "tile " + std::to_string(*program.logical) + " (physical " + physical + ")";
}

// One word line: the text, then the comment at COMMENT_COLUMN (one space past a longer text).
void append_word_line(std::string& out, const std::string& text, const std::string& comment) {
  std::string line(WORD_INDENT);
  line += text;
  line.append(line.size() < COMMENT_COLUMN ? COMMENT_COLUMN - line.size() : 1, ' ');
  out += line;
  out += "# ";
  out += comment;
  out += '\n';
}

}  // namespace

std::string format_program_set(const ProgramSet& set) {
  // XPIC selectors name the tiles the set labels, each physical tile by its first label: the
  // (physical, logical) pairs in program order, sorted stably by physical tile.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;
  for (const TileProgram& program : set.programs) {
    if (program.logical) labels.emplace_back(program.physical, *program.logical);
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const TileNames names{[&labels](std::uint32_t physical) -> std::optional<std::uint32_t> {
    const auto found =
        std::lower_bound(labels.begin(), labels.end(), physical,
                         [](const auto& label, std::uint32_t tile) { return label.first < tile; });
    if (found == labels.end() || found->first != physical) return std::nullopt;
    return found->second;
  }};
  std::string out;
  // A set with nothing to head it is still a set, not an empty list of words.
  if (set.title.empty() && !set.horizon && set.programs.empty() && set.stored.empty())
    return ".set\n";
  if (!set.title.empty()) out += ".title " + quoted(set.title) + '\n';
  if (set.horizon) out += ".horizon " + std::to_string(*set.horizon) + '\n';
  for (const TileProgram& program : set.programs) {
    if (!out.empty()) out += '\n';
    out += ".program " + tile_text(program);
    if (!program.role.empty()) out += " role " + word_or_quoted(program.role);
    if (!program.description.empty()) out += " description " + quoted(program.description);
    out += '\n';
    for_each_timed_word(
        program.words, [&](std::size_t, Word word, std::uint64_t start, std::uint32_t advance) {
          append_word_line(out, disassemble_named(word, names), cycles_text(start, advance));
        });
  }
  for (const StoredWords& stored : set.stored) {
    if (!out.empty()) out += '\n';
    out += ".stored physical tile " + std::to_string(stored.physical) + " at " +
           hex_text(stored.address);
    if (!stored.what.empty()) out += " what " + word_or_quoted(stored.what);
    out += '\n';
    std::uint64_t address = stored.address;
    for (const Word word : stored.words) {
      append_word_line(out, ".word " + hex_text(word, 8), hex_text(address));
      address += 4;
    }
  }
  return out;
}

}  // namespace loomwire
