// `loomwire decode` and `loomwire assemble`: words and program sets to text in the disassembler's
// syntax, and that text, decoded words or program listings back to words and program sets.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/encoding.hpp"
#include "outcome.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

// At most this many words are read from standard input, so endless input ends in an error
// rather than in exhausted memory.
inline constexpr std::size_t MAX_INPUT_WORDS = std::size_t{1} << 20;
// A token longer than this is no 32-bit number; reading stops there.
inline constexpr std::size_t MAX_TOKEN_CHARS = 64;

// Reads whitespace-separated words (decimal or 0x hex, `#` starting a comment to the end of the
// line) from `in`, appending them to `words`; `first_line` is the number of the line `in` starts
// on. An Input failure names the line, echoes the token cut and escaped, and leaves `words` as it
// was.
[[nodiscard]] std::optional<Failure> read_words(std::istream& in, std::string_view source,
                                                std::vector<Word>& words,
                                                std::size_t first_line = 1);

struct DecodeOptions {
  std::vector<Word> words;  // words given on the command line
  bool from_input = false;  // "-": standard input, alone
  std::string input;        // a file of words or a program set, alone
};

// Disassembles the words of `options` (standard input when none are given). An input whose first
// byte beside white space is `{` is a program set in its JSON form, printed in its text form
// (format_program_set), which `loomwire assemble` reads back; a set has no --json form here.
int run_decode(const DecodeOptions& options, std::istream& in, const Output& output);

struct AssembleOptions {
  std::string input;  // a text file; empty or "-" for standard input
};

// Assembles `input` and prints one word per line in 0x hex (--json: an array of the words). A
// label `sel tile L (physical P)` must agree with the processor's tiles. A listing line whose
// instruction text gives another word than its hex column is assembled from the text, with a
// warning on `output.err`. A text in a program set's form (is_program_set_text) is assembled as a
// whole set and printed as the other commands print sets (--json: the program-set JSON that
// `loomwire check` reads); its labels must agree with the set's headings, or the processor's
// tiles where no heading gives them. An unreadable input or a line that cannot be assembled prints
// `error: ...` naming the line, the column and the token, prints nothing else and returns 1.
int run_assemble(const AssembleOptions& options, std::istream& in, const Output& output);

// Adds `decode WORD...|-|FILE` (words on the command line, or standard input or a file that holds
// words or a program set) and `assemble [FILE|-]` with their options to `app`.
void add_assemble_commands(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
