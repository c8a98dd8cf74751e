// Instruction words: every field and opcode by name, the exchange words with their event advance,
// the untimed words that rows and host programs use, and the checked scalar encoders. Every
// encoder is a pure constexpr function.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "loomwire/error.hpp"

namespace loomwire {

using Word = std::uint32_t;

// Encoding - Bit fields

// A field of a word, named once by shift and width (1..31 bits).
struct Field {
  unsigned shift, width;
  constexpr Word max() const noexcept { return (Word{1} << width) - 1; }
  constexpr Word mask() const noexcept { return max() << shift; }
  constexpr bool fits(std::uint32_t v) const noexcept { return v <= max(); }
  // Whether `v` fits as a two's complement number of `width` bits.
  constexpr bool fits_signed(std::int32_t v) const noexcept {
    const auto half = static_cast<std::int32_t>(Word{1} << (width - 1));
    return v >= -half && v < half;
  }
  constexpr Word place(std::uint32_t v) const noexcept { return (v & max()) << shift; }
  constexpr Word get(Word w) const noexcept { return (w >> shift) & max(); }
  constexpr Word set(Word w, std::uint32_t v) const noexcept { return (w & ~mask()) | place(v); }
};

inline constexpr Field DELAY_CYCLES{.shift = 0, .width = 19};  // advance - 1
inline constexpr Field PIC_ADDRESS{.shift = 0, .width = 18};   // receive buffer word address
inline constexpr Field PIC_FLAG{.shift = 18, .width = 1};
inline constexpr Field PIC_ADVANCE{.shift = 19, .width = 7};    // advance - 1
inline constexpr Field XPIC_SELECTOR{.shift = 0, .width = 13};  // physical tile selector
inline constexpr Field XPIC_FLAG{.shift = 13, .width = 1};
inline constexpr Field XPIC_ADVANCE{.shift = 14, .width = 12};   // advance - 1
inline constexpr Field SEND_DIRECTION{.shift = 0, .width = 3};   // route selector
inline constexpr Field SEND_BASE_WORD{.shift = 3, .width = 18};  // source word address
inline constexpr Field SEND_COUNT{.shift = 21, .width = 6};      // words - 1 (low six bits)
inline constexpr Field SEND_OFF_BASE_WORD{.shift = 3, .width = 11};
inline constexpr Field SEND_OFF_COUNT_HIGH{.shift = 14, .width = 6};  // bits 6..11 of words - 1

// Bits 31..24 of a scalar word hold its opcode byte and bits 23..20 its first register; the rest
// is laid out per instruction by these fields.
inline constexpr Field REGISTER{.shift = 20, .width = 4};           // first register of a word
inline constexpr Field SECOND_REGISTER{.shift = 16, .width = 4};    // ld32/st32/add/and/shl
inline constexpr Field THIRD_REGISTER{.shift = 12, .width = 4};     // ld32/st32 delta
inline constexpr Field SCALAR_SUB_OPCODE{.shift = 12, .width = 4};  // and 0x0, shift-left 0xA
inline constexpr Field SHORT_IMMEDIATE{.shift = 0, .width = 12};    // word offset, and/shl operand
inline constexpr Field ADD_IMMEDIATE{.shift = 0, .width = 16};      // two's complement
inline constexpr Field SETZI_IMMEDIATE{.shift = 0, .width = 20};
inline constexpr Field CODE_WORD_ADDRESS{.shift = 0, .width = 19};  // call/brz: byte address / 4
inline constexpr Field SPECIAL_REGISTER{.shift = 0, .width = 8};    // put special destination
inline constexpr Field SYNC_IMMEDIATE{.shift = 0, .width = 8};      // the sync number

// Encoding - Opcodes and fixed words

inline constexpr Word LONG_OPCODE_MASK = 0xF8000000;  // the five opcode bits of sends
inline constexpr Word SEND_OPCODE = 0x78000000;
inline constexpr Word SEND_OFF_OPCODE = 0x70000000;
inline constexpr Word DELAY_OPCODE = 0x40A00000;
inline constexpr Word DELAY_OPCODE_MASK = 0xFFF80000;
inline constexpr Word DELAY_PIC_OPCODE = 0x60000000;
inline constexpr Word DELAY_XPIC_OPCODE = 0x64000000;
inline constexpr Word DELAY_PIC_OPCODE_MASK = 0xFC000000;  // the six opcode bits of PIC/XPIC delays

// Scalar words: each opcode is the word its encoder gives with every operand 0.
inline constexpr Word BR_OPCODE = 0x43000000;
inline constexpr Word SETZI_OPCODE = 0x19000000;
inline constexpr Word PUT_SPECIAL_OPCODE = 0x43008000;
inline constexpr Word CALL_OPCODE = 0x18000000;
inline constexpr Word BRZ_OPCODE = 0x13000000;
inline constexpr Word LD32_OPCODE = 0x01000000;
inline constexpr Word ST32_OPCODE = 0x4F000000;
inline constexpr Word ADD_OPCODE = 0x22000000;
inline constexpr Word AND_OPCODE = 0x42000000;  // sub-opcode 0x0
inline constexpr Word SHL_OPCODE = 0x4200A000;  // the and opcode byte with sub-opcode 0xA

inline constexpr Word RETURN_INSTRUCTION = 0x43A00000;  // br_m(10): ends every row and program
inline constexpr Word SYNC_3_INSTRUCTION = 0x41800003;  // opens every exchange row
inline constexpr Word SYNC_0_INSTRUCTION = 0x41800000;
inline constexpr Word SYNC_ALL_INSTRUCTION = 0x41800007;
inline constexpr Word SYNC_HOST_INSTRUCTION = 0x4180000F;

// Send route selectors: 1 and 2 follow the sign of the route displacement; 3 reaches several
// receivers (multicast, host).
inline constexpr std::uint32_t DIRECTION_POSITIVE = 1;
inline constexpr std::uint32_t DIRECTION_NEGATIVE = 2;
inline constexpr std::uint32_t DIRECTION_BROADCAST = 3;

// Encoding - Word kinds

// X(enumerator, name): the kinds word_kind tells apart, Other for every other word.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_WORD_KINDS(X)             \
  X(PlainDelay, "plain_delay")             \
  X(PicDelay, "pic_delay")                 \
  X(XpicDelay, "xpic_delay")               \
  X(SendContinuation, "send_continuation") \
  X(Send, "send")                          \
  X(Other, "other")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class WordKind : std::uint8_t {
#define LOOMWIRE_WORD_KIND_ENUMERATOR(value, text) value,
  LOOMWIRE_WORD_KINDS(LOOMWIRE_WORD_KIND_ENUMERATOR)
#undef LOOMWIRE_WORD_KIND_ENUMERATOR
};

inline constexpr std::array WORD_KIND_NAMES{
#define LOOMWIRE_WORD_KIND_NAME(value, text) EnumName<WordKind>{WordKind::value, text, #value},
    LOOMWIRE_WORD_KINDS(LOOMWIRE_WORD_KIND_NAME)
#undef LOOMWIRE_WORD_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<WordKind>> enum_names(WordKind /*kind*/) noexcept {
  return WORD_KIND_NAMES;
}

constexpr bool is_plain_delay(Word w) noexcept { return (w & DELAY_OPCODE_MASK) == DELAY_OPCODE; }
constexpr bool is_pic_delay(Word w) noexcept {
  return (w & DELAY_PIC_OPCODE_MASK) == DELAY_PIC_OPCODE;
}
constexpr bool is_xpic_delay(Word w) noexcept {
  return (w & DELAY_PIC_OPCODE_MASK) == DELAY_XPIC_OPCODE;
}
constexpr bool is_send_continuation(Word w) noexcept {
  return (w & LONG_OPCODE_MASK) == SEND_OFF_OPCODE;
}
constexpr bool is_send(Word w) noexcept { return (w & LONG_OPCODE_MASK) == SEND_OPCODE; }

// The kind of a word, tested in the fixed order plain, PIC, XPIC, continuation, send.
constexpr WordKind word_kind(Word w) noexcept {
  if (is_plain_delay(w)) return WordKind::PlainDelay;
  if (is_pic_delay(w)) return WordKind::PicDelay;
  if (is_xpic_delay(w)) return WordKind::XpicDelay;
  if (is_send_continuation(w)) return WordKind::SendContinuation;
  if (is_send(w)) return WordKind::Send;
  return WordKind::Other;
}

// Encoding - Raw encoders (never fail)

// A plain delay occupying (cycles & 0x7FFFF) + 1 cycles; `cycles` is masked to 19 bits.
constexpr Word delay(std::uint32_t cycles) noexcept {
  return DELAY_OPCODE | DELAY_CYCLES.place(cycles);
}
// A PIC delay of a + 1 cycles with flag b and receive word address c; every operand masked.
constexpr Word delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return DELAY_PIC_OPCODE | PIC_ADVANCE.place(a) | PIC_FLAG.place(b) | PIC_ADDRESS.place(c);
}
// An XPIC delay of a + 1 cycles with flag b and tile selector c; every operand masked.
constexpr Word delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return DELAY_XPIC_OPCODE | XPIC_ADVANCE.place(a) | XPIC_FLAG.place(b) | XPIC_SELECTOR.place(c);
}
// A send continuation of (count_minus_one & 0xFFF) + 1 words; every operand masked.
constexpr Word send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                        std::uint32_t base_word) noexcept {
  return SEND_OFF_OPCODE | SEND_COUNT.place(count_minus_one) |
         SEND_OFF_COUNT_HIGH.place(count_minus_one >> 6) | SEND_OFF_BASE_WORD.place(base_word) |
         SEND_DIRECTION.place(direction);
}
// Branch through `reg`; operands combined unmasked (callers pass 0..15).
constexpr Word br_m(std::uint8_t reg) noexcept { return BR_OPCODE | Word{reg} << REGISTER.shift; }
// Load `immediate` into `reg`; operands combined unmasked (callers pass reg <= 15, imm <= 0xFFFFF).
constexpr Word setzi_m(std::uint8_t reg, std::uint32_t immediate) noexcept {
  return SETZI_OPCODE | Word{reg} << REGISTER.shift | immediate << SETZI_IMMEDIATE.shift;
}
// Put register m8 into special register `special`.
constexpr Word put_special_from_m8(std::uint8_t special) noexcept {
  return PUT_SPECIAL_OPCODE | REGISTER.place(8) | SPECIAL_REGISTER.place(special);
}

