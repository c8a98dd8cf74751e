#include "explain.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// One rule of an option: broken or not, and the sentence that says what the value must be.
struct Rule {
  std::string_view option;
  std::string value;  // as the user would recognise it: addresses in hex, sizes in decimal
  bool broken;
  std::string rule;
};

std::optional<std::string> first_broken(std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules) {
    if (rule.broken) return std::string(rule.option) + " " + rule.value + ": " + rule.rule;
  }
  return std::nullopt;
}

std::string decimal(std::uint32_t value) { return std::to_string(value); }

// The last 32-byte slot of the window that host packets can name.
const std::string WINDOW_RULE = "must be a multiple of 32 inside " +
                                hex_number(HOST_TILE_WINDOW_BEGIN) + ".." +
                                hex_number(HOST_TILE_WINDOW_END - HOST_TILE_ADDRESS_ALIGN);
// The largest byte address a send reaches: its base is an 18-bit word address.
constexpr std::uint32_t SEND_LIMIT = 0xFFFFC;
constexpr std::uint32_t PACKET_ALIGN = 8;
constexpr std::uint32_t WORD_BYTES = 4;

// A send's base is an 18-bit word address.
bool reachable_by_send(std::uint64_t byte_address) { return byte_address / WORD_BYTES <= 0x3FFFF; }

bool in_window(std::uint32_t tile_address) {
  return tile_address >= HOST_TILE_WINDOW_BEGIN && tile_address < HOST_TILE_WINDOW_END &&
         tile_address % HOST_TILE_ADDRESS_ALIGN == 0;
}

Rule tile_rule(std::uint16_t physical_tile) {
  return {"--physical-tile", decimal(physical_tile), !validate_host_tile(physical_tile),
          "must be 0 to " + decimal(MAX_HOST_PHYSICAL_TILE)};
}

// Why the library refuses the header of one chunk, in the order the header builders check.
std::optional<std::string> explain_chunk(const HostTransferOptions& options,
                                         const HostTransferChunk& chunk) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  const bool first = chunk.tile_address == options.tile_address;
  const bool size_ok = host_packet_size(chunk.host_offset, chunk.bytes).has_value();
  const bool address_length_ok =
      size_ok && host_address_length(chunk.host_offset, chunk.bytes,
                                     *host_packet_size(chunk.host_offset, chunk.bytes))
                     .has_value();
  return first_broken({
      tile_rule(options.physical_tile),
      {"--tile-address", hex_number(options.tile_address),
       to_tile && first && !in_window(chunk.tile_address), WINDOW_RULE},
      {"--tile-address", hex_number(options.tile_address),
       to_tile && !in_window(chunk.tile_address),
       "with --bytes " + decimal(options.bytes) + " the transfer runs past " +
           hex_number(HOST_TILE_WINDOW_END) + ", the end of the window host packets reach"},
      {"--host-offset", hex_number(options.host_offset), !size_ok,
       "a chunk of " + decimal(chunk.bytes) + " bytes at host offset " +
           hex_number(chunk.host_offset) + " fits no packet size"},
      {"--host-offset", hex_number(options.host_offset), !address_length_ok,
       "host offset " + hex_number(chunk.host_offset) +
           " is past what a packet header can address"},
  });
}

