// Host transfers: packet headers and the two planner entry points. Every builder checks all of
// its arguments before it composes a word, and every failure is HostPacket.
#include "loomwire/host_transfer.hpp"

#include <ostream>

#include "loomwire/result.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

namespace {

// Host transfers - Size classes

struct SizeClass {
  std::uint32_t min_bytes, max_bytes;
  std::uint32_t align;  // of both the byte count and the host offset
  unsigned shift;       // the unit of the address and length fields, as a shift
  Word to_tile_kind, to_host_kind;
};

constexpr SizeClass SHORT_CLASS{.min_bytes = HOST_SHORT_MIN_BYTES,
                                .max_bytes = HOST_SHORT_MAX_BYTES,
                                .align = HOST_SHORT_ALIGN,
                                .shift = 2,
                                .to_tile_kind = HOST_TO_TILE_SHORT_KIND,
                                .to_host_kind = TILE_TO_HOST_SHORT_KIND};
constexpr SizeClass LONG_CLASS{.min_bytes = HOST_LONG_MIN_BYTES,
                               .max_bytes = HOST_TO_TILE_MAX_BYTES,
                               .align = HOST_LONG_ALIGN,
                               .shift = 6,
                               .to_tile_kind = HOST_TO_TILE_LONG_KIND,
                               .to_host_kind = TILE_TO_HOST_LONG_KIND};

// The length field is four bits wide; a full 1024-byte Long packet stores 0 there.
constexpr std::uint32_t LENGTH_FIELD_BITS = 4;
constexpr std::uint32_t LENGTH_FIELD_MAX = (1U << LENGTH_FIELD_BITS) - 1;

// The class of `size`, or nothing for a value that names neither.
constexpr const SizeClass* size_class(HostPacketSize size) noexcept {
  switch (size) {
    case HostPacketSize::Short:
      return &SHORT_CLASS;
    case HostPacketSize::Long:
      return &LONG_CLASS;
  }
  return nullptr;
}

constexpr bool accepts(const SizeClass& size, std::uint32_t host_offset,
                       std::uint32_t bytes) noexcept {
  return bytes >= size.min_bytes && bytes <= size.max_bytes && bytes % size.align == 0 &&
         host_offset % size.align == 0;
}

// The 9-bit tile-address field of word0: 32-byte slots of the 16 KiB tile window.
Result<Word> tile_address_field(std::uint32_t tile_address) noexcept {
  if (tile_address < HOST_TILE_WINDOW_BEGIN || tile_address >= HOST_TILE_WINDOW_END ||
      tile_address % HOST_TILE_ADDRESS_ALIGN != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return (tile_address - HOST_TILE_WINDOW_BEGIN) / HOST_TILE_ADDRESS_ALIGN;
}

// word1 of a header that carries data: the tile's low bit over the host address and length.
Result<Word> data_word1(std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes,
                        HostPacketSize size) noexcept {
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t address_length,
                            host_address_length(host_offset, bytes, size));
  return host_route_word1(physical_tile) | address_length;
}

}  // namespace

// Host transfers - Headers

std::string to_string(const HostPacketHeader& header) {
  return "HostPacketHeader { word0: " + std::to_string(header.word0) +
         ", word1: " + std::to_string(header.word1) + " }";
}

std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header) {
  return out << to_string(header);
}

Result<void> validate_host_tile(std::uint16_t physical_tile) noexcept {
  if (physical_tile > MAX_HOST_PHYSICAL_TILE) return std::unexpected(ExchangeError::host_packet());
  return {};
}

Result<HostPacketSize> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) noexcept {
  if (accepts(SHORT_CLASS, host_offset, bytes)) return HostPacketSize::Short;
  if (accepts(LONG_CLASS, host_offset, bytes)) return HostPacketSize::Long;
  return std::unexpected(ExchangeError::host_packet());
}