// Encoding - Checked send and event advance

// The send of count_minus_one + 1 words from word address `base_word`;
// Schedule("send instruction operand") when count_minus_one > 63, direction > 7 or
// base_word > 0x3FFFF. Nothing is masked.
[[nodiscard]] constexpr Result<Word> encode_send(std::uint32_t count_minus_one,
                                                 std::uint32_t direction,
                                                 std::uint32_t base_word) noexcept {
  if (!SEND_COUNT.fits(count_minus_one) || !SEND_DIRECTION.fits(direction) ||
      !SEND_BASE_WORD.fits(base_word)) {
    return std::unexpected(ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND));
  }
  return SEND_OPCODE | SEND_COUNT.place(count_minus_one) | SEND_BASE_WORD.place(base_word) |
         SEND_DIRECTION.place(direction);
}

// Cycles the word occupies on the exchange timeline: a delay its field + 1, a send or
// continuation the words it sends, any other word 0.
constexpr std::uint32_t instruction_advance(Word w) noexcept {
  switch (word_kind(w)) {
    case WordKind::PlainDelay:
      return DELAY_CYCLES.get(w) + 1;
    case WordKind::PicDelay:
      return PIC_ADVANCE.get(w) + 1;
    case WordKind::XpicDelay:
      return XPIC_ADVANCE.get(w) + 1;
    case WordKind::SendContinuation:
      return SEND_COUNT.get(w) + 64 * SEND_OFF_COUNT_HIGH.get(w) + 1;
    case WordKind::Send:
      return SEND_COUNT.get(w) + 1;
    case WordKind::Other:
      return 0;
  }
  return 0;
}

