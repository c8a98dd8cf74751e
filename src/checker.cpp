// The exchange checker. One walk over every program records its sends and receives and finds the
// faults of form; a second pass resolves each receive against the send it selects (found by
// binary search in the sender's sends, which the walk records in cycle order) and checks its
// data stage; the delivery check, the `after` check, tile memory judged by time and the layout
// check run last. Cycles are 64-bit throughout, so no advance, however large, can wrap.
#include "loomwire/checker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/result.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"
#include "hex_text.hpp"

namespace loomwire {
namespace {

using detail::hex_text;

// Checker - Timing constants

// Bytes per word of a buffer.
constexpr std::uint64_t WORD_BYTES = 4;
// A send word carries at most 64 words; only a full one may be continued.
constexpr std::uint32_t SEND_WORDS = 64;
// At most this many PIC and selector-1600 XPIC words open a data stage.
constexpr std::size_t MAX_STAGE_WORDS = 2;
constexpr std::uint32_t NO_PROGRAM = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t NO_TILE = std::numeric_limits<std::uint16_t>::max();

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
  MaybeU32 claimed;  // the transfer of the delivery check this receive serves
  std::uint8_t stage_count = 0;  // the PIC and selector-1600 XPIC words right after it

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

  // The memory every receive leaves behind, from the records of the first passes only.
  std::vector<ProvenanceRange> trace() {
    max_findings_ = 0;  // only the records are wanted
    index_topology();
    index_programs();
    reserve_records();
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) walk(p);
    for (ReceiveRecord& receive : receives_) resolve(receive);
    return ranges(follow());
  }

