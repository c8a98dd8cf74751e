/*
 * Turns command input into parsed documents and prints program sets, handing failures back as
 * values until a print function reports them. Input passes through open_named_file (when it is a
 * file), read_all and read_input, which settle the size limit, and then through a strict parser
 * whose errors format_failure words for people. On the way out, print_program_set writes the
 * pictures before the set, so a picture that cannot be made stops the command with none of the set
 * printed. The one state kept between calls is the topology, built on first use.
 */
#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "loomwire/pictures.hpp"
#include "numbers.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// The set as text for people, or its JSON form (written by `json` when given).
std::optional<Failure> print_report(const loomwire::ProgramSet& report, const Output& output,
                                    const ResultWriter& json) {
  // JSON returns before any style is made, so colour codes cannot reach the document. A null
  // `json` falls back to the set's own writer. The newline after the document is added here for
  // both writers, so a ResultWriter should not end with one.
  if (output.json) {
    return write_result(output, [&](std::ostream& out) {
      if (json) {
        json(out);
      } else {
        write_program_set(out, report);
      }
      out << '\n';
    });
  }
  const Style style{output.color};
  // XPIC selectors name the tiles the set labels, as the headings do.
  std::unordered_map<std::uint32_t, std::uint32_t> logical_of;
  for (const loomwire::TileProgram& program : report.programs) {
    // A program without a logical number adds no entry, and the lookup below answers nullopt for
    // its tile. emplace keeps the first number if two programs share a physical tile.
    if (program.logical) logical_of.emplace(program.physical, *program.logical);
  }
  // Holds `logical_of` by reference, so `names` must not outlive this function.
  const TileNames names{[&logical_of](std::uint32_t physical) -> std::optional<std::uint32_t> {
    const auto found = logical_of.find(physical);
    if (found == logical_of.end()) return std::nullopt;
    return found->second;
  }};
  return write_result(output, [&](std::ostream& out) {
    out << style.heading(report.title) << '\n';
    for (const loomwire::TileProgram& program : report.programs) {
      out << '\n' << style.heading(tile_heading(program)) << '\n';
      out << render_program(program.words, style, &names);
    }
    for (const StoredWords& words : report.stored) {
      out << '\n'
          << style.heading(words.what + ": physical tile " + std::to_string(words.physical) +
                           " from " + hex_number(words.address))
          << '\n';
      out << render_stored_words(words.address, words.words, style);
    }
  });
}

// What `in` holds, up to one byte past MAX_DOCUMENT_BYTES. Reading stops early once the bytes so
// far cannot begin a document (DocumentScanner: nesting, a byte JSON does not have, content after
// the document) or the first byte that is not white space shows the input is no JSON object or
// array, so an endless stream that is not JSON is refused at once by the reader, with its
// position: the reader's own scan stops at the same byte.
std::optional<std::string> read_all(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  DocumentScanner scanner;
  bool judged = false;
  // The last read usually comes up short and sets failbit although it delivered bytes, so gcount
  // decides whether a piece is left. With chunks of 65536 bytes, an input of 70000 arrives as
  // 65536 and then 4464; the read after that delivers 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    const std::string_view piece(chunk, static_cast<std::size_t>(in.gcount()));
    text.append(piece);
    // The piece is appended before either test, so input stopped by the limit is still longer than
    // MAX_DOCUMENT_BYTES, which is how read_input recognises it. Input stopped by the scanner is
    // returned as it stands for the parser to refuse.
    if (text.size() > MAX_DOCUMENT_BYTES || !scanner.scan(piece)) break;
    // Runs until a byte that is not white space turns up; after that `judged` spares later chunks
    // the search. Input of white space alone is never judged here and goes to the parser.
    if (!judged) {
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) {
        if (text[first] != '{' && text[first] != '[') break;
        judged = true;
      }
    }
  }
  // Reaching the end sets eofbit and failbit but not badbit, so an ordinary end is not taken for a
  // read error. Empty input gives an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Failure> write_trace_file(const std::string& path, const loomwire::ProgramSet& set,
                                        const TraceSources& sources, const TraceOptions& options) {
  // Asked before write_file is called, so options that cannot be met leave a file already at
  // `path` as it was.
  if (auto problem = trace_problem(set, options)) return input_failure(problem->message);
  return write_file(path, [&](std::ostream& file) {
    return write_trace(file, set, sources, options).has_value();
  });
}