// Rewrites the advance of a plain, PIC or XPIC delay in place, keeping every other field.
// Schedule("zero event advance") for 0; "delay advance overflow", "PIC delay advance overflow",
// "XPIC delay advance overflow" when it does not fit; "first scheduled event is not a delay" for
// any other word. On error the word is unchanged.
[[nodiscard]] constexpr Result<void> set_instruction_advance(Word& instruction,
                                                             std::uint32_t advance) noexcept {
  if (advance == 0)
    return std::unexpected(ExchangeError::schedule(schedule_message::ZERO_EVENT_ADVANCE));
  const std::uint32_t v = advance - 1;
  Field field{};
  std::string_view overflow;
  switch (word_kind(instruction)) {
    case WordKind::PlainDelay:
      field = DELAY_CYCLES;
      overflow = schedule_message::DELAY_ADVANCE_OVERFLOW;
      break;
    case WordKind::PicDelay:
      field = PIC_ADVANCE;
      overflow = schedule_message::PIC_DELAY_ADVANCE_OVERFLOW;
      break;
    case WordKind::XpicDelay:
      field = XPIC_ADVANCE;
      overflow = schedule_message::XPIC_DELAY_ADVANCE_OVERFLOW;
      break;
    default:
      return std::unexpected(
          ExchangeError::schedule(schedule_message::FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY));
  }
  if (!field.fits(v)) return std::unexpected(ExchangeError::schedule(overflow));
  instruction = field.set(instruction, v);
  return {};
}