  CheckReport run(const CheckInputs& inputs) {
    max_findings_ = inputs.max_findings;
    index_topology();
    index_programs();
    reserve_records();
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) walk(p);
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) check_bits(p);
    check_spans();
    for (ReceiveRecord& receive : receives_) resolve(receive);
    report_strays();
    for (const SendRecord& send : sends_) check_send(send);
    if (inputs.transfers) {
      validate_transfers(*inputs.transfers);
      deliver(*inputs.transfers);
      check_after(*inputs.transfers);
    }
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) check_placeholders(p);
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) check_memory(p);
    if (inputs.layout) check_layout(*inputs.layout);
    return finish();
  }

 private:
  // Where a finding goes in the report: by program, then word, then the order of reporting.
  struct Key {
    std::uint64_t program = 0;
    std::uint64_t word = 0;  // 0 for none, else word + 1
    std::uint64_t sequence = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Keyed {
    Key key;
    Finding finding;
  };
  static bool by_key(const Keyed& a, const Keyed& b) { return a.key < b.key; }

  const Topology& topology_;
  const ProgramSet& set_;
  // Physical tile -> its first program. A hash map, not a table of every 16-bit tile: small sets
  // are checked often (by the tests, the fuzzer, the compiler on each of its outputs).
  std::unordered_map<std::uint16_t, std::uint32_t> first_program_;
  std::vector<ProgramRecord> programs_;
  std::vector<SendRecord> sends_;
  std::vector<ReceiveRecord> receives_;
  std::vector<Keyed> findings_;  // at most max_findings_, the first in report order
  std::size_t max_findings_ = DEFAULT_MAX_FINDINGS;
  std::size_t errors_left_out_ = 0, warnings_left_out_ = 0;
  std::uint64_t next_sequence_ = 0;

  // Checker - Reporting

  // `message` is the sentence, or a callable that makes it: a finding past the cap is counted
  // and never written out, so large sets of faults cost no sentence each.
  template <class Message>
  void report(FindingKind kind, std::uint32_t program, std::optional<std::uint32_t> word,
              std::optional<std::uint64_t> cycle, Message&& message,
              std::optional<std::uint32_t> transfer = std::nullopt) {
    const TileProgram& tile = set_.programs[program];
    report_tile(kind, program, tile.physical, tile.logical, word, cycle,
                std::forward<Message>(message), transfer);
  }

  template <class Message>
  void report_tile(FindingKind kind, std::uint64_t order, std::uint16_t physical,
                   std::optional<std::uint16_t> logical, std::optional<std::uint32_t> word,
                   std::optional<std::uint64_t> cycle, Message&& message,
                   std::optional<std::uint32_t> transfer,
                   std::optional<std::uint64_t> sequence = std::nullopt) {
    const Key key{order, word ? std::uint64_t{*word} + 1 : 0,
                  sequence ? *sequence : next_sequence_++};
    if (findings_.size() == max_findings_ && (findings_.empty() || !(key < findings_.front().key))) {
      leave_out(severity_of(kind));
      return;
    }
    std::string text;
    if constexpr (std::is_invocable_v<Message>) {
      text = message();
    } else {
      text = std::forward<Message>(message);
    }
    Finding finding{.severity = severity_of(kind),
                    .kind = kind,
                    .physical = physical,
                    .logical = logical,
                    .word = word,
                    .cycle = cycle ? narrow(*cycle) : std::nullopt,
                    .transfer = transfer,
                    .message = std::move(text)};
    // A heap with the last finding in report order on top, once the cap is reached.
    if (findings_.size() == max_findings_) {
      std::pop_heap(findings_.begin(), findings_.end(), by_key);
      leave_out(findings_.back().finding.severity);
      findings_.back() = {key, std::move(finding)};
    } else {
      findings_.push_back({key, std::move(finding)});
    }
    std::push_heap(findings_.begin(), findings_.end(), by_key);
  }

  void leave_out(Severity severity) {
    ++(severity == Severity::Error ? errors_left_out_ : warnings_left_out_);
  }

  // Checker - Tiles by name

  // Physical tile -> the topology's logical tile, NO_TILE for a number that is no tile.
  std::vector<std::uint16_t> logical_of_physical_;

  void index_topology() {
    const std::span<const std::uint16_t> table = topology_.logical_to_physical();
    std::uint16_t largest = 0;
    for (const std::uint16_t physical : table) largest = std::max(largest, physical);
    logical_of_physical_.assign(table.empty() ? 0 : std::size_t{largest} + 1, NO_TILE);
    for (std::size_t logical = 0; logical < table.size(); ++logical) {
      logical_of_physical_[table[logical]] = static_cast<std::uint16_t>(logical);
    }
  }

  bool is_tile(std::uint32_t physical) const {
    return physical < logical_of_physical_.size() && logical_of_physical_[physical] != NO_TILE;
  }

  // The logical tile the set labels `physical` with, else the topology's, else none.
  std::optional<std::uint16_t> label_of(std::uint32_t physical) const {
    const std::uint32_t program = program_of(physical);
    if (program != NO_PROGRAM && set_.programs[program].logical) {
      return set_.programs[program].logical;
    }
    if (is_tile(physical)) return logical_of_physical_[physical];
    return std::nullopt;
  }

  // `tile 5 (physical 53)`, or `physical tile 1500` for a tile with no logical number.
  std::string tile_text(std::uint32_t physical) const {
    const std::optional<std::uint16_t> logical = label_of(physical);
    if (!logical) return "physical tile " + std::to_string(physical);
    return "tile " + std::to_string(*logical) + " (physical " + std::to_string(physical) + ")";
  }

  // Checker - Programs by tile

  void index_programs() {
    first_program_.reserve(set_.programs.size());
    programs_.resize(set_.programs.size());
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      if (!is_tile(set_.programs[p].physical)) {
        report(FindingKind::UnknownTile, p, std::nullopt, std::nullopt,
               "physical tile " + std::to_string(set_.programs[p].physical) +
                   " is not a tile of the topology (" +
                   std::to_string(topology_.tile_count()) + " tiles)");
      }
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
          report(FindingKind::ForeignWord, p, i, cycle, [word] {
            return "\"" + disassemble(word) +
                   "\" is not an exchange word (plain, PIC or XPIC delay, send or send "
                   "continuation)";
          });
          break;
        case WordKind::PlainDelay:
          break;
        case WordKind::Send:
          i = record_send(p, i, cycle, record.body_end);
          continue;
        case WordKind::SendContinuation:
          report(FindingKind::StrayContinuation, p, i, cycle,
                 [] { return std::string("a send continuation that does not follow a 64-word send"); });
          break;
        case WordKind::PicDelay:
          strays_.push_back({p, i, cycle, next_sequence_++});
          break;
        case WordKind::XpicDelay:
          if (XPIC_SELECTOR.get(word) == DATA_STAGE_SELECTOR) {
            strays_.push_back({p, i, cycle, next_sequence_++});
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

  // A PIC word or a selector-1600 XPIC word the walk met outside any data stage, reported once
  // the receives are resolved: a word inside a data stage is reported as that, not as stray.
  struct Stray {
    std::uint32_t program = 0, word = 0;
    std::uint64_t cycle = 0, sequence = 0;
  };
  std::vector<Stray> strays_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> in_stage_;  // program, word

  void report_strays() {
    std::sort(in_stage_.begin(), in_stage_.end());
    for (const Stray& stray : strays_) {
      if (std::binary_search(in_stage_.begin(), in_stage_.end(),
                             std::pair{stray.program, stray.word})) {
        continue;
      }
      const TileProgram& tile = set_.programs[stray.program];
      const bool pic = is_pic_delay(tile.words[stray.word]);
      report_tile(FindingKind::StrayDataWord, stray.program, tile.physical, tile.logical,
                  stray.word, stray.cycle, [pic] {
                    return std::string(pic ? "a PIC delay outside any data stage: no selecting "
                                             "XPIC delay precedes it"
                                           : "an XPIC delay with the data-stage selector 1600 "
                                             "outside any data stage");
                  }, std::nullopt, stray.sequence);
    }
  }

  // Exchange words with a bit set that no planner sets: they would still time as planned, but
  // the hardware reads those bits.
  void check_bits(std::uint32_t p) {
    const std::span<const Word> words = words_of(p);
    std::uint64_t cycle = 0;
    for (std::uint32_t i = 0; i < programs_[p].body_end; ++i) {
      const Word word = words[i];
      const char* what = nullptr;
      switch (exchange_kind(word)) {
        case WordKind::PicDelay:
          if (PIC_FLAG.get(word) != 0) what = "the PIC delay sets its flag (bit 18)";
          break;
        case WordKind::XpicDelay:
          if (XPIC_FLAG.get(word) != 0) what = "the XPIC delay sets its flag (bit 13)";
          break;
        case WordKind::SendContinuation:
          if (SEND_OFF_BASE_WORD.get(word) != 0) {
            what = "the send continuation sets base-word bits (bits 3 to 13)";
          }
          break;
        default:
          break;
      }
      if (what != nullptr) {
        report(FindingKind::UnplannedBits, p, i, cycle, [what, word] {
          return std::string(what) + ", which the planners never set: \"" + disassemble(word) +
                 "\"";
        });
      }
      cycle += instruction_advance(word);
    }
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
             "the send of " + words_text(send.words) + " from byte " + hex_text(send.source_byte) +
                 " reads past the end of tile memory (" + hex_text(TILE_MEMORY_BYTES) + ")");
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

  // Whether `stage` (the PIC and selector-1600 XPIC words after a selecting XPIC) is `shape`.
  static bool stage_is(std::span<const Word> stage, const StageShape& shape) {
    const auto pic_is = [](Word w, std::uint32_t advance) {
      return is_pic_delay(w) && instruction_advance(w) == advance;
    };
    const auto xpic_is = [](Word w, std::uint32_t advance) {
      return is_stage_xpic(w) && instruction_advance(w) == advance;
    };
    switch (shape.form) {
      case StageForm::PicOnly:
        return stage.size() == 1 && pic_is(stage[0], shape.pic);
      case StageForm::XpicThenPic:
        return stage.size() == 2 && xpic_is(stage[0], shape.xpic) && pic_is(stage[1], shape.pic);
      case StageForm::PicThenXpic:
        return stage.size() == 2 && pic_is(stage[0], shape.pic) && xpic_is(stage[1], shape.xpic);
    }
    return false;
  }

  // The words a data stage is for, from its shape and the receiver's phase; nothing when it has
  // the shape of none. The XPIC word's advance names the count (or one of two: 52 and 53 both
  // advance it by one); the whole stage must then be that count's shape.
  static std::optional<std::uint32_t> stage_words(std::span<const Word> stage,
                                                  std::uint32_t phase) {
    std::array<std::uint32_t, 2> candidates{};
    std::size_t count = 0;
    bool pic_only = false;
    if (stage.size() == 1) {
      candidates[count++] = 1;
      pic_only = true;
    } else if (stage.size() == 2 && is_stage_xpic(stage[0])) {
      candidates[count++] = instruction_advance(stage[0]);
    } else if (stage.size() == 2 && is_stage_xpic(stage[1])) {
      const std::uint32_t extra = instruction_advance(stage[1]);
      if (extra == 1) candidates[count++] = SHORT_STAGE_WORDS;
      candidates[count++] = SHORT_STAGE_WORDS + extra;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (candidates[k] != 0 &&
          stage_is(stage, data_stage_shape(candidates[k], phase, pic_only))) {
        return candidates[k];
      }
    }
    return std::nullopt;
  }

  void resolve(ReceiveRecord& receive) {
    const std::uint32_t p = receive.program;
    const std::uint32_t receiver = set_.programs[p].physical;
    std::optional<std::uint32_t> sent_words;
    bool reaches = false;
    // Built only for a finding: most receives have none.
    const auto select = [this, &receive] {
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
        const SendRecord& send = sends_[*found];
        receive.send = *found;
        sent_words = send.words;
        reaches = check_route(receive, send, sender, receiver);
      }
    }
    check_stage(receive, sent_words, receiver);
    // Only a receive that really takes the data counts for its send.
    if (receive.send && receive.words && reaches) sends_[*receive.send].received = true;
  }

  // Whether the matched send's route reaches this tile; reported when not.
  bool check_route(const ReceiveRecord& receive, const SendRecord& send, std::uint32_t sender,
                   std::uint32_t receiver) {
    const std::uint32_t needed = direction(sender, receiver);
    const auto reaches = [needed](std::uint32_t route) {
      return route == DIRECTION_BROADCAST || route == needed;
    };
    std::uint32_t route = send.direction;
    const bool continuation = reaches(route);
    if (continuation) {
      if (!send.continuation_direction || reaches(*send.continuation_direction)) return true;
      route = *send.continuation_direction;
    }
    report(FindingKind::RouteDoesNotReach, receive.program, receive.word, receive.start,
           "the matched send (word " + std::to_string(send.word) + " of " + tile_text(sender) +
               ") routes " + (continuation ? "its continuation " : "") + "with selector " +
               std::to_string(route) + ", which does not reach this tile (" +
               std::to_string(needed) + " or 3 would)");
    return false;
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
             "the receive of " + words_text(*receive.words) + " at byte " + hex_text(*receive.address) +
                 " writes past the end of tile memory (" + hex_text(TILE_MEMORY_BYTES) + ")");
    }
  }

  // Walks the closing plain delays of a sound data stage up to its end.
  void check_stage_end(const ReceiveRecord& receive, std::uint32_t phase) {
    const std::uint32_t p = receive.program;
    const std::span<const Word> words = words_of(p);
    const std::uint64_t end = receive.select_end + data_stage_cycles(*receive.words, phase);
    std::uint64_t cycle = receive.select_end;
    for (std::uint32_t k = 0; k < receive.stage_count; ++k)
      cycle += instruction_advance(words[receive.stage_first() + k]);
    std::uint32_t i = receive.stage_first() + receive.stage_count;
    for (; cycle < end && i < programs_[p].body_end; ++i) {
      const Word word = words[i];
      const std::uint32_t advance = instruction_advance(word);
      if (advance != 0 && !is_plain_delay(word)) {
        in_stage_.emplace_back(p, i);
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
    report(FindingKind::UnreceivedSend, send.program, send.word, send.start, [&send] {
      return "no tile receives this send of " + words_text(send.words) +
             ": no selecting XPIC delay names this tile on the cycle it would need, with a "
             "route that reaches it and a sound data stage";
    });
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

    // The first receive with `key`, claimed or not.
    std::optional<std::uint32_t> any(const Delivered& key) {
      const Slot& slot = slot_of(key);
      if (slot.first == NONE) return std::nullopt;
      return slot.first;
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

    // Calls `visit(r)` for the receives with `key`, from the first that `claimed` does not hold
    // on, in chain order, while it returns true.
    template <class Claimed, class Visit>
    void each(const Delivered& key, Claimed claimed, Visit visit) {
      if (!first(key, claimed)) return;
      for (std::uint32_t r = slot_of(key).head; r != NONE; r = next_[r]) {
        if (!visit(r)) return;
      }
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

  // Checker - Validating the transfer list

  // Per transfer: whether the compiler would accept it (its `after` entries included).
  std::vector<bool> valid_;

  void validate_transfers(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    valid_.assign(count, true);
    for (std::uint32_t t = 0; t < count; ++t) {
      const Result<void> checked = validate_transfer(topology_, transfers[t]);
      if (!checked) {
        valid_[t] = false;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) + " is one the compiler refuses: " +
                            describe(checked.error()));
      }
      for (std::uint32_t k = 0; k < transfers[t].after.size(); ++k) {
        const std::uint32_t entry = transfers[t].after[k];
        if (entry < count) continue;
        valid_[t] = false;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) + " lists " + std::to_string(entry) +
                            " in after (entry " + std::to_string(k) + "), but the list has " +
                            std::to_string(count) + " transfers");
      }
    }
    check_after_circles(transfers);
  }

  // Transfers that wait on each other in a circle of `after` entries: every transfer that can
  // never start is reported, with an entry that keeps it waiting. Kahn's order over the entries
  // in range; what it never reaches waits on a circle.
  void check_after_circles(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    std::vector<std::uint32_t> waiting(count, 0), begin(count + 1, 0), followers;
    for (std::uint32_t t = 0; t < count; ++t) {
      for (const std::uint32_t entry : transfers[t].after) {
        if (entry < count) ++begin[entry + 1];
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) begin[t + 1] += begin[t];
    followers.resize(begin[count]);
    std::vector<std::uint32_t> cursor(begin.begin(), begin.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      for (const std::uint32_t entry : transfers[t].after) {
        if (entry >= count) continue;
        followers[cursor[entry]++] = t;
        ++waiting[t];
      }
    }
    std::vector<std::uint32_t> ready;
    for (std::uint32_t t = 0; t < count; ++t) {
      if (waiting[t] == 0) ready.push_back(t);
    }
    while (!ready.empty()) {
      const std::uint32_t t = ready.back();
      ready.pop_back();
      for (std::uint32_t k = begin[t]; k < begin[t + 1]; ++k) {
        if (--waiting[followers[k]] == 0) ready.push_back(followers[k]);
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) {
      if (waiting[t] == 0) continue;
      valid_[t] = false;
      const std::span<const std::uint32_t> after = transfers[t].after;
      for (std::uint32_t k = 0; k < after.size(); ++k) {
        if (after[k] >= count || waiting[after[k]] == 0) continue;
        report_transfer(FindingKind::InvalidTransfer, t, transfers[t],
                        "transfer " + std::to_string(t) + " lists " + std::to_string(after[k]) +
                            " in after (entry " + std::to_string(k) +
                            "), and they wait on each other in a circle");
        break;
      }
    }
  }

  // A finding about transfer t as a whole, placed at its sender's program when it has one.
  void report_transfer(FindingKind kind, std::uint32_t t, const Transfer& transfer,
                       std::string message) {
    const Result<std::uint16_t> sender = topology_.physical(transfer.sender);
    const std::uint16_t physical = sender ? *sender : NO_PHYSICAL_TILE;
    const std::optional<std::uint16_t> logical =
        sender ? logical_of(physical, transfer.sender) : std::optional<std::uint16_t>{};
    report_tile(kind, sender ? order_of(physical) : std::numeric_limits<std::uint64_t>::max(),
                physical, logical, std::nullopt, std::nullopt, std::move(message), t);
  }

  // Checker - Delivery

  // Matching transfers to what the programs do. A send carries out a transfer when its sound
  // receives are exactly the transfer's receivers (tile and address), with its words and source;
  // such sends and transfers are grouped by that signature. Within a group any transfer may take
  // any send, so the choice is made by time: the sends of all groups are swept in the order they
  // start, and each is taken by a transfer of its group whose `after` entries have all been served
  // and have ended by then, the one that must start soonest first (its latest start, worked out
  // backwards from the transfers that wait on it). What the sweep leaves is matched receive by
  // receive, a multicast's receivers from one send where one serves them all; every choice is then
  // proved, so a late row is never accepted, only sometimes shown against another send.

  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  // How many receives of one key the matching of a leftover transfer looks at, so that many
  // leftovers of one key cost no more than a bounded walk each.
  static constexpr std::uint32_t LEFTOVER_TRIES = 64;

  // A receiver as matched: physical tile and byte address, in the order signatures compare.
  struct Destination {
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    auto operator<=>(const Destination&) const = default;
  };

  // Per send, its sound receives sorted by destination (CSR), and the end of its last row.
  std::vector<std::uint32_t> send_first_, send_receives_;
  std::vector<std::uint64_t> send_row_end_;
  // Per valid transfer, its receivers by destination (CSR) with their index in the transfer.
  std::vector<std::uint32_t> transfer_first_;
  std::vector<std::pair<Destination, std::uint32_t>> transfer_destinations_;
  // Valid transfers in an order where every transfer comes after those it lists, and for each the
  // transfers that list it (CSR).
  std::vector<std::uint32_t> topological_, follower_first_, followers_;

  // What every transfer's rows came to, from the receives it claimed.
  struct Served {
    MaybeU32 first_send;       // the send that starts first
    MaybeU32 last_send;        // the send that starts last (another one when split)
    std::uint64_t end = 0;     // the latest end of its rows
    MaybeU32 last_receive;     // the receive ending last, when a receive ends last
    MaybeU32 ending_send;      // the send ending last, when a send ends last
  };
  std::vector<Served> served_;

  std::uint64_t stage_end(const ReceiveRecord& receive) const {
    return receive.select_end +
           data_stage_cycles(*receive.words,
                             receiver_phase(set_.programs[receive.program].physical));
  }

  Destination destination_of(std::uint32_t r) const {
    return {set_.programs[receives_[r].program].physical, *receives_[r].address};
  }

  void index_sends() {
    send_first_.assign(sends_.size() + 1, 0);
    for (const ReceiveRecord& receive : receives_) {
      if (receive.send && receive.words) ++send_first_[*receive.send + 1];
    }
    for (std::size_t k = 0; k < sends_.size(); ++k) send_first_[k + 1] += send_first_[k];
    send_receives_.resize(send_first_.back());
    std::vector<std::uint32_t> cursor(send_first_.begin(), send_first_.end() - 1);
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send && receives_[r].words) send_receives_[cursor[*receives_[r].send]++] = r;
    }
    send_row_end_.resize(sends_.size());
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      const auto first = send_receives_.begin() + send_first_[k];
      const auto last = send_receives_.begin() + send_first_[k + 1];
      std::sort(first, last, [this](std::uint32_t a, std::uint32_t b) {
        return std::pair{destination_of(a), a} < std::pair{destination_of(b), b};
      });
      std::uint64_t end = sends_[k].start + sends_[k].words;
      for (auto it = first; it != last; ++it) end = std::max(end, stage_end(receives_[*it]));
      send_row_end_[k] = end;
    }
  }

  void index_transfers(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    transfer_first_.assign(count + 1, 0);
    for (std::uint32_t t = 0; t < count; ++t) {
      transfer_first_[t + 1] =
          transfer_first_[t] +
          (valid_[t] ? static_cast<std::uint32_t>(transfers[t].receivers.size()) : 0U);
    }
    transfer_destinations_.resize(transfer_first_.back());
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      const auto first = transfer_destinations_.begin() + transfer_first_[t];
      for (std::uint32_t i = 0; i < transfers[t].receivers.size(); ++i) {
        const TransferReceiver& to = transfers[t].receivers[i];
        first[i] = {{*topology_.physical(to.tile), to.address}, i};
      }
      std::sort(first, first + static_cast<std::ptrdiff_t>(transfers[t].receivers.size()));
    }
    // Kahn's order over the valid transfers (their entries are in range and without circles).
    follower_first_.assign(count + 1, 0);
    std::vector<std::uint32_t> waiting(count, 0);
    // Entries naming a transfer the compiler refuses are left out: it is never served.
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      for (const std::uint32_t u : transfers[t].after) {
        if (valid_[u]) ++follower_first_[u + 1];
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) follower_first_[t + 1] += follower_first_[t];
    followers_.resize(follower_first_.back());
    std::vector<std::uint32_t> cursor(follower_first_.begin(), follower_first_.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!valid_[t]) continue;
      for (const std::uint32_t u : transfers[t].after) {
        if (!valid_[u]) continue;
        followers_[cursor[u]++] = t;
        ++waiting[t];
      }
    }
    topological_.clear();
    for (std::uint32_t t = 0; t < count; ++t) {
      if (valid_[t] && waiting[t] == 0) topological_.push_back(t);
    }
    for (std::size_t at = 0; at < topological_.size(); ++at) {
      const std::uint32_t u = topological_[at];
      for (std::uint32_t f = follower_first_[u]; f < follower_first_[u + 1]; ++f) {
        if (--waiting[followers_[f]] == 0) topological_.push_back(followers_[f]);
      }
    }
  }

  // The signature groups: every valid transfer and every received send by its sender, words,
  // source and destinations; a group id per transfer and send (NONE: in no group with both).
  struct Groups {
    std::vector<std::uint32_t> of_transfer, of_send;
    std::vector<std::uint32_t> transfer_first, sends_first;  // CSR over groups
    std::vector<std::uint32_t> transfers, sends;             // sends in the order they start
  };

  Groups group(std::span<const Transfer> transfers) const {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    // Entries: transfers as themselves, sends as count + k.
    const auto destinations = [&](std::uint32_t e) -> std::uint32_t {
      return e < count ? transfer_first_[e + 1] - transfer_first_[e]
                       : send_first_[e - count + 1] - send_first_[e - count];
    };
    const auto destination = [&](std::uint32_t e, std::uint32_t i) {
      return e < count ? transfer_destinations_[transfer_first_[e] + i].first
                       : destination_of(send_receives_[send_first_[e - count] + i]);
    };
    const auto head = [&](std::uint32_t e) {
      if (e < count) {
        const Transfer& t = transfers[e];
        return std::tuple{std::uint32_t{*topology_.physical(t.sender)}, t.words,
                          t.source_address};
      }
      const SendRecord& send = sends_[e - count];
      return std::tuple{std::uint32_t{set_.programs[send.program].physical}, send.words,
                        send.source_byte};
    };
    const auto hash = [&](std::uint32_t e) {
      const auto mix = [](std::uint64_t h, std::uint64_t v) {
        h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
        return h ^ (h >> 31U);
      };
      const auto [sender, words, source] = head(e);
      std::uint64_t h = mix(mix(mix(sender, words), source), destinations(e));
      for (std::uint32_t i = 0; i < destinations(e); ++i) {
        const Destination d = destination(e, i);
        h = mix(h, std::uint64_t{d.tile} << 32U | d.address);
      }
      return h;
    };
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
      if (head(a) != head(b) || destinations(a) != destinations(b)) return false;
      for (std::uint32_t i = 0; i < destinations(a); ++i) {
        if (destination(a, i) != destination(b, i)) return false;
      }
      return true;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    for (std::uint32_t t = 0; t < count; ++t) {
      if (valid_[t]) entries.emplace_back(hash(t), t);
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (send_first_[k + 1] != send_first_[k]) entries.emplace_back(hash(count + k), count + k);
    }
    std::sort(entries.begin(), entries.end());
    Groups out;
    out.of_transfer.assign(count, NONE);
    out.of_send.assign(sends_.size(), NONE);
    std::vector<std::uint32_t> group_of_entry(entries.size(), NONE);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> classes;  // representative, group
    std::uint32_t groups = 0;
    std::vector<std::uint8_t> has_transfer, has_send;
    for (std::size_t a = 0; a < entries.size();) {
      std::size_t b = a;
      while (b < entries.size() && entries[b].first == entries[a].first) ++b;
      classes.clear();
      for (std::size_t e = a; e < b; ++e) {
        const std::uint32_t entry = entries[e].second;
        const auto found = std::find_if(classes.begin(), classes.end(),
                                        [&](const auto& c) { return same(c.first, entry); });
        std::uint32_t g = 0;
        if (found == classes.end()) {
          g = groups++;
          classes.emplace_back(entry, g);
          has_transfer.push_back(0);
          has_send.push_back(0);
        } else {
          g = found->second;
        }
        group_of_entry[e] = g;
        (entry < count ? has_transfer : has_send)[g] = 1;
      }
      a = b;
    }
    // Keep only groups with both a transfer and a send, renumbered.
    std::vector<std::uint32_t> renumber(groups, NONE);
    std::uint32_t kept = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (has_transfer[g] != 0 && has_send[g] != 0) renumber[g] = kept++;
    }
    out.transfer_first.assign(kept + 1, 0);
    out.sends_first.assign(kept + 1, 0);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const std::uint32_t g = renumber[group_of_entry[e]];
      if (g == NONE) continue;
      const std::uint32_t entry = entries[e].second;
      if (entry < count) {
        out.of_transfer[entry] = g;
        ++out.transfer_first[g + 1];
      } else {
        out.of_send[entry - count] = g;
        ++out.sends_first[g + 1];
      }
    }
    for (std::uint32_t g = 0; g < kept; ++g) {
      out.transfer_first[g + 1] += out.transfer_first[g];
      out.sends_first[g + 1] += out.sends_first[g];
    }
    out.transfers.resize(out.transfer_first.back());
    out.sends.resize(out.sends_first.back());
    std::vector<std::uint32_t> at_transfer(out.transfer_first.begin(), out.transfer_first.end() - 1);
    std::vector<std::uint32_t> at_send(out.sends_first.begin(), out.sends_first.end() - 1);
    for (std::uint32_t t = 0; t < count; ++t) {
      if (out.of_transfer[t] != NONE) out.transfers[at_transfer[out.of_transfer[t]]++] = t;
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (out.of_send[k] != NONE) out.sends[at_send[out.of_send[k]]++] = k;
    }
    for (std::uint32_t g = 0; g < kept; ++g) {
      std::sort(out.sends.begin() + out.sends_first[g], out.sends.begin() + out.sends_first[g + 1],
                [this](std::uint32_t a, std::uint32_t b) {
                  return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
                });
    }
    return out;
  }

  // Per transfer of a group, the latest cycle its send may start on so that every transfer
  // waiting on it can still take a send of its own group in time (capacity aside); the sweep
  // serves the transfer with the earliest of these first.
  std::vector<std::int64_t> latest_starts(const Groups& groups) const {
    constexpr std::int64_t OPEN = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> latest(groups.of_transfer.size(), OPEN);
    for (const std::uint32_t t : std::ranges::reverse_view(topological_)) {
      std::int64_t limit = OPEN;
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        limit = std::min(limit, latest[followers_[f]]);
      }
      const std::uint32_t g = groups.of_transfer[t];
      if (g == NONE) {
        latest[t] = limit;
        continue;
      }
      const auto first = groups.sends.begin() + groups.sends_first[g];
      const auto last = groups.sends.begin() + groups.sends_first[g + 1];
      const auto start = [this](std::uint32_t k) { return static_cast<std::int64_t>(sends_[k].start); };
      if (limit == OPEN) {
        latest[t] = start(*(last - 1));
        continue;
      }
      std::int64_t span = 0;  // the cycles from a send's start to the end of its last row
      for (auto k = first; k != last; ++k) {
        span = std::max(span, static_cast<std::int64_t>(send_row_end_[*k] - sends_[*k].start));
      }
      const std::int64_t target = limit - span;
      const auto past = std::upper_bound(first, last, target, [&](std::int64_t c, std::uint32_t k) {
        return c < start(k);
      });
      latest[t] = past == first ? target : start(*(past - 1));
    }
    return latest;
  }

  void claim(std::uint32_t r, std::uint32_t t) {
    receives_[r].claimed = t;
    sends_[*receives_[r].send].delivered = true;
  }

  // The sweep over the sends of every group, in the order they start.
  void sweep(const Groups& groups) {
    const std::vector<std::int64_t> latest = latest_starts(groups);
    const std::size_t count = groups.of_transfer.size();
    std::vector<std::uint32_t> waiting(count, 0);
    std::vector<std::uint64_t> release(count, 0);
    for (const std::uint32_t t : topological_) {
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        ++waiting[followers_[f]];
      }
    }
    // Per group, a heap of its transfers that may take a send, in its slice of `ready`.
    std::vector<std::uint32_t> ready(groups.transfers.size());
    std::vector<std::uint32_t> ready_size(groups.transfer_first.size() - 1, 0);
    const auto later = [&latest](std::uint32_t a, std::uint32_t b) {
      return std::pair{latest[a], a} > std::pair{latest[b], b};
    };
    const auto make_ready = [&](std::uint32_t t) {
      const std::uint32_t g = groups.of_transfer[t];
      if (g == NONE) return;
      const auto first = ready.begin() + groups.transfer_first[g];
      first[ready_size[g]++] = t;
      std::push_heap(first, first + ready_size[g], later);
    };
    using Pending = std::pair<std::uint64_t, std::uint32_t>;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    for (const std::uint32_t t : topological_) {
      if (waiting[t] == 0) make_ready(t);
    }
    std::vector<std::uint32_t> order = groups.sends;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
    });
    for (const std::uint32_t k : order) {
      while (!pending.empty() && pending.top().first <= sends_[k].start) {
        make_ready(pending.top().second);
        pending.pop();
      }
      const std::uint32_t g = groups.of_send[k];
      if (ready_size[g] == 0) continue;
      const auto first = ready.begin() + groups.transfer_first[g];
      std::pop_heap(first, first + ready_size[g], later);
      const std::uint32_t t = first[--ready_size[g]];
      // Same signature: the i-th destination of each is the i-th of the other.
      for (std::uint32_t i = 0; i < send_first_[k + 1] - send_first_[k]; ++i) {
        claim(send_receives_[send_first_[k] + i], t);
      }
      for (std::uint32_t f = follower_first_[t]; f < follower_first_[t + 1]; ++f) {
        const std::uint32_t v = followers_[f];
        release[v] = std::max(release[v], send_row_end_[k]);
        if (--waiting[v] == 0) pending.emplace(release[v], v);
      }
    }
  }

  // The unclaimed receive of send k at `to`, if any.
  std::optional<std::uint32_t> receive_of(std::uint32_t k, const Destination& to) const {
    const auto first = send_receives_.begin() + send_first_[k];
    const auto last = send_receives_.begin() + send_first_[k + 1];
    for (auto it = std::lower_bound(first, last, to,
                                    [this](std::uint32_t r, const Destination& d) {
                                      return destination_of(r) < d;
                                    });
         it != last && destination_of(*it) == to; ++it) {
      if (!receives_[*it].claimed) return *it;
    }
    return std::nullopt;
  }

  // Whether send k has an unclaimed receive for every receiver of transfer t.
  bool serves_all(std::uint32_t t, std::uint32_t k) const {
    for (std::uint32_t i = transfer_first_[t]; i < transfer_first_[t + 1]; ++i) {
      if (!receive_of(k, transfer_destinations_[i].first)) return false;
    }
    return true;
  }

  // The latest end of the rows of the transfers t lists that have claimed a receive so far.
  std::uint64_t release_of(const Transfer& transfer) const {
    std::uint64_t release = 0;
    for (const std::uint32_t u : transfer.after) {
      if (served_[u].first_send) release = std::max(release, served_[u].end);
    }
    return release;
  }

  void note_claim(std::uint32_t t, std::uint32_t r) {
    const ReceiveRecord& receive = receives_[r];
    const std::uint32_t k = *receive.send;
    const SendRecord& send = sends_[k];
    Served& served = served_[t];
    const auto starts_before = [this](std::uint32_t a, std::uint32_t b) {
      return std::pair{sends_[a].start, a} < std::pair{sends_[b].start, b};
    };
    if (!served.first_send || starts_before(k, *served.first_send)) served.first_send = k;
    if (!served.last_send || starts_before(*served.last_send, k)) served.last_send = k;
    const std::uint64_t send_end = send.start + send.words;
    const std::uint64_t receive_end = stage_end(receive);
    if (receive_end > served.end || (receive_end == served.end && served.ending_send)) {
      served.end = receive_end;
      served.last_receive = r;
      served.ending_send = MaybeU32{};
    }
    if (send_end > served.end) {
      served.end = send_end;
      served.ending_send = k;
      served.last_receive = MaybeU32{};
    }
  }

  void deliver(std::span<const Transfer> transfers) {
    const auto count = static_cast<std::uint32_t>(transfers.size());
    served_.assign(count, Served{});
    index_sends();
    index_transfers(transfers);
    sweep(group(transfers));
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].claimed) note_claim(*receives_[r].claimed, r);
    }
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
    const auto claimed = [this](std::uint32_t r) { return static_cast<bool>(receives_[r].claimed); };
    for (const std::uint32_t t : topological_) {
      if (served_[t].first_send) continue;  // served by the sweep
      const Transfer& transfer = transfers[t];
      // A valid transfer names tiles of the topology only.
      const std::uint16_t sender = *topology_.physical(transfer.sender);
      const auto key_of = [&](const TransferReceiver& to) {
        return Delivered{pair_of(sender, *topology_.physical(to.tile)), transfer.words,
                         transfer.source_address, to.address};
      };
      // One send for every receiver, the first that starts after what t waits on has ended.
      const std::uint64_t release = release_of(transfer);
      std::optional<std::uint32_t> chosen, early;
      std::uint32_t tries = 0;
      exact.each(key_of(transfer.receivers.front()), claimed, [&](std::uint32_t r) {
        if (++tries > LEFTOVER_TRIES) return false;
        if (receives_[r].claimed) return true;
        const std::uint32_t k = *receives_[r].send;
        if (serves_all(t, k)) {
          if (sends_[k].start >= release) {
            chosen = k;
            return false;
          }
          if (!early) early = k;
        }
        return true;
      });
      if (!chosen) chosen = early;
      if (chosen) {
        for (std::uint32_t i = transfer_first_[t]; i < transfer_first_[t + 1]; ++i) {
          const std::uint32_t r = *receive_of(*chosen, transfer_destinations_[i].first);
          claim(r, t);
          note_claim(t, r);
        }
        continue;
      }
      // No one send serves them all: each receiver from the first receive of its own.
      for (const TransferReceiver& to : transfer.receivers) {
        const Delivered key = key_of(to);
        if (const std::optional<std::uint32_t> r = exact.first(key, claimed)) {
          claim(*r, t);
          note_claim(t, *r);
          continue;
        }
        if (!near) {
          near.emplace(receives_.size(), sound.size(), by_pair);
          for (const std::uint32_t r : sound) near->add(r);
        }
        const std::uint16_t receiver = *topology_.physical(to.tile);
        const std::optional<std::uint32_t> taken = exact.any(key);
        report_missing(t, transfer, to, sender, receiver,
                       taken ? taken : near->first(Delivered{key.pair}, claimed),
                       taken.has_value());
      }
    }
    for (std::uint32_t t = 0; t < count; ++t) {
      const Served& served = served_[t];
      if (served.first_send && *served.first_send != *served.last_send) report_split(t, transfers[t]);
    }
    for (const ReceiveRecord& receive : receives_) {
      if (!receive.send || !receive.words || receive.claimed) continue;
      const SendRecord& send = sends_[*receive.send];
      report(FindingKind::UnexpectedReceive, receive.program, receive.word, receive.start, [&] {
        return "no transfer asks for this receive of " + words_text(*receive.words) + " from " +
               tile_text(set_.programs[send.program].physical) + " (byte " +
               hex_text(send.source_byte) + ") at byte " + hex_text(*receive.address);
      });
    }
  }

  // A multicast whose receivers take its words from more than one send.
  void report_split(std::uint32_t t, const Transfer& transfer) {
    const SendRecord& first = sends_[*served_[t].first_send];
    const SendRecord& last = sends_[*served_[t].last_send];
    report(FindingKind::SplitMulticast, first.program, first.word, first.start,
           "transfer " + std::to_string(t) + " is one multicast to " +
               std::to_string(transfer.receivers.size()) +
               " tiles, but its receivers take it from more than one send of " +
               tile_text(set_.programs[first.program].physical) + " (words " +
               std::to_string(first.word) + " to " + std::to_string(last.word) +
               ", starting on cycles " + std::to_string(first.start) + " to " +
               std::to_string(last.start) + "): every receiver must take the one send",
           t);
  }

  // A receiver of a transfer that no receive serves exactly; `candidate` is the receive shown
  // for comparison: one with exactly these words that serves another transfer (`taken`), else
  // the first unclaimed receive between the same tiles.
  void report_missing(std::uint32_t t, const Transfer& transfer, const TransferReceiver& to,
                      std::uint16_t sender, std::uint16_t receiver,
                      std::optional<std::uint32_t> candidate, bool taken) {
    const std::string wanted = "transfer " + std::to_string(t) + " asks for " +
                               words_text(transfer.words) + " from byte " +
                               hex_text(transfer.source_address) + " of " + tile_text(sender) +
                               " at byte " + hex_text(to.address);
    if (!candidate) {
      report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                  logical_of(receiver, to.tile), std::nullopt, std::nullopt,
                  wanted + ", but no receive of this tile takes data from that tile", t);
      return;
    }
    const ReceiveRecord& receive = receives_[*candidate];
    const SendRecord& send = sends_[*receive.send];
    const std::string what =
        taken ? ", but the one receive of exactly these words already serves transfer " +
                    std::to_string(*receive.claimed) + ": each transfer needs a receive of its own"
              : ", but this receive takes " + words_text(*receive.words) + " from byte " +
                    hex_text(send.source_byte) + " at byte " + hex_text(*receive.address);
    report_tile(FindingKind::TransferNotCarriedOut, order_of(receiver), receiver,
                logical_of(receiver, to.tile), receive.word, receive.start, wanted + what, t);
  }

  // Checker - `after`

  // Every transfer's sends start no earlier than the end of every row of each transfer it lists:
  // its earliest send against the latest row of each. Receivers not served are reported already.
  void check_after(std::span<const Transfer> transfers) {
    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
      if (!valid_[t] || !served_[t].first_send) continue;
      const SendRecord& send = sends_[*served_[t].first_send];
      const std::span<const std::uint32_t> after = transfers[t].after;
      for (std::uint32_t k = 0; k < after.size(); ++k) {
        const Served& before = served_[after[k]];
        if (!before.first_send || before.end <= send.start) continue;
        std::string row;
        if (before.last_receive) {
          const ReceiveRecord& receive = receives_[*before.last_receive];
          row = "the receive of " + tile_text(set_.programs[receive.program].physical) +
                " (word " + std::to_string(receive.word) + ") ends its data stage";
        } else {
          const SendRecord& ending = sends_[*before.ending_send];
          row = "the send of " + tile_text(set_.programs[ending.program].physical) + " (word " +
                std::to_string(ending.word) + ") ends";
        }
        report(FindingKind::AfterNotHonoured, send.program, send.word, send.start,
               "transfer " + std::to_string(t) + " lists transfer " + std::to_string(after[k]) +
                   " in after (entry " + std::to_string(k) + "), but its send starts on cycle " +
                   std::to_string(send.start) + ", before " + row + " on cycle " +
                   std::to_string(before.end),
               t);
      }
    }
  }

  // Checker - Placeholder addresses (warnings)

  void check_placeholders(std::uint32_t p) {
    const ProgramRecord& record = programs_[p];
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.address || !receive.words || receive.claimed) continue;
      if (*receive.address == 0 || *receive.address == MULTICAST_PLACEHOLDER_ADDRESS) {
        report(FindingKind::PlaceholderAddress, p, *receive.pic_word, pic_cycle_of(receive),
               "the receive buffer is at byte " + hex_text(*receive.address) +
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
  }

  // Checker - Tile memory judged by time

  // A send's read or a receive's write on its tile: cycles [start, end), words [first, last).
  struct Access {
    std::uint64_t start = 0, end = 0;
    std::uint64_t first = 0, last = 0;
    std::uint32_t word = 0;  // the send word, or the receive's selecting XPIC
    bool write = false;
  };

  // What a stretch of one tile's memory has seen so far, in the order accesses start.
  struct Stretch {
    std::uint64_t last = 0;                    // one past its last word
    std::uint32_t writer = NONE;               // the access that wrote it last
    std::uint32_t reader = NONE;               // the read of it that ends last
    bool read_since_write = false;             // a read started after the last write ended
    static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
  };

  using Stretches = std::map<std::uint64_t, Stretch>;

  // Makes [first, last) covered by stretches that start and end on its bounds; the first of them.
  static Stretches::iterator cover(Stretches& memory, std::uint64_t first, std::uint64_t last) {
    const auto split = [&memory](std::uint64_t at) {
      auto it = memory.upper_bound(at);
      if (it == memory.begin()) return;
      --it;
      if (it->first < at && it->second.last > at) {
        Stretch tail = it->second;
        it->second.last = at;
        memory.emplace_hint(std::next(it), at, tail);
      }
    };
    split(first);
    split(last);
    std::uint64_t at = first;
    auto it = memory.lower_bound(first);
    while (at < last) {
      if (it == memory.end() || it->first > at) {
        const std::uint64_t gap_end = it == memory.end() ? last : std::min(last, it->first);
        it = memory.emplace_hint(it, at, Stretch{.last = gap_end});
      }
      at = it->second.last;
      ++it;
    }
    return memory.find(first);
  }

  static std::string bytes_text(std::uint64_t first_word, std::uint64_t last_word) {
    return hex_text(first_word * WORD_BYTES) + ".." + hex_text(last_word * WORD_BYTES);
  }
  static std::string window_text(const Access& access) {
    return "cycles " + std::to_string(access.start) + ".." + std::to_string(access.end);
  }

  // Sends against receives and receives against receives of one tile, on the bytes they share:
  // accesses in the order they start, over stretches of memory that remember their last writer
  // and their latest reader. Each access visits the stretches its range covers.
  void check_memory(std::uint32_t p) {
    const ProgramRecord& record = programs_[p];
    const std::uint32_t phase = receiver_phase(set_.programs[p].physical);
    std::vector<Access> accesses;
    accesses.reserve(std::size_t{record.send_count} + record.receive_count);
    for (std::uint32_t s = record.first_send; s < record.first_send + record.send_count; ++s) {
      const SendRecord& send = sends_[s];
      const std::uint64_t first = send.source_byte / WORD_BYTES;
      accesses.push_back(
          {send.start, send.start + send.words, first, first + send.words, send.word, false});
    }
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      if (!receive.words || !receive.address) continue;
      const std::uint64_t first = *receive.address / WORD_BYTES;
      accesses.push_back({receive.select_end,
                          receive.select_end + data_stage_cycles(*receive.words, phase), first,
                          first + *receive.words, receive.word, true});
    }
    if (accesses.size() < 2) return;
    std::sort(accesses.begin(), accesses.end(), [](const Access& a, const Access& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.write != b.write) return !a.write;
      return a.word < b.word;
    });
    Stretches memory;
    std::vector<std::uint32_t> met;  // accesses this one has been reported against
    for (std::uint32_t k = 0; k < accesses.size(); ++k) {
      const Access& access = accesses[k];
      met.clear();
      const auto once = [&met](std::uint32_t other) {
        if (std::find(met.begin(), met.end(), other) != met.end()) return false;
        met.push_back(other);
        return true;
      };
      for (auto it = cover(memory, access.first, access.last);
           it != memory.end() && it->first < access.last; ++it) {
        Stretch& stretch = it->second;
        if (!access.write) {
          if (stretch.writer != Stretch::NONE) {
            const Access& writer = accesses[stretch.writer];
            if (writer.end > access.start) {
              if (once(stretch.writer)) race(p, access, writer);
            } else {
              stretch.read_since_write = true;
            }
          }
          if (stretch.reader == Stretch::NONE || accesses[stretch.reader].end < access.end) {
            stretch.reader = k;
          }
          continue;
        }
        if (stretch.reader != Stretch::NONE && accesses[stretch.reader].end > access.start &&
            once(stretch.reader)) {
          race(p, accesses[stretch.reader], access);
        }
        if (stretch.writer != Stretch::NONE) {
          const Access& earlier = accesses[stretch.writer];
          if (earlier.end > access.start) {
            if (once(stretch.writer)) receives_race(p, earlier, access);
          } else if (!stretch.read_since_write && once(stretch.writer)) {
            overwrite(p, earlier, access);
          }
        }
        stretch.writer = k;
        stretch.read_since_write = false;
      }
    }
  }

  void race(std::uint32_t p, const Access& send, const Access& receive) {
    report(FindingKind::SendRacesReceive, p, send.word, send.start,
           "the send of word " + std::to_string(send.word) + " (" + window_text(send) +
               ") reads bytes " +
               bytes_text(std::max(send.first, receive.first), std::min(send.last, receive.last)) +
               " while the receive at word " + std::to_string(receive.word) + " writes them (" +
               window_text(receive) + "): what it sends depends on when each word lands");
  }

  void receives_race(std::uint32_t p, const Access& earlier, const Access& later) {
    report(FindingKind::ReceivesRace, p, later.word, later.start,
           "the receive at word " + std::to_string(later.word) + " (" + window_text(later) +
               ") writes bytes " +
               bytes_text(std::max(earlier.first, later.first),
                          std::min(earlier.last, later.last)) +
               " while the receive at word " + std::to_string(earlier.word) +
               " still writes them (" + window_text(earlier) + ")");
  }

  void overwrite(std::uint32_t p, const Access& earlier, const Access& later) {
    report(FindingKind::OverwrittenReceive, p, later.word, later.start,
           "the receive at word " + std::to_string(later.word) + " (" + window_text(later) +
               ") overwrites bytes " +
               bytes_text(std::max(earlier.first, later.first),
                          std::min(earlier.last, later.last)) +
               " that the receive at word " + std::to_string(earlier.word) + " wrote (" +
               window_text(earlier) + "), and no send of this tile read them in between");
  }

  // Checker - Provenance

  // A stretch of one tile's memory whose words are copies of consecutive words of one origin.
  struct Copied {
    std::uint64_t last = 0;  // one past its last word
    std::uint16_t origin = 0;
    std::uint64_t origin_first = 0;  // the origin word of its first word
  };
  using Contents = std::map<std::uint64_t, Copied>;

  // What one send carries: pieces of consecutive origin words, at word offsets of the send.
  struct Piece {
    std::uint64_t offset = 0, words = 0;
    std::uint16_t origin = 0;
    std::uint64_t origin_first = 0;
  };

 public:
  // Per program, what its receives left in its memory at the end of the exchange (words never
  // written are the tile's own and are not listed). Writes land when their data stage ends;
  // sends copy what their source holds when they start; at one cycle, writes come first.
  std::vector<Contents> follow() {
    std::vector<Contents> memory(set_.programs.size());
    struct Event {
      std::uint64_t cycle;
      std::uint32_t kind;  // 0: a receive lands, 1: a send starts
      std::uint32_t index;
    };
    std::vector<Event> events;
    for (std::uint32_t r = 0; r < receives_.size(); ++r) {
      if (receives_[r].send && receives_[r].words) {
        events.push_back({stage_end(receives_[r]), 0, r});
      }
    }
    for (std::uint32_t k = 0; k < sends_.size(); ++k) {
      if (sends_[k].received) events.push_back({sends_[k].start, 1, k});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      return std::tie(a.cycle, a.kind, a.index) < std::tie(b.cycle, b.kind, b.index);
    });
    std::vector<std::uint32_t> first_piece(sends_.size(), NO_PROGRAM), piece_count(sends_.size());
    std::vector<Piece> pieces;
    const auto capture = [&](std::uint32_t k) {
      if (first_piece[k] != NO_PROGRAM) return;
      const SendRecord& send = sends_[k];
      first_piece[k] = static_cast<std::uint32_t>(pieces.size());
      const std::uint64_t first = send.source_byte / WORD_BYTES;
      read(memory[send.program], set_.programs[send.program].physical, first,
           first + send.words, [&](std::uint64_t at, std::uint64_t end, const Copied& copied) {
             pieces.push_back({at - first, end - at, copied.origin, copied.origin_first});
           });
      piece_count[k] = static_cast<std::uint32_t>(pieces.size()) - first_piece[k];
    };
    for (const Event& event : events) {
      if (event.kind == 1) {
        capture(event.index);
        continue;
      }
      const ReceiveRecord& receive = receives_[event.index];
      const std::uint32_t k = *receive.send;
      capture(k);  // a send that starts after its receive lands is read now
      const std::uint64_t first = *receive.address / WORD_BYTES;
      for (std::uint32_t i = first_piece[k]; i < first_piece[k] + piece_count[k]; ++i) {
        const Piece& piece = pieces[i];
        if (piece.offset >= *receive.words) break;
        const std::uint64_t words = std::min<std::uint64_t>(piece.words, *receive.words - piece.offset);
        write(memory[receive.program], first + piece.offset, first + piece.offset + words,
              Copied{0, piece.origin, piece.origin_first});
      }
    }
    return memory;
  }

 private:
  // Calls `visit(at, end, copied)` for consecutive pieces of [first, last), each with one origin
  // run; words never written are `tile`'s own.
  template <class Visit>
  static void read(const Contents& memory, std::uint16_t tile, std::uint64_t first,
                   std::uint64_t last, Visit visit) {
    std::uint64_t at = first;
    auto it = memory.upper_bound(first);
    if (it != memory.begin() && std::prev(it)->second.last > first) --it;
    while (at < last) {
      if (it == memory.end() || it->first > at) {
        const std::uint64_t end = it == memory.end() ? last : std::min(last, it->first);
        visit(at, end, Copied{end, tile, at});
        at = end;
        continue;
      }
      const std::uint64_t end = std::min(last, it->second.last);
      visit(at, end,
            Copied{end, it->second.origin, it->second.origin_first + (at - it->first)});
      at = end;
      ++it;
    }
  }

  // Makes `at` the start of a stretch, when a stretch runs across it.
  static void split(Contents& memory, std::uint64_t at) {
    auto it = memory.upper_bound(at);
    if (it == memory.begin()) return;
    --it;
    if (it->first < at && it->second.last > at) {
      const Copied tail{it->second.last, it->second.origin,
                        it->second.origin_first + (at - it->first)};
      it->second.last = at;
      memory.emplace_hint(std::next(it), at, tail);
    }
  }

  // Makes [first, last) one stretch copied from `copied`'s origin.
  static void write(Contents& memory, std::uint64_t first, std::uint64_t last, Copied copied) {
    split(memory, first);
    split(memory, last);
    memory.erase(memory.lower_bound(first), memory.lower_bound(last));
    copied.last = last;
    memory.emplace(first, copied);
  }

 public:
  std::vector<ProvenanceRange> ranges(const std::vector<Contents>& memory) const {
    std::vector<std::uint32_t> order;
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      if (!programs_[p].duplicate && !memory[p].empty()) order.push_back(p);
    }
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return set_.programs[a].physical < set_.programs[b].physical;
    });
    std::vector<ProvenanceRange> out;
    for (const std::uint32_t p : order) {
      const std::uint16_t tile = set_.programs[p].physical;
      for (const auto& [first, copied] : memory[p]) {
        if (!out.empty()) {
          ProvenanceRange& back = out.back();
          if (back.physical == tile && back.origin_physical == copied.origin &&
              std::uint64_t{back.address} / WORD_BYTES + back.words == first &&
              std::uint64_t{back.origin_address} / WORD_BYTES + back.words ==
                  copied.origin_first) {
            back.words += static_cast<std::uint32_t>(copied.last - first);
            continue;
          }
        }
        out.push_back({tile, static_cast<std::uint32_t>(first * WORD_BYTES),
                       static_cast<std::uint32_t>(copied.last - first), copied.origin,
                       static_cast<std::uint32_t>(copied.origin_first * WORD_BYTES)});
      }
    }
    return out;
  }

 private:
  // Checker - The expected layout

  void check_layout(std::span<const LayoutEntry> layout) {
    const std::vector<Contents> memory = follow();
    for (std::uint32_t e = 0; e < layout.size(); ++e) {
      const LayoutEntry& entry = layout[e];
      const std::string name = "layout entry " + std::to_string(e);
      const Result<std::uint16_t> tile = topology_.physical(entry.tile);
      const Result<std::uint16_t> origin = topology_.physical(entry.origin_tile);
      std::string bad;
      if (!tile || !origin) {
        bad = " names logical tile " + std::to_string(!tile ? entry.tile : entry.origin_tile) +
              ", which the topology does not have";
      } else if (entry.words == 0) {
        bad = " asks for no words";
      } else if (entry.address % WORD_BYTES != 0 || entry.origin_address % WORD_BYTES != 0) {
        bad = " has a byte address that is not a multiple of 4";
      } else if (std::uint64_t{entry.address} + std::uint64_t{entry.words} * WORD_BYTES >
                     TILE_MEMORY_BYTES ||
                 std::uint64_t{entry.origin_address} + std::uint64_t{entry.words} * WORD_BYTES >
                     TILE_MEMORY_BYTES) {
        bad = " runs past the end of tile memory (" + hex_text(TILE_MEMORY_BYTES) + ")";
      }
      const std::uint16_t physical = tile ? *tile : NO_PHYSICAL_TILE;
      const std::optional<std::uint16_t> logical =
          tile ? logical_of(physical, entry.tile) : std::optional<std::uint16_t>{};
      if (!bad.empty()) {
        report_tile(FindingKind::LayoutNotMet,
                    tile ? order_of(physical) : std::numeric_limits<std::uint64_t>::max(),
                    physical, logical, std::nullopt, std::nullopt, name + bad, std::nullopt);
        continue;
      }
      const std::uint64_t first = entry.address / WORD_BYTES;
      const std::uint64_t origin_first = entry.origin_address / WORD_BYTES;
      const std::uint32_t program = program_of(physical);
      static const Contents NOTHING;
      const Contents& contents = program == NO_PROGRAM ? NOTHING : memory[program];
      read(contents, physical, first, first + entry.words,
           [&](std::uint64_t at, std::uint64_t end, const Copied& copied) {
             if (copied.origin == *origin && copied.origin_first == origin_first + (at - first)) {
               return;
             }
             const std::string holds =
                 copied.origin == physical && copied.origin_first == at
                     ? "never receive them: they keep this tile's own contents"
                     : "hold bytes from " + hex_text(copied.origin_first * WORD_BYTES) + " of " +
                           tile_text(copied.origin);
             std::string message = name + " wants bytes " + bytes_text(at, end);
             message += " of this tile to hold bytes from ";
             message += hex_text((origin_first + (at - first)) * WORD_BYTES);
             message += " of " + tile_text(*origin);
             message += ", but they " + holds;
             report_tile(FindingKind::LayoutNotMet, order_of(physical), physical, logical,
                         std::nullopt, std::nullopt, std::move(message), std::nullopt);
           });
    }
  }

  // Checker - The report

  CheckReport finish() {
    std::sort(findings_.begin(), findings_.end(), by_key);
    CheckReport out;
    out.errors_left_out = errors_left_out_;
    out.warnings_left_out = warnings_left_out_;
    out.findings.reserve(findings_.size());
    for (Keyed& keyed : findings_) out.findings.push_back(std::move(keyed.finding));
    return out;
  }
};

}  // namespace

