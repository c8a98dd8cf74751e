// The checker's timing pass: every receive against the send it selects (the select relation of
// exchange_match.hpp), the route that must reach it and the data stage that must follow; the
// data words no stage explains; the sends no receive takes. When a tile runs a few cycles off
// the tiles it exchanges with from one word on (a delay changed by hand, say), the pass names
// that word and the cycles, and the findings that follow from it are folded into that one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checker_records.hpp"
#include "exchange_match.hpp"
#include "hex_text.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::checking {
namespace {

using detail::hex_text;

// How far off a send may start from the cycle a receive selects for the two to be taken as one
// exchange that runs off, rather than as unrelated faults.
constexpr std::int64_t MAX_CAUSE_OFFSET = 16;
// How many of the findings a cause explains its sentence names one by one.
constexpr std::size_t NAMED_CONSEQUENCES = 4;

class TimingPass : public Pass {
 public:
  using Pass::Pass;

  void run() {
    const auto program_of_tile = [this](std::uint32_t tile) -> std::optional<std::uint32_t> {
      const std::uint32_t program = program_of(tile);
      if (program == NO_PROGRAM) return std::nullopt;
      return program;
    };
    const auto send_at_cycle = [this](std::uint32_t program, std::uint64_t cycle) {
      return send_at(program, cycle);
    };
    const auto read = [this](std::uint32_t r) {
      const ReceiveRecord& receive = receives_[r];
      return std::tuple{std::uint32_t{set_.programs[receive.program].physical},
                        std::uint32_t{receive.selector}, receive.select_end};
    };
    const auto all =
        std::views::iota(std::uint32_t{0}, static_cast<std::uint32_t>(receives_.size()));
    detail::match_receives(
        all, read, program_of_tile, send_at_cycle,
        [this](std::uint32_t r, const detail::ReceiveMatch& match) { resolve(r, match); });
    find_causes();
    for (const Unmatched& unmatched : unmatched_) {
      if (!unmatched.folded) report_unmatched(unmatched);
    }
    report_strays();
    for (std::uint32_t k = 0; k < sends_.size(); ++k) check_send(k);
  }

 private:
  // A receive whose selected tile has a program but no send on the select cycle.
  struct Unmatched {
    std::uint32_t receive = 0, sender_program = 0;
    std::int64_t send_cycle = 0;
    std::uint64_t sequence = 0;  // its place in the report
    bool folded = false;         // explained by a cause
  };
  std::vector<Unmatched> unmatched_;
  std::vector<bool> folded_sends_;  // by send; empty when nothing is folded

  void report_unmatched(const Unmatched& unmatched) {
    const ReceiveRecord& receive = receives_[unmatched.receive];
    report(
        FindingKind::SendNotOnSelectCycle, receive.program, receive.word, receive.start,
        [&] {
          return "the selecting XPIC delay (ending on cycle " + std::to_string(receive.select_end) +
                 ") names " + tile_text(receive.selector) +
                 ", but no send of that tile starts on cycle " +
                 std::to_string(unmatched.send_cycle) + " as this selection needs";
        },
        std::nullopt, unmatched.sequence);
  }

  void report_strays() {
    std::sort(records_.in_stage.begin(), records_.in_stage.end());
    for (const Stray& stray : records_.strays) {
      if (std::binary_search(records_.in_stage.begin(), records_.in_stage.end(),
                             std::pair{stray.program, stray.word})) {
        continue;
      }
      const TileProgram& tile = set_.programs[stray.program];
      const bool pic = is_pic_delay(tile.words[stray.word]);
      report_tile(
          FindingKind::StrayDataWord, stray.program, tile.physical, tile.logical, stray.word,
          stray.cycle,
          [pic] {
            return std::string(pic ? "a PIC delay outside any data stage: no selecting "
                                     "XPIC delay precedes it"
                                   : "an XPIC delay with the data-stage selector 1600 "
                                     "outside any data stage");
          },
          std::nullopt, stray.sequence);
    }
  }

  // Checker - Receives

