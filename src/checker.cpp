// The exchange checker. One walk over every program records its sends and receives and finds the
// faults of form; a second pass resolves each receive against the send it selects (found by
// binary search in the sender's sends, which the walk records in cycle order) and checks its
// data stage; the delivery check and the buffer warnings run last. Cycles are 64-bit throughout,
// so no advance, however large, can wrap.
#include "loomwire/checker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {
namespace {

// Checker - Timing constants

// Bytes per word of a buffer.
constexpr std::uint64_t WORD_BYTES = 4;
// A data stage spans the words sent plus the receiver's phase plus this many cycles.
constexpr std::uint64_t DATA_STAGE_BASE_CYCLES = 57;
// Below this many words the data stage opens with the selector-1600 XPIC; from it, with the PIC.
constexpr std::uint32_t SHORT_STAGE_WORDS = 52;
// A send word carries at most 64 words; only a full one may be continued.
constexpr std::uint32_t SEND_WORDS = 64;
// At most this many PIC and selector-1600 XPIC words open a data stage.
constexpr std::size_t MAX_STAGE_WORDS = 2;
constexpr std::uint32_t NO_PROGRAM = std::numeric_limits<std::uint32_t>::max();

// Physical identifiers are 16-bit values kept in 32-bit locals.
constexpr std::uint32_t receiver_phase(std::uint32_t physical) noexcept {
  return std::uint32_t{physical_row(static_cast<std::uint16_t>(physical))} * 2;
}

// The kind of an exchange word, or Other for any word that is not exactly one: a continuation
// with its spare bit set is timed as one, but decodes with stray bits.
WordKind exchange_kind(Word word) noexcept {
  const WordKind kind = word_kind(word);
  if (kind == WordKind::SendContinuation && decode(word).stray_bits != 0) return WordKind::Other;
  return kind;
}

bool is_stage_xpic(Word word) noexcept {
  return is_xpic_delay(word) && XPIC_SELECTOR.get(word) == DATA_STAGE_SELECTOR;
}
bool is_stage_word(Word word) noexcept { return is_pic_delay(word) || is_stage_xpic(word); }

// Checker - Records

struct SendRecord {
  std::uint32_t program = 0;
  std::uint32_t word = 0;
  std::uint64_t start = 0;
  std::uint32_t words = 0;        // send plus continuation
  std::uint32_t source_byte = 0;  // below 0x100000: an 18-bit word address times 4
  std::uint8_t direction = 0;
  std::optional<std::uint8_t> continuation_direction;
  bool received = false;
  bool delivered = false;  // claimed by a transfer of the delivery check
};

// An optional 32-bit number in four bytes: the records of a large set run to tens of megabytes,
// so they are kept small. No value stored here reaches 0xFFFFFFFF (word counts stay below 4200,
// addresses below 0x100000, indices below the number of words).
class MaybeU32 {
 public:
  MaybeU32() = default;
  MaybeU32& operator=(std::uint32_t value) noexcept {
    value_ = value;
    return *this;
  }
  explicit operator bool() const noexcept { return value_ != NONE; }
  std::uint32_t operator*() const noexcept { return value_; }

 private:
  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t value_ = NONE;
};

struct ReceiveRecord {
  std::uint64_t start = 0;       // of the selecting XPIC
  std::uint64_t select_end = 0;  // the cycle it ends on
  std::uint32_t program = 0;
  std::uint32_t word = 0;  // the selecting XPIC; its data-stage words follow it
  // Set by the second pass.
  MaybeU32 send;      // the matched send
  MaybeU32 words;     // words received, once the data stage is sound
  MaybeU32 address;   // receive buffer byte address, from its PIC word (with `words`)
  MaybeU32 pic_word;  // (with `words`)
  std::uint16_t selector = 0;
  std::uint8_t stage_count = 0;  // the PIC and selector-1600 XPIC words right after it
  bool delivered = false;

  std::uint32_t stage_first() const noexcept { return word + 1; }
};

struct ProgramRecord {
  std::uint64_t span = 0;
  std::uint32_t body_end = 0;  // words before the closing return word
  std::uint32_t first_send = 0, send_count = 0;
  std::uint32_t first_receive = 0, receive_count = 0;
  bool duplicate = false;
};

std::optional<std::uint32_t> narrow(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string hex(std::uint64_t value) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), DIGITS[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + digits;
}

std::string tile_text(std::uint32_t physical) {
  return "physical tile " + std::to_string(physical);
}
std::string words_text(std::uint64_t words) {
  return std::to_string(words) + (words == 1 ? " word" : " words");
}
std::string cycles_text(std::uint64_t cycles) {
  return std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles");
}

// Checker - The check

class Checker {
 public:
  Checker(const Topology& topology, const ProgramSet& set) : topology_(topology), set_(set) {}

