// Host packets, host transfer planning and the host programs on arbitrary arguments.
//
// - Headers: each builder fails exactly when the header model does, and otherwise returns the
//   model's two words.
// - Planning: both planners return exactly the chunks of the splitting model (or fail where it
//   does, always with HostPacket); a planned list starts at the requested addresses, is contiguous
//   on both sides, sums to the length, never crosses a 4096-byte host page, and every chunk is a
//   size its class accepts, with the header its builder gives.
// - Programs: the target programs have n + 4 instructions and 2n packet words (host to tile) or
//   2n + 6 and 2n + 2 (tile to host) for n planned chunks, word for word as laid out; the wrappers,
//   the exchange-request and command read programs have their documented lengths and words; every
//   failure is the error of the first failing check.
//
// Input: steps of an operation byte and its operands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "loomwire/host_program.hpp"
#include "loomwire/host_transfer.hpp"

namespace {

using loomwire::ExchangeError;
using loomwire::HostPacketHeader;
using loomwire::HostTransferChunk;
using loomwire::Result;
using loomwire::TileToHostProgram;
using loomwire::Word;
using loomwire::fuzz::FuzzInput;

// The refusal that the header and planning models stand for when they return nothing; the program
// checks also name it directly for bad packet addresses and tiles.
const ExchangeError HOST_PACKET = ExchangeError::host_packet();
// The refusal expected wherever send_word gives nothing, that is, when a count or word address
// does not fit the send instruction.
const ExchangeError SEND_OPERAND =
    ExchangeError::schedule(loomwire::schedule_message::SEND_INSTRUCTION_OPERAND);

// Headers - the model

enum class Packet { HostToTile, TileToHost };

// Gives the position of a tile address in the 16 KiB window as a count of 32-byte units, or
// nothing outside the window or off a 32-byte boundary. 0x50020 gives 1 and the last valid
// address, 0x53FE0, gives 0x3FE0 >> 5 = 511, so the result fits nine bits.
std::optional<std::uint32_t> window_field(std::uint32_t tile_address) {
  if (tile_address < 0x50000 || tile_address >= 0x54000 || tile_address % 32 != 0) return {};
  return (tile_address - 0x50000) >> 5;
}

// Builds the two header words straight from the bit layout, independently of the library's
// builders, and returns nothing where a builder must refuse. A tile-to-host header carries no tile
// address, so tile_address is ignored for that packet and callers may pass anything.
std::optional<HostPacketHeader> model_header(Packet packet, std::uint32_t tile,
                                             std::uint32_t tile_address, std::uint32_t host_offset,
                                             std::uint32_t bytes) {
  if (tile > 4095) return {};
  std::uint32_t field = 0;
  if (packet == Packet::HostToTile) {
    const auto window = window_field(tile_address);
    if (!window) return {};
    field = *window;
  }
  bool long_class = false;
  // The length alone picks the class, and the host offset must then be aligned to that class's
  // unit. 60 bytes at offset 4 is short, 64 bytes at offset 64 is long, while 64 bytes at offset
  // 32 and 61 bytes anywhere fit neither and are refused.
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) {
    long_class = false;
  } else if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) {
    long_class = true;
  } else {
    return {};
  }
  const unsigned shift = long_class ? 6 : 2;
  // The length takes four bits, in units of 4 or 64 bytes. 960 bytes is 15 units, but 1024 bytes
  // is 16, which does not fit and is written as 0. That leaves no ambiguity, because a length of
  // zero bytes was refused above.
  const std::uint64_t length = long_class && bytes == 1024 ? 0 : bytes >> shift;
  // The sum is done in 64 bits so that a large offset is caught by the next check instead of
  // losing its top bits. Bit 31 must stay free for the tile's low bit. For the short class the
  // last usable offset is 0x1FFFFFFC, where 4 bytes give 0x7FFFFFF1; 0x20000000 is refused. A long
  // offset is divided by 64 and stays below the limit for any 32-bit value.
  const std::uint64_t address_length = std::uint64_t{host_offset >> shift} << 4 | length;
  if (address_length > 0x7FFFFFFF) return {};
  const Word kind = packet == Packet::HostToTile ? (long_class ? 0xEC000200 : 0xCC000200)
                                                 : (long_class ? 0xA0000000 : 0x80000000);
  // The tile number is split: its low bit goes to bit 15 of the first word and again to bit 31 of
  // the second, and the rest starts at bit 16. Tile 5 gives 0x00028000 and 0x80000000.
  const Word route0 = (tile >> 1) << 16 | (tile & 1) << 15;
  const Word route1 = (tile & 1) << 31;
  return HostPacketHeader{kind | route0 | field, route1 | static_cast<Word>(address_length)};
}

