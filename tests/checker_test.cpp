/*
 * Tests the exchange checker by building sets of tile programs, running check_exchange on them and
 * comparing the findings. Sets come from rows placed on a common timeline by Composer and joined
 * per tile, from a small literal example, from random words, or from compile_exchange. Unchanged
 * planned and compiled sets must hold; then single edits are made and the finding has to appear on
 * the expected tile. Most edits give the cycles they take back to a later delay, so that the
 * program's span stays the same and just the intended relation breaks. Indices into a program's
 * words go stale once a word is inserted before them, which is why the order of edits matters.
 */
#include "loomwire/checker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {
namespace {

// Built on the first call and shared from then on, so the thousands of checks below don't rebuild
// the topology. Callers hold a reference to the one static object.
const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// Tests name tiles by logical number, while findings and selector fields carry physical ones; this
// is the bridge. The lookup is dereferenced unchecked, so the argument has to be a tile the
// topology has. In the example set logical 1286 is physical 53.
std::uint16_t physical_of(std::uint16_t logical) { return *t1472().physical(logical); }

// Building program sets the way the tool's commands do

// One row of a plan, for the tile it runs on, with its row cycle 0 at `offset`.
struct PlacedRow {
  std::uint16_t logical = 0;
  PlanRow row{};
  std::uint32_t offset = 0;
};

// Where one transfer of a built set sits: its send's start and each receiver's select cycle (the
// end of its selecting XPIC), all absolute. The mutations find their words from these.
struct BuiltTransfer {
  std::uint16_t sender = 0;  // physical
  std::uint64_t send_cycle = 0;
  std::uint32_t words = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> receivers;  // physical, select cycle
};

struct Built {
  ProgramSet set;
  // Runs parallel to `list`: Composer appends to both for each transfer, so entry i of one
  // describes the same transfer as entry i of the other.
  std::vector<BuiltTransfer> transfers;
  std::vector<Transfer> list;  // the transfer list the set carries out
};

// Cycle, within a row, at which the first word of `kind` starts and ends.
std::pair<std::uint64_t, std::uint64_t> row_word_cycles(const PlanRow& row, WordKind kind) {
  // Walks the row adding up advances, so the pair is the word's first cycle and the cycle just
  // after it. Senders use the first value (the send's start), receivers the second (the end of the
  // select). In a receiver row the first XPIC delay is the selecting one, since the stage's own
  // XPIC comes after it.
  std::uint64_t cycle = 0;
  for (const Word word : row) {
    if (word_kind(word) == kind) return {cycle, cycle + instruction_advance(word)};
    cycle += instruction_advance(word);
  }
  // Reached only when the row has no word of that kind. The failure is recorded without stopping
  // the test, and the caller goes on with cycle 0.
  ADD_FAILURE() << "row without the word";
  return {0, 0};
}

// Joins placed rows into one finished program per tile: each tile's rows in order of their end
// cycles, every program finished at the largest row end. Nothing when the builder refuses.
std::optional<ProgramSet> join(const std::vector<PlacedRow>& rows) {
  // The map holds pointers into `rows`, which is a const reference that outlives them. Rows are
  // grouped by logical tile because a tile gets one program however many transfers it takes part
  // in.
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, const PlacedRow*>>> by_tile;
  std::vector<std::uint16_t> order;
  std::uint32_t horizon = 0;
  for (const PlacedRow& placed : rows) {
    // The row's end on the common timeline is its offset plus the cycles its events span. The
    // largest end becomes the horizon: two rows ending on 173 and 400 give a horizon of 400 for
    // both programs.
    const std::uint32_t end = placed.offset + *plan_event_cycles(placed.row);
    horizon = std::max(horizon, end);
    // The map would order programs by tile number. Keeping the order of first appearance puts a
    // transfer's sender at programs[0] and its receivers after it in list order, which the tests
    // that index programs directly rely on.
    if (!by_tile.contains(placed.logical)) order.push_back(placed.logical);
    by_tile[placed.logical].emplace_back(end, &placed);
  }
  ProgramSet set;
  set.horizon = horizon;
  for (const std::uint16_t logical : order) {
    auto& tile_rows = by_tile[logical];
    // A tile's rows have to be appended in time order whatever order the transfers were composed
    // in. Stable sorting keeps rows with equal ends in the order they were added.
    std::stable_sort(tile_rows.begin(), tile_rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    PlanProgramBuilder builder;
    for (const auto& [end, placed] : tile_rows) {
      // A refusal here is an expected outcome, not a test failure: row_mutants places rows where
      // they can overlap and skips the sets that cannot be built.
      if (!builder.append_scheduled_row_at(placed->row, placed->offset)) return std::nullopt;
    }
    // Each program is finished at the common horizon rather than at its own last row, since the
    // checker reports a program whose span differs from the horizon. The builder is consumed by
    // the move.
    Result<std::vector<Word>> words = std::move(builder).finish(horizon);
    if (!words) return std::nullopt;
    set.programs.push_back({physical_of(logical), logical, std::move(*words)});
  }
  return set;
}

// Adds the rows of one transfer, planned as `loomwire p2p` (one receiver) or `loomwire
// multicast` (several) would, at `offset`, patched with distinct buffers.
struct Composer {
  std::vector<PlacedRow> rows;
  std::vector<BuiltTransfer> transfers;
  std::vector<Transfer> list;
  // The running start of the next free buffer. Addresses are shared by all tiles of the composer,
  // so no two buffers get the same address even when they are on different tiles.
  std::uint32_t next_address = 0x40000;

  std::uint32_t buffer(std::uint32_t words) {
    // Advances by the size rounded up to a multiple of 256 bytes. 3 words are 12 bytes and take
    // 256; 64 words are exactly 256 and take 256; 65 words are 260 and take 512.
    const std::uint32_t address = next_address;
    next_address += (words * 4 + 0xFF) & ~0xFFU;
    return address;
  }

  // The end of the latest row so far: the offset at which a new transfer overlaps nothing.
  std::uint32_t end() const {
    // Stays 0 when no row has been placed, so a first transfer at end() starts at cycle 0.
    std::uint32_t out = 0;
    for (const PlacedRow& placed : rows)
      out = std::max(out, placed.offset + *plan_event_cycles(placed.row));
    return out;
  }

  void point_to_point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t words,
                      std::uint32_t offset) {
    // The plan is dereferenced unchecked: callers pass two different tiles and a word count the
    // planner accepts. The rows are copied out because the addresses are patched into them next.
    const Plan plan = *t1472().point_to_point(sender, receiver, words);
    PlanRow send = plan.sender;
    // The receive row is completed with the sender's physical number, since that is what the
    // selecting XPIC names. Using the logical number here is one of the mistakes the example cases
    // make on purpose.
    PlanRow receive = *finalize_point_receiver(plan.receiver, physical_of(sender));
    const std::uint32_t source = buffer(words), destination = buffer(words);
    // ASSERT_TRUE returns from the enclosing function on failure, which is why the composing
    // methods return void. A failed patch leaves the transfer out of the rows and the list alike.
    ASSERT_TRUE(patch_sender_address(send, source));
    ASSERT_TRUE(patch_receiver_address(receive, destination));
    add(sender, send, {receiver}, {receive}, words, offset);
    // The listed transfer repeats the logical tiles and the very addresses patched into the rows,
    // so the set can be checked against `list` for delivery.
    list.push_back({sender, source, words, {{receiver, destination}}, {}});
  }

  void multicast(std::uint16_t sender, const std::vector<std::uint16_t>& receivers,
                 std::uint32_t words, std::uint32_t schedule_offset, std::uint32_t offset) {
    // plan.receivers[i] belongs to receivers[i]; the loop below depends on the two having the same
    // order. `schedule_offset` goes to the planner, while `offset` moves the finished rows on the
    // timeline.
    MulticastPlan plan = *t1472().multicast(sender, receivers, words, schedule_offset);
    const std::uint32_t source = buffer(words);
    ASSERT_TRUE(patch_sender_address(plan.sender, source));
    Transfer transfer{sender, source, words, {}, {}};
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      transfer.receivers.push_back({receivers[i], buffer(words)});
      ASSERT_TRUE(patch_receiver_address(plan.receivers[i], transfer.receivers[i].address));
    }
    add(sender, plan.sender, receivers, plan.receivers, words, offset);
    list.push_back(std::move(transfer));
  }

  void add(std::uint16_t sender, const PlanRow& send, const std::vector<std::uint16_t>& receivers,
           const std::vector<PlanRow>& receive_rows, std::uint32_t words, std::uint32_t offset) {
    // Records absolute cycles: the row-relative start of the send plus the row's offset. For the
    // example transfer at offset 0 that is 135; at offset 600000 it is 600135.
    BuiltTransfer built{
        physical_of(sender), offset + row_word_cycles(send, WordKind::Send).first, words, {}};
    // The sender's row goes in first and the receivers' rows after it, so rows.back() is the last
    // receiver's row of the latest transfer. The overwrite test patches exactly that row.
    rows.push_back({sender, send, offset});
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      rows.push_back({receivers[i], receive_rows[i], offset});
      built.receivers.emplace_back(
          physical_of(receivers[i]),
          offset + row_word_cycles(receive_rows[i], WordKind::XpicDelay).second);
    }
    transfers.push_back(std::move(built));
  }

  // Copies rather than moves, so a composer can still be used after building: the mutation test
  // keeps composers for row_mutants and also takes their sets.
  Built build() const {
    std::optional<ProgramSet> set = join(rows);
    EXPECT_TRUE(set.has_value());
    // When joining failed, an expectation has already been recorded and the caller gets an empty
    // set instead of dereferencing nothing.
    return {set.value_or(ProgramSet{}), transfers, list};
  }
};

Built p2p_set(std::uint16_t sender, std::uint16_t receiver, std::uint32_t words,
              std::uint32_t offset) {
  Composer composer;
  composer.point_to_point(sender, receiver, words, offset);
  return composer.build();
}

Built multicast_set(std::uint16_t sender, const std::vector<std::uint16_t>& receivers,
                    std::uint32_t words, std::uint32_t schedule_offset) {
  Composer composer;
  composer.multicast(sender, receivers, words, schedule_offset, 0);
  return composer.build();
}

// Findings as (kind, tile, word, cycle) with names, so a failure prints readably.
using Brief = std::tuple<std::string, std::uint16_t, std::optional<std::uint32_t>,
                         std::optional<std::uint32_t>>;
// Drops logical tile, severity, message and transfer from each finding, leaving four values that
// can be written as literals and sorted. The order of the report is kept.
std::vector<Brief> briefs(const CheckReport& report) {
  std::vector<Brief> out;
  for (const Finding& f : report.findings)
    out.emplace_back(std::string(finding_kind_name(f.kind)), f.physical, f.word, f.cycle);
  return out;
}

// One line per finding, used as the message of failed expectations.
std::string all_text(const CheckReport& report) {
  std::string out;
  for (const Finding& f : report.findings) out += to_string(f) + "\n";
  return out;
}

// Sweep: every set the planners and the builder make holds

const std::uint32_t SWEEP_COUNTS[] = {1, 2, 51, 52, 53, 64, 65, 4148};

