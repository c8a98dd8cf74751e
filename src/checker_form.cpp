// The checker's form pass: one walk over every program records its sends and receives (in cycle
// order, program by program) and finds the faults of form: foreign and stray words, bits no
// planner sets, a missing return word, programs for one tile twice, spans that differ.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "checker_records.hpp"
#include "hex_text.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/timing.hpp"

namespace loomwire::checking {
namespace {

using detail::hex_text;

// Turns the raw words of each program into send, receive and program records, and reports words
// and programs of faulty form. Indexing comes first, since it sizes the per-program records that
// the walk fills and builds the tile lookups. The walk appends to send and receive vectors shared
// by all programs, so each program owns one unbroken slice of them, given by a first index and a
// count. The bit and span checks then work from the body end and the span that the walk stored.
// The free functions below make a new pass for each step, and what passes between steps lives in
// CheckRecords.
class FormPass : public Pass {
 public:
  using Pass::Pass;

  // Inverts the logical-to-physical table. The result is sized by the largest physical number, not
  // by the tile count: a table of 0, 5, 2 gives six slots, with NO_TILE at 1, 3 and 4. is_tile
  // needs those gaps to turn down numbers that lie inside the range but name no tile.
  void index_topology() {
    const std::span<const std::uint16_t> table = topology_.logical_to_physical();
    std::uint16_t largest = 0;
    for (const std::uint16_t physical : table) largest = std::max(largest, physical);
    records_.logical_of_physical.assign(table.empty() ? 0 : std::size_t{largest} + 1, NO_TILE);
    for (std::size_t logical = 0; logical < table.size(); ++logical) {
      records_.logical_of_physical[table[logical]] = static_cast<std::uint16_t>(logical);
    }
  }

  // Checker - Programs by tile

  void index_programs() {
    records_.first_program.reserve(set_.programs.size());
    // Every program gets a record, also a duplicate or one on an unknown tile, because the walk
    // and the later checks index this vector by program number.
    programs_.resize(set_.programs.size());
    for (std::uint32_t p = 0; p < set_.programs.size(); ++p) {
      // An unknown tile is reported but does not end the round: the program still enters
      // first_program, so a second program for the same unknown number is reported as a duplicate
      // too.
      if (!is_tile(set_.programs[p].physical)) {
        report(FindingKind::UnknownTile, p, std::nullopt, std::nullopt,
               "physical tile " + std::to_string(set_.programs[p].physical) +
                   " is not a tile of the topology (" + std::to_string(topology_.tile_count()) +
                   " tiles)");
      }
      // try_emplace leaves an existing entry alone, so the earliest program keeps the tile. With
      // programs for tiles 7, 9 and 7, the third finds entry 0 and is reported against program 0.
      const auto [entry, added] = records_.first_program.try_emplace(set_.programs[p].physical, p);
      if (added) continue;
      const std::uint32_t first = entry->second;
      programs_[p].duplicate = true;
      report(FindingKind::DuplicateProgram, p, std::nullopt, std::nullopt,
             "a second program for this tile; the first is program " + std::to_string(first) +
                 " of the set");
    }
  }

