#include "assemble_commands.hpp"

#include <cstdint>
#include <expected>
#include <istream>
#include <streambuf>
#include <string_view>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "json_values.hpp"
#include "loomwire/assemble.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/topology.hpp"
#include "numbers.hpp"
#include "render.hpp"

namespace loomwire::tool {

namespace {

// Built by appending: GCC 12 warns (-Wrestrict, falsely) on `"\"" + text` when optimising.
std::string not_a_word(std::string_view token) {
  std::string message = "\"";
  message += echo_token(token);
  message += "\" is not a 32-bit word in decimal or 0x hex";
  return message;
}

}  // namespace

std::optional<Failure> read_words(std::istream& in, std::string_view source,
                                  std::vector<Word>& words) {
  std::vector<Word> read;
  std::string token;
  std::size_t line = 1;
  bool comment = false;
  const auto failure = [&](const std::string& why) {
    return input_failure(std::string(source) + " line " + std::to_string(line) + ": " + why);
  };
  const auto take_token = [&]() -> std::optional<Failure> {
    if (token.empty()) return std::nullopt;
    const std::optional<Word> word = parse_number<Word>(token);
    if (!word) {
      return failure(not_a_word(token));
    }
    if (read.size() == MAX_INPUT_WORDS) {
      return failure("more than " + std::to_string(MAX_INPUT_WORDS) +
                     " words; decode them in parts");
    }
    read.push_back(*word);
    token.clear();
    return std::nullopt;
  };
  std::streambuf* buffer = in.rdbuf();
  for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    if (c == '\n') {
      if (auto problem = take_token()) return problem;
      comment = false;
      ++line;
    } else if (comment) {
      continue;
    } else if (c == '#') {
      if (auto problem = take_token()) return problem;
      comment = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (auto problem = take_token()) return problem;
    } else {
      token += static_cast<char>(c);
      if (token.size() > MAX_TOKEN_CHARS) {
        return failure(not_a_word(token));
      }
    }
  }
  if (auto problem = take_token()) return problem;
  words.insert(words.end(), read.begin(), read.end());
  return std::nullopt;
}

int run_decode(const std::vector<Word>& words, bool from_input, std::istream& in,
               const Output& output) {
  std::vector<Word> all = words;
  if (from_input) {
    if (auto problem = read_words(in, "standard input", all))
      return report_failure(*problem, output);
  }
  if (output.json) {
    Json out = Json::array();
    for (const Word word : all) out.push_back(decoded_json(word));
    output.out << out.dump() << '\n';
    return STATUS_DONE;
  }
  const Style style{output.color};
  const TileNames names{};  // no tile is labelled: selectors print as physical tiles
  for (const Word word : all) {
    output.out << hex_word(word) << "  " << render_instruction(word, style, &names) << '\n';
  }
  return STATUS_DONE;
}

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
