/*
 * Turns instruction words into text and text back into words, with a second route in each
 * direction for whole program sets. Decoding picks its route by the first byte that is not white
 * space, and assembling asks is_program_set_text. Each command fills an options object while the
 * command line is parsed, and its action later passes that object to run_decode or run_assemble.
 * Reading and parsing problems travel back as Failure values, which the run functions hand to
 * report_failure. Results are printed after the whole input has been accepted, so a bad line near
 * the end leaves no partial output.
 */
#include "assemble_commands.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "loomwire/assemble.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/formats.hpp"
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
                                  std::vector<Word>& words, std::size_t first_line) {
  // Words gather here and reach the caller's list at the very end, so a failure halfway leaves
  // that list untouched.
  std::vector<Word> read;
  std::string token;
  std::size_t line = first_line;
  bool comment = false;
  const auto failure = [&](const std::string& why) {
    return input_failure(std::string(source) + " line " + std::to_string(line) + ": " + why);
  };
  const auto take_token = [&]() -> std::optional<Failure> {
    // Runs of white space, blank lines and comments call this with nothing collected, which is no
    // error.
    if (token.empty()) return std::nullopt;
    const std::optional<Word> word = parse_number<Word>(token);
    if (!word) {
      return failure(not_a_word(token));
    }
    // Checked after the token has parsed and before it is stored: exactly MAX_INPUT_WORDS words
    // are accepted, and the next valid one fails. Words already in the caller's list do not count.
    if (read.size() == MAX_INPUT_WORDS) {
      return failure("more than " + std::to_string(MAX_INPUT_WORDS) +
                     " words; decode them in parts");
    }
    read.push_back(*word);
    token.clear();
    return std::nullopt;
  };
  // Reading from the buffer delivers white space too, which the line count and the token splitting
  // need.
  std::streambuf* buffer = in.rdbuf();
  // The value stays an int so that the end marker remains distinct from a byte of 0xFF.
  for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    if (c == '\n') {
      // The token is taken before the line number moves on, so a failure names the line the token
      // stands on.
      if (auto problem = take_token()) return problem;
      comment = false;
      ++line;
    } else if (comment) {
      continue;
    } else if (c == '#') {
      // A comment also ends a token: "7#x" gives the word 7, and the rest is skipped up to the
      // newline.
      if (auto problem = take_token()) return problem;
      comment = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      if (auto problem = take_token()) return problem;
    } else {
      token += static_cast<char>(c);
      // Stops at the 65th character, so input without white space cannot grow the token without
      // end.
      if (token.size() > MAX_TOKEN_CHARS) {
        return failure(not_a_word(token));
      }
    }
  }
  // The last word may end at the end of input with no newline after it.
  if (auto problem = take_token()) return problem;
  words.insert(words.end(), read.begin(), read.end());
  return std::nullopt;
}

namespace {

// The whole of `input` (a file; empty or "-" for `in`), to its end: text is not judged by its
// first byte, as the JSON readers' input is. An Input failure names the source when it cannot be
// read or is larger than MAX_DOCUMENT_BYTES.
std::expected<std::string, Failure> read_text(const std::string& input, std::istream& in) {
  const std::string source = input_name(input);
  // Declared outside the branch because the stream pointer may refer to it until reading is done.
  std::ifstream file;
  std::istream* stream = &in;
  if (input.empty() || input == "-") {
    if (auto problem = standard_input_problem()) return std::unexpected(*problem);
  } else {
    if (auto problem = open_named_file(input, file)) return std::unexpected(*problem);
    stream = &file;
  }
  std::string text;
  std::array<char, std::size_t{1} << 16> chunk{};
  // A short last read fails but still delivers bytes, so the count is tested as well. With 70000
  // bytes the reads give 65536, 4464 and then 0, which ends the loop.
  while (stream->read(chunk.data(), chunk.size()) || stream->gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(stream->gcount()));
    // Tested after each chunk, so at most one chunk is held beyond the limit before reading stops.
    if (text.size() > MAX_DOCUMENT_BYTES) {
      return std::unexpected(input_failure(source + " is more than the document limit of " +
                                           std::to_string(MAX_DOCUMENT_BYTES) + " bytes"));
    }
  }
  // Tests bad() and not fail(), because reaching the end normally sets the fail bit too.
  if (stream->bad()) return std::unexpected(input_failure("cannot read " + source));
  return text;
}

// Names the same six characters that read_words splits on and that run_decode skips in a file.
// They must stay in step, or the choice between words and a program set would depend on where the
// input came from.
bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The one place a program set this file makes is printed, as the other commands print sets.
int print_assembled_set(const loomwire::ProgramSet& set, const Output& output) {
  return print_program_set(set, output);
}