  CheckReport run(std::optional<std::span<const Transfer>> transfers) {
    index_programs();
    reserve_records();
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) walk(p);
    check_spans();
    for (ReceiveRecord& receive : receives_) resolve(receive);
    for (const SendRecord& send : sends_) check_send(send);
    if (transfers) deliver(*transfers);
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) check_buffers(p);
    return finish();
  }

 private:
  struct Keyed {
    std::uint64_t program;
    std::uint64_t word;  // 0 for none, else word + 1
    std::uint64_t sequence;
    Finding finding;
  };

  const Topology& topology_;
  const ProgramSet& set_;
  // Physical tile -> its first program. A hash map, not a table of every 16-bit tile: small sets
  // are checked often (by the tests, the fuzzer, the compiler on each of its outputs).
  std::unordered_map<std::uint16_t, std::uint32_t> first_program_;
  std::vector<ProgramRecord> programs_;
  std::vector<SendRecord> sends_;
  std::vector<ReceiveRecord> receives_;
  std::vector<Keyed> findings_;

  // Checker - Reporting

  void report(FindingKind kind, std::uint32_t program, std::optional<std::uint32_t> word,
              std::optional<std::uint64_t> cycle, std::string message,
              std::optional<std::uint32_t> transfer = std::nullopt) {
    const TileProgram& tile = set_.programs[program];
    report_tile(kind, program, tile.physical, tile.logical, word, cycle, std::move(message),
                transfer);
  }

  void report_tile(FindingKind kind, std::uint64_t order, std::uint16_t physical,
                   std::optional<std::uint16_t> logical, std::optional<std::uint32_t> word,
                   std::optional<std::uint64_t> cycle, std::string message,
                   std::optional<std::uint32_t> transfer) {
    Finding finding{.severity = severity_of(kind),
                    .kind = kind,
                    .physical = physical,
                    .logical = logical,
                    .word = word,
                    .cycle = cycle ? narrow(*cycle) : std::nullopt,
                    .transfer = transfer,
                    .message = std::move(message)};
    const std::uint64_t word_order = word ? std::uint64_t{*word} + 1 : 0;
    findings_.push_back({order, word_order, findings_.size(), std::move(finding)});
  }

  // Checker - Programs by tile

  void index_programs() {
    first_program_.reserve(set_.programs.size());
    programs_.resize(set_.programs.size());
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      const auto [entry, added] = first_program_.try_emplace(set_.programs[p].physical, p);
      if (added) continue;
      const std::uint32_t first = entry->second;
      programs_[p].duplicate = true;
      report(FindingKind::DuplicateProgram, p, std::nullopt, std::nullopt,
             "a second program for this tile; the first is program " + std::to_string(first) +
                 " of the set");
    }
  }

  // The first program of physical tile `tile`, or NO_PROGRAM.
  std::uint32_t program_of(std::uint32_t tile) const {
    if (tile > std::numeric_limits<std::uint16_t>::max()) return NO_PROGRAM;
    const auto found = first_program_.find(static_cast<std::uint16_t>(tile));
    return found == first_program_.end() ? NO_PROGRAM : found->second;
  }

  std::span<const Word> words_of(std::uint32_t program) const {
    return set_.programs[program].words;
  }

  // Room for every send and receive at once: the records of a large set run to tens of
  // megabytes, which regrowth would copy and fault in several times over.
  void reserve_records() {
    std::size_t sends = 0, receives = 0;
    for (const TileProgram& program : set_.programs) {
      for (const Word word : program.words) {
        sends += is_send(word) ? 1U : 0U;
        receives += is_xpic_delay(word) && !is_stage_xpic(word) ? 1U : 0U;
      }
    }
    sends_.reserve(sends);
    receives_.reserve(receives);
  }

  // Checker - The walk over one program

  void walk(std::uint32_t p) {
    const std::span<const Word> words = words_of(p);
    ProgramRecord& record = programs_[p];
    const bool has_return = !words.empty() && words.back() == RETURN_INSTRUCTION;
    record.body_end = static_cast<std::uint32_t>(has_return ? words.size() - 1 : words.size());
    record.first_send = static_cast<std::uint32_t>(sends_.size());
    record.first_receive = static_cast<std::uint32_t>(receives_.size());

    std::uint64_t cycle = 0;
    std::uint32_t i = 0;
    while (i < record.body_end) {
      const Word word = words[i];
      const std::uint32_t advance = instruction_advance(word);
      switch (exchange_kind(word)) {
        case WordKind::Other:
          report(FindingKind::ForeignWord, p, i, cycle,
                 "\"" + disassemble(word) +
                     "\" is not an exchange word (plain, PIC or XPIC delay, send or send "
                     "continuation)");
          break;
        case WordKind::PlainDelay:
          break;
        case WordKind::Send:
          i = record_send(p, i, cycle, record.body_end);
          continue;
        case WordKind::SendContinuation:
          report(FindingKind::StrayContinuation, p, i, cycle,
                 "a send continuation that does not follow a 64-word send");
          break;
        case WordKind::PicDelay:
          report(FindingKind::StrayDataWord, p, i, cycle,
                 "a PIC delay outside any data stage: no selecting XPIC delay precedes it");
          break;
        case WordKind::XpicDelay:
          if (XPIC_SELECTOR.get(word) == DATA_STAGE_SELECTOR) {
            report(FindingKind::StrayDataWord, p, i, cycle,
                   "an XPIC delay with the data-stage selector 1600 outside any data stage");
            break;
          }
          i = record_receive(p, i, cycle, record.body_end);
          continue;
      }
      cycle += advance;
      ++i;
    }
    if (!has_return) {
      std::optional<std::uint32_t> last;
      if (!words.empty()) last = static_cast<std::uint32_t>(words.size() - 1);
      report(FindingKind::MissingReturn, p, last, cycle,
             words.empty() ? "the program is empty: it needs at least the return word"
                           : "the program does not end with the return word");
    }
    record.span = cycle;
    record.send_count = static_cast<std::uint32_t>(sends_.size()) - record.first_send;
    record.receive_count = static_cast<std::uint32_t>(receives_.size()) - record.first_receive;
  }

  // Records the send at word i (with its continuation) and returns the next word to walk.
  std::uint32_t record_send(std::uint32_t p, std::uint32_t i, std::uint64_t& cycle,
                            std::uint32_t body_end) {
    const std::span<const Word> words = words_of(p);
    const Word word = words[i];
    SendRecord send;
    send.program = p;
    send.word = i;
    send.start = cycle;
    send.words = instruction_advance(word);
    send.source_byte = SEND_BASE_WORD.get(word) * static_cast<std::uint32_t>(WORD_BYTES);
    send.direction = static_cast<std::uint8_t>(SEND_DIRECTION.get(word));
    cycle += send.words;
    std::uint32_t next = i + 1;
    if (send.words == SEND_WORDS && next < body_end &&
        exchange_kind(words[next]) == WordKind::SendContinuation) {
      const std::uint32_t more = instruction_advance(words[next]);
      send.words += more;
      send.continuation_direction = static_cast<std::uint8_t>(SEND_DIRECTION.get(words[next]));
      cycle += more;
      ++next;
    }
    if (send.source_byte + send.words * WORD_BYTES > TILE_MEMORY_BYTES) {
      report(FindingKind::BufferPastMemory, p, i, send.start,
             "the send of " + words_text(send.words) + " from byte " + hex(send.source_byte) +
                 " reads past the end of tile memory (" + hex(TILE_MEMORY_BYTES) + ")");
    }
    sends_.push_back(send);
    return next;
  }

  // Records the receive whose selecting XPIC is word i, with the stage words right after it, and
  // returns the next word to walk.
  std::uint32_t record_receive(std::uint32_t p, std::uint32_t i, std::uint64_t& cycle,
                               std::uint32_t body_end) {
    const std::span<const Word> words = words_of(p);
    ReceiveRecord receive;
    receive.program = p;
    receive.word = i;
    receive.start = cycle;
    receive.select_end = cycle + instruction_advance(words[i]);
    receive.selector = static_cast<std::uint16_t>(XPIC_SELECTOR.get(words[i]));
    cycle = receive.select_end;
    std::uint32_t next = i + 1;
    while (next < body_end && receive.stage_count < MAX_STAGE_WORDS && is_stage_word(words[next])) {
      cycle += instruction_advance(words[next]);
      ++receive.stage_count;
      ++next;
    }
    receives_.push_back(receive);
    return next;
  }

  // Checker - Spans

  void check_spans() {
    if (programs_.empty()) return;
    std::uint64_t reference = 0;
    std::string what;
    if (set_.horizon) {
      reference = *set_.horizon;
      what = "the set's horizon of " + cycles_text(reference);
    } else {
      // The span most programs share; the earliest program's among equals.
      std::unordered_map<std::uint64_t, std::size_t> counts;
      std::size_t best = 0;
      for (const ProgramRecord& program : programs_) {
        const std::size_t count = ++counts[program.span];
        if (count > best) {
          best = count;
          reference = program.span;
        }
      }
      what = "the " + cycles_text(reference) + " most programs of the set span";
    }
    for (std::uint32_t p = 0; p < programs_.size(); ++p) {
      if (programs_[p].span == reference) continue;
      report(FindingKind::HorizonMismatch, p, std::nullopt, programs_[p].span,
             "the program spans " + cycles_text(programs_[p].span) + ", not " + what);
    }
  }

  // Checker - Receives

  // The send of `program` that starts on `cycle`, by binary search (sends are in cycle order).
  std::optional<std::uint32_t> send_at(std::uint32_t program, std::int64_t cycle) const {
    if (cycle < 0) return std::nullopt;
    const ProgramRecord& record = programs_[program];
    const auto first = sends_.begin() + record.first_send;
    const auto last = first + record.send_count;
    const auto found =
        std::lower_bound(first, last, static_cast<std::uint64_t>(cycle),
                         [](const SendRecord& send, std::uint64_t c) { return send.start < c; });
    if (found == last || found->start != static_cast<std::uint64_t>(cycle)) return std::nullopt;
    return static_cast<std::uint32_t>(found - sends_.begin());
  }

  // The words a data stage is for, from its shape and the receiver's phase; nothing when it has
  // the shape of none.
  static std::optional<std::uint32_t> stage_words(std::span<const Word> stage,
                                                  std::uint32_t phase) {
    const auto pic_is = [phase](Word w, std::uint32_t extra) {
      return is_pic_delay(w) && instruction_advance(w) == std::uint64_t{phase} + extra;
    };
    if (stage.size() == 1) {  // the one-word multicast form
      if (pic_is(stage[0], SHORT_STAGE_WORDS)) return 1;
      return std::nullopt;
    }
    if (stage.size() != 2) return std::nullopt;
    if (is_stage_xpic(stage[0])) {
      const std::uint32_t words = instruction_advance(stage[0]);
      if (words < SHORT_STAGE_WORDS && pic_is(stage[1], SHORT_STAGE_WORDS - words)) return words;
      return std::nullopt;
    }
    if (!is_stage_xpic(stage[1])) return std::nullopt;
    const std::uint32_t extra = instruction_advance(stage[1]);
    if (extra == 1 && pic_is(stage[0], SHORT_STAGE_WORDS - 1)) return SHORT_STAGE_WORDS;
    if (pic_is(stage[0], SHORT_STAGE_WORDS)) return SHORT_STAGE_WORDS + extra;
    return std::nullopt;
  }

  void resolve(ReceiveRecord& receive) {
    const std::uint32_t p = receive.program;
    const std::uint32_t receiver = set_.programs[p].physical;
    std::optional<std::uint32_t> sent_words;
    // Built only for a finding: most receives have none.
    const auto select = [&receive] {
      return "the selecting XPIC delay (ending on cycle " + std::to_string(receive.select_end) +
             ") names " + tile_text(receive.selector);
    };
    if (receive.selector == receiver) {
      report(FindingKind::SelectsItself, p, receive.word, receive.start,
             select() + ", this tile itself");
    } else if (program_of(receive.selector) == NO_PROGRAM) {
      report(FindingKind::UnknownSender, p, receive.word, receive.start,
             select() + ", which has no program in the set");
    } else {
      const std::uint32_t sender = receive.selector;
      const std::int64_t send_cycle =
          static_cast<std::int64_t>(receive.select_end) - 1 - time_to_mux(sender, receiver);
      const std::optional<std::uint32_t> found = send_at(program_of(sender), send_cycle);
      if (!found) {
        report(FindingKind::SendNotOnSelectCycle, p, receive.word, receive.start,
               select() + ", but no send of that tile starts on cycle " +
                   std::to_string(send_cycle) + " as this selection needs");
      } else {
        SendRecord& send = sends_[*found];
        send.received = true;
        receive.send = *found;
        sent_words = send.words;
        check_route(receive, send, sender, receiver);
      }
    }
    check_stage(receive, sent_words, receiver);
  }

  void check_route(const ReceiveRecord& receive, const SendRecord& send, std::uint32_t sender,
                   std::uint32_t receiver) {
    const std::uint32_t needed = direction(sender, receiver);
    const auto reaches = [needed](std::uint32_t route) {
      return route == DIRECTION_BROADCAST || route == needed;
    };
    std::uint32_t route = send.direction;
    const bool continuation = reaches(route);
    if (continuation) {
      if (!send.continuation_direction || reaches(*send.continuation_direction)) return;
      route = *send.continuation_direction;
    }
    report(FindingKind::RouteDoesNotReach, receive.program, receive.word, receive.start,
           "the matched send (word " + std::to_string(send.word) + " of " + tile_text(sender) +
               ") routes " + (continuation ? "its continuation " : "") + "with selector " +
               std::to_string(route) + ", which does not reach this tile (" +
               std::to_string(needed) + " or 3 would)");
  }

  void check_stage(ReceiveRecord& receive, std::optional<std::uint32_t> sent_words,
                   std::uint32_t receiver) {
    const std::uint32_t p = receive.program;
    const std::span<const Word> stage =
        words_of(p).subspan(receive.stage_first(), receive.stage_count);
    const std::uint32_t phase = receiver_phase(receiver);
    const std::optional<std::uint32_t> shaped = stage_words(stage, phase);
    const std::uint32_t at = receive.stage_first();
    const std::uint64_t stage_start = receive.select_end;
    if (!shaped) {
      const std::string expected = sent_words ? " for " + words_text(*sent_words) : std::string{};
      // With no stage word at all, the selecting XPIC may be the program's last word: the
      // finding then names the XPIC itself, never a word past the end.
      if (stage.empty()) {
        report(FindingKind::WrongDataStage, p, receive.word, receive.start,
               "no data stage" + expected + " follows the selecting XPIC delay");
      } else {
        report(FindingKind::WrongDataStage, p, at, stage_start,
               "the words after the selecting XPIC delay are not a data stage" + expected +
                   " at this tile's phase " + std::to_string(phase));
      }
      return;
    }
    if (sent_words && *shaped != *sent_words) {
      report(FindingKind::WrongDataStage, p, at, stage_start,
             "the data stage is for " + words_text(*shaped) + ", but the matched send carries " +
                 words_text(*sent_words));
      return;
    }
    receive.words = *shaped;
    // Every sound stage has exactly one PIC word.
    std::uint64_t pic_cycle = stage_start;
    for (std::uint32_t k = 0; k < stage.size(); ++k) {
      if (is_pic_delay(stage[k])) {
        receive.pic_word = at + k;
        receive.address = PIC_ADDRESS.get(stage[k]) * static_cast<std::uint32_t>(WORD_BYTES);
        break;
      }
      pic_cycle += instruction_advance(stage[k]);
    }
    check_stage_end(receive, phase);
    if (std::uint64_t{*receive.address} + *receive.words * WORD_BYTES > TILE_MEMORY_BYTES) {
      report(FindingKind::BufferPastMemory, p, *receive.pic_word, pic_cycle,
             "the receive of " + words_text(*receive.words) + " at byte " + hex(*receive.address) +
                 " writes past the end of tile memory (" + hex(TILE_MEMORY_BYTES) + ")");
    }
  }

  // Walks the closing plain delays of a sound data stage up to its end.
  void check_stage_end(const ReceiveRecord& receive, std::uint32_t phase) {
    const std::uint32_t p = receive.program;
    const std::span<const Word> words = words_of(p);
    const std::uint64_t end =
        receive.select_end + std::uint64_t{*receive.words} + phase + DATA_STAGE_BASE_CYCLES;
    std::uint64_t cycle = receive.select_end;
    for (std::uint32_t k = 0; k < receive.stage_count; ++k)
      cycle += instruction_advance(words[receive.stage_first() + k]);
    std::uint32_t i = receive.stage_first() + receive.stage_count;
    for (; cycle < end && i < programs_[p].body_end; ++i) {
      const Word word = words[i];
      const std::uint32_t advance = instruction_advance(word);
      if (advance != 0 && !is_plain_delay(word)) {
        report(FindingKind::EventInDataStage, p, i, cycle,
               "a timed word other than a plain delay starts inside the data stage of the "
               "receive at word " +
                   std::to_string(receive.word) + ", which ends on cycle " + std::to_string(end));
        return;
      }
      cycle += advance;
    }
    if (cycle < end) {
      report(FindingKind::WrongDataStage, p, receive.stage_first(), receive.select_end,
             "the program ends on cycle " + std::to_string(cycle) +
                 ", before this data stage ends on cycle " + std::to_string(end));
    }
  }

  // The start cycle of the PIC word of a sound data stage.
  std::uint64_t pic_cycle_of(const ReceiveRecord& receive) const {
    const std::uint32_t first = receive.stage_first();
    return *receive.pic_word == first
               ? receive.select_end
               : receive.select_end + instruction_advance(words_of(receive.program)[first]);
  }

  // Checker - Sends

  void check_send(const SendRecord& send) {
    if (send.received || programs_[send.program].duplicate) return;
    report(FindingKind::UnreceivedSend, send.program, send.word, send.start,
           "no tile receives this send of " + words_text(send.words) +
               ": no selecting XPIC "
               "delay names this tile on the cycle it would need");
  }

  // Checker - Delivery

  std::uint64_t order_of(std::uint16_t physical) const {
    const std::uint32_t program = program_of(physical);
    return program == NO_PROGRAM ? std::numeric_limits<std::uint64_t>::max() : program;
  }

  std::optional<std::uint16_t> logical_of(std::uint16_t physical,
                                          std::optional<std::uint16_t> fallback) const {
    const std::uint32_t program = program_of(physical);
    if (program != NO_PROGRAM && set_.programs[program].logical) {
      return set_.programs[program].logical;
    }
    return fallback;
  }

  // What a receive delivers, exactly: sender and receiver tile, words, source and destination.
  struct Delivered {
    std::uint32_t pair = 0;  // sender << 16 | receiver
    std::uint32_t words = 0;
    std::uint64_t source = 0;
    std::uint32_t address = 0;
    auto operator<=>(const Delivered&) const = default;
  };

  static std::uint32_t pair_of(std::uint32_t sender, std::uint32_t receiver) {
    return sender << 16U | receiver;
  }

  Delivered delivered_by(std::uint32_t r) const {
    const ReceiveRecord& receive = receives_[r];
    return {pair_of(receive.selector, set_.programs[receive.program].physical), *receive.words,
            sends_[*receive.send].source_byte, *receive.address};
  }

  // Receives chained by a key, each chain in program order, behind an open-addressing table of
  // chains: building it and every lookup take constant time on average, and the same input
  // always gives the same table. A slot holds the chain's first receive (whose key is the
  // chain's, recomputed by `key_of`) and a fingerprint of the key, not the key itself, so the
  // table stays small.
  template <class KeyOf>
  class ReceiveIndex {
   public:
    ReceiveIndex(std::size_t receive_count, std::size_t entries, KeyOf key_of)
        : slots_(std::bit_ceil(entries + entries / 2 + 1)),
          next_(receive_count, NONE),
          key_of_(std::move(key_of)) {}

    void add(std::uint32_t receive) {
      const Delivered key = key_of_(receive);
      Slot& slot = slot_of(key);
      if (slot.first == NONE) {
        slot.first = slot.head = slot.tail = receive;
        slot.fingerprint = fingerprint(key);
        return;
      }
      if (slot.head == NONE) {
        slot.head = receive;
      } else {
        next_[slot.tail] = receive;
      }
      slot.tail = receive;
    }

    // The first receive with `key` that `claimed` does not hold, if any. Claimed receives at the
    // front of the chain are dropped from it for good.
    template <class Claimed>
    std::optional<std::uint32_t> first(const Delivered& key, Claimed claimed) {
      Slot& slot = slot_of(key);
      if (slot.first == NONE) return std::nullopt;
      while (slot.head != NONE && claimed(slot.head)) slot.head = next_[slot.head];
      if (slot.head == NONE) return std::nullopt;
      return slot.head;
    }

   private:
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
      std::uint32_t first = NONE, head = NONE, tail = NONE;
      std::uint32_t fingerprint = 0;
    };

    static std::uint64_t hash(const Delivered& key) {
      std::uint64_t h = (std::uint64_t{key.pair} << 32U | key.words) * 0x9E3779B97F4A7C15ULL;
      h ^= (key.source << 32U | key.address) * 0xC2B2AE3D27D4EB4FULL;
      return h ^ (h >> 29U);
    }
    static std::uint32_t fingerprint(const Delivered& key) {
      return static_cast<std::uint32_t>(hash(key) >> 32U);
    }

    Slot& slot_of(const Delivered& key) {
      const std::uint32_t print = fingerprint(key);
      const std::size_t mask = slots_.size() - 1;
      std::size_t at = static_cast<std::size_t>(hash(key)) & mask;
      while (slots_[at].first != NONE &&
             (slots_[at].fingerprint != print || key_of_(slots_[at].first) != key)) {
        at = (at + 1) & mask;
      }
      return slots_[at];
    }

    std::vector<Slot> slots_;          // a power of two, at most two thirds used
    std::vector<std::uint32_t> next_;  // per receive: the next one of its chain
    KeyOf key_of_;
  };

  void deliver(std::span<const Transfer> transfers) {
    // Receives whose stage is sound, by what they deliver; by their pair of tiles only once a
    // transfer is missing, to show the nearest receive.
    std::vector<std::uint32_t> sound;
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send && receives_[r].words) sound.push_back(r);
    }
    const auto by_delivery = [this](std::uint32_t r) { return delivered_by(r); };
    const auto by_pair = [this](std::uint32_t r) { return Delivered{delivered_by(r).pair}; };
    ReceiveIndex exact(receives_.size(), sound.size(), by_delivery);
    for (const std::uint32_t r : sound) exact.add(r);
    std::optional<ReceiveIndex<decltype(by_pair)>> near;
    const auto claimed = [this](std::uint32_t r) { return receives_[r].delivered; };
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
      const Transfer& transfer = transfers[t];
      const Result<std::uint16_t> sender = topology_.physical(transfer.sender);
      for (const TransferReceiver& to : transfer.receivers) {
        const Result<std::uint16_t> receiver = topology_.physical(to.tile);
        if (!sender || !receiver) {
          const std::uint16_t bad = !sender ? transfer.sender : to.tile;
          report_tile(FindingKind::TransferNotCarriedOut, std::numeric_limits<std::uint64_t>::max(),
                      receiver ? *receiver : 0, receiver ? logical_of(*receiver, to.tile) : to.tile,
                      std::nullopt, std::nullopt,
                      "transfer " + std::to_string(t) + " names logical tile " +
                          std::to_string(bad) + ", which the topology does not have",
                      t);
          continue;
        }
        const std::uint32_t pair = pair_of(*sender, *receiver);
        if (const std::optional<std::uint32_t> r =
                exact.first({pair, transfer.words, transfer.source_address, to.address}, claimed)) {
          receives_[*r].delivered = true;
          sends_[*receives_[*r].send].delivered = true;
          continue;
        }
        if (!near) {
          near.emplace(receives_.size(), sound.size(), by_pair);
          for (const std::uint32_t r : sound) near->add(r);
        }
        report_missing(t, transfer, to, *sender, *receiver, near->first(Delivered{pair}, claimed));
      }
    }
    for (const ReceiveRecord& receive : receives_) {
      if (!receive.send || !receive.words || receive.delivered) continue;
      const SendRecord& send = sends_[*receive.send];
      report(FindingKind::UnexpectedReceive, receive.program, receive.word, receive.start,
             "no transfer asks for this receive of " + words_text(*receive.words) + " from " +
                 tile_text(set_.programs[send.program].physical) + " (byte " +
                 hex(send.source_byte) + ") at byte " + hex(*receive.address));
    }
  }

  // A receiver of a transfer that no receive serves exactly; `candidate` is the first unclaimed
  // receive between the same tiles, shown for comparison.
  void report_missing(std::uint32_t t, const Transfer& transfer, const TransferReceiver& to,
                      std::uint16_t sender, std::uint16_t receiver,
                      std::optional<std::uint32_t> candidate) {
    const std::string wanted = "transfer " + std::to_string(t) + " asks for " +
                               words_text(transfer.words) + " from byte " +
                               hex(transfer.source_address) + " of " + tile_text(sender) +
                               " at byte " + hex(to.address);
    if (!candidate) {
      report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                  logical_of(receiver, to.tile), std::nullopt, std::nullopt,
                  wanted + ", but no receive of this tile takes data from that tile", t);
      return;
    }
    const ReceiveRecord& receive = receives_[*candidate];
    const SendRecord& send = sends_[*receive.send];
    report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                logical_of(receiver, to.tile), receive.word, receive.start,
                wanted + ", but this receive takes " + words_text(*receive.words) + " from byte " +
                    hex(send.source_byte) + " at byte " + hex(*receive.address),
                t);
  }

  // Checker - Buffers of one tile (warnings)

  struct Buffer {
    std::uint64_t first = 0, end = 0;  // bytes [first, end)
    std::uint32_t word = 0;            // the PIC word
    std::uint64_t cycle = 0;
  };

  void check_buffers(std::uint32_t p) {
    const ProgramRecord& record = programs_[p];
    std::vector<Buffer> received;
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.address || !receive.words) continue;
      received.push_back({*receive.address, *receive.address + *receive.words * WORD_BYTES,
                          *receive.pic_word, pic_cycle_of(receive)});
      if (!receive.delivered &&
          (*receive.address == 0 || *receive.address == MULTICAST_PLACEHOLDER_ADDRESS)) {
        report(FindingKind::PlaceholderAddress, p, *receive.pic_word, pic_cycle_of(receive),
               "the receive buffer is at byte " + hex(*receive.address) +
                   ", where the planners leave it until it is patched");
      }
    }
    for (std::uint32_t s = record.first_send; s < record.first_send + record.send_count; ++s) {
      const SendRecord& send = sends_[s];
      if (!send.delivered && send.source_byte == 0) {
        report(FindingKind::PlaceholderAddress, p, send.word, send.start,
               "the send buffer is at byte 0x0, where the planners leave it until it is patched");
      }
    }
    if (received.empty()) return;
    std::sort(received.begin(), received.end(), [](const Buffer& a, const Buffer& b) {
      return a.first != b.first ? a.first < b.first : a.word < b.word;
    });
    // Each receive against the one reaching furthest among those that start no later.
    std::vector<std::size_t> furthest(received.size());
    for (std::size_t k = 0; k < received.size(); ++k) {
      furthest[k] = k;
      if (k == 0) continue;
      const std::size_t before = furthest[k - 1];
      if (received[before].end > received[k].first) {
        const Buffer& a = received[before];
        const Buffer& b = received[k];
        const Buffer& later = a.word > b.word ? a : b;
        report(FindingKind::OverlappingReceives, p, later.word, later.cycle,
               "the receive buffer at " + hex(b.first) + ".." + hex(b.end) +
                   " overlaps the one at " + hex(a.first) + ".." + hex(a.end) + " (word " +
                   std::to_string(std::min(a.word, b.word)) + ")");
      }
      if (received[before].end > received[k].end) furthest[k] = before;
    }
    for (std::uint32_t s = record.first_send; s < record.first_send + record.send_count; ++s) {
      const SendRecord& send = sends_[s];
      const std::uint64_t first = send.source_byte;
      const std::uint64_t end = first + send.words * WORD_BYTES;
      // The receives that start before the send's end; the furthest-reaching of them decides.
      const auto after = std::lower_bound(
          received.begin(), received.end(), end,
          [](const Buffer& buffer, std::uint64_t byte) { return buffer.first < byte; });
      if (after == received.begin()) continue;
      const Buffer& reaching =
          received[furthest[static_cast<std::size_t>(after - received.begin()) - 1]];
      if (reaching.end <= first) continue;
      report(FindingKind::SendsFromReceivedBytes, p, send.word, send.start,
             "the send reads bytes " + hex(first) + ".." + hex(end) +
                 ", which the receive at word " + std::to_string(reaching.word) +
                 " of this tile writes (" + hex(reaching.first) + ".." + hex(reaching.end) + ")");
    }
  }

  // Checker - The report

  CheckReport finish() {
    // A word inside a data stage is reported as that, not also as a stray data word.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> in_stage;
    for (const Keyed& keyed : findings_) {
      if (keyed.finding.kind == FindingKind::EventInDataStage)
        in_stage.emplace_back(keyed.program, keyed.word);
    }
    std::sort(in_stage.begin(), in_stage.end());
    std::erase_if(findings_, [&in_stage](const Keyed& keyed) {
      return keyed.finding.kind == FindingKind::StrayDataWord &&
             std::binary_search(in_stage.begin(), in_stage.end(),
                                std::pair{keyed.program, keyed.word});
    });
    std::sort(findings_.begin(), findings_.end(), [](const Keyed& a, const Keyed& b) {
      if (a.program != b.program) return a.program < b.program;
      if (a.word != b.word) return a.word < b.word;
      return a.sequence < b.sequence;
    });
    CheckReport out;
    out.findings.reserve(findings_.size());
    for (Keyed& keyed : findings_) out.findings.push_back(std::move(keyed.finding));
    return out;
  }
};