std::optional<Failure> write_picture_files(const loomwire::ProgramSet& set, const Output& output,
                                           const TraceSources& sources) {
  // Both pictures are made or refused before either file is written.
  std::string svg;
  // The SVG is drawn whole in memory, since drawing it is what shows whether it can be made. The
  // trace is not built here: trace_problem answers that question for it, and its text is streamed
  // to the file further down.
  if (!output.svg_path.empty()) {
    PictureResult<std::string> drawn = draw_timeline(set, output.pictures.window);
    if (!drawn) return input_failure(drawn.error().message);
    svg = *std::move(drawn);
  }
  if (!output.trace_path.empty()) {
    if (auto problem = trace_problem(set, output.pictures)) return input_failure(problem->message);
  }
  if (!output.svg_path.empty()) {
    if (auto failure = write_text_file(output.svg_path, svg)) return failure;
  }
  if (!output.trace_path.empty()) {
    // write_trace_file asks trace_problem again with the same set and options, which passed above,
    // so what can still fail here is the writing.
    if (auto failure = write_trace_file(output.trace_path, set, sources, output.pictures))
      return failure;
  }
  return std::nullopt;
}

const Topology& t1472() {
  // A local static is initialised once, even when threads race to the first call, and lives until
  // the program exits, so callers may keep the reference.
  static const Topology topology = Topology::t1472();
  return topology;
}

loomwire::TileProgram tile_program(std::string_view role, std::string description,
                                   std::optional<std::uint16_t> logical, std::uint16_t physical,
                                   std::vector<Word> words) {
  // Designated initialisers must follow the order in which TileProgram declares its members;
  // reordering them there breaks this line.
  return loomwire::TileProgram{.physical = physical,
                               .logical = logical,
                               .words = std::move(words),
                               .role = std::string(role),
                               .description = std::move(description)};
}

int print_program_set(const loomwire::ProgramSet& set, const Output& output,
                      const ResultWriter& json) {
  // No sources are passed, so trace slices written from here do not name their transfers. A caller
  // that has the sources calls write_picture_files itself and passes an `output` with both picture
  // paths cleared, as print_compiled_exchange does.
  if (auto failure = write_picture_files(set, output)) return report_failure(*failure, output);
  if (auto failure = print_report(set, output, json)) return report_failure(*failure, output);
  return STATUS_DONE;
}

int print_program_set(const Served<loomwire::ProgramSet>& set, const Output& output) {
  if (!set) return report_failure(set.error(), output);
  return print_program_set(*set, output);
}

std::string input_name(const std::string& input) {
  return input.empty() || input == "-" ? "standard input" : echo_token(input, 200);
}

std::expected<std::string, Failure> read_input(const std::string& input, std::istream& in) {
  const std::string source = input_name(input);
  std::optional<std::string> text;
  if (input.empty() || input == "-") {
    // Asked before the first read, so a problem with standard input is reported instead of reading
    // from it.
    if (auto problem = standard_input_problem()) return std::unexpected(*problem);
    text = read_all(in);
  } else {
    std::ifstream file;
    if (auto problem = open_named_file(input, file)) return std::unexpected(*problem);
    text = read_all(file);
  }
  if (!text) return std::unexpected(input_failure("cannot read " + source));
  // Catches what oversized_file cannot know beforehand: pipes, devices and files that grow while
  // they are read. A text of exactly MAX_DOCUMENT_BYTES passes.
  if (text->size() > MAX_DOCUMENT_BYTES) {
    return std::unexpected(input_failure(source + " is more than the document limit of " +
                                         std::to_string(MAX_DOCUMENT_BYTES) + " bytes"));
  }
  return *std::move(text);
}

std::optional<Failure> open_named_file(const std::string& input, std::ifstream& file) {
  std::error_code ignored;
  // Tested first because on some systems a directory opens like a file and fails at the first
  // read, with a less useful message. An error from the test itself counts as "not a directory";
  // the open below then gives the cause.
  if (std::filesystem::is_directory(input, ignored))
    return input_failure("cannot read " + input_name(input) + ": it is a directory");
  if (auto problem = oversized_file(input)) return problem;
  // Cleared so that the reason given below cannot be left over from an earlier call.
  errno = 0;
  file.open(input, std::ios::binary);
  if (!file) return input_failure("cannot read " + input_name(input) + ": " + std::strerror(errno));
  return std::nullopt;
}

