// Timing facts shared by the planners, which write receiver rows, and the checker, which reads
// them back: the receiver's phase and the data stage that follows a selecting XPIC delay; and the
// walk over a program's words with the cycle each starts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "loomwire/encoding.hpp"

namespace loomwire {

// Timing - The receiver's phase

// Twice the receiver's row on the die (bits 6 and up of its physical identifier): how many cycles
// longer its PIC delay waits than a row-0 tile's. Reads only the bits of a physical identifier.
[[nodiscard]] constexpr std::uint32_t receiver_phase(std::uint32_t physical) noexcept {
  return ((physical & 0xFFFFU) >> 6U) * 2;
}

// Timing - The data stage

// A data stage spans the words received plus the receiver's phase plus this many cycles.
inline constexpr std::uint32_t DATA_STAGE_BASE_CYCLES = 57;
// Below this many words the stage opens with the selector-1600 XPIC delay; from it, with the PIC
// delay. Exactly this many words need a form of their own (both general forms would need an
// advance of 0).
inline constexpr std::uint32_t SHORT_STAGE_WORDS = 52;

// Cycles from the end of the selecting XPIC delay to the end of the data stage.
[[nodiscard]] constexpr std::uint64_t data_stage_cycles(std::uint32_t words,
                                                        std::uint32_t phase) noexcept {
  return std::uint64_t{words} + phase + DATA_STAGE_BASE_CYCLES;
}

// Timing - A receive's busy time

// On its tile a receive row is busy from the last cycle of its selecting XPIC delay (which can be
// cut down to that one cycle, never to none) to the end of its data stage: its words plus this
// many cycles, the receive's set-up at `phase`.
[[nodiscard]] constexpr std::uint64_t receive_setup_cycles(std::uint32_t phase) noexcept {
  return 1 + data_stage_cycles(0, phase);
}

// Which words open a data stage, in order.
enum class StageForm : std::uint8_t {
  XpicThenPic,  // 1 to 51 words
  PicThenXpic,  // 52 words and more
  PicOnly,      // the one-word form of a multicast receiver
};

// The words of a data stage with their advances in cycles: the selector-1600 XPIC delay (none in
// PicOnly), the PIC delay, then plain delays of `closing` cycles in all. The three advances add up
// to data_stage_cycles(words, phase).
struct StageShape {
  StageForm form = StageForm::XpicThenPic;
  std::uint32_t xpic = 0, pic = 0, closing = 0;
  friend constexpr bool operator==(const StageShape&, const StageShape&) = default;
};

// The data stage for `words` words (1 or more) at `phase`; `pic_only` asks for the one-word
// multicast form (only meaningful for one word).
[[nodiscard]] constexpr StageShape data_stage_shape(std::uint32_t words, std::uint32_t phase,
                                                    bool pic_only = false) noexcept {
  if (pic_only && words == 1) {
    return {StageForm::PicOnly, 0, phase + SHORT_STAGE_WORDS, 6};
  }
  if (words < SHORT_STAGE_WORDS) {
    return {StageForm::XpicThenPic, words, SHORT_STAGE_WORDS - words + phase, words + 5};
  }
  if (words == SHORT_STAGE_WORDS) {
    return {StageForm::PicThenXpic, 1, phase + SHORT_STAGE_WORDS - 1, DATA_STAGE_BASE_CYCLES};
  }
  return {StageForm::PicThenXpic, words - SHORT_STAGE_WORDS, phase + SHORT_STAGE_WORDS,
          DATA_STAGE_BASE_CYCLES};
}

// Timing - A program's cycles

// Calls `visit(index, word, start, advance)` for each word of `words` in order: `start` is the
// cycle it begins on, the sum of the advances before it, and `advance` its own (0 for a word
// that takes no time).
template <class Visit>
constexpr void for_each_timed_word(std::span<const Word> words, Visit&& visit) {
  std::uint64_t start = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::uint32_t advance = instruction_advance(words[index]);
    visit(index, words[index], start, advance);
    start += advance;
  }
}

static_assert(receiver_phase(1409) == 44 && receiver_phase(63) == 0);
static_assert(receive_setup_cycles(0) == 58 && receive_setup_cycles(44) == 102);
static_assert([] {
  for (std::uint32_t words = 1; words < 200; ++words) {
    for (const bool pic_only : {false, true}) {
      const StageShape s = data_stage_shape(words, 44, pic_only);
      if (std::uint64_t{s.xpic} + s.pic + s.closing != data_stage_cycles(words, 44)) return false;
    }
  }
  return true;
}());

}  // namespace loomwire