// Tile pairs: route-timing extremes, neighbours, far corners and a seeded spread.
std::vector<std::pair<std::uint16_t, std::uint16_t>> sweep_pairs() {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs = {
      {0, 1286}, {0, 1}, {1, 0}, {0, 1471}, {1471, 0}, {46, 0}, {0, 46}, {700, 701}, {1286, 274}};
  // A fixed seed repeats the same pairs on each run with one standard library. The engine's output
  // is fixed by the C++ standard but the distribution's mapping is not, so another library may
  // draw other tiles.
  std::mt19937 random(1472);
  std::uniform_int_distribution<int> tile(0, 1471);
  // Nine pairs are written out above, so 31 are drawn. The total of 40 is used by the count at the
  // end of the point-to-point sweep.
  while (pairs.size() < 40) {
    const auto a = static_cast<std::uint16_t>(tile(random));
    const auto b = static_cast<std::uint16_t>(tile(random));
    // A pair of a tile with itself is drawn again, because a tile cannot be its own receiver.
    // Repeated pairs are not screened out.
    if (a != b) pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(CheckerSweepTest, EveryPointToPointSetHolds) {
  std::size_t sets = 0;
  for (const auto& [sender, receiver] : sweep_pairs()) {
    // The counts sit around the 64-word limit of a single send: 64 fits in one send word, 65 needs
    // a continuation. 4148 is the top of the accepted range, as 4149 is refused in the delivery
    // tests.
    for (const std::uint32_t count : SWEEP_COUNTS) {
      // Offset 0 starts with the row itself and offset 1 needs the shortest possible lead-in.
      // 600000 is longer than the 524288 cycles of delay(0x7FFFF), so the lead-in has to be made
      // of more than that one delay.
      for (const std::uint32_t offset : {0U, 1U, 600000U}) {
        const Built built = p2p_set(sender, receiver, count, offset);
        const CheckReport report = check_exchange(t1472(), built.set, built.list);
        ++sets;
        // Compares the whole findings list with an empty one, so a mere warning fails too. holds()
        // would let warnings through.
        ASSERT_EQ(report.findings, std::vector<Finding>{})
            << sender << " -> " << receiver << " count " << count << " offset " << offset << "\n"
            << all_text(report);
      }
    }
  }
  // 40 pairs, 8 counts and 3 offsets make 960 sets; the check catches a sweep that got shorter
  // without anyone noticing.
  EXPECT_EQ(sets, 40U * 8 * 3);
}

TEST(CheckerSweepTest, EveryMulticastSetHolds) {
  std::mt19937 random(736);
  std::uniform_int_distribution<int> tile(0, 1471);
  for (int trial = 0; trial < 40; ++trial) {
    const auto sender = static_cast<std::uint16_t>(tile(random));
    std::vector<std::uint16_t> receivers;
    // Sizes cycle through 1 to 6. Size 1 puts a single receiver through the multicast planner
    // instead of the point-to-point one.
    const int size = 1 + trial % 6;
    while (static_cast<int>(receivers.size()) < size) {
      const auto r = static_cast<std::uint16_t>(tile(random));
      // The receivers must differ from the sender and from each other, so a clash is drawn again
      // until the size is reached.
      if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end())
        receivers.push_back(r);
    }
    for (const std::uint32_t count : SWEEP_COUNTS) {
      for (const std::uint32_t schedule_offset : {0U, 7U}) {
        const Built built = multicast_set(sender, receivers, count, schedule_offset);
        const CheckReport report = check_exchange(t1472(), built.set, built.list);
        ASSERT_EQ(report.findings, std::vector<Finding>{})
            << "multicast from " << sender << " count " << count << "\n"
            << all_text(report);
      }
    }
  }
}

TEST(CheckerSweepTest, MulticastToEveryOtherTileHolds) {
  std::vector<std::uint16_t> everyone;
  // Tiles 1 to 1471 receive from tile 0, which makes 1472 programs in total. This is the widest
  // set the topology allows.
  for (std::uint16_t t = 1; t < 1472; ++t) everyone.push_back(t);
  for (const std::uint32_t count : {1U, 53U}) {
    const Built built = multicast_set(0, everyone, count, 0);
    const CheckReport report = check_exchange(t1472(), built.set, built.list);
    EXPECT_TRUE(report.findings.empty()) << all_text(report);
    EXPECT_EQ(built.set.programs.size(), 1472U);
  }
}

// Sets of several transfers, one after another, so that tiles both send and receive.
std::vector<Built> composite_sets() {
  std::vector<Built> out;
  std::mt19937 random(53);
  std::uniform_int_distribution<int> tile(0, 1471);
  for (int trial = 0; trial < 12; ++trial) {
    Composer composer;
    std::vector<std::uint16_t> tiles;
    // Four distinct tiles, because each of them ends up both sending and receiving: 0 to 1, 1 to 2
    // and 3, 3 to 0, then 2 to 1, counted as positions in `tiles`.
    while (tiles.size() < 4) {
      const auto t = static_cast<std::uint16_t>(tile(random));
      if (std::find(tiles.begin(), tiles.end(), t) == tiles.end()) tiles.push_back(t);
    }
    // With 12 trials over 8 counts, the first four counts come up twice, each time with other
    // tiles.
    const std::uint32_t count = SWEEP_COUNTS[static_cast<std::size_t>(trial) % 8];
    composer.point_to_point(tiles[0], tiles[1], count, 0);
    // end() is taken at the moment of the call, so each transfer starts where the rows so far
    // stop. The third one adds 5, which leaves idle cycles between two rows of one tile.
    composer.multicast(tiles[1], {tiles[2], tiles[3]}, count, 0, composer.end());
    composer.point_to_point(tiles[3], tiles[0], count, composer.end() + 5);
    composer.point_to_point(tiles[2], tiles[1], count, composer.end());
    out.push_back(composer.build());
  }
  return out;
}

TEST(CheckerSweepTest, CompositeSetsHoldAndCarryOutTheirTransfers) {
  for (const Built& built : composite_sets()) {
    const CheckReport report = check_exchange(t1472(), built.set, built.list);
    EXPECT_TRUE(report.findings.empty()) << all_text(report);
  }
}

// Exact findings on the README's point-to-point example

// p2p 0 -> 1286, 3 words, buffers 0x52040 -> 0x53080: tile 0 (physical 0) sends on cycle 135,
// tile 1286 (physical 53) selects it with words 0..3 of its program, horizon 173.
ProgramSet example_set() {
  // The advances add up as follows. Sender: 135 + 3 + 35 = 173. Receiver: 113 for the selecting
  // XPIC, 3 for the stage's XPIC, 49 for the PIC word and 8 for the delay, again 173. Return words
  // take no cycles. The data stage also ends on 173, which many of the cases below turn on.
  return {173U,
          {{0, 0, {0x40A00086, 0x784A4081, 0x40A00022, RETURN_INSTRUCTION}},
           {53, 1286, {0x641C0000, 0x64008640, 0x61814C20, 0x40A00007, RETURN_INSTRUCTION}}}};
}

TEST(CheckerTest, ExampleHoldsAndMatchesWhatTheBuilderMakes) {
  const Built built = p2p_set(0, 1286, 3, 0);
  ProgramSet rebuilt = built.set;
  // The composer's buffers differ from the example's; the timeline is the same.
  ASSERT_EQ(rebuilt.programs.size(), 2U);
  // Words are compared by how many cycles they take, not bit for bit, since the address fields
  // differ between the two sets.
  for (std::size_t p = 0; p < 2; ++p) {
    ASSERT_EQ(rebuilt.programs[p].words.size(), example_set().programs[p].words.size());
    for (std::size_t w = 0; w < rebuilt.programs[p].words.size(); ++w) {
      EXPECT_EQ(instruction_advance(rebuilt.programs[p].words[w]),
                instruction_advance(example_set().programs[p].words[w]));
    }
  }
  const CheckReport report = check_exchange(t1472(), example_set());
  EXPECT_TRUE(report.findings.empty()) << all_text(report);
  EXPECT_TRUE(report.holds());
}

// One edit of a fresh example set and the findings it must give, as (kind, physical tile, word,
// cycle). Empty braces stand for a finding without a word or a cycle.
struct ExampleCase {
  const char* name;
  std::function<void(ProgramSet&)> change;
  std::vector<Brief> want;
};

const std::vector<ExampleCase>& example_cases() {
  // Where an edit changes the length of a word, the case adjusts a neighbouring delay so that both
  // programs still span the horizon; otherwise horizon_mismatch would join the wanted findings.
  // delay(n) takes n + 1 cycles, so delay(33) takes 34. No transfer list is passed, hence no
  // delivery findings.
  static const std::vector<ExampleCase> cases = {
      {"receiver_without_return",
       [](ProgramSet& s) { s.programs[1].words.pop_back(); },
       {{"missing_return", 53, 3, 173}}},
      {"empty_program",
       [](ProgramSet& s) { s.programs[1].words.clear(); },
       {{"horizon_mismatch", 53, {}, 0},
        {"missing_return", 53, {}, 0},
        {"unreceived_send", 0, 1, 135}}},
      {"scalar_word_in_the_sender",
       [](ProgramSet& s) {
         // The inserted word takes no cycles, so the send behind it still starts on 135 and is
         // still received. The foreign word is reported on that same cycle and nothing else
         // changes.
         s.programs[0].words.insert(s.programs[0].words.begin() + 1, 0x19000000);
       },
       {{"foreign_word", 0, 1, 135}}},
      {"continuation_with_its_spare_bit_set",
       [](ProgramSet& s) {
         // This word takes cycle 138 and the delay(33) put in after it takes the other 34, so the
         // program still ends on 173 and the spare bit is the only thing wrong.
         s.programs[0].words[2] = send_off(0, 1, 0) | 0x00100000;  // one word, like delay(0)
         s.programs[0].words.insert(s.programs[0].words.begin() + 3, delay(33));
       },
       {{"foreign_word", 0, 2, 138}}},
      {"return_in_the_middle",
       [](ProgramSet& s) {
         // A return word takes no cycles, so the rest of the program keeps its timing. It is
         // foreign because of where it stands: only the last word may be one.
         s.programs[0].words.insert(s.programs[0].words.begin(), RETURN_INSTRUCTION);
       },
       {{"foreign_word", 0, 0, 0}}},
      {"sender_one_cycle_longer",
       [](ProgramSet& s) { s.programs[0].words[2] = delay(35); },
       {{"horizon_mismatch", 0, {}, 174}}},
      {"both_shorter_than_the_stated_horizon",
       [](ProgramSet& s) { s.horizon = 174; },
       {{"horizon_mismatch", 0, {}, 173}, {"horizon_mismatch", 53, {}, 173}}},
      {"two_programs_for_one_tile",
       [](ProgramSet& s) { s.programs.push_back(s.programs[1]); },
       {{"duplicate_program", 53, {}, {}}}},
      {"selects_the_logical_number",
       [](ProgramSet& s) { s.programs[1].words[0] = XPIC_SELECTOR.set(0x641C0000, 1286); },
       {{"unknown_sender", 53, 0, 0}, {"unreceived_send", 0, 1, 135}}},
      {"selects_itself",
       [](ProgramSet& s) { s.programs[1].words[0] = XPIC_SELECTOR.set(0x641C0000, 53); },
       {{"unreceived_send", 0, 1, 135}, {"selects_itself", 53, 0, 0}}},
      {"send_one_cycle_late",
       [](ProgramSet& s) {
         // The first delay grows from 135 to 136 cycles and the last shrinks from 35 to 34. The
         // send now starts on 136 while the receiver still selects for 135, so both ends are
         // reported.
         s.programs[0].words[0] = delay(135);
         s.programs[0].words[2] = delay(33);
       },
       {{"unreceived_send", 0, 1, 136}, {"send_not_on_select_cycle", 53, 0, 0}}},
      {"selecting_xpic_ends_one_cycle_early",
       [](ProgramSet& s) {
         // The field holds the advance less one: 111 means 112 cycles instead of 113. The stage
         // starts a cycle early and the final delay grows from 8 to 9 cycles to end on 173.
         s.programs[1].words[0] = XPIC_ADVANCE.set(0x641C0000, 111);
         s.programs[1].words[3] = delay(8);
       },
       {{"unreceived_send", 0, 1, 135}, {"send_not_on_select_cycle", 53, 0, 0}}},
      {"send_routed_the_wrong_way",
       [](ProgramSet& s) { s.programs[0].words[1] = SEND_DIRECTION.set(0x784A4081, 2); },
       {{"route_does_not_reach", 53, 0, 0}, {"unreceived_send", 0, 1, 135}}},
      {"send_routed_to_all",
       [](ProgramSet& s) { s.programs[0].words[1] = SEND_DIRECTION.set(0x784A4081, 3); },
       {}},
      {"send_one_word_short",
       [](ProgramSet& s) {
         // The field holds the count less one, so 1 means two words. The send ends on 137 and
         // delay(35) fills the remaining 36 cycles. The receiver's stage was made for three words,
         // so the stage is wrong and the send goes unreceived.
         s.programs[0].words[1] = SEND_COUNT.set(0x784A4081, 1);
         s.programs[0].words[2] = delay(35);
       },
       {{"unreceived_send", 0, 1, 135}, {"wrong_data_stage", 53, 1, 113}}},
      {"data_stage_for_another_phase",
       [](ProgramSet& s) {
         // Shortens the PIC word from 49 to 48 cycles and lengthens the delay after it by one, so
         // the program's span is right but the stage's shape is not the one this tile needs.
         s.programs[1].words[2] = PIC_ADVANCE.set(0x61814C20, 47);
         s.programs[1].words[3] = delay(8);
       },
       {{"unreceived_send", 0, 1, 135}, {"wrong_data_stage", 53, 1, 113}}},
      {"program_ends_inside_the_data_stage",
       [](ProgramSet& s) {
         // All three numbers drop by one, so program, horizon and sender agree on 172. The stage
         // needs the receiver to run until 173, so that is what gets reported.
         s.programs[1].words[3] = delay(6);
         s.horizon = 172;
         s.programs[0].words[2] = delay(33);
       },
       {{"wrong_data_stage", 53, 1, 113}}},
      {"send_inside_the_data_stage",
       [](ProgramSet& s) {
         // The 8 cycles after the PIC word are split into 4 + 1 + 3. The new send starts on 165 +
         // 4 = 169, inside the stage that lasts until 173, and no tile receives it, hence two
         // findings.
         auto& w = s.programs[1].words;
         w[3] = delay(3);
         w.insert(w.begin() + 4, {*encode_send(0, 1, 0x1000), delay(2)});
       },
       {{"unreceived_send", 53, 4, 169}, {"event_in_data_stage", 53, 4, 169}}},
      {"pic_word_inside_the_data_stage",
       [](ProgramSet& s) {
         // Same split as for a send inside the stage, with a one-cycle PIC word on 169. It needs
         // no partner on another tile, so only the event inside the stage is reported.
         auto& w = s.programs[1].words;
         w[3] = delay(3);
         w.insert(w.begin() + 4, {delay_pic(0, 0, 0x1000), delay(2)});
       },
       {{"event_in_data_stage", 53, 4, 169}}},
      {"stray_pic_word",
       [](ProgramSet& s) {
         // The last 35 cycles become 34 of delay and a one-cycle PIC word on 172. A PIC word that
         // belongs to no receive is stray.
         auto& w = s.programs[0].words;
         w[2] = delay(33);
         w.insert(w.begin() + 3, delay_pic(0, 0, 0x1000));
       },
       {{"stray_data_word", 0, 3, 172}}},
      {"stray_stage_xpic",
       [](ProgramSet& s) {
         // A one-cycle XPIC with the data-stage selector takes cycle 0 and the delay drops to 134
         // cycles, so the send still starts on 135.
         auto& w = s.programs[0].words;
         w[0] = delay(133);
         w.insert(w.begin(), delay_xpic(0, 0, DATA_STAGE_SELECTOR));
       },
       {{"stray_data_word", 0, 0, 0}}},
      {"continuation_after_a_short_send",
       [](ProgramSet& s) {
         // The delay is shortened first, while it is still word 2, and then moves to word 3. The
         // continuation lands on cycle 138, right after a send of three words; sends the planners
         // continue carry 64 words before the continuation.
         auto& w = s.programs[0].words;
         w[2] = delay(33);
         w.insert(w.begin() + 2, send_off(0, 1, 0));
       },
       {{"stray_continuation", 0, 2, 138}}},
      {"send_buffer_past_memory",
       [](ProgramSet& s) { s.programs[0].words[1] = SEND_BASE_WORD.set(0x784A4081, 0x3FFFE); },
       {{"buffer_past_memory", 0, 1, 135}}},
      {"receive_buffer_past_memory",
       [](ProgramSet& s) { s.programs[1].words[2] = PIC_ADDRESS.set(0x61814C20, 0x3FFFE); },
       {{"buffer_past_memory", 53, 2, 116}}},
      {"receive_buffer_ending_on_the_last_byte",
       [](ProgramSet& s) { s.programs[1].words[2] = PIC_ADDRESS.set(0x61814C20, 0x3FFFD); },
       {}},
      {"selecting_xpic_followed_by_a_plain_delay",
       [](ProgramSet& s) { s.programs[1].words = {0x641C0000, delay(59), RETURN_INSTRUCTION}; },
       {{"unreceived_send", 0, 1, 135}, {"wrong_data_stage", 53, 0, 0}}},
      {"selecting_xpic_as_the_last_word",  // no return word: nothing after the XPIC at all
       [](ProgramSet& s) { s.programs[1].words = {0x40A0003B, 0x641C0000}; },
       {{"wrong_data_stage", 53, 1, 60},
        {"send_not_on_select_cycle", 53, 1, 60},
        {"unreceived_send", 0, 1, 135},
        {"missing_return", 53, 1, 173}}},
      {"send_from_the_placeholder",
       [](ProgramSet& s) { s.programs[0].words[1] = SEND_BASE_WORD.set(0x784A4081, 0); },
       {{"placeholder_address", 0, 1, 135}}},
      {"receive_at_the_multicast_placeholder",
       [](ProgramSet& s) { s.programs[1].words[2] = PIC_ADDRESS.set(0x61814C20, 0x14000); },
       {{"placeholder_address", 53, 2, 116}}},
      {"sending_the_bytes_it_receives",
       [](ProgramSet& s) {
         auto& w = s.programs[1].words;  // the receiver sends its 3 words on, after the stage
         // The stage ends on 173 and this send starts on 173, so the bytes are complete when it
         // reads them. It runs to 176, and the other program and the horizon are stretched to
         // match: 138 + 38 = 176.
         w.insert(w.begin() + 4, *encode_send(2, 3, 0x53080 / 4));
         s.programs[0].words[2] = delay(37);
         s.horizon = 176;
       },
       // A relay: the send starts after the stage ends, so it forwards what landed.
       {{"unreceived_send", 53, 4, 173}}},
  };
  return cases;
}

TEST(CheckerTest, ExampleMutationsGiveExactFindings) {
  for (const ExampleCase& row : example_cases()) {
    SCOPED_TRACE(row.name);
    ProgramSet set = example_set();
    row.change(set);
    // Kept to show that checking leaves the set as it was given.
    const ProgramSet before = set;
    const CheckReport report = check_exchange(t1472(), set);
    std::vector<Brief> want = row.want;
    std::vector<Brief> got = briefs(report);
    // Both sides are sorted so that this test is about which findings come, including how many
    // times; their order has its own test.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << all_text(report);
    EXPECT_EQ(set, before);
    // Two rules of every report: it holds exactly when it has no error, and errors and warnings
    // together make up the findings.
    EXPECT_EQ(report.holds(), report.errors() == 0);
    EXPECT_EQ(report.errors() + report.warnings(), report.findings.size());
  }
}

TEST(CheckerTest, FindingsComeInProgramThenWordOrder) {
  ProgramSet set = example_set();
  set.programs[0].words[1] = SEND_BASE_WORD.set(0x784A4081, 0x3FFFE);  // sender word 1
  // Three edits made out of order on purpose: the report has to list program 0 before program 1
  // and, within a program, lower words first, not follow the order of the edits. After pop_back
  // the sender's last word is word 2, which ends on 173.
  set.programs[1].words[0] = XPIC_SELECTOR.set(0x641C0000, 1286);      // receiver word 0
  set.programs[0].words.pop_back();                                    // sender, last word
  const CheckReport report = check_exchange(t1472(), set);
  const std::vector<Brief> want = {{"buffer_past_memory", 0, 1, 135},
                                   {"unreceived_send", 0, 1, 135},
                                   {"missing_return", 0, 2, 173},
                                   {"unknown_sender", 53, 0, 0}};
  EXPECT_EQ(briefs(report), want) << all_text(report);
}

TEST(CheckerTest, SentencesNameTheTileWordAndCycle) {
  ProgramSet set = example_set();
  // Puts the logical number 1286 into a field that holds physical ones. Physical 1286 is logical
  // tile 133, which has no program here, and the sentence spells out both numbers.
  set.programs[1].words[0] = XPIC_SELECTOR.set(0x641C0000, 1286);
  const CheckReport report = check_exchange(t1472(), set);
  // Finding 0 is the unreceived send of program 0; the receiver's finding follows because its
  // program comes second.
  ASSERT_EQ(report.findings.size(), 2U);
  EXPECT_EQ(to_string(report.findings[1]),
            "tile 1286 (physical 53) word 0 cycle 0: the selecting XPIC delay (ending on cycle "
            "113) names tile 133 (physical 1286), which has no program in the set");
  EXPECT_EQ(report.findings[1].severity, Severity::Error);
  EXPECT_EQ(report.findings[1].logical, 1286);
  Finding bare = report.findings[1];
  // With logical tile, word and cycle gone, the text falls back to the physical tile and the
  // message.
  bare.logical.reset();
  bare.word.reset();
  bare.cycle.reset();
  bare.message = "m";
  EXPECT_EQ(to_string(bare), "physical tile 53: m");
}

TEST(CheckerTest, NamesAreDistinctSnakeCaseAndSeveritiesSplitErrorsFromWarnings) {
  std::set<std::string_view> names;
  // Goes through the kinds by number, relying on the enum running from 0 to FINDING_KIND_COUNT - 1
  // without gaps. The set insert fails on a repeated name.
  for (std::size_t k = 0; k < FINDING_KIND_COUNT; ++k) {
    const auto kind = static_cast<FindingKind>(k);
    const std::string_view name = finding_kind_name(kind);
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    })) << name;
    // These two kinds are the only warnings. A new kind is expected to be an error unless it is
    // added here as well.
    const bool warning =
        kind == FindingKind::OverwrittenReceive || kind == FindingKind::PlaceholderAddress;
    EXPECT_EQ(severity_of(kind), warning ? Severity::Warning : Severity::Error) << name;
  }
  // The first number past the enum gives a fallback name instead of reading beyond the table.
  EXPECT_EQ(finding_kind_name(static_cast<FindingKind>(FINDING_KIND_COUNT)), "unknown");
  EXPECT_EQ(severity_name(Severity::Error), "error");
  EXPECT_EQ(severity_name(Severity::Warning), "warning");
}

