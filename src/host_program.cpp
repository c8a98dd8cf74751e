// Host programs: the frame around host operations, exchange requests, and the tile programs of a
// command read and of both transfer directions. Each program is built in a local vector after
// every check has passed, so a failure returns only the error.
#include "loomwire/host_program.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "loomwire/result.hpp"

namespace loomwire {

namespace {

// Host programs - Shared words

// The send of `words` words in the broadcast direction from word address `word_address`, or the
// send encoder's error. A word address beyond 32 bits is saturated, so the encoder refuses it
// like any other address past its field.
Result<Word> broadcast_send(std::uint32_t words, std::uint64_t word_address) noexcept {
  const auto base_word =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(word_address, UINT32_MAX));
  return encode_send(words - 1, DIRECTION_BROADCAST, base_word);
}

// setzi $m8 value; put $special, $m8.
void append_special_load(std::vector<Word>& instructions, std::uint8_t special,
                         std::uint32_t value) {
  instructions.push_back(setzi_m(HOST_SCRATCH_REGISTER, value));
  instructions.push_back(put_special_from_m8(special));
}

// Selects the tile's host multiplexer, then waits on `entry_sync`.
void append_prologue(std::vector<Word>& instructions, std::uint32_t mux, Word entry_sync) {
  append_special_load(instructions, HOST_MUX_SPECIAL, mux);
  instructions.push_back(entry_sync);
}

// The transfer setting of a tile-to-host program, which sends every packet itself.
constexpr std::uint32_t TILE_TO_HOST_TRANSFER_SETTING = 1;

// The physical tile that runs the command read program.
constexpr std::uint16_t COMMAND_READ_TILE = 0;
constexpr std::uint32_t COMMAND_BYTES = 4;
// Delay field of the wait between the command read and the send of the command word.
constexpr std::uint32_t COMMAND_SEND_DELAY = 72;
// Delay field of the gap between the last payload and the close header.
constexpr std::uint32_t CLOSE_DELAY = 1;

// The words of a target program that set the transfer register, ahead of its first send.
constexpr std::size_t PREFIX_WORDS = 2;

constexpr std::uint32_t PACKET_ALIGN = 8;  // packet words start on a two-word boundary
constexpr std::uint32_t WORD_BYTES = 4;

// The two request words for `targets`; HostPacket for a target above 4095 or with no bit.
Result<std::array<Word, 2>> xreq_bitmap(std::span<const std::uint16_t> targets) noexcept {
  std::array<Word, 2> bitmap{};
  for (const std::uint16_t target : targets) {
    LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(target));
    const std::uint32_t index = host_endpoint_index(target);
    if (index > MAX_HOST_ENDPOINT_INDEX) return std::unexpected(ExchangeError::host_packet());
    if (index < HOST_XREQ_WORD0_ENDPOINTS) {
      bitmap[0] |= Word{1} << index;
    } else {
      bitmap[1] |= Word{1} << (index - HOST_XREQ_WORD0_ENDPOINTS);
    }
  }
  return bitmap;
}

}  // namespace

// Host programs - Framing

void append_local_host_completion(std::vector<Word>& instructions) {
  instructions.push_back(SYNC_ALL_INSTRUCTION);
  append_special_load(instructions, HOST_MUX_SPECIAL, HOST_MUX_IDLE);
}

Result<std::vector<Word>> wrap_host_operation(std::uint16_t physical_tile,
                                              std::span<const Word> operation, Word entry_sync) {
  if (operation.empty() || operation.back() != RETURN_INSTRUCTION) {
    return std::unexpected(ExchangeError::schedule(schedule_message::HOST_TARGET_OPERATION_RETURN));
  }
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t mux, host_mux_for_tile(physical_tile));
  const std::span<const Word> body = operation.first(operation.size() - 1);
  std::vector<Word> program;
  program.reserve(operation.size() + 6);
  append_prologue(program, mux, entry_sync);
  program.insert(program.end(), body.begin(), body.end());
  append_local_host_completion(program);
  program.push_back(RETURN_INSTRUCTION);
  return program;
}

Result<std::vector<Word>> wrap_host_xreq_operation(std::uint16_t physical_tile,
                                                   std::span<const Word> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_HOST_INSTRUCTION);
}

Result<std::vector<Word>> wrap_host_target_operation(std::uint16_t physical_tile,
                                                     std::span<const Word> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_ALL_INSTRUCTION);
}

