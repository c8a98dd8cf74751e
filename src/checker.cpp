// The exchange checker. One walk over every program records its sends and receives and finds the
// faults of form; a second pass resolves each receive against the send it selects (found by
// binary search in the sender's sends, which the walk records in cycle order) and checks its
// data stage; the delivery check and the buffer warnings run last. Cycles are 64-bit throughout,
// so no advance, however large, can wrap.
#include "loomwire/checker.hpp"

#include <algorithm>
#include <array>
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
  std::uint32_t words = 0;  // send plus continuation
  std::uint64_t source_byte = 0;
  std::uint32_t direction = 0;
  std::optional<std::uint32_t> continuation_direction;
  bool received = false;
  bool delivered = false;  // claimed by a transfer of the delivery check
};

struct ReceiveRecord {
  std::uint32_t program = 0;
  std::uint32_t word = 0;  // the selecting XPIC
  std::uint64_t start = 0;
  std::uint64_t select_end = 0;
  std::uint32_t selector = 0;
  std::uint32_t stage_first = 0;  // the PIC and selector-1600 XPIC words right after it
  std::uint32_t stage_count = 0;
  // Set by the second pass.
  std::optional<std::uint32_t> send;     // the matched send
  std::optional<std::uint32_t> words;    // words received, once the data stage is sound
  std::optional<std::uint32_t> address;  // receive buffer byte address, from its PIC word
  std::optional<std::uint32_t> pic_word;
  std::uint64_t pic_cycle = 0;
  bool delivered = false;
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

// Checker - The check

class Checker {
 public:
  Checker(const Topology& topology, const ProgramSet& set) : topology_(topology), set_(set) {}

  CheckReport run(std::optional<std::span<const Transfer>> transfers) {
    index_programs();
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
  std::vector<std::uint32_t> program_of_tile_;  // physical tile -> first program, or NO_PROGRAM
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
    program_of_tile_.assign(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, NO_PROGRAM);
    programs_.resize(set_.programs.size());
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      std::uint32_t& first = program_of_tile_[set_.programs[p].physical];
      if (first == NO_PROGRAM) {
        first = p;
        continue;
      }
      programs_[p].duplicate = true;
      report(FindingKind::DuplicateProgram, p, std::nullopt, std::nullopt,
             "a second program for this tile; the first is program " + std::to_string(first) +
                 " of the set");
    }
  }