// Checker - Reports

bool CheckReport::holds() const noexcept { return errors() == 0; }

std::size_t CheckReport::errors() const noexcept {
  return errors_left_out + static_cast<std::size_t>(std::ranges::count_if(
                               findings, [](const Finding& f) { return f.severity == Severity::Error; }));
}

std::size_t CheckReport::warnings() const noexcept {
  return warnings_left_out + static_cast<std::size_t>(std::ranges::count_if(
                                 findings, [](const Finding& f) { return f.severity != Severity::Error; }));
}

std::size_t CheckReport::findings_left_out() const noexcept {
  return errors_left_out + warnings_left_out;
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set) {
  return Checker(topology, set).run({});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           std::span<const Transfer> transfers) {
  return Checker(topology, set).run({.transfers = transfers, .layout = std::nullopt});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           std::span<const Transfer> transfers,
                           std::span<const LayoutEntry> layout) {
  return Checker(topology, set).run({.transfers = transfers, .layout = layout});
}

CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                           const CheckInputs& inputs) {
  return Checker(topology, set).run(inputs);
}

// The compiler's own steps for one transfer: plan it (point-to-point for one receiver, multicast
// for more) and patch its addresses into the rows; whatever the planners or patches refuse, the
// compiler refuses.
Result<void> validate_transfer(const Topology& topology, const Transfer& transfer) {
  if (transfer.receivers.size() == 1) {
    const TransferReceiver& receiver = transfer.receivers.front();
    LOOMWIRE_ASSIGN_OR_RETURN(
        Plan plan, topology.point_to_point(transfer.sender, receiver.tile, transfer.words));
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
    return patch_receiver_address(plan.receiver, receiver.address);
  }
  std::vector<std::uint16_t> tiles;
  tiles.reserve(transfer.receivers.size());
  for (const TransferReceiver& receiver : transfer.receivers) tiles.push_back(receiver.tile);
  LOOMWIRE_ASSIGN_OR_RETURN(MulticastPlan plan,
                            topology.multicast(transfer.sender, tiles, transfer.words, 0));
  LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    LOOMWIRE_RETURN_IF_ERROR(
        patch_receiver_address(plan.receivers[i], transfer.receivers[i].address));
  }
  return {};
}

std::vector<ProvenanceRange> provenance(const Topology& topology, const ProgramSet& set) {
  Checker checker(topology, set);
  return checker.trace();
}

// Checker - Names and text

std::string_view finding_kind_name(FindingKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < FINDING_KINDS.size() ? FINDING_KINDS[index].name : std::string_view("unknown");
}

std::string_view severity_name(Severity severity) noexcept {
  return severity == Severity::Error ? "error" : "warning";
}

std::string to_string(const Finding& finding) {
  if (finding.physical == NO_PHYSICAL_TILE && !finding.logical) return finding.message;
  std::string out = finding.logical ? "tile " + std::to_string(*finding.logical) + " (physical " +
                                          std::to_string(finding.physical) + ")"
                                    : "physical tile " + std::to_string(finding.physical);
  if (finding.word) out += " word " + std::to_string(*finding.word);
  if (finding.cycle) out += " cycle " + std::to_string(*finding.cycle);
  return out + ": " + finding.message;
}

}  // namespace loomwire
