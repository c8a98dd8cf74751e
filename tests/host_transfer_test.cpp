/*
 * Checks the header builders and the transfer planners of loomwire/host_transfer.hpp against
 * listed words and against rules recomputed here. Tables pin exact header words, size classes and
 * refusals, and a sweep then decodes the fields of built headers back into tile, offset and count.
 * The planner tests compare chunk lists with listed plans, then drive the generic planner with a
 * builder that accepts everything, so that splitting can be judged apart from header limits. The
 * closing property test joins the two: a direction's plan must exist exactly when its own builder
 * accepts the chunks of that generic split. Refusals are compared with one shared error value.
 */
#include "loomwire/host_transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/printers.hpp"

namespace loomwire {

// Stays outside the unnamed namespace below: GoogleTest finds PrintTo by argument-dependent lookup
// in the chunk's own namespace, and that lookup does not follow into an unnamed namespace. Without
// it a failed comparison would not show addresses in hex.
void PrintTo(const HostTransferChunk& chunk, std::ostream* out) {
  *out << "{tile " << hex(chunk.tile_address) << ", host " << hex(chunk.host_offset) << ", "
       << chunk.bytes << " bytes, " << hex(chunk.header.word0) << "/" << hex(chunk.header.word1)
       << "}";
}

namespace {

// Must be defined before FAILS, which copies it during the initialization of this file's globals;
// they are initialized in order of definition.
const ExchangeError HOST_PACKET = ExchangeError::host_packet();
// An unexpected value converts to a Result of any value type, so this one constant stands for
// refusal in tables of headers, size classes, words and plans.
const std::unexpected<ExchangeError> FAILS{HOST_PACKET};

// Header builders - debug form and listed words

TEST(HostPacketHeaderTest, DebugFormIsDecimal) {
  const HostPacketHeader header{0xEC000209, 0x11};
  // Both words print in decimal although the tables here use hex: 0xEC000209 is 3959423497 and
  // 0x11 is 17. The stream operator below must give the same form for a zeroed header.
  EXPECT_EQ(to_string(header), "HostPacketHeader { word0: 3959423497, word1: 17 }");
  std::ostringstream out;
  out << HostPacketHeader{};
  EXPECT_EQ(out.str(), "HostPacketHeader { word0: 0, word1: 0 }");
}

// Both sides are Results, so accepted and refused calls share one table and one comparison. The
// builder calls run while the table is built, before any row name is on the trace.
struct HeaderCase {
  const char* name;
  Result<HostPacketHeader> got, want;
};

// Word 1 holds the offset in class units from bit 4 up and the count in the low four bits: offset
// 64 and 64 bytes in 64-byte units give 1 << 4 | 1 = 0x11. Offset 4 and 4 bytes in 4-byte units
// give 0x11 too, so only bit 29 of word 0 tells the classes apart (0xA0000000 against 0x80000000).
TEST(HostPacketHeaderTest, BuildsListedHeaders) {
  // Tile addresses become 32-byte slots of the window from 0x50000 up to 0x54000: 0x50120 is slot
  // 0x120 / 32 = 9, seen as 0x209 in word 0, and the last slot, 0x53FE0, gives 0x3FF. A count of
  // 1024 is 16 units, which four bits cannot hold, so it is stored as 0 and full_long ends in
  // 0x100.
  const HeaderCase rows[] = {
      {"to_host_long", tile_to_host_packet(0, 64, 64), HostPacketHeader{0xA0000000, 0x00000011}},
      {"to_tile_long", host_to_tile_packet(0, 0x50120, 64, 64), HostPacketHeader{0xEC000209, 0x11}},
      {"zero_byte_read", zero_byte_read_packet(2, 0x50180), HostPacketHeader{0xCC01020C, 0}},
      {"odd_tile", tile_to_host_packet(1409, 64, 64), HostPacketHeader{0xA2C08000, 0x80000011}},
      {"smallest_short", tile_to_host_packet(0, 4, 4), HostPacketHeader{0x80000000, 0x11}},
      {"full_long", tile_to_host_packet(0, 0x400, 1024), HostPacketHeader{0xA0000000, 0x100}},
      {"largest_short", tile_to_host_packet(0, 0, 60), HostPacketHeader{0x80000000, 0xF}},
      {"last_window_slot", host_to_tile_packet(0, 0x53FE0, 0, 4), HostPacketHeader{0xCC0003FF, 1}},
      {"highest_short_offset", tile_to_host_packet(0, 0x1FFFFFFC, 4),
       HostPacketHeader{0x80000000, 0x7FFFFFF1}},
      {"highest_long_offset", tile_to_host_packet(1, 0xFFFFFFC0, 64),
       HostPacketHeader{0xA0008000, 0xBFFFFFF1}},
      {"largest_tile", zero_byte_read_packet(4095, 0x50000),
       HostPacketHeader{0xCFFF8200, 0x80000000}},
      // Refused: offset, count, class, address field, tile and tile window.
      {"offset_unaligned", tile_to_host_packet(0, 2, 4), FAILS},
      {"no_bytes", tile_to_host_packet(0, 0, 0), FAILS},
      {"past_long", tile_to_host_packet(0, 0, 1028), FAILS},
      {"between_classes", tile_to_host_packet(0, 0, 62), FAILS},
      {"long_offset_unaligned", tile_to_host_packet(0, 32, 64), FAILS},
      {"short_offset_too_high", tile_to_host_packet(0, 0x20000000, 4), FAILS},
      {"tile_past_4095", tile_to_host_packet(4096, 0, 4), FAILS},
      {"to_tile_tile_past_4095", host_to_tile_packet(4096, 0x50000, 0, 4), FAILS},
      {"tile_address_unaligned", host_to_tile_packet(0, 0x50124, 64, 64), FAILS},
      {"tile_address_past_window", host_to_tile_packet(0, 0x54000, 64, 64), FAILS},
      {"tile_address_before_window", host_to_tile_packet(0, 0x4FFE0, 64, 64), FAILS},
      {"to_tile_bad_size", host_to_tile_packet(0, 0x50000, 0, 62), FAILS},
      {"read_tile_address_unaligned", zero_byte_read_packet(0, 0x50184), FAILS},
      {"read_tile_address_past_window", zero_byte_read_packet(0, 0x54000), FAILS},
      {"read_tile_past_4095", zero_byte_read_packet(4096, 0x50000), FAILS},
  };
  for (const HeaderCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// The class follows from count and offset together: 4 to 60 bytes in steps of 4 are Short, 64 to
// 1024 in steps of 64 are Long. A 64-byte count at offset 32 is refused, not turned into Short,
// because Short ends at 60.
TEST(HostPacketHeaderTest, SizeClassesAndAddressLength) {
  using enum HostPacketSize;
  const struct {
    const char* name;
    Result<HostPacketSize> got, want;
  } sizes[] = {
      {"short_4", host_packet_size(0, 4), Short},
      {"short_60", host_packet_size(4, 60), Short},
      {"long_64", host_packet_size(0, 64), Long},
      {"long_1024", host_packet_size(64, 1024), Long},
      {"short_at_odd_offset_is_refused", host_packet_size(2, 4), FAILS},
      {"long_at_short_offset_is_refused", host_packet_size(32, 64), FAILS},
      {"61", host_packet_size(0, 61), FAILS},
      {"96_is_no_multiple_of_64", host_packet_size(0, 96), FAILS},
      {"1088", host_packet_size(0, 1088), FAILS},
  };
  for (const auto& row : sizes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
  // Here the caller names the class, so the function has to check that count and offset belong to
  // it. Offset 8 with 12 bytes as Short is 2 << 4 | 3 = 0x23. Offset 0x20000000 as Short would be
  // 0x8000000 units, whose top bit would land on bit 31, where the tile's low bit goes. A class
  // value outside the enumerators is refused as well.
  const struct {
    const char* name;
    Result<std::uint32_t> got, want;
  } values[] = {
      {"short", host_address_length(8, 12, Short), 0x23},
      {"long", host_address_length(0x80, 128, Long), 0x22},
      {"full_long_stores_length_0", host_address_length(0x400, 1024, Long), 0x100},
      {"highest_short", host_address_length(0x1FFFFFFC, 60, Short), 0x7FFFFFFF},
      {"short_past_31_bits", host_address_length(0x20000000, 4, Short), FAILS},
      {"highest_long", host_address_length(0xFFFFFFC0, 64, Long), 0x3FFFFFF1},
      // Counts and offsets outside the named class would name other host memory.
      {"long_count_as_short", host_address_length(0, 64, Short), FAILS},
      {"short_count_as_long", host_address_length(0, 32, Long), FAILS},
      {"long_at_unaligned_offset", host_address_length(32, 64, Long), FAILS},
      {"short_at_unaligned_offset", host_address_length(2, 4, Short), FAILS},
      {"no_bytes", host_address_length(0, 0, Short), FAILS},
      {"no_class", host_address_length(0, 4, static_cast<HostPacketSize>(2)), FAILS},
  };
  for (const auto& row : values) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// A tile number is split over both words: its upper bits start at bit 16 of word 0, its lowest bit
// sits at bit 15 of word 0 and again at bit 31 of word 1. For 1409 that is 704 << 16 | 1 << 15 =
// 0x02C08000, with 0x80000000 in word 1; the even tile 4094 leaves word 1 at 0.
TEST(HostPacketHeaderTest, TileTermsAndMux) {
  EXPECT_EQ(host_route_word0(1409), 0x02C08000U);
  EXPECT_EQ(host_route_word1(1409), 0x80000000U);
  EXPECT_EQ(host_route_word0(4095), 0x07FF8000U);
  EXPECT_EQ(host_route_word1(4094), 0U);
  EXPECT_EQ(validate_host_tile(4095), Result<void>{});
  EXPECT_EQ(validate_host_tile(4096), Result<void>{FAILS});
  // The mapping is not one to one: tiles 0 and 2 share 0x600. Tiles past 4095 are refused up to
  // the largest value the 16-bit parameter can carry.
  const struct {
    std::uint16_t tile;
    Result<std::uint32_t> want;
  } rows[] = {{116, 0x634}, {582, 0x604},  {1173, 0x615}, {0, 0x600},
              {2, 0x600},   {4095, 0x63D}, {4096, FAILS}, {0xFFFF, FAILS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tile);
    EXPECT_EQ(host_mux_for_tile(row.tile), row.want);
  }
}

// Every accepted count and offset can be read back from the header's fields, and the header is
// accepted exactly when the count and offset fit a class.
TEST(HostPacketHeaderTest, FieldsReadBackAcrossSizesAndOffsets) {
  // The offsets sit on the edges of the classes: 4 and 32 allow Short only, 0x1FFFFFC0 is the last
  // multiple of 64 that Short can reach, 0x20000000 is the first offset only Long accepts, and
  // 0xFFFFFFC0 is the last one Long can use.
  const std::uint32_t offsets[] = {0, 4, 32, 64, 0x1000, 0x1FFFFFC0, 0x20000000, 0xFFFFFFC0};
  const std::uint16_t tiles[] = {0, 1, 1409, 4095};
  int accepted = 0;
  for (const std::uint16_t tile : tiles) {
    for (const std::uint32_t offset : offsets) {
      // Runs through the unaligned counts too and goes past 1024, so gaps such as 61 to 63 and the
      // upper edge are covered.
      for (std::uint32_t bytes = 0; bytes <= 1100; ++bytes) {
        const bool is_short =
            bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && offset % 4 == 0 && offset < 0x20000000;
        // Cannot hold together with is_short, as the byte ranges 4 to 60 and 64 to 1024 do not
        // meet; the shift chosen below is therefore unambiguous.
        const bool is_long = bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && offset % 64 == 0;
        const Result<HostPacketHeader> header = tile_to_host_packet(tile, offset, bytes);
        // An assertion, so a broken rule ends the test at its first case instead of repeating the
        // message for thousands of counts.
        ASSERT_EQ(header.has_value(), is_short || is_long) << tile << " " << offset << " " << bytes;
        if (!header) continue;
        ++accepted;
        const unsigned shift = is_long ? 6 : 2;
        const std::uint32_t length = header->word1 & 0xF;
        // A stored length of 0 reads as 16 units, which only 1024 bytes reach (1024 >> 6); the
        // largest Short count is 60 >> 2 = 15.
        EXPECT_EQ(length == 0 ? 16U : length, bytes >> shift);
        // Widened to 64 bits before the shift: a 27-bit field moved up by 6 can need 33 bits, and
        // in 32 bits a wrong top bit would drop out and the comparison could still hold.
        EXPECT_EQ(std::uint64_t{(header->word1 >> 4) & 0x7FFFFFF} << shift, offset);
        EXPECT_EQ(header->word1 >> 31, tile & 1U);
        EXPECT_EQ((header->word0 >> 29) & 1U, is_long ? 1U : 0U);
        // Joins the eleven upper bits and the single low bit back together, as 704 << 1 | 1 =
        // 1409. The shifts to the right bind tighter than the masks.
        EXPECT_EQ((header->word0 >> 16 & 0x7FF) << 1 | (header->word0 >> 15 & 1), tile);
      }
    }
  }
  // Guards against a sweep that accepts nothing and so compares nothing. By the rules above each
  // tile has 186 accepted pairs, 744 over the four tiles.
  EXPECT_GT(accepted, 500);
}

// Planning - listed plans

std::vector<std::uint32_t> repeat(std::size_t times, std::uint32_t bytes,
                                  std::vector<std::uint32_t> tail = {}) {
  // The equal chunks come first and the irregular end follows: repeat(15, 256, {192, 64}) is 17
  // sizes, the shape of a plan cut at a page end.
  std::vector<std::uint32_t> sizes(times, bytes);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

std::vector<std::uint32_t> sizes_of(const std::vector<HostTransferChunk>& chunks) {
  std::vector<std::uint32_t> sizes;
  for (const HostTransferChunk& chunk : chunks) sizes.push_back(chunk.bytes);
  return sizes;
}

// The sizes cover the whole plan, while the chunks list pins addresses and header words only at
// chosen positions, mostly the first, the last and those beside a page cut.
struct PlanCase {
  const char* name;
  Result<std::vector<HostTransferChunk>> got;
  std::vector<std::uint32_t> sizes;
  // Chunks checked word for word, by index.
  std::vector<std::pair<std::size_t, HostTransferChunk>> chunks;
};

// A chunk ends at the 4096-byte host page at the latest. From offset 64, fifteen chunks of 256
// reach 0xF40, 192 bytes fill the page and 64 follow at 0x1000. Where no Long chunk fits, Short
// chunks of 32 are taken until at most 60 bytes remain before the page end or the transfer's end,
// and these go in one: 2200 bytes at offset 4 are 67 x 32 + 56. An offset of 32 needs one such
// chunk to reach a multiple of 64.
TEST(PlanHostTransferTest, ListedPlans) {
  const PlanCase rows[] = {
      {"to_host_unaligned_offset",
       plan_tile_to_host(2, 0x60004, 4, 2200),
       repeat(67, 32, {56}),
       {{0, {0x60004, 4, 32, {0x80010000, 0x18}}},
        {1, {0x60024, 36, 32, {0x80010000, 0x98}}},
        {67, {0x60864, 0x864, 56, {0x80010000, 0x219E}}}}},
      {"to_host_page_cut",
       plan_tile_to_host(0, 0x60000, 64, 4096),
       repeat(15, 256, {192, 64}),
       {{0, {0x60000, 0x40, 256, {0xA0000000, 0x14}}},
        {14, {0x60E00, 0xE40, 256, {0xA0000000, 0x394}}},
        {15, {0x60F00, 0xF40, 192, {0xA0000000, 0x3D3}}},
        {16, {0x60FC0, 0x1000, 64, {0xA0000000, 0x401}}}}},
      {"to_host_2048", plan_tile_to_host(2, 0x52000, 64, 2048), repeat(8, 256), {}},
      {"to_host_aligns_after_one_chunk",
       plan_tile_to_host(0, 0x60000, 32, 320),
       {32, 256, 32},
       {{0, {0x60000, 32, 32, {0x80000000, 0x88}}},
        {1, {0x60020, 64, 256, {0xA0000000, 0x14}}},
        {2, {0x60120, 0x140, 32, {0x80000000, 0x508}}}}},
      {"to_host_short_run_to_page_end",
       plan_tile_to_host(0, 0x60000, 4, 4096),
       repeat(126, 32, {60, 4}),
       {{126, {0x60FC0, 0xFC4, 60, {0x80000000, 0x3F1F}}},
        {127, {0x60FFC, 0x1000, 4, {0x80000000, 0x4001}}}}},
      {"to_tile_short",
       plan_host_to_tile(1409, 0x50000, 4, 100),
       {32, 32, 36},
       {{0, {0x50000, 4, 32, {0xCEC08200, 0x80000018}}},
        {1, {0x50020, 36, 32, {0xCEC08201, 0x80000098}}},
        {2, {0x50040, 68, 36, {0xCEC08202, 0x80000119}}}}},
      {"to_tile_full_longs",
       plan_host_to_tile(0, 0x50000, 0, 4096),
       repeat(4, 1024),
       {{0, {0x50000, 0, 1024, {0xEC000200, 0x000}}},
        {1, {0x50400, 0x400, 1024, {0xEC000220, 0x100}}},
        {2, {0x50800, 0x800, 1024, {0xEC000240, 0x200}}},
        {3, {0x50C00, 0xC00, 1024, {0xEC000260, 0x300}}}}},
      {"to_tile_page_cut",
       plan_host_to_tile(63, 0x50000, 64, 4096),
       {1024, 1024, 1024, 960, 64},
       {{0, {0x50000, 0x40, 1024, {0xEC1F8200, 0x80000010}}},
        {1, {0x50400, 0x440, 1024, {0xEC1F8220, 0x80000110}}},
        {2, {0x50800, 0x840, 1024, {0xEC1F8240, 0x80000210}}},
        {3, {0x50C00, 0xC40, 960, {0xEC1F8260, 0x8000031F}}},
        {4, {0x50FC0, 0x1000, 64, {0xEC1F827E, 0x80000401}}}}},
      {"to_tile_page_splits_64",
       plan_host_to_tile(0, 0x50000, 0xFE0, 64),
       {32, 32},
       {{0, {0x50000, 0xFE0, 32, {0xCC000200, 0x3F88}}},
        {1, {0x50020, 0x1000, 32, {0xCC000201, 0x4008}}}}},
  };
  for (const PlanCase& row : rows) {
    SCOPED_TRACE(row.name);
    // Must stop the test on a refused plan, because the lines below dereference the Result, which
    // is undefined when it holds an error.
    ASSERT_TRUE(row.got.has_value()) << to_string(row.got.error());
    EXPECT_EQ(sizes_of(*row.got), row.sizes);
    for (const auto& [index, chunk] : row.chunks) {
      // Stops before the unchecked subscript below if a plan is shorter than the listed index.
      ASSERT_LT(index, row.got->size());
      EXPECT_EQ((*row.got)[index], chunk) << "chunk " << index;
    }
  }
}

// Some refusals come from a later chunk only. 2048 bytes at 0x53C00 fill the window with the first
// 1024, and the second chunk would start at 0x54000. From host offset 4, 4096 bytes split into 126
// x 32, 60 and 4, so the last chunk would start at tile address 0x50FFC, off the 32-byte grid.
TEST(PlanHostTransferTest, RefusedPlans) {
  const struct {
    const char* name;
    Result<std::vector<HostTransferChunk>> got;
  } rows[] = {
      {"to_tile_address_unaligned", plan_host_to_tile(0, 0x50004, 0, 4)},
      {"to_tile_no_bytes", plan_host_to_tile(0, 0x50000, 0, 0)},
      {"to_tile_6_bytes", plan_host_to_tile(0, 0x50000, 0, 6)},
      {"to_tile_offset_2", plan_host_to_tile(0, 0x50000, 2, 4)},
      {"to_tile_bad_tile", plan_host_to_tile(4096, 0x50000, 0, 4)},
      {"to_tile_past_window", plan_host_to_tile(0, 0x53C00, 0, 2048)},
      {"to_tile_short_breaks_grid", plan_host_to_tile(0, 0x50000, 4, 4096)},
      {"to_host_no_bytes", plan_tile_to_host(0, 0x60000, 0, 0)},
      {"to_host_6_bytes", plan_tile_to_host(0, 0x60000, 0, 6)},
      {"to_host_offset_2", plan_tile_to_host(0, 0x60000, 2, 4)},
      {"to_host_address_unaligned", plan_tile_to_host(0, 0x60002, 0, 4)},
      {"to_host_bad_tile", plan_tile_to_host(4096, 0x60000, 0, 4)},
      // The addresses after the last chunk would pass 0xFFFFFFFF.
      {"tile_address_overflow", plan_tile_to_host(0, 0xFFFFFFC0, 0, 128)},
      {"host_offset_overflow", plan_tile_to_host(0, 0, 0xFFFFFFC0, 64)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, FAILS);
  }
}

// Planning - the generic planner

// A header builder that accepts every chunk, as a caller's own builder may.
Result<HostPacketHeader> any_header(std::uint32_t tile, std::uint32_t host, std::uint32_t bytes) {
  // Mixes all three arguments into the words, so a header made for another tile address, offset or
  // count normally differs. It never refuses, which leaves the planner's own rules as the only
  // source of errors.
  return HostPacketHeader{tile ^ bytes, host};
}

TEST(PlanHostTransferTest, GenericPlannerStopsInsteadOfLooping) {
  // A Long chunk is due but long_max_bytes leaves it empty.
  EXPECT_EQ(plan_host_transfer(0, 0, 128, 32, any_header), FAILS);
  // The offset is a multiple of 64 and 64 bytes remain, so a Long chunk is due, yet the maximum
  // allows none. A chunk of 0 bytes would leave the remaining count unchanged for ever, hence the
  // error.
  EXPECT_EQ(plan_host_transfer(0, 0x40, 64, 0, any_header), FAILS);
  // No Long chunk is ever due, so a small maximum does not matter.
  const auto short_only = plan_host_transfer(0, 4, 40, 0, any_header);
  ASSERT_TRUE(short_only.has_value());
  EXPECT_EQ(sizes_of(*short_only), std::vector<std::uint32_t>{40});
  // A maximum above a page still stops at every page end.
  const auto pages = plan_host_transfer(0, 0, 8192 + 8, 0xFFFFFFFF, any_header);
  ASSERT_TRUE(pages.has_value());
  // 8200 bytes are two full pages and 8 more. Chunks of 4096 exceed what a real header takes; they
  // appear only because this builder accepts them.
  EXPECT_EQ(sizes_of(*pages), (std::vector<std::uint32_t>{4096, 4096, 8}));
  // The last advance of the host offset wraps.
  EXPECT_EQ(plan_host_transfer(0, 0xFFFFFFFC, 4, 1024, any_header), FAILS);
}

TEST(PlanHostTransferTest, BuilderErrorPassesThroughUnchanged) {
  // Made by another factory than HOST_PACKET, so a planner that replaced the builder's error with
  // its own would be noticed.
  const ExchangeError refused = ExchangeError::schedule("refused by the caller's builder");
  int calls = 0;
  const auto refuse_third = [&](std::uint32_t tile, std::uint32_t host,
                                std::uint32_t bytes) -> Result<HostPacketHeader> {
    if (++calls == 3) return std::unexpected(refused);
    return any_header(tile, host, bytes);
  };
  EXPECT_EQ(plan_host_transfer(0, 4, 4096, 1024, refuse_third),
            Result<std::vector<HostTransferChunk>>{std::unexpected(refused)});
  // The planner calls the builder once per chunk, in order, and stops at the first refusal: a
  // trial pass before the real one, or calls after the error, would raise this count.
  EXPECT_EQ(calls, 3);
}

// Planning - properties over many transfers

struct Start {
  // Both members are 32 bits wide, so swapped values in a braced list compile silently; the tile
  // address comes first.
  std::uint32_t tile_address, host_offset;
};

// The first broken invariant of a planned list, or "" when it has none: chunks contiguous on both
// sides from the start, summing to the length, never past a host page, each of a size its class
// accepts and no longer than long_max, Long wherever a Long chunk fits, the last 60 bytes before
// a page end or the end in one chunk, headers as the builder's.
template <class Header>
std::string plan_fault(const std::vector<HostTransferChunk>& chunks, Start start,
                       std::uint32_t bytes, std::uint32_t long_max, Header header) {
  std::uint32_t tile = start.tile_address;
  std::uint32_t host = start.host_offset;
  std::uint32_t left = bytes;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const HostTransferChunk& chunk = chunks[i];
    const auto at = [i] { return "chunk " + std::to_string(i) + ": "; };
    // The bytes one chunk may cover at most: at host offset 0xFC4 the page has 60 left, whatever
    // the transfer still needs. Once nothing is left this is 0, so a surplus chunk fails one of
    // the size checks below.
    const std::uint32_t available = std::min(left, HOST_PAGE_BYTES - host % HOST_PAGE_BYTES);
    if (chunk.tile_address != tile || chunk.host_offset != host) return at() + "not contiguous";
    if (chunk.bytes > available) return at() + "past the page or the length";
    if (!host_packet_size(chunk.host_offset, chunk.bytes) || chunk.bytes > long_max) {
      return at() + "size outside its class";
    }
    if (host % HOST_LONG_ALIGN == 0 && available >= HOST_LONG_MIN_BYTES &&
        chunk.bytes < HOST_LONG_MIN_BYTES) {
      return at() + "short where a Long chunk fits";
    }
    if (available <= HOST_SHORT_MAX_BYTES && chunk.bytes != available) {
      return at() + "split what one Short chunk holds";
    }
    // The chunk's header is wrapped in a Result so that a refusal by the builder counts as a
    // difference too.
    if (Result<HostPacketHeader>{chunk.header} != header(chunk)) return at() + "header differs";
    tile += chunk.bytes;
    host += chunk.bytes;
    // Cannot wrap below zero, since a chunk larger than the available bytes, and so larger than
    // what is left, has already returned.
    left -= chunk.bytes;
  }
  return left == 0 ? "" : "chunks do not sum to the length";
}

// Plans every length 4..16384 in steps of 4 from each start. The plan must exist exactly when
// every header of the split (made with a builder that accepts everything) is accepted, fail with
// HostPacket otherwise, and be that split, allocated once. Returns the number of plans made.
template <class Plan, class Header>
int check_plans(const char* direction, const std::vector<Start>& starts, std::uint32_t long_max,
                Plan plan, Header header) {
  int planned = 0;
  for (const Start& start : starts) {
    for (std::uint32_t bytes = 4; bytes <= 16384; bytes += 4) {
      const auto got = plan(start.tile_address, start.host_offset, bytes);
      // The reference split uses the same maximum but a builder that cannot refuse; none of the
      // starts lets an address wrap, so a missing split is itself a failure.
      const auto split =
          plan_host_transfer(start.tile_address, start.host_offset, bytes, long_max, any_header);
      const auto trace = [&] {
        return std::string(direction) + " tile " + hex(start.tile_address) + " host " +
               hex(start.host_offset) + " bytes " + std::to_string(bytes);
      };
      if (!split) {
        ADD_FAILURE() << trace() << ": no split";
        return planned;
      }
      const bool all_accepted = std::all_of(split->begin(), split->end(), [&](const auto& chunk) {
        return header(chunk).has_value();
      });
      // Catches both directions, a plan that should have been refused and a refusal without cause,
      // as well as a refusal with any other error than HOST_PACKET.
      if (got.has_value() != all_accepted || (!got && got.error() != HOST_PACKET)) {
        // Returns at the first failure, otherwise one broken rule could be reported for thousands
        // of lengths. The caller then also sees too low a count.
        ADD_FAILURE() << trace() << ": plan " << ::testing::PrintToString(got);
        return planned;
      }
      if (!got) continue;
      ++planned;
      std::string fault = plan_fault(*got, start, bytes, long_max, header);
      if (got->size() != split->size()) fault = "not the split";
      // Equal capacity and size show that the chunk list was reserved at its exact length; growth
      // by repeated insertion usually leaves spare capacity.
      if (got->capacity() != got->size()) fault = "more than one allocation";
      if (!fault.empty()) {
        ADD_FAILURE() << trace() << ": " << fault;
        return planned;
      }
    }
  }
  return planned;
}

TEST(PlanHostTransferTest, ChunksCoverTransfersInBothDirections) {
  // An odd tile, so its low bit has to appear in both header words of each chunk.
  const std::uint16_t tile = 1409;
  // Host offsets aligned to 64, to 32 only, to 4 only, and near a page end; tile addresses in
  // the window for the host-to-tile direction, anywhere for the other.
  const std::vector<Start> to_tile_starts = {
      {0x50000, 0}, {0x50020, 4}, {0x51000, 64}, {0x50000, 0xFC0}, {0x50040, 0x12345670}};
  const std::vector<Start> to_host_starts = {
      {0, 0}, {0x60004, 4}, {0x50000, 32}, {0x6000C, 0xFC4}, {0xFFFF0000, 0x1FFF0000}};
  // Many lengths are meant to be refused here. From 0x51000 only 12288 bytes of window remain, and
  // from host offset 4 a transfer past the page end leaves the 32-byte tile grid, so the refusal
  // branch of check_plans is exercised as well.
  const int to_tile = check_plans(
      "to_tile", to_tile_starts, HOST_TO_TILE_MAX_BYTES,
      [&](std::uint32_t t, std::uint32_t h, std::uint32_t b) {
        return plan_host_to_tile(tile, t, h, b);
      },
      [&](const HostTransferChunk& c) {
        return host_to_tile_packet(tile, c.tile_address, c.host_offset, c.bytes);
      });
  EXPECT_GT(to_tile, 2000);  // the windowed direction still plans many transfers
  const int to_host = check_plans(
      "to_host", to_host_starts, TILE_TO_HOST_MAX_BYTES,
      [&](std::uint32_t t, std::uint32_t h, std::uint32_t b) {
        return plan_tile_to_host(tile, t, h, b);
      },
      [&](const HostTransferChunk& c) {
        return tile_to_host_packet(tile, c.host_offset, c.bytes);
      });
  // Lengths 4 to 16384 in steps of 4 are 4096 per start. The highest start ends at 0x1FFF4000,
  // still below the Short limit of 0x20000000, so no header of these splits is refused.
  EXPECT_EQ(to_host, 5 * 4096);  // every tile-to-host transfer here plans
}

}  // namespace
}  // namespace loomwire