// Prints the program set whose JSON form is `text` in its text form.
int decode_program_set(const std::string& text, const std::string& input, const Output& output) {
  const std::string source = input_name(input);
  // Refused before the text is parsed, so this message appears even if the set itself is
  // malformed.
  if (output.json) {
    return report_failure(input_failure(source + " holds a program set, which decodes to text; "
                                                 "leave out --json (loomwire assemble --json "
                                                 "turns the text back into JSON)"),
                          output);
  }
  const FormatResult<loomwire::ProgramSet> set = read_program_set(text);
  if (!set) {
    return report_failure(
        input_failure(source + " is not a program set: " + to_string(set.error())), output);
  }
  output.out << format_program_set(*set);
  return STATUS_DONE;
}

int print_decoded(const std::vector<Word>& all, const Output& output) {
  if (output.json) {
    std::string out = "[";
    for (const Word word : all) {
      // A length above 1 means a value already follows the bracket. With no words the result is
      // "[]".
      if (out.size() > 1) out += ',';
      write_decoded(out, decode(word));
    }
    output.out << out << "]\n";
    return STATUS_DONE;
  }
  const Style style{output.color};
  const TileNames names{};  // no tile is labelled: selectors print as physical tiles
  for (const Word word : all) {
    output.out << hex_word(word) << "  " << render_instruction(word, style, &names) << '\n';
  }
  return STATUS_DONE;
}

}  // namespace

namespace {

void add_decode_command(CLI::App& app, CommandLine& line) {
  auto decode = std::make_shared<DecodeOptions>();
  // The action holds a copy of the shared pointer, which keeps this object alive after the
  // function returns; the callback below writes to it through this reference.
  DecodeOptions& options = *decode;
  CLI::App* command = line.add_command(
      app, "decode",
      "disassemble words, or a program set as text to edit (from standard input when no word is "
      "given or for \"-\")",
      [decode](std::istream& in, const Output& output) { return run_decode(*decode, in, output); });
  command
      ->add_option_function<std::vector<std::string>>(
          "words",
          [&options](const std::vector<std::string>& texts) {
            for (const std::string& text : texts) {
              // With an error code, exists() returns false on a filesystem error instead of
              // throwing, and the text is then judged as a number.
              std::error_code ignored;
              if (text == "-") {
                // A text that parses as a number is taken as a word even if a file has that name.
                // A name that matches no file is refused as a bad number.
                options.from_input = true;
              } else if (!parse_number<Word>(text) && std::filesystem::exists(text, ignored)) {
                options.input = text;
              } else {
                options.words.push_back(parsed_or_throw<Word>("words", text));
              }
            }
            // Checked once the loop is over, so the order of the arguments does not matter: "- 7"
            // and "7 -" are both refused. It also covers two file names, where the second has
            // replaced the first.
            if ((options.from_input || !options.input.empty()) && texts.size() > 1) {
              throw CLI::ValidationError("words", options.from_input
                                                      ? "\"-\" (standard input) stands alone"
                                                      : "a file name stands alone");
            }
          },
          "32-bit words, \"-\" for standard input, or a file of words or a program set")
      ->type_name("NUMBER|FILE");
  command->footer(
      "Example: loomwire decode 0x40a00086 0x784a4081 0x43a00000\n"
      "         loomwire p2p 0 1286 --count 3 --json | loomwire decode - > p.txt\n"
      "Standard input or FILE holds words separated by white space ('#' starts a comment to the\n"
      "end of the line), or a program set's JSON (the --json output of compile, p2p, multicast\n"
      "and the host commands), printed as text that 'loomwire assemble' reads back.");
  line.add_json_flag(*command);
}

}  // namespace

