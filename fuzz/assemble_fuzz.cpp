// The assembler on any text and on the disassembly of any word.
//
// - assemble_lines never fails but with an error naming a line of the text (1-based) and a column
//   at least 1, whose sentence is one line; the same text always gives the same result.
// - On success every word comes from a later line than the one before, and the words read back
//   from their own disassembly.
// - For every word w, the text disassemble prints assembles to w, as do the text with tile names
//   and the tool's decoded-word and listing lines around it.
// - assemble_program_set fails only with an error as above; a set it reads prints as a text that
//   reads back to the same set and prints again as the same text.
//
// Input: a mode byte; even: the rest is the text; odd: the rest is words, four bytes each.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "loomwire/assemble.hpp"
#include "loomwire/disassemble.hpp"

namespace {

using loomwire::AssembledWord;
using loomwire::Word;
using loomwire::fuzz::FuzzInput;

// A few labelled tiles: logical 274 is physical 9, logical 1286 physical 53.
std::optional<std::uint32_t> logical_of(std::uint32_t physical) {
  if (physical == 9) return 274;
  if (physical == 53) return 1286;
  return std::nullopt;
}
std::optional<std::uint32_t> physical_of(std::uint32_t logical) {
  if (logical == 274) return 9;
  if (logical == 1286) return 53;
  return std::nullopt;
}

void check_reads_back(Word word, const std::string& text,
                      const loomwire::AssemblyOptions& options = {}) {
  const auto words = loomwire::assemble(text, options);
  CHECK(words.has_value());
  CHECK_EQ(words->size(), std::size_t{1});
  CHECK_EQ(words->front(), word);
}

void check_word(Word word) {
  const std::string text = loomwire::disassemble(word);
  check_reads_back(word, text);
  const std::string named = loomwire::disassemble_named(word, loomwire::TileNames{logical_of});
  check_reads_back(word, named, {physical_of});
  check_reads_back(word, "0xffffffff  " + named + "  # edited");
  check_reads_back(word, "  12  7..9  0x00000000  " + text);
}

void check_error(const loomwire::AssemblyError& error, std::size_t line_count) {
  CHECK(error.line >= 1 && error.line <= line_count);
  CHECK(error.column >= 1);
  CHECK(!error.message.empty());
  CHECK(loomwire::describe(error).find('\n') == std::string::npos);
}

void check_set_text(std::string_view text, std::size_t line_count) {
  const loomwire::AssemblyOptions options{physical_of};
  (void)loomwire::is_program_set_text(text);
  const auto set = loomwire::assemble_program_set(text, options);
  CHECK(loomwire::assemble_program_set(text, options) == set);
  if (!set) {
    check_error(set.error(), line_count);
    return;
  }
  const std::string printed = loomwire::format_program_set(*set);
  const auto again = loomwire::assemble_program_set(printed, options);
  CHECK(again.has_value());
  CHECK(*again == *set);
  CHECK(loomwire::format_program_set(*again) == printed);
}

void check_text(std::string_view text) {
  const loomwire::AssemblyOptions options{physical_of};
  const auto lines = loomwire::assemble_lines(text, options);
  CHECK(loomwire::assemble_lines(text, options) == lines);
  std::size_t line_count = 1;
  for (const char c : text) line_count += c == '\n' ? 1 : 0;
  check_set_text(text, line_count);
  if (!lines) {
    check_error(lines.error(), line_count);
    return;
  }
  std::size_t previous = 0;
  for (const AssembledWord& word : *lines) {
    CHECK(word.line > previous && word.line <= line_count);
    previous = word.line;
    check_reads_back(word.word, loomwire::disassemble(word.word));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  if (in.byte() % 2 == 0) {
    const std::size_t skip = size == 0 ? 0 : 1;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the fuzzer's bytes as text
    check_text(std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip));
    return 0;
  }
  while (!in.empty()) check_word(in.u32());
  return 0;
}
