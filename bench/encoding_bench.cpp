// Instruction encoding: every raw and checked encoder, the event advance and its rewrite, each
// against the floor of writing one precomputed word.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "bench_support.hpp"
#include "loomwire/encoding.hpp"

namespace loomwire::bench {
namespace {

// Operands in range for every encoder, so the checked ones take their success path.
struct Operands {
  std::uint32_t count_minus_one;  // 0..63
  std::uint32_t continuation;     // 0..4095
  std::uint32_t direction;        // 0..7
  std::uint32_t base_word;        // 0..0x3FFFF
  std::uint32_t cycles;           // 0..0x7FFFF
  std::uint32_t advance;          // 0..127
  std::uint32_t selector;         // 0..0x1FFF
  std::uint32_t immediate20;      // 0..0xFFFFF
  // Drawn as a word index below 0x80000 and multiplied by 4, so the largest value is 0x7FFFF * 4 =
  // 0x1FFFFC.
  std::uint32_t code_address;     // multiple of 4 below 0x200000
  std::int32_t immediate16;       // -32768..32767
  std::uint16_t immediate12;      // 0..0xFFF
  std::uint8_t reg, reg2, reg3;   // 0..15
};

// Built once, on the first call, and shared by the encoder and advance benchmarks.
const std::array<Operands, INPUT_COUNT>& operands() {
  static const auto table = [] {
    std::array<Operands, INPUT_COUNT> out{};
    // All fields draw from this one stream, so adding, removing or reordering a draw below changes
    // the operands that follow it, and with them the measured inputs.
    Sequence random(1);
    for (Operands& o : out) {
      o.count_minus_one = random.below(64);
      o.continuation = random.below(4096);
      o.direction = random.below(8);
      o.base_word = random.below(0x40000);
      o.cycles = random.below(0x80000);
      o.advance = random.below(128);
      o.selector = random.below(0x2000);
      o.immediate20 = random.below(0x100000);
      o.code_address = random.below(0x80000) * 4;
      // The cast comes before the subtraction to keep the arithmetic signed: a draw of 0 gives
      // -32768 and 65535 gives 32767.
      o.immediate16 = static_cast<std::int32_t>(random.below(65536)) - 32768;
      o.immediate12 = static_cast<std::uint16_t>(random.below(4096));
      o.reg = static_cast<std::uint8_t>(random.below(16));
      o.reg2 = static_cast<std::uint8_t>(random.below(16));
      o.reg3 = static_cast<std::uint8_t>(random.below(16));
    }
    return out;
  }();
  return table;
}

// Words of every kind, as the event advance meets them in rows and programs.
const std::array<Word, INPUT_COUNT>& mixed_words() {
  // Word i is encoded from operand set i. The kind comes from a separate stream with its own seed,
  // so choosing it does not disturb the operand table.
  static const auto table = [] {
    std::array<Word, INPUT_COUNT> out{};
    Sequence random(2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Operands& o = operands()[i];
      // Draws 0 to 5: five cases are listed and 5 falls to the default, so each kind gets about a
      // sixth of the words.
      switch (random.below(6)) {
        case 0:
          out[i] = delay(o.cycles);
          break;
        case 1:
          out[i] = delay_pic(o.advance, 0, o.base_word);
          break;
        case 2:
          out[i] = delay_xpic(o.continuation, 0, o.selector);
          break;
        case 3:
          out[i] = send_off(o.continuation, o.direction, o.base_word);
          break;
        case 4:
          // This encoder is checked and returns a result that must be unwrapped. That is sound
          // only while the operand ranges above stay within what it accepts.
          out[i] = *encode_send(o.count_minus_one, o.direction, o.base_word);
          break;
        default:
          out[i] = setzi_m(o.reg, o.immediate20);
          break;
      }
    }
    return out;
  }();
  return table;
}

// Encoding - Encoders

template <class Encode>
void BM_Encode(benchmark::State& state, Encode encode) {
  // Fetched before the timed loop, so building the table on first use is not measured.
  const auto& inputs = operands();
  std::size_t i = 0;
  for (auto _ : state) {
    // The type is a plain word for raw encoders and a result wrapper for checked ones, so the
    // latter also pay for writing out the wrapper.
    auto word = encode(inputs[i]);
    benchmark::DoNotOptimize(word);
    // Wraps without a division: 1023 + 1 = 1024, and 1024 & 1023 = 0. This works only because the
    // input count is a power of two.
    i = (i + 1) & INPUT_MASK;
  }
}

// The floor of every encoder and of the event advance: one precomputed word written out.
void BM_Encode_Floor(benchmark::State& state) {
  const auto& words = mixed_words();
  std::size_t i = 0;
  for (auto _ : state) {
    // The loop has the same shape as in BM_Encode, so loop and index overhead is present on both
    // sides of the ratio.
    Word word = words[i];
    benchmark::DoNotOptimize(word);
    i = (i + 1) & INPUT_MASK;
  }
}
// Registered without a case name, so the summary reaches it as the last fallback for each
// "BM_Encode/..." row.
BENCHMARK(BM_Encode_Floor);

// The capture name becomes the part after the slash, here "BM_Encode/delay". From here to
// put_special_from_m8 the encoders are raw; the encode_ ones that follow are checked.
BENCHMARK_CAPTURE(BM_Encode, delay, [](const Operands& o) { return delay(o.cycles); });
BENCHMARK_CAPTURE(BM_Encode, delay_pic,
                  [](const Operands& o) { return delay_pic(o.advance, 0, o.base_word); });
BENCHMARK_CAPTURE(BM_Encode, delay_xpic,
                  [](const Operands& o) { return delay_xpic(o.continuation, 0, o.selector); });
BENCHMARK_CAPTURE(BM_Encode, send_off, [](const Operands& o) {
  return send_off(o.continuation, o.direction, o.base_word);
});
BENCHMARK_CAPTURE(BM_Encode, br_m, [](const Operands& o) { return br_m(o.reg); });
BENCHMARK_CAPTURE(BM_Encode, setzi_m,
                  [](const Operands& o) { return setzi_m(o.reg, o.immediate20); });
// The cast keeps the low 8 bits of the 12-bit operand, so 0xABC is passed as 0xBC.
BENCHMARK_CAPTURE(BM_Encode, put_special_from_m8, [](const Operands& o) {
  return put_special_from_m8(static_cast<std::uint8_t>(o.immediate12));
});
BENCHMARK_CAPTURE(BM_Encode, encode_send, [](const Operands& o) {
  return encode_send(o.count_minus_one, o.direction, o.base_word);
});
// Takes the same operand as the raw br_m case, so comparing the two rows shows what the checked
// form adds. The setzi_m pair works the same way.
BENCHMARK_CAPTURE(BM_Encode, encode_br_m, [](const Operands& o) { return encode_br_m(o.reg); });
BENCHMARK_CAPTURE(BM_Encode, encode_setzi_m,
                  [](const Operands& o) { return encode_setzi_m(o.reg, o.immediate20); });
BENCHMARK_CAPTURE(BM_Encode, encode_put_special_m, [](const Operands& o) {
  return encode_put_special_m(static_cast<std::uint8_t>(o.immediate12), o.reg);
});
BENCHMARK_CAPTURE(BM_Encode, encode_call_m_immediate,
                  [](const Operands& o) { return encode_call_m_immediate(o.reg, o.code_address); });
BENCHMARK_CAPTURE(BM_Encode, encode_brz_m_immediate,
                  [](const Operands& o) { return encode_brz_m_immediate(o.reg, o.code_address); });
BENCHMARK_CAPTURE(BM_Encode, encode_ld32_m_immediate, [](const Operands& o) {
  return encode_ld32_m_immediate(o.reg, o.reg2, o.reg3, o.immediate12);
});
BENCHMARK_CAPTURE(BM_Encode, encode_st32_m_immediate, [](const Operands& o) {
  return encode_st32_m_immediate(o.reg, o.reg2, o.reg3, o.immediate12);
});
// Uses the signed 16-bit operand, so negative immediates are measured too; the neighbouring and,
// shift, load and store cases take the unsigned 12-bit one.
BENCHMARK_CAPTURE(BM_Encode, encode_add_m_immediate, [](const Operands& o) {
  return encode_add_m_immediate(o.reg, o.reg2, o.immediate16);
});
BENCHMARK_CAPTURE(BM_Encode, encode_and_m_immediate, [](const Operands& o) {
  return encode_and_m_immediate(o.reg, o.reg2, o.immediate12);
});
BENCHMARK_CAPTURE(BM_Encode, encode_shl_m_immediate, [](const Operands& o) {
  return encode_shl_m_immediate(o.reg, o.reg2, o.immediate12);
});

// Encoding - Event advance

template <class Apply>
void BM_Advance(benchmark::State& state, Apply apply) {
  // Words and operands are read at the same index, and the captured functions take the word by
  // value, so the shared table stays unchanged from one pass to the next.
  const auto& words = mixed_words();
  const auto& inputs = operands();
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = apply(words[i], inputs[i]);
    benchmark::DoNotOptimize(result);
    i = (i + 1) & INPUT_MASK;
  }
}

// Runs the same body under a second name, because the summary derives a floor's name from the
// operation's family: "BM_Advance/word_kind" leads to "BM_Advance_Floor", not to the encoder
// floor.
void BM_Advance_Floor(benchmark::State& state) { BM_Encode_Floor(state); }
BENCHMARK(BM_Advance_Floor);

// The operands are ignored here and in word_kind; the parameter is there so that all three
// functions fit the one call in BM_Advance.
BENCHMARK_CAPTURE(BM_Advance, instruction_advance,
                  [](Word word, const Operands&) { return instruction_advance(word); });
BENCHMARK_CAPTURE(BM_Advance, word_kind,
                  [](Word word, const Operands&) { return word_kind(word); });
// Rewrites the word (a copy); non-delay words take the error path, as in a row walk.
BENCHMARK_CAPTURE(BM_Advance, set_instruction_advance, [](Word word, const Operands& o) {
  // Advances of 0..127 become 1..128, so zero is never requested.
  const Result<void> result = set_instruction_advance(word, o.advance + 1);
  // Both paths return a word, and returning the rewritten copy makes the rewrite part of the
  // observed result, so it cannot be optimized away.
  return result.has_value() ? word : Word{0};
});

}  // namespace
}  // namespace loomwire::bench
