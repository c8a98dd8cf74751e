// The whole-exchange commands: `compile` turns a transfer list into checked programs, `pattern`
// writes the transfer lists of standard exchanges for experiments and benchmarks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "exchange_json.hpp"
#include "explain.hpp"
#include "json_values.hpp"
#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "numbers.hpp"
#include "program_set.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

// The compiler's error: its debug form, and a sentence naming the transfer and, for a library
// error, the key of the transfer list at fault and the rule it breaks.
Failure compile_failure(const CompileError& error, std::span<const Transfer> transfers) {
  Failure failure{to_string(error), describe(error)};
  if (error.kind != CompileErrorKind::Library || error.transfer >= transfers.size()) return failure;
  const Transfer& transfer = transfers[error.transfer];
  const std::string where = "transfer " + std::to_string(error.transfer) + ": ";
  const std::uint32_t value = error.error.value;
  const auto receiver_key = [&](auto matches, std::string_view field) -> std::string {
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      if (matches(transfer.receivers[r]))
        return "receivers[" + std::to_string(r) + "]." + std::string(field);
    }
    return {};
  };
  switch (error.error.kind) {
    case ErrorKind::ReceiverSet:
    case ErrorKind::DuplicateTile: {
      std::vector<std::uint16_t> tiles;
      tiles.reserve(transfer.receivers.size());
      for (const TransferReceiver& receiver : transfer.receivers) tiles.push_back(receiver.tile);
      failure.message = where + explain_receiver_set(transfer.sender, tiles);
      break;
    }
    case ErrorKind::Tile: {
      const std::string key =
          value == transfer.sender
              ? "sender"
              : receiver_key([&](const TransferReceiver& r) { return r.tile == value; }, "tile");
      if (!key.empty()) failure.message = where + explain_tile(key, value);
      break;
    }
    case ErrorKind::Count:
      failure.message = where + "words " + std::to_string(value) + ": must be 1 to " +
                        std::to_string(MAX_EXCHANGE_WORDS);
      break;
    case ErrorKind::Address: {
      const std::string key =
          value == transfer.source_address
              ? "source_address"
              : receiver_key([&](const TransferReceiver& r) { return r.address == value; },
                             "address");
      if (!key.empty()) failure.message = where + explain_address(key, value);
      break;
    }
    default:
      break;
  }
  return failure;
}

// Pattern - Buffer layout

// Every tile sends from SOURCE_ADDRESS and receives into consecutive buffers after its source
// buffer, so no two receives of one tile overlap and no send reads received bytes. A buffer that
// would start on the multicast planner's placeholder address moves one word up.
constexpr std::uint32_t SOURCE_ADDRESS = 0x10000;

class Layout {
 public:
  Layout(std::uint32_t words) : bytes_(std::uint64_t{words} * 4), next_(T1472_TILE_COUNT, 0) {}

  std::uint32_t receive(std::uint16_t tile) {
    std::uint64_t address = SOURCE_ADDRESS + bytes_ + next_[tile];
    if (address == MULTICAST_PLACEHOLDER_ADDRESS) {
      address += 4;
      next_[tile] += 4;
    }
    next_[tile] += bytes_;
    if (address + bytes_ > TILE_MEMORY_BYTES && !overflow_) overflow_ = tile;
    return static_cast<std::uint32_t>(address);
  }

  // The first tile whose buffers run past tile memory.
  [[nodiscard]] std::optional<std::uint16_t> overflow() const { return overflow_; }

 private:
  std::uint64_t bytes_;
  std::vector<std::uint64_t> next_;
  std::optional<std::uint16_t> overflow_;
};

Transfer point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t words, Layout& layout) {
  return Transfer{.sender = sender,
                  .source_address = SOURCE_ADDRESS,
                  .words = words,
                  .receivers = {TransferReceiver{receiver, layout.receive(receiver)}},
                  .after = {}};
}

// Pattern - Kinds

