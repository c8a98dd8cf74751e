/*
 * Checks the T1472 tile table, route timing, count limits and the largest schedule offset against
 * written-out values and against rules that hold over whole ranges. Listed rows pin exact results,
 * while loops over the 1472 tiles, the 16-bit values or the pairs of tiles catch a slip between
 * those rows. The range test for routes takes its identifiers from the table that the first tests
 * check. Where a later step would be undefined after a failure, such as reading an empty result,
 * an ASSERT macro ends the test first.
 */
#include "loomwire/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/printers.hpp"

namespace loomwire {
namespace {

TEST(TopologyTest, T1472TableIsAPermutationOfItsTiles) {
  const Topology topology = Topology::t1472();
  ASSERT_EQ(topology.tile_count(), 1472U);
  // One bit per physical tile. 1472 results that stay below 1472 and do not repeat must fill it,
  // which is what makes the table a permutation.
  std::bitset<1472> seen;
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    SCOPED_TRACE(logical);
    const Result<std::uint16_t> physical = topology.physical(logical);
    ASSERT_TRUE(physical.has_value());
    EXPECT_EQ(*physical, t1472_logical_to_physical(logical));
    EXPECT_EQ(topology.logical_to_physical()[logical], *physical);
    // Must come before the bitset is indexed: operator[] with 1472 or more is undefined, so a bad
    // entry ends the test here.
    ASSERT_LT(*physical, 1472);
    EXPECT_FALSE(seen[*physical]) << "physical tile " << *physical << " appears twice";
    seen[*physical] = true;
  }
  EXPECT_TRUE(seen.all());
}

// The rows around 46 show the mirroring: 46 opens block 1 at row 22, giving 22 * 64 + 1 = 1409,
// while 90 is 22 pairs later in the same block, at row 0, giving 1.
TEST(TopologyTest, MapsListedLogicalTiles) {
  const struct {
    std::uint16_t logical, physical;
  } rows[] = {
      {0, 0},     {1, 2},     {2, 64},    {3, 66},    {32, 1024}, {44, 1408}, {45, 1410},
      {46, 1409}, {47, 1411}, {90, 1},    {91, 3},    {92, 4},    {93, 6},    {100, 260},
      {274, 9},   {736, 32},  {1286, 53}, {1470, 61}, {1471, 63},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logical);
    EXPECT_EQ(t1472_logical_to_physical(row.logical), row.physical);
  }
}

// Row, column and lane split every 16-bit identifier without overlap or gap, and on the T1472
// they are the row of the logical tile's pair (mirrored in odd blocks), its block and its lane.
TEST(TopologyTest, PhysicalFieldsSplitTheIdentifier) {
  // The counter is wider than the identifier, because a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (unsigned value = 0; value <= 0xFFFF; ++value) {
    const auto physical = static_cast<std::uint16_t>(value);
    // For example, 1411 is row 22, column 1 and lane 1: 22 * 64 + 1 + 1 * 2.
    ASSERT_EQ(physical_row(physical) * 64 + physical_column(physical) + physical_lane(physical) * 2,
              value);
    ASSERT_LE(physical_lane(physical), 1);
    // Bit 1 belongs to the lane alone, so the column may not hold it; the sum by itself would not
    // show which field carried it.
    ASSERT_EQ(physical_column(physical) & 2, 0);
  }
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    SCOPED_TRACE(logical);
    const std::uint16_t physical = t1472_logical_to_physical(logical);
    const unsigned block = logical / 46U;
    const unsigned pair_row = logical / 2U % 23U;
    EXPECT_EQ(physical_lane(physical), logical % 2U);
    // Two neighbouring blocks share a group of four columns: block 27 gives 27 / 2 * 4 + 1 = 53,
    // the column of logical tile 1286.
    EXPECT_EQ(physical_column(physical), block / 2 * 4 + block % 2);
    EXPECT_EQ(physical_row(physical), block % 2 == 0 ? pair_row : 22 - pair_row);
  }
}

TEST(TopologyTest, PhysicalRejectsTilesOutsideTheTopology) {
  const Topology topology = Topology::t1472();
  // Both sides of the limit are tried, then the largest 16-bit value; the error must carry the
  // logical tile that was asked for.
  EXPECT_EQ(topology.physical(1471), Result<std::uint16_t>(63));
  EXPECT_EQ(topology.physical(1472), std::unexpected(ExchangeError::tile(1472)));
  EXPECT_EQ(topology.physical(65535), std::unexpected(ExchangeError::tile(65535)));
}