std::optional<Failure> oversized_file(const std::string& input) {
  std::error_code failed;
  // A missing file, a pipe or a device has no size to judge here and passes; opening or reading it
  // decides.
  if (!std::filesystem::is_regular_file(input, failed)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(input, failed);
  // `failed` comes first because file_size returns the largest uintmax_t on error, which would
  // otherwise pass for an enormous file.
  if (failed || size <= MAX_DOCUMENT_BYTES) return std::nullopt;
  return input_failure(input_name(input) + " is " + std::to_string(size) +
                       " bytes, more than the document limit of " +
                       std::to_string(MAX_DOCUMENT_BYTES) + " bytes");
}

namespace {

// "<source> is not JSON at byte 17: <reason>" for text that does not parse, "<source> is not
// <form>: <place>: <problem>" for a document of the wrong form.
Failure format_failure(const std::string& input, const FormatError& error, std::string_view form) {
  constexpr std::string_view SYNTAX = "not JSON: ";
  const std::string source = input_name(input);
  // The parser's "not JSON: " prefix is cut off and put back after the source name, so that the
  // byte position can stand between them. "not JSON: bad digit" at offset 17 of a.json becomes
  // "a.json is not JSON at byte 17: bad digit".
  if (error.message.starts_with(SYNTAX)) {
    return input_failure(source + " is not JSON" +
                         (error.has_offset ? " at byte " + std::to_string(error.offset) : "") +
                         ": " + error.message.substr(SYNTAX.size()));
  }
  // A message about the input as a whole has no place to name, so the source name replaces its
  // subject: "the input is empty" becomes "a.json is empty". The cut ends before the space, which
  // therefore need not be added.
  if (error.where.empty() && !error.has_offset && error.message.starts_with("the input is"))
    return input_failure(source + error.message.substr(std::string_view("the input").size()));
  return input_failure(source + " is not " + std::string(form) + ": " + to_string(error));
}

}  // namespace

std::expected<loomwire::ProgramSet, Failure> read_program_set_input(const std::string& input,
                                                                    std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<loomwire::ProgramSet> set = read_program_set(*text);
  if (!set) return std::unexpected(format_failure(input, set.error(), "a program set"));
  return *std::move(set);
}

std::expected<std::vector<Transfer>, Failure> read_transfer_list_input(const std::string& input,
                                                                       std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<std::vector<Transfer>> transfers = read_transfer_list(*text);
  if (!transfers) {
    return std::unexpected(format_failure(input, transfers.error(), "a transfer list"));
  }
  return *std::move(transfers);
}

std::expected<std::vector<LayoutEntry>, Failure> read_layout_input(const std::string& input,
                                                                   std::istream& in) {
  const std::expected<std::string, Failure> text = read_input(input, in);
  if (!text) return std::unexpected(text.error());
  FormatResult<std::vector<LayoutEntry>> layout = read_layout(*text);
  if (!layout) return std::unexpected(format_failure(input, layout.error(), "a layout"));
  return *std::move(layout);
}

// Parses text that has already been read. Standard input cannot be read twice, and run_compile
// must look at the document before it chooses a parser. `input` is used just to name the source in
// a failure.
std::expected<std::vector<Transfer>, Failure> transfer_list_from(const std::string& input,
                                                                 const std::string& text) {
  FormatResult<std::vector<Transfer>> transfers = read_transfer_list(text);
  if (!transfers) {
    return std::unexpected(format_failure(input, transfers.error(), "a transfer list"));
  }
  return *std::move(transfers);
}

// The size of `text` is not tested here; read_input has done that for text it returned.
std::expected<loomwire::ProgramSet, Failure> program_set_from(const std::string& input,
                                                              const std::string& text) {
  FormatResult<loomwire::ProgramSet> set = read_program_set(text);
  if (!set) return std::unexpected(format_failure(input, set.error(), "a program set"));
  return *std::move(set);
}

}  // namespace loomwire::tool