std::optional<std::vector<Transfer>> pattern_transfers(const PatternOptions& options,
                                                       std::uint16_t first, std::uint16_t last,
                                                       Layout& layout) {
  std::vector<Transfer> out;
  const std::uint32_t words = options.words;
  const std::uint32_t count = last - first + 1U;
  const auto tile = [first](std::uint32_t index) {
    return static_cast<std::uint16_t>(first + index);
  };
  if (options.kind == "all-to-all") {
    for (std::uint32_t s = 0; s < count; ++s) {
      for (std::uint32_t r = 0; r < count; ++r) {
        if (s != r) out.push_back(point(tile(s), tile(r), words, layout));
      }
    }
  } else if (options.kind == "shift") {
    for (std::uint32_t s = 0; count > 1 && s < count; ++s) {
      out.push_back(point(tile(s), tile((s + 1) % count), words, layout));
    }
  } else if (options.kind == "transpose") {
    // The largest square of the tiles as a grid, row by row; each tile sends to its mirror.
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(count)));
    for (std::uint32_t s = 0; s < side * side; ++s) {
      const std::uint32_t r = (s % side) * side + s / side;
      if (r != s) out.push_back(point(tile(s), tile(r), words, layout));
    }
  } else if (options.kind == "broadcast") {
    if (count > 1) {
      Transfer all{.sender = first,
                   .source_address = SOURCE_ADDRESS,
                   .words = words,
                   .receivers = {},
                   .after = {}};
      for (std::uint32_t r = 1; r < count; ++r) {
        all.receivers.push_back(TransferReceiver{tile(r), layout.receive(tile(r))});
      }
      out.push_back(std::move(all));
    }
  } else if (options.kind == "gather") {
    for (std::uint32_t s = 1; s < count; ++s) out.push_back(point(tile(s), first, words, layout));
  } else if (options.kind == "random") {
    // The engine's output is fixed by the standard, so a seed gives the same list everywhere.
    std::mt19937 random(options.seed);
    for (std::uint32_t t = 0; count > 1 && t < options.transfers; ++t) {
      const auto s = static_cast<std::uint32_t>(random() % count);
      auto r = static_cast<std::uint32_t>(random() % (count - 1));
      if (r >= s) ++r;
      out.push_back(point(tile(s), tile(r), words, layout));
    }
  } else {
    return std::nullopt;
  }
  return out;
}

// "A..B" with A <= B below the tile count.
std::optional<std::pair<std::uint16_t, std::uint16_t>> tile_range(std::string_view text) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const auto first = parse_number<std::uint16_t>(text.substr(0, dots));
  const auto last = parse_number<std::uint16_t>(text.substr(dots + 2));
  if (!first || !last || *first > *last || *last >= T1472_TILE_COUNT) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

// Compile

int run_compile(const CompileCommandOptions& options, std::istream& in, const Output& output) {
  const std::expected<std::vector<Transfer>, Failure> transfers =
      read_transfer_list_input(options.input, in);
  if (!transfers) return report_failure(transfers.error(), output);

  const auto compiled = compile_exchange(t1472(), *transfers);
  if (!compiled) return report_failure(compile_failure(compiled.error(), *transfers), output);
  // The compiler's own output must hold; a finding here is a fault in the compiler.
  const CheckReport check = check_exchange(t1472(), compiled->programs, *transfers);
  if (!check.holds()) {
    std::string findings;
    for (const Finding& finding : check.findings) {
      if (finding.severity == Severity::Error) findings += "\n  " + to_string(finding);
    }
    return report_failure(Failure{"Check", "the compiled exchange fails its check:" + findings},
                          output);
  }

  if (!output.json) {
    for (const Finding& finding : check.findings) {
      output.err << Style{output.color}.paint("warning: ", "1;33") << to_string(finding) << '\n';
    }
  }
  Json extra{{"placements", placements_json(compiled->placements)},
             {"figures", figures_json(compiled->figures)}};
  // The checker's warnings (the compiled set holds, so there are no errors), in JSON as in text.
  if (output.json && !check.findings.empty()) {
    Json warnings = Json::array();
    for (const Finding& finding : check.findings) warnings.push_back(finding_json(finding));
    extra["warnings"] = std::move(warnings);
  }
  return print_program_set(compiled_program_set(*compiled, transfers->size()), output, extra);
}

// Pattern

std::optional<std::vector<Transfer>> make_pattern(const PatternOptions& options,
                                                  std::string& problem) {
  const auto range = tile_range(options.tiles);
  if (!range) {
    problem = "--tiles \"" + options.tiles +
              "\" is not a range A..B of logical tiles with A <= B <= 1471";
    return std::nullopt;
  }
  if (const Result<void> valid = validate_count(options.words); !valid) {
    problem = "--words " + std::to_string(options.words) + ": " + to_string(valid.error()) + ", " +
              describe(valid.error());
    return std::nullopt;
  }
  Layout layout(options.words);
  auto transfers = pattern_transfers(options, range->first, range->second, layout);
  if (!transfers) {
    problem = "unknown pattern \"" + options.kind +
              "\"; use all-to-all, shift, transpose, broadcast, gather or random";
  } else if (transfers->empty()) {
    problem = "the " + options.kind + " pattern on tiles " + options.tiles + " has no transfer";
  } else if (const auto tile = layout.overflow()) {
    problem = "the receive buffers of tile " + std::to_string(*tile) +
              " run past the end of tile memory; use fewer words or tiles";
  } else {
    return transfers;
  }
  return std::nullopt;
}

int run_pattern(const PatternOptions& options, const Output& output) {
  std::string problem;
  const auto transfers = make_pattern(options, problem);
  if (!transfers) return report_failure(input_failure(problem), output);
  std::string json;
  write_transfer_list(json, *transfers);
  json += '\n';
  output.out << json;
  return STATUS_DONE;
}

}  // namespace loomwire::tool