  // Room for every send and receive at once: the records of a large set run to tens of
  // megabytes, which regrowth would copy and fault in several times over.
  void reserve_records() {
    std::size_t sends = 0, receives = 0;
    for (const TileProgram& program : set_.programs) {
      for (const Word word : program.words) {
        sends += is_send(word) ? 1U : 0U;
        // Data-stage XPIC words are not counted, because the walk makes no receive record from
        // them: they join the receive before them or go to the strays.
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
    // Only a return word in last place closes the body. Ten words ending in one give a body_end of
    // 9; without it body_end is 10 and the last word is walked like the others.
    record.body_end = static_cast<std::uint32_t>(has_return ? words.size() - 1 : words.size());
    record.first_send = static_cast<std::uint32_t>(sends_.size());
    record.first_receive = static_cast<std::uint32_t>(receives_.size());

    std::uint64_t cycle = 0;
    std::uint32_t i = 0;
    while (i < record.body_end) {
      const Word word = words[i];
      const std::uint32_t advance = instruction_advance(word);
      // Cases that break leave the step to the end of the loop. The send and receive cases advance
      // the cycle themselves, through a reference, and continue; falling through to the common
      // step would count their first word twice.
      switch (exchange_kind(word)) {
        case WordKind::Other:
          report(FindingKind::ForeignWord, p, i, cycle, [word] {
            // Built by appending: GCC 12 warns (-Wrestrict, falsely) on a chain of `+`.
            std::string text = "\"";
            text += disassemble(word);
            text +=
                "\" is not an exchange word (plain, PIC or XPIC delay, send or send "
                "continuation)";
            return text;
          });
          break;
        case WordKind::PlainDelay:
          break;
        case WordKind::Send:
          i = record_send(p, i, cycle, record.body_end);
          continue;
        // record_send already takes a continuation that directly follows a full send, so one met
        // here follows a shorter send, another continuation or some other word, or opens the
        // program.
        case WordKind::SendContinuation:
          report(FindingKind::StrayContinuation, p, i, cycle, [] {
            return std::string("a send continuation that does not follow a 64-word send");
          });
          break;
        case WordKind::PicDelay:
          // The report has to wait until receives are resolved, so the sequence number is taken
          // now. Findings sort by program, then word, then sequence, so it only settles the order
          // among findings on this same word.
          records_.strays.push_back({p, i, cycle, reserve_sequence()});
          break;
        case WordKind::XpicDelay:
          // record_receive takes the stage words right behind a select, up to its limit. A
          // data-stage XPIC that arrives here had no select directly before its run of stage
          // words, or came after the limit was reached.
          if (XPIC_SELECTOR.get(word) == DATA_STAGE_SELECTOR) {
            records_.strays.push_back({p, i, cycle, reserve_sequence()});
            break;
          }
          i = record_receive(p, i, cycle, record.body_end);
          continue;
      }
      cycle += advance;
      ++i;
    }
    if (!has_return) {
      // The position stays empty for an empty program, where size() - 1 would wrap around.
      std::optional<std::uint32_t> last;
      if (!words.empty()) last = static_cast<std::uint32_t>(words.size() - 1);
      report(FindingKind::MissingReturn, p, last, cycle,
             words.empty() ? "the program is empty: it needs at least the return word"
                           : "the program does not end with the return word");
    }
    // The span is the sum of the body's cycles; a closing return word adds nothing to it.
    record.span = cycle;
    record.send_count = static_cast<std::uint32_t>(sends_.size()) - record.first_send;
    record.receive_count = static_cast<std::uint32_t>(receives_.size()) - record.first_receive;
  }

  // A PIC word or a selector-1600 XPIC word the walk met outside any data stage, reported once

  // Exchange words with a bit set that no planner sets: they would still time as planned, but
  // the hardware reads those bits.
  void check_bits(std::uint32_t p) {
    // Needs body_end from the walk. The cycle is summed again from zero and agrees with the
    // walk's, because both add instruction_advance for each body word, including those the walk
    // took inside a send or a receive.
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
    // Joins at most one continuation: a 64-word send followed by one of 36 becomes a single record
    // of 100 words and 100 cycles, and the walk resumes two words on. The bound on next keeps the
    // lookahead inside the body.
    if (send.words == SEND_WORDS && next < body_end &&
        exchange_kind(words[next]) == WordKind::SendContinuation) {
      const std::uint32_t more = instruction_advance(words[next]);
      send.words += more;
      send.continuation_direction = static_cast<std::uint8_t>(SEND_DIRECTION.get(words[next]));
      cycle += more;
      ++next;
    }
    // The sum is made in 64 bits and compared strictly, so a send that ends exactly at the end of
    // memory passes. A send that fails is still recorded, so later passes see it.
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
    // A stage word beyond the limit stays for the walk, which files it as a stray. With a select
    // of 10 cycles starting at 100 and one stage word of 5, select_end is 110 and the walk goes on
    // at cycle 115.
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
    const std::uint64_t reference = reference_span(records_);
    const std::string what =
        set_.horizon ? "the set's horizon of " + cycles_text(reference)
                     : "the " + cycles_text(reference) + " most programs of the set span";
    const std::vector<bool>& folded = records_.folded_spans;
    for (std::uint32_t p = 0; p < programs_.size(); ++p) {
      // folded_spans may be empty or shorter than the program list, so its size is tested before
      // it is indexed.
      if (programs_[p].span == reference || (p < folded.size() && folded[p])) continue;
      report(FindingKind::HorizonMismatch, p, std::nullopt, programs_[p].span,
             "the program spans " + cycles_text(programs_[p].span) + ", not " + what);
    }
  }
};

}  // namespace

WordKind exchange_kind(Word word) noexcept {
  const WordKind kind = word_kind(word);
  // Because such a word becomes Other, record_send does not join it to the send before it: that
  // send stays at 64 words and the walk reports the continuation as foreign.
  if (kind == WordKind::SendContinuation && decode(word).stray_bits != 0) return WordKind::Other;
  return kind;
}

std::string words_text(std::uint64_t words) {
  return std::to_string(words) + (words == 1 ? " word" : " words");
}

std::string cycles_text(std::uint64_t cycles) {
  return std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles");
}

std::string bytes_text(std::uint64_t first_word, std::uint64_t last_word) {
  return hex_text(first_word * WORD_BYTES) + ".." + hex_text(last_word * WORD_BYTES);
}

void index_programs(CheckRecords& records) {
  FormPass pass(records);
  pass.index_topology();
  pass.index_programs();
}

// Call this after index_programs and once per set of records: walk writes into records that must
// already exist, and a second call would append every send and receive again. Going in program
// order is what keeps the slices in program order.
void walk_programs(CheckRecords& records) {
  FormPass pass(records);
  pass.reserve_records();
  for (std::uint32_t p = 0; p < records.set.programs.size(); ++p) pass.walk(p);
}

void check_bits(CheckRecords& records) {
  FormPass pass(records);
  for (std::uint32_t p = 0; p < records.set.programs.size(); ++p) pass.check_bits(p);
}

std::uint64_t reference_span(const CheckRecords& records) {
  if (records.set.horizon) return *records.set.horizon;
  std::uint64_t reference = 0;
  std::unordered_map<std::uint64_t, std::size_t> counts;
  std::size_t best = 0;
  for (const ProgramRecord& program : records.programs) {
    const std::size_t count = ++counts[program.span];
    // A span takes over only when its count rises above the best so far: spans 100, 120, 120 give
    // 100 at first and 120 after the third program. With no programs and no horizon the result is
    // 0.
    if (count > best) {
      best = count;
      reference = program.span;
    }
  }
  return reference;
}

void check_spans(CheckRecords& records) { FormPass(records).check_spans(); }

}  // namespace loomwire::checking
