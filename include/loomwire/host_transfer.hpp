// Host transfers: the two-word host packet headers, the packet size classes, and the splitting of
// a transfer between tile memory and host memory into packet-sized chunks.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/error.hpp"
#include "loomwire/result.hpp"

namespace loomwire {

// Host transfers - Constants

inline constexpr std::uint16_t MAX_HOST_PHYSICAL_TILE = 0xFFF;  // host operations take 0..4095
inline constexpr std::uint16_t HOST_XREQ_TILE_MASK = 0x3D;  // the tile bits naming its request tile
inline constexpr std::uint32_t HOST_TILE_WINDOW_BEGIN = 0x50000;  // host-to-tile tile addresses
inline constexpr std::uint32_t HOST_TILE_WINDOW_END = 0x54000;    // one past the window
inline constexpr std::uint32_t HOST_TILE_ADDRESS_ALIGN = 32;
inline constexpr Word HOST_TO_TILE_STREAM_END_BITS = 0x0C000000;
inline constexpr std::uint32_t HOST_PAGE_BYTES = 4096;         // no chunk crosses a host page
inline constexpr std::uint32_t HOST_TO_TILE_MAX_BYTES = 1024;  // the Long class maximum
inline constexpr std::uint32_t TILE_TO_HOST_MAX_BYTES = 256;   // 64 words: one send
inline constexpr std::uint32_t HOST_MUX_BASE = 0x600;

// The size classes: Short 4..60 bytes at a 4-aligned host offset, Long 64..1024 bytes at a
// 64-aligned one, both counted in steps of their alignment.
inline constexpr std::uint32_t HOST_SHORT_MIN_BYTES = 4;
inline constexpr std::uint32_t HOST_SHORT_MAX_BYTES = 60;
inline constexpr std::uint32_t HOST_SHORT_ALIGN = 4;
inline constexpr std::uint32_t HOST_LONG_MIN_BYTES = 64;
inline constexpr std::uint32_t HOST_LONG_ALIGN = 64;
// The chunk the planner takes when more than 60 bytes are left but no Long chunk may start.
inline constexpr std::uint32_t HOST_UNALIGNED_CHUNK_BYTES = 32;
// The address/length value of word1 keeps bit 31 free for the tile's low bit.
inline constexpr std::uint32_t HOST_ADDRESS_LENGTH_MAX = 0x7FFFFFFF;

// The constant part of word0 for each packet kind and class.
inline constexpr Word HOST_TO_TILE_SHORT_KIND = 0xCC000200;
inline constexpr Word HOST_TO_TILE_LONG_KIND = 0xEC000200;
inline constexpr Word TILE_TO_HOST_SHORT_KIND = 0x80000000;
inline constexpr Word TILE_TO_HOST_LONG_KIND = 0xA0000000;
inline constexpr Word ZERO_BYTE_READ_KIND = HOST_TO_TILE_SHORT_KIND;

// Host transfers - Headers

struct HostPacketHeader {
  Word word0 = 0;  // kind, size class, route, tile-address field
  Word word1 = 0;  // tile low bit, host address and length
  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

// `HostPacketHeader { word0: 3959423497, word1: 17 }`, words in decimal.
[[nodiscard]] std::string to_string(const HostPacketHeader& header);
std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header);

// Short: 4..60 bytes in steps of 4 at a 4-aligned host offset; Long: 64..1024 bytes in steps of
// 64 at a 64-aligned host offset.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_HOST_PACKET_SIZES(X)                         \
  X(Short, "short", "4..60 bytes at a 4-aligned host offset") \
  X(Long, "long", "64..1024 bytes at a 64-aligned host offset")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class HostPacketSize : std::uint8_t {
#define LOOMWIRE_HOST_PACKET_SIZE_ENUMERATOR(value, text, meaning) value,
  LOOMWIRE_HOST_PACKET_SIZES(LOOMWIRE_HOST_PACKET_SIZE_ENUMERATOR)
#undef LOOMWIRE_HOST_PACKET_SIZE_ENUMERATOR
};
static_assert(static_cast<int>(HostPacketSize::Short) == 0 &&
              static_cast<int>(HostPacketSize::Long) == 1);

inline constexpr std::array HOST_PACKET_SIZE_NAMES{
#define LOOMWIRE_HOST_PACKET_SIZE_NAME(value, text, meaning) \
  EnumName<HostPacketSize>{HostPacketSize::value, text, #value, meaning},
    LOOMWIRE_HOST_PACKET_SIZES(LOOMWIRE_HOST_PACKET_SIZE_NAME)
#undef LOOMWIRE_HOST_PACKET_SIZE_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<HostPacketSize>> enum_names(
    HostPacketSize /*size*/) noexcept {
  return HOST_PACKET_SIZE_NAMES;
}

// HostPacket when physical_tile > 4095.
[[nodiscard]] Result<void> validate_host_tile(std::uint16_t physical_tile) noexcept;

// ((t >> 1) << 16) | ((t & 1) << 15).
[[nodiscard]] constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) noexcept {
  return (std::uint32_t{physical_tile} >> 1) << 16 | (std::uint32_t{physical_tile} & 1U) << 15;
}
// (t & 1) << 31.
[[nodiscard]] constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) noexcept {
  return (std::uint32_t{physical_tile} & 1U) << 31;
}

