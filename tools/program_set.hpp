// What the plan and host commands produce: the programs of the tiles involved and the words
// stored in tile memory beside them, with the JSON form the tool prints and reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire::tool {

// The short identifiers of the parts a tile plays, for scripts; people read the description.
inline constexpr std::string_view ROLE_SENDER = "sender";
inline constexpr std::string_view ROLE_RECEIVER = "receiver";
inline constexpr std::string_view ROLE_XREQ = "xreq";          // issues a host exchange request
inline constexpr std::string_view ROLE_TARGET = "target";      // the tile a host transfer serves
inline constexpr std::string_view ROLE_COMBINED = "combined";  // a target issuing its own request
inline constexpr std::string_view ROLE_EXCHANGE = "exchange";  // sends and receives in a compiled exchange

// One tile's program.
struct TileProgram {
  std::string role;                      // one of the ROLE_ identifiers above
  std::string description;               // the role in words; empty where the role says it all
  std::optional<std::uint16_t> logical;  // set where the tile was named by its logical number
  std::uint16_t physical = 0;
  std::vector<Word> instructions;
};

// Words the caller stores in a tile's memory before the programs run.
struct StoredWords {
  std::string what;
  std::uint16_t physical = 0;
  std::uint32_t address = 0;
  std::vector<Word> words;
};

struct ProgramSet {
  std::string title;
  std::optional<std::uint32_t> horizon;  // the common end cycle of exchange programs
  std::vector<TileProgram> programs;
  std::vector<StoredWords> stored;
};

// {"horizon": n, "programs": [{"role", "description", "logical", "physical", "instructions"}],
// "packet_words": [{"what", "physical", "address", "words"}]}; absent fields are left out.
[[nodiscard]] Json program_set_json(const ProgramSet& set);

// Reads that form back; on a malformed document, nothing and `problem` says why. Documents whose
// "role" is a description ("exchange request", ...) read as the matching identifier with that
// description, so program sets written before the identifiers existed still load.
// The description where there is one, else the role: what a lane or heading shows people.
[[nodiscard]] std::string role_text(const TileProgram& program);

// The heading of a tile's program: `sender: tile 0 (physical 0)`, `xreq: physical tile 4`.
[[nodiscard]] std::string tile_heading(const TileProgram& program);

// The tool's program set of the library's: every field carried over.
[[nodiscard]] ProgramSet tool_program_set(const loomwire::ProgramSet& set);

[[nodiscard]] std::optional<ProgramSet> program_set_from_json(const nlohmann::json& document,
                                                              std::string& problem);

}  // namespace loomwire::tool
