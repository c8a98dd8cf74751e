// TEMPORARY: the copy of the program set that the timeline picture and the trace (timeline.*,
// trace.*) and their tests still take. Every other part of the tool uses loomwire::ProgramSet;
// once the pictures take it too, this file goes. A loomwire::ProgramSet converts implicitly, so
// callers pass the library's set unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"
#include "render.hpp"

namespace loomwire::tool {

struct TileProgram {
  std::string role;
  std::string description;
  std::optional<std::uint16_t> logical;
  std::uint16_t physical = 0;
  std::vector<Word> instructions;
};

struct ProgramSet {
  ProgramSet() = default;
  // Every field of the library's set carried over.
  ProgramSet(const loomwire::ProgramSet& set);  // NOLINT(google-explicit-constructor)
  std::string title;
  std::optional<std::uint32_t> horizon;
  std::vector<TileProgram> programs;
  std::vector<StoredWords> stored;
};

[[nodiscard]] std::string role_text(const TileProgram& program);
[[nodiscard]] std::string tile_heading(const TileProgram& program);

// A parsed program-set document (the pictures' tests read the tool's output with it); nothing on
// a malformed one, and `problem` says why.
[[nodiscard]] std::optional<ProgramSet> program_set_from_json(const nlohmann::json& document,
                                                              std::string& problem);

}  // namespace loomwire::tool