  std::span<const Word> words_of(std::uint32_t program) const {
    return set_.programs[program].words;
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
    send.source_byte = SEND_BASE_WORD.get(word) * WORD_BYTES;
    send.direction = SEND_DIRECTION.get(word);
    cycle += send.words;
    std::uint32_t next = i + 1;
    if (send.words == SEND_WORDS && next < body_end &&
        exchange_kind(words[next]) == WordKind::SendContinuation) {
      const std::uint32_t more = instruction_advance(words[next]);
      send.words += more;
      send.continuation_direction = SEND_DIRECTION.get(words[next]);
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
    receive.selector = XPIC_SELECTOR.get(words[i]);
    receive.stage_first = i + 1;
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
      what = "the set's horizon of " + std::to_string(reference) + " cycles";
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
      what = "the " + std::to_string(reference) + " cycles most programs of the set span";
    }
    for (std::uint32_t p = 0; p < programs_.size(); ++p) {
      if (programs_[p].span == reference) continue;
      report(FindingKind::HorizonMismatch, p, std::nullopt, programs_[p].span,
             "the program spans " + std::to_string(programs_[p].span) + " cycles, not " + what);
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
    const std::string select = "the selecting XPIC delay (ending on cycle " +
                               std::to_string(receive.select_end) + ") names " +
                               tile_text(receive.selector);
    if (receive.selector == receiver) {
      report(FindingKind::SelectsItself, p, receive.word, receive.start,
             select + ", this tile itself");
    } else if (program_of_tile_[receive.selector] == NO_PROGRAM) {
      report(FindingKind::UnknownSender, p, receive.word, receive.start,
             select + ", which has no program in the set");
    } else {
      const std::uint32_t sender = receive.selector;
      const std::int64_t send_cycle =
          static_cast<std::int64_t>(receive.select_end) - 1 - time_to_mux(sender, receiver);
      const std::optional<std::uint32_t> found = send_at(program_of_tile_[sender], send_cycle);
      if (!found) {
        report(FindingKind::SendNotOnSelectCycle, p, receive.word, receive.start,
               select + ", but no send of that tile starts on cycle " + std::to_string(send_cycle) +
                   " as this selection needs");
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
    const bool continuation_reaches =
        !send.continuation_direction || reaches(*send.continuation_direction);
    if (reaches(send.direction) && continuation_reaches) return;
    const std::uint32_t route =
        reaches(send.direction) ? *send.continuation_direction : send.direction;
    report(FindingKind::RouteDoesNotReach, receive.program, receive.word, receive.start,
           "the matched send (word " + std::to_string(send.word) + " of " + tile_text(sender) +
               ") routes " + (reaches(send.direction) ? "its continuation " : "") +
               "with selector " + std::to_string(route) + ", which does not reach this tile (" +
               std::to_string(needed) + " or 3 would)");
  }

  void check_stage(ReceiveRecord& receive, std::optional<std::uint32_t> sent_words,
                   std::uint32_t receiver) {
    const std::uint32_t p = receive.program;
    const std::span<const Word> stage =
        words_of(p).subspan(receive.stage_first, receive.stage_count);
    const std::uint32_t phase = receiver_phase(receiver);
    const std::optional<std::uint32_t> shaped = stage_words(stage, phase);
    const std::uint32_t at = receive.stage_first;
    const std::uint64_t stage_start = receive.select_end;
    if (!shaped) {
      const std::string expected = sent_words ? " for " + words_text(*sent_words) : std::string{};
      report(FindingKind::WrongDataStage, p, at, stage_start,
             "the words after the selecting XPIC delay are not a data stage" + expected +
                 " at this tile's phase " + std::to_string(phase));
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
    std::uint64_t& pic_cycle = receive.pic_cycle;
    pic_cycle = stage_start;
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
      cycle += instruction_advance(words[receive.stage_first + k]);
    std::uint32_t i = receive.stage_first + receive.stage_count;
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
      report(FindingKind::WrongDataStage, p, receive.stage_first, receive.select_end,
             "the program ends on cycle " + std::to_string(cycle) +
                 ", before this data stage ends on cycle " + std::to_string(end));
    }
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
    const std::uint32_t program = program_of_tile_[physical];
    return program == NO_PROGRAM ? std::numeric_limits<std::uint64_t>::max() : program;
  }

  std::optional<std::uint16_t> logical_of(std::uint16_t physical,
                                          std::optional<std::uint16_t> fallback) const {
    const std::uint32_t program = program_of_tile_[physical];
    if (program != NO_PROGRAM && set_.programs[program].logical) {
      return set_.programs[program].logical;
    }
    return fallback;
  }

  void deliver(std::span<const Transfer> transfers) {
    // Receives with a sound stage, by sender and receiver tile.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_pair;
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.send || !receive.words) continue;
      const std::uint32_t key = receive.selector << 16U | set_.programs[receive.program].physical;
      by_pair[key].push_back(r);
    }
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
        deliver_one(by_pair, t, transfer, to, *sender, *receiver);
      }
    }
    for (const ReceiveRecord& receive : receives_) {
      if (!receive.send || !receive.words || receive.delivered) continue;
      const SendRecord& send = sends_[*receive.send];
      report(FindingKind::UnexpectedReceive, receive.program, receive.word, receive.start,
             "no transfer asks for this receive of " + words_text(*receive.words) + " from " +
                 tile_text(set_.programs[send.program].physical) + " (byte " +
                 hex(send.source_byte) + ") at byte " +
                 (receive.address ? hex(*receive.address) : std::string("(none)")));
    }
  }

  void deliver_one(std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>& by_pair,
                   std::uint32_t t, const Transfer& transfer, const TransferReceiver& to,
                   std::uint16_t sender, std::uint16_t receiver) {
    const auto bucket = by_pair.find(std::uint32_t{sender} << 16U | receiver);
    std::optional<std::uint32_t> candidate;
    if (bucket != by_pair.end()) {
      for (const std::uint32_t r : bucket->second) {
        ReceiveRecord& receive = receives_[r];
        if (receive.delivered) continue;
        SendRecord& send = sends_[*receive.send];
        if (*receive.words == transfer.words && send.source_byte == transfer.source_address &&
            receive.address == to.address) {
          receive.delivered = true;
          send.delivered = true;
          return;
        }
        if (!candidate) candidate = r;
      }
    }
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
                    hex(send.source_byte) + " at byte " +
                    (receive.address ? hex(*receive.address) : std::string("(none)")),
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
                          *receive.pic_word, receive.pic_cycle});
      if (!receive.delivered &&
          (*receive.address == 0 || *receive.address == MULTICAST_PLACEHOLDER_ADDRESS)) {
        report(FindingKind::PlaceholderAddress, p, *receive.pic_word, receive.pic_cycle,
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