// The request send goes after the body's first two words, which set the transfer register, so
// the request leaves once that register holds its value and before the body's own sends.
Result<std::vector<Word>> wrap_combined_host_operation(std::uint16_t physical_tile,
                                                       std::span<const Word> operation,
                                                       std::uint32_t xreq_packet_address) {
  if (operation.empty() || operation.back() != RETURN_INSTRUCTION) {
    return std::unexpected(ExchangeError::schedule(schedule_message::LOCAL_HOST_OPERATION_RETURN));
  }
  const std::span<const Word> body = operation.first(operation.size() - 1);
  if (body.size() < PREFIX_WORDS || xreq_packet_address % PACKET_ALIGN != 0) {
    return std::unexpected(ExchangeError::schedule(schedule_message::LOCAL_HOST_OPERATION_PREFIX));
  }
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t mux, host_mux_for_tile(physical_tile));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word xreq_send,
                            broadcast_send(HOST_HEADER_WORDS, xreq_packet_address / WORD_BYTES));
  std::vector<Word> program;
  program.reserve(operation.size() + 7);
  append_prologue(program, mux, SYNC_HOST_INSTRUCTION);
  program.insert(program.end(), body.begin(), body.begin() + PREFIX_WORDS);
  program.push_back(xreq_send);
  program.insert(program.end(), body.begin() + PREFIX_WORDS, body.end());
  append_local_host_completion(program);
  program.push_back(RETURN_INSTRUCTION);
  return program;
}

// Host programs - Exchange requests

Result<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile) noexcept {
  LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(target_physical_tile));
  return HostHierarchy{.xreq_physical_tile = physical_column(target_physical_tile),
                       .target_physical_tile = target_physical_tile};
}

// A target above endpoint 55 has no bit in the request; it is refused rather than left out of
// the request.
Result<TileToHostProgram> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address) {
  if (target_physical_tiles.empty() || packet_address % PACKET_ALIGN != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  LOOMWIRE_ASSIGN_OR_RETURN(const auto bitmap, xreq_bitmap(target_physical_tiles));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word send,
                            broadcast_send(HOST_HEADER_WORDS, packet_address / WORD_BYTES));
  return TileToHostProgram{.instructions = {send, RETURN_INSTRUCTION},
                           .packet_words = {bitmap[0], bitmap[1]}};
}

Result<TileToHostProgram> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                     std::uint32_t packet_address) {
  return assemble_host_xreq_program_for_targets(std::span(&target_physical_tile, 1),
                                                packet_address);
}

// Host programs - Target programs

// Tile 0 requests its own exchange, asks the host for one word, then sends that word on. The
// request packet lies at packet_address and the read header right after it.
Result<TileToHostProgram> assemble_host_command_read_program(std::uint32_t packet_address,
                                                             std::uint32_t destination_address,
                                                             std::uint32_t host_offset) {
  if (packet_address % PACKET_ALIGN != 0) return std::unexpected(ExchangeError::host_packet());
  LOOMWIRE_ASSIGN_OR_RETURN(
      const HostPacketHeader request,
      host_to_tile_packet(COMMAND_READ_TILE, destination_address, host_offset, COMMAND_BYTES));
  const std::uint16_t command_tile = COMMAND_READ_TILE;
  LOOMWIRE_ASSIGN_OR_RETURN(const auto bitmap, xreq_bitmap(std::span(&command_tile, 1)));
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t mux, host_mux_for_tile(COMMAND_READ_TILE));
  const std::uint32_t xreq_word = packet_address / WORD_BYTES;
  LOOMWIRE_ASSIGN_OR_RETURN(const Word xreq_send, broadcast_send(HOST_HEADER_WORDS, xreq_word));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word request_send,
                            broadcast_send(HOST_HEADER_WORDS, xreq_word + HOST_HEADER_WORDS));
  LOOMWIRE_ASSIGN_OR_RETURN(
      const Word command_send,
      broadcast_send(COMMAND_BYTES / WORD_BYTES, destination_address / WORD_BYTES));

  std::vector<Word> instructions;
  instructions.reserve(15);
  append_prologue(instructions, mux, SYNC_HOST_INSTRUCTION);
  append_special_load(instructions, HOST_TRANSFER_SPECIAL, COMMAND_BYTES / WORD_BYTES);
  instructions.push_back(xreq_send);
  instructions.push_back(request_send);
  instructions.push_back(SYNC_0_INSTRUCTION);
  append_local_host_completion(instructions);
  instructions.push_back(SYNC_3_INSTRUCTION);
  instructions.push_back(delay(COMMAND_SEND_DELAY));
  instructions.push_back(command_send);
  instructions.push_back(RETURN_INSTRUCTION);
  return TileToHostProgram{.instructions = std::move(instructions),
                           .packet_words = {bitmap[0], bitmap[1], request.word0, request.word1}};
}