// Compares a library result with a model's answer: both must succeed with equal values, or both
// must fail. An empty optional has no room for a reason, so this helper suits only functions whose
// every refusal is HOST_PACKET.
template <class T>
void check_same(const Result<T>& actual, const std::optional<T>& expected) {
  CHECK_EQ(actual.has_value(), expected.has_value());
  if (actual) {
    CHECK(*actual == *expected);
  } else {
    CHECK_EQ(actual.error(), HOST_PACKET);
  }
}

// The edges surround 4095, the last tile accepted. The cast keeps the low 16 bits, so edge 0
// stepped down by one becomes 0xFFFF and is a refused tile.
std::uint16_t any_tile(FuzzInput& in) {
  return static_cast<std::uint16_t>(in.value({0, 1, 2, 63, 1409, 1471, 4095, 4096, 0xFFFF}, 4200));
}
// The edges cover both limits that matter: the window 0x50000 to 0x54000 for host-to-tile headers,
// and 0x100000, the first byte address whose word address (0x40000) no longer fits a send.
std::uint32_t any_tile_address(FuzzInput& in) {
  return in.value({0, 0x50000, 0x50020, 0x53FE0, 0x54000, 0x60000, 0xFFFE0, 0x100000, 0xFFFFFFE0},
                  0x110000);
}
// The edges sit around a 4096-byte page end, around the last offset a short packet can carry
// (0x1FFFFFFC), and near the top of 32 bits, where a plan's running host address would overflow.
std::uint32_t any_host_offset(FuzzInput& in) {
  return in.value({0, 4, 32, 64, 0xFC0, 0xFE0, 0x1000, 0x1FFFFFFC, 0x20000000, 0xFFFFFFC0}, 0x4000);
}
// A transfer length below 256 KiB. Longer host-to-tile transfers fail at the 16 KiB tile window
// like shorter ones, and a tile-to-host transfer that long is only a longer list, but either
// would cost a pass over millions of chunks per run.
std::uint32_t any_bytes(FuzzInput& in) {
  // The remainder is taken after value has applied its step, so it also bounds wrapped results:
  // edge 0 moved by -4 is 0xFFFFFFFC and becomes 0x3FFFC.
  return in.value({0, 4, 60, 64, 256, 1024, 1028, 2048, 4096, 0x4000, 0x3FFFC}, 0x5000) % 0x40000;
}
// 0xFFFF8 is the last 8-byte aligned address a send can reach, and a second packet 8 bytes further
// on already fails. 0xFFFFFFF8 makes the sum of address and packet list exceed 32 bits.
std::uint32_t any_packet_address(FuzzInput& in) {
  return in.value({0, 0x50160, 0x54000, 0xFFFF8, 0x100000, 0xFFFFFFF8}, 0x110000);
}

void fuzz_headers(FuzzInput& in) {
  const std::uint16_t tile = any_tile(in);
  const std::uint32_t tile_address = any_tile_address(in);
  const std::uint32_t host_offset = any_host_offset(in);
  const std::uint32_t bytes = in.value({0, 4, 60, 61, 64, 960, 1024, 1088}, 1100);
  check_same(loomwire::host_to_tile_packet(tile, tile_address, host_offset, bytes),
             model_header(Packet::HostToTile, tile, tile_address, host_offset, bytes));
  check_same(loomwire::tile_to_host_packet(tile, host_offset, bytes),
             model_header(Packet::TileToHost, tile, 0, host_offset, bytes));

  // The closing packet has the short host-to-tile layout with host offset 0 and length 0.
  // model_header refuses a length of 0, so the words are composed here by hand, under the same
  // tile and window conditions.
  std::optional<HostPacketHeader> close;
  if (tile <= 4095 && window_field(tile_address)) {
    close = HostPacketHeader{
        0xCC000200 | (Word{tile} >> 1) << 16 | (Word{tile} & 1) << 15 | *window_field(tile_address),
        (Word{tile} & 1) << 31};
  }
  check_same(loomwire::zero_byte_read_packet(tile, tile_address), close);

  const Result<std::uint32_t> mux = loomwire::host_mux_for_tile(tile);
  CHECK_EQ(mux.has_value(), tile <= 4095);
  // The mask 0x3D keeps bits 0 and 2 to 5 of the tile, so tiles that differ only in bit 1 or above
  // bit 5 share a value. Tiles 0 and 2 both give 0x600, and tile 1471 (0x5BF) gives 0x63D.
  if (mux) CHECK_EQ(*mux, 0x600U + (tile & 0x3DU));
  CHECK_EQ(loomwire::validate_host_tile(tile).has_value(), tile <= 4095);
}