TEST(CheckerTest, HorizonLeftOutComparesWithWhatMostProgramsSpan) {
  Built built = multicast_set(0, {274, 1286, 5}, 3, 0);
  // Without a stated horizon the reference is the span shared by most programs. All four programs
  // here span the same, so the set holds.
  built.set.horizon.reset();
  EXPECT_TRUE(check_exchange(t1472(), built.set).holds());
  auto& words = built.set.programs[2].words;
  // Inserted before the return word, which has to stay last. programs[2] is tile 1286, the second
  // receiver, and is now one cycle longer than the other three, so it alone is reported.
  words.insert(words.end() - 1, delay(0));
  const CheckReport report = check_exchange(t1472(), built.set);
  ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
  EXPECT_EQ(report.findings[0].kind, FindingKind::HorizonMismatch);
  EXPECT_EQ(report.findings[0].physical, built.set.programs[2].physical);
}

TEST(CheckerTest, WarnsOfAReceiveThatOverwritesAnUnreadOne) {
  Composer composer;
  composer.point_to_point(0, 1286, 16, 0);
  composer.point_to_point(5, 1286, 16, composer.end());
  PlanRow& second = composer.rows.back().row;  // the second receive lands on the first's bytes
  // Shifting by 4 bytes leaves 15 of the 16 words shared with the first buffer. The listed address
  // is changed along with the row, as otherwise the delivery check would add findings of its own.
  ASSERT_TRUE(patch_receiver_address(second, composer.list[0].receivers[0].address + 4));
  composer.list[1].receivers[0].address = composer.list[0].receivers[0].address + 4;
  const Built built = composer.build();
  const CheckReport report = check_exchange(t1472(), built.set, built.list);
  ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
  EXPECT_EQ(report.findings[0].kind, FindingKind::OverwrittenReceive);
  EXPECT_EQ(report.findings[0].physical, 53);
  EXPECT_EQ(report.findings[0].word, 4U);  // the second receive's selecting XPIC
  // An overwrite is a warning, so the set still holds although the report is not empty.
  EXPECT_TRUE(report.holds());
}

TEST(CheckerTest, AContinuationRoutedAwayDoesNotReach) {
  Built built = p2p_set(0, 1286, 65, 0);  // direction 1 reaches physical tile 53
  std::vector<Word>& words = built.set.programs[0].words;
  // 65 words are a send of 64 plus a continuation of one. The iterator stays valid for both edits
  // because the word is replaced in place and nothing is inserted.
  const auto continuation = std::find_if(words.begin(), words.end(), is_send_continuation);
  ASSERT_NE(continuation, words.end());
  *continuation = SEND_DIRECTION.set(*continuation, 2);
  CheckReport report = check_exchange(t1472(), built.set);
  // The send's only receive does not get its data, so the send is unreceived too.
  ASSERT_EQ(report.findings.size(), 2U) << all_text(report);
  EXPECT_EQ(report.findings[0].kind, FindingKind::UnreceivedSend);
  // The finding on the sender comes first; removing it brings the receiver's finding to index 0
  // for the checks below.
  report.findings.erase(report.findings.begin());
  EXPECT_EQ(report.findings[0].kind, FindingKind::RouteDoesNotReach);
  EXPECT_EQ(report.findings[0].physical, 53);
  EXPECT_NE(report.findings[0].message.find("routes its continuation with selector 2"),
            std::string::npos)
      << report.findings[0].message;
  *continuation = SEND_DIRECTION.set(*continuation, 3);
  // Selector 3 routes to all, so the same receiver is reached again and the report is empty. This
  // shows that the direction alone made the difference.
  EXPECT_TRUE(check_exchange(t1472(), built.set).findings.empty());
}

// The delivery check

TEST(CheckerDeliveryTest, ReportsEveryTransferNotCarriedOutAndEveryExtraReceive) {
  const Built built = multicast_set(0, {274, 1286}, 16, 0);
  // The addresses are read from the built list so that each row below can be off in a single
  // respect. An unexpected receive has no transfer index because it belongs to no listed transfer.
  const std::uint32_t source = built.list[0].source_address;
  const std::uint32_t first = built.list[0].receivers[0].address;
  const std::uint32_t second = built.list[0].receivers[1].address;
  // Delivery is judged per receiver: a wrong word count or source breaks both receives, giving two
  // misses and two extras, while a wrong destination breaks one. Splitting the multicast into one
  // transfer per receiver is accepted, and asking for everything twice leaves both receivers of
  // the second copy unserved.
  const struct {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> want;  // kind, transfer
  } rows[] = {
      {"exact", built.list, {}},
      {"one_transfer_per_receiver",
       {{0, source, 16, {{274, first}}, {}}, {0, source, 16, {{1286, second}}, {}}},
       {}},
      {"other_word_count",
       {{0, source, 15, {{274, first}, {1286, second}}, {}}},
       {{"transfer_not_carried_out", 0},
        {"unexpected_receive", {}},
        {"transfer_not_carried_out", 0},
        {"unexpected_receive", {}}}},
      {"other_source",
       {{0, source + 4, 16, {{274, first}, {1286, second}}, {}}},
       {{"transfer_not_carried_out", 0},
        {"unexpected_receive", {}},
        {"transfer_not_carried_out", 0},
        {"unexpected_receive", {}}}},
      {"other_destination",
       {{0, source, 16, {{274, first}, {1286, first}}, {}}},
       {{"transfer_not_carried_out", 0}, {"unexpected_receive", {}}}},
      {"one_receiver_left_out",
       {{0, source, 16, {{274, first}}, {}}},
       {{"unexpected_receive", {}}}},
      {"a_receiver_with_no_program",
       {{0, source, 16, {{274, first}, {1286, second}, {6, 0}}, {}}},
       {{"transfer_not_carried_out", 0}}},
      {"a_tile_outside_the_topology",
       {{0, source, 16, {{274, first}, {1286, second}}, {}}, {1472, 0, 1, {{274, 0}}, {}}},
       {{"invalid_transfer", 1}}},
      {"asked_twice",
       {built.list[0], built.list[0]},
       {{"transfer_not_carried_out", 1}, {"transfer_not_carried_out", 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckReport report = check_exchange(t1472(), built.set, row.transfers);
    std::vector<std::pair<std::string, std::optional<std::uint32_t>>> got;
    for (const Finding& f : report.findings)
      got.emplace_back(std::string(finding_kind_name(f.kind)), f.transfer);
    // A copy, as the table is const and sorting needs to change it. The comparison is by kind and
    // transfer index, without regard to order.
    auto want = row.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << all_text(report);
  }
}

TEST(CheckerDeliveryTest, AnAddressTheTransferAsksForIsNoPlaceholder) {
  Built built = p2p_set(0, 1286, 3, 0);
  ProgramSet& set = built.set;
  // In a set built at offset 0 the send is word 1 of the sender and the PIC word is word 2 of the
  // receiver, as in the example set.
  set.programs[0].words[1] = SEND_BASE_WORD.set(set.programs[0].words[1], 0);
  set.programs[1].words[2] = PIC_ADDRESS.set(set.programs[1].words[2], 0);
  EXPECT_EQ(check_exchange(t1472(), set).warnings(), 2U);
  // Address 0 normally looks like a buffer that was never filled in and gives one warning at each
  // end. Here the list asks for address 0 on both tiles, so it counts as intended.
  const std::vector<Transfer> asked = {{0, 0, 3, {{1286, 0}}, {}}};
  EXPECT_TRUE(check_exchange(t1472(), set, asked).findings.empty());
}

// Mutations: one change at a time, each reported at the tile it was made on

// Index of the timed word of `words` that starts on `cycle`, or that ends on it (`ends`).
std::optional<std::size_t> word_at(const std::vector<Word>& words, std::uint64_t cycle, bool ends) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words that take no cycles are passed over, since they would match a cycle that belongs to
    // the next timed word. In the example, the sender's word starting on 135 is word 1 and the
    // receiver's word ending on 113 is word 0.
    const std::uint64_t next = at + instruction_advance(words[i]);
    if (next != at && (ends ? next : at) == cycle) return i;
    at = next;
  }
  return std::nullopt;
}

bool add_advance(Word& word, std::int64_t delta) {
  // Signed arithmetic, so that taking cycles from a short word goes to zero or below and is
  // refused instead of wrapping. A word takes at least one cycle. The encoder can still refuse a
  // value that is too large.
  const std::int64_t advance = std::int64_t{instruction_advance(word)} + delta;
  if (advance < 1) return false;
  return set_instruction_advance(word, static_cast<std::uint32_t>(advance)).has_value();
}

// A template over the set type, so that it hands out a const program from a const set and a
// changeable one from a copy. The reference points into the set and is valid only as long as its
// programs stay in place.
template <class Set>
auto& program_of(Set& set, std::uint16_t physical) {
  for (auto& program : set.programs)
    if (program.physical == physical) return program;
  ADD_FAILURE() << "no program for " << physical;
  // Only there to return something after the failure is recorded; it needs a set with at least one
  // program.
  return set.programs.front();
}

// Sets the words a send or continuation carries, keeping its other fields.
bool set_words(Word& word, std::uint32_t words) {
  // A send word carries 1 to 64 words and a continuation 1 to 4096, each stored as the count less
  // one. Anything outside the range is refused and leaves the word as it was.
  if (is_send(word)) {
    if (words < 1 || words > 64) return false;
    word = SEND_COUNT.set(word, words - 1);
    return true;
  }
  if (words < 1 || words > 4096) return false;
  // Rebuilt from its parts: the new count with the direction and base-word fields read from the
  // old word.
  word = send_off(words - 1, SEND_DIRECTION.get(word), SEND_OFF_BASE_WORD.get(word));
  return true;
}

// Gives `delta` cycles back to the first plain delay after word `from`, so the span is kept.
bool take_from_next_plain(std::vector<Word>& words, std::size_t from, int delta) {
  // Only the first plain delay is tried. A positive delta shortens it and a negative one lengthens
  // it; if it would drop below one cycle the change is refused and the mutant is not made.
  for (std::size_t k = from + 1; k < words.size(); ++k)
    if (is_plain_delay(words[k])) return add_advance(words[k], -delta);
  return false;
}

// Moves the timed word at `i` (and what follows up to the next plain delay) by `delta` cycles:
// the plain delay before it (or the word itself, for a cut-able XPIC) takes the cycle from the
// next plain delay after it, so the program keeps its span.
bool shift_word(std::vector<Word>& words, std::size_t i, int delta) {
  std::size_t k = i + 1;
  while (k < words.size() && !is_plain_delay(words[k])) ++k;
  if (k >= words.size()) return false;
  // Works on a copy, so that a refusal half way through leaves the program untouched.
  std::vector<Word> out = words;
  if (!add_advance(out[k], -delta)) return false;
  // Example: moving the send on 135 by +1 turns the delay before it from 135 into 136 cycles and
  // the one after it from 35 into 34. The send starts on 136 and the program still ends on 173.
  if (i > 0 && is_plain_delay(out[i - 1])) {
    if (!add_advance(out[i - 1], delta)) return false;
  } else if (is_xpic_delay(out[i])) {
    // A selecting XPIC with no plain delay in front is stretched or cut itself. Its start stays
    // where it is but its end, the select cycle, moves, and that is what counts.
    if (!add_advance(out[i], delta)) return false;
  } else if (delta > 0) {
    // With nothing in front to stretch, a one-cycle delay is put in. That matches a delta of
    // exactly 1, the only positive value passed here.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), delay(0));
  } else {
    return false;
  }
  words = std::move(out);
  return true;
}

// A mutant can name several of these; each must be met by some finding on that tile.
struct Expect {
  std::uint16_t physical;
  std::set<FindingKind> kinds;  // one of these, at that tile
};

// The description is used in failure messages only. `set` is a full copy, so mutants do not affect
// one another.
struct Mutant {
  std::string what;
  ProgramSet set;
  std::vector<Expect> expects;
  std::optional<std::vector<Transfer>> transfers;  // checked against these when set
};

// When the wrong selector names a tile that has a program, which of these comes out depends on
// what that tile sends and when. The expectation is therefore any one of them.
const std::set<FindingKind> RELATION_KINDS = {
    FindingKind::SendNotOnSelectCycle, FindingKind::RouteDoesNotReach, FindingKind::WrongDataStage,
    FindingKind::UnknownSender, FindingKind::SelectsItself};

// The kind a selecting XPIC naming `selector` from `receiver` gets, when the answer is certain.
std::set<FindingKind> selection_kinds(const ProgramSet& set, std::uint16_t receiver,
                                      std::uint32_t selector) {
  // Tested first, since the receiver has a program in the set as well and the loop would otherwise
  // give the wider answer.
  if (selector == receiver) return {FindingKind::SelectsItself};
  for (const TileProgram& program : set.programs)
    if (program.physical == selector) return RELATION_KINDS;
  return {FindingKind::UnknownSender};
}

std::vector<Mutant> mutants_of(const Built& built) {
  std::vector<Mutant> out;
  const auto mutate = [&](const std::string& what, std::vector<Expect> expects,
                          const std::function<bool(ProgramSet&)>& change) {
    // Each mutant starts from a fresh copy, so word indices found in the unmodified set are valid
    // inside `change`. A change that returns false produces no mutant; it means the edit did not
    // fit this set, not that a check failed.
    ProgramSet set = built.set;
    if (change(set)) out.push_back({what, std::move(set), std::move(expects), std::nullopt});
  };
  for (const BuiltTransfer& t : built.transfers) {
    const std::vector<Word>& sender_words = program_of(built.set, t.sender).words;
    // Found by cycle because the send's index depends on how many rows and padding words come
    // before it in the joined program.
    const std::optional<std::size_t> send = word_at(sender_words, t.send_cycle, false);
    if (!send) {
      ADD_FAILURE() << "send not found";
      continue;
    }
    for (const int delta : {-1, 1}) {
      // The receivers keep selecting for the old cycle, so the moved send no longer has a receive.
      // The edits to the delays leave the horizon alone.
      mutate(
          "shift the send by " + std::to_string(delta), {{t.sender, {FindingKind::UnreceivedSend}}},
          [&](ProgramSet& s) { return shift_word(program_of(s, t.sender).words, *send, delta); });
    }
    // Without the send, each of its receivers selects on a cycle where nothing starts.
    std::vector<Expect> at_receivers;
    for (const auto& [receiver, select] : t.receivers)
      at_receivers.push_back({receiver, {FindingKind::SendNotOnSelectCycle}});
    mutate("drop the send", at_receivers, [&](ProgramSet& s) {
      auto& words = program_of(s, t.sender).words;
      std::uint32_t advance = instruction_advance(words[*send]);
      const bool continued = t.words > 64;
      if (continued) advance += instruction_advance(words[*send + 1]);
      // One plain delay takes over all the cycles of the send, and of its continuation if there is
      // one: for 65 words 64 + 1 = 65 cycles, written as delay(64). The continuation is erased, as
      // it would otherwise be stray.
      words[*send] = delay(advance - 1);
      if (continued) words.erase(words.begin() + static_cast<std::ptrdiff_t>(*send) + 1);
      return true;
    });
    std::vector<Expect> stages;
    for (const auto& [receiver, select] : t.receivers)
      stages.push_back({receiver, {FindingKind::WrongDataStage}});
    mutate("change the send's count", stages, [&](ProgramSet& s) {
      auto& words = program_of(s, t.sender).words;
      // The first word of a continued transfer carries the full 64, so its count is changed in the
      // continuation.
      const std::size_t counted = t.words > 64 ? *send + 1 : *send;
      // One word cannot be taken from a word that carries just one, which is the case for 1 and
      // for 65 words in total, so those grow. 53 becomes 52, and 4148 has its continuation go from
      // 4084 to 4083.
      const int delta = t.words == 1 || t.words == 65 ? 1 : -1;
      const auto changed =
          static_cast<std::uint32_t>(static_cast<int>(instruction_advance(words[counted])) + delta);
      // A shorter send would pull the rest of the program forward, so the next plain delay takes
      // up the difference. Both steps have to succeed for the mutant to be used.
      return set_words(words[counted], changed) && take_from_next_plain(words, counted, delta);
    });
    std::vector<Expect> unreached;
    for (const auto& [receiver, select] : t.receivers)
      unreached.push_back({receiver, {FindingKind::RouteDoesNotReach}});
    mutate("route the send nowhere", unreached, [&](ProgramSet& s) {
      Word& word = program_of(s, t.sender).words[*send];
      // Direction 0 reaches no receiver, so each one is expected to be reported.
      word = SEND_DIRECTION.set(word, 0);
      return true;
    });
    if (t.words > 64) {
      mutate("set base-word bits of the continuation", {{t.sender, {FindingKind::UnplannedBits}}},
             [&](ProgramSet& s) {
               Word& word = program_of(s, t.sender).words[*send + 1];
               // The base-word field of a continuation is not timing, so the timeline stays the
               // same and only the unplanned bits can be found.
               word = SEND_OFF_BASE_WORD.set(word, 0x5A);
               return true;
             });
    }
    mutate("send buffer past 1 MiB", {{t.sender, {FindingKind::BufferPastMemory}}},
           [&](ProgramSet& s) {
             Word& word = program_of(s, t.sender).words[*send];
             // Places the buffer so that its last word lies just past 1 MiB. For 3 words:
             // (0x100000 - 12 + 4) / 4 = 0x3FFFE, so words 0x3FFFE and 0x3FFFF are inside and the
             // third is outside. When the number does not fit the field, as can happen for small
             // counts, the mutant is dropped.
             word = SEND_BASE_WORD.set(word, (0x100000 - 4 * t.words + 4) / 4);
             return (0x100000 - 4 * t.words + 4) / 4 <= SEND_BASE_WORD.max();
           });
    for (const auto& [receiver, select] : t.receivers) {
      const std::vector<Word>& words = program_of(built.set, receiver).words;
      // Looked up by the cycle the word ends on, since the end of the selecting XPIC is what was
      // recorded for the receiver.
      const std::optional<std::size_t> xpic = word_at(words, select, true);
      if (!xpic) {
        ADD_FAILURE() << "selecting XPIC not found";
        continue;
      }
      const Word selecting = words[*xpic];
      const std::uint32_t sender_physical = XPIC_SELECTOR.get(selecting);
      for (const int delta : {-1, 1}) {
        // The sender stays put while the select cycle moves by one, so the finding belongs to the
        // receiver.
        mutate("shift the selecting XPIC by " + std::to_string(delta),
               {{receiver, {FindingKind::SendNotOnSelectCycle}}}, [&](ProgramSet& s) {
                 return shift_word(program_of(s, receiver).words, *xpic, delta);
               });
      }
      std::optional<std::uint16_t> sender_logical;
      // Finds the logical number of the sending tile, so that a mix-up of the two kinds of number
      // can be tried as one of the wrong selectors.
      for (const TileProgram& p : built.set.programs)
        if (p.physical == sender_physical) sender_logical = p.logical;
      // Three wrong selectors: the sender's logical number, the next physical tile and the tile
      // with bit 1 flipped. For physical 53 the last two are 54 and 55.
      for (const std::uint32_t selector :
           {std::uint32_t{sender_logical.value_or(0)}, sender_physical + 1, sender_physical ^ 2U}) {
        // Leaves out a selector that is no change at all, as for tile 0, whose logical and
        // physical numbers are both 0. The data-stage selector is left out as well, because with
        // it the word would no longer be a select.
        if (selector == sender_physical || selector == DATA_STAGE_SELECTOR) continue;
        mutate(
            "select " + std::to_string(selector) + " instead of " + std::to_string(sender_physical),
            {{receiver, selection_kinds(built.set, receiver, selector)}}, [&](ProgramSet& s) {
              Word& word = program_of(s, receiver).words[*xpic];
              word = XPIC_SELECTOR.set(word, selector);
              return true;
            });
      }
      mutate("change the data stage's count", {{receiver, {FindingKind::WrongDataStage}}},
             [&](ProgramSet& s) {
               auto& w = program_of(s, receiver).words;
               // A data stage has at most two words, an XPIC and a PIC in either order, so the
               // search stops after two. Without an XPIC there the change returns false and no
               // mutant is made.
               for (std::size_t i = *xpic + 1; i < *xpic + 3 && i < w.size(); ++i) {
                 if (is_xpic_delay(w[i])) {
                   const int delta = instruction_advance(w[i]) == 1 ? 1 : -1;
                   return add_advance(w[i], delta) && take_from_next_plain(w, i, delta);
                 }
               }
               return false;
             });
      mutate("set the selecting XPIC's flag", {{receiver, {FindingKind::UnplannedBits}}},
             [&](ProgramSet& s) {
               Word& word = program_of(s, receiver).words[*xpic];
               // A flag takes no part in timing or routing, so the transfer still works out on the
               // timeline and the bit itself has to be noticed.
               word = XPIC_FLAG.set(word, 1);
               return true;
             });
      mutate("set the PIC word's flag", {{receiver, {FindingKind::UnplannedBits}}},
             [&](ProgramSet& s) {
               auto& w = program_of(s, receiver).words;
               for (std::size_t i = *xpic + 1; i < *xpic + 3 && i < w.size(); ++i) {
                 if (is_pic_delay(w[i])) {
                   w[i] = PIC_FLAG.set(w[i], 1);
                   return true;
                 }
               }
               return false;
             });
      mutate("receive buffer past 1 MiB", {{receiver, {FindingKind::BufferPastMemory}}},
             [&](ProgramSet& s) {
               auto& w = program_of(s, receiver).words;
               // Same arithmetic as for the send's buffer, written into the first PIC word after
               // the select. That word holds the address this receive writes to.
               const std::uint32_t word_address = (0x100000 - 4 * t.words + 4) / 4;
               for (std::size_t i = *xpic + 1; i < w.size(); ++i) {
                 if (is_pic_delay(w[i])) {
                   w[i] = PIC_ADDRESS.set(w[i], word_address);
                   return PIC_ADDRESS.fits(word_address);
                 }
               }
               return false;
             });
    }
  }
  // Done for each program in turn, whether it sends, receives or both. The extra cycle goes in
  // front of the return word, so only that program's length is wrong.
  for (const TileProgram& program : built.set.programs) {
    const std::uint16_t tile = program.physical;
    mutate("finish one program one cycle later", {{tile, {FindingKind::HorizonMismatch}}},
           [&](ProgramSet& s) {
             auto& w = program_of(s, tile).words;
             w.insert(w.end() - 1, delay(0));
             return true;
           });
  }
  return out;
}

// Row-level mistakes: a receiver row on another tile, or at another offset than its plan.
std::vector<Mutant> row_mutants(const Composer& composer) {
  std::vector<Mutant> out;
  std::set<std::uint16_t> tiles;
  for (const PlacedRow& placed : composer.rows) tiles.insert(placed.logical);
  for (std::size_t r = 0; r < composer.rows.size(); ++r) {
    const PlacedRow& placed = composer.rows[r];
    // A receiver row has its selecting XPIC at position 1; a sender row has something else there
    // and is skipped.
    if (word_kind(placed.row[1]) != WordKind::XpicDelay) continue;  // receiver rows only
    const std::uint32_t sender = XPIC_SELECTOR.get(placed.row[1]);
    for (const std::uint16_t other : tiles) {
      if (other == placed.logical) continue;
      std::vector<PlacedRow> rows = composer.rows;
      // Simulates a receive that was given to the wrong tile. Only tiles already in the composer
      // are tried, so the other tile has rows of its own that may or may not leave room.
      rows[r].logical = other;
      std::optional<ProgramSet> set = join(rows);
      if (!set) continue;  // the builder refuses the overlap: not a silent mistake
      // Where the timing happens to fit the other tile too, only the transfer list tells.
      std::set<FindingKind> kinds = selection_kinds(*set, physical_of(other), sender);
      // The misplaced row can still fit the timing of its new tile, and then only the list shows
      // that it should not be there. The tile that lost the row must be reported in either case,
      // which is why these mutants carry the transfer list.
      kinds.insert(FindingKind::UnexpectedReceive);
      out.push_back({"receiver row on tile " + std::to_string(other),
                     std::move(*set),
                     {{physical_of(other), kinds},
                      {physical_of(placed.logical), {FindingKind::TransferNotCarriedOut}}},
                     composer.list});
    }
    for (const std::uint32_t extra : {1U, 2U}) {
      std::vector<PlacedRow> rows = composer.rows;
      // The row keeps its inner timing but starts 1 or 2 cycles later than planned, so its select
      // no longer meets the send. Joining again recomputes the horizon, so the programs still
      // agree on their length.
      rows[r].offset += extra;
      std::optional<ProgramSet> set = join(rows);
      if (!set) continue;
      out.push_back({"receiver row " + std::to_string(extra) + " cycles after its plan",
                     std::move(*set),
                     {{physical_of(placed.logical), {FindingKind::SendNotOnSelectCycle}}},
                     std::nullopt});
    }
  }
  return out;
}

bool caught(const CheckReport& report, const std::vector<Expect>& expects) {
  // Other findings are allowed: a single edit often shows up at both ends of a transfer. With an
  // empty list of expectations this would be true whatever the report says.
  return std::all_of(expects.begin(), expects.end(), [&report](const Expect& e) {
    return std::any_of(report.findings.begin(), report.findings.end(), [&e](const Finding& f) {
      return f.physical == e.physical && e.kinds.contains(f.kind);
    });
  });
}

TEST(CheckerMutationTest, EveryMutationIsReportedAtTheTileItWasMadeOn) {
  std::vector<Built> sets = composite_sets();
  std::vector<Composer> composers;
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{0, 1286},  {1471, 0}, {46, 0},
                                                           {700, 701}, {3, 1000}, {1200, 17}};
  for (const auto& [a, b] : pairs) {
    for (const std::uint32_t count : SWEEP_COUNTS) {
      Composer composer;
      composer.point_to_point(a, b, count, 0);
      sets.push_back(composer.build());
    }
  }
  for (const std::uint32_t count : SWEEP_COUNTS) {
    sets.push_back(multicast_set(0, {274, 1286, 5, 1471}, count, 0));
    // Tiles 10 and 30 send at the same time to separate receivers and then both receive from tile
    // 50, so their programs hold a send row and a receive row. These composers are kept for the
    // row-level mutants too.
    Composer composer;
    composer.point_to_point(10, 20, count, 0);
    composer.point_to_point(30, 40, count, 0);
    composer.multicast(50, {10, 30}, count, 0, composer.end());
    composers.push_back(composer);
    sets.push_back(composer.build());
  }
  std::size_t mutations = 0, detected = 0;
  for (const Built& built : sets) {
    // The starting point has to be free of findings. Otherwise a mutant could count as caught
    // because of something that was there before the edit.
    ASSERT_TRUE(check_exchange(t1472(), built.set).findings.empty());
    for (const Mutant& mutant : mutants_of(built)) {
      ++mutations;
      // Most mutants are caught from the programs alone; those that can look consistent on their
      // own bring the list to check against.
      const CheckReport report = mutant.transfers
                                     ? check_exchange(t1472(), mutant.set, *mutant.transfers)
                                     : check_exchange(t1472(), mutant.set);
      if (caught(report, mutant.expects)) {
        ++detected;
      } else {
        ADD_FAILURE() << mutant.what << " not reported where expected:\n" << all_text(report);
      }
    }
  }
  for (const Composer& composer : composers) {
    for (const Mutant& mutant : row_mutants(composer)) {
      ++mutations;
      const CheckReport report = mutant.transfers
                                     ? check_exchange(t1472(), mutant.set, *mutant.transfers)
                                     : check_exchange(t1472(), mutant.set);
      if (caught(report, mutant.expects)) {
        ++detected;
      } else {
        ADD_FAILURE() << mutant.what << " not reported where expected:\n" << all_text(report);
      }
    }
  }
  std::cout << "checker mutations: " << sets.size() << " sets, " << mutations << " mutations, "
            << detected << " caught\n";
  // Written to the test report as properties, in addition to the line on the console.
  RecordProperty("sets", static_cast<int>(sets.size()));
  RecordProperty("mutations", static_cast<int>(mutations));
  RecordProperty("caught", static_cast<int>(detected));
  EXPECT_EQ(detected, mutations);
  // Since edits that do not fit are dropped without a message, a lower limit is needed to notice
  // when most of them stop being made.
  EXPECT_GT(mutations, 1000U);
}