// One stream: the first header is sent from packet_address, each further one by a continuation
// of the same send, and only the last header ends the stream.
Result<TileToHostProgram> assemble_host_to_tile_target_program(std::uint16_t physical_tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes,
                                                               std::uint32_t packet_address) {
  LOOMWIRE_ASSIGN_OR_RETURN(const std::vector<HostTransferChunk> chunks,
                            plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % PACKET_ALIGN != 0) return std::unexpected(ExchangeError::host_packet());
  LOOMWIRE_ASSIGN_OR_RETURN(const Word first_send,
                            broadcast_send(HOST_HEADER_WORDS, packet_address / WORD_BYTES));
  // Every chunk starts inside the 16 KiB tile window, so the word count fits the immediate.
  LOOMWIRE_ASSIGN_OR_RETURN(const Word load_count,
                            encode_setzi_m(HOST_SCRATCH_REGISTER, bytes / WORD_BYTES));

  std::vector<Word> instructions;
  instructions.reserve(chunks.size() + 4);
  instructions.push_back(load_count);
  instructions.push_back(put_special_from_m8(HOST_TRANSFER_SPECIAL));
  instructions.push_back(first_send);
  instructions.insert(instructions.end(), chunks.size() - 1,
                      send_off(HOST_HEADER_WORDS - 1, DIRECTION_BROADCAST, 0));
  instructions.push_back(SYNC_0_INSTRUCTION);
  instructions.push_back(RETURN_INSTRUCTION);

  std::vector<Word> packet_words;
  packet_words.reserve(HOST_HEADER_WORDS * chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    const Word word0 = chunks[i].header.word0;
    packet_words.push_back(last ? word0 : word0 & ~HOST_TO_TILE_STREAM_END_BITS);
    packet_words.push_back(chunks[i].header.word1);
  }
  return TileToHostProgram{.instructions = std::move(instructions),
                           .packet_words = std::move(packet_words)};
}

// Header and payload per chunk, then the close header, which lies right after the chunk headers.
Result<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  LOOMWIRE_ASSIGN_OR_RETURN(const std::vector<HostTransferChunk> chunks,
                            plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
  if (packet_address % PACKET_ALIGN != 0) return std::unexpected(ExchangeError::host_packet());
  const std::uint64_t close_address =
      std::uint64_t{packet_address} +
      (std::uint64_t{HOST_HEADER_WORDS} * WORD_BYTES * std::uint64_t{chunks.size()});
  if (close_address > UINT32_MAX) return std::unexpected(ExchangeError::host_packet());
  LOOMWIRE_ASSIGN_OR_RETURN(const HostPacketHeader close,
                            zero_byte_read_packet(physical_tile, command_address));
  LOOMWIRE_ASSIGN_OR_RETURN(std::vector<Word> instructions,
                            tile_to_host_target_instructions(
                                chunks, packet_address, static_cast<std::uint32_t>(close_address)));

  std::vector<Word> packet_words;
  packet_words.reserve(HOST_HEADER_WORDS * (chunks.size() + 1));
  for (const HostTransferChunk& chunk : chunks) {
    packet_words.push_back(chunk.header.word0);
    packet_words.push_back(chunk.header.word1);
  }
  packet_words.push_back(close.word0);
  packet_words.push_back(close.word1);
  return TileToHostProgram{.instructions = std::move(instructions),
                           .packet_words = std::move(packet_words)};
}

// A chunk under 4 bytes or not a whole number of words would send a different amount of data
// than its header announces, so it is refused.
Result<std::vector<Word>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  if (chunks.empty() || packet_address % PACKET_ALIGN != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  for (const HostTransferChunk& chunk : chunks) {
    if (chunk.bytes < WORD_BYTES || chunk.bytes % WORD_BYTES != 0) {
      return std::unexpected(ExchangeError::host_packet());
    }
  }
  std::vector<Word> instructions;
  instructions.reserve((2 * chunks.size()) + 6);
  append_special_load(instructions, HOST_TRANSFER_SPECIAL, TILE_TO_HOST_TRANSFER_SETTING);
  std::uint64_t header_word = packet_address / WORD_BYTES;
  for (const HostTransferChunk& chunk : chunks) {
    LOOMWIRE_ASSIGN_OR_RETURN(const Word header_send,
                              broadcast_send(HOST_HEADER_WORDS, header_word));
    LOOMWIRE_ASSIGN_OR_RETURN(
        const Word payload_send,
        broadcast_send(chunk.bytes / WORD_BYTES, chunk.tile_address / WORD_BYTES));
    instructions.push_back(header_send);
    instructions.push_back(payload_send);
    header_word += HOST_HEADER_WORDS;
  }
  LOOMWIRE_ASSIGN_OR_RETURN(const Word close_send,
                            broadcast_send(HOST_HEADER_WORDS, close_address / WORD_BYTES));
  instructions.push_back(delay(CLOSE_DELAY));
  instructions.push_back(close_send);
  instructions.push_back(SYNC_0_INSTRUCTION);
  instructions.push_back(RETURN_INSTRUCTION);
  return instructions;
}

}  // namespace loomwire
