/*
 * Answers two questions about the chip's tile layout: where given tiles sit, and how one tile
 * reaches another. Both commands first resolve their tile numbers against the t1472 topology and
 * stop at the first one it does not know, so the geometry functions are called with physical tiles
 * it contains. Results are then printed as text or as JSON built by append_number_object. The
 * command line setup binds options to shared storage, which the callbacks read when a command
 * runs.
 */
#include "topology_commands.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "explain.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// One key of an object of whole numbers.
struct NumberField {
  // A view, so the text must outlive the call; the callers pass string literals.
  std::string_view key;
  // Wide and signed, so that an unsigned 32-bit direction and a negative displacement both fit
  // unchanged.
  std::int64_t value;
};

// {"key":value,...}, keys in the order given.
void append_number_object(std::string& out, std::initializer_list<NumberField> fields) {
  out += '{';
  // Puts a comma before each field but the first, so there is no trailing comma and an empty list
  // gives {}.
  bool first = true;
  for (const NumberField& field : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, field.key);
    out += ':';
    append_json_integer(out, field.value);
  }
  out += '}';
}

}  // namespace

int run_topology(const std::vector<std::uint16_t>& logical_tiles, const Output& output) {
  const Topology& topology = t1472();
  std::vector<std::uint16_t> tiles = logical_tiles;
  // An empty list stands for the whole topology, in logical order.
  if (tiles.empty()) {
    for (std::size_t i = 0; i < topology.tile_count(); ++i)
      tiles.push_back(static_cast<std::uint16_t>(i));
  }
  struct Line {
    std::uint16_t logical, physical;
  };
  // All tiles are resolved into this list before anything is printed. An unknown tile late in the
  // request therefore ends in an error alone, without half a table or an unclosed JSON array
  // before it.
  std::vector<Line> lines;
  for (const std::uint16_t logical : tiles) {
    const Result<std::uint16_t> physical = topology.physical(logical);
    if (!physical)
      return report_failure(library_failure(physical.error(), explain_tile("tile", logical)),
                            output);
    lines.push_back({logical, *physical});
  }
  if (output.json) {
    std::string out = "[";
    for (const Line& line : lines) {
      // The opening bracket is one character, so a longer string means an object has been added
      // and a comma is due.
      if (out.size() > 1) out += ',';
      append_number_object(out, {{"logical", line.logical},
                                 {"physical", line.physical},
                                 {"row", physical_row(line.physical)},
                                 {"column", physical_column(line.physical)},
                                 {"lane", physical_lane(line.physical)}});
    }
    output.out << out << "]\n";
    return STATUS_DONE;
  }
  for (const Line& line : lines) {
    output.out << "logical " << line.logical << ": physical " << line.physical << " ("
               << hex_number(line.physical) << "), row " << physical_row(line.physical)
               << ", column " << physical_column(line.physical) << ", lane "
               << physical_lane(line.physical) << '\n';
  }
  return STATUS_DONE;
}

namespace {

// The physical tile of `tile` as the route command names it, or the failure naming `option`.
Served<std::uint16_t> route_end(std::uint16_t tile, TileNumbering numbering,
                                std::string_view option) {
  const Topology& topology = t1472();
  // A logical number is translated by the topology, which also rejects unknown tiles. A physical
  // number needs no translation but must still be proved to exist, so it takes the other path.
  if (numbering == TileNumbering::Logical) {
    const Result<std::uint16_t> physical = topology.physical(tile);
    if (!physical)
      return std::unexpected(library_failure(physical.error(), explain_tile(option, tile)));
    return *physical;
  }
  // Searches the values of the logical-to-physical table: a physical number is accepted only if
  // some logical tile maps to it. Being below the largest physical number is not enough, since the
  // test is for membership and not for a range.
  const std::span<const std::uint16_t> table = topology.logical_to_physical();
  if (std::find(table.begin(), table.end(), tile) == table.end()) {
    return std::unexpected(
        Failure{"PhysicalTile(" + std::to_string(tile) + ")",
                std::string(option) + " " + std::to_string(tile) +
                    ": not a physical tile of the topology (see 'loomwire topology')"});
  }
  return tile;
}

}  // namespace