// Neutral rewrites: split a plain delay in two, or merge two adjacent ones. The timeline and
// every relation stay as they were, so nothing may be reported.
TEST(CheckerMutationTest, RewritesThatKeepTheTimelineAreNotReported) {
  std::size_t rewrites = 0;
  for (const Built& built : composite_sets()) {
    for (std::size_t p = 0; p < built.set.programs.size(); ++p) {
      const std::vector<Word>& words = built.set.programs[p].words;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is_plain_delay(words[i])) continue;
        const std::uint32_t advance = instruction_advance(words[i]);
        ProgramSet set = built.set;
        auto& w = set.programs[p].words;
        if (advance >= 2) {
          // Splits without losing a cycle: an advance of 5 gives 5 / 2 = 2 cycles as delay(1) and
          // 5 - 2 = 3 cycles as delay(2).
          w[i] = delay(advance / 2 - 1);
          w.insert(w.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   delay(advance - advance / 2 - 1));
        } else if (i + 1 < w.size() && is_plain_delay(w[i + 1])) {
          // The delay at i takes one cycle, so the merged word must take one more than the next
          // one. delay(n) takes n + 1 cycles, so passing the next word's advance gives just that.
          w[i] = delay(instruction_advance(w[i + 1]));
          w.erase(w.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
          // A one-cycle delay with no plain delay after it can be neither split nor merged, so it
          // is not counted.
          continue;
        }
        ++rewrites;
        const CheckReport report = check_exchange(t1472(), set, built.list);
        EXPECT_TRUE(report.findings.empty()) << all_text(report);
      }
    }
  }
  EXPECT_GT(rewrites, 50U);
}

// Arbitrary input

// Programs made of exchange words with random fields, some other words, and odd tiles.
ProgramSet random_set(std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<int> pick(0, 9);
  ProgramSet set;
  // In half of the cases a horizon below 400 is stated, which random programs seldom match; in the
  // others the checker has to derive one.
  if (pick(random) < 5) set.horizon = any(random) % 400;
  const int programs = pick(random);
  for (int p = 0; p < programs; ++p) {
    TileProgram program;
    // Eight times in ten the tile is below 8, so that programs share tiles and select one another.
    // The rest are arbitrary 16-bit numbers, many of which are not tiles.
    program.physical = static_cast<std::uint16_t>(pick(random) < 8 ? any(random) % 8 : any(random));
    // Drawn independently of the physical number, so the two can contradict each other, or the
    // logical one can be absent.
    if (pick(random) < 5) program.logical = static_cast<std::uint16_t>(any(random));
    const int words = pick(random) * 2;
    for (int w = 0; w < words; ++w) {
      const std::uint32_t bits = any(random);
      switch (pick(random)) {
        case 0:
          program.words.push_back(delay(bits % 50));
          break;
        case 1:
          program.words.push_back(delay_pic(bits % 128, 0, bits >> 8));
          break;
        case 2:
          // Selectors below 8 match the small tile numbers above, which lets some receives meet a
          // program.
          program.words.push_back(delay_xpic(bits % 120, 0, (bits >> 12) % 8));
          break;
        case 3:
          program.words.push_back(delay_xpic(bits % 60, 0, DATA_STAGE_SELECTOR));
          break;
        case 4:
          // The count and direction are reduced to the ranges the encoder takes before the result
          // is dereferenced; the base word is what is left of the bits.
          program.words.push_back(*encode_send(bits % 64, (bits >> 6) % 4, bits >> 14));
          break;
        case 5:
          program.words.push_back(send_off(bits, bits >> 12, bits >> 16));
          break;
        case 6:
          program.words.push_back(bits);
          // Any 32-bit pattern, which covers words that belong to no exchange at all.
          break;
        default:
          // Taken for three of the ten draws. Each of these takes 524288 cycles, so cycle counts
          // become large quickly.
          program.words.push_back(delay(0x7FFFF));
          break;
      }
    }
    // About one program in five gets no closing return word here, and a program may also have no
    // words at all.
    if (pick(random) < 8) program.words.push_back(RETURN_INSTRUCTION);
    set.programs.push_back(std::move(program));
  }
  return set;
}