// Planning - the model

std::uint32_t model_chunk_bytes(std::uint32_t host_offset, std::uint32_t remaining,
                                std::uint32_t long_max) {
  const std::uint32_t page_room = 4096 - host_offset % 4096;
  const std::uint32_t n = remaining < page_room ? remaining : page_room;
  // When more than 60 bytes are available but the long class is not possible, the step is 32
  // rather than 60. This keeps a 32-byte aligned tile address aligned, which the next host-to-tile
  // header requires.
  if (host_offset % 64 != 0 || n < 64) return n > 60 ? 32 : n;
  return (n < long_max ? n : long_max) / 64 * 64;
}

// Repeats choose, build the header and advance until no bytes remain. One chunk without a valid
// header refuses the whole transfer, so no partial list is returned. A host-to-tile transfer from
// offset 0xFF0 that goes on past the page end is refused this way: its first chunk is 16 bytes,
// which leaves the tile address off a 32-byte boundary.
std::optional<std::vector<HostTransferChunk>> model_plan(Packet packet, std::uint16_t tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || host_offset % 4 != 0) return {};
  if (tile_address % (packet == Packet::HostToTile ? 32 : 4) != 0) return {};
  // Tile-to-host chunks stop at 256 bytes because the tile sends each payload with one
  // instruction, and 64 words is the most a send can count.
  const std::uint32_t long_max = packet == Packet::HostToTile ? 1024 : 256;
  std::vector<HostTransferChunk> chunks;
  // Both positions are held in 64 bits so that running past 32 bits can be seen below instead of
  // wrapping to a low address.
  std::uint64_t tile_at = tile_address, host_at = host_offset;
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    const std::uint32_t n =
        model_chunk_bytes(static_cast<std::uint32_t>(host_at), remaining, long_max);
    if (n == 0) return {};
    const auto header = model_header(packet, tile, static_cast<std::uint32_t>(tile_at),
                                     static_cast<std::uint32_t>(host_at), n);
    if (!header) return {};
    chunks.push_back(
        {static_cast<std::uint32_t>(tile_at), static_cast<std::uint32_t>(host_at), n, *header});
    tile_at += n;
    host_at += n;
    // This comes before the remaining length is reduced, so a transfer ending exactly at 2^32 is
    // refused too. 64 bytes at host offset 0xFFFFFFC0 have a valid header but still give no plan.
    // It also keeps the narrowing casts at the top of the loop lossless.
    if (tile_at > 0xFFFFFFFF || host_at > 0xFFFFFFFF) return {};
    remaining -= n;
  }
  return chunks;
}

// The invariants of a planned list, stated directly.
void check_chunks(const std::vector<HostTransferChunk>& chunks, std::uint32_t tile_address,
                  std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t long_max) {
  CHECK(!chunks.empty());
  std::uint64_t tile_at = tile_address, host_at = host_offset, sum = 0;
  for (const HostTransferChunk& chunk : chunks) {
    CHECK_EQ(std::uint64_t{chunk.tile_address}, tile_at);
    CHECK_EQ(std::uint64_t{chunk.host_offset}, host_at);
    CHECK(chunk.host_offset % 4096 + chunk.bytes <= 4096);  // never crosses a host page
    const bool short_class = chunk.bytes >= 4 && chunk.bytes <= 60 && chunk.bytes % 4 == 0;
    const bool long_class = chunk.bytes >= 64 && chunk.bytes <= long_max && chunk.bytes % 64 == 0 &&
                            chunk.host_offset % 64 == 0;
    CHECK(short_class || long_class);
    tile_at += chunk.bytes;
    host_at += chunk.bytes;
    sum += chunk.bytes;
  }
  CHECK_EQ(sum, std::uint64_t{bytes});
}

