// The topology commands: `topology` maps logical tiles to physical tiles, rows, columns and lanes;
// `route` shows the displacement, direction and time to mux between two tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

// Every tile of `logical_tiles` (all 1472 when empty) with its physical tile, row, column and
// lane; a tile outside the topology prints `error: ...` and returns 1.
int run_topology(const std::vector<std::uint16_t>& logical_tiles, const Output& output);

enum class TileNumbering : std::uint8_t { Logical, Physical };
struct RouteOptions {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  TileNumbering numbering = TileNumbering::Logical;
};
// Both tiles must be tiles of the topology and differ.
int run_route(const RouteOptions& options, const Output& output);

// Adds `topology` and `route` with their options to `app`.
void add_topology_commands(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
