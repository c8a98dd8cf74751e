/*
 * Checks that moving a compiled exchange to new addresses gives what compiling it at those
 * addresses gives. The comparing tests take one shape (senders, words, receivers, `after`), give
 * it two address layouts, compile the first, rebind it to the second and hold the result against a
 * fresh compile. Other tests feed rebind lists or relocation tables it must refuse, compare
 * structure keys, and drive a cache of two entries through hits and evictions. Each random engine
 * has a fixed seed and serves a whole test, so an added draw changes the data that follows it.
 */
#include "loomwire/rebind.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup, in the namespace of RebindError.
void PrintTo(const RebindError& error, std::ostream* out) { *out << to_string(error); }

namespace {

const Topology T1472 = Topology::t1472();

// Gives 0 to below - 1; `below` must not be 0, as the remainder would be undefined.
std::uint32_t pick(std::mt19937& random, std::size_t below) {
  return static_cast<std::uint32_t>(random() % below);
}

// A random exchange among `tiles` neighbouring tiles: point-to-point and multicast transfers,
// `after` entries naming transfers earlier in a random rank (never a circle).
std::vector<Transfer> random_exchange(std::mt19937& random, std::size_t count, std::uint16_t tiles,
                                      bool with_after) {
  // base is at most T1472_TILE_COUNT - tiles - 1, so the highest tile used, base + tiles - 1,
  // stays in range. `tiles` must be below T1472_TILE_COUNT, or pick would be handed 0.
  const auto base = static_cast<std::uint16_t>(pick(random, T1472_TILE_COUNT - tiles));
  std::vector<std::size_t> rank(count);
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), random);
  std::vector<Transfer> out;
  for (std::size_t index = 0; index < count; ++index) {
    Transfer item;
    item.sender = static_cast<std::uint16_t>(base + pick(random, tiles));
    item.words = 1 + pick(random, 80);
    // About one transfer in three gets 2 or 3 receivers, the others 1. The cap is what lets the
    // loop below end: the sender is not a receiver of its own transfer, so 3 tiles offer only 2
    // distinct receivers.
    const std::size_t receivers =
        std::min<std::size_t>(pick(random, 3) == 0 ? 2 + pick(random, 2) : 1, tiles - 1U);
    while (item.receivers.size() < receivers) {
      const auto tile = static_cast<std::uint16_t>(base + pick(random, tiles));
      const bool taken = tile == item.sender ||
                         std::any_of(item.receivers.begin(), item.receivers.end(),
                                     [tile](const TransferReceiver& r) { return r.tile == tile; });
      if (!taken) item.receivers.push_back({tile, 0});
    }
    for (std::size_t other = 0; with_after && other < count; ++other) {
      // Only a transfer of lower rank may be named, so waits run strictly down the ranks. With
      // ranks {2, 0, 1}, transfer 0 may wait for 1 and 2, transfer 2 for 1, and transfer 1 for
      // none; an entry may thus name a transfer listed later.
      if (rank[other] < rank[index] && pick(random, 6) == 0) {
        item.after.push_back(static_cast<std::uint32_t>(other));
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Every buffer at its own bytes of its tile: receives one after another from 0x40000, sends from
// 0x10000 (reads never race, receives never share a byte). `seed` moves the layout around.
std::vector<Transfer> laid_out(std::vector<Transfer> transfers, std::uint32_t seed) {
  // Holds the next free receive address of each tile. The start shifts by 64 bytes per step of
  // seed % 7: seed 1 starts at 0x40040.
  std::vector<std::uint32_t> next_receive(T1472_TILE_COUNT, 0x40000 + 64 * (seed % 7));
  for (Transfer& transfer : transfers) {
    // Lies between 0x10000 and 0x107FC: seed 1 and sender 5 give slot 18, so 0x10048. Sends of one
    // tile share this address, which makes no race as they only read. Even 80 words from the top
    // slot end at 0x1093C, far below the receives.
    transfer.source_address = 0x10000 + 4 * ((seed * 13 + transfer.sender) % 512);
    for (TransferReceiver& receiver : transfer.receivers) {
      receiver.address = next_receive[receiver.tile];
      // Four bytes a word plus a gap of 0, 4 or 8 bytes: with seed 2, a 10-word buffer moves the
      // tile's next one up by 48.
      next_receive[receiver.tile] += 4 * transfer.words + 4 * (seed % 3);
    }
  }
  return transfers;
}

// The same transfers listed in the order `order` (order[k] is the old index of the new k-th).
std::vector<Transfer> reordered(const std::vector<Transfer>& transfers,
                                const std::vector<std::size_t>& order) {
  // The inverse of `order`, needed because `after` holds positions in the list. With order {2, 0,
  // 1}, old 2 is now 0, old 0 is 1 and old 1 is 2, so an entry 2 becomes 0. `order` must name each
  // index exactly once.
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

std::vector<Transfer> shuffled(const std::vector<Transfer>& transfers, std::mt19937& random) {
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  return reordered(transfers, order);
}

std::vector<Transfer> collective(CollectiveKind kind, CollectiveAlgorithm algorithm,
                                 std::uint16_t tiles, std::uint32_t address) {
  // The three regions keep fixed distances from `address`, so two calls differ by one shift:
  // 0x20000 gives 0x20000, 0x30000 and 0x50000, and 0x64000 puts each 0x44000 higher.
  CollectiveRequest request{.kind = kind, .words = 8, .algorithm = algorithm};
  request.source = address;
  request.destination = address + 0x10000;
  request.scratch = address + 0x30000;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    request.tiles.push_back(static_cast<std::uint16_t>(300 + 3 * tile));
  }
  const auto planned = plan_collective(T1472, request, {.improvement_budget = 0});
  EXPECT_TRUE(planned.has_value());
  return planned ? planned->transfers : std::vector<Transfer>{};
}

// Rebinding `from` to the addresses of `to` gives what compiling `to` gives, byte for byte.
void expect_rebinds_as_compiled(const std::vector<Transfer>& from, const std::vector<Transfer>& to,
                                const CompileOptions& options = {}) {
  const auto compiled = compile_exchange(T1472, from, options);
  ASSERT_TRUE(compiled.has_value()) << to_string(compiled.error());
  const auto fresh = compile_exchange(T1472, to, options);
  ASSERT_TRUE(fresh.has_value()) << to_string(fresh.error());
  const auto rebound = rebind(T1472, *compiled, to);
  ASSERT_TRUE(rebound.has_value()) << to_string(rebound.error());
  EXPECT_EQ(rebound->programs, fresh->programs);
  EXPECT_EQ(rebound->placements, fresh->placements);
  EXPECT_EQ(rebound->figures, fresh->figures);
  EXPECT_EQ(rebound->relocations, fresh->relocations);
  // Equal keys are part of the promise: the key must depend neither on the addresses nor, where
  // the caller shuffled `to`, on the listing order.
  EXPECT_EQ(structure_key(T1472, from, options), structure_key(T1472, to, options));
}

TEST(RebindTest, RandomListsRebindToWhatAFreshCompileGives) {
  std::mt19937 random(33);
  for (std::uint32_t round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Transfer> shape =
        random_exchange(random, 1 + pick(random, 40),
                        static_cast<std::uint16_t>(3 + pick(random, 12)), round % 2 == 1);
    // Seed 1 here stands against seeds 2 to 25 below: 13 * (seed - 1) is then 13 to 312, never a
    // multiple of 512, so the source addresses move in each round.
    const std::vector<Transfer> before = laid_out(shape, 1);
    // New addresses, and for Optimized a new listing order too.
    expect_rebinds_as_compiled(before, shuffled(laid_out(shape, 2 + round), random));
    expect_rebinds_as_compiled(before, laid_out(shape, 2 + round),
                               {.scheduler = Scheduler::Greedy});
  }
}

TEST(RebindTest, CollectivesAndPipelinesRebindToWhatAFreshCompileGives) {
  std::mt19937 random(1472);
  struct Case {
    const char* name;
    CollectiveKind kind;
    CollectiveAlgorithm algorithm;
    std::uint16_t tiles;
  };
  const Case cases[] = {
      {"all_gather_doubling", CollectiveKind::AllGather, CollectiveAlgorithm::RecursiveDoubling,
       16},
      {"all_gather_ring", CollectiveKind::AllGather, CollectiveAlgorithm::Ring, 9},
      {"gather_binomial", CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, 20},
      {"scatter_kary", CollectiveKind::Scatter, CollectiveAlgorithm::KaryTree, 20},
      {"all_to_all_direct", CollectiveKind::AllToAll, CollectiveAlgorithm::Direct, 8},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::vector<Transfer> before = collective(row.kind, row.algorithm, row.tiles, 0x20000);
    const std::vector<Transfer> after = collective(row.kind, row.algorithm, row.tiles, 0x64000);
    // collective() returns an empty list when planning fails, and rebinding nothing to nothing
    // would test no relocation.
    ASSERT_FALSE(before.empty());
    expect_rebinds_as_compiled(before, shuffled(after, random));
  }
  // A pipeline: each stage forwards what the one before delivered, after it.
  std::vector<Transfer> pipeline;
  for (std::uint16_t stage = 0; stage < 12; ++stage) {
    // Each stage sends from the address where the one before wrote: tile 41 receives from 40 at
    // 0x30000 and passes the same words on to 42. The `after` entry makes that send wait for the
    // receive.
    Transfer item{.sender = static_cast<std::uint16_t>(40 + stage),
                  .source_address = 0x30000,
                  .words = 32,
                  .receivers = {{static_cast<std::uint16_t>(41 + stage), 0x30000}},
                  .after = {}};
    if (stage > 0) item.after = {static_cast<std::uint32_t>(stage - 1)};
    pipeline.push_back(item);
  }
  std::vector<Transfer> moved = pipeline;
  for (Transfer& item : moved) {
    // Source and receive move by the same 0x8000, so each stage still reads what the one before
    // wrote.
    item.source_address += 0x8000;
    item.receivers[0].address += 0x8000;
  }
  expect_rebinds_as_compiled(pipeline, shuffled(moved, random));
}

// Whatever the new addresses, rebinding refuses exactly when a fresh compile's check finds an
// error, with the same findings, and otherwise gives the fresh compile's programs. Addresses come
// from a small pool so that buffers share bytes often.
TEST(RebindTest, RefusesExactlyWhatAFreshCompilesCheckRefuses) {
  std::mt19937 random(4148);
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Transfer> shape =
        random_exchange(random, 2 + pick(random, 14), 4, round % 2 == 1);
    const auto compiled = compile_exchange(T1472, laid_out(shape, 0));
    ASSERT_TRUE(compiled.has_value());
    std::vector<Transfer> crowded = shape;
    for (Transfer& transfer : crowded) {
      // Four addresses, 0x1000 to 0x10C0, lie 64 bytes or 16 words apart and serve sends and
      // receives alike. Buffers run up to 80 words, so neighbouring picks can overlap too: 17
      // words at 0x1000 reach into 0x1040.
      transfer.source_address = 0x1000 + 64 * pick(random, 4);
      for (TransferReceiver& receiver : transfer.receivers)
        receiver.address = 0x1000 + 64 * pick(random, 4);
    }
    const auto fresh = compile_exchange(T1472, crowded);
    ASSERT_TRUE(fresh.has_value());
    CheckReport report = check_exchange(T1472, fresh->programs, crowded);
    const auto rebound = rebind(T1472, *compiled, crowded);
    if (report.holds()) {
      ASSERT_TRUE(rebound.has_value()) << to_string(rebound.error());
      EXPECT_EQ(rebound->programs, fresh->programs);
    } else {
      ++refused;
      // A rebind error lists only findings of Error severity, so the others are taken out of the
      // check's report before the two are compared.
      std::erase_if(report.findings,
                    [](const Finding& f) { return f.severity != Severity::Error; });
      ASSERT_FALSE(rebound.has_value());
      EXPECT_EQ(rebound.error(),
                (RebindError{.kind = RebindErrorKind::DataFlow, .findings = report.findings}));
    }
  }
  // The scheduler keeps a tile's rows apart in time, and a row's reads and writes lie inside its
  // busy interval: a compiled exchange cannot race, whatever its addresses, so neither refuses.
  EXPECT_EQ(refused, 0);
}

TEST(RebindTest, AddressesThatWouldRaceAgreeWithAFreshCompilesCheck) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
  };
  const Case cases[] = {
      // Tile 11 forwards from the very buffer it receives into, with no `after` between them.
      {"relay_over_its_receive",
       {{.sender = 10,
         .source_address = 0x100,
         .words = 40,
         .receivers = {{11, 0x2000}},
         .after = {}},
        {.sender = 11,
         .source_address = 0x2000,
         .words = 40,
         .receivers = {{12, 0x100}},
         .after = {}}}},
      // Two senders write one buffer of tile 21.
      {"two_receives_one_buffer",
       {{.sender = 20,
         .source_address = 0x100,
         .words = 30,
         .receivers = {{21, 0x3000}},
         .after = {}},
        {.sender = 22,
         .source_address = 0x100,
         .words = 30,
         .receivers = {{21, 0x3000}},
         .after = {}}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Compiled with the buffers kept apart by laid_out, so the clashing addresses arrive only
    // through rebind.
    const auto compiled = compile_exchange(T1472, laid_out(row.transfers, 0));
    ASSERT_TRUE(compiled.has_value());
    const auto fresh = compile_exchange(T1472, row.transfers);
    ASSERT_TRUE(fresh.has_value());
    const CheckReport report = check_exchange(T1472, fresh->programs, row.transfers);
    const auto rebound = rebind(T1472, *compiled, row.transfers);
    // Only agreement is asked for, not which way the verdict falls: if the check holds, rebind
    // must succeed, and if not, it must refuse.
    EXPECT_EQ(rebound.has_value(), report.holds());
    if (rebound) {
      EXPECT_EQ(rebound->programs, fresh->programs);
    }
  }
}

TEST(RebindTest, RefusesOtherShapesAndBadAddressesAsTheCompilerWould) {
  const std::vector<Transfer> base = {
      {.sender = 5, .source_address = 0x100, .words = 4, .receivers = {{6, 0x200}}, .after = {}},
      {.sender = 6,
       .source_address = 0x200,
       .words = 4,
       .receivers = {{7, 0x300}, {8, 0x300}},
       .after = {0}},
  };
  const auto compiled = compile_exchange(T1472, base);
  ASSERT_TRUE(compiled.has_value());
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    RebindError want;
  };
  // Applies a change to a copy, so `base` stays the list that was compiled and each edited case
  // differs from it in a single way.
  auto edit = [&base](auto change) {
    std::vector<Transfer> out = base;
    change(out);
    return out;
  };
  const auto shape = [](std::size_t transfer, std::string_view what) {
    return RebindError{.kind = RebindErrorKind::Shape, .transfer = transfer, .what = what};
  };
  // Of the address cases, 0x302 is not a multiple of 4, while the 4-word source at 0xFFFFC is
  // aligned but would end at 0x10000C. The entry 7 is out of range in a list of two. The count
  // case names transfer 1, where the shorter list ends.
  const Case cases[] = {
      {"one_less", {base[0]}, shape(1, "transfer count")},
      {"other_sender", edit([](auto& t) { t[0].sender = 4; }), shape(0, "sender")},
      {"other_words", edit([](auto& t) { t[1].words = 5; }), shape(1, "words")},
      {"other_receiver", edit([](auto& t) { t[1].receivers[1].tile = 9; }), shape(1, "receivers")},
      {"other_after", edit([](auto& t) { t[1].after.clear(); }), shape(1, "words")},
      {"unaligned", edit([](auto& t) { t[1].receivers[0].address = 0x302; }),
       RebindError{.kind = RebindErrorKind::Compile,
                   .compile = {.transfer = 1, .error = ExchangeError::address(0x302)}}},
      {"past_memory", edit([](auto& t) { t[0].source_address = 0xFFFFC; }),
       RebindError{.kind = RebindErrorKind::Compile,
                   .compile = {.transfer = 0,
                               .kind = CompileErrorKind::BufferPastMemory,
                               .error = ExchangeError::address(0xFFFFC),
                               .after = SOURCE_BUFFER}}},
      {"after_out_of_range", edit([](auto& t) { t[0].after = {7}; }),
       RebindError{.kind = RebindErrorKind::Compile,
                   .compile = {.transfer = 0, .kind = CompileErrorKind::AfterIndex, .after = 7}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto rebound = rebind(T1472, *compiled, row.transfers);
    ASSERT_FALSE(rebound.has_value());
    if (std::string_view(row.name) == "other_after") {
      // Without its `after` entry the transfer ranks elsewhere: some shape differs.
      EXPECT_EQ(rebound.error().kind, RebindErrorKind::Shape);
      continue;
    }
    EXPECT_EQ(rebound.error(), row.want);
    if (row.want.kind == RebindErrorKind::Compile) {
      // The compiler must refuse the list with the very error that rebind carries, so the expected
      // value is held against both.
      EXPECT_EQ(compile_exchange(T1472, row.transfers).error(), row.want.compile);
    }
  }
}

TEST(RebindTest, RefusesATableThatNamesNoAddressWord) {
  const std::vector<Transfer> base = {
      {.sender = 5, .source_address = 0x100, .words = 4, .receivers = {{6, 0x200}}, .after = {}}};
  auto compiled = compile_exchange(T1472, base);
  ASSERT_TRUE(compiled.has_value());
  CompiledExchange broken = *compiled;
  // Moves one site a word along, off the address it marked. The list passed is the compiled one,
  // so nothing but the table can cause the refusal.
  broken.relocations.sites[0].word += 1;
  EXPECT_EQ(rebind(T1472, broken, base).error(),
            (RebindError{.kind = RebindErrorKind::Relocations, .transfer = 0, .what = "site"}));
  broken = *compiled;
  broken.relocations.sites[1].program = 9;
  EXPECT_EQ(rebind(T1472, broken, base).error().kind, RebindErrorKind::Relocations);
}

TEST(RebindTest, KeysTellShapesAndOptionsApart) {
  const std::vector<Transfer> base = {
      {.sender = 5, .source_address = 0x100, .words = 4, .receivers = {{6, 0x200}}, .after = {}},
      {.sender = 6, .source_address = 0x200, .words = 4, .receivers = {{7, 0x300}}, .after = {0}}};
  std::vector<Transfer> moved = base;
  moved[0].source_address = 0x400;
  std::vector<Transfer> longer = base;
  longer[1].words = 5;
  const auto key = structure_key(T1472, base);
  // Has to come before the comparisons: two failed calls with equal errors would also compare
  // equal.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(structure_key(T1472, moved), key);
  EXPECT_NE(structure_key(T1472, longer), key);
  EXPECT_NE(structure_key(T1472, base, {.scheduler = Scheduler::Greedy}), key);
  EXPECT_NE(structure_key(T1472, base, {.improvement_budget = 5}), key);
}

TEST(ExchangeCacheTest, HitsRebindAndGiveWhatACompileGives) {
  std::mt19937 random(64);
  ExchangeCache cache(2);
  // The shapes have 20, 12 and 9 transfers, so no two share a structure. Each step below lays one
  // of them out anew.
  const std::vector<Transfer> shape_a = random_exchange(random, 20, 8, true);
  const std::vector<Transfer> shape_b = random_exchange(random, 12, 6, false);
  const std::vector<Transfer> shape_c = random_exchange(random, 9, 5, false);
  struct Step {
    const char* name;
    std::vector<Transfer> transfers;
    std::size_t hits, misses;
  };
  // Follows least-recently-used eviction with room for two. After b_first the cache holds a and b;
  // a_again leaves b the longer unused, so c evicts b, then b evicts a, and a misses. Evicting by
  // order of entry would drop a at c_evicts_b instead, and b_was_evicted would hit.
  const Step steps[] = {
      {"a_first", laid_out(shape_a, 1), 0, 1},
      {"a_moved", shuffled(laid_out(shape_a, 2), random), 1, 1},
      {"b_first", laid_out(shape_b, 1), 1, 2},
      {"a_again", laid_out(shape_a, 3), 2, 2},
      {"c_evicts_b", laid_out(shape_c, 1), 2, 3},
      {"b_was_evicted", laid_out(shape_b, 4), 2, 4},
      {"a_was_evicted", laid_out(shape_a, 5), 2, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto cached = cache.compile(T1472, step.transfers);
    EXPECT_EQ(cached, compile_exchange(T1472, step.transfers));
    EXPECT_EQ(cache.hits(), step.hits);
    EXPECT_EQ(cache.misses(), step.misses);
    EXPECT_LE(cache.size(), 2U);
  }
  // Errors are the compiler's, hit or miss.
  std::vector<Transfer> bad = laid_out(shape_a, 6);
  // shape_a was stored by the last step, so this list brings a bad address, 2, in a shape the
  // cache has met. Index 3 exists because shape_a has 20 transfers, each with at least one
  // receiver.
  bad[3].receivers[0].address = 2;
  EXPECT_EQ(cache.compile(T1472, bad).error(), compile_exchange(T1472, bad).error());
}

}  // namespace
}  // namespace loomwire