// Compares the plan with the model, then tests the list's own rules separately, so that a mistake
// shared by the planner and the model can still be caught by check_chunks.
void check_plan(Packet packet, const Result<std::vector<HostTransferChunk>>& plan,
                std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
                std::uint32_t bytes) {
  check_same(plan, model_plan(packet, tile, tile_address, host_offset, bytes));
  if (plan) {
    check_chunks(*plan, tile_address, host_offset, bytes,
                 packet == Packet::HostToTile ? 1024 : 256);
  }
}

// Both planners get the same operands, although their limits differ: a tile address outside the
// window is refused for host-to-tile but can still be planned for tile-to-host.
void fuzz_plans(FuzzInput& in) {
  const std::uint16_t tile = any_tile(in);
  const std::uint32_t tile_address = any_tile_address(in);
  const std::uint32_t host_offset = any_host_offset(in);
  const std::uint32_t bytes = any_bytes(in);
  check_plan(Packet::HostToTile,
             loomwire::plan_host_to_tile(tile, tile_address, host_offset, bytes), tile,
             tile_address, host_offset, bytes);
  check_plan(Packet::TileToHost,
             loomwire::plan_tile_to_host(tile, tile_address, host_offset, bytes), tile,
             tile_address, host_offset, bytes);
}

// Programs

// encode_send(count - 1, 3, byte_address / 4) with the arguments as wide as they come: nothing when
// the word address does not fit 18 bits or the count is not 1..64.
std::optional<Word> send_word(std::uint64_t count, std::uint64_t byte_address) {
  if (count == 0 || count > 64 || byte_address / 4 > 0x3FFFF) return {};
  // The 3 in the constant is the direction, the count less one starts at bit 21 and the word
  // address at bit 3. send_word(2, 0x50160) is 0x782A02C3, from word address 0x14058. The division
  // drops the low two address bits, so alignment has to be checked by the caller.
  return 0x78000003 | static_cast<Word>(count - 1) << 21 | static_cast<Word>(byte_address / 4) << 3;
}

// Expects either exactly this error or exactly these words. On a refusal the word lists are not
// looked at, so callers may pass them empty or half built.
void check_program(const Result<TileToHostProgram>& program,
                   const std::optional<ExchangeError>& expected_error,
                   const std::vector<Word>& instructions, const std::vector<Word>& packet_words) {
  CHECK_EQ(program.has_value(), !expected_error.has_value());
  if (!program) {
    CHECK_EQ(program.error(), *expected_error);
    return;
  }
  CHECK(program->instructions == instructions);
  CHECK(program->packet_words == packet_words);
}

// Takes the chunks from the library's own planner, which fuzz_plans checks on its own, and tests
// only how the program is laid out around them. The order of the branches is the order in which
// the faults must be reported: plan, packet alignment, then send range.
void fuzz_host_to_tile_program(FuzzInput& in) {
  const std::uint16_t tile = any_tile(in);
  const std::uint32_t tile_address = any_tile_address(in);
  const std::uint32_t host_offset = any_host_offset(in);
  const std::uint32_t bytes = any_bytes(in);
  const std::uint32_t packet_address = any_packet_address(in);
  const Result<TileToHostProgram> program = loomwire::assemble_host_to_tile_target_program(
      tile, tile_address, host_offset, bytes, packet_address);

  const Result<std::vector<HostTransferChunk>> plan =
      loomwire::plan_host_to_tile(tile, tile_address, host_offset, bytes);
  std::optional<ExchangeError> expected;
  std::vector<Word> instructions, packet_words;
  if (!plan) {
    expected = plan.error();
  } else if (packet_address % 8 != 0) {
    expected = HOST_PACKET;
  } else if (!send_word(2, packet_address)) {
    expected = SEND_OPERAND;
  } else {
    const std::size_t n = plan->size();
    // The first two words load the transfer's length in words into register 8 and put it in
    // special register 0xA6; 100 bytes give 0x19800019. any_bytes keeps the count below 0x10000,
    // so it cannot reach the register bits. The send then covers the first header, two words.
    instructions = {0x19800000 | bytes / 4, 0x438080A6, *send_word(2, packet_address)};
    // Each further header goes out with a continuation that also advances by two words. A
    // successful plan has at least one chunk, so n - 1 cannot wrap.
    instructions.insert(instructions.end(), n - 1, 0x70200003);
    instructions.push_back(loomwire::SYNC_0_INSTRUCTION);
    instructions.push_back(loomwire::RETURN_INSTRUCTION);
    CHECK_EQ(instructions.size(), n + 4);
    for (std::size_t i = 0; i < n; ++i) {
      const HostPacketHeader& header = (*plan)[i].header;
      // The mask clears bits 26 and 27 in each header but the last, so the kind bits 0xEC000200
      // become 0xE0000200. With a single chunk nothing is cleared.
      packet_words.push_back(i + 1 == n ? header.word0 : header.word0 & 0xF3FFFFFF);
      packet_words.push_back(header.word1);
    }
    CHECK_EQ(packet_words.size(), 2 * n);
  }
  check_program(program, expected, instructions, packet_words);
}

