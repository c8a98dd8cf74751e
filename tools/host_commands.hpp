// The host commands: `host-to-tile` and `tile-to-host` print the programs and stored packet words
// that move bytes between host memory and a tile, `command-read` the program of physical tile 0
// that reads one command word from the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loomwire/exchange.hpp"
#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

enum class HostDirection : std::uint8_t { HostToTile, TileToHost };
struct HostTransferOptions {
  HostDirection direction = HostDirection::HostToTile;
  std::uint16_t physical_tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t packet_address = 0;
  std::uint32_t command_address = 0;      // tile to host only
  std::uint32_t xreq_packet_address = 0;  // where the exchange-request packet is stored
  bool combined = false;                  // the target issues its own exchange request
};
// Warns on `output.err` when the payload and the stored packet words share bytes of one tile.
int run_host_transfer(const HostTransferOptions& options, const Output& output);

// One sentence per pair of regions of one tile that overlap among the payload and `stored`:
// `the packet words at 0x50130..0x50138 and the payload at 0x50120..0x50160 share bytes of
// physical tile 260`.
[[nodiscard]] std::vector<std::string> host_overlap_warnings(
    const HostTransferOptions& options, const std::vector<StoredWords>& stored);

// The first rule the host command's options break, as `--tile-address 0x50124: must be a
// multiple of 32 inside 0x50000..0x53fe0`, found by running the library's own checks in the
// library's order; nothing when the library accepts them.
[[nodiscard]] std::optional<std::string> explain_host_transfer(const HostTransferOptions& options);

struct CommandReadOptions {
  std::uint32_t packet_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t host_offset = 0;
};
int run_command_read(const CommandReadOptions& options, const Output& output);
[[nodiscard]] std::optional<std::string> explain_command_read(const CommandReadOptions& options);

// Adds `host-to-tile`, `tile-to-host` and `command-read` with their options to `app`.
void add_host_commands(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