  // The send of `program` that starts on `cycle`, by binary search (sends are in cycle order).
  std::optional<std::uint32_t> send_at(std::uint32_t program, std::uint64_t cycle) const {
    const ProgramRecord& record = programs_[program];
    const auto first = sends_.begin() + record.first_send;
    const auto last = first + record.send_count;
    const auto found = std::lower_bound(
        first, last, cycle, [](const SendRecord& send, std::uint64_t c) { return send.start < c; });
    if (found == last || found->start != cycle) return std::nullopt;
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
      if (candidates[k] != 0 && stage_is(stage, data_stage_shape(candidates[k], phase, pic_only))) {
        return candidates[k];
      }
    }
    return std::nullopt;
  }

  void resolve(std::uint32_t r, const detail::ReceiveMatch& match) {
    ReceiveRecord& receive = receives_[r];
    const std::uint32_t p = receive.program;
    const std::uint32_t receiver = set_.programs[p].physical;
    std::optional<std::uint32_t> sent_words;
    bool reaches = false;
    // Built only for a finding: most receives have none.
    const auto select = [this, &receive] {
      return "the selecting XPIC delay (ending on cycle " + std::to_string(receive.select_end) +
             ") names " + tile_text(receive.selector);
    };
    switch (match.outcome) {
      case detail::Selected::Itself:
        report(FindingKind::SelectsItself, p, receive.word, receive.start,
               select() + ", this tile itself");
        break;
      case detail::Selected::NoProgram:
        report(FindingKind::UnknownSender, p, receive.word, receive.start,
               select() + ", which has no program in the set");
        break;
      case detail::Selected::NoSendOnCycle:
        // Reported once the causes are known: a tile a few cycles off explains it.
        unmatched_.push_back({r, match.sender_program, match.send_cycle, reserve_sequence()});
        break;
      case detail::Selected::Send: {
        const SendRecord& send = sends_[match.send];
        receive.send = match.send;
        sent_words = send.words;
        reaches = check_route(receive, send, receive.selector, receiver);
        break;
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
             "the receive of " + words_text(*receive.words) + " at byte " +
                 hex_text(*receive.address) + " writes past the end of tile memory (" +
                 hex_text(TILE_MEMORY_BYTES) + ")");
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
        records_.in_stage.emplace_back(p, i);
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

  // Checker - Sends

  void check_send(std::uint32_t k) {
    const SendRecord& send = sends_[k];
    if (send.received || programs_[send.program].duplicate) return;
    if (!folded_sends_.empty() && folded_sends_[k]) return;
    report(FindingKind::UnreceivedSend, send.program, send.word, send.start, [&send] {
      return "no tile receives this send of " + words_text(send.words) +
             ": no selecting XPIC delay names this tile on the cycle it would need, with a "
             "route that reaches it and a sound data stage";
    });
  }
  // Timing pass - Causes

  // A receive paired with the send of its selected tile that starts `offset` cycles after the
  // cycle it selects (never 0).
  struct OffPair {
    std::uint32_t unmatched = 0;  // index in unmatched_
    std::uint32_t send = 0;
    std::int64_t offset = 0;
  };

  // One send or receive of a program, with how many cycles it runs after its partner: 0 on
  // time, OFF_UNKNOWN when it has no partner to compare with.
  static constexpr std::int64_t OFF_UNKNOWN = std::numeric_limits<std::int64_t>::max();
  struct Event {
    std::uint32_t word = 0, last_word = 0;  // its first word, and its last one
    std::int64_t late = 0;
    bool send = false;
    std::uint32_t index = 0;  // the send, or the receive
  };

  // Whether `send`'s route (and its continuation's) reaches `receiver`.
  static bool route_reaches(const SendRecord& send, std::uint32_t sender, std::uint32_t receiver) {
    const std::uint32_t needed = direction(sender, receiver);
    const auto reaches = [needed](std::uint32_t route) {
      return route == DIRECTION_BROADCAST || route == needed;
    };
    return reaches(send.direction) &&
           (!send.continuation_direction || reaches(*send.continuation_direction));
  }

  // The send of the selected tile nearest to the select cycle, within a few cycles, that the
  // receive could take but for its timing: its route reaches, its words are the data stage's
  // (another receive may take it on time: one receiver of a multicast can run off alone).
  std::optional<OffPair> pair_of(std::uint32_t u) const {
    const Unmatched& unmatched = unmatched_[u];
    const ReceiveRecord& receive = receives_[unmatched.receive];
    if (!receive.words) return std::nullopt;
    const ProgramRecord& sender = programs_[unmatched.sender_program];
    const auto first = sends_.begin() + sender.first_send;
    const auto last = first + sender.send_count;
    const std::int64_t low = std::max<std::int64_t>(unmatched.send_cycle - MAX_CAUSE_OFFSET, 0);
    std::optional<OffPair> best;
    for (auto it = std::lower_bound(
             first, last, static_cast<std::uint64_t>(low),
             [](const SendRecord& send, std::uint64_t c) { return send.start < c; });
         it != last &&
         static_cast<std::int64_t>(it->start) <= unmatched.send_cycle + MAX_CAUSE_OFFSET;
         ++it) {
      const std::int64_t offset = static_cast<std::int64_t>(it->start) - unmatched.send_cycle;
      if (it->words != *receive.words ||
          !route_reaches(*it, receive.selector, set_.programs[receive.program].physical)) {
        continue;
      }
      if (!best || std::abs(offset) < std::abs(best->offset)) {
        best = OffPair{u, static_cast<std::uint32_t>(it - sends_.begin()), offset};
      }
    }
    return best;
  }

  // The sends and receives of program p in word order, each with how late it runs against its
  // partner: a send by how many cycles after the cycle its receivers select, a receive by how
  // many cycles after the send it selects starts.
  std::vector<Event> events_of(std::uint32_t p, std::span<const std::int64_t> send_late,
                               std::span<const std::int64_t> receive_late) const {
    const ProgramRecord& record = programs_[p];
    std::vector<Event> events;
    events.reserve(std::size_t{record.send_count} + record.receive_count);
    for (std::uint32_t k = record.first_send; k < record.first_send + record.send_count; ++k) {
      const SendRecord& send = sends_[k];
      const std::int64_t late = send.received ? 0 : send_late[k];
      events.push_back(
          {send.word, send.word + (send.continuation_direction ? 1U : 0U), late, true, k});
    }
    for (std::uint32_t r = record.first_receive; r < record.first_receive + record.receive_count;
         ++r) {
      const ReceiveRecord& receive = receives_[r];
      const std::int64_t late = receive.send ? 0 : receive_late[r];
      events.push_back({receive.word, receive.word + receive.stage_count, late, false, r});
    }
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.word < b.word; });
    return events;
  }