// The size class of `bytes` at `host_offset`; HostPacket when it fits neither.
[[nodiscard]] Result<HostPacketSize> host_packet_size(std::uint32_t host_offset,
                                                      std::uint32_t bytes) noexcept;

// ((host_offset >> shift) << 4) | length, shift 2 (Short) or 6 (Long), a 1024-byte Long packet
// storing length 0. HostPacket when the value passes 31 bits, or when `bytes` or `host_offset` is
// not one that class accepts (the fields would then name other host memory).
[[nodiscard]] Result<std::uint32_t> host_address_length(std::uint32_t host_offset,
                                                        std::uint32_t bytes,
                                                        HostPacketSize size) noexcept;

// 0x600 + (t & 0x3D); HostPacket for a tile above 4095.
[[nodiscard]] Result<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile) noexcept;

// Header asking the host to write `bytes` from `host_offset` to `tile_address`. HostPacket for a
// tile above 4095, a tile address outside [0x50000, 0x54000) or not a multiple of 32, or a size
// that fits neither class.
[[nodiscard]] Result<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                                           std::uint32_t tile_address,
                                                           std::uint32_t host_offset,
                                                           std::uint32_t bytes) noexcept;

// Header of `bytes` of tile data going to `host_offset`; HostPacket as above.
[[nodiscard]] Result<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile,
                                                           std::uint32_t host_offset,
                                                           std::uint32_t bytes) noexcept;

// The zero-byte read header that closes a tile-to-host transfer; HostPacket for a bad tile or
// tile address.
[[nodiscard]] Result<HostPacketHeader> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) noexcept;

// Host transfers - Planning

struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// What the planner asks of a header builder: (tile_address, host_offset, bytes) of one chunk in,
// its header or an error out.
template <class F>
concept HostPacketBuilder =
    std::invocable<F&, std::uint32_t, std::uint32_t, std::uint32_t> &&
    std::same_as<std::invoke_result_t<F&, std::uint32_t, std::uint32_t, std::uint32_t>,
                 Result<HostPacketHeader>>;

// The split of a transfer into chunks: in address order, contiguous on both sides, never crossing
// a host page; Long chunks of at most long_max_bytes where the host offset is 64-aligned and 64
// bytes are left. `packet(tile_address, host_offset, bytes)` builds each header; its error ends
// the plan unchanged. HostPacket when an address would pass 0xFFFFFFFF or a step would make an
// empty chunk (a Long chunk due with long_max_bytes below 64). The list is allocated once.
template <HostPacketBuilder PacketBuilder>
[[nodiscard]] Result<std::vector<HostTransferChunk>> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, PacketBuilder&& packet);

