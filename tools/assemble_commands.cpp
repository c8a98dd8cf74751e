#include "assemble_commands.hpp"

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "json_values.hpp"
#include "loomwire/assemble.hpp"
#include "loomwire/topology.hpp"
#include "render.hpp"

namespace loomwire::tool {

int run_assemble(const AssembleOptions& options, std::istream& in, const Output& output) {
  const std::expected<std::string, Failure> text = read_input(options.input, in);
  if (!text) return report_failure(text.error(), output);
  const std::string source = input_name(options.input);

  // Labels name logical tiles of the processor; each must be the tile its physical number says.
  const AssemblyOptions t1472{[](std::uint32_t logical) -> std::optional<std::uint32_t> {
    if (logical >= T1472_TILE_COUNT) return std::nullopt;
    return t1472_logical_to_physical(static_cast<std::uint16_t>(logical));
  }};
  const auto lines = assemble_lines(*text, t1472);
  if (!lines) return report_failure(input_failure(source + " " + describe(lines.error())), output);

  for (const AssembledWord& word : *lines) {
    if (word.listed && *word.listed != word.word) {
      output.err << "warning: " << source << " line " << word.line << ": the text gives "
                 << hex_word(word.word) << ", the word column " << hex_word(*word.listed)
                 << "; the text wins\n";
    }
  }
  if (output.json) {
    Json words = Json::array();
    for (const AssembledWord& word : *lines) words.push_back(word.word);
    output.out << words.dump() << '\n';
    return STATUS_DONE;
  }
  std::string out;
  out.reserve(lines->size() * 11);
  for (const AssembledWord& word : *lines) out += hex_word(word.word) + '\n';
  output.out << out;
  return STATUS_DONE;
}

}  // namespace loomwire::tool