  // A program that runs `late` cycles off from event `first` on, with every event before it
  // on time (or none), and how strongly that explains what is seen.
  struct Cause {
    std::uint32_t program = 0;
    std::int64_t late = 0;
    std::vector<Event> events;     // from the first that runs off
    std::size_t first_off = 0;     // in `events`: the first with `late`
    std::uint32_t after_word = 0;  // the first word past the last event on time
    std::size_t off_count = 0;
    bool span_agrees = false;  // the program spans the set's span plus `late`
  };

  void find_causes() {
    if (unmatched_.empty()) return;
    std::vector<OffPair> pairs;
    for (std::uint32_t u = 0; u < unmatched_.size(); ++u) {
      if (const std::optional<OffPair> pair = pair_of(u)) pairs.push_back(*pair);
    }
    if (pairs.empty()) return;
    // How late each send and receive of a pair runs; a send whose receives disagree is unknown.
    std::vector<std::int64_t> send_late(sends_.size(), OFF_UNKNOWN);
    std::vector<std::int64_t> receive_late(receives_.size(), OFF_UNKNOWN);
    std::vector<bool> send_seen(sends_.size(), false);
    std::vector<std::uint32_t> programs;
    for (const OffPair& pair : pairs) {
      if (!send_seen[pair.send]) {
        send_seen[pair.send] = true;
        send_late[pair.send] = pair.offset;
      } else if (send_late[pair.send] != pair.offset) {
        send_late[pair.send] = OFF_UNKNOWN;
      }
      receive_late[unmatched_[pair.unmatched].receive] = -pair.offset;
      programs.push_back(sends_[pair.send].program);
      programs.push_back(receives_[unmatched_[pair.unmatched].receive].program);
    }
    std::sort(programs.begin(), programs.end());
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    const std::uint64_t reference = reference_span(records_);
    std::vector<Cause> causes;
    for (const std::uint32_t p : programs) {
      if (programs_[p].duplicate) continue;
      std::vector<Event> events = events_of(p, send_late, receive_late);
      // The events after the last one on time must all run off by one number of cycles.
      std::size_t from = events.size();
      while (from > 0 && events[from - 1].late != 0) --from;
      Cause cause;
      cause.program = p;
      for (std::size_t e = from; e < events.size(); ++e) {
        if (events[e].late == OFF_UNKNOWN) continue;
        if (cause.off_count == 0) {
          cause.late = events[e].late;
          cause.first_off = e - from;
        } else if (events[e].late != cause.late) {
          cause.off_count = 0;
          break;
        }
        ++cause.off_count;
      }
      if (cause.off_count == 0) continue;
      cause.after_word = from == 0 ? 0 : events[from - 1].last_word + 1;
      cause.events.assign(events.begin() + static_cast<std::ptrdiff_t>(from), events.end());
      cause.span_agrees = static_cast<std::int64_t>(programs_[p].span) ==
                          static_cast<std::int64_t>(reference) + cause.late;
      // One send or receive off, with the span as it should be, is as likely that one word
      // moved (or its partner did) as anything: no cause is named on so little.
      if (!cause.span_agrees && cause.off_count < 2) continue;
      causes.push_back(std::move(cause));
    }
    // The strongest explanations first: a span that agrees, then the most events explained.
    std::stable_sort(causes.begin(), causes.end(), [](const Cause& a, const Cause& b) {
      return std::pair{a.span_agrees, a.off_count} > std::pair{b.span_agrees, b.off_count};
    });
    std::vector<bool> explained(pairs.size(), false);
    // The pairs of each send (by send, CSR) and of each receive (at most one), to find them from
    // a cause's events.
    constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> pair_of_receive(receives_.size(), NONE);
    std::vector<std::uint32_t> send_first(sends_.size() + 1, 0), send_pairs(pairs.size());
    for (std::uint32_t i = 0; i < pairs.size(); ++i) {
      pair_of_receive[unmatched_[pairs[i].unmatched].receive] = i;
      ++send_first[pairs[i].send + 1];
    }
    for (std::size_t k = 0; k < sends_.size(); ++k) send_first[k + 1] += send_first[k];
    {
      std::vector<std::uint32_t> cursor(send_first.begin(), send_first.end() - 1);
      for (std::uint32_t i = 0; i < pairs.size(); ++i) send_pairs[cursor[pairs[i].send]++] = i;
    }
    const auto pairs_at = [&](const Event& event, std::vector<std::uint32_t>& out) {
      if (event.send) {
        for (std::uint32_t k = send_first[event.index]; k < send_first[event.index + 1]; ++k) {
          out.push_back(send_pairs[k]);
        }
      } else if (pair_of_receive[event.index] != NONE) {
        out.push_back(pair_of_receive[event.index]);
      }
    };
    std::vector<bool> folded_spans(programs_.size(), false);
    for (const Cause& cause : causes) {
      std::vector<std::uint32_t> mine;
      bool taken = false;
      for (const Event& event : cause.events) {
        if (event.late != cause.late) continue;
        const std::size_t before = mine.size();
        pairs_at(event, mine);
        for (std::size_t m = before; m < mine.size(); ++m) taken = taken || explained[mine[m]];
      }
      if (taken || mine.empty()) continue;
      for (const std::uint32_t i : mine) explained[i] = true;
      report_cause(cause, pairs, mine);
      if (cause.span_agrees) folded_spans[cause.program] = true;
    }
    records_.folded_spans = std::move(folded_spans);
  }