TEST(CheckerTest, ArbitrarySetsGiveTheSameReportEveryTime) {
  std::mt19937 random(4148);
  std::size_t findings = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const ProgramSet set = random_set(random);
    // The second transfer cannot be carried out by any set: tile 2000 is not in the topology and
    // it asks for 0 words. Each trial therefore goes through the refusal of a transfer as well.
    const std::vector<Transfer> transfers = {{0, 0, 3, {{1, 0}}, {}}, {2000, 4, 0, {{0, 8}}, {}}};
    const CheckReport first = check_exchange(t1472(), set, transfers);
    // The same input twice has to give equal reports, including order and text. That would show
    // any dependence on addresses or on leftover state.
    EXPECT_EQ(check_exchange(t1472(), set, transfers), first);
    for (const Finding& f : first.findings) {
      EXPECT_EQ(f.severity, severity_of(f.kind));
      EXPECT_FALSE(f.message.empty());
    }
    findings += first.findings.size();
  }
  // More than one finding per trial on average, as a sign that the random sets do reach the
  // checks.
  EXPECT_GT(findings, 2000U);
}

TEST(CheckerTest, HugeAdvancesNeitherWrapNorLoseTheCycle) {
  // 9000 delays of 0x80000 cycles: past 2^32 cycles; the horizon cannot be stated.
  ProgramSet set;
  // 9000 * 524288 = 4718592000 cycles, above 2^32 = 4294967296. The one-word send adds one more,
  // which gives the 4718592001 looked for in the message.
  set.programs.push_back({0, std::nullopt, std::vector<Word>(9000, delay(0x7FFFF))});
  set.programs[0].words.push_back(*encode_send(0, 1, 0x1000));
  set.programs[0].words.push_back(RETURN_INSTRUCTION);
  // The largest horizon the 32-bit field can hold, still smaller than the program's span, so a
  // mismatch has to be reported and not hidden by wrapping.
  set.horizon = 0xFFFFFFFF;
  const CheckReport report = check_exchange(t1472(), set);
  // The cycle is left empty in both findings, since the real one does not fit in 32 bits. The word
  // index still tells where the send is.
  const std::vector<Brief> want = {{"horizon_mismatch", 0, {}, {}},
                                   {"unreceived_send", 0, 9000, {}}};
  EXPECT_EQ(briefs(report), want) << all_text(report);
  EXPECT_NE(report.findings[0].message.find("4718592001 cycles"), std::string::npos);
}

TEST(CheckerTest, EmptySetHolds) {
  EXPECT_TRUE(check_exchange(t1472(), ProgramSet{}).findings.empty());
  // A stated horizon needs no program to match it: with no programs there is nothing to compare.
  EXPECT_TRUE(check_exchange(t1472(), ProgramSet{7U, {}}).findings.empty());
}

// The cap on findings: a capped report lists the first findings of the whole report, in its
// order, and counts the rest by severity, so its verdict and counts are the whole report's.
TEST(CheckerCapTest, ACappedReportIsTheWholeReportsFirstFindingsAndCountsTheRest) {
  Built built = p2p_set(0, 1286, 3, 0);
  ProgramSet& set = built.set;
  // Placeholder buffers (warnings), then foreign words and stray data words (errors) in front of
  // both programs, and a transfer list that asks for something else.
  set.programs[0].words[1] = SEND_BASE_WORD.set(set.programs[0].words[1], 0);
  set.programs[1].words[2] = PIC_ADDRESS.set(set.programs[1].words[2], 0);
  for (TileProgram& program : set.programs) {
    for (int k = 0; k < 6; ++k) {
      // Gives each program two zero words and four PIC words of three cycles each. The added
      // cycles also move the send and the select, so many kinds of finding come up at once.
      program.words.insert(program.words.begin(), k % 3 == 0 ? Word{0} : delay_pic(2, 0, 0x100));
    }
  }
  const std::vector<Transfer> asked = {{0, 0x1000, 3, {{1286, 0x2000}}, {}},
                                       {1, 0x1000, 3, {{5, 0x2000}}, {}}};
  // SIZE_MAX turns the cap off and yields the full report that the capped ones are measured
  // against. The same inputs object is used again below with smaller caps.
  CheckInputs inputs{.transfers = asked, .layout = std::nullopt, .max_findings = SIZE_MAX};
  const CheckReport whole = check_exchange(t1472(), set, inputs);
  ASSERT_GT(whole.findings.size(), 10U) << all_text(whole);
  ASSERT_GT(whole.errors(), 0U);
  EXPECT_EQ(whole.findings_left_out(), 0U);
  EXPECT_EQ(check_exchange(t1472(), set, asked), check_exchange(t1472(), set, inputs))
      << "the default cap lists every finding of a small report";
  // Runs from listing nothing to one more than there is, so that both ends and the exact size are
  // covered.
  for (std::size_t cap = 0; cap <= whole.findings.size() + 1; ++cap) {
    SCOPED_TRACE(cap);
    inputs.max_findings = cap;
    const CheckReport capped = check_exchange(t1472(), set, inputs);
    const std::size_t listed = std::min(cap, whole.findings.size());
    // A capped report must be a prefix of the full one, not just any selection of the same size.
    EXPECT_EQ(capped.findings,
              std::vector<Finding>(whole.findings.begin(),
                                   whole.findings.begin() + static_cast<std::ptrdiff_t>(listed)));
    EXPECT_EQ(capped.findings_left_out(), whole.findings.size() - listed);
    // Holds for a cap of 0 too: with an empty list of findings the verdict and the counts still
    // have to be those of the full report.
    EXPECT_EQ(capped.errors(), whole.errors());
    EXPECT_EQ(capped.warnings(), whole.warnings());
    EXPECT_EQ(capped.holds(), whole.holds());
    EXPECT_EQ(capped.counts_by_kind(), whole.counts_by_kind());
  }
  // The whole report's counts by kind are its findings counted, each kind once in table order.
  std::vector<KindCount> counted;
  for (const FindingKindInfo& info : FINDING_KINDS) {
    // Recounts the findings by walking the kind table, which also fixes the order of the result;
    // kinds that do not occur are left out.
    const auto n = static_cast<std::size_t>(std::ranges::count_if(
        whole.findings, [&](const Finding& f) { return f.kind == info.kind; }));
    if (n != 0) counted.push_back({info.kind, n});
  }
  EXPECT_GT(counted.size(), 2U);
  EXPECT_EQ(whole.counts_by_kind(), counted);
}

// Finding kinds: one table

TEST(CheckerKindsTest, TheDocsTableListsEveryKindWithItsSeverityAndMeaning) {
  // The path comes from a macro that has to be defined when this is compiled. Reading the document
  // at run time makes a mismatch between table and code a test failure.
  std::ifstream file(LOOMWIRE_CHECKER_DOC);
  ASSERT_TRUE(file) << LOOMWIRE_CHECKER_DOC;
  std::vector<std::tuple<std::string, std::string, std::string>> rows;  // name, severity, meaning
  std::string line;
  while (std::getline(file, line)) {
    // A row is recognised by its first cell starting with a backquote, so the heading and the rule
    // below it are passed over. Any other table in the document that starts its rows this way
    // would be counted too.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar avoids an empty first cell. The line is then split at each bar, so
    // a bar inside a cell would cut that cell in two.
    std::stringstream cut(line.substr(1));
    std::string cell;
    while (std::getline(cut, cell, '|')) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      // Spaces around the text are trimmed; a cell with only spaces becomes an empty string, as
      // find_first_not_of finds nothing there.
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    ASSERT_GE(cells.size(), 3U) << line;
    // Takes the backquotes off the name: the first and the last character of the cell.
    rows.emplace_back(cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2]);
  }
  ASSERT_EQ(rows.size(), FINDING_KINDS.size());
  for (std::size_t k = 0; k < FINDING_KINDS.size(); ++k) {
    const FindingKindInfo& info = FINDING_KINDS[k];
    SCOPED_TRACE(std::string(info.name));
    // Entry k must describe kind number k, and row k of the document the same kind. Adding a kind
    // in the middle therefore means adding it at the same place in the enum, the table and the
    // document.
    EXPECT_EQ(info.kind, static_cast<FindingKind>(k));
    EXPECT_EQ(finding_kind_name(info.kind), info.name);
    EXPECT_EQ(severity_of(info.kind), info.severity);
    EXPECT_EQ(std::get<0>(rows[k]), info.name);
    EXPECT_EQ(std::get<1>(rows[k]), severity_name(info.severity));
    EXPECT_EQ(std::get<2>(rows[k]), info.meaning);
  }
}

// Holes: inputs that used to pass

TEST(CheckerTest, ProgramsOnNumbersThatAreNoTilesAreRefused) {
  // 1472 is the first number after the last tile and 65535 the largest the type holds. Nothing
  // else is reported about such a program.
  for (const std::uint16_t physical :
       std::vector<std::uint16_t>{1472, 1500, 1700, 4095, 8191, 65535}) {
    SCOPED_TRACE(physical);
    ProgramSet set;
    set.programs.push_back({physical, std::nullopt, {delay(9), RETURN_INSTRUCTION}});
    const CheckReport report = check_exchange(t1472(), set);
    const std::vector<Brief> want = {{"unknown_tile", physical, {}, {}}};
    EXPECT_EQ(briefs(report), want) << all_text(report);
  }
  // A receive naming such a tile, which has its own program, is refused at both ends.
  Built built = p2p_set(0, 1286, 3, 0);
  // Sender and receiver agree on the number 1700, so select and send match each other. The number
  // still has to be refused because it is not a tile.
  built.set.programs[0].physical = 1700;
  built.set.programs[1].words[0] = XPIC_SELECTOR.set(built.set.programs[1].words[0], 1700);
  const CheckReport report = check_exchange(t1472(), built.set);
  EXPECT_FALSE(report.holds());
  EXPECT_EQ(report.findings[0].kind, FindingKind::UnknownTile) << all_text(report);
}

TEST(CheckerTest, BitsThePlannersNeverSetAreReported) {
  // Each row adds bits to the nth word of a kind within a program. In the receiver XPIC 0 is the
  // select and XPIC 1 belongs to the data stage.
  const struct {
    const char* name;
    WordKind kind;
    std::size_t nth;  // of that kind in the program
    Word bits;
  } rows[] = {
      {"pic_flag", WordKind::PicDelay, 0, PIC_FLAG.mask()},
      {"selecting_xpic_flag", WordKind::XpicDelay, 0, XPIC_FLAG.mask()},
      {"stage_xpic_flag", WordKind::XpicDelay, 1, XPIC_FLAG.mask()},
      {"continuation_base_low", WordKind::SendContinuation, 0, SEND_OFF_BASE_WORD.place(1)},
      {"continuation_base_high", WordKind::SendContinuation, 0, SEND_OFF_BASE_WORD.place(0x400)},
  };
  // 70 words are sent as 64 and a continuation of 6, so each kind in the table is found in the
  // set.
  const Built built = p2p_set(0, 1286, 70, 0);  // a send with a continuation, a two-word stage
  ASSERT_TRUE(check_exchange(t1472(), built.set, built.list).findings.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramSet set = built.set;
    bool done = false;
    for (TileProgram& program : set.programs) {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < program.words.size() && !done; ++i) {
        // The counter goes up only for words of the wanted kind, because the second condition is
        // not evaluated for the others. `done` stops the search after the first hit, so one word
        // is changed in the whole set.
        if (word_kind(program.words[i]) != row.kind || seen++ != row.nth) continue;
        program.words[i] |= row.bits;
        done = true;
      }
    }
    ASSERT_TRUE(done);
    const CheckReport report = check_exchange(t1472(), set, built.list);
    ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
    EXPECT_EQ(report.findings[0].kind, FindingKind::UnplannedBits);
  }
}

TEST(CheckerDeliveryTest, TransfersTheCompilerRefusesAreReportedEach) {
  const Built built = p2p_set(0, 1286, 3, 0);
  // Listed first in each row, so that the set's own receive is accounted for and the bad transfer
  // at index 1 gives the only finding.
  const Transfer good = built.list[0];
  const struct {
    const char* name;
    Transfer bad;
    std::string said;
  } rows[] = {
      {"no_receivers", {0, 0x1000, 3, {}, {}}, "receiver"},
      {"sender_3000", {3000, 0x1000, 3, {{5, 0x1000}}, {}}, "3000"},
      {"no_words", {0, 0x1000, 0, {{5, 0x1000}}, {}}, "0"},
      {"too_many_words", {0, 0x1000, 4149, {{5, 0x1000}}, {}}, "4149"},
      {"receiver_twice", {0, 0x1000, 3, {{5, 0x1000}, {5, 0x2000}}, {}}, "receiver"},
      {"unaligned_address", {0, 0x1000, 3, {{5, 0x1002}}, {}}, "4098"},
      {"after_out_of_range", {0, 0x1000, 3, {{5, 0x1000}}, {99}}, "lists 99 in after"},
      {"after_itself", {0, 0x1000, 3, {{5, 0x1000}}, {1}}, "circle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Transfer> list = {good, row.bad};
    const CheckReport report = check_exchange(t1472(), built.set, list);
    ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
    EXPECT_EQ(report.findings[0].kind, FindingKind::InvalidTransfer);
    EXPECT_EQ(report.findings[0].transfer, 1U);
    EXPECT_NE(report.findings[0].message.find(row.said), std::string::npos)
        << report.findings[0].message;
    EXPECT_FALSE(report.holds());
  }
  // A circle of two: both are reported, and neither is checked further.
  std::vector<Transfer> circle = {good, good};
  // Each waits for the other, so neither can come first. As both are refused, no listed transfer
  // is left to claim the receive in the set, and it is reported as unexpected.
  circle[0].after = {1};
  circle[1].after = {0};
  const CheckReport report = check_exchange(t1472(), built.set, circle);
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> got;
  for (const Finding& f : report.findings) got.emplace_back(finding_kind_name(f.kind), f.transfer);
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> want = {
      {"invalid_transfer", 0}, {"invalid_transfer", 1}, {"unexpected_receive", std::nullopt}};
  EXPECT_EQ(got, want) << all_text(report);
}

TEST(CheckerDeliveryTest, AReceiveServesOneTransferOnly) {
  const Built built = p2p_set(0, 1286, 3, 0);
  // The set delivers once but the list asks twice. The first entry claims the receive and the
  // second has to be told that it is taken.
  const std::vector<Transfer> twice = {built.list[0], built.list[0]};
  const CheckReport report = check_exchange(t1472(), built.set, twice);
  ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
  EXPECT_EQ(report.findings[0].transfer, 1U);
  EXPECT_NE(report.findings[0].message.find("already serves transfer 0"), std::string::npos)
      << report.findings[0].message;
}

// Relayed exchanges: compiled, then mutated

// The start cycle of every word of a program.
std::vector<std::uint64_t> word_cycles(const std::vector<Word>& words) {
  // One entry per word, so an index into the program can be used here directly. Words that take no
  // cycles share their start with the next word.
  std::vector<std::uint64_t> out;
  std::uint64_t cycle = 0;
  for (const Word word : words) {
    out.push_back(cycle);
    cycle += instruction_advance(word);
  }
  return out;
}

// Takes a changeable set, as most callers edit the program. The reference stays valid while words
// are changed, but not if programs are added.
TileProgram& program_of_tile(ProgramSet& set, std::uint16_t logical) {
  for (TileProgram& program : set.programs) {
    if (program.logical == logical) return program;
  }
  ADD_FAILURE() << "no program for tile " << logical;
  return set.programs.front();
}

// The index of the first send of `program` of `words` words reading from byte `source`.
std::size_t send_from(const TileProgram& program, std::uint32_t source, std::uint32_t words) {
  for (std::size_t i = 0; i < program.words.size(); ++i) {
    const Word w = program.words[i];
    // A send reads one word per cycle and carries at most 64, so a transfer of 70 words shows as a
    // send of 64 cycles. Source and length together pick the first match, which is enough as long
    // as a tile does not send the same range twice.
    if (is_send(w) && SEND_BASE_WORD.get(w) * 4 == source &&
        instruction_advance(w) == std::min(words, 64U)) {
      return i;
    }
  }
  ADD_FAILURE() << "no send from " << source;
  return 0;
}

// The index of the selecting XPIC of the receive of `program` that names physical `sender` and
// whose PIC writes byte `address`.
std::size_t receive_at(const TileProgram& program, std::uint16_t sender, std::uint32_t address) {
  const std::vector<Word>& w = program.words;
  for (std::size_t i = 0; i + 2 < w.size(); ++i) {
    if (!is_xpic_delay(w[i]) || XPIC_SELECTOR.get(w[i]) != sender) continue;
    // The PIC word may be the first or the second word of the data stage. Matching on its address
    // tells apart several receives from the same sender.
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      if (is_pic_delay(w[k]) && PIC_ADDRESS.get(w[k]) * 4 == address) return i;
    }
  }
  ADD_FAILURE() << "no receive from " << sender << " at " << address;
  return 0;
}