// Swapping the ends need not negate the displacement: 0 to 2 gives 2, and 2 to 0 gives 1. Nor does
// the displacement fix the time: 0 to 64 and 1024 to 0 both have displacement 1, but times of -31
// and 3.
TEST(RouteTimingTest, MatchesListedPairs) {
  const struct {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  } rows[] = {
      {0, 53, 13, 1, -23},    {32, 260, -41, 2, 49}, {53, 63, -10, 2, -14}, {1024, 0, 1, 1, 3},
      {9, 53, -5, 2, -25},    {0, 1, 5, 1, -25},     {0, 2, 2, 1, -28},     {2, 0, 1, 1, -29},
      {0, 64, 1, 1, -31},     {260, 32, 41, 1, 1},   {0, 1437, 47, 1, -62}, {1437, 0, -47, 2, 96},
      {1440, 0, -47, 2, 112}, {1, 1412, 1, 1, -78},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.source) + " -> " + std::to_string(row.destination));
    EXPECT_EQ(route_displacement(row.source, row.destination), row.displacement);
    EXPECT_EQ(direction(row.source, row.destination), row.direction);
    EXPECT_EQ(time_to_mux(row.source, row.destination), row.mux);
  }
}

// Over every ordered pair of distinct T1472 tiles: the displacement lies in -47..47 and is never
// a multiple of 6 (so never 0), the direction follows its sign, the time to mux lies in -78..112,
// and both directions are taken equally often. The extremes are reached.
TEST(RouteTimingTest, HoldsItsRangesOverAllPairsOfTiles) {
  const Topology topology = Topology::t1472();
  const auto table = topology.logical_to_physical();
  // Starting the extremes at 0 works because the expected bounds lie on both sides of it.
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  std::uint64_t positive = 0, negative = 0, bad = 0;
  for (const std::uint16_t source : table) {
    for (const std::uint16_t destination : table) {
      if (source == destination) continue;
      const std::int32_t displacement = route_displacement(source, destination);
      const std::uint32_t route = direction(source, destination);
      const std::int32_t mux = time_to_mux(source, destination);
      // The remainder test also catches a displacement of 0, so the sign test after it sees
      // nonzero values only.
      if (displacement % 6 == 0 || route != (displacement > 0 ? 1U : 2U)) {
        // Failures are printed for the first five bad pairs; the rest are still counted for the
        // check after the loops.
        if (++bad <= 5) ADD_FAILURE() << source << " -> " << destination;
      }
      (route == 1 ? positive : negative) += 1;
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
    }
  }
  EXPECT_EQ(bad, 0U);
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(positive + negative, 1472ULL * 1471ULL);
}

// The route functions read bits 0..10 of each identifier only, so any 32-bit identifier is
// accepted and times like the tile in those bits.
TEST(RouteTimingTest, ReadsOnlyTheTileFieldsOfAnyIdentifier) {
  // These values have bits 0 to 10 clear, so combining them with a tile leaves the tile's own bits
  // as they were.
  const std::uint32_t high[] = {0x800, 0xFFFFF800, 0x80000000, 0x12345000};
  const std::uint32_t tiles[] = {0, 1, 53, 63, 1437, 1440, 2047};
  for (const std::uint32_t source : tiles) {
    for (const std::uint32_t destination : tiles) {
      for (const std::uint32_t bits : high) {
        SCOPED_TRACE(hex(source | bits) + " -> " + hex(destination | bits));
        // The extra bits go on the source here, on the destination for the time to mux and on both
        // for the direction.
        EXPECT_EQ(route_displacement(source | bits, destination),
                  route_displacement(source, destination));
        EXPECT_EQ(time_to_mux(source, destination | bits), time_to_mux(source, destination));
        EXPECT_EQ(direction(source | bits, destination | bits), direction(source, destination));
      }
    }
  }
}

TEST(ValidateCountTest, AcceptsOneToLargestCount) {
  const struct {
    std::uint32_t count;
    // An empty initializer is success; a refusal must carry the rejected count.
    Result<void> want;
  } rows[] = {
      {1, {}},
      {4148, {}},
      {0, std::unexpected(ExchangeError::count(0))},
      {4149, std::unexpected(ExchangeError::count(4149))},
      {0xFFFFFFFF, std::unexpected(ExchangeError::count(0xFFFFFFFF))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(validate_count(row.count), row.want);
  }
}

TEST(LargestScheduleOffsetTest, IsTheLastOffsetThePlannerAccepts) {
  const Topology topology = Topology::t1472();
  struct Row {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
  };
  const Row rows[] = {
      {0, {1}, 3}, {0, {274, 1286}, 4148}, {1471, {0, 5, 736}, 1}, {736, {735}, 64}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sender);
    const std::optional<std::uint32_t> largest =
        largest_schedule_offset(topology, row.sender, row.receivers, row.count);
    ASSERT_TRUE(largest.has_value());
    // Accepting this offset and refusing the next one together prove that it is the boundary.
    EXPECT_TRUE(topology.multicast(row.sender, row.receivers, row.count, *largest).has_value());
    EXPECT_FALSE(topology.multicast(row.sender, row.receivers, row.count, *largest + 1));
  }
  EXPECT_EQ(largest_schedule_offset(topology, 0, std::vector<std::uint16_t>{1}, 3), 4067U);
  // A sender that is its own receiver has no offset to offer, so the result is empty rather than
  // 0.
  EXPECT_EQ(largest_schedule_offset(topology, 0, std::vector<std::uint16_t>{0}, 3), std::nullopt);
}

}  // namespace
}  // namespace loomwire