  // The word a cause names: the last plain delay between the last event on time and the first
  // that runs off, else the first that runs off itself.
  std::uint32_t cause_word(const Cause& cause) const {
    const std::span<const Word> words = words_of(cause.program);
    const std::uint32_t first = cause.events.front().word;
    for (std::uint32_t w = first; w > cause.after_word; --w) {
      if (is_plain_delay(words[w - 1])) return w - 1;
    }
    return cause.events[cause.first_off].word;
  }

  std::string event_text(const Event& event, std::int64_t late) const {
    const std::string off = cycles_text(static_cast<std::uint64_t>(std::abs(late)));
    if (event.send) {
      const SendRecord& send = sends_[event.index];
      return "the send at word " + std::to_string(send.word) + " starts on cycle " +
             std::to_string(send.start) + ", " + off + (late > 0 ? " after" : " before") +
             " the cycle its receivers select";
    }
    const ReceiveRecord& receive = receives_[event.index];
    return "the receive at word " + std::to_string(receive.word) + " selects " +
           tile_text(receive.selector) + " " + off + (late > 0 ? " after" : " before") +
           " its send starts";
  }

  void report_cause(const Cause& cause, std::span<const OffPair> pairs,
                    std::span<const std::uint32_t> mine) {
    if (folded_sends_.empty()) folded_sends_.assign(sends_.size(), false);
    std::size_t receives = 0, sends = 0;
    std::vector<std::string> places;
    const auto place = [&](std::uint32_t program, std::uint32_t word) {
      const TileProgram& tile = set_.programs[program];
      std::string text = tile_text(tile.physical) + " word " + std::to_string(word);
      if (std::find(places.begin(), places.end(), text) == places.end()) {
        places.push_back(std::move(text));
      }
    };
    for (const std::uint32_t i : mine) {
      Unmatched& unmatched = unmatched_[pairs[i].unmatched];
      if (!unmatched.folded) {
        unmatched.folded = true;
        ++receives;
        const ReceiveRecord& receive = receives_[unmatched.receive];
        place(receive.program, receive.word);
      }
      const SendRecord& send = sends_[pairs[i].send];
      if (!send.received && !folded_sends_[pairs[i].send]) {
        folded_sends_[pairs[i].send] = true;
        ++sends;
        place(send.program, send.word);
      }
    }
    const std::uint32_t word = cause_word(cause);
    const std::span<const Word> words = words_of(cause.program);
    std::uint64_t cycle = 0;
    for (std::uint32_t w = 0; w < word; ++w) cycle += instruction_advance(words[w]);
    const std::int64_t late = cause.late;
    const auto off = static_cast<std::uint64_t>(std::abs(late));
    const std::uint64_t reference = reference_span(records_);
    report(FindingKind::ProgramRunsOff, cause.program, word, cycle, [&] {
      std::string text = "from this word on the program runs " + cycles_text(off) +
                         (late > 0 ? " late" : " early") +
                         " against the tiles it exchanges with: " +
                         event_text(cause.events[cause.first_off], late);
      if (is_plain_delay(words[word])) {
        const std::uint64_t advance = instruction_advance(words[word]);
        const std::int64_t wanted = static_cast<std::int64_t>(advance) - late;
        text += "; this plain delay lasts " + cycles_text(advance);
        if (wanted > 0) {
          text += ", and " + cycles_text(static_cast<std::uint64_t>(wanted)) + " would keep time";
        }
      }
      text += ". Folded here: " + std::to_string(receives) +
              (receives == 1 ? " receive" : " receives") + " that find no send on their cycle, " +
              std::to_string(sends) + (sends == 1 ? " send" : " sends") + " that no tile receives";
      if (cause.span_agrees) {
        text += ", and the span of " + cycles_text(programs_[cause.program].span) + " against " +
                cycles_text(reference);
      }
      text += " (";
      for (std::size_t k = 0; k < places.size() && k < NAMED_CONSEQUENCES; ++k) {
        text += (k == 0 ? "" : ", ") + places[k];
      }
      if (places.size() > NAMED_CONSEQUENCES) {
        text += " and " + std::to_string(places.size() - NAMED_CONSEQUENCES) + " more";
      }
      return text + ")";
    });
  }
};

}  // namespace

void resolve_receives(CheckRecords& records) { TimingPass(records).run(); }

}  // namespace loomwire::checking