// Each chunk needs a send for its header and another for its payload, and a zero-byte read packet
// to command_address closes the program. Its header is stored right after the chunk headers, at
// packet_address + 8n, so that address has to fit 32 bits as well.
void fuzz_tile_to_host_program(FuzzInput& in) {
  const std::uint16_t tile = any_tile(in);
  const std::uint32_t tile_address = any_tile_address(in);
  const std::uint32_t host_offset = any_host_offset(in);
  const std::uint32_t bytes = any_bytes(in);
  const std::uint32_t packet_address = any_packet_address(in);
  const std::uint32_t command_address = any_tile_address(in);
  const Result<TileToHostProgram> program = loomwire::assemble_tile_to_host_target_program(
      tile, tile_address, host_offset, bytes, packet_address, command_address);

  const Result<std::vector<HostTransferChunk>> plan =
      loomwire::plan_tile_to_host(tile, tile_address, host_offset, bytes);
  const Result<HostPacketHeader> close = loomwire::zero_byte_read_packet(tile, command_address);
  std::optional<ExchangeError> expected;
  std::vector<Word> instructions, packet_words;
  if (!plan) {
    expected = plan.error();
  } else if (packet_address % 8 != 0 ||
             std::uint64_t{packet_address} + 8 * plan->size() > 0xFFFFFFFF || !close) {
    expected = HOST_PACKET;
  } else {
    const std::size_t n = plan->size();
    const std::uint64_t close_address = std::uint64_t{packet_address} + 8 * n;
    instructions = {0x19800001, 0x438080A6};
    for (std::size_t i = 0; i < n; ++i) {
      const auto header_send = send_word(2, packet_address + 8 * std::uint64_t{i});
      const auto payload_send = send_word((*plan)[i].bytes / 4, (*plan)[i].tile_address);
      // A plan may hold tile addresses that a send cannot reach, since its headers do not carry
      // them: 0x100000 can be planned but fails here. The words collected up to this point are
      // left as they are, because check_program ignores them once an error is expected.
      if (!header_send || !payload_send) {
        expected = SEND_OPERAND;
        break;
      }
      instructions.push_back(*header_send);
      instructions.push_back(*payload_send);
      CHECK_EQ(loomwire::instruction_advance(*payload_send), (*plan)[i].bytes / 4);
      packet_words.push_back((*plan)[i].header.word0);
      packet_words.push_back((*plan)[i].header.word1);
    }
    const auto close_send = send_word(2, close_address);
    if (!close_send) expected = SEND_OPERAND;
    if (!expected) {
      // 0x40A00001 is a plain delay with an advance of 2, placed before the closing send. The two
      // opening words, 2n sends and these four give the 2n + 6 checked below.
      instructions.insert(instructions.end(), {0x40A00001, *close_send, 0x41800000, 0x43A00000});
      packet_words.push_back(close->word0);
      packet_words.push_back(close->word1);
      CHECK_EQ(instructions.size(), 2 * n + 6);
      CHECK_EQ(packet_words.size(), 2 * n + 2);
    }
  }
  check_program(program, expected, instructions, packet_words);
}

