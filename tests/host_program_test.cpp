/*
 * Checks the instruction and packet words that the host-exchange assemblers and wrappers produce,
 * using literal word lists, structural checks and a small replay of sends. Tables of named cases
 * pin exact programs and show which error wins when several inputs are bad, while sweeps compare
 * programs with their transfer plans over many sizes. The end-to-end tests plan and assemble a
 * transfer, store its packet words in a simulated tile memory, wrap the program in a frame, then
 * replay its sends and compare the stream with the plan. Wrapping needs a program that ends in the
 * return instruction, which the frame replaces with its own ending.
 */
#include "loomwire/host_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/printers.hpp"

namespace loomwire {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into unnamed
// namespaces. It therefore has to stay outside the unnamed namespace below, or failure messages
// would lose this output.
void PrintTo(const TileToHostProgram& program, std::ostream* out) {
  const auto words = [out](const std::vector<Word>& list) {
    *out << "[";
    // The separator goes before each word except the first, so an empty list prints as [] and no
    // comma trails.
    for (std::size_t i = 0; i < list.size(); ++i) *out << (i == 0 ? "" : ", ") << hex(list[i]);
    *out << "]";
  };
  *out << "{instructions ";
  words(program.instructions);
  *out << ", packet_words ";
  words(program.packet_words);
  *out << "}";
}

namespace {

using Words = std::vector<Word>;

// The expected errors are held as std::unexpected rather than as a Result, so one constant
// converts to a Result of words, of a program or of a hierarchy. Comparing with it checks which
// error came back, not just that the call failed.
const std::unexpected<ExchangeError> HOST_PACKET{ExchangeError::host_packet()};
const std::unexpected<ExchangeError> SEND_OPERAND{
    ExchangeError::schedule(schedule_message::SEND_INSTRUCTION_OPERAND)};
const std::unexpected<ExchangeError> TARGET_RETURN{
    ExchangeError::schedule(schedule_message::HOST_TARGET_OPERATION_RETURN)};
const std::unexpected<ExchangeError> LOCAL_RETURN{
    ExchangeError::schedule(schedule_message::LOCAL_HOST_OPERATION_RETURN)};
const std::unexpected<ExchangeError> LOCAL_PREFIX{
    ExchangeError::schedule(schedule_message::LOCAL_HOST_OPERATION_PREFIX)};

// A wrapped operation ends with these four words whatever its tile, sync or body: the three that
// append_local_host_completion adds, then the return instruction.
const Words EPILOGUE = {0x41800007, 0x19800640, 0x438080A0, 0x43A00000};

// Framing

struct WrapCase {
  const char* name;
  // The calls run while the table is being built, before the first comparison, so the trace name
  // labels a stored result and not a call in progress.
  Result<Words> got, want;
};

TEST(HostFramingTest, WrapsListedOperations) {
  // One send of two words at 0x50120, then the return. It wraps as a request operation, but is too
  // short for the combined form, which needs two leading words before the return to place its own
  // send after.
  const Words xreq_op = {0x782A0243, 0x43A00000};
  const Words to_host_op = {0x19800001, 0x438080A6, 0x782A02C3, 0x79EA0243,
                            0x40A00001, 0x782A02D3, 0x41800000, 0x43A00000};
  const Words to_tile_op = {0x19800010, 0x438080A6, 0x782A02D3, 0x41800000, 0x43A00000};
  const Words return_only = {0x43A00000};
  // Ends in a sync word instead of the return, so the wrappers must refuse it rather than cut off
  // a word that matters.
  const Words ends_in_sync = {0x19800001, 0x438080A6, 0x782A02C3, 0x41800000};
  // The combined frame keeps the operation's first two words, inserts a send of the request, then
  // continues with the rest. For address 0x50160 the word address is 0x14058; shifted left by
  // three and added to 0x78200003 it gives 0x782A02C3. The five-word operation loses its return
  // and gains one send, so the result has 3 + 4 + 1 + 4 = 12 words.
  const Words combined_0 = {0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x782A02C3,
                            0x782A02D3, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000};
  Words combined_9 = combined_0;
  // The first word holds 0x600 plus the tile's low six bits with bit 1 cleared. Tile 9 gives
  // 0x609, tile 0x104 gives 0x604, and tile 2 gives 0x600, the same as tile 0.
  combined_9[0] = 0x19800609;
  // The combined error rows pin an order of checks: the return word, then the prefix length and
  // the 8-byte alignment of the request address, then the tile, and last whether the address fits
  // a send. Tile 4096 with address 0x50164 therefore reports the prefix error, but with 0x100000
  // it reports the host packet error.
  const WrapCase rows[] = {
      {"xreq", wrap_host_xreq_operation(4, xreq_op),
       Words{0x19800604, 0x438080A0, 0x4180000F, 0x782A0243, 0x41800007, 0x19800640, 0x438080A0,
             0x43A00000}},
      {"target", wrap_host_target_operation(0x104, to_host_op),
       Words{0x19800604, 0x438080A0, 0x41800007, 0x19800001, 0x438080A6, 0x782A02C3, 0x79EA0243,
             0x40A00001, 0x782A02D3, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {"target_to_tile",
       wrap_host_target_operation(
           0x104, Words{0x19800010, 0x438080A6, 0x782A02E3, 0x41800000, 0x43A00000}),
       Words{0x19800604, 0x438080A0, 0x41800007, 0x19800010, 0x438080A6, 0x782A02E3, 0x41800000,
             0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {"return_only", wrap_host_operation(5, return_only, 0x12345678),
       Words{0x19800605, 0x438080A0, 0x12345678, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      {"combined", wrap_combined_host_operation(0, to_tile_op, 0x50160), combined_0},
      {"combined_tile_9", wrap_combined_host_operation(9, to_tile_op, 0x50160), combined_9},
      {"combined_mux_ignores_bit_1", wrap_combined_host_operation(2, to_tile_op, 0x50160),
       combined_0},
      {"combined_highest_address", wrap_combined_host_operation(0, to_tile_op, 0xFFFF8),
       Words{0x19800600, 0x438080A0, 0x4180000F, 0x19800010, 0x438080A6, 0x783FFFF3, 0x782A02D3,
             0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}},
      // The return word is checked first, even ahead of the tile.
      {"empty", wrap_host_target_operation(0, Words{}), TARGET_RETURN},
      {"no_return", wrap_host_xreq_operation(0, ends_in_sync), TARGET_RETURN},
      {"no_return_bad_tile", wrap_host_target_operation(4096, ends_in_sync), TARGET_RETURN},
      {"bad_tile", wrap_host_target_operation(4096, to_host_op), HOST_PACKET},
      {"combined_empty", wrap_combined_host_operation(0, Words{}, 0x50160), LOCAL_RETURN},
      {"combined_no_return", wrap_combined_host_operation(4096, ends_in_sync, 0x50164),
       LOCAL_RETURN},
      {"combined_return_only", wrap_combined_host_operation(0, return_only, 0x50160), LOCAL_PREFIX},
      {"combined_two_words", wrap_combined_host_operation(0, xreq_op, 0x50160), LOCAL_PREFIX},
      {"combined_address_not_8_aligned", wrap_combined_host_operation(4096, to_tile_op, 0x50164),
       LOCAL_PREFIX},
      {"combined_bad_tile", wrap_combined_host_operation(4096, to_tile_op, 0x100000), HOST_PACKET},
      {"combined_address_past_send", wrap_combined_host_operation(0, to_tile_op, 0x100000),
       SEND_OPERAND},
  };
  for (const WrapCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// The body passes through untouched, whatever words it holds, between prologue and epilogue.
TEST(HostFramingTest, FramesAnyBodyWithTheEntrySync) {
  // The bodies are empty, a lone return word, and a mix of sync words with 0xFFFFFFFF. With the
  // second body the operation holds two return words, and just the last may be removed; a wrapper
  // that searched for the first return would fail here.
  const Words body_words[] = {{}, {0x43A00000}, {0x41800007, 0x4180000F, 0xFFFFFFFF}};
  // The sync word is copied as given. Zero shows that the wrapper does not restrict it to the two
  // known sync instructions.
  const Word syncs[] = {SYNC_ALL_INSTRUCTION, SYNC_HOST_INSTRUCTION, 0};
  for (const Words& body : body_words) {
    Words operation = body;
    operation.push_back(RETURN_INSTRUCTION);
    for (const Word sync : syncs) {
      // Tile 4095 keeps the bits 0xFFF & 0x3D = 0x3D, hence 0x63D in the first word. With the
      // empty body the result is 3 + 0 + 4 = 7 words, the shortest frame possible.
      Words want = {0x1980063D, 0x438080A0, sync};
      want.insert(want.end(), body.begin(), body.end());
      want.insert(want.end(), EPILOGUE.begin(), EPILOGUE.end());
      EXPECT_EQ(wrap_host_operation(4095, operation, sync), Result<Words>{want});
    }
  }
}

TEST(HostFramingTest, LocalCompletionAppends) {
  Words words;
  append_local_host_completion(words);
  EXPECT_EQ(words, (Words{0x41800007, 0x19800640, 0x438080A0}));
  // A second call on the same vector shows that words are appended and earlier content is kept. No
  // return is added, so a caller that needs one must push it itself.
  append_local_host_completion(words);
  EXPECT_EQ(words, (Words{0x41800007, 0x19800640, 0x438080A0, 0x41800007, 0x19800640, 0x438080A0}));
}

// Exchange requests

TEST(HostXreqTest, Hierarchy) {
  // The request tile is the target with bit 1 and the bits from 6 up cleared: 31 & 0x3D = 29, 260
  // & 0x3D = 4, 4095 & 0x3D = 61. The highest tile accepted is 4095.
  const struct {
    std::uint16_t target;
    Result<HostHierarchy> want;
  } rows[] = {{260, HostHierarchy{4, 260}},
              {31, HostHierarchy{29, 31}},
              {4095, HostHierarchy{61, 4095}},
              {4096, HOST_PACKET}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(host_hierarchy(row.target), row.want);
  }
}

// Holds whole programs, so one comparison covers the instructions and the packet words together.
struct ProgramCase {
  const char* name;
  Result<TileToHostProgram> got, want;
};

void expect_programs(std::span<const ProgramCase> rows) {
  for (const ProgramCase& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed expectation does not end the loop, so the remaining rows are still compared.
    EXPECT_EQ(row.got, row.want);
  }
}

// The target shows in the two packet words alone. The send and return depend just on the packet
// address, here 0x50120, so the rows below can vary the bitmap by itself.
TileToHostProgram xreq_at_50120(Word word0, Word word1) {
  return {{0x782A0243, 0x43A00000}, {word0, word1}};
}

TEST(HostXreqTest, ListedPrograms) {
  // A target's bit index is twice (target >> 6) plus bit 1 of the target. Indexes 0 to 23 lie in
  // the first packet word and 24 to 55 in the second. Target 31 gives 1, or 0x2; 81 gives 2, or
  // 0x4; 768 gives 24, bit 0 of the second word; 1471 gives 2 * 22 + 1 = 45, bit 21 there, or
  // 0x200000. Together they make 0x6 and 0x200001.
  const std::uint16_t several[] = {31, 81, 768, 1471};
  // Bits are merged with OR: a target listed twice still gives 0x2. Adding them would give 0x4,
  // which names another endpoint.
  const std::uint16_t repeated[] = {31, 31};
  // Target 1792 gives index 2 * 28 = 56, one past the last bit. One such target refuses the whole
  // list, even though 31 is valid.
  const std::uint16_t past_bitmap[] = {31, 1792};
  const std::uint16_t bad_tile[] = {31, 4096};
  // Tile 4095 passes host_hierarchy but has index 127, so a request for it is refused here. The
  // bad_tile row also carries an address that no send can hold, which shows that the targets are
  // checked before the send is encoded.
  const ProgramCase rows[] = {
      {"260", assemble_host_xreq_program(260, 0x50120), xreq_at_50120(0x100, 0)},
      {"31", assemble_host_xreq_program(31, 0x50120), xreq_at_50120(0x2, 0)},
      {"81", assemble_host_xreq_program(81, 0x50120), xreq_at_50120(0x4, 0)},
      {"768", assemble_host_xreq_program(768, 0x50120), xreq_at_50120(0, 0x1)},
      {"1471", assemble_host_xreq_program(1471, 0x50120), xreq_at_50120(0, 0x200000)},
      {"0", assemble_host_xreq_program(0, 0x50120), xreq_at_50120(0x1, 0)},
      {"1", assemble_host_xreq_program(1, 0x50120), xreq_at_50120(0x1, 0)},
      {"2", assemble_host_xreq_program(2, 0x50120), xreq_at_50120(0x2, 0)},
      {"3", assemble_host_xreq_program(3, 0x50120), xreq_at_50120(0x2, 0)},
      {"64", assemble_host_xreq_program(64, 0x50120), xreq_at_50120(0x4, 0)},
      {"last_endpoint", assemble_host_xreq_program(1791, 0x50120), xreq_at_50120(0, 0x80000000)},
      {"several", assemble_host_xreq_program_for_targets(several, 0x50120),
       xreq_at_50120(0x6, 0x200001)},
      {"repeated", assemble_host_xreq_program_for_targets(repeated, 0x50120),
       xreq_at_50120(0x2, 0)},
      {"address_0", assemble_host_xreq_program(31, 0),
       TileToHostProgram{{0x78200003, 0x43A00000}, {0x2, 0}}},
      {"highest_address", assemble_host_xreq_program(31, 0xFFFF8),
       TileToHostProgram{{0x783FFFF3, 0x43A00000}, {0x2, 0}}},
      {"address_past_send", assemble_host_xreq_program(31, 0x100000), SEND_OPERAND},
      {"no_targets", assemble_host_xreq_program_for_targets({}, 0x50120), HOST_PACKET},
      {"address_not_8_aligned", assemble_host_xreq_program(31, 0x50124), HOST_PACKET},
      {"bad_tile", assemble_host_xreq_program_for_targets(bad_tile, 0x100000), HOST_PACKET},
      {"no_bit_for_endpoint_56", assemble_host_xreq_program_for_targets(past_bitmap, 0x50120),
       HOST_PACKET},
      {"no_bit_for_4095", assemble_host_xreq_program(4095, 0x50120), HOST_PACKET},
  };
  expect_programs(rows);
}

// The request tile and the endpoint index name the target; each has exactly its own bit.
TEST(HostXreqTest, EndpointIndexIdentifiesTarget) {
  // The loop covers each target that has a bit: 1792 targets share 56 indexes, so 32 targets share
  // each one and differ in their request tile.
  for (std::uint16_t target = 0; target < 1792; ++target) {
    const Result<HostHierarchy> tiles = host_hierarchy(target);
    ASSERT_TRUE(tiles.has_value());
    const std::uint32_t index = host_endpoint_index(target);
    // Rebuilds the target from its two parts, which proves that no two targets share both. For
    // 1471 the request tile is 61 and the index 45, so 61 | 22 << 6 | 1 << 1 = 61 + 1408 + 2 =
    // 1471.
    ASSERT_EQ(tiles->xreq_physical_tile | (index >> 1) << 6 | (index & 1) << 1, target);
    const Result<TileToHostProgram> program = assemble_host_xreq_program(target, 0);
    ASSERT_TRUE(program.has_value()) << target;
    const Words& bits = program->packet_words;
    ASSERT_EQ(bits.size(), 2U);
    // The second word is widened before the shift, since a 32-bit shift by 24 would drop its upper
    // bits. The join gives one 56-bit map in which bit n belongs to index n.
    const std::uint64_t both = std::uint64_t{bits[1]} << 24 | bits[0];
    ASSERT_EQ(both, std::uint64_t{1} << index) << target;
    // The join alone cannot tell bit 24 of the first word from bit 0 of the second, as both land
    // on bit 24. Requiring the top byte of the first word to be zero settles which word holds the
    // bit.
    ASSERT_EQ(bits[0] >> 24, 0U) << target;
  }
}

// Command read

TEST(HostCommandReadTest, ListedPrograms) {
  // The packet words are the request for tile 0 followed by one read header. In the header, 0x4001
  // is the host offset in words, 0x1000 / 4 = 0x400, times 16, plus a count of one word. The low
  // bits of its first word rise by one per 32 bytes of destination: 0x50180 gives 0x20C and
  // 0x53FE0 gives 0x3FF, the last that fits. The final send reads one word at the destination
  // itself. A packet at 0xFFFF8 fails because its header, 8 bytes on, lies at 0x100000.
  const ProgramCase rows[] = {
      {"read", assemble_host_command_read_program(0x50160, 0x50180, 0x1000),
       TileToHostProgram{{0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, 0x782A02C3,
                          0x782A02D3, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x41800003,
                          0x40A00048, 0x780A0303, 0x43A00000},
                         {0x1, 0x0, 0xCC00020C, 0x4001}}},
      {"last_window_slot", assemble_host_command_read_program(0x50000, 0x53FE0, 0),
       TileToHostProgram{{0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, 0x782A0003,
                          0x782A0013, 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x41800003,
                          0x40A00048, 0x780A7FC3, 0x43A00000},
                         {0x1, 0x0, 0xCC0003FF, 0x1}}},
      {"packet_not_8_aligned", assemble_host_command_read_program(0x50164, 0x54000, 0),
       HOST_PACKET},
      {"destination_unaligned", assemble_host_command_read_program(0x50160, 0x50184, 0x1000),
       HOST_PACKET},
      {"destination_past_window", assemble_host_command_read_program(0x50160, 0x54000, 0x1000),
       HOST_PACKET},
      {"host_offset_unaligned", assemble_host_command_read_program(0x50160, 0x50180, 0x1002),
       HOST_PACKET},
      {"header_past_send", assemble_host_command_read_program(0xFFFF8, 0x50180, 0), SEND_OPERAND},
      {"request_past_send", assemble_host_command_read_program(0x100000, 0x50180, 0), SEND_OPERAND},
      {"highest_packet_address", assemble_host_command_read_program(0xFFFFFFF8, 0x50180, 0),
       SEND_OPERAND},
  };
  expect_programs(rows);
}

// Its first eleven words are the combined frame of a one-word host-to-tile read on tile 0.
TEST(HostCommandReadTest, StartsAsCombinedFrame) {
  const Result<TileToHostProgram> read = assemble_host_command_read_program(0x50160, 0x50180, 0);
  // The packet address is 0x50168 because the command read keeps its two request words at 0x50160
  // and its header straight after them.
  const Result<TileToHostProgram> target =
      assemble_host_to_tile_target_program(0, 0x50180, 0, 4, 0x50168);
  ASSERT_TRUE(read.has_value() && target.has_value());
  const Result<Words> combined = wrap_combined_host_operation(0, target->instructions, 0x50160);
  ASSERT_TRUE(combined.has_value());
  ASSERT_EQ(combined->size(), 12U);
  // The combined operation's last word is its return and is left out of the comparison; the
  // command read carries on with more instructions at that point.
  EXPECT_TRUE(std::equal(combined->begin(), combined->end() - 1, read->instructions.begin()));
  // Skips the two request words, which the target program does not have, to line up the headers.
  EXPECT_TRUE(std::equal(target->packet_words.begin(), target->packet_words.end(),
                         read->packet_words.begin() + 2));
}

// Target programs - listed programs

TEST(HostToTileTargetTest, ListedPrograms) {
  // The first instruction carries the length in words: 4096 bytes give 0x400, 100 bytes give 0x19.
  // The tile sits from bit 15 of each header, so 0x104 adds 0x820000. In five_longs the chunks are
  // three of 1024 bytes, one of 960 that stops at host offset 0x1000, and one of 64. The low four
  // bits of a header's second word count 64-byte units, with 0 standing for 16. An empty transfer
  // or bad tile is reported ahead of an address no send can hold.
  const ProgramCase rows[] = {
      {"logical_100", assemble_host_to_tile_target_program(0x104, 0x50120, 0x40, 0x40, 0x50170),
       TileToHostProgram{{0x19800010, 0x438080A6, 0x782A02E3, 0x41800000, 0x43A00000},
                         {0xEC820209, 0x11}}},
      {"tile_2", assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50160),
       TileToHostProgram{{0x19800010, 0x438080A6, 0x782A02C3, 0x41800000, 0x43A00000},
                         {0xEC010209, 0x11}}},
      {"tile_0", assemble_host_to_tile_target_program(0, 0x50120, 0x40, 0x40, 0x50168),
       TileToHostProgram{{0x19800010, 0x438080A6, 0x782A02D3, 0x41800000, 0x43A00000},
                         {0xEC000209, 0x11}}},
      {"five_longs", assemble_host_to_tile_target_program(63, 0x50000, 64, 4096, 0x54000),
       TileToHostProgram{{0x19800400, 0x438080A6, 0x782A8003, 0x70200003, 0x70200003, 0x70200003,
                          0x70200003, 0x41800000, 0x43A00000},
                         {0xE01F8200, 0x80000010, 0xE01F8220, 0x80000110, 0xE01F8240, 0x80000210,
                          0xE01F8260, 0x8000031F, 0xEC1F827E, 0x80000401}}},
      {"three_shorts", assemble_host_to_tile_target_program(1, 0x50000, 4, 100, 0x50160),
       TileToHostProgram{
           {0x19800019, 0x438080A6, 0x782A02C3, 0x70200003, 0x70200003, 0x41800000, 0x43A00000},
           {0xC0008200, 0x80000018, 0xC0008201, 0x80000098, 0xCC008202, 0x80000119}}},
      {"packet_not_8_aligned", assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50164),
       HOST_PACKET},
      {"packet_past_send", assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x100000),
       SEND_OPERAND},
      {"no_bytes", assemble_host_to_tile_target_program(2, 0x50120, 64, 0, 0x50164), HOST_PACKET},
      {"no_bytes_past_send", assemble_host_to_tile_target_program(2, 0x50120, 64, 0, 0x100000),
       HOST_PACKET},
      {"bad_tile", assemble_host_to_tile_target_program(4096, 0x50120, 64, 64, 0x100000),
       HOST_PACKET},
  };
  expect_programs(rows);
}

TEST(TileToHostTargetTest, ListedPrograms) {
  // For one chunk: two setup words, a send of the header at 0x50160, a send of 16 payload words at
  // 0x50120, a delay, a send of the closing header at 0x50168, a sync and the return.
  const Words one_chunk = {0x19800001, 0x438080A6, 0x782A02C3, 0x79EA0243,
                           0x40A00001, 0x782A02D3, 0x41800000, 0x43A00000};
  // The closing header follows the chunk headers, at the packet address plus 8 bytes per chunk.
  // With one chunk, 0xFFFFFFF8 would wrap past 32 bits and is a host packet error, while 0xFFFF8
  // puts it at 0x100000 and is a send operand error. In eight_longs, 2048 bytes split into eight
  // payloads of 256, the most one send carries.
  const ProgramCase rows[] = {
      {"logical_100",
       assemble_tile_to_host_target_program(0x104, 0x50120, 0x40, 0x40, 0x50160, 0x50180),
       TileToHostProgram{one_chunk, {0xA0820000, 0x11, 0xCC82020C, 0x0}}},
      {"tile_2", assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501A0),
       TileToHostProgram{one_chunk, {0xA0010000, 0x11, 0xCC01020D, 0x0}}},
      {"eight_longs", assemble_tile_to_host_target_program(2, 0x52000, 64, 2048, 0x50160, 0x501A0),
       TileToHostProgram{
           {0x19800001, 0x438080A6, 0x782A02C3, 0x7FEA4003, 0x782A02D3, 0x7FEA4203,
            0x782A02E3, 0x7FEA4403, 0x782A02F3, 0x7FEA4603, 0x782A0303, 0x7FEA4803,
            0x782A0313, 0x7FEA4A03, 0x782A0323, 0x7FEA4C03, 0x782A0333, 0x7FEA4E03,
            0x40A00001, 0x782A0343, 0x41800000, 0x43A00000},
           {0xA0010000, 0x14, 0xA0010000, 0x54, 0xA0010000, 0x94, 0xA0010000, 0xD4, 0xA0010000,
            0x114, 0xA0010000, 0x154, 0xA0010000, 0x194, 0xA0010000, 0x1D4, 0xCC01020D, 0x0}}},
      {"three_shorts", assemble_tile_to_host_target_program(1, 0x50004, 8, 100, 0x50160, 0x50180),
       TileToHostProgram{{0x19800001, 0x438080A6, 0x782A02C3, 0x78EA000B, 0x782A02D3, 0x78EA004B,
                          0x782A02E3, 0x790A008B, 0x40A00001, 0x782A02F3, 0x41800000, 0x43A00000},
                         {0x80008000, 0x80000028, 0x80008000, 0x800000A8, 0x80008000, 0x80000129,
                          0xCC00820C, 0x80000000}}},
      {"packet_not_8_aligned",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50164, 0x501A0), HOST_PACKET},
      {"close_past_32_bits",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xFFFFFFF8, 0x501A0), HOST_PACKET},
      {"close_past_send",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xFFFF8, 0x501A0), SEND_OPERAND},
      {"command_unaligned",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x50184), HOST_PACKET},
      {"command_past_window",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x54000), HOST_PACKET},
      {"payload_past_send",
       assemble_tile_to_host_target_program(2, 0x100000, 64, 64, 0x50160, 0x501A0), SEND_OPERAND},
      {"no_bytes", assemble_tile_to_host_target_program(2, 0x50120, 64, 0, 0x50164, 0x54000),
       HOST_PACKET},
      {"bad_tile", assemble_tile_to_host_target_program(4096, 0x50120, 64, 64, 0x50160, 0x501A0),
       HOST_PACKET},
  };
  expect_programs(rows);
}

TEST(TileToHostTargetTest, InstructionsForGivenChunks) {
  const auto chunk = [](std::uint32_t tile_address, std::uint32_t bytes) {
    // The second field and the header stay zero. The instructions depend on where the payload lies
    // and how long it is, not on what the header says.
    return HostTransferChunk{tile_address, 0, bytes, {}};
  };
  const HostTransferChunk words_1[] = {chunk(0x50000, 4)};
  const HostTransferChunk words_64[] = {chunk(0x50000, 256)};
  // 260 bytes are 65 words, one more than a single send can carry. The size is a whole number of
  // words, so the failure comes from the send operand and not from the chunk check.
  const HostTransferChunk words_65[] = {chunk(0x50000, 260)};
  const HostTransferChunk empty[] = {chunk(0x50000, 0)};
  const HostTransferChunk partial_word[] = {chunk(0x50000, 2)};
  const HostTransferChunk ragged[] = {chunk(0x50000, 32), chunk(0x50020, 6)};
  // Same chunks as above, used with packet address 0xFFFF8. The second header would then lie at
  // 0x100000, which no send can encode, so this input has two faults and shows which is reported.
  const HostTransferChunk ragged_after_bad_header[] = {chunk(0x50000, 32), chunk(0x50020, 6)};
  const struct {
    const char* name;
    Result<Words> got, want;
  } rows[] = {
      {"one_word", tile_to_host_target_instructions(words_1, 0x50160, 0x50168),
       Words{0x19800001, 0x438080A6, 0x782A02C3, 0x780A0003, 0x40A00001, 0x782A02D3, 0x41800000,
             0x43A00000}},
      {"largest_payload", tile_to_host_target_instructions(words_64, 0x50160, 0x50168),
       Words{0x19800001, 0x438080A6, 0x782A02C3, 0x7FEA0003, 0x40A00001, 0x782A02D3, 0x41800000,
             0x43A00000}},
      {"payload_past_one_send", tile_to_host_target_instructions(words_65, 0x50160, 0x50168),
       SEND_OPERAND},
      {"close_past_send", tile_to_host_target_instructions(words_1, 0x50160, 0x100000),
       SEND_OPERAND},
      {"no_chunks", tile_to_host_target_instructions({}, 0x50160, 0x50168), HOST_PACKET},
      {"packet_not_8_aligned", tile_to_host_target_instructions(words_1, 0x50164, 0x50168),
       HOST_PACKET},
      {"empty_chunk", tile_to_host_target_instructions(empty, 0x50160, 0x50168), HOST_PACKET},
      {"partial_word", tile_to_host_target_instructions(partial_word, 0x50160, 0x50168),
       HOST_PACKET},
      {"ragged_second_chunk", tile_to_host_target_instructions(ragged, 0x50160, 0x50170),
       HOST_PACKET},
      // Chunk sizes are checked before any send is encoded.
      {"ragged_before_header_address",
       tile_to_host_target_instructions(ragged_after_bad_header, 0xFFFF8, 0x50170), HOST_PACKET},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// The tile shows only in the headers: every tile gets the same instructions.
TEST(HostTargetProgramTest, InstructionsDoNotDependOnTheTile) {
  const std::uint16_t tiles[] = {0, 1, 0x104, 1471, 4095};
  // 4000 bytes at host offset 4 need several chunks, so the comparison also covers repeated sends
  // or continuations and not just a one-chunk program.
  const auto to_tile = assemble_host_to_tile_target_program(0, 0x50000, 4, 4000, 0x50160);
  const auto to_host = assemble_tile_to_host_target_program(0, 0x60004, 4, 4000, 0x50160, 0x50180);
  ASSERT_TRUE(to_tile.has_value() && to_host.has_value());
  for (const std::uint16_t tile : tiles) {
    SCOPED_TRACE(tile);
    const auto to_tile_again =
        assemble_host_to_tile_target_program(tile, 0x50000, 4, 4000, 0x50160);
    const auto to_host_again =
        assemble_tile_to_host_target_program(tile, 0x60004, 4, 4000, 0x50160, 0x50180);
    ASSERT_TRUE(to_tile_again.has_value() && to_host_again.has_value());
    EXPECT_EQ(to_tile_again->instructions, to_tile->instructions);
    EXPECT_EQ(to_host_again->instructions, to_host->instructions);
  }
}

// Target programs - properties over many transfers

struct Start {
  // The host offset and packet address vary along with the tile address, so that the sweeps meet
  // different chunk splits and send operands close to the encodable limit.
  std::uint32_t tile_address, host_offset, packet_address;
};

std::string describe_start(const char* direction, const Start& start, std::uint32_t bytes) {
  return std::string(direction) + " tile " + hex(start.tile_address) + " host " +
         hex(start.host_offset) + " bytes " + std::to_string(bytes);
}

// The first structural fault of a host-to-tile program for `chunks`, or "".
std::string host_to_tile_fault(const TileToHostProgram& program,
                               const std::vector<HostTransferChunk>& chunks, std::uint32_t bytes,
                               std::uint32_t packet_address) {
  const std::size_t n = chunks.size();
  const Words& code = program.instructions;
  // One send and n - 1 continuations, plus two setup words, a sync and a return, make n + 4
  // instructions. Checking the lengths first keeps the indexing below in range.
  if (code.size() != n + 4 || program.packet_words.size() != 2 * n) return "lengths";
  if (code[0] != setzi_m(8, bytes / 4) || code[1] != 0x438080A6) return "prefix";
  // The result is dereferenced unchecked, so callers must pass a packet address that a send can
  // encode.
  if (code[2] != *encode_send(1, 3, packet_address / 4)) return "first send";
  // With a single chunk the range is empty and the check passes: five instructions put both ends
  // at index 3.
  if (!std::all_of(code.begin() + 3, code.end() - 2, [](Word w) { return w == 0x70200003; })) {
    return "continuations";
  }
  if (code[n + 2] != SYNC_0_INSTRUCTION || code[n + 3] != RETURN_INSTRUCTION) return "end";
  for (std::size_t i = 0; i < n; ++i) {
    const Word word0 = program.packet_words[2 * i];
    const bool last = i + 1 == n;
    // The stream-end bits must be set in the last header and clear in the others. Set too early
    // they would mark the end before the remaining headers.
    if ((word0 & HOST_TO_TILE_STREAM_END_BITS) != (last ? HOST_TO_TILE_STREAM_END_BITS : 0)) {
      return "stream-end bits of header " + std::to_string(i);
    }
    // The planner sets the stream-end bits in each header and the assembler clears them in all but
    // the last. Putting them back before comparing checks the other bits; the test above has
    // already settled these ones.
    if ((word0 | HOST_TO_TILE_STREAM_END_BITS) != chunks[i].header.word0 ||
        program.packet_words[2 * i + 1] != chunks[i].header.word1) {
      return "header " + std::to_string(i);
    }
  }
  return "";
}

// The first structural fault of a tile-to-host program for `chunks`, or "".
std::string tile_to_host_fault(const TileToHostProgram& program,
                               const std::vector<HostTransferChunk>& chunks,
                               std::uint32_t packet_address) {
  const std::size_t n = chunks.size();
  const Words& code = program.instructions;
  // Each chunk takes a header send and a payload send. Two setup words come before them, and a
  // delay, closing send, sync and return after them, giving 2n + 6 instructions. The closing
  // header accounts for the two extra packet words.
  if (code.size() != 2 * n + 6 || program.packet_words.size() != 2 * n + 2) return "lengths";
  if (code[0] != 0x19800001 || code[1] != 0x438080A6) return "prefix";
  for (std::size_t i = 0; i < n; ++i) {
    const Word header_send = code[2 + 2 * i];
    const Word payload_send = code[3 + 2 * i];
    // The base address field counts words, so it is multiplied by 4 before it is compared with a
    // byte address. Headers lie 8 bytes apart, two words each.
    if (!is_send(header_send) || SEND_BASE_WORD.get(header_send) * 4 != packet_address + 8 * i ||
        instruction_advance(header_send) != 2) {
      return "header send " + std::to_string(i);
    }
    // The payload is sent straight from tile memory, so its send must name the chunk's own address
    // and cover exactly its bytes.
    if (!is_send(payload_send) || SEND_BASE_WORD.get(payload_send) * 4 != chunks[i].tile_address ||
        instruction_advance(payload_send) * 4 != chunks[i].bytes) {
      return "payload send " + std::to_string(i);
    }
    if (program.packet_words[2 * i] != chunks[i].header.word0 ||
        program.packet_words[2 * i + 1] != chunks[i].header.word1) {
      return "header " + std::to_string(i);
    }
  }
  const auto close_address = static_cast<std::uint32_t>(packet_address + 8 * n);
  // The closing address must be encodable, because the result is dereferenced unchecked. The
  // caller deals with addresses from 0x100000 up before it comes here.
  if (code[2 * n + 2] != delay(1) || code[2 * n + 3] != *encode_send(1, 3, close_address / 4) ||
      code[2 * n + 4] != SYNC_0_INSTRUCTION || code[2 * n + 5] != RETURN_INSTRUCTION) {
    return "end";
  }
  return "";
}

TEST(HostTargetProgramTest, ProgramsFollowTheirPlans) {
  const std::uint16_t tile = 0x104;
  // Only the first header's address is encoded, as continuations carry none. The start at 0xFFFF8
  // is therefore expected to assemble however many chunks its plan has.
  const Start to_tile_starts[] = {{0x50000, 0, 0x54000},
                                  {0x50020, 4, 0x60000},
                                  {0x50040, 0x7E0, 0x50000},
                                  {0x51000, 64, 0xFFFF8}};
  int to_tile_planned = 0;
  for (const Start& start : to_tile_starts) {
    for (std::uint32_t bytes = 4; bytes <= 16384; bytes += 4) {
      const auto chunks = plan_host_to_tile(tile, start.tile_address, start.host_offset, bytes);
      const auto program = assemble_host_to_tile_target_program(
          tile, start.tile_address, start.host_offset, bytes, start.packet_address);
      if (!chunks) {
        // When the planner refuses a transfer, the assembler must hand back the same error. The
        // test ends at the first mismatch instead of repeating a failure for thousands of sizes.
        if (program != Result<TileToHostProgram>{std::unexpected(chunks.error())}) {
          ADD_FAILURE() << describe_start("to_tile", start, bytes) << ": plan error differs";
          return;
        }
        continue;
      }
      ++to_tile_planned;
      const std::string fault =
          program ? host_to_tile_fault(*program, *chunks, bytes, start.packet_address) : "failed";
      if (!fault.empty()) {
        ADD_FAILURE() << describe_start("to_tile", start, bytes) << ": " << fault;
        return;
      }
    }
  }
  // Refused plans skip the structural checks, so without this floor the sweep could pass while
  // checking hardly a program. It tries 4 * 4096 = 16384 transfers.
  EXPECT_GT(to_tile_planned, 2000);

  const Start to_host_starts[] = {{0x60000, 0, 0x54000},
                                  {0x40004, 4, 0x50008},
                                  {0x70000, 32, 0x00000},
                                  {0x80000, 0xFC4, 0xFFFF0}};
  for (const Start& start : to_host_starts) {
    for (std::uint32_t bytes = 4; bytes <= 16384; bytes += 4) {
      const auto chunks = plan_tile_to_host(tile, start.tile_address, start.host_offset, bytes);
      // Unlike the sweep above, no refusal is tolerated here: each of these starts and sizes must
      // have a plan.
      ASSERT_TRUE(chunks.has_value());
      const auto program = assemble_tile_to_host_target_program(
          tile, start.tile_address, start.host_offset, bytes, start.packet_address, 0x50180);
      std::string fault;
      // At packet address 0xFFFF0 one chunk puts the closing header at 0xFFFF8, which still fits.
      // Two chunks put it at 0x100000, and the program must be refused. The chunk headers lie
      // before it, so this one comparison covers them too.
      if (start.packet_address + 8 * chunks->size() >= 0x100000) {
        if (program != Result<TileToHostProgram>{SEND_OPERAND}) fault = "close send not refused";
      } else if (!program) {
        fault = "failed";
      } else {
        fault = tile_to_host_fault(*program, *chunks, start.packet_address);
        // The closing header does not depend on the transfer size. Tile 0x104 shifted by 15 gives
        // 0x820000, and command address 0x50180 gives 0x20C in the low bits.
        if (fault.empty() && (program->packet_words[2 * chunks->size()] != 0xCC82020C ||
                              program->packet_words[2 * chunks->size() + 1] != 0)) {
          fault = "close header";
        }
      }
      if (!fault.empty()) {
        ADD_FAILURE() << describe_start("to_host", start, bytes) << ": " << fault;
        return;
      }
    }
  }
}

// End to end

// Tile memory as the test sees it: words by byte address.
using Memory = std::map<std::uint32_t, Word>;

// The address advances by 4 per word, and storing to an address already in use replaces the word
// there.
void store(Memory& memory, std::uint32_t address, std::span<const Word> words) {
  for (const Word word : words) {
    memory[address] = word;
    address += 4;
  }
}

// The words a program sends, in order: a send reads its words from its base address, a send
// continuation reads on from where the stream stopped. An address the memory lacks reads as
// 0xBAD0BAD0, which no expected word equals.
Words sent_words(std::span<const Word> program, const Memory& memory) {
  Words sent;
  std::uint32_t cursor = 0;
  for (const Word word : program) {
    if (is_send(word)) {
      // A send resets the read position, while a continuation leaves it where the last word ended.
      // After a two-word send from 0x54000 the position is 0x54008, so the next continuation reads
      // the second header.
      cursor = SEND_BASE_WORD.get(word) * 4;
    } else if (!is_send_continuation(word)) {
      continue;
    }
    // The number of words comes from the instruction, so a send with a wrong length shows up as
    // missing or extra words in the stream.
    for (std::uint32_t i = 0; i < instruction_advance(word); ++i, cursor += 4) {
      const auto found = memory.find(cursor);
      sent.push_back(found == memory.end() ? 0xBAD0BAD0 : found->second);
    }
  }
  return sent;
}

// The mux argument already includes 0x600: tile 4 is passed as 0x604.
Words prologue(std::uint32_t mux, Word sync) { return {0x19800000 + mux, 0x438080A0, sync}; }

void expect_framed(const Words& program, std::uint32_t mux, Word sync) {
  // Seven words are a three-word prologue and a four-word ending, so the iterators below stay in
  // range. A failed assertion returns from this helper alone and the calling test goes on. The
  // body between the two is left to the caller.
  ASSERT_GE(program.size(), 7U);
  EXPECT_EQ(Words(program.begin(), program.begin() + 3), prologue(mux, sync));
  EXPECT_EQ(Words(program.end() - 4, program.end()), EPILOGUE);
}

TEST(HostEndToEndTest, HostToTile) {
  const std::uint16_t target = 0x104;  // logical tile 100
  const std::uint32_t packet_address = 0x54000;
  const std::uint32_t xreq_address = 0x50120;

  const auto chunks = plan_host_to_tile(target, 0x50000, 64, 4096);
  const auto program =
      assemble_host_to_tile_target_program(target, 0x50000, 64, 4096, packet_address);
  const auto tiles = host_hierarchy(target);
  ASSERT_TRUE(chunks.has_value() && program.has_value() && tiles.has_value());
  ASSERT_EQ(tiles->xreq_physical_tile, 4);
  const auto xreq = assemble_host_xreq_program(target, xreq_address);
  ASSERT_TRUE(xreq.has_value());
  EXPECT_EQ(xreq->packet_words, (Words{0x100, 0}));

  // The stream the target sends is its chunks' headers, the stream-end bits in the last only.
  Words headers;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const bool last = i + 1 == chunks->size();
    // The planned headers all carry the stream-end bits, so the expected stream clears them in
    // each but the last, as the assembler does.
    headers.push_back((*chunks)[i].header.word0 &
                      (last ? ~Word{0} : ~HOST_TO_TILE_STREAM_END_BITS));
    headers.push_back((*chunks)[i].header.word1);
  }
  ASSERT_EQ(headers.size(), 10U);

  // Request on its own tile: tile 4 sends the request, the target its headers.
  Memory xreq_tile;
  store(xreq_tile, xreq_address, xreq->packet_words);
  const auto xreq_framed = wrap_host_xreq_operation(tiles->xreq_physical_tile, xreq->instructions);
  ASSERT_TRUE(xreq_framed.has_value());
  EXPECT_EQ(*xreq_framed, (Words{0x19800604, 0x438080A0, 0x4180000F, 0x782A0243, 0x41800007,
                                 0x19800640, 0x438080A0, 0x43A00000}));
  EXPECT_EQ(sent_words(*xreq_framed, xreq_tile), xreq->packet_words);

  Memory target_tile;
  store(target_tile, packet_address, program->packet_words);
  const auto target_framed = wrap_host_target_operation(target, program->instructions);
  ASSERT_TRUE(target_framed.has_value());
  expect_framed(*target_framed, 0x604, SYNC_ALL_INSTRUCTION);
  // The return is dropped and seven framing words are added, a net growth of six. The combined
  // form below adds a request send as well and grows by seven.
  EXPECT_EQ(target_framed->size(), program->instructions.size() + 6);
  EXPECT_EQ(sent_words(*target_framed, target_tile), headers);

  // Combined: the target sends the request first, then its headers.
  const std::uint32_t local_xreq_address = packet_address + 0x100;
  const auto local_xreq = assemble_host_xreq_program(target, local_xreq_address);
  ASSERT_TRUE(local_xreq.has_value());
  store(target_tile, local_xreq_address, local_xreq->packet_words);
  const auto combined =
      wrap_combined_host_operation(target, program->instructions, local_xreq_address);
  ASSERT_TRUE(combined.has_value());
  expect_framed(*combined, 0x604, SYNC_HOST_INSTRUCTION);
  EXPECT_EQ(combined->size(), program->instructions.size() + 7);
  EXPECT_EQ((*combined)[3], program->instructions[0]);
  EXPECT_EQ((*combined)[4], program->instructions[1]);
  EXPECT_EQ((*combined)[5], local_xreq->instructions[0]);  // the request program's own send
  Words stream = local_xreq->packet_words;
  stream.insert(stream.end(), headers.begin(), headers.end());
  // The request must leave before the first header send. Placed after it, the request send would
  // move the read position and the continuations would read on from the request instead of the
  // remaining headers.
  EXPECT_EQ(sent_words(*combined, target_tile), stream);
}

TEST(HostEndToEndTest, TileToHost) {
  const std::uint16_t target = 0x104;
  const std::uint32_t tile_address = 0x52004;
  const std::uint32_t packet_address = 0x50160;
  const std::uint32_t command_address = 0x50180;

  // Long chunks up to and past a host page end, then a shorter Long and a Short chunk.
  const auto chunks = plan_tile_to_host(target, tile_address, 0xF00, 700);
  const auto program = assemble_tile_to_host_target_program(target, tile_address, 0xF00, 700,
                                                            packet_address, command_address);
  ASSERT_TRUE(chunks.has_value() && program.has_value());
  std::vector<std::uint32_t> sizes;
  for (const HostTransferChunk& chunk : *chunks) sizes.push_back(chunk.bytes);
  // The first 256 bytes run from host offset 0xF00 to 0x1000, the page end. After another 256, 188
  // are left: 128 go as two 64-byte units and the remaining 60 as a Short chunk.
  ASSERT_EQ(sizes, (std::vector<std::uint32_t>{256, 256, 128, 60}));

  Memory target_tile;
  store(target_tile, packet_address, program->packet_words);
  for (std::uint32_t address = tile_address; address < tile_address + 700; address += 4) {
    // Each payload word is distinct, for example 0xDA052004 at 0x52004, so a skipped, repeated or
    // misordered payload changes the stream.
    target_tile[address] = 0xDA000000 | address;  // payload words name their own address
  }
  // Each chunk's header, then its payload; the close header last.
  Words stream;
  for (const HostTransferChunk& chunk : *chunks) {
    stream.push_back(chunk.header.word0);
    stream.push_back(chunk.header.word1);
    for (std::uint32_t offset = 0; offset < chunk.bytes; offset += 4) {
      stream.push_back(0xDA000000 | (chunk.tile_address + offset));
    }
  }
  // The closing header is built on its own from the target and command address, so the comparison
  // does not depend on the assembler's packet words.
  const auto close = zero_byte_read_packet(target, command_address);
  ASSERT_TRUE(close.has_value());
  stream.push_back(close->word0);
  stream.push_back(close->word1);
  EXPECT_EQ(sent_words(program->instructions, target_tile), stream);

  // Request on its own tile.
  const auto tiles = host_hierarchy(target);
  const auto xreq = assemble_host_xreq_program(target, 0x50120);
  ASSERT_TRUE(tiles.has_value() && xreq.has_value());
  Memory xreq_tile;
  store(xreq_tile, 0x50120, xreq->packet_words);
  const auto xreq_framed = wrap_host_xreq_operation(tiles->xreq_physical_tile, xreq->instructions);
  ASSERT_TRUE(xreq_framed.has_value());
  expect_framed(*xreq_framed, 0x604, SYNC_HOST_INSTRUCTION);
  EXPECT_EQ(sent_words(*xreq_framed, xreq_tile), (Words{0x100, 0}));

  const auto target_framed = wrap_host_target_operation(target, program->instructions);
  ASSERT_TRUE(target_framed.has_value());
  expect_framed(*target_framed, 0x604, SYNC_ALL_INSTRUCTION);
  // Apart from its return, the program must appear word for word between the three-word prologue
  // and the four-word ending.
  EXPECT_EQ(Words(target_framed->begin() + 3, target_framed->end() - 4),
            Words(program->instructions.begin(), program->instructions.end() - 1));
  EXPECT_EQ(sent_words(*target_framed, target_tile), stream);

  // Combined: the request leaves after the transfer register is set, before the first header.
  const std::uint32_t local_xreq_address = 0x50300;
  const auto local_xreq = assemble_host_xreq_program(target, local_xreq_address);
  ASSERT_TRUE(local_xreq.has_value());
  store(target_tile, local_xreq_address, local_xreq->packet_words);
  const auto combined =
      wrap_combined_host_operation(target, program->instructions, local_xreq_address);
  ASSERT_TRUE(combined.has_value());
  expect_framed(*combined, 0x604, SYNC_HOST_INSTRUCTION);
  EXPECT_EQ(Words(combined->begin() + 3, combined->begin() + 6),
            (Words{0x19800001, 0x438080A6, local_xreq->instructions[0]}));
  Words combined_stream = local_xreq->packet_words;
  combined_stream.insert(combined_stream.end(), stream.begin(), stream.end());
  // Headers and payloads keep their order behind the request because each of their sends names its
  // own address, so the inserted send does not disturb them.
  EXPECT_EQ(sent_words(*combined, target_tile), combined_stream);
}

}  // namespace
}  // namespace loomwire
