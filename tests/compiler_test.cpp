/*
 * Compiles lists of transfers with compile_exchange on one shared T1472 topology and checks the
 * result by several separate routes. Small builders make the lists, in fixed patterns or from a
 * seeded generator, and each test passes a list to the compiler and the result to expect_sound or
 * to exact comparisons. expect_sound runs check_exchange, then has `deliveries` decode the program
 * words alone and compares what they move with what `wanted` reads off the input, and last
 * recomputes the horizon and size figures. Schedule quality is judged against greedy placement,
 * against a plain model of greedy, and for tiny lists against each order of the list. Transfers
 * name one another by list index, so a list may be reordered only through `reordered`, which
 * renumbers the `after` entries.
 */
#include "loomwire/compiler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {

// GoogleTest finds PrintTo by argument-dependent lookup on CompileError, so it has to stand in
// loomwire itself. Inside the unnamed namespace below, that lookup would miss it and failures
// would print raw bytes or another fallback.
void PrintTo(const CompileError& error, std::ostream* out) { *out << to_string(error); }

namespace {

// Shared by all tests and const, so no test can change what a later one compiles against.
const Topology T1472 = Topology::t1472();

// Test inputs

TransferReceiver to(std::uint16_t tile, std::uint32_t address = 0) { return {tile, address}; }

// The argument order puts the common fields first, unlike the struct: `source_address` comes last
// and defaults to 0. Builders that leave it out therefore read from the start of tile memory and
// must place receive buffers above that.
Transfer transfer(std::uint16_t sender, std::uint32_t words,
                  std::vector<TransferReceiver> receivers, std::vector<std::uint32_t> after = {},
                  std::uint32_t source_address = 0) {
  return Transfer{.sender = sender,
                  .source_address = source_address,
                  .words = words,
                  .receivers = std::move(receivers),
                  .after = std::move(after)};
}

// Every ordered pair of tiles first..last, receive buffers one after another on each tile.
std::vector<Transfer> all_to_all(std::uint16_t first, std::uint16_t last, std::uint32_t words) {
  std::vector<Transfer> out;
  // The counter has to pass `last` for the loop to end, so `last` must stay below 65535, the
  // largest value of the 16-bit type.
  for (std::uint16_t sender = first; sender <= last; ++sender) {
    for (std::uint16_t receiver = first; receiver <= last; ++receiver) {
      if (sender == receiver) continue;
      // Each sender owns one slot of 4 * words bytes on every receiver, and the +1 keeps the first
      // slot free for the receiver's own source buffer at address 0. With first = 0 and words =
      // 16, tile 0 writes to byte 64, tile 1 to byte 128, and so on.
      out.push_back(transfer(sender, words, {to(receiver, 4 * words * (sender - first + 1U))}));
    }
  }
  return out;
}

// Each tile first..last to the next one, the last to the first.
std::vector<Transfer> ring_shift(std::uint16_t first, std::uint16_t last, std::uint32_t words) {
  std::vector<Transfer> out;
  for (std::uint16_t sender = first; sender <= last; ++sender) {
    // Wraps at the end: for tiles 10 to 17, tile 16 sends to 17 and tile 17 back to 10. The buffer
    // address of 4 * words below starts right behind the source buffer at 0.
    const auto receiver = static_cast<std::uint16_t>(sender == last ? first : sender + 1);
    out.push_back(transfer(sender, words, {to(receiver, 4 * words)}));
  }
  return out;
}

// The output of mt19937 is fixed by the C++ standard, so plain modulo gives the same numbers for a
// seed with any standard library, which std::uniform_int_distribution does not promise. `below`
// must not be 0, since it is the divisor.
std::uint32_t pick(std::mt19937& random, std::size_t below) {
  return static_cast<std::uint32_t>(random() % below);
}

// Tiles first.. as a side x side grid, row by row; each tile sends to its mirror image.
std::vector<Transfer> transpose(std::uint16_t first, std::uint16_t side, std::uint32_t words) {
  std::vector<Transfer> out;
  // The index is 16 bits wide, so `side` has to stay below 256 for the loop to end. A side of 38
  // covers 1444 tiles.
  for (std::uint16_t index = 0; index < side * side; ++index) {
    // Swaps row and column: with side 38, index 1 (row 0, column 1) maps to 38 (row 1, column 0).
    // Tiles on the diagonal map to themselves and are skipped, because a tile cannot send to
    // itself.
    const auto mirror = static_cast<std::uint16_t>((index % side) * side + index / side);
    if (mirror == index) continue;
    out.push_back(transfer(static_cast<std::uint16_t>(first + index), words,
                           {to(static_cast<std::uint16_t>(first + mirror), 4 * words)}));
  }
  return out;
}

// A random exchange among `tiles` neighbouring tiles: point-to-point and multicast transfers,
// each `after` entry naming a transfer earlier in a random rank, so there is never a circle
// while entries still point both up and down the list.
std::vector<Transfer> random_exchange(std::mt19937& random, std::size_t count, std::uint16_t tiles,
                                      bool with_after) {
  // Keeps base + tiles - 1 on the die. `tiles` must be smaller than the tile count, or the divisor
  // in `pick` would be 0.
  const auto base = static_cast<std::uint16_t>(pick(random, T1472_TILE_COUNT - tiles));
  // rank[i] is the place of transfer i in a hidden random order that is independent of the list
  // order. An `after` entry may point only to a lower rank, which rules out circles.
  std::vector<std::size_t> rank(count);
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), random);
  std::vector<Transfer> out;
  for (std::size_t index = 0; index < count; ++index) {
    Transfer item;
    item.sender = static_cast<std::uint16_t>(base + pick(random, tiles));
    // About a quarter of the transfers draw from 1 to 300 words and the rest from 1 to 64, so long
    // and short blocks have to be packed together.
    item.words = pick(random, 4) == 0 ? 1 + pick(random, 300) : 1 + pick(random, 64);
    // The factor 4 keeps the address word-aligned. The highest start is 4 * 0xFFF = 0x3FFC, so
    // even a 300-word buffer ends far below the end of memory.
    item.source_address = 4 * static_cast<std::uint32_t>(pick(random, 0x1000));
    // About a third of the transfers ask for 2 to 4 receivers. The cap at tiles - 1 matters: the
    // sender cannot receive, so with more receivers than other tiles the loop below would never
    // find enough and would not end.
    const std::size_t receivers =
        std::min<std::size_t>(pick(random, 3) == 0 ? 2 + pick(random, 3) : 1, tiles - 1U);
    while (item.receivers.size() < receivers) {
      const auto tile = static_cast<std::uint16_t>(base + pick(random, tiles));
      // Draws again when the tile is the sender or already a receiver, since the compiler refuses
      // both.
      const bool taken = tile == item.sender ||
                         std::any_of(item.receivers.begin(), item.receivers.end(),
                                     [tile](const TransferReceiver& r) { return r.tile == tile; });
      if (!taken)
        item.receivers.push_back(to(tile, 4 * static_cast<std::uint32_t>(pick(random, 0x1000))));
    }
    // When `with_after` is false the loop makes no draw at all, so the flag also changes every
    // later number taken from the same generator. Each `other` is visited once, so no entry
    // appears twice.
    for (std::size_t other = 0; with_after && other < count; ++other) {
      if (rank[other] < rank[index] && pick(random, 8) == 0) {
        item.after.push_back(static_cast<std::uint32_t>(other));
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The same transfers listed in the order `order` (order[k] is the old index of the new k-th).
std::vector<Transfer> reordered(const std::vector<Transfer>& transfers,
                                const std::vector<std::size_t>& order) {
  // Inverts the permutation. With order {2, 0, 1} old transfer 2 comes first, so new_index is {1,
  // 2, 0} and an `after` entry of 0 becomes 1. `order` must hold each index of the list exactly
  // once, and every `after` entry must be a valid index.
  std::vector<std::uint32_t> new_index(order.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    new_index[order[k]] = static_cast<std::uint32_t>(k);
  std::vector<Transfer> out;
  for (const std::size_t old : order) {
    Transfer item = transfers[old];
    for (std::uint32_t& entry : item.after) entry = new_index[entry];
    out.push_back(std::move(item));
  }
  return out;
}

// Reading the programs back
// What the finished words do, found from the words alone: every selecting XPIC delay matched to
// the send that the route timing says it selects, and every tile's busy intervals.

struct Delivery {
  std::uint16_t sender = 0;  // physical tiles
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint16_t receiver = 0;
  std::uint32_t address = 0;
  // Compares the fields in the order they are declared and also brings a defaulted ==. Sorting by
  // it lets two lists be compared as multisets, whatever order their deliveries were found in.
  friend auto operator<=>(const Delivery&, const Delivery&) = default;
};

// One send as decoded from its tile's program, filed under the cycle it starts on. `words`
// includes the continuation word's share, and `received` turns true once some receiver's select
// matches the send.
struct SendWord {
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  bool received = false;
};

// One select as decoded from the receiving tile's program, before its send is known. `select_end`
// is the first cycle after the selecting delay, so the select's last cycle is select_end - 1.
struct Receive {
  std::uint16_t tile = 0;
  std::uint16_t sender = 0;
  std::uint32_t select_end = 0;
  std::uint32_t address = 0;
};

// Checks the shape of every program (exchange words, return word last, spanning the horizon,
// plain delays merged) and returns the deliveries; records failures with ADD_FAILURE.
std::vector<Delivery> deliveries(const ProgramSet& set) {
  // Decoding takes two passes. The first gathers sends and receives from all programs, and only
  // then are they matched, because a receiver's program may come before its sender's in the set.
  // The key is the physical tile, then the start cycle.
  std::map<std::uint16_t, std::map<std::uint32_t, SendWord>> sends;
  std::vector<Receive> receives;
  // Half-open intervals [start, end) per physical tile, one for each send and one for each
  // receive. They are tested for overlap at the end, when both kinds have been gathered.
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> busy;
  for (const TileProgram& program : set.programs) {
    SCOPED_TRACE("tile " + std::to_string(program.physical));
    EXPECT_EQ(
        program.logical.has_value() ? T1472.physical(*program.logical) : Result<std::uint16_t>{},
        program.physical);
    EXPECT_EQ(plan_event_cycles(program.words), Result<std::uint32_t>(set.horizon.value_or(0)));
    EXPECT_EQ(program.words.back(), RETURN_INSTRUCTION);
    // The program's own clock, starting at 0 and advanced by the length of every word passed. All
    // programs share this origin, which makes cycles on different tiles comparable.
    std::uint32_t cycle = 0;
    // Stops before the last word, which is the return. This also makes words[index + 1] valid
    // everywhere in the loop.
    for (std::size_t index = 0; index + 1 < program.words.size(); ++index) {
      const Word word = program.words[index];
      EXPECT_NE(word_kind(word), WordKind::Other) << index;
      const bool next_plain = is_plain_delay(program.words[index + 1]);
      // Two plain delays may stand side by side only if one word could not hold their sum;
      // otherwise they should have been merged.
      if (is_plain_delay(word) && next_plain) {
        EXPECT_GT(instruction_advance(word) + instruction_advance(program.words[index + 1]),
                  MAX_DELAY_CYCLES)
            << "plain delays left unmerged at " << index;
      }
      if (is_send(word)) {
        // The address field counts words, so it is multiplied by 4 to get the byte address that
        // the transfers use.
        SendWord send{.words = instruction_advance(word),
                      .source_address = SEND_BASE_WORD.get(word) * 4};
        // A send too long for one word goes on in a continuation, whose length is added so that
        // the pair counts as one send. The clock still passes the two words one at a time, in
        // separate iterations.
        if (is_send_continuation(program.words[index + 1])) {
          send.words += instruction_advance(program.words[index + 1]);
        }
        sends[program.physical][cycle] = send;
        busy[program.physical].emplace_back(cycle, cycle + send.words);
      }
      // An XPIC delay whose selector is DATA_STAGE_SELECTOR names no sender, so it is not recorded
      // as a receive.
      if (is_xpic_delay(word) && XPIC_SELECTOR.get(word) != DATA_STAGE_SELECTOR) {
        // The receive address stands in the first PIC delay from this word on. If there is none,
        // the failure is recorded and address 0 used, so decoding can go on and report further
        // problems.
        const auto pic = std::find_if(program.words.begin() + static_cast<std::ptrdiff_t>(index),
                                      program.words.end(), is_pic_delay);
        EXPECT_NE(pic, program.words.end());
        receives.push_back(
            Receive{.tile = program.physical,
                    .sender = static_cast<std::uint16_t>(XPIC_SELECTOR.get(word)),
                    .select_end = cycle + instruction_advance(word),
                    .address = pic == program.words.end() ? 0 : PIC_ADDRESS.get(*pic) * 4});
      }
      cycle += instruction_advance(word);
    }
  }
  std::vector<Delivery> out;
  for (const Receive& receive : receives) {
    // The data must reach the receiver's mux on the last cycle of the select, so the matching send
    // starts time_to_mux cycles before that. With select_end 113, the send has to start on 112 -
    // time_to_mux. Signed 64-bit arithmetic lets a select that comes too early show as a negative
    // cycle.
    const std::int64_t send_cycle =
        std::int64_t{receive.select_end} - 1 - time_to_mux(receive.sender, receive.tile);
    // Indexing adds an empty map for a tile that has no sends. The lookup then simply fails, and
    // the later loop over `sends` finds nothing to report for it.
    auto& tile_sends = sends[receive.sender];
    const auto send = tile_sends.find(static_cast<std::uint32_t>(send_cycle));
    // A negative cycle was cast to a huge unsigned key for the lookup, so its sign is tested too
    // and the result is not used in that case.
    if (send_cycle < 0 || send == tile_sends.end()) {
      ADD_FAILURE() << "tile " << receive.tile << " selects tile " << receive.sender << " on cycle "
                    << receive.select_end << " but no send starts on time";
      continue;
    }
    // Several receivers may match the same send, which is how a multicast shows up: one send and
    // one delivery per receiver.
    send->second.received = true;
    // The stage lasts the words, plus 2 cycles for each physical row of 64 tiles, plus 57. A
    // receiver on physical tile 130 is on row 2, so 16 words take 16 + 4 + 57 = 77 cycles.
    const std::uint32_t data_stage = send->second.words + (receive.tile >> 6U) * 2 + 57;
    // The tile is counted as busy from the select's last cycle, not from its start, to the end of
    // the data stage.
    busy[receive.tile].emplace_back(receive.select_end - 1, receive.select_end + data_stage);
    out.push_back(Delivery{receive.sender, send->second.source_address, send->second.words,
                           receive.tile, receive.address});
  }
  // The reverse check: the matching above proves that each receive has a send, and this proves
  // that no send goes unheard.
  for (const auto& [tile, tile_sends] : sends) {
    for (const auto& [cycle, send] : tile_sends) {
      EXPECT_TRUE(send.received) << "tile " << tile << " sends on cycle " << cycle << " to nobody";
    }
  }
  for (auto& [tile, intervals] : busy) {
    // Once sorted by start, comparing neighbours is enough: if each interval ends no later than
    // the next one begins, no two overlap. Touching intervals are allowed, as the end is
    // exclusive.
    std::sort(intervals.begin(), intervals.end());
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      EXPECT_LE(intervals[i - 1].second, intervals[i].first)
          << "tile " << tile << " is busy twice on cycle " << intervals[i].first;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the input asks for, in the same form as `deliveries`: one entry per receiver, with logical
// tiles turned into physical ones because the program words name physical tiles. The tile lookups
// are dereferenced unchecked, so the list must hold only tiles on the die.
std::vector<Delivery> wanted(const std::vector<Transfer>& transfers) {
  std::vector<Delivery> out;
  for (const Transfer& item : transfers) {
    for (const TransferReceiver& receiver : item.receivers) {
      out.push_back(Delivery{*T1472.physical(item.sender), item.source_address, item.words,
                             *T1472.physical(receiver.tile), receiver.address});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Everything a compiled exchange must satisfy for its transfers.
void expect_sound(const CompiledExchange& compiled, const std::vector<Transfer>& transfers) {
  const CheckReport report = check_exchange(T1472, compiled.programs, transfers);
  EXPECT_TRUE(report.holds());
  // Only findings of Error severity fail the test, each with its own text, so a broken exchange
  // shows every reason at once.
  for (const Finding& finding : report.findings) {
    if (finding.severity == Severity::Error) ADD_FAILURE() << to_string(finding);
  }
  // The comparison is by multiset, so a missing, extra, repeated or misaddressed delivery fails.
  EXPECT_EQ(deliveries(compiled.programs), wanted(transfers));
  ASSERT_EQ(compiled.placements.size(), transfers.size());
  // Recomputed from the placements alone as the latest end of any send or receive, to be held
  // against the horizon the compiler reports. It stays 0 for an empty list.
  std::uint32_t horizon = 0;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const TransferPlacement& placement = compiled.placements[t];
    SCOPED_TRACE("transfer " + std::to_string(t));
    EXPECT_EQ(placement.send_end - placement.send_start, transfers[t].words);
    ASSERT_EQ(placement.receiver_ends.size(), transfers[t].receivers.size());
    for (const std::uint32_t end : placement.receiver_ends) horizon = std::max(horizon, end);
    horizon = std::max(horizon, placement.send_end);
    // A dependent transfer may send on the very cycle its predecessor ends, but not before the
    // predecessor's send and all of its receives are over.
    for (const std::uint32_t pred : transfers[t].after) {
      const TransferPlacement& before = compiled.placements[pred];
      EXPECT_GE(placement.send_start, before.send_end) << "after " << pred;
      for (const std::uint32_t end : before.receiver_ends) {
        EXPECT_GE(placement.send_start, end) << "after " << pred;
      }
    }
  }
  EXPECT_EQ(compiled.programs.horizon, horizon);
  const ExchangeFigures& figures = compiled.figures;
  EXPECT_LE(figures.lower_bound, horizon);
  // With a bound of 0 there is nothing to divide by, so the ratio is left unchecked.
  if (figures.lower_bound != 0) {
    EXPECT_DOUBLE_EQ(figures.ratio, double(horizon) / figures.lower_bound);
  }
  std::size_t total = 0;
  std::size_t largest = 0;
  for (const TileProgram& program : compiled.programs.programs) {
    total += program.words.size();
    largest = std::max(largest, program.words.size());
  }
  EXPECT_EQ(figures.total_words, total);
  EXPECT_EQ(figures.largest_program_words, largest);
  // Strictly ascending logical tiles also mean that no tile has two programs.
  for (std::size_t i = 1; i < compiled.programs.programs.size(); ++i) {
    EXPECT_LT(compiled.programs.programs[i - 1].logical, compiled.programs.programs[i].logical);
  }
}

// Returns 0 when compiling fails. A comparison in the caller may still pass with that 0, but the
// failed expectation here has already failed the test.
std::uint32_t horizon_of(const std::vector<Transfer>& transfers, const CompileOptions& options) {
  const auto compiled = compile_exchange(T1472, transfers, options);
  EXPECT_TRUE(compiled.has_value());
  return compiled ? compiled->programs.horizon.value_or(0) : 0;
}

// Differs from the default options in the scheduler alone, which places transfers one by one and
// does not move them again.
const CompileOptions GREEDY{.scheduler = Scheduler::Greedy};

// The same transfers in canonical order, `after` entries renumbered: the list Optimized works on.
std::vector<Transfer> in_canonical_order(const std::vector<Transfer>& transfers) {
  // Yields old indices in their new order, the form `reordered` expects. It fails on an invalid
  // `after` entry; the failure is then recorded and the list returned as it came.
  const auto order = canonical_transfer_order(transfers);
  EXPECT_TRUE(order.has_value());
  if (!order) return transfers;
  return reordered(transfers, std::vector<std::size_t>(order->begin(), order->end()));
}

// Greedy on the list in canonical order: the floor Optimized never ends above.
std::uint32_t canonical_greedy(const std::vector<Transfer>& transfers) {
  return horizon_of(in_canonical_order(transfers), GREEDY);
}

// Property tests over random exchanges

TEST(CompileExchangeTest, RandomExchangesAreSoundAndNeverLongerThanGreedy) {
  // A fixed seed makes a failing round repeatable, and the round number in the trace tells which
  // one it was.
  std::mt19937 random(1472);
  for (int round = 0; round < 60; ++round) {
    const bool with_after = round % 2 == 1;
    const std::size_t count = 1 + pick(random, 40);
    const auto tiles = static_cast<std::uint16_t>(3 + pick(random, 30));
    const std::vector<Transfer> transfers = random_exchange(random, count, tiles, with_after);
    SCOPED_TRACE("round " + std::to_string(round));
    // Greedy gets the canonical order, since that is the list Optimized works on. Greedy on the
    // caller's own order may happen to be shorter, and the comparison below would not hold for it.
    const auto greedy = compile_exchange(T1472, in_canonical_order(transfers), GREEDY);
    const auto optimized = compile_exchange(T1472, transfers);
    ASSERT_TRUE(greedy.has_value()) << to_string(greedy.error());
    ASSERT_TRUE(optimized.has_value()) << to_string(optimized.error());
    expect_sound(*greedy, in_canonical_order(transfers));
    expect_sound(*optimized, transfers);
    EXPECT_LE(optimized->programs.horizon, greedy->programs.horizon);
    // Compares the whole result, so programs, placements and figures must all be the same on a
    // second run.
    EXPECT_EQ(compile_exchange(T1472, transfers), optimized) << "same input, same output";
  }
}

TEST(CompileExchangeTest, AnyListingOrderGivesASoundExchange) {
  std::mt19937 random(46);
  for (int round = 0; round < 20; ++round) {
    const std::vector<Transfer> transfers = random_exchange(random, 30, 12, round % 2 == 0);
    std::vector<std::size_t> order(transfers.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    const std::vector<Transfer> shuffled = reordered(transfers, order);
    SCOPED_TRACE("round " + std::to_string(round));
    // Both schedulers have to cope with predecessors listed after their dependents, which the
    // shuffle makes common.
    for (const CompileOptions& options : {GREEDY, CompileOptions{}}) {
      const auto compiled = compile_exchange(T1472, shuffled, options);
      ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
      expect_sound(*compiled, shuffled);
    }
  }
}

// Each transfer's content (`after` as the content of the transfers it names) with its placement:
// what must not change when the list is reordered, identical transfers free to trade placements.
std::vector<std::string> placed_contents(const std::vector<Transfer>& transfers,
                                         const CompiledExchange& compiled) {
  std::vector<std::string> out;
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    // The `after` indices change with the list order, so they are dropped from the text and the
    // transfers they name are written out instead. Those are described one level deep, without
    // their own predecessors.
    Transfer content = transfers[t];
    content.after.clear();
    std::string text = to_string(content) + " after";
    std::vector<std::string> named;
    for (const std::uint32_t entry : transfers[t].after) {
      Transfer before = transfers[entry];
      before.after.clear();
      named.push_back(to_string(before));
    }
    // Sorted because the entries of one `after` list may come in another order without changing
    // what they mean.
    std::sort(named.begin(), named.end());
    for (const std::string& item : named) text += " " + item;
    const TransferPlacement& placement = compiled.placements[t];
    text += " at " + std::to_string(placement.offset) + " " + std::to_string(placement.send_start) +
            " " + std::to_string(placement.send_end);
    for (const std::uint32_t end : placement.receiver_ends) text += " " + std::to_string(end);
    out.push_back(std::move(text));
  }
  // Sorting removes the list order itself, leaving a multiset of content and placement that two
  // orderings of one list can be compared by.
  std::sort(out.begin(), out.end());
  return out;
}

// Declared early because the ordering test uses both functions, while their bodies stand further
// down beside the tests of schedule length.
std::vector<Transfer> collective(CollectiveKind kind, CollectiveAlgorithm algorithm,
                                 std::uint16_t tiles);
std::vector<Transfer> multicast_set();

// Sets of every kind, with identical transfers: each transfer of a random set listed twice, and
// twice more behind one shared predecessor, so ties of equal content are common.
std::vector<Transfer> with_twins(std::vector<Transfer> transfers) {
  const std::size_t n = transfers.size();
  // `n` is read before the list grows, so only original transfers are copied, and only every third
  // one. From 24 transfers, t = 0, 3, ..., 21 adds three copies each and gives 48.
  for (std::size_t t = 0; t < n; t += 3) {
    // A copy, not a reference: push_back may move the vector's storage, which would leave a
    // reference dangling.
    Transfer copy = transfers[t];
    transfers.push_back(copy);
    // Replaces the original's predecessors with the original itself. Nothing waits on the copies,
    // so no circle can form.
    copy.after = {static_cast<std::uint32_t>(t)};
    transfers.push_back(copy);
    transfers.push_back(copy);
  }
  return transfers;
}

TEST(CompileExchangeTest, AnyListingOrderGivesByteIdenticalPrograms) {
  // The same generator builds the cases and later shuffles them, so adding or moving a case
  // changes the lists and shuffles that come after it.
  std::mt19937 random(33);
  struct SetCase {
    std::string name;
    std::vector<Transfer> transfers;
  };
  std::vector<SetCase> cases;
  for (int round = 0; round < 6; ++round) {
    cases.push_back(
        {"random_" + std::to_string(round), random_exchange(random, 40, 10, round % 2 == 1)});
    cases.push_back({"twins_" + std::to_string(round),
                     with_twins(random_exchange(random, 24, 8, round % 2 == 1))});
  }
  cases.push_back({"multicast", multicast_set()});
  cases.push_back({"all_to_all", all_to_all(20, 27, 8)});
  // The patterns share one request shape, and the trace name holds the number of the kind because
  // the enum value is all this loop has to tell them apart.
  for (const PatternKind kind :
       {PatternKind::Broadcast, PatternKind::Gather, PatternKind::Random}) {
    const auto pattern = make_pattern(
        T1472, PatternRequest{.kind = kind, .first = 64, .last = 95, .words = 8, .transfers = 60});
    ASSERT_TRUE(pattern.has_value());
    cases.push_back({"pattern_" + std::to_string(static_cast<int>(kind)), *pattern});
  }
  cases.push_back({"all_gather_doubling", collective(CollectiveKind::AllGather,
                                                     CollectiveAlgorithm::RecursiveDoubling, 16)});
  cases.push_back(
      {"all_gather_ring", collective(CollectiveKind::AllGather, CollectiveAlgorithm::Ring, 12)});
  cases.push_back({"gather_binomial",
                   collective(CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, 32)});
  for (const SetCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto compiled = compile_exchange(T1472, row.transfers);
    ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
    // Each shuffle is compiled afresh and compared with the result for the unshuffled list, so the
    // shuffles are also tested against one another.
    for (int shuffle = 0; shuffle < 3; ++shuffle) {
      std::vector<std::size_t> order(row.transfers.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
      const std::vector<Transfer> shuffled = reordered(row.transfers, order);
      const auto again = compile_exchange(T1472, shuffled);
      ASSERT_TRUE(again.has_value()) << to_string(again.error());
      EXPECT_EQ(again->programs, compiled->programs);
      EXPECT_EQ(placed_contents(shuffled, *again), placed_contents(row.transfers, *compiled));
      ExchangeFigures figures = again->figures, want = compiled->figures;
      // Chain entries are positions in the shuffled list, and order[t] turns them back into
      // positions in the original. Identical transfers may still trade places, so only the chain
      // lengths are compared, and both chains are emptied before the remaining figures are
      // compared as a whole.
      for (std::uint32_t& t : figures.binding_chain) t = static_cast<std::uint32_t>(order[t]);
      EXPECT_EQ(figures.binding_chain.size(), want.binding_chain.size());
      figures.binding_chain.clear();
      want.binding_chain.clear();
      EXPECT_EQ(figures, want);
      // Listed in canonical order, both are the very same list.
      EXPECT_EQ(in_canonical_order(shuffled), in_canonical_order(row.transfers));
    }
  }
}

TEST(CompileExchangeTest, ErrorsNameTheFirstFaultyTransferOfTheCallersList) {
  std::vector<Transfer> transfers = ring_shift(10, 17, 4);
  // Two faults at once, the later one planted first: transfer 5 has no words and transfer 2 an
  // unaligned address. The lower index has to win.
  transfers[5].words = 0;
  transfers[2].receivers[0].address = 3;
  EXPECT_EQ(compile_exchange(T1472, transfers).error().transfer, 2U);
  // The list holds 8 transfers, so 99 names none. This fault at index 1 now comes before the one
  // at 2.
  transfers[1].after = {99};
  EXPECT_EQ(compile_exchange(T1472, transfers).error(),
            (CompileError{.transfer = 1, .kind = CompileErrorKind::AfterIndex, .after = 99}));
  // Ordering the list also needs valid `after` entries and must report the same error as compiling
  // does.
  EXPECT_EQ(canonical_transfer_order(transfers).error(),
            (CompileError{.transfer = 1, .kind = CompileErrorKind::AfterIndex, .after = 99}));
}

TEST(CompileExchangeTest, LowerBoundCountsHeadsAndTailsOfTilesAndChains) {
  // One tile receiving from five others: no receive is busy before the last select cycle (112),
  // then the five receives (1 + n + 57 on physical row 0) follow one another.
  std::vector<Transfer> gather;
  for (std::uint16_t sender = 1; sender <= 5; ++sender) {
    // Ten words fill 40 bytes, so the five buffers lie end to end from byte 40 on.
    gather.push_back(transfer(sender, 10, {to(0, 40U * sender)}));
  }
  const auto compiled_gather = compile_exchange(T1472, gather);
  ASSERT_TRUE(compiled_gather.has_value());
  // 112 + 5 * 68 = 452.
  EXPECT_EQ(compiled_gather->figures.lower_bound, 112 + 5U * (1 + 10 + 57));
  EXPECT_EQ(compiled_gather->figures.bottleneck_tile, 0);
  // The bound comes from the load of tile 0, so there is no chain of transfers to name.
  EXPECT_TRUE(compiled_gather->figures.binding_chain.empty());
  expect_sound(*compiled_gather, gather);

  // A chain of three dependent transfers between disjoint tiles: each starts when the one before
  // ends, so the chain's heads give the horizon exactly, and it names the chain.
  const std::vector<Transfer> chain = {transfer(0, 8, {to(1)}), transfer(2, 8, {to(3)}, {0}),
                                       transfer(4, 8, {to(5)}, {1})};
  const auto compiled_chain = compile_exchange(T1472, chain);
  ASSERT_TRUE(compiled_chain.has_value());
  EXPECT_EQ(compiled_chain->figures.lower_bound, compiled_chain->programs.horizon);
  EXPECT_TRUE(compiled_chain->figures.optimal);
  EXPECT_EQ(compiled_chain->figures.binding_chain, (std::vector<std::uint32_t>{0, 1, 2}));
  expect_sound(*compiled_chain, chain);

  // One transfer alone: the bound is its own span, which the compiler reaches.
  const std::vector<Transfer> single = {transfer(0, 1, {to(1)})};
  const auto compiled_single = compile_exchange(T1472, single);
  ASSERT_TRUE(compiled_single.has_value());
  EXPECT_EQ(compiled_single->figures.ratio, 1.0);
  EXPECT_TRUE(compiled_single->figures.optimal);
}

// Greedy placement against a plain model: each point-to-point transfer's sender is busy from its
// send (cycle 112 - time to mux) for its words (its row lasting at least 6 cycles), its receiver
// from the last cycle of the select (112) to the end of the data stage (113 + words + phase + 57);
// each transfer goes, in list order, to the earliest offset where neither overlaps.
std::vector<std::uint32_t> model_greedy_offsets(const std::vector<Transfer>& transfers) {
  std::map<std::uint16_t, std::vector<std::pair<std::int64_t, std::int64_t>>> busy;
  std::vector<std::uint32_t> offsets;
  for (const Transfer& item : transfers) {
    const std::uint16_t sender = *T1472.physical(item.sender);
    const std::uint16_t receiver = *T1472.physical(item.receivers[0].tile);
    const std::int64_t send = 112 - time_to_mux(sender, receiver);
    const std::int64_t receive_end = 113 + item.words + (receiver >> 6U) * 2 + 57;
    // Row 0 is the sender's busy interval and row 1 the receiver's, both relative to the
    // transfer's offset and in the same order as `tiles` below. The floor of 6 covers early, short
    // sends: one word sent on cycle 2 keeps the tile busy until 6, not 3.
    const std::pair<std::int64_t, std::int64_t> rows[] = {
        {send, std::max<std::int64_t>(send + item.words, 6)}, {112, receive_end}};
    const std::uint16_t tiles[] = {item.sender, item.receivers[0].tile};
    std::int64_t offset = 0;
    // Repeats until a full pass over both tiles moves nothing, because clearing a block on one
    // tile may cause an overlap on the other.
    for (bool moved = true; moved;) {
      moved = false;
      for (int row = 0; row < 2; ++row) {
        for (const auto& [start, end] : busy[tiles[row]]) {
          if (offset + rows[row].first < end && start < offset + rows[row].second) {
            // Moves to the first offset that clears this block. Every smaller one would still
            // overlap it, so no fit is skipped and the result is the earliest. Two 16-word
            // receives on one tile of physical row 0: the first holds [112, 186), so the second
            // gets offset 186 - 112 = 74.
            offset = end - rows[row].first;
            moved = true;
          }
        }
      }
    }
    // Booked only after the offset is final, so that a transfer does not collide with itself.
    for (int row = 0; row < 2; ++row) {
      busy[tiles[row]].emplace_back(offset + rows[row].first, offset + rows[row].second);
    }
    offsets.push_back(static_cast<std::uint32_t>(offset));
  }
  return offsets;
}

TEST(CompileExchangeTest, GreedyTakesTheEarliestFitOfEveryTransfer) {
  std::mt19937 random(4148);
  for (int round = 0; round < 20; ++round) {
    // Few tiles and many transfers, so each tile collects dozens of busy blocks and gaps.
    const auto tiles = static_cast<std::uint16_t>(2 + pick(random, 12));
    std::vector<Transfer> transfers;
    for (std::size_t index = 0; index < 150; ++index) {
      const auto sender = static_cast<std::uint16_t>(700 + pick(random, tiles));
      // Draws from one tile fewer and steps over the sender, so all other tiles are equally likely
      // and no retry is needed. With 4 tiles and sender 701, the draws 700, 701 and 702 become
      // 700, 702 and 703. At least 2 tiles are needed.
      auto receiver = static_cast<std::uint16_t>(700 + pick(random, tiles - 1U));
      if (receiver >= sender) ++receiver;
      transfers.push_back(transfer(sender, 1 + pick(random, 120), {to(receiver)}));
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const auto compiled = compile_exchange(T1472, transfers, GREEDY);
    ASSERT_TRUE(compiled.has_value());
    std::vector<std::uint32_t> offsets;
    for (const TransferPlacement& placement : compiled->placements) {
      offsets.push_back(placement.offset);
    }
    EXPECT_EQ(offsets, model_greedy_offsets(transfers));
  }
}

// Patterns where placing in list order leaves room

struct PatternCase {
  const char* name;
  std::vector<Transfer> transfers;
};

TEST(CompileExchangeTest, OptimizedIsShorterThanGreedyWhereGreedyLeavesRoom) {
  std::mt19937 random(7);
  const PatternCase cases[] = {
      {"all_to_all_16", all_to_all(0, 15, 16)},
      {"all_to_all_8_long", all_to_all(100, 107, 300)},
      {"ring_shift_whole_chip", ring_shift(0, 1471, 16)},
      {"transpose_whole_chip", transpose(0, 38, 16)},
      {"random_multicast", random_exchange(random, 200, 24, false)},
  };
  for (const PatternCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto optimized = compile_exchange(T1472, row.transfers);
    ASSERT_TRUE(optimized.has_value());
    expect_sound(*optimized, row.transfers);
    // Strictly shorter than greedy on the list as given and also on the canonical order. The
    // second line shows that the gain comes from more than reordering the list.
    EXPECT_LT(optimized->programs.horizon, horizon_of(row.transfers, GREEDY));
    EXPECT_LT(optimized->programs.horizon, canonical_greedy(row.transfers));
  }
}

TEST(CompileExchangeTest, WholeChipShiftAndTransposeAreProvenOptimal) {
  // In each of these lists a tile sends at most once and receives at most once, so the compiler is
  // expected to meet the lower bound and report that no shorter schedule exists.
  const PatternCase cases[] = {
      {"ring_shift_whole_chip", ring_shift(0, 1471, 16)},
      {"transpose_whole_chip", transpose(0, 38, 16)},
      {"ring_shift_long", ring_shift(200, 263, 300)},
  };
  for (const PatternCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto compiled = compile_exchange(T1472, row.transfers);
    ASSERT_TRUE(compiled.has_value());
    EXPECT_TRUE(compiled->figures.optimal);
    EXPECT_EQ(compiled->figures.lower_bound, compiled->programs.horizon);
    EXPECT_LE(compiled->programs.horizon, horizon_of(row.transfers, GREEDY));
    expect_sound(*compiled, row.transfers);
  }
}

TEST(CompileExchangeTest, ABudgetOfZeroStillTakesTheBetterStartingOrder) {
  const std::vector<Transfer> transfers = all_to_all(0, 15, 16);
  const std::uint32_t greedy = horizon_of(transfers, GREEDY);
  // Without improvement steps, what remains is the choice between starting orders, which for this
  // list must be no worse than greedy in list order.
  const std::uint32_t unimproved = horizon_of(transfers, {.improvement_budget = 0});
  const std::uint32_t improved = horizon_of(transfers, {});
  EXPECT_LE(unimproved, greedy);
  // Spending the default budget may not make the schedule longer than the one it started from.
  EXPECT_LE(improved, unimproved);
}

TEST(CompileExchangeTest, TheAutomaticBudgetGrowsWithTheList) {
  EXPECT_EQ(CompileOptions{}.improvement_budget, AUTOMATIC_IMPROVEMENT_BUDGET);
  EXPECT_EQ(DEFAULT_IMPROVEMENT_BUDGET, AUTOMATIC_IMPROVEMENT_BUDGET);
  const CompileOptions automatic{};
  // The first list length whose per-transfer budget exceeds the floor. One transfer fewer gives a
  // product of at most the floor, so the two table rows around it pin down the exact switch-over.
  const std::size_t past_floor = AUTOMATIC_BUDGET_FLOOR / AUTOMATIC_BUDGET_PER_TRANSFER + 1;
  // The count 2,165,312 is 1472 * 1471, every ordered pair of tiles. The last three rows give a
  // budget outright, and it must be used unchanged whatever the list length: 0 stays 0, and the
  // value just below the AUTOMATIC marker is an ordinary number.
  const struct {
    CompileOptions options;
    std::size_t transfers;
    std::uint64_t budget;
  } cases[] = {
      {automatic, 0, AUTOMATIC_BUDGET_FLOOR},
      {automatic, 240, AUTOMATIC_BUDGET_FLOOR},
      {automatic, past_floor - 1, AUTOMATIC_BUDGET_FLOOR},
      {automatic, past_floor, std::uint64_t{AUTOMATIC_BUDGET_PER_TRANSFER} * past_floor},
      // The whole die's all-to-all: a round of improvement.
      {automatic, 2'165'312, 2ULL * 2'165'312},
      {{.improvement_budget = 0}, 2'165'312, 0},
      {{.improvement_budget = 7}, 10, 7},
      {{.improvement_budget = AUTOMATIC_IMPROVEMENT_BUDGET - 1},
       10,
       AUTOMATIC_IMPROVEMENT_BUDGET - 1},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(improvement_budget_for(row.options, row.transfers), row.budget) << row.transfers;
  }
  // A small list gets the floor: the same as asking for the floor.
  const std::vector<Transfer> small = all_to_all(0, 15, 16);
  EXPECT_EQ(compile_exchange(T1472, small),
            compile_exchange(T1472, small, {.improvement_budget = AUTOMATIC_BUDGET_FLOOR}));
}

// Single transfers: placements and programs exactly

TEST(CompileExchangeTest, OnePointToPointTransferIsItsPlanAtOffsetZero) {
  const std::vector<Transfer> transfers = {transfer(0, 16, {to(5, 0x400)}, {}, 0x200)};
  const auto compiled = compile_exchange(T1472, transfers);
  ASSERT_TRUE(compiled.has_value());
  // Builds the expected result from the library's own plan: the plan's rows get their addresses
  // patched in, and the receiver's row is completed with the sender's physical tile.
  Plan plan = *T1472.point_to_point(0, 5, 16);
  ASSERT_EQ(patch_sender_address(plan.sender, 0x200), Result<void>{});
  ASSERT_EQ(patch_receiver_address(plan.receiver, 0x400), Result<void>{});
  const PlanRow receiver = *finalize_point_receiver(plan.receiver, *T1472.physical(0));
  // At offset 0 the select ends its last cycle on 112, so the send starts earlier by the travel
  // time to the receiver's mux.
  const auto send_start =
      static_cast<std::uint32_t>(112 - time_to_mux(*T1472.physical(0), *T1472.physical(5)));
  // The receive end is counted from the receiver's row without its first word.
  const std::uint32_t receive_end = *plan_event_cycles(std::span<const Word>(receiver).subspan(1));
  EXPECT_EQ(compiled->placements[0], (TransferPlacement{.offset = 0,
                                                        .send_start = send_start,
                                                        .send_end = send_start + 16,
                                                        .receiver_ends = {receive_end}}));
  EXPECT_EQ(compiled->programs.horizon, receive_end);
  // Built by hand: each row on its own builder, both finished at the receiver's end.
  PlanProgramBuilder sender_builder;
  PlanProgramBuilder receiver_builder;
  ASSERT_EQ(sender_builder.append_scheduled_row(plan.sender), Result<void>{});
  ASSERT_EQ(receiver_builder.append_scheduled_row(receiver), Result<void>{});
  // `finish` is called on an rvalue and uses the builder up. It pads the program to the given
  // cycle, so sender and receiver end together.
  std::vector<Word> sender_words = *std::move(sender_builder).finish(receive_end);
  // The sender's trailing plain delay and the padding merge into one word.
  const Word padding = sender_words[sender_words.size() - 2];
  const Word trailing = sender_words[sender_words.size() - 3];
  if (is_plain_delay(trailing) && is_plain_delay(padding)) {
    // Removes both delays but keeps the return, then puts the merged delay in front of it. `delay`
    // takes one less than the cycles it lasts, so delays of 10 and 20 cycles become delay(29).
    sender_words.erase(sender_words.end() - 3, sender_words.end() - 1);
    sender_words.insert(sender_words.end() - 1,
                        delay(instruction_advance(trailing) + instruction_advance(padding) - 1));
  }
  ASSERT_EQ(compiled->programs.programs.size(), 2U);
  // Programs are ordered by logical tile, so the sender on tile 0 comes first and the receiver on
  // tile 5 second.
  EXPECT_EQ(compiled->programs.programs[0],
            (TileProgram{.physical = *T1472.physical(0), .logical = 0, .words = sender_words}));
  EXPECT_EQ(compiled->programs.programs[1].words, *std::move(receiver_builder).finish(receive_end));
}

TEST(CompileExchangeTest, AnEmptyListCompilesToNoPrograms) {
  const auto compiled = compile_exchange(T1472, std::vector<Transfer>{});
  ASSERT_TRUE(compiled.has_value());
  // Nothing to place: horizon 0 meets the bound 0.
  ExchangeFigures figures;
  figures.optimal = true;
  // The horizon is a present 0, not an empty optional, and all figures except `optimal` keep their
  // default values.
  EXPECT_EQ(*compiled,
            (CompiledExchange{
                .programs = {.horizon = 0, .programs = {}}, .placements = {}, .figures = figures}));
}

TEST(CompileExchangeTest, GreedyPlacesInListOrderAndWaitsForLaterListedPredecessors) {
  // Transfer 0 must follow transfer 1, listed after it.
  const std::vector<Transfer> transfers = {transfer(2, 4, {to(3)}, {1}), transfer(0, 4, {to(1)})};
  const auto compiled = compile_exchange(T1472, transfers, GREEDY);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->placements[1].offset, 0U);
  // Equality, not just a lower limit: greedy has to start the dependent transfer on the first
  // cycle its predecessor allows.
  EXPECT_EQ(compiled->placements[0].send_start,
            std::max(compiled->placements[1].receiver_ends[0], compiled->placements[1].send_end));
  expect_sound(*compiled, transfers);
}

// Errors

struct ErrorCase {
  const char* name;
  std::vector<Transfer> transfers;
  CompileError want;
};

// Wraps an error of the underlying library with the index of the transfer it concerns; `after`
// keeps its default.
CompileError library(std::size_t index, ExchangeError error) {
  return CompileError{.transfer = index, .kind = CompileErrorKind::Library, .error = error};
}
CompileError after_error(std::size_t index, CompileErrorKind kind, std::uint32_t entry) {
  return CompileError{.transfer = index, .kind = kind, .error = {}, .after = entry};
}

// Here `after` does not hold a list entry but tells which buffer is meant: SOURCE_BUFFER, or the
// index of the receiver. `error` carries the buffer's start address.
CompileError buffer_error(std::size_t index, std::uint32_t buffer, std::uint32_t address) {
  return CompileError{.transfer = index,
                      .kind = CompileErrorKind::BufferPastMemory,
                      .error = ExchangeError::address(address),
                      .after = buffer};
}

TEST(CompileExchangeTest, ErrorsNameTheTransferAndCarryTheLibraryError) {
  const Transfer good = transfer(0, 8, {to(1)});
  // Several rows sit right on a limit. 4148 words pass and 4149 do not. Four words at 0xFFFF0 end
  // exactly at 0x100000 and fit, while two words at 0xFFFFC would end at 0x100004. A lone receiver
  // equal to the sender gives duplicate_tile, but the same mistake among several receivers gives
  // receiver_set. Where a list has two faults, the lower transfer index is reported.
  const ErrorCase cases[] = {
      {"sender_outside", {good, transfer(1472, 8, {to(1)})}, library(1, ExchangeError::tile(1472))},
      {"receiver_outside", {transfer(0, 8, {to(1500)})}, library(0, ExchangeError::tile(1500))},
      {"no_words", {good, good, transfer(0, 0, {to(1)})}, library(2, ExchangeError::count(0))},
      {"too_many_words", {transfer(0, 4149, {to(1)})}, library(0, ExchangeError::count(4149))},
      {"largest_count_then_bad",
       {transfer(0, 4148, {to(1)}), transfer(0, 8, {to(0)})},
       library(1, ExchangeError::duplicate_tile())},
      {"repeated_receiver",
       {transfer(0, 8, {to(1), to(1)})},
       library(0, ExchangeError::receiver_set())},
      {"sender_receives_too",
       {transfer(0, 8, {to(1), to(0)})},
       library(0, ExchangeError::receiver_set())},
      {"no_receivers", {transfer(0, 8, {})}, library(0, ExchangeError::receiver_set())},
      {"multicast_receiver_outside",
       {transfer(0, 8, {to(1), to(1472)})},
       library(0, ExchangeError::receiver_set())},
      {"source_unaligned", {transfer(0, 8, {to(1)}, {}, 2)}, library(0, ExchangeError::address(2))},
      {"source_past_memory",
       {transfer(0, 8, {to(1)}, {}, 0x100000)},
       library(0, ExchangeError::address(0x100000))},
      {"receive_unaligned",
       {good, transfer(0, 8, {to(1, 6)})},
       library(1, ExchangeError::address(6))},
      {"multicast_receive_unaligned",
       {transfer(0, 8, {to(1, 4), to(2, 7)})},
       library(0, ExchangeError::address(7))},
      {"source_runs_past_memory",
       {good, transfer(0, 64, {to(1)}, {}, 0xFFFF0)},
       buffer_error(1, SOURCE_BUFFER, 0xFFFF0)},
      {"second_receive_runs_past_memory",
       {transfer(0, 2, {to(1, 0x40), to(2, 0xFFFFC)})},
       buffer_error(0, 1, 0xFFFFC)},
      {"buffer_ending_on_the_last_byte_is_fine_then_after_fails",
       {transfer(0, 4, {to(1, 0xFFFF0)}, {5}, 0xFFFF0)},
       after_error(0, CompileErrorKind::AfterIndex, 5)},
      {"after_past_end",
       {good, transfer(1, 8, {to(2)}, {0, 2})},
       after_error(1, CompileErrorKind::AfterIndex, 2)},
      {"earlier_transfer_fails_first",
       {transfer(1, 8, {to(2)}, {9}), transfer(0, 0, {to(1)})},
       after_error(0, CompileErrorKind::AfterIndex, 9)},
      {"after_itself",
       {good, transfer(1, 8, {to(2)}, {1})},
       after_error(1, CompileErrorKind::AfterCycle, 1)},
      {"two_wait_on_each_other",
       {transfer(0, 8, {to(1)}, {1}), transfer(1, 8, {to(2)}, {0})},
       after_error(0, CompileErrorKind::AfterCycle, 1)},
      // 3 waits on 1, 1 on 2, 2 on 3; 0 waits on the circle without being in it.
      {"circle_of_three",
       {transfer(0, 8, {to(1)}, {3}), transfer(1, 8, {to(2)}, {2}), transfer(2, 8, {to(3)}, {3}),
        transfer(3, 8, {to(4)}, {1})},
       after_error(1, CompileErrorKind::AfterCycle, 2)},
  };
  for (const ErrorCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Kept to show that a refused call leaves the caller's list as it was.
    const std::vector<Transfer> before = row.transfers;
    const auto compiled = compile_exchange(T1472, row.transfers);
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), row.want);
    // Input is judged the same way whichever scheduler is chosen.
    EXPECT_EQ(compile_exchange(T1472, row.transfers, GREEDY).error(), row.want);
    EXPECT_EQ(row.transfers, before);
    EXPECT_NE(describe(compiled.error()).find("transfer " + std::to_string(row.want.transfer)),
              std::string::npos)
        << describe(compiled.error());
  }
}

TEST(CompileExchangeTest, ErrorFormsForPeopleAndForDebugging) {
  struct FormCase {
    CompileError error;
    std::string debug;
    std::string sentence;
  };
  // The same address appears in two notations: the debug form prints 0xFFFF0 in decimal as
  // 1048560, and the sentence prints it in hex. The buffer field is spelled out as a path into the
  // list, not as a bare number.
  const FormCase cases[] = {
      {library(3, ExchangeError::tile(1472)),
       "CompileError { transfer: 3, kind: Library, error: Tile(1472) }",
       "transfer 3 cannot be compiled: " + describe(ExchangeError::tile(1472))},
      {after_error(2, CompileErrorKind::AfterIndex, 9),
       "CompileError { transfer: 2, kind: AfterIndex, after: 9 }",
       "transfer 2 lists 9 in after, but there is no transfer 9"},
      {after_error(0, CompileErrorKind::AfterCycle, 4),
       "CompileError { transfer: 0, kind: AfterCycle, after: 4 }",
       "transfer 0 lists 4 in after, which waits on it in turn: the after entries form a cycle"},
      {buffer_error(0, SOURCE_BUFFER, 0xFFFF0),
       "CompileError { transfer: 0, kind: BufferPastMemory, at: transfers[0].source_address, "
       "address: 1048560 }",
       "transfer 0: transfers[0].source_address 0xffff0: the buffer runs past the end of tile "
       "memory (0x100000); move it down or send fewer words"},
      {buffer_error(2, 1, 0xFFFFC),
       "CompileError { transfer: 2, kind: BufferPastMemory, at: transfers[2].receivers[1].address, "
       "address: 1048572 }",
       "transfer 2: transfers[2].receivers[1].address 0xffffc: the buffer runs past the end of "
       "tile memory (0x100000); move it down or send fewer words"},
  };
  for (const FormCase& row : cases) {
    EXPECT_EQ(to_string(row.error), row.debug);
    EXPECT_EQ(describe(row.error), row.sentence);
  }
}

TEST(CompileExchangeTest, AProgramBudgetRefusesTheLongestProgramNamingItsTile) {
  // Tile 0 receives from five tiles; every other tile sends once.
  std::vector<Transfer> gather;
  for (std::uint16_t sender = 1; sender <= 5; ++sender) {
    gather.push_back(transfer(sender, 10, {to(0, 40U * sender)}));
  }
  const auto unlimited = compile_exchange(T1472, gather);
  ASSERT_TRUE(unlimited.has_value());
  const std::size_t largest = unlimited->figures.largest_program_words;
  EXPECT_EQ(unlimited->figures.largest_program_tile, 0);
  // A limit equal to the longest program is still accepted, and setting it must not change the
  // schedule.
  EXPECT_EQ(compile_exchange(T1472, gather, {.max_program_words = largest}), unlimited);
  const auto refused = compile_exchange(T1472, gather, {.max_program_words = largest - 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CompileErrorKind::ProgramTooLong);
  // For this kind `after` holds the logical tile, and `error` holds the program's length as
  // `value` and the limit as `maximum`. The transfer named is 4, the last of the five that tile 0
  // receives.
  EXPECT_EQ(refused.error().after, 0U);
  EXPECT_EQ(refused.error().transfer, 4U);
  EXPECT_EQ(refused.error().error.value, largest);
  EXPECT_EQ(refused.error().error.maximum, largest - 1);
  EXPECT_NE(describe(refused.error()).find("tile 0, whose program has " + std::to_string(largest)),
            std::string::npos);
}

TEST(CompileExchangeTest, EveryErrorKindHasANameAndARowInTheErrorDocs) {
  // The document is read from disk at run time, so its path must be reachable where the test runs.
  std::ifstream file(LOOMWIRE_ERRORS_DOC);
  ASSERT_TRUE(file.good());
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named doc.
  const std::string doc((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t index = 0;
  for (const CompileErrorKindInfo& info : COMPILE_ERROR_KINDS) {
    // Requires the enum values to run from 0 without gaps, in the order of the table.
    EXPECT_EQ(static_cast<std::size_t>(info.kind), index++) << "the list is in enum order";
    EXPECT_EQ(kind_name(info.kind), info.name);
    EXPECT_FALSE(info.meaning.empty());
    const std::string row = "kind: " + std::string(info.name);
    // A plain text search: the document must contain the name behind "kind: " and the meaning word
    // for word, so rewording either side alone fails here.
    EXPECT_NE(doc.find(row), std::string::npos) << "docs/errors.md has no row for " << info.name;
    EXPECT_NE(doc.find(std::string(info.meaning)), std::string::npos)
        << "docs/errors.md does not say what " << info.name << " means";
  }
}

// Tiny sets, every order

// The shortest horizon of greedy placement over every order of the list: each is a valid
// schedule, so no lower bound may exceed it.
std::uint32_t best_of_every_order(const std::vector<Transfer>& transfers) {
  std::vector<std::size_t> order(transfers.size());
  // Starting from the sorted order makes next_permutation visit all n! orders before it returns
  // false. The cost grows just as fast: 5 transfers mean 120 compilations, so this is for tiny
  // lists only.
  std::iota(order.begin(), order.end(), 0);
  std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
  do {
    best = std::min(best, horizon_of(reordered(transfers, order), GREEDY));
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

TEST(CompileExchangeTest, TheBoundIsNeverAboveAnyOrdersScheduleOfTinySets) {
  std::mt19937 random(2026);
  for (int round = 0; round < 120; ++round) {
    const std::size_t count = 1 + pick(random, 5);
    const auto tiles = static_cast<std::uint16_t>(2 + pick(random, 4));
    const std::vector<Transfer> transfers = random_exchange(random, count, tiles, round % 2 == 1);
    SCOPED_TRACE("round " + std::to_string(round));
    const auto compiled = compile_exchange(T1472, transfers);
    ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
    const std::uint32_t best = best_of_every_order(transfers);
    EXPECT_LE(compiled->figures.lower_bound, best);
    EXPECT_LE(compiled->programs.horizon.value_or(0), canonical_greedy(transfers));
    // A claim of optimality means that no order, however chosen, may give greedy a shorter
    // schedule.
    if (compiled->figures.optimal) {
      EXPECT_LE(compiled->programs.horizon.value_or(0), best);
    }
  }
}

TEST(CompileExchangeTest, SmallPermutationsReachTheirExactOptimum) {
  std::mt19937 random(99);
  for (int round = 0; round < 30; ++round) {
    // Every tile of a few neighbours sends once and receives once.
    const std::size_t tiles = 2 + pick(random, 4);
    const auto base = static_cast<std::uint16_t>(pick(random, T1472_TILE_COUNT - 8));
    std::vector<std::uint16_t> target(tiles);
    std::iota(target.begin(), target.end(), 0);
    // Shuffles until no tile is its own target. With at least 2 tiles such an arrangement exists;
    // for 2 tiles it is {1, 0}.
    do std::shuffle(target.begin(), target.end(), random);
    while ([&] {
      for (std::size_t i = 0; i < tiles; ++i)
        if (target[i] == i) return true;
      return false;
    }());
    std::vector<Transfer> transfers;
    for (std::size_t i = 0; i < tiles; ++i) {
      transfers.push_back(transfer(static_cast<std::uint16_t>(base + i), 1 + pick(random, 40),
                                   {to(static_cast<std::uint16_t>(base + target[i]), 0x100)}));
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const auto compiled = compile_exchange(T1472, transfers);
    ASSERT_TRUE(compiled.has_value());
    // The bound along the permutation's chains is exact: the best order reaches it, and so does
    // the compiler.
    EXPECT_EQ(compiled->figures.lower_bound, best_of_every_order(transfers));
    EXPECT_EQ(compiled->programs.horizon.value_or(0), compiled->figures.lower_bound);
    EXPECT_TRUE(compiled->figures.optimal);
    expect_sound(*compiled, transfers);
  }
}

TEST(CompileExchangeTest, PermutationsOfManySizesReachTheirExactOptimum) {
  std::mt19937 random(301);
  for (int round = 0; round < 24; ++round) {
    // Tens to hundreds of tiles anywhere on the die, each sending once and receiving once, with
    // word counts from 1 to 300 (a few up to the largest transfer).
    const std::size_t tiles = 10 + pick(random, round < 12 ? 90 : 600);
    const auto base = static_cast<std::uint16_t>(pick(random, T1472_TILE_COUNT - tiles));
    std::vector<std::uint16_t> target(tiles);
    std::iota(target.begin(), target.end(), 0);
    std::shuffle(target.begin(), target.end(), random);
    std::vector<Transfer> transfers;
    for (std::size_t i = 0; i < tiles; ++i) {
      // Unlike the small test above, a tile drawn as its own target is left out, so some tiles may
      // only send, only receive or do neither.
      if (target[i] == i) continue;
      const std::uint32_t words =
          pick(random, 20) == 0 ? 1 + pick(random, 4148) : 1 + pick(random, 300);
      transfers.push_back(transfer(static_cast<std::uint16_t>(base + i), words,
                                   {to(static_cast<std::uint16_t>(base + target[i]), 0x100)}));
    }
    // Rounds 3, 7, 11 and so on throw the random permutation away and use a shift instead.
    if (round % 4 == 3) {
      // A shift by a small distance: chains rather than cycles of many lengths.
      transfers.clear();
      const std::size_t distance = 1 + pick(random, 4);
      for (std::size_t i = 0; i < tiles; ++i) {
        transfers.push_back(
            transfer(static_cast<std::uint16_t>(base + i), 1 + pick(random, 64),
                     {to(static_cast<std::uint16_t>(base + (i + distance) % tiles), 0x100)}));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(tiles) + " tiles");
    const auto compiled = compile_exchange(T1472, transfers);
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->programs.horizon.value_or(0), compiled->figures.lower_bound);
    EXPECT_TRUE(compiled->figures.optimal);
    EXPECT_LE(compiled->programs.horizon.value_or(0), horizon_of(transfers, GREEDY));
    expect_sound(*compiled, transfers);
  }
}

// The transfers of a collective over tiles 0..tiles-1, 16-word blocks, by `algorithm`.
std::vector<Transfer> collective(CollectiveKind kind, CollectiveAlgorithm algorithm,
                                 std::uint16_t tiles) {
  CollectiveRequest request{.kind = kind, .words = 16, .algorithm = algorithm};
  for (std::uint16_t tile = 0; tile < tiles; ++tile) request.tiles.push_back(tile);
  // Only the planned transfers are used and the callers compile them again, so no budget is spent
  // on improving the plan's own schedule.
  const auto planned = plan_collective(T1472, request, {.improvement_budget = 0});
  EXPECT_TRUE(planned.has_value());
  return planned ? planned->transfers : std::vector<Transfer>{};
}

// 200 multicasts among tiles 0..63, 2 to 5 receivers each, buffers one after another.
std::vector<Transfer> multicast_set() {
  // Its own generator with a fixed seed, so each call returns the same list whatever the caller
  // has drawn before.
  std::mt19937 random(64);
  std::vector<Transfer> out;
  // The next free receive address on each tile. A tile receives at most once per transfer, so at
  // most 200 blocks of 64 bytes follow 0x20000, well clear of the sources at 0x10000.
  std::vector<std::uint32_t> next(64, 0x20000);
  while (out.size() < 200) {
    Transfer item = transfer(static_cast<std::uint16_t>(pick(random, 64)), 16, {}, {}, 0x10000);
    const std::size_t receivers = 2 + pick(random, 4);
    while (item.receivers.size() < receivers) {
      const auto tile = static_cast<std::uint16_t>(pick(random, 64));
      const bool taken = tile == item.sender ||
                         std::any_of(item.receivers.begin(), item.receivers.end(),
                                     [tile](const TransferReceiver& r) { return r.tile == tile; });
      if (taken) continue;
      item.receivers.push_back(to(tile, next[tile]));
      next[tile] += 64;
    }
    out.push_back(std::move(item));
  }
  return out;
}

TEST(CompileExchangeTest, SetsWhereTheBoundShowsRoomCompileNoLongerThanTheirKnownHorizons) {
  // Each horizon is what the compiler reached when these rows were written: a schedule that
  // gets longer is a regression even when it stays sound and shorter than greedy.
  std::mt19937 random(7);
  struct QualityCase {
    const char* name;
    std::vector<Transfer> transfers;
    std::uint32_t horizon;
  };
  // The numbers belong to exactly these lists. A change to a builder, a seed or the draws before
  // random_exchange makes another list, and the recorded horizon no longer applies to it.
  const QualityCase cases[] = {
      {"all_to_all_16", all_to_all(0, 15, 16), 1887},
      {"all_to_all_8_long", all_to_all(100, 107, 300), 4985},
      {"random_multicast_24_tiles", random_exchange(random, 200, 24, false), 4708},
      // 2237 when the list order was the first candidate; the canonical order reaches 2257.
      {"multicast_64_tiles", multicast_set(), 2257},
      {"all_gather_doubling_64",
       collective(CollectiveKind::AllGather, CollectiveAlgorithm::RecursiveDoubling, 64), 3082},
      {"gather_binomial_256",
       collective(CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, 256), 5472},
  };
  for (const QualityCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto compiled = compile_exchange(T1472, row.transfers);
    ASSERT_TRUE(compiled.has_value());
    // An upper limit only: a shorter schedule passes, and the row can then be tightened.
    EXPECT_LE(compiled->programs.horizon.value_or(0), row.horizon);
    EXPECT_LE(compiled->programs.horizon.value_or(0), canonical_greedy(row.transfers));
    expect_sound(*compiled, row.transfers);
  }
}

TEST(CompileExchangeTest, TheBoundHoldsOnTinyMulticastAndAfterSets) {
  // Every transfer a multicast where the tiles allow, and every other one after an earlier one.
  std::mt19937 random(1906);
  for (int round = 0; round < 80; ++round) {
    const std::size_t count = 1 + pick(random, 5);
    const auto tiles = static_cast<std::uint16_t>(3 + pick(random, 3));
    std::vector<Transfer> transfers = random_exchange(random, count, tiles, false);
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      Transfer& item = transfers[t];
      // Tops the transfer up to two receivers from the tiles right after the sender. If tile 10
      // sends to 11, candidate 11 is taken and 12 is added. At the end of the die the loop stops,
      // so such a transfer may keep a single receiver.
      for (std::uint16_t tile = 0; item.receivers.size() < 2 && tile < T1472_TILE_COUNT; ++tile) {
        const auto candidate = static_cast<std::uint16_t>(item.sender + 1 + tile);
        if (candidate >= T1472_TILE_COUNT) break;
        if (std::none_of(item.receivers.begin(), item.receivers.end(),
                         [&](const TransferReceiver& r) { return r.tile == candidate; })) {
          item.receivers.push_back(to(candidate, 0x400));
        }
      }
      // In odd rounds the transfers at odd positions wait on a random earlier one; at t = 3 that
      // is 0, 1 or 2. Entries point only backwards in the list, so no circle can form.
      if (t > 0 && round % 2 == 1 && t % 2 == 1) {
        item.after.push_back(static_cast<std::uint32_t>(pick(random, t)));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const auto compiled = compile_exchange(T1472, transfers);
    ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
    expect_sound(*compiled, transfers);
    // The list has at most 5 transfers, which keeps trying every order affordable in each of the
    // 80 rounds.
    const std::uint32_t best = best_of_every_order(transfers);
    EXPECT_LE(compiled->figures.lower_bound, best);
    EXPECT_LE(compiled->programs.horizon.value_or(0), canonical_greedy(transfers));
    if (compiled->figures.optimal) {
      EXPECT_LE(compiled->programs.horizon.value_or(0), best);
    }
  }
}

}  // namespace
}  // namespace loomwire
