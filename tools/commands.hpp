// What the commands of the loomwire tool share, apart from argument parsing: printing a program
// set and reading their inputs. Each command (in its group's <group>_commands.cpp) computes
// everything first, then prints (human text or JSON) and returns the exit status (outcome.hpp). A
// failure prints `error: <form>` and a sentence naming the option at fault, or with --json
// {"error": form, "message": sentence} on standard output, and returns 1; nothing partial is
// printed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomwire/encoding.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/topology.hpp"
#include "outcome.hpp"

namespace loomwire::tool {

template <class T>
using Served = std::expected<T, Failure>;

// The T1472 topology, built once.
[[nodiscard]] const Topology& t1472();

// One tile's program as the plan and host commands show it.
[[nodiscard]] loomwire::TileProgram tile_program(std::string_view role, std::string description,
                                                 std::optional<std::uint16_t> logical,
                                                 std::uint16_t physical, std::vector<Word> words);

// Writes a JSON document to a stream (the formats library's writers, bound to their value).
using ResultWriter = std::function<void(std::ostream&)>;

// Writes the files `output` asks for (the --svg picture, the --trace trace), then prints the set
// as text or JSON (to -o FILE when given: write_result), the JSON form written by `json` when
// given, else the set's own form. A file that cannot be written is an Output failure, reported,
// and returns 1.
int print_program_set(const loomwire::ProgramSet& set, const Output& output,
                      const ResultWriter& json = nullptr);
// The set printed so, or its failure reported.
int print_program_set(const Served<loomwire::ProgramSet>& set, const Output& output);

// Writes the files `output` asks for: the --svg timeline and the --trace trace of `set` (whose
// slices name their transfers when `sources` holds the compile's transfers and placements), both
// shaped by `output.pictures` (window, trace aggregation). A picture that cannot be made (a
// window that cannot be met, a timeline too large) is an Input failure before any file is
// written; a file that cannot be written is an Output failure naming it.
[[nodiscard]] std::optional<Failure> write_picture_files(const loomwire::ProgramSet& set,
                                                         const Output& output,
                                                         const TraceSources& sources = {});

// Writes the trace of `set` shaped by `options` to the file at `path`, in pieces, never whole in
// memory; an Input failure when `options` cannot be met (nothing written), an Output failure
// naming the path when it cannot be written.
[[nodiscard]] std::optional<Failure> write_trace_file(const std::string& path,
                                                      const loomwire::ProgramSet& set,
                                                      const TraceSources& sources,
                                                      const TraceOptions& options = {});

// Command input

// "standard input" for an empty name or "-", otherwise the file name cut and escaped for echoing.
[[nodiscard]] std::string input_name(const std::string& input);
// The whole of `input` (a file; empty or "-" for `in`), or an Input failure naming it.
[[nodiscard]] std::expected<std::string, Failure> read_input(const std::string& input,
                                                             std::istream& in);
// An Input failure when `input` is a regular file larger than MAX_DOCUMENT_BYTES, giving its
// size and the limit, so it is refused before a byte of it is read.
[[nodiscard]] std::optional<Failure> oversized_file(const std::string& input);

// Opens the file `input` names into `file` for reading bytes; an Input failure naming it when it
// is a directory, is larger than the document limit (oversized_file) or cannot be opened.
[[nodiscard]] std::optional<Failure> open_named_file(const std::string& input, std::ifstream& file);

// The program set read from `input` as read_input does, strictly; an Input failure naming the
// source and the place otherwise.
[[nodiscard]] std::expected<loomwire::ProgramSet, Failure> read_program_set_input(
    const std::string& input, std::istream& in);
// The transfer list read from `input` likewise.
[[nodiscard]] std::expected<std::vector<Transfer>, Failure> read_transfer_list_input(
    const std::string& input, std::istream& in);
// The transfer list or program set in `text`, read from `input`, as the readers above read them.
[[nodiscard]] std::expected<std::vector<Transfer>, Failure> transfer_list_from(
    const std::string& input, const std::string& text);
[[nodiscard]] std::expected<loomwire::ProgramSet, Failure> program_set_from(
    const std::string& input, const std::string& text);
// The expected layout in FILE (or "-"), read strictly by the formats library.
[[nodiscard]] std::expected<std::vector<LayoutEntry>, Failure> read_layout_input(
    const std::string& input, std::istream& in);

}  // namespace loomwire::tool
