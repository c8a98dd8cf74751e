// The exchange checker's shared records and the findings they give. The checker runs as passes
// over these records, one source file each:
//   checker_form.cpp        the walk over every program: records its sends and receives and
//                           finds the faults of form (words, bits, spans, strays);
//   checker_timing.cpp      each receive against the send it selects, its data stage, and the
//                           sends nobody receives; a tile that runs a few cycles off is named
//                           as the cause of what follows from it;
//   checker_delivery.cpp    the transfer list: validation, which receive serves which transfer,
//                           `after`, placeholder addresses;
//   checker_memory.cpp      tile memory judged by time;
//   checker_provenance.cpp  where every received word comes from, and the expected layout.
// The walk fills the records; the passes after it read them and add what they learn (a
// receive's send and data stage, the transfer it serves).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::checking {

// Checker records - Timing constants

// Bytes per word of a buffer.
inline constexpr std::uint64_t WORD_BYTES = 4;
// A send word carries at most 64 words; only a full one may be continued.
inline constexpr std::uint32_t SEND_WORDS = 64;
// At most this many PIC and selector-1600 XPIC words open a data stage.
inline constexpr std::size_t MAX_STAGE_WORDS = 2;
inline constexpr std::uint32_t NO_PROGRAM = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint16_t NO_TILE = std::numeric_limits<std::uint16_t>::max();

// The kind of an exchange word, or Other for any word that is not exactly one: a continuation
// with its spare bit set is timed as one, but decodes with stray bits.
WordKind exchange_kind(Word word) noexcept;

inline bool is_stage_xpic(Word word) noexcept {
  return is_xpic_delay(word) && XPIC_SELECTOR.get(word) == DATA_STAGE_SELECTOR;
}
inline bool is_stage_word(Word word) noexcept { return is_pic_delay(word) || is_stage_xpic(word); }

// Checker records - Sends, receives, programs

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
  // Set by the timing pass.
  MaybeU32 send;      // the matched send
  MaybeU32 words;     // words received, once the data stage is sound
  MaybeU32 address;   // receive buffer byte address, from its PIC word (with `words`)
  MaybeU32 pic_word;  // (with `words`)
  std::uint16_t selector = 0;
  MaybeU32 claimed;              // the transfer of the delivery check this receive serves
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

// A PIC word or a selector-1600 XPIC word the walk met outside any data stage, reported once
// the receives are resolved: a word inside a data stage is reported as that, not as stray.
struct Stray {
  std::uint32_t program = 0, word = 0;
  std::uint64_t cycle = 0, sequence = 0;
};

