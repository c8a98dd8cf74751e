// What the plan and host commands produce: the programs of the tiles involved and the words
// stored in tile memory beside them, with the JSON form the tool prints and reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_values.hpp"
#include "loomwire/encoding.hpp"

namespace loomwire::tool {

// One tile's program.
struct TileProgram {
  std::string role;                      // "sender", "receiver", "target", ...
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

// {"horizon": n, "programs": [{"role", "logical", "physical", "instructions"}], "packet_words":
// [{"what", "physical", "address", "words"}]}; absent fields are left out.
[[nodiscard]] Json program_set_json(const ProgramSet& set);

// Reads that form back; on a malformed document, nothing and `problem` says why.
[[nodiscard]] std::optional<ProgramSet> program_set_from_json(const nlohmann::json& document,
                                                              std::string& problem);

}  // namespace loomwire::tool
