// The plan commands: `p2p` plans a point-to-point exchange between two tiles and `multicast` one
// sender's words to several receivers, each printed as the programs of every tile taking part.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

struct PointToPointOptions {
  std::uint16_t sender_logical = 0;
  std::uint16_t receiver_logical = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> send_address;
  std::optional<std::uint32_t> receive_address;
  std::optional<std::uint32_t> offset;
};
int run_point_to_point(const PointToPointOptions& options, const Output& output);

struct MulticastOptions {
  std::uint16_t sender_logical = 0;
  std::vector<std::uint16_t> receiver_logical;
  std::uint32_t count = 0;
  std::uint32_t schedule_offset = 0;
  std::optional<std::uint32_t> send_address;
  std::optional<std::uint32_t> receive_address;
};
int run_multicast(const MulticastOptions& options, const Output& output);

// Adds `p2p` and `multicast` with their options to `app`.
void add_plan_commands(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