constexpr std::array<std::string_view, FINDING_KIND_COUNT> KIND_NAMES = {
    "missing_return",           "foreign_word",         "horizon_mismatch",
    "duplicate_program",        "unknown_sender",       "selects_itself",
    "send_not_on_select_cycle", "route_does_not_reach", "wrong_data_stage",
    "event_in_data_stage",      "stray_data_word",      "stray_continuation",
    "unreceived_send",          "buffer_past_memory",   "transfer_not_carried_out",
    "unexpected_receive",       "overlapping_receives", "sends_from_received_bytes",
    "placeholder_address",
};

}  // namespace

// Checker - Reports

bool CheckReport::holds() const noexcept { return errors() == 0; }

std::size_t CheckReport::errors() const noexcept {
  return static_cast<std::size_t>(std::ranges::count_if(
      findings, [](const Finding& f) { return f.severity == Severity::Error; }));
}

std::size_t CheckReport::warnings() const noexcept { return findings.size() - errors(); }

CheckReport check_exchange(const Topology& topology, const ProgramSet& set) {
  return Checker(topology, set).run(std::nullopt);
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           std::span<const Transfer> transfers) {
  return Checker(topology, set).run(transfers);
}

// Checker - Names and text

std::string_view finding_kind_name(FindingKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < KIND_NAMES.size() ? KIND_NAMES[index] : std::string_view("unknown");
}

std::string_view severity_name(Severity severity) noexcept {
  return severity == Severity::Error ? "error" : "warning";
}

std::string to_string(const Finding& finding) {
  std::string out = finding.logical ? "tile " + std::to_string(*finding.logical) + " (physical " +
                                          std::to_string(finding.physical) + ")"
                                    : "physical tile " + std::to_string(finding.physical);
  if (finding.word) out += " word " + std::to_string(*finding.word);
  if (finding.cycle) out += " cycle " + std::to_string(*finding.cycle);
  return out + ": " + finding.message;
}

}  // namespace loomwire