// The number of data-stage words after the selecting XPIC at `at`.
std::size_t stage_words_after(const TileProgram& program, std::size_t at) {
  // Counts up to two words and stops at the first that is no part of a stage, such as a plain
  // delay or the select of the next receive. These are the words that must move along with the
  // select.
  std::size_t n = 0;
  while (at + 1 + n < program.words.size() && n < 2 &&
         (is_pic_delay(program.words[at + 1 + n]) ||
          (is_xpic_delay(program.words[at + 1 + n]) &&
           XPIC_SELECTOR.get(program.words[at + 1 + n]) == DATA_STAGE_SELECTOR))) {
    ++n;
  }
  return n;
}

// Whether move_earlier(program, at, _, d) can move the word.
bool can_move(const TileProgram& program, std::size_t at, std::uint32_t d) {
  const std::vector<Word>& w = program.words;
  // The word that gives up the cycles has to keep at least one, hence the strict comparison. If
  // there is no such delay, an XPIC can be shortened itself, while a send cannot.
  return (at > 0 && is_plain_delay(w[at - 1]) && instruction_advance(w[at - 1]) > d) ||
         (is_xpic_delay(w[at]) && instruction_advance(w[at]) > d);
}

// Moves the timed word at `at` (with the `following` words after it) `d` cycles earlier, keeping
// the rest of the program's timeline: the plain delay right before it loses d cycles (or, for a
// selecting XPIC, the XPIC itself, which then ends earlier) and a delay of d cycles is put after
// the moved words.
void move_earlier(TileProgram& program, std::size_t at, std::size_t following, std::uint32_t d) {
  // Example with d = 2 and a send on 135: the delay before it goes from 135 to 133 cycles, the
  // send starts on 133, and a delay(1) of two cycles after it brings what follows back to its old
  // cycles. The insertion shifts the index of every later word.
  std::vector<Word>& w = program.words;
  ASSERT_GT(d, 0U);
  if (at > 0 && is_plain_delay(w[at - 1]) && instruction_advance(w[at - 1]) > d) {
    ASSERT_TRUE(set_instruction_advance(w[at - 1], instruction_advance(w[at - 1]) - d));
  } else {
    ASSERT_TRUE(is_xpic_delay(w[at]) && instruction_advance(w[at]) > d)
        << "cannot move word " << at;
    ASSERT_TRUE(set_instruction_advance(w[at], instruction_advance(w[at]) - d));
  }
  // Placed after the words that move along, so that a continuation stays next to its send and a
  // stage next to its select.
  w.insert(w.begin() + static_cast<std::ptrdiff_t>(at + 1 + following), delay(d - 1));
}

// The cycle a receive's data stage ends, from its selecting XPIC at `at`.
std::uint64_t stage_end_of(const TileProgram& program, std::size_t at, std::uint32_t words) {
  // The end of the select plus the length of the stage, which depends on the word count and on the
  // phase of the receiving tile. In the example set that is 113 + 60 = 173.
  return word_cycles(program.words)[at] + instruction_advance(program.words[at]) +
         data_stage_cycles(words, receiver_phase(program.physical));
}

// Without order and repeats, for tests that care only about which kinds of finding come up.
std::set<std::string> kinds_of(const CheckReport& report) {
  std::set<std::string> out;
  for (const Finding& f : report.findings) out.emplace(finding_kind_name(f.kind));
  return out;
}

constexpr std::uint32_t SOURCE = 0x10000, LANDING = 0x40000;

// A relay chain: tile[0] sends `words` words from SOURCE to tile[1] at LANDING, which forwards
// them from there to tile[2] at LANDING, and so on; every hop listed after the one before it.
std::vector<Transfer> relay_chain(const std::vector<std::uint16_t>& tiles, std::uint32_t words) {
  // n tiles give n - 1 transfers, and fewer than two give none. Transfer h waits for transfer h -
  // 1, the one that brought it the data.
  std::vector<Transfer> list;
  for (std::size_t h = 0; h + 1 < tiles.size(); ++h) {
    Transfer t{tiles[h], h == 0 ? SOURCE : LANDING, words, {{tiles[h + 1], LANDING}}, {}};
    if (h > 0) t.after = {static_cast<std::uint32_t>(h - 1)};
    list.push_back(std::move(t));
  }
  return list;
}

// The recursive-doubling all-gather among tiles 0..63: in round r every tile swaps its 2^r
// blocks (of `words` words, block b at LANDING + b * words * 4) with tile i ^ 2^r; each
// transfer is listed after every receive that filled the blocks it forwards.
std::vector<Transfer> all_gather(std::uint32_t words) {
  std::vector<Transfer> list;
  // Remembers the index of the transfer that goes into a tile in each round, so that later rounds
  // can name it in `after`.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> into;  // (round, tile)
  for (std::uint32_t round = 0; round < 6; ++round) {
    const std::uint32_t span = 1U << round;
    for (std::uint16_t i = 0; i < 64; ++i) {
      const auto partner = static_cast<std::uint16_t>(i ^ span);
      // Clears the low bits to get the first block of the tile's group. Example: tile 5 in round 1
      // has span 2, partner 5 ^ 2 = 7 and first block 4, so it sends blocks 4 and 5.
      const std::uint32_t first = i & ~(span - 1);
      const std::uint32_t address = LANDING + first * words * 4;
      Transfer t{i, address, span * words, {{partner, address}}, {}};
      // One entry for each earlier round, since the blocks a tile forwards came in over all of
      // them. The earlier rounds are complete by now, so the lookup finds an entry for each.
      for (std::uint32_t r = 0; r < round; ++r) t.after.push_back(into.at({r, i}));
      into[{round, partner}] = static_cast<std::uint32_t>(list.size());
      list.push_back(std::move(t));
    }
  }
  return list;
}

std::vector<LayoutEntry> all_gather_layout(std::uint32_t words) {
  std::vector<LayoutEntry> layout;
  // At the end each of the 64 tiles holds all 64 blocks. Block b comes from tile b at the same
  // address, so a tile's own block is listed as coming from itself.
  for (std::uint16_t i = 0; i < 64; ++i) {
    for (std::uint16_t b = 0; b < 64; ++b) {
      const std::uint32_t address = LANDING + b * words * 4;
      layout.push_back({i, address, words, b, address});
    }
  }
  return layout;
}

// The unmutated relayed sets hold with no finding at all, against their lists and layouts.
TEST(CheckerRelayTest, RelayedExchangesHoldWithNoFinding) {
  struct Case {
    std::string name;
    std::vector<Transfer> list;
    std::vector<LayoutEntry> layout;
  };
  std::vector<Case> cases;
  // Two-phase forwards: to one tile, then on to two.
  cases.push_back(
      {"two_phase",
       {{0, SOURCE, 16, {{5, LANDING}}, {}}, {5, LANDING, 16, {{7, LANDING}, {9, LANDING}}, {0}}},
       {{5, LANDING, 16, 0, SOURCE}, {7, LANDING, 16, 0, SOURCE}, {9, LANDING, 16, 0, SOURCE}}});
  const std::vector<std::uint16_t> tiles = {0, 1286, 46, 700, 1471, 3};
  // Chains of 2 to 5 hops use the first 3 to 6 tiles. 70 words make each hop use a continuation.
  for (std::size_t hops = 2; hops <= 5; ++hops) {
    const std::vector<std::uint16_t> chain(tiles.begin(),
                                           tiles.begin() + static_cast<std::ptrdiff_t>(hops + 1));
    Case c{"chain_of_" + std::to_string(hops), relay_chain(chain, 70), {}};
    for (std::size_t h = 1; h < chain.size(); ++h) {
      // However many tiles lie in between, the origin to expect is the first tile's source, not
      // the tile that sent last.
      c.layout.push_back({chain[h], LANDING, 70, chain[0], SOURCE});
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"all_gather_64", all_gather(4), all_gather_layout(4)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compiled = compile_exchange(t1472(), c.list);
    ASSERT_TRUE(compiled) << describe(compiled.error());
    const CheckReport report = check_exchange(t1472(), compiled->programs, c.list, c.layout);
    EXPECT_TRUE(report.findings.empty()) << all_text(report);
    // Checked once more without the list, so that the layout has to be confirmed from the programs
    // alone.
    const CheckReport layout_only = check_exchange(t1472(), compiled->programs,
                                                   {.transfers = std::nullopt, .layout = c.layout});
    EXPECT_TRUE(layout_only.findings.empty()) << all_text(layout_only);
  }
  EXPECT_EQ(all_gather(4).size(), 384U);
}

TEST(CheckerRelayTest, MutationsOfRelayedExchangesAreCaughtWithTheRightFinding) {
  struct Case {
    std::string name;
    std::vector<Transfer> list;
    std::vector<LayoutEntry> layout;
    std::vector<std::uint32_t> forwards;  // transfers that forward what an earlier one delivered
  };
  std::vector<Case> cases;
  cases.push_back({"two_phase",
                   {{0, SOURCE, 16, {{5, LANDING}}, {}}, {5, LANDING, 16, {{7, LANDING}}, {0}}},
                   {{5, LANDING, 16, 0, SOURCE}, {7, LANDING, 16, 0, SOURCE}},
                   {1}});
  const std::vector<std::uint16_t> tiles = {0, 1286, 46, 700, 1471, 3};
  for (std::size_t hops = 2; hops <= 5; ++hops) {
    const std::vector<std::uint16_t> chain(tiles.begin(),
                                           tiles.begin() + static_cast<std::ptrdiff_t>(hops + 1));
    // Only the last hop is given as a forward, since nothing further down depends on it and moving
    // it disturbs just that hop.
    Case c{"chain_of_" + std::to_string(hops),
           relay_chain(chain, 70),
           {},
           {static_cast<std::uint32_t>(hops - 1)}};
    for (std::size_t h = 1; h < chain.size(); ++h) {
      c.layout.push_back({chain[h], LANDING, 70, chain[0], SOURCE});
    }
    cases.push_back(std::move(c));
  }
  {
    Case c{"all_gather_64", all_gather(4), all_gather_layout(4), {}};
    // Transfers 0 to 63 are round 0 and send a tile's own block, so there is nothing to wait for
    // and no `after` to read.
    for (std::uint32_t t = 64; t < 384; ++t) c.forwards.push_back(t);  // rounds 1 to 5
    cases.push_back(std::move(c));
  }
  std::size_t mutations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compiled = compile_exchange(t1472(), c.list);
    ASSERT_TRUE(compiled) << describe(compiled.error());
    // The first forward whose send, and each of whose receives, can be moved to one cycle
    // before the data it forwards has landed (with nothing else of those tiles in between).
    const auto gap = [&](std::uint32_t f) -> std::optional<std::uint32_t> {
      ProgramSet set = compiled->programs;
      const Transfer& t = c.list[f];
      // The last entry of `after` is taken as the feeding transfer: in a chain it is the only one,
      // in the all-gather the one from the round just before.
      const Transfer& fed = c.list[t.after.back()];
      const TileProgram& relay = program_of_tile(set, t.sender);
      const std::size_t receive =
          receive_at(relay, physical_of(fed.sender), fed.receivers[0].address);
      const std::size_t send = send_from(relay, t.source_address, t.words);
      const std::uint64_t start = word_cycles(relay.words)[send];
      const std::uint64_t end = stage_end_of(relay, receive, fed.words);
      if (start < end) return std::nullopt;
      // The distance that brings the send's start to one cycle before the end of the stage. A
      // start on 200 with an end on 190 gives 11, and 200 - 11 = 189.
      const auto d = static_cast<std::uint32_t>(start - end + 1);
      if (!can_move(relay, send, d)) return std::nullopt;
      for (const TransferReceiver& to : t.receivers) {
        const TileProgram& target = program_of_tile(set, to.tile);
        // Each receiver has to be able to move by the same distance, otherwise select and send
        // would no longer meet and other findings would get in the way.
        if (!can_move(target, receive_at(target, physical_of(t.sender), to.address), d)) {
          return std::nullopt;
        }
      }
      return d;
    };
    const auto chosen = std::find_if(c.forwards.begin(), c.forwards.end(),
                                     [&](std::uint32_t f) { return gap(f).has_value(); });
    ASSERT_NE(chosen, c.forwards.end());
    const std::uint32_t forward_index = *chosen;
    const Transfer& forward = c.list[forward_index];
    const std::uint32_t fed_by = forward.after.back();  // the receive it forwards (last filled)
    const Transfer& feeding = c.list[fed_by];
    const std::uint16_t relay = forward.sender;
    const std::uint32_t landed = feeding.receivers[0].address;

    {  // Drop the `after` of the forward: compiled without it, the send may start before the
       // data it forwards has landed.
      SCOPED_TRACE("drop_after");
      std::vector<Transfer> without = c.list;
      without[forward_index].after.clear();
      const auto loose = compile_exchange(t1472(), without);
      ASSERT_TRUE(loose);
      // Compiled from the list without the dependency but checked against the original one that
      // still has it.
      const CheckReport report = check_exchange(t1472(), loose->programs, c.list, c.layout);
      const TransferPlacement& placed = loose->placements[forward_index];
      const TransferPlacement& before = loose->placements[fed_by];
      // The feeding transfer is over when its send and the last of its receives are; that is the
      // cycle the forward must not start before.
      const std::uint32_t feeding_end =
          std::max(before.send_end,
                   *std::max_element(before.receiver_ends.begin(), before.receiver_ends.end()));
      // Dropping the dependency only allows an early start, it does not force one. If the compiler
      // placed the forward late enough anyway, the set is as good as before and must give no
      // finding.
      if (placed.send_start < feeding_end) {
        ++mutations;
        EXPECT_TRUE(kinds_of(report).contains("after_not_honoured")) << all_text(report);
      } else {
        EXPECT_TRUE(report.findings.empty()) << all_text(report);
      }
    }
    {  // Move the forward's send (and its receiver with it) one cycle before the data stage of
       // the receive it forwards ends.
      SCOPED_TRACE("send_one_cycle_early");
      ProgramSet set = compiled->programs;
      TileProgram& relay_program = program_of_tile(set, relay);
      const std::size_t receive = receive_at(relay_program, physical_of(feeding.sender), landed);
      const std::uint64_t end = stage_end_of(relay_program, receive, feeding.words);
      const std::size_t send = send_from(relay_program, forward.source_address, forward.words);
      const std::uint64_t start = word_cycles(relay_program.words)[send];
      ASSERT_GE(start, end);
      const auto d = static_cast<std::uint32_t>(start - end + 1);
      // The same distance as computed when the forward was chosen, which confirms that both look
      // at the same send and receive.
      ASSERT_EQ(gap(forward_index), d);
      const std::size_t continued = forward.words > 64 ? 1 : 0;
      // The send moves with its continuation and, in the loop, each receiver moves by as much. The
      // pair still matches, so what is left to find is the early read.
      move_earlier(relay_program, send, continued, d);
      for (const TransferReceiver& to : forward.receivers) {
        TileProgram& target = program_of_tile(set, to.tile);
        const std::size_t at = receive_at(target, physical_of(relay), to.address);
        move_earlier(target, at, stage_words_after(target, at), d);
      }
      ++mutations;
      const CheckReport report = check_exchange(t1472(), set, c.list, c.layout);
      const std::set<std::string> kinds = kinds_of(report);
      // Three views of the same cycle: the bytes are read while they are written, the listed order
      // is broken, and the relay has a send inside its own data stage.
      EXPECT_TRUE(kinds.contains("send_races_receive")) << all_text(report);
      EXPECT_TRUE(kinds.contains("after_not_honoured")) << all_text(report);
      EXPECT_TRUE(kinds.contains("event_in_data_stage")) << all_text(report);
    }
    {  // Point the forward at the neighbouring range: what it sends is not what it received.
      SCOPED_TRACE("forward_the_neighbouring_range");
      std::vector<Transfer> moved = c.list;
      moved[forward_index].source_address += forward.words * 4;
      // For the all-gather this undoes the step up and goes one range down, so the forward reads
      // the blocks below its own instead of those above.
      if (c.name == "all_gather_64") moved[forward_index].source_address -= 2 * forward.words * 4;
      const auto wrong = compile_exchange(t1472(), moved);
      ASSERT_TRUE(wrong);
      ++mutations;
      const CheckReport report =
          check_exchange(t1472(), wrong->programs, {.transfers = std::nullopt, .layout = c.layout});
      // Without the list the programs are consistent with each other, and only the origin of the
      // bytes is wrong. With the list the transfer counts as not carried out.
      EXPECT_EQ(kinds_of(report), std::set<std::string>{"layout_not_met"}) << all_text(report);
      const CheckReport listed = check_exchange(t1472(), wrong->programs, c.list, c.layout);
      EXPECT_TRUE(kinds_of(listed).contains("transfer_not_carried_out")) << all_text(listed);
    }
  }
  // Two mutations are counted in each case whatever happens, so exceeding twice the number of
  // cases needs at least one case where dropping the dependency gave an early start.
  EXPECT_GT(mutations, 2 * cases.size());
}