// A count or offset outside its class is refused rather than encoded: its length would spill
// into the address field, or the shift would drop low offset bits, naming other host memory.
Result<std::uint32_t> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                          HostPacketSize size) noexcept {
  const SizeClass* const sizes = size_class(size);
  if (sizes == nullptr || !accepts(*sizes, host_offset, bytes)) {
    return std::unexpected(ExchangeError::host_packet());
  }
  const std::uint32_t units = bytes >> sizes->shift;
  const std::uint32_t length = units > LENGTH_FIELD_MAX ? 0 : units;  // only 1024 Long bytes
  const std::uint64_t value =
      std::uint64_t{host_offset >> sizes->shift} << LENGTH_FIELD_BITS | length;
  if (value > HOST_ADDRESS_LENGTH_MAX) return std::unexpected(ExchangeError::host_packet());
  return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile) noexcept {
  LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(physical_tile));
  return HOST_MUX_BASE + physical_column(physical_tile);
}

Result<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                             std::uint32_t tile_address, std::uint32_t host_offset,
                                             std::uint32_t bytes) noexcept {
  LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(physical_tile));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word address_field, tile_address_field(tile_address));
  LOOMWIRE_ASSIGN_OR_RETURN(const HostPacketSize size, host_packet_size(host_offset, bytes));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word word1, data_word1(physical_tile, host_offset, bytes, size));
  const Word kind =
      size == HostPacketSize::Long ? LONG_CLASS.to_tile_kind : SHORT_CLASS.to_tile_kind;
  return HostPacketHeader{.word0 = kind | host_route_word0(physical_tile) | address_field,
                          .word1 = word1};
}

Result<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile, std::uint32_t host_offset,
                                             std::uint32_t bytes) noexcept {
  LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(physical_tile));
  LOOMWIRE_ASSIGN_OR_RETURN(const HostPacketSize size, host_packet_size(host_offset, bytes));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word word1, data_word1(physical_tile, host_offset, bytes, size));
  const Word kind =
      size == HostPacketSize::Long ? LONG_CLASS.to_host_kind : SHORT_CLASS.to_host_kind;
  return HostPacketHeader{.word0 = kind | host_route_word0(physical_tile), .word1 = word1};
}

Result<HostPacketHeader> zero_byte_read_packet(std::uint16_t physical_tile,
                                               std::uint32_t dummy_tile_address) noexcept {
  LOOMWIRE_RETURN_IF_ERROR(validate_host_tile(physical_tile));
  LOOMWIRE_ASSIGN_OR_RETURN(const Word address_field, tile_address_field(dummy_tile_address));
  return HostPacketHeader{
      .word0 = ZERO_BYTE_READ_KIND | host_route_word0(physical_tile) | address_field,
      .word1 = host_route_word1(physical_tile)};
}

// Host transfers - Planning

Result<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  if (bytes == 0 || bytes % HOST_SHORT_ALIGN != 0 || tile_address % HOST_TILE_ADDRESS_ALIGN != 0 ||
      host_offset % HOST_SHORT_ALIGN != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, HOST_TO_TILE_MAX_BYTES,
      [physical_tile](std::uint32_t tile, std::uint32_t host, std::uint32_t count) {
        return host_to_tile_packet(physical_tile, tile, host, count);
      });
}

// A tile-to-host header names no tile address: the tile's own send supplies it.
Result<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                         std::uint32_t tile_address,
                                                         std::uint32_t host_offset,
                                                         std::uint32_t bytes) {
  if (bytes == 0 || bytes % HOST_SHORT_ALIGN != 0 || tile_address % HOST_SHORT_ALIGN != 0 ||
      host_offset % HOST_SHORT_ALIGN != 0) {
    return std::unexpected(ExchangeError::host_packet());
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES,
      [physical_tile](std::uint32_t /*tile*/, std::uint32_t host, std::uint32_t count) {
        return tile_to_host_packet(physical_tile, host, count);
      });
}

}  // namespace loomwire