// Encoding - Checked scalar encoders
// Each checks every operand against the field it goes into before building the word, and never
// masks; a register is 0..15 and a code address a multiple of 4 below 0x200000 (stored as a
// 19-bit word address).

namespace detail {
constexpr bool code_address_fits(std::uint32_t byte_address) noexcept {
  return byte_address % 4 == 0 && CODE_WORD_ADDRESS.fits(byte_address >> 2);
}
}  // namespace detail

// br_m(register); Schedule("branch register") for a register above 15.
[[nodiscard]] constexpr Result<Word> encode_br_m(std::uint8_t reg) noexcept {
  if (!REGISTER.fits(reg))
    return std::unexpected(ExchangeError::schedule(schedule_message::BRANCH_REGISTER));
  return BR_OPCODE | REGISTER.place(reg);
}
// setzi_m(register, immediate); Schedule("setzi operand") for a register above 15 or an
// immediate above 0xFFFFF.
[[nodiscard]] constexpr Result<Word> encode_setzi_m(std::uint8_t reg,
                                                    std::uint32_t immediate) noexcept {
  if (!REGISTER.fits(reg) || !SETZI_IMMEDIATE.fits(immediate))
    return std::unexpected(ExchangeError::schedule(schedule_message::SETZI_OPERAND));
  return SETZI_OPCODE | REGISTER.place(reg) | SETZI_IMMEDIATE.place(immediate);
}
// Put `reg` into special register `special`; Schedule("put source register") for reg > 15.
[[nodiscard]] constexpr Result<Word> encode_put_special_m(std::uint8_t special,
                                                          std::uint8_t reg) noexcept {
  if (!REGISTER.fits(reg))
    return std::unexpected(ExchangeError::schedule(schedule_message::PUT_SOURCE_REGISTER));
  return PUT_SPECIAL_OPCODE | REGISTER.place(reg) | SPECIAL_REGISTER.place(special);
}
// Call `target_address` saving the return in `return_register`; Schedule("call operand").
[[nodiscard]] constexpr Result<Word> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address) noexcept {
  if (!REGISTER.fits(return_register) || !detail::code_address_fits(target_address))
    return std::unexpected(ExchangeError::schedule(schedule_message::CALL_OPERAND));
  return CALL_OPCODE | REGISTER.place(return_register) |
         CODE_WORD_ADDRESS.place(target_address >> 2);
}
// Branch to `target_address` when `reg` is zero; Schedule("brz operand").
[[nodiscard]] constexpr Result<Word> encode_brz_m_immediate(std::uint8_t reg,
                                                            std::uint32_t target_address) noexcept {
  if (!REGISTER.fits(reg) || !detail::code_address_fits(target_address))
    return std::unexpected(ExchangeError::schedule(schedule_message::BRZ_OPERAND));
  return BRZ_OPCODE | REGISTER.place(reg) | CODE_WORD_ADDRESS.place(target_address >> 2);
}

namespace detail {
// The ld32 and st32 words: base, the loaded or stored register, delta and a word offset.
[[nodiscard]] constexpr Result<Word> encode_memory_m_immediate(Word opcode,
                                                               std::string_view message,
                                                               std::uint8_t data, std::uint8_t base,
                                                               std::uint8_t delta,
                                                               std::uint16_t word_offset) noexcept {
  if (!SECOND_REGISTER.fits(data) || !REGISTER.fits(base) || !THIRD_REGISTER.fits(delta) ||
      !SHORT_IMMEDIATE.fits(word_offset))
    return std::unexpected(ExchangeError::schedule(message));
  return opcode | REGISTER.place(base) | SECOND_REGISTER.place(data) | THIRD_REGISTER.place(delta) |
         SHORT_IMMEDIATE.place(word_offset);
}
}  // namespace detail