TEST(CheckerRelayTest, TwoReceiveWindowsOnSharedBytesRace) {
  // Two tiles send to tile 5, to neighbouring buffers; the second receive is then moved into
  // the first's data stage and onto its bytes.
  const std::vector<Transfer> list = {{0, SOURCE, 16, {{5, LANDING}}, {}},
                                      {9, SOURCE, 16, {{5, LANDING + 64}}, {0}}};
  const auto compiled = compile_exchange(t1472(), list);
  ASSERT_TRUE(compiled);
  ASSERT_TRUE(check_exchange(t1472(), compiled->programs, list).findings.empty());
  ProgramSet set = compiled->programs;
  TileProgram& target = program_of_tile(set, 5);
  const std::size_t first = receive_at(target, physical_of(0), LANDING);
  const std::size_t second = receive_at(target, physical_of(9), LANDING + 64);
  const std::uint64_t first_end = stage_end_of(target, first, 16);
  const std::uint64_t second_start =
      word_cycles(target.words)[second] + instruction_advance(target.words[second]);
  // Brings the start of the second stage to one cycle before the end of the first, so the two
  // windows overlap by a cycle.
  const auto d = static_cast<std::uint32_t>(second_start - first_end + 1);
  const std::size_t stage = stage_words_after(target, second);
  // The address is changed before the words are moved, while `second` still points at the select.
  // The buffers now share the upper half of the first one: 0x40020 up to 0x40040.
  for (std::size_t k = 1; k <= stage; ++k) {
    if (is_pic_delay(target.words[second + k])) {
      target.words[second + k] = PIC_ADDRESS.set(target.words[second + k], (LANDING + 32) / 4);
    }
  }
  move_earlier(target, second, stage, d);
  TileProgram& sender = program_of_tile(set, 9);
  // The sender moves by the same distance, so that the second receive still gets its send and is a
  // real receive at the new time. 16 words need no continuation.
  move_earlier(sender, send_from(sender, SOURCE, 16), 0, d);
  const CheckReport report = check_exchange(t1472(), set);
  const std::set<std::string> kinds = kinds_of(report);
  EXPECT_TRUE(kinds.contains("receives_race")) << all_text(report);
  const auto race =
      std::find_if(report.findings.begin(), report.findings.end(),
                   [](const Finding& f) { return f.kind == FindingKind::ReceivesRace; });
  ASSERT_NE(race, report.findings.end());
  EXPECT_NE(race->message.find("bytes 0x40020..0x40040"), std::string::npos) << race->message;
}

TEST(CheckerRelayTest, OverwritesWarnUnlessReadInBetween) {
  // Tile 5 receives twice into one buffer; the first copy is forwarded to tile 7 in between or not.
  const Transfer first{0, SOURCE, 8, {{5, LANDING}}, {}};
  const Transfer second{9, SOURCE, 8, {{5, LANDING}}, {}};
  const Transfer forward{5, LANDING, 8, {{7, LANDING}}, {0}};
  struct Row {
    const char* name;
    std::vector<Transfer> list;
    std::size_t warnings;
  } rows[] = {
      {"overwrite", {first, second}, 1},
      {"forwarded_in_between", {first, forward, second}, 0},
  };
  // The positions in `after` refer to each row's own list: the second receive waits for the first
  // in one row and for the forward, at index 1, in the other.
  rows[0].list[1].after = {0};
  rows[1].list[2].after = {1};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto compiled = compile_exchange(t1472(), row.list);
    ASSERT_TRUE(compiled);
    const CheckReport report = check_exchange(t1472(), compiled->programs, row.list);
    // Overwriting data that nobody read is a warning and reading it in between removes even that,
    // so the set holds in both rows.
    EXPECT_TRUE(report.holds()) << all_text(report);
    EXPECT_EQ(report.warnings(), row.warnings) << all_text(report);
    for (const Finding& f : report.findings) EXPECT_EQ(f.kind, FindingKind::OverwrittenReceive);
  }
}

// Provenance against a plain model: a dictionary of word address -> origin, filled by events in
// cycle order (sends read when they start, receives land when their data stage ends).
TEST(CheckerProvenanceTest, MatchesAPlainModelOnRandomRelayChains) {
  std::mt19937 random(22);
  // Random number below n; n must not be 0, and the callers test for empty lists first.
  const auto pick = [&random](std::size_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::uint16_t> tiles = {0, 5, 46, 700, 1286, 1471};
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    // What each tile has received so far: (address, words, transfer).
    std::map<std::uint16_t, std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>>
        held;
    std::map<std::uint16_t, std::uint32_t> next_landing;
    std::vector<Transfer> list;
    const std::uint32_t count = 3 + pick(10);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint16_t sender = tiles[pick(tiles.size())];
      std::uint16_t receiver = sender;
      while (receiver == sender) receiver = tiles[pick(tiles.size())];
      Transfer t{sender, SOURCE + 4 * pick(64), 1 + pick(80), {}, {}};
      auto& mine = held[sender];
      // When the tile has received something, two times in three part of it is sent on; otherwise
      // the tile's own bytes are sent.
      if (!mine.empty() && pick(3) != 0) {  // forward part of something received
        const auto& [address, words, from] = mine[pick(mine.size())];
        // The part starts up to words - 1 words in and is no longer than what remains. Of 10 words
        // with a skip of 7, at most 3 are forwarded, so the range stays within the one received.
        const std::uint32_t skip = pick(words);
        t.source_address = address + 4 * skip;
        t.words = 1 + pick(words - skip);
        t.after = {from};
      }
      // Landing ranges of a tile follow one another without a gap and do not overlap, so nothing
      // received is written over. Ranges from different origins do touch, which tests that they
      // are kept apart.
      const std::uint32_t landing = LANDING + next_landing[receiver];
      next_landing[receiver] += t.words * 4;
      t.receivers = {{receiver, landing}};
      held[receiver].emplace_back(landing, t.words, static_cast<std::uint32_t>(list.size()));
      list.push_back(std::move(t));
    }
    const auto compiled = compile_exchange(t1472(), list);
    ASSERT_TRUE(compiled) << describe(compiled.error());
    ASSERT_TRUE(check_exchange(t1472(), compiled->programs, list).holds());

    // The model, in physical tiles and word addresses.
    using Key = std::pair<std::uint16_t, std::uint32_t>;
    // Maps a word on a tile to the tile and word it first came from. Words that were never written
    // are not in it.
    std::map<Key, Key> model;
    struct Event {
      std::uint64_t cycle;
      int kind;  // 0: land, 1: read
      std::uint32_t transfer;
    };
    std::vector<Event> events;
    for (std::uint32_t t = 0; t < list.size(); ++t) {
      const TransferPlacement& placed = compiled->placements[t];
      events.push_back({placed.send_start, 1, t});
      const std::uint16_t receiver = physical_of(list[t].receivers[0].tile);
      const std::uint64_t land = placed.receiver_ends[0];
      (void)receiver;
      events.push_back({land, 0, t});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      // At equal cycles a landing goes before a read, as kind 0 sorts before 1. This matches the
      // rule that a send starting on the cycle a stage ends forwards the new data.
      return std::tie(a.cycle, a.kind, a.transfer) < std::tie(b.cycle, b.kind, b.transfer);
    });
    std::map<std::uint32_t, std::vector<Key>> carried;
    for (const Event& event : events) {
      const Transfer& t = list[event.transfer];
      const std::uint16_t sender = physical_of(t.sender);
      if (event.kind == 1) {
        // The origins are noted when the send starts and written when the receive lands, so
        // whatever changes at the source in between does not matter.
        std::vector<Key>& words = carried[event.transfer];
        for (std::uint32_t w = 0; w < t.words; ++w) {
          const Key at{sender, t.source_address / 4 + w};
          const auto found = model.find(at);
          // A word that was never received is the tile's own, so the origin is the place it is
          // read from.
          words.push_back(found == model.end() ? at : found->second);
        }
        continue;
      }
      const std::uint16_t receiver = physical_of(t.receivers[0].tile);
      for (std::uint32_t w = 0; w < t.words; ++w) {
        model[{receiver, t.receivers[0].address / 4 + w}] = carried.at(event.transfer)[w];
      }
    }
    std::map<Key, Key> traced;
    for (const ProvenanceRange& range : provenance(t1472(), compiled->programs)) {
      // The ranges are spread out to single words, so the comparison does not depend on how they
      // were merged. Equality of the maps covers words that are lacking as well as ones too many.
      for (std::uint32_t w = 0; w < range.words; ++w) {
        traced[{range.physical, range.address / 4 + w}] = {range.origin_physical,
                                                           range.origin_address / 4 + w};
      }
    }
    EXPECT_EQ(traced, model);
  }
}

// Matching transfers to sends as a whole

// A set compiled from `compiled_from`, checked against `checked_against`.
CheckReport check_compiled(const std::vector<Transfer>& compiled_from,
                           const std::vector<Transfer>& checked_against,
                           Scheduler scheduler = Scheduler::Optimized) {
  const auto compiled =
      compile_exchange(t1472(), compiled_from, CompileOptions{.scheduler = scheduler});
  EXPECT_TRUE(compiled) << describe(compiled.error());
  // An empty report after the failure has been recorded, instead of dereferencing a failed result.
  if (!compiled) return {};
  return check_exchange(t1472(), compiled->programs, checked_against);
}

TEST(CheckerMatchingTest, AMulticastCarriedOutBySeparateSendsDoesNotHold) {
  // Tile 5 forwards to 7 and 9 by two sends: the one to 7 without waiting for the data it
  // forwards. Listed as one multicast after the transfer that brings the data, it does not hold.
  const Transfer in{0, 0x10000, 4000, {{5, 0x20000}}, {}};
  // Transfer 1 brings the data and takes 4000 words, while transfer 0 sends 16 words of it on
  // without waiting. Only transfer 2 names transfer 1 in `after`.
  const std::vector<Transfer> two_sends = {{5, 0x20000, 16, {{7, 0x30000}}, {}},
                                           {0, 0x10000, 4000, {{5, 0x20000}}, {}},
                                           {5, 0x20000, 16, {{9, 0x30000}}, {1}}};
  const std::vector<Transfer> one_multicast = {in,
                                               {5, 0x20000, 16, {{7, 0x30000}, {9, 0x30000}}, {0}}};
  // Greedy places the list in its order, so the send to 7 goes first, long before the data lands.
  EXPECT_TRUE(check_compiled(two_sends, two_sends, Scheduler::Greedy).holds());
  // The programs come from the two separate sends and the list asks for one multicast. The data
  // gets to both tiles, so the complaint is about the split and about the early send.
  const CheckReport report = check_compiled(two_sends, one_multicast, Scheduler::Greedy);
  EXPECT_FALSE(report.holds());
  EXPECT_EQ(kinds_of(report), (std::set<std::string>{"split_multicast", "after_not_honoured"}))
      << all_text(report);
  for (const Finding& f : report.findings) {
    if (f.kind == FindingKind::SplitMulticast || f.kind == FindingKind::AfterNotHonoured) {
      EXPECT_EQ(f.transfer, 1U) << to_string(f);
    }
  }
  // Separate sends that each keep the `after`: still one multicast split across sends.
  std::vector<Transfer> both_after = two_sends;
  // `after` may name a transfer further down the list: entry 0 waits for entry 1. Now both sends
  // come late enough and only the split remains.
  both_after[0].after = {1};
  const CheckReport late = check_compiled(both_after, one_multicast);
  EXPECT_EQ(kinds_of(late), std::set<std::string>{"split_multicast"}) << all_text(late);
}

TEST(CheckerMatchingTest, ReceivesOfOneKeyAreMatchedWithAfterInMind) {
  // Transfers 1 and 2 are the same words between the same tiles; only 1 waits for transfer 0,
  // so 2 runs first. Matched first-come in list order, 1 would take 2's early send.
  const std::vector<Transfer> twins = {{0, 4096, 16, {{1, 8192}}, {}},
                                       {2, 4096, 1, {{3, 8192}}, {0}},
                                       {2, 4096, 1, {{3, 8192}}, {}}};
  // Tile 5 sends the same bytes to tile 7 alone and, after transfer 0 has landed elsewhere, to 7
  // and 9 together: one key shared by a point-to-point transfer and a multicast's receiver.
  const std::vector<Transfer> shared_key = {{0, 0x10000, 2000, {{9, 0x20000}}, {}},
                                            {5, 0x20000, 8, {{9, 0x30000}, {7, 0x30000}}, {0}},
                                            {5, 0x20000, 8, {{7, 0x30000}}, {}}};
  // The same transfers with the last two exchanged, so the matching is tried in both list orders.
  // Transfer 0 keeps its place, so an `after` of 0 still means the same transfer.
  std::vector<Transfer> shared_key_reversed = shared_key;
  std::swap(shared_key_reversed[1], shared_key_reversed[2]);
  shared_key_reversed[2].after = {0};
  shared_key_reversed[1].after = {};
  const struct {
    const char* name;
    std::vector<Transfer> list;
  } rows[] = {
      {"twins", twins}, {"shared_key", shared_key}, {"shared_key_reversed", shared_key_reversed}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Scheduler scheduler : {Scheduler::Optimized, Scheduler::Greedy}) {
      const CheckReport report = check_compiled(row.list, row.list, scheduler);
      // Both schedulers are tried because they can place the equal transfers in a different order,
      // and a match has to be found for either.
      EXPECT_TRUE(report.holds()) << all_text(report);
    }
  }
}

TEST(CheckerMatchingTest, AnAfterEntryNamingARefusedTransferDoesNotHideTheTransfer) {
  const Built built = p2p_set(0, 1286, 3, 0);
  Transfer waits = built.list[0];
  waits.after = {0};
  // Entry 0 asks for 0 words and is refused, and entry 1 waits for it. The wait is dropped but the
  // transfer is still matched to its receive, so the refusal is the only finding.
  const std::vector<Transfer> list = {{0, 0x1000, 0, {{5, 0x1000}}, {}}, waits};
  const CheckReport report = check_exchange(t1472(), built.set, list);
  ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
  EXPECT_EQ(report.findings[0].kind, FindingKind::InvalidTransfer);
  EXPECT_EQ(report.findings[0].transfer, 0U);
}

