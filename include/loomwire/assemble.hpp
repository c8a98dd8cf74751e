// Assembly: text in the disassembler's syntax back to words, one instruction per line, with the
// tool's listings (decoded words and program listings) read as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire {

// Assembly - Errors

// Where a text cannot be assembled and why. Errors are values that own their text, since they
// quote the input.
struct AssemblyError {
  std::size_t line = 0;    // 1-based line of the text
  std::size_t column = 0;  // 1-based byte column of `token`, or one past the line's end
  std::string token;       // the token at fault, cut and escaped for echoing; empty at a line's end
  std::string message;     // what was expected there: "expected a register $m0..$m15"
  friend bool operator==(const AssemblyError&, const AssemblyError&) = default;
};

// A sentence for people: `line 3, column 1: 'send_of': unknown mnemonic; did you mean
// 'send_off'?`, or `line 2, column 17: expected 'cycles'` at the end of a line.
[[nodiscard]] std::string describe(const AssemblyError& error);

// Assembly - Tile names

// Reads the logical-tile labels the disassembler writes beside XPIC selectors. Given a mapping,
// `sel tile L (physical P)` must name a tile whose physical identifier is P; without one the
// label is read and P alone is used.
struct AssemblyOptions {
  // The physical identifier of logical tile L, or nothing when L is no tile.
  std::function<std::optional<std::uint32_t>(std::uint32_t logical)> physical_of;
};

// Assembly - Lines and texts

// One word of an assembled text, with the line it came from and, for a listing line, the word its
// hex column holds (the text after it wins when both are present).
struct AssembledWord {
  std::size_t line = 0;
  Word word = 0;
  std::optional<Word> listed;  // the hex column of a listing line that also has text
  friend bool operator==(const AssembledWord&, const AssembledWord&) = default;
};

// The words of `text`, one per line that holds one. A line is, after dropping a `#` comment and
// surrounding white space, empty or one of:
//   an instruction as `disassemble` prints it (`send 3 words dir 1 from 0x52040`, `.word 0x12`,
//     `... ; stray bits 0x00100000`), or as it prints with tile names (`sel tile 0 (physical 0)`,
//     `sel physical tile 9`, `sel data`);
//   a word alone, decimal or 0x hex;
//   a decoded word: the hex word, then its instruction (`0x40a00086  delay 135 cycles`);
//   a program listing line: index, `start..end` or `@cycle`, the hex word, then its instruction.
// In the last two the instruction text, when present, gives the word and the hex column only has
// to be a 32-bit number; a line with no text after the hex word gives that word. Every operand is
// checked against its field: nothing is masked. The first line at fault is the error.
[[nodiscard]] std::expected<std::vector<AssembledWord>, AssemblyError> assemble_lines(
    std::string_view text, const AssemblyOptions& options = {});

// The words of assemble_lines(text, options), alone.
[[nodiscard]] std::expected<std::vector<Word>, AssemblyError> assemble(
    std::string_view text, const AssemblyOptions& options = {});

// Assembly - Program sets

// True when the first line of `text` that holds anything (blank lines and comments aside) starts
// with a program set's heading: `.set`, `.title`, `.horizon`, `.program` or `.stored`. Such a
// text is for assemble_program_set; any other is for assemble.
[[nodiscard]] bool is_program_set_text(std::string_view text);

// The program set a text in format_program_set's form describes; for every set whose strings are
// UTF-8 (every set read from JSON), assemble_program_set(format_program_set(set)) == set. A line
// is, after dropping a `#` comment (a `#` inside a quoted string is text), empty or one of:
//   `.set`, at most once and first: marks the text as a set (an empty set is written so);
//   `.title STRING` and `.horizon CYCLES` (0 to 4294967295), each at most once and before the
//     first `.program` or `.stored`;
//   `.program TILE [role NAME] [description STRING]`, a program's heading, where TILE is
//     `tile L (physical P)` or `physical tile P` (0 to 65535) and NAME a bare word of letters,
//     digits, '_', '-' and '.', or a STRING;
//   `.stored physical tile P at ADDRESS [what NAME]`, a block of stored words at byte ADDRESS;
//   a word line as assemble_lines reads it, which belongs to the heading above it (a listing
//     line's instruction text wins over its hex column).
// A STRING is quoted, with the escapes `\"`, `\\`, `\n`, `\t`, `\r` and `\xNN`, and must be
// UTF-8. A label `sel tile L (physical P)` must agree with the set's own `.program` headings when
// one of them labels L, anywhere in the text, and otherwise with options.physical_of as in
// assemble. The error names the first line at fault, the column and what was expected there.
[[nodiscard]] std::expected<ProgramSet, AssemblyError> assemble_program_set(
    std::string_view text, const AssemblyOptions& options = {});

}  // namespace loomwire