// Load a word from base + delta + word_offset into `destination`; Schedule("ld32 operand").
[[nodiscard]] constexpr Result<Word> encode_ld32_m_immediate(std::uint8_t destination,
                                                             std::uint8_t base, std::uint8_t delta,
                                                             std::uint16_t word_offset) noexcept {
  return detail::encode_memory_m_immediate(LD32_OPCODE, schedule_message::LD32_OPERAND, destination,
                                           base, delta, word_offset);
}
// Store `source` to base + delta + word_offset; Schedule("st32 operand").
[[nodiscard]] constexpr Result<Word> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                             std::uint8_t delta,
                                                             std::uint16_t word_offset) noexcept {
  return detail::encode_memory_m_immediate(ST32_OPCODE, schedule_message::ST32_OPERAND, source,
                                           base, delta, word_offset);
}
// destination = source + immediate (16-bit two's complement). The immediate is checked first:
// Schedule("add immediate operand") outside -32768..32767, then "add register operand".
[[nodiscard]] constexpr Result<Word> encode_add_m_immediate(std::uint8_t destination,
                                                            std::uint8_t source,
                                                            std::int32_t immediate) noexcept {
  if (!ADD_IMMEDIATE.fits_signed(immediate))
    return std::unexpected(ExchangeError::schedule(schedule_message::ADD_IMMEDIATE_OPERAND));
  if (!SECOND_REGISTER.fits(destination) || !REGISTER.fits(source))
    return std::unexpected(ExchangeError::schedule(schedule_message::ADD_REGISTER_OPERAND));
  return ADD_OPCODE | REGISTER.place(source) | SECOND_REGISTER.place(destination) |
         ADD_IMMEDIATE.place(static_cast<std::uint16_t>(immediate));
}

namespace detail {
// The and and shift-left words: one opcode byte, told apart by their sub-opcode.
[[nodiscard]] constexpr Result<Word> encode_logic_m_immediate(Word opcode, std::string_view message,
                                                              std::uint8_t destination,
                                                              std::uint8_t source,
                                                              std::uint16_t immediate) noexcept {
  if (!SECOND_REGISTER.fits(destination) || !REGISTER.fits(source) ||
      !SHORT_IMMEDIATE.fits(immediate))
    return std::unexpected(ExchangeError::schedule(message));
  return opcode | REGISTER.place(source) | SECOND_REGISTER.place(destination) |
         SHORT_IMMEDIATE.place(immediate);
}
}  // namespace detail

// destination = source AND immediate (12 bits); Schedule("and operand").
[[nodiscard]] constexpr Result<Word> encode_and_m_immediate(std::uint8_t destination,
                                                            std::uint8_t source,
                                                            std::uint16_t immediate) noexcept {
  return detail::encode_logic_m_immediate(AND_OPCODE, schedule_message::AND_OPERAND, destination,
                                          source, immediate);
}
// destination = source << immediate (12 bits); Schedule("shift-left operand").
[[nodiscard]] constexpr Result<Word> encode_shl_m_immediate(std::uint8_t destination,
                                                            std::uint8_t source,
                                                            std::uint16_t immediate) noexcept {
  return detail::encode_logic_m_immediate(SHL_OPCODE, schedule_message::SHIFT_LEFT_OPERAND,
                                          destination, source, immediate);
}

// Every scalar field lies outside the opcode byte, and the two register-and-immediate layouts
// keep their fields apart.
static_assert((REGISTER.mask() & 0xFF000000) == 0 && (SHORT_IMMEDIATE.mask() & 0xF000) == 0);
static_assert(((REGISTER.mask() | SECOND_REGISTER.mask() | THIRD_REGISTER.mask()) &
               SHORT_IMMEDIATE.mask()) == 0);
static_assert(SCALAR_SUB_OPCODE.get(SHL_OPCODE) == 0xA &&
              (AND_OPCODE & ~SCALAR_SUB_OPCODE.mask()) == (SHL_OPCODE & ~SCALAR_SUB_OPCODE.mask()));
// The sync words are SYNC_0_INSTRUCTION with their number in the low byte.
static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(3)) == SYNC_3_INSTRUCTION);
static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(7)) == SYNC_ALL_INSTRUCTION);
static_assert((SYNC_0_INSTRUCTION | SYNC_IMMEDIATE.place(15)) == SYNC_HOST_INSTRUCTION);

// Golden words, checked at compile time.
static_assert(delay(134) == 0x40A00086);
static_assert(delay_xpic(2, 0, 1600) == 0x64008640);
static_assert(send_off(4095, 3, 0x7FF) == 0x77EFFFFB);
static_assert(br_m(10) == RETURN_INSTRUCTION);
static_assert(put_special_from_m8(160) == 0x438080A0);
static_assert(*encode_send(1, 3, 82041) == 0x782A03CB);
static_assert(instruction_advance(0x766FC001) == 4084);

}  // namespace loomwire
