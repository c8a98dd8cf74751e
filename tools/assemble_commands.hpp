// `loomwire decode` and `loomwire assemble`: words to text in the disassembler's syntax, and
// that text, decoded words or program listings back to words.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/encoding.hpp"

#include "outcome.hpp"

namespace loomwire::tool {

// At most this many words are read from standard input, so endless input ends in an error
// rather than in exhausted memory.
inline constexpr std::size_t MAX_INPUT_WORDS = std::size_t{1} << 20;
// A token longer than this is no 32-bit number; reading stops there.
inline constexpr std::size_t MAX_TOKEN_CHARS = 64;

// Reads whitespace-separated words (decimal or 0x hex, `#` starting a comment to the end of the
// line) from `in`, appending them to `words`. An Input failure names the line, echoes the token
// cut and escaped, and leaves `words` as it was.
[[nodiscard]] std::optional<Failure> read_words(std::istream& in, std::string_view source,
                                                std::vector<Word>& words);

// Disassembles `words`, or with `from_input` the words read from `in`.
int run_decode(const std::vector<Word>& words, bool from_input, std::istream& in,
               const Output& output);


struct AssembleOptions {
  std::string input;  // a text file; empty or "-" for standard input
};

// Assembles `input` and prints one word per line in 0x hex (--json: an array of the words). A
// label `sel tile L (physical P)` must agree with the processor's tiles. A listing line whose
// instruction text gives another word than its hex column is assembled from the text, with a
// warning on `output.err`. An unreadable input or a line that cannot be assembled prints
// `error: ...` naming the line, the column and the token, prints no word and returns 1.
int run_assemble(const AssembleOptions& options, std::istream& in, const Output& output);

}  // namespace loomwire::tool
