// Encoders and the event advance on arbitrary operands.
//
// - A checked encoder never masks: it succeeds exactly when every operand fits its field, and then
//   every field of the word reads back the operand given and every other bit is the opcode's;
//   otherwise it fails with its own message.
// - The raw encoders mask each operand to its field and build a word of their kind.
// - instruction_advance agrees with the advance read straight from the bit layouts.
// - set_instruction_advance either succeeds, after which the word keeps its kind and every bit
//   outside its advance field and instruction_advance gives the new advance, or fails with the
//   error for that word and advance and leaves the word as it was.
//
// Input: a sequence of steps, each an operation byte and the operation's operands (read with
// FuzzInput::value, so a 0x00 selector and a little-endian u32 give an exact operand).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "fuzz_support.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"

namespace {

namespace messages = loomwire::schedule_message;

using loomwire::ExchangeError;
using loomwire::Field;
using loomwire::Result;
using loomwire::Word;
using loomwire::WordKind;
using loomwire::fuzz::FuzzInput;

struct FieldValue {
  Field field;
  std::uint32_t value;
};

// Each field of `word` holds its value and the bits outside them are exactly `fixed`.
void check_fields(Word word, Word fixed, std::initializer_list<FieldValue> fields) {
  Word covered = 0;
  for (const FieldValue& f : fields) {
    CHECK_EQ(f.field.get(word), f.value);
    covered |= f.field.mask();
  }
  CHECK_EQ(word & ~covered, fixed);
}

// Checks a checked encoder's result against whether its operands fit.
template <class Check>
void check_encoder(const Result<Word>& word, bool fits, std::string_view message, Check&& check) {
  CHECK_EQ(word.has_value(), fits);
  if (word) {
    check(*word);
  } else {
    CHECK_EQ(word.error(), ExchangeError::schedule(message));
  }
}

std::uint8_t register_operand(FuzzInput& in) {
  return static_cast<std::uint8_t>(in.value({0, 15, 16, 255}, 32));
}

// The advance of a word read from the layouts directly, in the kind order plain, PIC, XPIC,
// continuation, send.
std::uint32_t layout_advance(Word w) {
  if ((w & 0xFFF80000) == 0x40A00000) return (w & 0x7FFFF) + 1;
  if ((w & 0xFC000000) == 0x60000000) return ((w >> 19) & 0x7F) + 1;
  if ((w & 0xFC000000) == 0x64000000) return ((w >> 14) & 0xFFF) + 1;
  if ((w & 0xF8000000) == 0x70000000) return ((w >> 21) & 0x3F) + 64 * ((w >> 14) & 0x3F) + 1;
  if ((w & 0xF8000000) == 0x78000000) return ((w >> 21) & 0x3F) + 1;
  return 0;
}

// A word of any kind: exchange words built by the raw encoders, fixed words, or any 32 bits.
Word any_word(FuzzInput& in) {
  switch (in.index(8)) {
    case 0:
      return loomwire::delay(in.u32());
    case 1:
      return loomwire::delay_pic(in.u32(), in.byte(), in.u32());
    case 2:
      return loomwire::delay_xpic(in.u32(), in.byte(), in.u32());
    case 3:
      return loomwire::send_off(in.u32(), in.byte(), in.u32());
    case 4:
      return 0x78000000 | (in.u32() & 0x07FFFFFF);  // a send
    case 5:
      return loomwire::SYNC_3_INSTRUCTION;
    case 6:
      return loomwire::RETURN_INSTRUCTION;
    default:
      return in.u32();
  }
}

void fuzz_send(FuzzInput& in) {
  const std::uint32_t count = in.value({0, 63, 64, 0xFFFFFFFF}, 128);
  const std::uint32_t direction = in.value({0, 3, 7, 8}, 16);
  const std::uint32_t base = in.value({0, 0x3FFFF, 0x40000});
  check_encoder(loomwire::encode_send(count, direction, base),
                count <= 63 && direction <= 7 && base <= 0x3FFFF,
                messages::SEND_INSTRUCTION_OPERAND, [&](Word w) {
                  check_fields(w, 0x78000000,
                               {{loomwire::SEND_COUNT, count},
                                {loomwire::SEND_DIRECTION, direction},
                                {loomwire::SEND_BASE_WORD, base}});
                  CHECK_EQ(loomwire::word_kind(w), WordKind::Send);
                  CHECK_EQ(loomwire::instruction_advance(w), count + 1);
                });
}

void fuzz_scalar(FuzzInput& in) {
  using loomwire::ADD_IMMEDIATE;
  using loomwire::CODE_WORD_ADDRESS;
  using loomwire::REGISTER;
  using loomwire::SECOND_REGISTER;
  using loomwire::SETZI_IMMEDIATE;
  using loomwire::SHORT_IMMEDIATE;
  using loomwire::SPECIAL_REGISTER;
  using loomwire::THIRD_REGISTER;
  const std::uint8_t r1 = register_operand(in);
  const std::uint8_t r2 = register_operand(in);
  const std::uint8_t r3 = register_operand(in);
  const bool ok1 = r1 <= 15, ok2 = r2 <= 15, ok3 = r3 <= 15;
  switch (in.index(10)) {
    case 0:
      check_encoder(loomwire::encode_br_m(r1), ok1, messages::BRANCH_REGISTER, [&](Word w) {
        check_fields(w, 0x43000000, {{REGISTER, r1}});
        CHECK_EQ(w, loomwire::br_m(r1));
      });
      break;
    case 1: {
      const std::uint32_t immediate = in.value({0, 0xFFFFF, 0x100000, 0xFFFFFFFF});
      check_encoder(loomwire::encode_setzi_m(r1, immediate), ok1 && immediate <= 0xFFFFF,
                    messages::SETZI_OPERAND, [&](Word w) {
                      check_fields(w, 0x19000000, {{REGISTER, r1}, {SETZI_IMMEDIATE, immediate}});
                      CHECK_EQ(w, loomwire::setzi_m(r1, immediate));
                    });
      break;
    }
    case 2: {
      const auto special = static_cast<std::uint8_t>(in.byte());
      check_encoder(loomwire::encode_put_special_m(special, r1), ok1, messages::PUT_SOURCE_REGISTER,
                    [&](Word w) {
                      check_fields(w, 0x43008000, {{REGISTER, r1}, {SPECIAL_REGISTER, special}});
                      if (r1 == 8) CHECK_EQ(w, loomwire::put_special_from_m8(special));
                    });
      break;
    }
    case 3:
    case 4: {
      const bool call = in.flag();
      const std::uint32_t target = in.value({0, 4, 0x1FFFFC, 0x200000, 0xFFFFFFFC}, 0x400000);
      const bool fits = ok1 && target % 4 == 0 && target < 0x200000;
      const Result<Word> word = call ? loomwire::encode_call_m_immediate(r1, target)
                                     : loomwire::encode_brz_m_immediate(r1, target);
      check_encoder(word, fits, call ? messages::CALL_OPERAND : messages::BRZ_OPERAND, [&](Word w) {
        check_fields(w, call ? 0x18000000 : 0x13000000,
                     {{REGISTER, r1}, {CODE_WORD_ADDRESS, target / 4}});
      });
      break;
    }
    case 5:
    case 6: {
      const bool load = in.flag();
      const auto offset = static_cast<std::uint16_t>(in.value({0, 0xFFF, 0x1000, 0xFFFF}, 0x2000));
      const bool fits = ok1 && ok2 && ok3 && offset <= 0xFFF;
      // ld32 destination, base, delta; st32 source, base, delta: base in the first register
      // field, the loaded or stored register in the second.
      const Result<Word> word = load ? loomwire::encode_ld32_m_immediate(r1, r2, r3, offset)
                                     : loomwire::encode_st32_m_immediate(r1, r2, r3, offset);
      check_encoder(word, fits, load ? messages::LD32_OPERAND : messages::ST32_OPERAND,
                    [&](Word w) {
                      check_fields(w, load ? 0x01000000 : 0x4F000000,
                                   {{REGISTER, r2},
                                    {SECOND_REGISTER, r1},
                                    {THIRD_REGISTER, r3},
                                    {SHORT_IMMEDIATE, offset}});
                    });
      break;
    }
    case 7: {
      const auto immediate =
          static_cast<std::int32_t>(in.value({0, 32767, 32768, 0xFFFF8000, 0xFFFF7FFF}, 0x20000));
      const bool immediate_fits = immediate >= -32768 && immediate <= 32767;
      const Result<Word> word = loomwire::encode_add_m_immediate(r1, r2, immediate);
      CHECK_EQ(word.has_value(), immediate_fits && ok1 && ok2);
      if (!immediate_fits) {
        CHECK_EQ(word.error(), ExchangeError::schedule(messages::ADD_IMMEDIATE_OPERAND));
      } else if (!word) {
        CHECK_EQ(word.error(), ExchangeError::schedule(messages::ADD_REGISTER_OPERAND));
      } else {
        check_fields(*word, 0x22000000,
                     {{REGISTER, r2},
                      {SECOND_REGISTER, r1},
                      {ADD_IMMEDIATE, static_cast<std::uint16_t>(immediate)}});
        CHECK_EQ(static_cast<std::int16_t>(ADD_IMMEDIATE.get(*word)), immediate);
      }
      break;
    }
    default: {
      const bool shift = in.flag();
      const auto immediate =
          static_cast<std::uint16_t>(in.value({0, 0xFFF, 0x1000, 0xFFFF}, 0x2000));
      const Result<Word> word = shift ? loomwire::encode_shl_m_immediate(r1, r2, immediate)
                                      : loomwire::encode_and_m_immediate(r1, r2, immediate);
      check_encoder(word, ok1 && ok2 && immediate <= 0xFFF,
                    shift ? messages::SHIFT_LEFT_OPERAND : messages::AND_OPERAND, [&](Word w) {
                      check_fields(
                          w, shift ? 0x4200A000 : 0x42000000,
                          {{REGISTER, r2}, {SECOND_REGISTER, r1}, {SHORT_IMMEDIATE, immediate}});
                    });
      break;
    }
  }
}

void fuzz_raw(FuzzInput& in) {
  const std::uint32_t a = in.u32(), b = in.u32(), c = in.u32();
  const Word plain = loomwire::delay(a);
  CHECK_EQ(plain, 0x40A00000 | (a & 0x7FFFF));
  CHECK_EQ(loomwire::word_kind(plain), WordKind::PlainDelay);
  CHECK_EQ(loomwire::instruction_advance(plain), (a & 0x7FFFF) + 1);

  const Word pic = loomwire::delay_pic(a, b, c);
  CHECK_EQ(pic, 0x60000000 | (a & 0x7F) << 19 | (b & 1) << 18 | (c & 0x3FFFF));
  CHECK_EQ(loomwire::word_kind(pic), WordKind::PicDelay);
  CHECK_EQ(loomwire::instruction_advance(pic), (a & 0x7F) + 1);

  const Word xpic = loomwire::delay_xpic(a, b, c);
  CHECK_EQ(xpic, 0x64000000 | (a & 0xFFF) << 14 | (b & 1) << 13 | (c & 0x1FFF));
  CHECK_EQ(loomwire::word_kind(xpic), WordKind::XpicDelay);
  CHECK_EQ(loomwire::instruction_advance(xpic), (a & 0xFFF) + 1);

  const Word continuation = loomwire::send_off(a, b, c);
  CHECK_EQ(continuation,
           0x70000000 | (a & 0x3F) << 21 | ((a >> 6) & 0x3F) << 14 | (c & 0x7FF) << 3 | (b & 7));
  CHECK_EQ(continuation & 0x00100000, 0U);  // bit 20 stays clear
  CHECK_EQ(loomwire::word_kind(continuation), WordKind::SendContinuation);
  CHECK_EQ(loomwire::instruction_advance(continuation), (a & 0xFFF) + 1);
}

void fuzz_advance(FuzzInput& in) {
  Word word = any_word(in);
  const std::uint32_t advance =
      in.value({0, 1, 128, 129, 4096, 4097, 0x80000, 0x80001, 0xFFFFFFFF}, 0x100000);
  const Word before = word;
  CHECK_EQ(loomwire::instruction_advance(before), layout_advance(before));

  const WordKind kind = loomwire::word_kind(before);
  Field field{};
  std::string_view overflow;
  switch (kind) {
    case WordKind::PlainDelay:
      field = loomwire::DELAY_CYCLES;
      overflow = messages::DELAY_ADVANCE_OVERFLOW;
      break;
    case WordKind::PicDelay:
      field = loomwire::PIC_ADVANCE;
      overflow = messages::PIC_DELAY_ADVANCE_OVERFLOW;
      break;
    case WordKind::XpicDelay:
      field = loomwire::XPIC_ADVANCE;
      overflow = messages::XPIC_DELAY_ADVANCE_OVERFLOW;
      break;
    default:
      break;
  }
  std::string_view expected_error;
  if (advance == 0) {
    expected_error = messages::ZERO_EVENT_ADVANCE;
  } else if (overflow.empty()) {
    expected_error = messages::FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY;
  } else if (advance - 1 > field.max()) {
    expected_error = overflow;
  }

  const Result<void> result = loomwire::set_instruction_advance(word, advance);
  if (!expected_error.empty()) {
    CHECK(!result);
    CHECK_EQ(result.error(), ExchangeError::schedule(expected_error));
    CHECK_EQ(word, before);
    return;
  }
  CHECK(result.has_value());
  CHECK_EQ(loomwire::word_kind(word), kind);
  CHECK_EQ(loomwire::instruction_advance(word), advance);
  CHECK_EQ(layout_advance(word), advance);
  CHECK_EQ(word & ~field.mask(), before & ~field.mask());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  do {
    switch (in.index(4)) {
      case 0:
        fuzz_send(in);
        break;
      case 1:
        fuzz_scalar(in);
        break;
      case 2:
        fuzz_raw(in);
        break;
      default:
        fuzz_advance(in);
        break;
    }
  } while (!in.empty());
  return 0;
}