// tile_to_host_target_instructions on chunks of anything: HostPacket for no chunks, a misaligned
// packet address or a chunk that is not a whole number of words (at least one); the send error
// for an address or a length a send cannot carry; when both kinds of fault are present, either.
void fuzz_target_instructions(FuzzInput& in) {
  std::vector<HostTransferChunk> chunks(in.index(6));
  for (HostTransferChunk& chunk : chunks) {
    chunk.tile_address = any_tile_address(in);
    chunk.host_offset = in.u32();
    chunk.bytes = in.value({0, 3, 4, 5, 60, 256, 260, 0xFFFFFFFC}, 300);
    // The host offset and header are arbitrary because the instructions depend only on a chunk's
    // tile address and length.
    chunk.header = {in.u32(), in.u32()};
  }
  const std::uint32_t packet_address = any_packet_address(in);
  const std::uint32_t close_address = any_packet_address(in);
  const Result<std::vector<Word>> result =
      loomwire::tile_to_host_target_instructions(chunks, packet_address, close_address);

  // Both kinds of fault are gathered over all chunks instead of stopping at the first, because the
  // order in which the function finds them is left open.
  bool host_packet = chunks.empty() || packet_address % 8 != 0;
  bool send_fault = false;
  std::vector<Word> instructions = {0x19800001, 0x438080A6};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    host_packet |= chunks[i].bytes < 4 || chunks[i].bytes % 4 != 0;
    const auto header_send = send_word(2, packet_address + 8 * std::uint64_t{i});
    const auto payload_send = send_word(chunks[i].bytes / 4, chunks[i].tile_address);
    // A length below 4 bytes gives a count of 0, which send_word refuses, but that fault is
    // already counted as HostPacket and must not be counted as a send fault too. A length of 5
    // rounds down to one valid word, so it is a HostPacket fault alone.
    send_fault |= !header_send || (chunks[i].bytes >= 4 && !payload_send);
    if (header_send && payload_send)
      instructions.insert(instructions.end(), {*header_send, *payload_send});
  }
  const auto close_send = send_word(2, close_address);
  send_fault |= !close_send;
  if (!host_packet && !send_fault) {
    CHECK(result.has_value());
    instructions.insert(instructions.end(), {0x40A00001, *close_send, 0x41800000, 0x43A00000});
    CHECK_EQ(result->size(), 2 * chunks.size() + 6);
    CHECK(*result == instructions);
    return;
  }
  CHECK(!result);
  if (host_packet && send_fault) {
    CHECK(result.error() == HOST_PACKET || result.error() == SEND_OPERAND);
  } else {
    CHECK_EQ(result.error(), host_packet ? HOST_PACKET : SEND_OPERAND);
  }
}

// Makes up to seven words, about half of them returns, and in about three of four cases forces the
// last one to be a return. Without that bias, arbitrary words would rarely get past the wrappers'
// first check; returns inside the operation occur as well.
std::vector<Word> any_operation(FuzzInput& in) {
  std::vector<Word> operation(in.index(8));
  for (Word& w : operation) {
    const std::uint8_t choice = in.byte();
    w = choice < 0x80 ? loomwire::RETURN_INSTRUCTION : in.u32();
  }
  if (!operation.empty() && in.byte() < 0xC0) operation.back() = loomwire::RETURN_INSTRUCTION;
  return operation;
}

