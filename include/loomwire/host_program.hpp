// Host programs: the framing of host operations, host exchange requests, and the tile programs of
// a host command read, a host-to-tile transfer and a tile-to-host transfer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/error.hpp"
#include "loomwire/host_transfer.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Host programs - Constants

// Special registers that host programs write through register m8: the tile's host multiplexer,
// and the transfer setting (the word count of a host-to-tile stream, 1 otherwise).
inline constexpr std::uint8_t HOST_MUX_SPECIAL = 0xA0;
inline constexpr std::uint8_t HOST_TRANSFER_SPECIAL = 0xA6;
inline constexpr std::uint8_t HOST_SCRATCH_REGISTER = 8;  // m8
// The multiplexer value that deselects the host: above every tile's number.
inline constexpr std::uint32_t HOST_MUX_IDLE = 0x640;
// A request packet has one bit per endpoint: indexes 0..23 in word 0, 24..55 in word 1.
inline constexpr std::uint32_t HOST_XREQ_WORD0_ENDPOINTS = 24;
inline constexpr std::uint32_t MAX_HOST_ENDPOINT_INDEX = 55;
// Words of a host packet header and of an exchange-request packet.
inline constexpr std::uint32_t HOST_HEADER_WORDS = 2;

// Host programs - Values

// What every host program assembler returns: the program's words, and the packet words the
// caller stores in tile memory from the program's packet address on before it runs.
struct TileToHostProgram {
  std::vector<Word> instructions;
  std::vector<Word> packet_words;
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// The tile that issues the host exchange request for a target, and the target.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;    // target & 0x3D
  std::uint16_t target_physical_tile = 0;  // the target, unchanged
  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// Host programs - Framing

// prologue (setzi $m8 mux, put $0xa0, entry_sync) + operation without its return + epilogue
// (sync all, setzi $m8 0x640, put $0xa0, return): n + 6 words. Schedule("host target operation
// return") when the operation is empty or does not end with the return word (checked first);
// HostPacket for a tile above 4095.
[[nodiscard]] Result<std::vector<Word>> wrap_host_operation(std::uint16_t physical_tile,
                                                            std::span<const Word> operation,
                                                            Word entry_sync);
// wrap_host_operation with SYNC_HOST_INSTRUCTION: the exchange-request tile's frame.
[[nodiscard]] Result<std::vector<Word>> wrap_host_xreq_operation(std::uint16_t physical_tile,
                                                                 std::span<const Word> operation);
// wrap_host_operation with SYNC_ALL_INSTRUCTION: the target tile's frame.
[[nodiscard]] Result<std::vector<Word>> wrap_host_target_operation(std::uint16_t physical_tile,
                                                                   std::span<const Word> operation);

// One program for a target that issues its own exchange request: the send of the two-word
// request packet at `xreq_packet_address` goes right after the operation's two-word prefix.
// Errors, in order: Schedule("local host operation return"), Schedule("local host operation
// prefix") (body under two words or address not a multiple of 8), HostPacket (tile),
// Schedule("send instruction operand") (address 0x100000 or more).
[[nodiscard]] Result<std::vector<Word>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const Word> operation,
    std::uint32_t xreq_packet_address);

// Appends the epilogue without its return word: sync all, setzi $m8 0x640, put $0xa0.
void append_local_host_completion(std::vector<Word>& instructions);

// Host programs - Exchange requests

// HostPacket for a target above 4095.
[[nodiscard]] Result<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile) noexcept;

// A target's request tile is its column at row 0, lane 0.
static_assert(HOST_XREQ_TILE_MASK == PHYSICAL_COLUMN_MASK);

// The endpoint index of a target: 2 * row + lane (2 * (t >> 6) + ((t >> 1) & 1)), the bits its
// request tile drops.
[[nodiscard]] constexpr std::uint32_t host_endpoint_index(
    std::uint16_t target_physical_tile) noexcept {
  return 2 * std::uint32_t{physical_row(target_physical_tile)} +
         physical_lane(target_physical_tile);
}

// The request program [send 2 words from packet_address, return] and its two bitmap words, one
// bit per target endpoint. HostPacket for an empty list, a packet address not a multiple of 8, a
// target above 4095, or a target with no bit in the two words (endpoint index above 55);
// Schedule("send instruction operand") for a packet address of 0x100000 or more.
[[nodiscard]] Result<TileToHostProgram> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address);
[[nodiscard]] Result<TileToHostProgram> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

// Host programs - Target programs

// The framed program of physical tile 0 that reads one command word from `host_offset` into
// `destination_address` and sends it on: 15 words and 4 packet words (the request for tile 0,
// then the read header). HostPacket for a packet address not a multiple of 8 or a destination or
// host offset the read header refuses; Schedule("send instruction operand") for a packet address
// of 0xFFFF8 or more.
[[nodiscard]] Result<TileToHostProgram> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset);

// The bare target program that asks the host for a range, one header per chunk in one stream:
// n + 4 words, 2n packet words, the stream-end bits only in the last header. The planner's
// errors; HostPacket for a packet address not a multiple of 8; Schedule("send instruction
// operand") for a packet address of 0x100000 or more.
[[nodiscard]] Result<TileToHostProgram> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// The bare target program that sends a range to the host, header and payload per chunk, then a
// close header at packet_address + 8n: 2n + 6 words, 2n + 2 packet words. The planner's errors;
// HostPacket for a packet address not a multiple of 8, a close address past 0xFFFFFFFF or a
// command address the close header refuses; Schedule("send instruction operand") for a header,
// payload or close address of 0x100000 or more.
[[nodiscard]] Result<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

// The instructions of a tile-to-host target program for already planned chunks. HostPacket for
// no chunks, a packet address not a multiple of 8, or a chunk whose bytes are under 4 or not a
// multiple of 4; Schedule("send instruction operand") for a chunk over 256 bytes or an address of
// 0x100000 or more.
[[nodiscard]] Result<std::vector<Word>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address);

}  // namespace loomwire