int run_decode(const DecodeOptions& options, std::istream& in, const Output& output) {
  std::vector<Word> all = options.words;
  if (!options.input.empty()) {
    const std::expected<std::string, Failure> text = read_text(options.input, in);
    if (!text) return report_failure(text.error(), output);
    // A file of nothing but white space has no such position; it goes on to the word reader and
    // yields no words.
    const std::size_t first = text->find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos && (*text)[first] == '{')
      return decode_program_set(*text, options.input, output);
    std::istringstream words(*text);
    if (auto problem = read_words(words, input_name(options.input), all))
      return report_failure(*problem, output);
    return print_decoded(all, output);
  }
  // With no arguments at all the command reads standard input, just as it does for "-".
  if (options.from_input || options.words.empty()) {
    if (const std::optional<Failure> problem = standard_input_problem())
      return report_failure(*problem, output);
    // White space before the first byte decides nothing; what follows it tells a program set
    // (a JSON object) from words.
    std::string blank;
    // Peeking through the buffer leaves the first other byte unread and the stream's state
    // unchanged, so either reader below can carry on from there.
    std::streambuf* buffer = in.rdbuf();
    int c = buffer->sgetc();
    while (c != std::char_traits<char>::eof() && is_blank(c)) {
      // Kept because these bytes are already consumed: a program set gets them back in front of
      // its text, and for words their newlines are counted.
      blank += static_cast<char>(c);
      c = buffer->snextc();
    }
    if (c == '{') {
      const std::expected<std::string, Failure> rest = read_text("-", in);
      if (!rest) return report_failure(rest.error(), output);
      return decode_program_set(blank + *rest, "-", output);
    }
    const auto lines = static_cast<std::size_t>(std::count(blank.begin(), blank.end(), '\n'));
    if (auto problem = read_words(in, "standard input", all, 1 + lines))
      return report_failure(*problem, output);
  }
  return print_decoded(all, output);
}

namespace {

void add_assemble_command(CLI::App& app, CommandLine& line) {
  // Shared with the action for the same reason as in the decode command: parsing fills it, and the
  // action reads it afterwards.
  auto assemble = std::make_shared<AssembleOptions>();
  AssembleOptions& options = *assemble;
  CLI::App* command = line.add_command(
      app, "assemble",
      "turn disassembly text, decoded words, program listings or a decoded program set back into "
      "words",
      [assemble](std::istream& in, const Output& output) {
        return run_assemble(*assemble, in, output);
      });
  file_option(*command, "file", options.input,
              "text, one instruction per line (standard input when none is given or \"-\")");
  command->footer(
      "Example: loomwire decode 0x40a00086 0x43a00000 | loomwire assemble -\n"
      "         loomwire p2p 0 1286 --count 3 --json | loomwire decode - | loomwire assemble "
      "--json | "
      "loomwire check -\n"
      "(Edit the text between decode and assemble: decode a set to a file, edit it, assemble it.)\n"
      "A listing line's instruction text wins over its hex word. A text that starts with a\n"
      "program set's heading (.title, .horizon, .program, .stored; what 'loomwire decode'\n"
      "prints for a program set) is assembled as that set.");
  line.add_json_flag(*command);
}

}  // namespace

int run_assemble(const AssembleOptions& options, std::istream& in, const Output& output) {
  const std::expected<std::string, Failure> text = read_text(options.input, in);
  if (!text) return report_failure(text.error(), output);
  const std::string source = input_name(options.input);

  // Labels name logical tiles of the processor; each must be the tile its physical number says.
  const AssemblyOptions t1472{[](std::uint32_t logical) -> std::optional<std::uint32_t> {
    // The range test must precede the cast: 65536 cut to 16 bits is 0 and would pass for tile 0.
    if (logical >= T1472_TILE_COUNT) return std::nullopt;
    return t1472_logical_to_physical(static_cast<std::uint16_t>(logical));
  }};
  if (is_program_set_text(*text)) {
    const auto set = assemble_program_set(*text, t1472);
    if (!set) return report_failure(input_failure(source + " " + describe(set.error())), output);
    return print_assembled_set(*set, output);
  }
  // The whole text is assembled before anything is printed, so a failing line produces an error
  // and no words.
  const auto lines = assemble_lines(*text, t1472);
  if (!lines) return report_failure(input_failure(source + " " + describe(lines.error())), output);

  // Lines without a hex column have nothing to compare. Warnings go to the error stream, which
  // keeps the words on the output usable by another command.
  for (const AssembledWord& word : *lines) {
    if (word.listed && *word.listed != word.word) {
      output.err << "warning: " << source << " line " << word.line << ": the text gives "
                 << hex_word(word.word) << ", the word column " << hex_word(*word.listed)
                 << "; the text wins\n";
    }
  }
  if (output.json) {
    std::string words = "[";
    for (const AssembledWord& word : *lines) {
      if (words.size() > 1) words += ',';
      append_json_integer(words, word.word);
    }
    output.out << words << "]\n";
    return STATUS_DONE;
  }
  std::string out;
  // A word such as 0x40a00086 takes 10 characters and its newline one more. This only sets aside
  // room; the result does not depend on it.
  out.reserve(lines->size() * 11);
  for (const AssembledWord& word : *lines) out += hex_word(word.word) + '\n';
  output.out << out;
  return STATUS_DONE;
}

void add_assemble_commands(CLI::App& app, CommandLine& line) {
  add_decode_command(app, line);
  add_assemble_command(app, line);
}

}  // namespace loomwire::tool