int run_route(const RouteOptions& options, const Output& output) {
  const Served<std::uint16_t> source = route_end(options.source, options.numbering, "source");
  if (!source) return report_failure(source.error(), output);
  const Served<std::uint16_t> destination =
      route_end(options.destination, options.numbering, "destination");
  if (!destination) return report_failure(destination.error(), output);
  // Compared after resolving, so both are physical numbers whichever numbering was used on the
  // command line.
  if (*source == *destination) {
    return report_failure(
        library_failure(ExchangeError::duplicate_tile(),
                        "source and destination are the same tile (physical " +
                            std::to_string(*source) + "); a route joins two tiles"),
        output);
  }
  // These three take the source first and the destination second; both are physical numbers by
  // now, not the numbers the user may have typed.
  const std::int32_t displacement = route_displacement(*source, *destination);
  const std::uint32_t route = direction(*source, *destination);
  const std::int32_t mux = time_to_mux(*source, *destination);
  if (output.json) {
    std::string out;
    append_number_object(out, {{"source", *source},
                               {"destination", *destination},
                               {"route_displacement", displacement},
                               {"direction", route},
                               {"time_to_mux", mux}});
    output.out << out << '\n';
    return STATUS_DONE;
  }
  output.out << "route from physical tile " << *source << " to physical tile " << *destination
             << ":\n  displacement " << displacement << "\n  direction " << route
             << "\n  time to mux " << mux << " cycles\n";
  return STATUS_DONE;
}
void add_topology_commands(CLI::App& app, CommandLine& line) {
  // Parsing fills these values after this function has returned, so they cannot be plain locals.
  // The callback captures the shared pointer by value, which keeps the storage alive for as long
  // as the callback exists, and the option is bound to the same object.
  auto tiles = std::make_shared<std::vector<std::uint16_t>>();
  CLI::App* topology_command = line.add_command(
      app, "topology", "logical tiles to physical tiles, rows and columns",
      [tiles](std::istream&, const Output& output) { return run_topology(*tiles, output); });
  numbers(*topology_command, "tiles", *tiles, "logical tiles (all 1472 when none are given)");
  topology_command->footer("Example: loomwire topology 0 100 1286");
  line.add_json_flag(*topology_command);

  // Holds the raw flags until the callback turns them into a TileNumbering.
  struct Numbering {
    bool physical = false;
    bool logical = false;
  };
  auto route = std::make_shared<RouteOptions>();
  auto numbering = std::make_shared<Numbering>();
  CLI::App* route_command = line.add_command(
      app, "route", "route displacement, direction and time to mux between two tiles",
      [route, numbering](std::istream&, const Output& output) {
        // Decided inside the callback because the flags have their final values only after
        // parsing. Only the physical flag is consulted: with neither flag, or with --logical, the
        // numbering is logical.
        route->numbering = numbering->physical ? TileNumbering::Physical : TileNumbering::Logical;
        return run_route(*route, output);
      });
  number(*route_command, "source", route->source, "source logical tile")->required();
  number(*route_command, "destination", route->destination, "destination logical tile")->required();
  // The option is kept so that --logical can exclude it; giving both is a parse error. The empty
  // group on --logical leaves it out of the help text.
  CLI::Option* physical_flag = route_command->add_flag(
      "--physical", numbering->physical, "source and destination are physical tile identifiers");
  // The default, accepted for command lines written when physical identifiers were.
  route_command->add_flag("--logical", numbering->logical, "")->group("")->excludes(physical_flag);
  route_command->footer(
      "Example: loomwire route 0 1286\n"
      "         loomwire route --physical 0 53");
  line.add_json_flag(*route_command);
}

}  // namespace loomwire::tool
