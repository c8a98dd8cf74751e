#include "rebind_commands.hpp"

#include <simdjson.h>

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

using simdjson::dom::element;
using simdjson::dom::object;

// Reads the members a compiled document adds to its program set, strictly: every key known and
// given once, every number an integer in its field's range. The first problem is kept, with the
// place at fault in the readers' notation (`relocations.sites[3]`).
class CompiledReader {
 public:
  explicit CompiledReader(std::string source) : source_(std::move(source)) {}

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] Failure failure() const { return failure_.value_or(input_failure(source_)); }

  bool fail(const std::string& where, const std::string& problem) {
    if (!failure_) failure_ = input_failure(source_ + ": " + where + ": " + problem);
    return false;
  }

  // The members of `value` under exactly `keys`, every one required; nothing when another key,
  // a repeated or a missing one is found.
  template <std::size_t N>
  std::optional<std::array<element, N>> members(element value, const std::string& where,
                                                const std::array<std::string_view, N>& keys) {
    object fields;
    if (value.get(fields) != simdjson::SUCCESS) {
      fail(where, "must be an object");
      return std::nullopt;
    }
    std::array<element, N> out{};
    std::array<bool, N> seen{};
    for (const auto field : fields) {
      std::size_t k = 0;
      while (k < N && keys[k] != field.key) ++k;
      if (k == N) {
        fail(where, "unknown key \"" + echo_token(field.key) + "\"");
        return std::nullopt;
      }
      if (seen[k]) {
        fail(where, "repeated key \"" + std::string(keys[k]) + "\"");
        return std::nullopt;
      }
      seen[k] = true;
      out[k] = field.value;
    }
    for (std::size_t k = 0; k < N; ++k) {
      if (!seen[k]) {
        fail(where, "missing key \"" + std::string(keys[k]) + "\"");
        return std::nullopt;
      }
    }
    return out;
  }

  template <class T>
  bool number(element value, const std::string& where, T& out) {
    std::uint64_t number = 0;
    if (value.get(number) != simdjson::SUCCESS || number > std::numeric_limits<T>::max()) {
      return fail(where, "must be an integer from 0 to " +
                             std::to_string(std::uint64_t{std::numeric_limits<T>::max()}));
    }
    out = static_cast<T>(number);
    return true;
  }

  bool real(element value, const std::string& where, double& out) {
    if (value.get(out) == simdjson::SUCCESS) return true;
    return fail(where, "must be a number");
  }

  bool boolean(element value, const std::string& where, bool& out) {
    if (value.get(out) == simdjson::SUCCESS) return true;
    return fail(where, "must be true or false");
  }

  template <class T>
  bool numbers(element value, const std::string& where, std::vector<T>& out) {
    simdjson::dom::array items;
    if (value.get(items) != simdjson::SUCCESS) return fail(where, "must be an array of integers");
    out.clear();
    out.reserve(items.size());
    std::size_t i = 0;
    for (const element item : items) {
      T number{};
      if (!this->number(item, where + "[" + std::to_string(i) + "]", number)) return false;
      out.push_back(number);
      ++i;
    }
    return true;
  }

 private:
  std::string source_;
  std::optional<Failure> failure_;
};

bool read_placements(CompiledReader& reader, element value, std::vector<TransferPlacement>& out) {
  simdjson::dom::array items;
  if (value.get(items) != simdjson::SUCCESS) {
    return reader.fail("placements", "must be an array of placement objects");
  }
  static constexpr std::array<std::string_view, 4> KEYS{"offset", "send_start", "send_end",
                                                        "receiver_ends"};
  out.reserve(items.size());
  std::size_t i = 0;
  for (const element item : items) {
    const std::string where = "placements[" + std::to_string(i++) + "]";
    const auto fields = reader.members(item, where, KEYS);
    if (!fields) return false;
    TransferPlacement& placement = out.emplace_back();
    if (!reader.number((*fields)[0], where + ".offset", placement.offset) ||
        !reader.number((*fields)[1], where + ".send_start", placement.send_start) ||
        !reader.number((*fields)[2], where + ".send_end", placement.send_end) ||
        !reader.numbers((*fields)[3], where + ".receiver_ends", placement.receiver_ends)) {
      return false;
    }
  }
  return true;
}

bool read_figures(CompiledReader& reader, element value, ExchangeFigures& out) {
  static constexpr std::array<std::string_view, 9> KEYS{
      "lower_bound",   "ratio",          "total_words",     "largest_program_words",
      "largest_program_tile", "optimal", "bottleneck_tile", "bottleneck_busy",
      "binding_chain"};
  const auto f = reader.members(value, "figures", KEYS);
  return f && reader.number((*f)[0], "figures.lower_bound", out.lower_bound) &&
         reader.real((*f)[1], "figures.ratio", out.ratio) &&
         reader.number((*f)[2], "figures.total_words", out.total_words) &&
         reader.number((*f)[3], "figures.largest_program_words", out.largest_program_words) &&
         reader.number((*f)[4], "figures.largest_program_tile", out.largest_program_tile) &&
         reader.boolean((*f)[5], "figures.optimal", out.optimal) &&
         reader.number((*f)[6], "figures.bottleneck_tile", out.bottleneck_tile) &&
         reader.real((*f)[7], "figures.bottleneck_busy", out.bottleneck_busy) &&
         reader.numbers((*f)[8], "figures.binding_chain", out.binding_chain);
}