void fuzz_wrappers(FuzzInput& in) {
  const std::uint16_t tile = any_tile(in);
  const std::vector<Word> operation = any_operation(in);
  // Kept so that the check after the call can show that the wrapper left its argument unchanged.
  const std::vector<Word> original = operation;
  const Word entry_sync = in.flag() ? in.u32() : loomwire::SYNC_ALL_INSTRUCTION;
  const bool returns = !operation.empty() && operation.back() == loomwire::RETURN_INSTRUCTION;
  const std::size_t n = operation.size();

  const Result<std::vector<Word>> wrapped =
      loomwire::wrap_host_operation(tile, operation, entry_sync);
  CHECK(operation == original);
  // The missing return is tested before the tile, so an operation with both faults must report the
  // return. Past this branch the operation has at least one word, which makes end() - 1 valid
  // below.
  if (!returns) {
    CHECK(!wrapped);
    CHECK_EQ(wrapped.error(),
             ExchangeError::schedule(loomwire::schedule_message::HOST_TARGET_OPERATION_RETURN));
  } else if (tile > 4095) {
    CHECK(!wrapped);
    CHECK_EQ(wrapped.error(), HOST_PACKET);
  } else {
    CHECK(wrapped.has_value());
    // Register 8 gets the value host_mux_for_tile gives for the tile, and it goes to special
    // register 0xA0 before the entry sync. The operation's own return is dropped, since the
    // closing words bring a final 0x43A00000: 3 + (n - 1) + 4 = n + 6.
    std::vector<Word> expected = {0x19800600 + (tile & 0x3DU), 0x438080A0, entry_sync};
    expected.insert(expected.end(), operation.begin(), operation.end() - 1);
    expected.insert(expected.end(), {0x41800007, 0x19800640, 0x438080A0, 0x43A00000});
    CHECK_EQ(wrapped->size(), n + 6);
    CHECK(*wrapped == expected);
    const auto xreq = loomwire::wrap_host_xreq_operation(tile, operation);
    const auto target = loomwire::wrap_host_target_operation(tile, operation);
    CHECK(xreq.has_value() && target.has_value());
    // The two named wrappers must differ from the general one only in the entry sync, the third
    // word.
    expected[2] = loomwire::SYNC_HOST_INSTRUCTION;
    CHECK(*xreq == expected);
    expected[2] = loomwire::SYNC_ALL_INSTRUCTION;
    CHECK(*target == expected);
  }

  const std::uint32_t address = any_packet_address(in);
  const Result<std::vector<Word>> combined =
      loomwire::wrap_combined_host_operation(tile, operation, address);
  std::optional<ExchangeError> expected_error;
  if (!returns) {
    expected_error =
        ExchangeError::schedule(loomwire::schedule_message::LOCAL_HOST_OPERATION_RETURN);
  } else if (n < 3 || address % 8 != 0) {
    expected_error =
        ExchangeError::schedule(loomwire::schedule_message::LOCAL_HOST_OPERATION_PREFIX);
  } else if (tile > 4095) {
    expected_error = HOST_PACKET;
  } else if (!send_word(2, address)) {
    expected_error = SEND_OPERAND;
  }
  CHECK_EQ(combined.has_value(), !expected_error.has_value());
  if (!combined) {
    CHECK_EQ(combined.error(), *expected_error);
  } else {
    std::vector<Word> expected = {
        0x19800600 + (tile & 0x3DU), 0x438080A0, 0x4180000F, operation[0], operation[1],
        *send_word(2, address)};
    expected.insert(expected.end(), operation.begin() + 2, operation.end() - 1);
    expected.insert(expected.end(), {0x41800007, 0x19800640, 0x438080A0, 0x43A00000});
    CHECK_EQ(combined->size(), n + 7);
    CHECK(*combined == expected);
  }

  // The completion is appended as it is, with no check or removal of a trailing return, and it
  // adds no return of its own. An empty operation is valid here and becomes just the three words.
  std::vector<Word> completed = operation;
  loomwire::append_local_host_completion(completed);
  CHECK_EQ(completed.size(), n + 3);
  for (std::size_t i = 0; i < n; ++i) CHECK_EQ(completed[i], operation[i]);
  CHECK_EQ(completed[n], 0x41800007U);
  CHECK_EQ(completed[n + 1], 0x19800640U);
  CHECK_EQ(completed[n + 2], 0x438080A0U);
}