// A random list of relays among a few tiles: multicasts, forwards of what arrived (listed after
// the transfer that brought it), and repeats: the same transfer again, or one receiver of a
// multicast again on its own.
std::vector<Transfer> random_relays(std::mt19937& random) {
  const auto pick = [&random](std::size_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::uint16_t> tiles = {0, 5, 46, 700, 1286, 1471, 64, 9};
  std::vector<Transfer> list;
  std::map<std::uint16_t, std::vector<std::uint32_t>> arrived;  // tile -> transfers into it
  std::map<std::uint16_t, std::uint32_t> next_landing;
  const std::uint32_t count = 4 + pick(12);
  while (list.size() < count) {
    // The position this transfer will have in the list. Whatever it waits for was listed earlier,
    // so the lists have no circles.
    const auto index = static_cast<std::uint32_t>(list.size());
    if (!list.empty() && pick(4) == 0) {  // a repeat
      Transfer again = list[pick(list.size())];
      if (again.receivers.size() > 1 && pick(2) == 0) {
        // Reduces a repeated multicast to one of its receivers, which gives a single transfer that
        // shares its source, count and destination with part of the multicast.
        again.receivers = {again.receivers[pick(again.receivers.size())]};
      }
      // Half of the repeats lose their `after` and may run before the original, so two equal
      // transfers can differ in what they must wait for.
      if (pick(2) == 0) again.after.clear();
      for (const TransferReceiver& to : again.receivers) arrived[to.tile].push_back(index);
      list.push_back(std::move(again));
      continue;
    }
    const std::uint16_t sender = tiles[pick(tiles.size())];
    Transfer t{sender, SOURCE + 64 * pick(16), 1 + pick(70), {}, {}};
    const std::vector<std::uint32_t>& mine = arrived[sender];
    if (!mine.empty() && pick(3) != 0) {  // forward what one transfer brought here
      const std::uint32_t from = mine[pick(mine.size())];
      for (const TransferReceiver& to : list[from].receivers) {
        // A transfer reaches a tile at most once, so at most one address matches, and it is the
        // one where the data landed on the sending tile.
        if (to.tile == sender) t.source_address = to.address;
      }
      t.words = list[from].words;
      t.after = {from};
    }
    std::vector<std::uint16_t> others;
    for (const std::uint16_t tile : tiles) {
      if (tile != sender) others.push_back(tile);
    }
    std::shuffle(others.begin(), others.end(), random);
    // One receiver two times in three, otherwise one to three. The shuffled list holds the other
    // seven tiles, so the receivers are distinct and none is the sender.
    const std::uint32_t receivers = 1 + (pick(3) == 0 ? pick(3) : 0);
    for (std::uint32_t i = 0; i < receivers; ++i) {
      const std::uint16_t to = others[i];
      t.receivers.push_back({to, LANDING + next_landing[to]});
      // Rounded up to 256 bytes, so that new transfers into a tile get buffers of their own. Only
      // repeats land on bytes used before.
      next_landing[to] += (t.words * 4 + 0xFF) & ~0xFFU;
      arrived[to].push_back(index);
    }
    list.push_back(std::move(t));
  }
  return list;
}

// Moves every row of transfer t of a compiled set one cycle earlier: its send (with a
// continuation) and the selecting XPIC and data stage of each of its receives. Nothing when a
// row cannot be moved.
std::optional<ProgramSet> one_cycle_early(const CompiledExchange& compiled,
                                          const std::vector<Transfer>& list, std::uint32_t t) {
  ProgramSet set = compiled.programs;
  const Transfer& transfer = list[t];
  const TransferPlacement& placed = compiled.placements[t];
  const std::uint16_t sender = physical_of(transfer.sender);
  TileProgram& from = program_of_tile(set, transfer.sender);
  const std::optional<std::size_t> send = word_at(from.words, placed.send_start, false);
  if (!send || !is_send(from.words[*send]) || !can_move(from, *send, 1)) return std::nullopt;
  std::vector<std::pair<TileProgram*, std::size_t>> receives;
  for (const TransferReceiver& to : transfer.receivers) {
    TileProgram& target = program_of_tile(set, to.tile);
    // The select cycle follows from the send's start and the route time between the two tiles. It
    // is computed with signed numbers, since the select can come before the send: 113 against 135
    // in the example set.
    const auto select_end = static_cast<std::uint64_t>(std::int64_t{placed.send_start} + 1 +
                                                       time_to_mux(sender, target.physical));
    const std::optional<std::size_t> at = word_at(target.words, select_end, true);
    // Each receive is found and tested before anything is moved, so the moves below cannot stop
    // half way. The pointers stay valid because no program is added or removed.
    if (!at || !is_xpic_delay(target.words[*at]) || !can_move(target, *at, 1)) return std::nullopt;
    receives.emplace_back(&target, *at);
  }
  // Each move inserts a word, but sender and receivers are different tiles with their own
  // programs, so the indices found above still fit.
  move_earlier(from, *send, transfer.words > 64 ? 1 : 0, 1);
  for (const auto& [target, at] : receives) {
    move_earlier(*target, at, stage_words_after(*target, at), 1);
  }
  return set;
}

// Whether another transfer of the list delivers what one receiver of t gets: sender, words,
// source, receiving tile and address.
bool shares_a_key(const std::vector<Transfer>& list, std::uint32_t t) {
  for (std::uint32_t u = 0; u < list.size(); ++u) {
    // First the parts that belong to the transfer as a whole, then any pair of receivers with the
    // same tile and address. One common receiver is enough.
    if (u == t || list[u].sender != list[t].sender || list[u].words != list[t].words ||
        list[u].source_address != list[t].source_address) {
      continue;
    }
    for (const TransferReceiver& a : list[u].receivers) {
      for (const TransferReceiver& b : list[t].receivers) {
        if (a.tile == b.tile && a.address == b.address) return true;
      }
    }
  }
  return false;
}

// Whether another transfer of the list has t's sender, words, source and receivers.
bool has_twin(const std::vector<Transfer>& list, std::uint32_t t) {
  // Receivers are compared as sorted lists, so the order in which a multicast names them does not
  // matter.
  const auto destinations = [](const Transfer& x) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
    for (const TransferReceiver& to : x.receivers) out.emplace_back(to.tile, to.address);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::uint32_t u = 0; u < list.size(); ++u) {
    if (u != t && list[u].sender == list[t].sender && list[u].words == list[t].words &&
        list[u].source_address == list[t].source_address &&
        destinations(list[u]) == destinations(list[t])) {
      return true;
    }
  }
  return false;
}

// Compiled random relay lists hold; moved one cycle before what a transfer waits for has ended,
// a transfer (with no twin to trade sends with) makes the set fail.
TEST(CheckerMatchingTest, RandomRelayListsHoldAndFailOneCycleEarly) {
  std::mt19937 random(36);
  std::size_t moved = 0, lists = 0;
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE(trial);
    const std::vector<Transfer> list = random_relays(random);
    const auto compiled = compile_exchange(t1472(), list);
    ASSERT_TRUE(compiled) << describe(compiled.error());
    ++lists;
    const CheckReport report = check_exchange(t1472(), compiled->programs, list);
    // Tests holds() and not an empty report, because a repeat can land on bytes that were not read
    // yet, which is a warning.
    ASSERT_TRUE(report.holds()) << all_text(report);
    // A transfer that starts on the very cycle the last row it waits for ends.
    for (std::uint32_t t = 0; t < list.size(); ++t) {
      // A transfer that waits for nothing cannot start too early, and one with a twin could be
      // matched to the twin's send and still be fine.
      if (list[t].after.empty() || has_twin(list, t)) continue;
      std::uint32_t release = 0;
      for (const std::uint32_t u : list[t].after) {
        const TransferPlacement& before = compiled->placements[u];
        release = std::max(release, before.send_end);
        for (const std::uint32_t end : before.receiver_ends) release = std::max(release, end);
      }
      // Only a transfer that starts on the very cycle its data is complete breaks the rule when it
      // is moved by one; with a gap it could move and still be correct.
      if (compiled->placements[t].send_start != release) continue;
      const std::optional<ProgramSet> early = one_cycle_early(*compiled, list, t);
      if (!early) continue;
      SCOPED_TRACE("transfer " + std::to_string(t) + " one cycle early");
      ++moved;
      const CheckReport late = check_exchange(t1472(), *early, list);
      EXPECT_FALSE(late.holds()) << all_text(late);
      // With a twin of what it waits for, the matching may trade the two: the set still fails
      // on its tile's memory, but `after` can hold.
      if (std::none_of(list[t].after.begin(), list[t].after.end(),
                       [&list](std::uint32_t u) { return shares_a_key(list, u); })) {
        EXPECT_TRUE(kinds_of(late).contains("after_not_honoured")) << all_text(late);
      }
      // One move per list is enough, so at most 150 are counted and more than 50 are asked for
      // below.
      break;
    }
  }
  EXPECT_EQ(lists, 150U);
  EXPECT_GT(moved, 50U);
}

TEST(CheckerProvenanceTest, RangesAreMergedAndSorted) {
  const std::vector<Transfer> list = relay_chain({0, 1286, 46}, 100);
  const auto compiled = compile_exchange(t1472(), list);
  ASSERT_TRUE(compiled);
  const std::vector<ProvenanceRange> got = provenance(t1472(), compiled->programs);
  // 100 words are sent as 64 and 36, yet each tile is expected to have one range. The second tile
  // names the origin, tile 0, and not the relay in between.
  std::vector<ProvenanceRange> want = {
      {physical_of(1286), LANDING, 100, physical_of(0), SOURCE},
      {physical_of(46), LANDING, 100, physical_of(0), SOURCE},
  };
  // Sorted here because physical numbers do not follow the order of the logical ones.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.physical < b.physical; });
  EXPECT_EQ(got, want);
}

TEST(CheckerLayoutTest, EveryBadWordIsReportedWithItsEntry) {
  const std::vector<Transfer> list = relay_chain({0, 1286, 46}, 16);
  const auto compiled = compile_exchange(t1472(), list);
  ASSERT_TRUE(compiled);
  // Each entry differs from a correct one in one respect. With 17 words only the last one was
  // never received, so the message names just its four bytes, 0x40040 to 0x40044. 8 words from
  // 0xFFFF0 would end 16 bytes past 1 MiB.
  const struct {
    const char* name;
    LayoutEntry entry;
    std::string said;  // empty: the entry holds
  } rows[] = {
      {"relayed", {46, LANDING, 16, 0, SOURCE}, ""},
      {"own_contents", {46, SOURCE, 16, 46, SOURCE}, ""},
      {"from_another_origin", {46, LANDING, 16, 1286, SOURCE}, "hold bytes from 0x10000 of tile 0"},
      {"shifted", {46, LANDING, 16, 0, SOURCE + 4}, "wants bytes 0x40000..0x40040"},
      {"never_arrives", {5, LANDING, 16, 0, SOURCE}, "never receive them"},
      {"longer_than_received", {46, LANDING, 17, 0, SOURCE}, "bytes 0x40040..0x40044"},
      {"unknown_tile", {1472, LANDING, 16, 0, SOURCE}, "names logical tile 1472"},
      {"unaligned", {46, LANDING + 2, 16, 0, SOURCE}, "multiple of 4"},
      {"no_words", {46, LANDING, 0, 0, SOURCE}, "asks for no words"},
      {"past_memory", {46, 0xFFFF0, 8, 0, SOURCE}, "past the end of tile memory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<LayoutEntry> layout = {row.entry};
    const CheckReport report =
        check_exchange(t1472(), compiled->programs, {.transfers = std::nullopt, .layout = layout});
    // The first two rows are entries that hold: one reached through a relay, and one on bytes that
    // were never written, which count as the tile's own.
    if (row.said.empty()) {
      EXPECT_TRUE(report.findings.empty()) << all_text(report);
      continue;
    }
    ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
    EXPECT_EQ(report.findings[0].kind, FindingKind::LayoutNotMet);
    EXPECT_NE(report.findings[0].message.find("layout entry 0"), std::string::npos);
    EXPECT_NE(report.findings[0].message.find(row.said), std::string::npos)
        << report.findings[0].message;
  }
}

// An entry naming a tile the topology does not have is about that entry: the finding names no
// tile (not physical tile 0, which the entry never named), and its text is the sentence alone.
TEST(CheckerLayoutTest, AnEntryPastTheLastTileNamesNoTile) {
  const std::vector<Transfer> list = relay_chain({0, 1286, 46}, 16);
  const auto compiled = compile_exchange(t1472(), list);
  ASSERT_TRUE(compiled);
  {
    const std::vector<LayoutEntry> layout = {LayoutEntry{1472, LANDING, 16, 0, SOURCE}};
    const CheckReport report =
        check_exchange(t1472(), compiled->programs, {.transfers = std::nullopt, .layout = layout});
    ASSERT_EQ(report.findings.size(), 1U) << all_text(report);
    const Finding& finding = report.findings[0];
    // A marker value takes the place of the tile, so the text starts with the entry and not with a
    // tile that was never named.
    EXPECT_EQ(finding.physical, NO_PHYSICAL_TILE);
    EXPECT_EQ(finding.logical, std::nullopt);
    EXPECT_EQ(to_string(finding),
              "layout entry 0 names logical tile 1472, which the topology does not have");
  }
  std::vector<Transfer> bad = list;
  bad[0].sender = 1472;
  const CheckReport report = check_exchange(t1472(), compiled->programs, bad);
  const auto invalid =
      std::find_if(report.findings.begin(), report.findings.end(),
                   [](const Finding& f) { return f.kind == FindingKind::InvalidTransfer; });
  ASSERT_NE(invalid, report.findings.end()) << all_text(report);
  EXPECT_EQ(invalid->physical, NO_PHYSICAL_TILE);
  // rfind with position 0 matches only at the start of the text, so the sentence has to begin with
  // the transfer.
  EXPECT_EQ(to_string(*invalid).rfind("transfer 0", 0), 0U) << to_string(*invalid);
}

// Causes: one delay changed by a cycle, named as the cause

// Random point-to-point and multicast transfers among a few tiles, each receive to a buffer of
// its own.
std::vector<Transfer> random_small_list(std::mt19937& random) {
  const std::vector<std::uint16_t> tiles = {0, 1, 5, 46, 64, 300, 700, 1286, 1471};
  std::uniform_int_distribution<std::size_t> pick(0, tiles.size() - 1);
  std::uniform_int_distribution<std::uint32_t> words(1, 80), count(3, 10), fan(1, 3);
  std::vector<Transfer> list;
  const std::uint32_t transfers = count(random);
  for (std::uint32_t t = 0; t < transfers; ++t) {
    Transfer transfer{tiles[pick(random)], 0x1000, words(random), {}, {}};
    const std::uint32_t receivers = fan(random);
    for (std::uint32_t r = 0; r < receivers; ++r) {
      const std::uint16_t tile = tiles[pick(random)];
      // A receiver that is the sender or was drawn before is left out instead of drawn again, so a
      // transfer can end up with fewer receivers, or with none, in which case it is not listed.
      const bool taken =
          tile == transfer.sender ||
          std::any_of(transfer.receivers.begin(), transfer.receivers.end(),
                      [tile](const TransferReceiver& to) { return to.tile == tile; });
      // Each transfer has four slots of 0x400 bytes. Transfer 1 with receiver 2 gets 0x10000 + 6 *
      // 0x400 = 0x11800. The largest transfer, 80 words, is 320 bytes and fits in its slot.
      if (!taken) transfer.receivers.push_back({tile, 0x10000 + (t * 4 + r) * 0x400});
    }
    if (!transfer.receivers.empty()) list.push_back(std::move(transfer));
  }
  return list;
}

// The plain delays of `words` that come right before a send or a selecting XPIC delay, with the
// program they are in: the words a hand edit shifts everything after.
std::vector<std::pair<std::size_t, std::size_t>> delays_before_events(const ProgramSet& set) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t p = 0; p < set.programs.size(); ++p) {
    const std::vector<Word>& w = set.programs[p].words;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      // The XPIC of a data stage does not count as an event of its own, since it belongs to the
      // receive whose select comes before it.
      const bool event = is_send(w[i + 1]) || (is_xpic_delay(w[i + 1]) &&
                                               XPIC_SELECTOR.get(w[i + 1]) != DATA_STAGE_SELECTOR);
      if (is_plain_delay(w[i]) && event) out.emplace_back(p, i);
    }
  }
  return out;
}

TEST(CheckerCauseTest, OneDelayOffByACycleIsNamedWithItsOffsetAndWhatFollowsIsFolded) {
  std::mt19937 random(3501);
  std::size_t mutated = 0;
  for (int round = 0; round < 60; ++round) {
    const std::vector<Transfer> list = random_small_list(random);
    if (list.empty()) continue;
    const auto compiled = compile_exchange(t1472(), list);
    ASSERT_TRUE(compiled) << describe(compiled.error());
    const auto candidates = delays_before_events(compiled->programs);
    if (candidates.empty()) continue;
    // Picks one delay for the round and tries it both ways, a cycle shorter and a cycle longer.
    const auto [p, i] =
        candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random)];
    for (const int delta : {-1, 1}) {
      ProgramSet set = compiled->programs;
      // Unlike the mutations above, nothing is given back later, so the rest of the program and
      // its end move by one cycle. A one-cycle delay cannot get shorter, and that direction is
      // left out.
      if (!add_advance(set.programs[p].words[i], delta)) continue;
      ++mutated;
      const CheckReport report = check_exchange(t1472(), set);
      SCOPED_TRACE("round " + std::to_string(round) + ", program " + std::to_string(p) + ", word " +
                   std::to_string(i) + ", delta " + std::to_string(delta) + "\n" +
                   all_text(report));
      std::vector<Finding> causes;
      for (const Finding& f : report.findings) {
        if (f.kind == FindingKind::ProgramRunsOff) causes.push_back(f);
        // What follows from the shift is folded into the cause.
        EXPECT_NE(f.kind, FindingKind::SendNotOnSelectCycle);
        EXPECT_NE(f.kind, FindingKind::UnreceivedSend);
        EXPECT_NE(f.kind, FindingKind::HorizonMismatch);
      }
      ASSERT_EQ(causes.size(), 1U);
      EXPECT_EQ(causes[0].physical, set.programs[p].physical);
      // The cause has to point at the changed delay itself, not at the event after it where the
      // shift is first noticed.
      EXPECT_EQ(causes[0].word, std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)));
      const std::string off = delta > 0 ? "runs 1 cycle late" : "runs 1 cycle early";
      EXPECT_NE(causes[0].message.find(off), std::string::npos) << causes[0].message;
      EXPECT_FALSE(report.holds());
      // Against the transfer list the same cause is named, at the same word.
      const CheckReport delivery = check_exchange(t1472(), set, list);
      EXPECT_EQ(std::count_if(delivery.findings.begin(), delivery.findings.end(),
                              [&](const Finding& f) {
                                return f.kind == FindingKind::ProgramRunsOff &&
                                       f.word == causes[0].word && f.physical == causes[0].physical;
                              }),
                1);
    }
  }
  // Each of the 60 rounds gives at most two changes, so more than half of the possible 120 have to
  // be made.
  EXPECT_GT(mutated, 60U);
}

}  // namespace
}  // namespace loomwire
