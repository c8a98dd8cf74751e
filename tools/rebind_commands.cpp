/*
 * Reads a compiled exchange and a transfer list, rebinds the first to the addresses of the second
 * and prints the result. Each step yields a value or a Failure, and run_rebind stops at the first
 * Failure and reports it. The compiled document is read and parsed before the transfer list is
 * read, so when both are bad only the first is reported.
 */
#include "rebind_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "compile_commands.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"

namespace loomwire::tool {
namespace {

// The outcome of `rebind` in the tool: the rebound exchange, or the failure to print.
Served<CompiledExchange> rebound(const CompiledExchange& compiled,
                                 std::span<const Transfer> transfers) {
  // The compiled exchange is taken as const and stays as it was; the rebound one is a new value,
  // moved out to the caller.
  auto out = rebind(t1472(), compiled, transfers);
  if (!out) return std::unexpected(rebind_failure(out.error()));
  return *std::move(out);
}

}  // namespace

std::expected<CompiledExchange, Failure> compiled_exchange_from(const std::string& source,
                                                                std::string_view text) {
  FormatResult<CompiledExchange> compiled = read_compiled_exchange(text);
  // The source only labels the message: a source of "a.json" puts "a.json: " before the reader's
  // error.
  if (!compiled) return std::unexpected(input_failure(source + ": " + to_string(compiled.error())));
  return *std::move(compiled);
}

Failure rebind_failure(const RebindError& error) {
  return Failure{to_string(error), describe(error)};
}

int run_rebind(const RebindCommandOptions& options, std::istream& in, const Output& output) {
  // Standard input can be consumed only once, so the second reader would find nothing left. The
  // pair is refused before either is read.
  if (options.compiled == "-" && options.transfers == "-") {
    return report_failure(
        input_failure("the compiled exchange and the transfer list cannot both be standard input"),
        output);
  }
  const std::expected<std::string, Failure> document = read_input(options.compiled, in);
  if (!document) return report_failure(document.error(), output);
  std::expected<CompiledExchange, Failure> compiled =
      compiled_exchange_from(input_name(options.compiled), *document);
  if (!compiled) return report_failure(compiled.error(), output);
  const std::expected<std::vector<Transfer>, Failure> transfers =
      read_transfer_list_input(options.transfers, in);
  if (!transfers) return report_failure(transfers.error(), output);
  Served<CompiledExchange> out = rebound(*compiled, *transfers);
  if (!out) return report_failure(out.error(), output);
  // The new list goes along with the rebound exchange, since the output has to match a compile of
  // that list.
  return print_compiled_exchange(*std::move(out), *transfers, options.summary, output);
}

void add_rebind_command(CLI::App& app, CommandLine& line) {
  // The callback shares ownership, so the fields that parsing fills are still there when
  // run_rebind reads them.
  auto options = std::make_shared<RebindCommandOptions>();
  CLI::App* command = line.add_command(
      app, "rebind",
      "give a compiled exchange the addresses of a transfer list of its shape, without compiling",
      [options](std::istream& in, const Output& output) {
        return run_rebind(*options, in, output);
      });
  file_option(*command, "compiled", options->compiled,
              "the compiled exchange as compile --json writes it (\"-\" for standard input)")
      ->required();
  file_option(*command, "--transfers", options->transfers,
              "the new transfer list: the compiled list's senders, words, receiver tiles and "
              "after, other addresses (\"-\" for standard input)")
      ->required();
  command->add_flag("--summary", options->summary,
                    "print the figures (horizon, bound, bottleneck) without the programs");
  command->footer(
      "Prints what compile prints for the new list, byte for byte.\n"
      "Example: loomwire pattern shift --tiles 0..7 > list.json\n"
      "  loomwire compile list.json --json -o compiled.json\n"
      "  loomwire rebind compiled.json --transfers list.json --summary");
  line.add_json_flag(*command);
  line.add_result_option(*command);
  line.add_svg_option(*command);
  line.add_trace_option(*command);
}

}  // namespace loomwire::tool