// Models the request packet as a bitmap in which each target sets one bit, so duplicates and
// targets that share an index change nothing. Faults in the list or the packet alignment are
// reported before an address out of a send's range.
void fuzz_requests(FuzzInput& in) {
  std::vector<std::uint16_t> targets(in.index(5));
  for (auto& target : targets) {
    target = static_cast<std::uint16_t>(in.value({0, 1, 1471, 1791, 1792, 4095, 4096}, 1800));
  }
  const std::uint32_t packet_address = any_packet_address(in);

  std::optional<ExchangeError> expected;
  Word bitmap[2] = {0, 0};
  if (targets.empty() || packet_address % 8 != 0) expected = HOST_PACKET;
  for (const std::uint16_t target : targets) {
    if (expected) break;
    // Each group of 64 tiles has two bits, chosen by bit 1 of the tile. Target 1471 is in group 22
    // with that bit set, so its index is 45 and it sets bit 21 of the second word. Target 1791
    // gives 55, the last index accepted, and 1792 gives 56.
    const std::uint32_t index =
        2 * (std::uint32_t{target} >> 6) + ((std::uint32_t{target} >> 1) & 1);
    // Targets whose endpoint index has no bit in the two words are refused as well.
    if (target > 4095 || index > 55) {
      expected = HOST_PACKET;
    } else if (index < 24) {
      bitmap[0] |= Word{1} << index;
    } else {
      bitmap[1] |= Word{1} << (index - 24);
    }
  }
  if (!expected && !send_word(2, packet_address)) expected = SEND_OPERAND;

  const Result<TileToHostProgram> program =
      loomwire::assemble_host_xreq_program_for_targets(targets, packet_address);
  if (expected) {
    check_program(program, expected, {}, {});
  } else {
    check_program(program, expected, {*send_word(2, packet_address), 0x43A00000},
                  {bitmap[0], bitmap[1]});
  }
  if (targets.size() == 1) {
    const Result<TileToHostProgram> single =
        loomwire::assemble_host_xreq_program(targets[0], packet_address);
    CHECK_EQ(single.has_value(), program.has_value());
    if (single) CHECK(*single == *program);
    if (!single) CHECK_EQ(single.error(), program.error());
  }
  // The hierarchy accepts any tile up to 4095, so targets from 1792 upwards have one even though a
  // request for them is refused.
  if (!targets.empty()) {
    const Result<loomwire::HostHierarchy> hierarchy = loomwire::host_hierarchy(targets[0]);
    CHECK_EQ(hierarchy.has_value(), targets[0] <= 4095);
    if (hierarchy) {
      CHECK_EQ(hierarchy->xreq_physical_tile, targets[0] & 0x3D);
      CHECK_EQ(hierarchy->target_physical_tile, targets[0]);
    }
  }
}

void fuzz_command_read(FuzzInput& in) {
  const std::uint32_t packet_address = any_packet_address(in);
  const std::uint32_t destination = any_tile_address(in);
  const std::uint32_t host_offset = any_host_offset(in);
  const Result<TileToHostProgram> program =
      loomwire::assemble_host_command_read_program(packet_address, destination, host_offset);

  // The command is a 4-byte read addressed to tile 0, so the header model also settles whether the
  // destination lies in the window and whether the host offset is aligned and in range.
  const auto request = model_header(Packet::HostToTile, 0, destination, host_offset, 4);
  std::optional<ExchangeError> expected;
  if (packet_address % 8 != 0 || !request) {
    expected = HOST_PACKET;
  } else if (!send_word(2, packet_address) || !send_word(2, std::uint64_t{packet_address} + 8)) {
    expected = SEND_OPERAND;
  }
  if (expected) {
    check_program(program, expected, {}, {});
    return;
  }
  // The first packet, 1 and 0, is the bitmap fuzz_requests expects for target 0; the second is the
  // read request. The last send covers the one word at the destination, and its optional holds a
  // value because the window lies well below the send limit.
  check_program(
      program, expected,
      {0x19800600, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, *send_word(2, packet_address),
       *send_word(2, std::uint64_t{packet_address} + 8), 0x41800000, 0x41800007, 0x19800640,
       0x438080A0, 0x41800003, 0x40A00048, *send_word(1, destination), 0x43A00000},
      {0x1, 0x0, request->word0, request->word1});
  CHECK_EQ(program->instructions.size(), std::size_t{15});
  CHECK_EQ(program->packet_words.size(), std::size_t{4});
}

}  // namespace

// Each step uses at least its operation byte, so the loop ends with the input. Reads past the end
// give 0, so an empty input still runs fuzz_headers once with zero operands, and a step cut short
// is completed with zeros.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  do {
    switch (in.index(8)) {
      case 0:
        fuzz_headers(in);
        break;
      case 1:
        fuzz_plans(in);
        break;
      case 2:
        fuzz_host_to_tile_program(in);
        break;
      case 3:
        fuzz_tile_to_host_program(in);
        break;
      case 4:
        fuzz_target_instructions(in);
        break;
      case 5:
        fuzz_wrappers(in);
        break;
      case 6:
        fuzz_requests(in);
        break;
      default:
        fuzz_command_read(in);
        break;
    }
  } while (!in.empty());
  return 0;
}
