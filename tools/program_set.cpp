#include "program_set.hpp"

#include <limits>

namespace loomwire::tool {
namespace {

template <class T>
bool read_integer(const nlohmann::json& value, T& out) {
  if (!value.is_number_unsigned()) return false;
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

bool read_words(const nlohmann::json& value, std::vector<Word>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    Word word = 0;
    if (!read_integer(item, word)) return false;
    out.push_back(word);
  }
  return true;
}

// Descriptions that older program sets carry as their role.
struct LegacyRole {
  std::string_view description, role;
};
constexpr LegacyRole LEGACY_ROLES[] = {
    {"exchange request", ROLE_XREQ},
    {"target issuing its own exchange request", ROLE_COMBINED},
    {"command reader", ROLE_COMBINED},
};

void read_role(const std::string& text, TileProgram& program) {
  for (const LegacyRole& legacy : LEGACY_ROLES) {
    if (text == legacy.description) {
      program.role = legacy.role;
      program.description = text;
      return;
    }
  }
  program.role = text;
}

}  // namespace

std::string role_text(const TileProgram& program) {
  return program.description.empty() ? program.role : program.description;
}

std::string tile_heading(const TileProgram& program) {
  const std::string physical = std::to_string(program.physical);
  return role_text(program) + ": " +
         (program.logical ? "tile " + std::to_string(*program.logical) + " (physical " + physical + ")"
                          : "physical tile " + physical);
}

Json program_set_json(const ProgramSet& set) {
  Json out = Json::object();
  if (set.horizon) out["horizon"] = *set.horizon;
  Json programs = Json::array();
  for (const TileProgram& program : set.programs) {
    Json entry{{"role", program.role}};
    if (!program.description.empty()) entry["description"] = program.description;
    if (program.logical) entry["logical"] = *program.logical;
    entry["physical"] = program.physical;
    entry["instructions"] = words_json(program.instructions);
    programs.push_back(std::move(entry));
  }
  out["programs"] = std::move(programs);
  if (!set.stored.empty()) {
    Json stored = Json::array();
    for (const StoredWords& words : set.stored) {
      stored.push_back(Json{{"what", words.what},
                            {"physical", words.physical},
                            {"address", words.address},
                            {"words", words_json(words.words)}});
    }
    out["packet_words"] = std::move(stored);
  }
  return out;
}

ProgramSet tool_program_set(const loomwire::ProgramSet& set) {
  ProgramSet out;
  out.title = set.title;
  out.horizon = set.horizon;
  out.programs.reserve(set.programs.size());
  for (const loomwire::TileProgram& program : set.programs)
    out.programs.push_back({program.role, program.description, program.logical, program.physical,
                            program.words});
  for (const loomwire::StoredWords& stored : set.stored)
    out.stored.push_back({stored.what, stored.physical, stored.address, stored.words});
  return out;
}

std::optional<ProgramSet> program_set_from_json(const nlohmann::json& document,
                                                std::string& problem) {
  ProgramSet set;
  if (!document.is_object() || !document.contains("programs") || !document["programs"].is_array()) {
    problem = "expected an object with a \"programs\" array";
    return std::nullopt;
  }
  if (document.contains("horizon")) {
    std::uint32_t horizon = 0;
    if (!read_integer(document["horizon"], horizon)) {
      problem = "\"horizon\" must be an integer from 0 to 4294967295";
      return std::nullopt;
    }
    set.horizon = horizon;
  }
  for (const auto& entry : document["programs"]) {
    TileProgram program;
    if (!entry.is_object() || !entry.contains("physical") ||
        !read_integer(entry["physical"], program.physical) || !entry.contains("instructions") ||
        !read_words(entry["instructions"], program.instructions)) {
      problem = "each program needs \"physical\" and \"instructions\" (32-bit words)";
      return std::nullopt;
    }
    if (entry.contains("role") && entry["role"].is_string()) read_role(entry["role"], program);
    if (entry.contains("description") && entry["description"].is_string())
      program.description = entry["description"];
    if (entry.contains("logical")) {
      std::uint16_t logical = 0;
      if (!read_integer(entry["logical"], logical)) {
        problem = "\"logical\" must be an integer from 0 to 65535";
        return std::nullopt;
      }
      program.logical = logical;
    }
    set.programs.push_back(std::move(program));
  }
  return set;
}

}  // namespace loomwire::tool
