// TEMPORARY: see program_set.hpp.
#include "program_set.hpp"

#include "loomwire/formats.hpp"

namespace loomwire::tool {

ProgramSet::ProgramSet(const loomwire::ProgramSet& set)
    : title(set.title), horizon(set.horizon), stored(set.stored) {
  programs.reserve(set.programs.size());
  // The braces fill TileProgram by position. Role and description are both strings, so changing
  // their order in the struct would swap them without a compile error.
  for (const loomwire::TileProgram& program : set.programs)
    programs.push_back({program.role, program.description, program.logical, program.physical,
                        program.words});
}

std::string role_text(const TileProgram& program) {
  return program.description.empty() ? program.role : program.description;
}

std::string tile_heading(const TileProgram& program) {
  // The argument's type selects the overload for the library's TileProgram, so this does not call
  // itself. The words are left empty.
  return tile_heading(loomwire::TileProgram{.physical = program.physical,
                                            .logical = program.logical,
                                            .words = {},
                                            .role = program.role,
                                            .description = program.description});
}

std::optional<ProgramSet> program_set_from_json(const nlohmann::json& document,
                                                std::string& problem) {
  // The parsed document is turned back into text because the library's reader takes text.
  // `problem` is written only on failure.
  FormatResult<loomwire::ProgramSet> set = read_program_set(document.dump());
  if (!set) {
    problem = to_string(set.error());
    return std::nullopt;
  }
  return ProgramSet(*set);
}

}  // namespace loomwire::tool