inline std::optional<std::uint32_t> narrow(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string words_text(std::uint64_t words);
std::string cycles_text(std::uint64_t cycles);
// Bytes of words [first_word, last_word), `0x40..0x80`.
std::string bytes_text(std::uint64_t first_word, std::uint64_t last_word);

// Checker records - Findings

// The findings of one check: at most a cap of them listed, the first in report order (by
// program, then word, then the order of reporting); the rest counted by severity.
class Findings {
 public:
  explicit Findings(std::size_t max_findings) : max_findings_(max_findings) {}

  // A number that places a finding reported later as if it had been reported now.
  std::uint64_t reserve_sequence() noexcept { return next_sequence_++; }

  // `message` is the sentence, or a callable that makes it: a finding past the cap is counted
  // and never written out, so large sets of faults cost no sentence each.
  template <class Message>
  void add(FindingKind kind, std::uint64_t order, std::uint16_t physical,
           std::optional<std::uint16_t> logical, std::optional<std::uint32_t> word,
           std::optional<std::uint64_t> cycle, Message&& message,
           std::optional<std::uint32_t> transfer,
           std::optional<std::uint64_t> sequence = std::nullopt) {
    const Key key{order, word ? std::uint64_t{*word} + 1 : 0,
                  sequence ? *sequence : next_sequence_++};
    if (findings_.size() == max_findings_ &&
        (findings_.empty() || !(key < findings_.front().key))) {
      leave_out(kind);
      return;
    }
    std::string text;
    if constexpr (std::is_invocable_v<Message>) {
      text = message();
    } else {
      text = std::forward<Message>(message);
    }
    keep(key, Finding{.severity = severity_of(kind),
                      .kind = kind,
                      .physical = physical,
                      .logical = logical,
                      .word = word,
                      .cycle = cycle ? narrow(*cycle) : std::nullopt,
                      .transfer = transfer,
                      .message = std::move(text)});
  }

  CheckReport finish();

 private:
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

  void keep(const Key& key, Finding finding);
  void leave_out(FindingKind kind) {
    ++(severity_of(kind) == Severity::Error ? errors_left_out_ : warnings_left_out_);
    ++left_out_by_kind_[static_cast<std::size_t>(kind)];
  }

  std::vector<Keyed> findings_;  // at most max_findings_; a heap once full
  std::size_t max_findings_ = DEFAULT_MAX_FINDINGS;
  std::size_t errors_left_out_ = 0, warnings_left_out_ = 0;
  std::array<std::size_t, FINDING_KIND_COUNT> left_out_by_kind_{};
  std::uint64_t next_sequence_ = 0;
};

// Checker records - What every pass shares

struct CheckRecords {
  CheckRecords(const Topology& on, const ProgramSet& checked, std::size_t max_findings)
      : topology(on), set(checked), findings(max_findings) {}

  const Topology& topology;
  const ProgramSet& set;
  // Physical tile -> its first program. A hash map, not a table of every 16-bit tile: small
  // sets are checked often (by the tests, the fuzzer, the compiler on each of its outputs).
  std::unordered_map<std::uint16_t, std::uint32_t> first_program;
  // Physical tile -> the topology's logical tile, NO_TILE for a number that is no tile.
  std::vector<std::uint16_t> logical_of_physical;
  std::vector<ProgramRecord> programs;
  std::vector<SendRecord> sends;        // program by program, each in cycle order
  std::vector<ReceiveRecord> receives;  // program by program, each in cycle order
  std::vector<Stray> strays;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> in_stage;  // program, word
  // By program: a span that a cause found by the timing pass explains (empty: none).
  std::vector<bool> folded_spans;
  Findings findings;
};

// The base of every pass: the records under the names the passes use, and the questions every
// pass asks of them (which program a tile has, how a tile is named in a sentence).
class Pass {
 public:
  explicit Pass(CheckRecords& records)
      : records_(records),
        topology_(records.topology),
        set_(records.set),
        programs_(records.programs),
        sends_(records.sends),
        receives_(records.receives) {}

 protected:
  template <class Message>
  void report(FindingKind kind, std::uint32_t program, std::optional<std::uint32_t> word,
              std::optional<std::uint64_t> cycle, Message&& message,
              std::optional<std::uint32_t> transfer = std::nullopt,
              std::optional<std::uint64_t> sequence = std::nullopt) {
    const TileProgram& tile = set_.programs[program];
    records_.findings.add(kind, program, tile.physical, tile.logical, word, cycle,
                          std::forward<Message>(message), transfer, sequence);
  }

  template <class Message>
  void report_tile(FindingKind kind, std::uint64_t order, std::uint16_t physical,
                   std::optional<std::uint16_t> logical, std::optional<std::uint32_t> word,
                   std::optional<std::uint64_t> cycle, Message&& message,
                   std::optional<std::uint32_t> transfer,
                   std::optional<std::uint64_t> sequence = std::nullopt) {
    records_.findings.add(kind, order, physical, logical, word, cycle,
                          std::forward<Message>(message), transfer, sequence);
  }

  std::uint64_t reserve_sequence() noexcept { return records_.findings.reserve_sequence(); }

  bool is_tile(std::uint32_t physical) const {
    return physical < records_.logical_of_physical.size() &&
           records_.logical_of_physical[physical] != NO_TILE;
  }

  // The first program of physical tile `tile`, or NO_PROGRAM.
  std::uint32_t program_of(std::uint32_t tile) const {
    if (tile > std::numeric_limits<std::uint16_t>::max()) return NO_PROGRAM;
    const auto found = records_.first_program.find(static_cast<std::uint16_t>(tile));
    return found == records_.first_program.end() ? NO_PROGRAM : found->second;
  }

  // The logical tile the set labels `physical` with, else the topology's, else none.
  std::optional<std::uint16_t> label_of(std::uint32_t physical) const;
  // `tile 5 (physical 53)`, or `physical tile 1500` for a tile with no logical number.
  std::string tile_text(std::uint32_t physical) const;

  // Where a finding about a tile goes in the report: its program's place, else last.
  std::uint64_t order_of(std::uint16_t physical) const {
    const std::uint32_t program = program_of(physical);
    return program == NO_PROGRAM ? std::numeric_limits<std::uint64_t>::max() : program;
  }

  // The logical tile the set labels `physical` with, else `fallback`.
  std::optional<std::uint16_t> logical_of(std::uint16_t physical,
                                          std::optional<std::uint16_t> fallback) const {
    const std::uint32_t program = program_of(physical);
    if (program != NO_PROGRAM && set_.programs[program].logical) {
      return set_.programs[program].logical;
    }
    return fallback;
  }

  std::span<const Word> words_of(std::uint32_t program) const {
    return set_.programs[program].words;
  }

  // The cycle a sound receive's data stage ends on.
  std::uint64_t stage_end(const ReceiveRecord& receive) const {
    return receive.select_end +
           data_stage_cycles(*receive.words,
                             receiver_phase(set_.programs[receive.program].physical));
  }

  // The start cycle of the PIC word of a sound data stage.
  std::uint64_t pic_cycle_of(const ReceiveRecord& receive) const {
    const std::uint32_t first = receive.stage_first();
    return *receive.pic_word == first
               ? receive.select_end
               : receive.select_end + instruction_advance(words_of(receive.program)[first]);
  }

  CheckRecords& records_;
  const Topology& topology_;
  const ProgramSet& set_;
  std::vector<ProgramRecord>& programs_;
  std::vector<SendRecord>& sends_;
  std::vector<ReceiveRecord>& receives_;
};

// Checker records - The passes, in the order a check runs them

// The form pass: indexes tiles and programs, walks every program into the records, and checks
// the words' bits and the programs' spans.
void index_programs(CheckRecords& records);
void walk_programs(CheckRecords& records);
void check_bits(CheckRecords& records);
// The span every program must have: the set's horizon, else the span most programs share (the
// earliest program's among equals).
std::uint64_t reference_span(const CheckRecords& records);
// Reports every program whose span is not the reference, but those in `folded_spans`.
void check_spans(CheckRecords& records);

// The timing pass: every receive against the send it selects and its data stage; the causes of
// what runs off; the strays; the sends no receive takes.
void resolve_receives(CheckRecords& records);

// The delivery pass, against a transfer list.
void check_delivery(CheckRecords& records, std::span<const Transfer> transfers);
void check_placeholders(CheckRecords& records);

// The memory pass: sends and receives of each tile on the bytes they share, by time.
void check_memory(CheckRecords& records);

// The provenance pass: where the words every receive leaves come from; against a layout.
std::vector<ProvenanceRange> provenance_ranges(CheckRecords& records);
void check_layout(CheckRecords& records, std::span<const LayoutEntry> layout);

}  // namespace loomwire::checking