// Host-to-tile chunks; HostPacket for 0 bytes or bytes not a multiple of 4, a tile address not a
// multiple of 32, a host offset not a multiple of 4, or any chunk header the tile refuses.
[[nodiscard]] Result<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                                       std::uint32_t tile_address,
                                                                       std::uint32_t host_offset,
                                                                       std::uint32_t bytes);

// Tile-to-host chunks of at most 256 bytes; HostPacket for 0 bytes or any of bytes, tile address
// and host offset not a multiple of 4, or any chunk header refused.
[[nodiscard]] Result<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                                       std::uint32_t tile_address,
                                                                       std::uint32_t host_offset,
                                                                       std::uint32_t bytes);

// Host transfers - Planner steps

namespace detail {

// Bytes of the chunk that starts at `host_offset` with `remaining` (> 0) bytes left: never past
// the page end; a Long chunk when the offset is 64-aligned and 64 bytes are there, else 32 bytes
// while more than 60 are there, else all of them. 0 when a Long chunk is due and long_max_bytes
// is below 64.
[[nodiscard]] constexpr std::uint32_t host_chunk_bytes(std::uint32_t host_offset,
                                                       std::uint32_t remaining,
                                                       std::uint32_t long_max_bytes) noexcept {
  const std::uint32_t page_room = HOST_PAGE_BYTES - (host_offset % HOST_PAGE_BYTES);
  const std::uint32_t n = std::min(remaining, page_room);
  if (host_offset % HOST_LONG_ALIGN != 0 || n < HOST_LONG_MIN_BYTES) {
    return n > HOST_SHORT_MAX_BYTES ? HOST_UNALIGNED_CHUNK_BYTES : n;
  }
  return std::min(n, long_max_bytes) / HOST_LONG_ALIGN * HOST_LONG_ALIGN;
}

// The number of chunks the planner appends for these arguments before it completes, meets an
// empty chunk or an address overflow; headers play no part. Sizes the planner's one allocation.
[[nodiscard]] constexpr std::size_t host_transfer_chunk_count(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes) noexcept {
  std::size_t count = 0;
  while (bytes != 0) {
    const std::uint32_t n = host_chunk_bytes(host_offset, bytes, long_max_bytes);
    if (n == 0) break;
    ++count;
    const std::optional<std::uint32_t> next_tile = checked_add(tile_address, n);
    const std::optional<std::uint32_t> next_host = checked_add(host_offset, n);
    if (!next_tile || !next_host) break;
    tile_address = *next_tile;
    host_offset = *next_host;
    bytes -= n;
  }
  return count;
}

}  // namespace detail

// Host transfers - plan_host_transfer

template <HostPacketBuilder PacketBuilder>
Result<std::vector<HostTransferChunk>> plan_host_transfer(std::uint32_t tile_address,
                                                          std::uint32_t host_offset,
                                                          std::uint32_t bytes,
                                                          std::uint32_t long_max_bytes,
                                                          PacketBuilder&& packet) {
  std::vector<HostTransferChunk> chunks;
  chunks.reserve(
      detail::host_transfer_chunk_count(tile_address, host_offset, bytes, long_max_bytes));
  std::uint32_t tile = tile_address;
  std::uint32_t host = host_offset;
  std::uint32_t remaining = bytes;
  while (remaining != 0) {
    const std::uint32_t n = detail::host_chunk_bytes(host, remaining, long_max_bytes);
    if (n == 0) return std::unexpected(ExchangeError::host_packet());
    const Result<HostPacketHeader> header = packet(tile, host, n);
    if (!header) return std::unexpected(header.error());
    chunks.push_back(HostTransferChunk{
        .tile_address = tile, .host_offset = host, .bytes = n, .header = *header});
    const std::optional<std::uint32_t> next_tile = checked_add(tile, n);
    const std::optional<std::uint32_t> next_host = checked_add(host, n);
    if (!next_tile || !next_host) return std::unexpected(ExchangeError::host_packet());
    tile = *next_tile;
    host = *next_host;
    remaining -= n;
  }
  return chunks;
}

}  // namespace loomwire