// The relocation table; each site's tile is its program's logical tile.
bool read_relocations(CompiledReader& reader, element value, const ProgramSet& programs,
                      Relocations& out) {
  static constexpr std::array<std::string_view, 7> KEYS{
      "scheduler", "order", "words", "first_site", "sites", "first_after", "after"};
  const auto f = reader.members(value, "relocations", KEYS);
  if (!f) return false;
  std::string_view scheduler;
  const auto parsed = (*f)[0].get(scheduler) == simdjson::SUCCESS
                          ? parse_scheduler(scheduler)
                          : std::optional<Scheduler>{};
  if (!parsed) {
    return reader.fail("relocations.scheduler",
                       "must be \"" + names_in(enum_names(Scheduler{}), "\" or \"") + "\"");
  }
  out.scheduler = *parsed;
  std::vector<std::uint32_t> sites;
  if (!reader.numbers((*f)[1], "relocations.order", out.order) ||
      !reader.numbers((*f)[2], "relocations.words", out.words) ||
      !reader.numbers((*f)[3], "relocations.first_site", out.first_site) ||
      !reader.numbers((*f)[4], "relocations.sites", sites) ||
      !reader.numbers((*f)[5], "relocations.first_after", out.first_after) ||
      !reader.numbers((*f)[6], "relocations.after", out.after)) {
    return false;
  }
  if (sites.size() % 2 != 0) {
    return reader.fail("relocations.sites", "must hold pairs of a program and a word index");
  }
  out.sites.resize(sites.size() / 2);
  out.tiles.resize(sites.size() / 2);
  for (std::size_t s = 0; s < out.sites.size(); ++s) {
    const std::uint32_t program = sites[2 * s];
    const std::optional<std::uint16_t> tile = program < programs.programs.size()
                                                  ? programs.programs[program].logical
                                                  : std::nullopt;
    if (!tile) {
      return reader.fail("relocations.sites[" + std::to_string(2 * s) + "]",
                         "must be the index of a program with a logical tile");
    }
    out.sites[s] = AddressSite{.program = program, .word = sites[2 * s + 1]};
    out.tiles[s] = *tile;
  }
  return true;
}

// The outcome of `rebind` in the tool: the rebound exchange, or the failure to print.
Served<CompiledExchange> rebound(const CompiledExchange& compiled,
                                 std::span<const Transfer> transfers) {
  auto out = rebind(t1472(), compiled, transfers);
  if (!out) return std::unexpected(rebind_failure(out.error()));
  return *std::move(out);
}

}  // namespace

std::expected<CompiledExchange, Failure> compiled_exchange_from(const std::string& source,
                                                                std::string_view text) {
  CompiledExchange compiled;
  FormatResult<ProgramSet> programs = read_program_set(text);
  if (!programs) return std::unexpected(input_failure(source + ": " + to_string(programs.error())));
  compiled.programs = *std::move(programs);
  // The program set's reader has refused anything that is not one JSON object.
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  element root;
  object fields;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS ||
      root.get(fields) != simdjson::SUCCESS) {
    return std::unexpected(input_failure(source + ": not a compiled exchange"));
  }
  CompiledReader reader(source);
  element placements, figures, relocations;
  bool has_placements = false, has_figures = false, has_relocations = false;
  for (const auto field : fields) {
    if (field.key == "placements") has_placements = (placements = field.value, true);
    if (field.key == "figures") has_figures = (figures = field.value, true);
    if (field.key == "relocations") has_relocations = (relocations = field.value, true);
  }
  if (!has_placements || !has_figures) {
    return std::unexpected(input_failure(
        source + ": a program set without \"placements\" and \"figures\" is not a compiled "
                 "exchange; rebind takes what compile --json writes"));
  }
  if (!has_relocations) {
    return std::unexpected(input_failure(
        source + ": the compiled exchange has no \"relocations\" (it was written before compiled "
                 "documents carried their relocation table); compile its list again"));
  }
  if (!read_placements(reader, placements, compiled.placements) ||
      !read_figures(reader, figures, compiled.figures) ||
      !read_relocations(reader, relocations, compiled.programs, compiled.relocations)) {
    return std::unexpected(reader.failure());
  }
  return compiled;
}

Failure rebind_failure(const RebindError& error) {
  return Failure{to_string(error), describe(error)};
}

int run_rebind(const RebindCommandOptions& options, std::istream& in, const Output& output) {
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
  return print_compiled_exchange(*std::move(out), *transfers, options.summary, output);
}

void add_rebind_command(CLI::App& app, CommandLine& line) {
  auto options = std::make_shared<RebindCommandOptions>();
  CLI::App* command = line.add_command(
      app, "rebind",
      "give a compiled exchange the addresses of a transfer list of its shape, without compiling",
      [options](std::istream& in, const Output& output) { return run_rebind(*options, in, output); });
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