// The planner's up-front checks, then each chunk's header, as plan_host_to_tile and
// plan_tile_to_host run them.
std::optional<std::string> explain_plan(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  const std::uint32_t tile_align = to_tile ? HOST_TILE_ADDRESS_ALIGN : HOST_SHORT_ALIGN;
  if (auto broken = first_broken({
          {"--bytes", decimal(options.bytes), options.bytes == 0,
           "must be at least " + decimal(HOST_SHORT_MIN_BYTES)},
          {"--bytes", decimal(options.bytes), options.bytes % HOST_SHORT_ALIGN != 0,
           "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
          {"--tile-address", hex_number(options.tile_address),
           options.tile_address % tile_align != 0,
           to_tile ? WINDOW_RULE : "must be a multiple of " + decimal(tile_align)},
          {"--host-offset", hex_number(options.host_offset),
           options.host_offset % HOST_SHORT_ALIGN != 0,
           "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
      })) {
    return broken;
  }
  std::optional<std::string> refused;
  const auto builder = [&](std::uint32_t tile, std::uint32_t host, std::uint32_t bytes) {
    Result<HostPacketHeader> header = to_tile
                                          ? host_to_tile_packet(options.physical_tile, tile, host, bytes)
                                          : tile_to_host_packet(options.physical_tile, host, bytes);
    if (!header && !refused) {
      refused = explain_chunk(options, HostTransferChunk{tile, host, bytes, {}});
      if (!refused) refused = "the library refuses the chunk at host offset " + hex_number(host);
    }
    return header;
  };
  const auto plan =
      plan_host_transfer(options.tile_address, options.host_offset, options.bytes,
                         to_tile ? HOST_TO_TILE_MAX_BYTES : TILE_TO_HOST_MAX_BYTES, builder);
  if (refused) return refused;
  if (!plan) {
    return "--host-offset " + hex_number(options.host_offset) + " with --bytes " +
           decimal(options.bytes) + ": the transfer passes the end of the 32-bit address space";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> explain_host_transfer(const HostTransferOptions& options) {
  const bool to_tile = options.direction == HostDirection::HostToTile;
  if (auto broken = explain_plan(options)) return broken;
  const Result<std::vector<HostTransferChunk>> chunks =
      to_tile ? plan_host_to_tile(options.physical_tile, options.tile_address, options.host_offset,
                                  options.bytes)
              : plan_tile_to_host(options.physical_tile, options.tile_address,
                                  options.host_offset, options.bytes);
  // A tile-to-host program sends one header per chunk and the closing one after them.
  const std::uint64_t last_header =
      std::uint64_t{options.packet_address} +
      (to_tile ? 0U : std::uint64_t{HOST_HEADER_WORDS} * WORD_BYTES * chunks->size());
  const bool payload_sends_ok =
      to_tile || std::all_of(chunks->begin(), chunks->end(), [](const HostTransferChunk& chunk) {
        return reachable_by_send(chunk.tile_address);
      });
  if (auto broken = first_broken({
          {"--packet-address", hex_number(options.packet_address),
           options.packet_address % PACKET_ALIGN != 0,
           "must be a multiple of " + decimal(PACKET_ALIGN)},
          {"--packet-address", hex_number(options.packet_address),
           last_header > std::numeric_limits<std::uint32_t>::max(),
           "the packet words pass the end of the 32-bit address space"},
          tile_rule(options.physical_tile),
          {"--command-address", hex_number(options.command_address),
           !to_tile && !in_window(options.command_address), WINDOW_RULE},
          {"--packet-address", hex_number(options.packet_address), !reachable_by_send(last_header),
           "the packet headers must start at most " + hex_number(SEND_LIMIT) +
               ", the highest address a send starts from"},
          {"--tile-address", hex_number(options.tile_address), !payload_sends_ok,
           "with --bytes " + decimal(options.bytes) + " a payload chunk starts past " +
               hex_number(SEND_LIMIT) + ", the highest address a send starts from"},
          {"--xreq-packet-address", hex_number(options.xreq_packet_address),
           options.xreq_packet_address % PACKET_ALIGN != 0,
           "must be a multiple of " + decimal(PACKET_ALIGN)},
          {"--physical-tile", decimal(options.physical_tile),
           host_endpoint_index(options.physical_tile) > MAX_HOST_ENDPOINT_INDEX,
           "its exchange-request endpoint " + decimal(host_endpoint_index(options.physical_tile)) +
               " is past the last one, " + decimal(MAX_HOST_ENDPOINT_INDEX)},
          {"--xreq-packet-address", hex_number(options.xreq_packet_address),
           !reachable_by_send(options.xreq_packet_address),
           "must be at most " + hex_number(SEND_LIMIT) + ", the highest address a send starts from"},
      })) {
    return broken;
  }
  return std::nullopt;
}

std::optional<std::string> explain_command_read(const CommandReadOptions& options) {
  const Result<HostPacketSize> size = host_packet_size(options.host_offset, WORD_BYTES);
  return first_broken({
      {"--packet-address", hex_number(options.packet_address),
       options.packet_address % PACKET_ALIGN != 0, "must be a multiple of " + decimal(PACKET_ALIGN)},
      {"--destination-address", hex_number(options.destination_address),
       !in_window(options.destination_address), WINDOW_RULE},
      {"--host-offset", hex_number(options.host_offset), !size,
       "must be a multiple of " + decimal(HOST_SHORT_ALIGN)},
      {"--host-offset", hex_number(options.host_offset),
       size && !host_address_length(options.host_offset, WORD_BYTES, *size),
       "is past what a packet header can address"},
      {"--packet-address", hex_number(options.packet_address),
       !reachable_by_send(std::uint64_t{options.packet_address} +
                          std::uint64_t{HOST_HEADER_WORDS} * WORD_BYTES),
       "the two packets there must start at most " + hex_number(SEND_LIMIT) +
           ", the highest address a send starts from"},
  });
}

std::string explain_receiver_set(std::uint16_t sender_logical,
                                 std::span<const std::uint16_t> receivers) {
  if (receivers.empty()) return "a multicast needs at least one receiver";
  const std::size_t tiles = Topology::t1472().tile_count();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    const std::string name = "receiver " + decimal(receiver);
    if (receiver >= tiles) {
      return name + ": not a tile of the topology (logical tiles 0 to " + std::to_string(tiles - 1) + ")";
    }
    if (receiver == sender_logical) return name + ": it is the sender";
    if (std::find(receivers.begin(), receivers.begin() + static_cast<std::ptrdiff_t>(i),
                  receiver) != receivers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return name + ": named more than once";
    }
  }
  return "the receiver list is refused";
}

// The planner refuses every offset from some point on, so the largest accepted one is found by
// halving the interval between an accepted and a refused offset.
std::optional<std::uint32_t> largest_schedule_offset(std::uint16_t sender_logical,
                                                     std::span<const std::uint16_t> receivers,
                                                     std::uint32_t count) {
  const Topology& topology = Topology::t1472();
  const auto accepted = [&](std::uint32_t offset) {
    return topology.multicast(sender_logical, receivers, count, offset).has_value();
  };
  if (!accepted(0)) return std::nullopt;
  std::uint32_t good = 0;
  std::uint32_t bad = std::numeric_limits<std::uint32_t>::max();
  if (accepted(bad)) return bad;
  while (bad - good > 1) {
    const std::uint32_t middle = good + (bad - good) / 2;
    (accepted(middle) ? good : bad) = middle;
  }
  return good;
}

std::string explain_count(std::uint32_t count) {
  return "--count " + decimal(count) + ": must be 1 to " + decimal(MAX_EXCHANGE_WORDS);
}

std::string explain_tile(std::string_view option, std::uint32_t logical) {
  return std::string(option) + " " + decimal(logical) +
         ": not a tile of the topology (logical tiles 0 to " +
         decimal(static_cast<std::uint32_t>(Topology::t1472().tile_count() - 1)) + ")";
}

std::string explain_address(std::string_view option, std::uint32_t byte_address) {
  std::string rule = "cannot be patched into this row";
  if (byte_address % WORD_BYTES != 0) {
    rule = "must be a multiple of 4";
  } else if (byte_address > SEND_LIMIT) {
    rule = "must be at most " + hex_number(SEND_LIMIT);
  }
  return std::string(option) + " " + hex_number(byte_address) + ": " + rule;
}

}  // namespace loomwire::tool
