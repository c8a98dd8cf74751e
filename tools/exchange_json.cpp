#include "exchange_json.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <istream>
#include <limits>
#include <utility>

namespace loomwire::tool {
namespace {

using InputJson = nlohmann::json;

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Reads the keys of one JSON object strictly, remembering the first problem. `where` prefixes
// every message ("transfer 3: ", "transfer 3 receiver 1: ").
class ObjectReader {
 public:
  ObjectReader(const InputJson& object, std::string where, std::string& problem)
      : object_(object), where_(std::move(where)), problem_(problem) {}

  // The integer under `key`, or `fallback` when the key is absent and optional.
  template <std::unsigned_integral T>
  T number(std::string_view key, std::optional<T> fallback = std::nullopt) {
    const InputJson* value = find(key, fallback.has_value());
    if (value == nullptr) return fallback.value_or(T{});
    return integer<T>(*value, key);
  }

  template <std::unsigned_integral T>
  T integer(const InputJson& value, std::string_view key) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
    }
    fail(in_quotes(key) + " must be an integer from 0 to " +
         std::to_string(std::numeric_limits<T>::max()));
    return T{};
  }

  // The array under `key`; null when absent (and optional) or not an array.
  const InputJson* array(std::string_view key, bool optional) {
    const InputJson* value = find(key, optional);
    if (value != nullptr && !value->is_array()) {
      fail(in_quotes(key) + " must be an array");
      return nullptr;
    }
    return value;
  }

  // Refuses keys that were never asked for.
  void refuse_unknown_keys() {
    for (const auto& [key, value] : object_.items()) {
      if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
        fail("unknown key " + in_quotes(key));
        return;
      }
    }
  }

  void fail(const std::string& message) {
    if (problem_.empty()) problem_ = where_ + message;
  }

 private:
  const InputJson* find(std::string_view key, bool optional) {
    asked_.emplace_back(key);
    const auto it = object_.find(key);
    if (it != object_.end()) return &*it;
    if (!optional) fail("missing key " + in_quotes(key));
    return nullptr;
  }

  const InputJson& object_;
  std::string where_;
  std::string& problem_;
  std::vector<std::string> asked_;
};

std::optional<Transfer> read_transfer(const InputJson& item, std::size_t index,
                                      std::string& problem) {
  const std::string where = "transfer " + std::to_string(index) + ": ";
  if (!item.is_object()) {
    problem = where + "must be an object";
    return std::nullopt;
  }
  ObjectReader reader(item, where, problem);
  Transfer transfer;
  transfer.sender = reader.number<std::uint16_t>("sender");
  transfer.source_address = reader.number<std::uint32_t>("source_address", 0U);
  transfer.words = reader.number<std::uint32_t>("words");
  if (const InputJson* receivers = reader.array("receivers", false)) {
    for (std::size_t r = 0; r < receivers->size() && problem.empty(); ++r) {
      const InputJson& receiver = (*receivers)[r];
      const std::string receiver_where =
          "transfer " + std::to_string(index) + " receiver " + std::to_string(r) + ": ";
      if (!receiver.is_object()) {
        problem = receiver_where + "must be an object";
        break;
      }
      ObjectReader receiver_reader(receiver, receiver_where, problem);
      TransferReceiver parsed;
      parsed.tile = receiver_reader.number<std::uint16_t>("tile");
      parsed.address = receiver_reader.number<std::uint32_t>("address", 0U);
      receiver_reader.refuse_unknown_keys();
      transfer.receivers.push_back(parsed);
    }
  }
  if (const InputJson* after = reader.array("after", true)) {
    for (const InputJson& entry : *after) {
      transfer.after.push_back(reader.integer<std::uint32_t>(entry, "after"));
    }
  }
  reader.refuse_unknown_keys();
  if (!problem.empty()) return std::nullopt;
  return transfer;
}

// Exchange JSON - Strict parsing

// Documents nest no deeper than this; deeper values are discarded while parsing, so a hostile
// input cannot build a tree whose destruction would exhaust the stack.
constexpr int MAX_DEPTH = 64;

// Where the parser is, for messages: `transfers[3].receivers[0]`. Each open object or array
// keeps only its own step of the path, so tracking stays linear in the input.
class PathTracker {
 public:
  // Called for every parse event; records the first problem and returns whether to keep the value.
  bool on_event(int depth, InputJson::parse_event_t event, const InputJson& parsed,
                std::string& problem) {
    using Event = InputJson::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames_.push_back({event == Event::object_start, step_into(), {}, 0});
        if (depth >= MAX_DEPTH) {
          fail(problem, "nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
          return false;
        }
        return true;
      case Event::object_end:
      case Event::array_end:
        if (!frames_.empty()) frames_.pop_back();
        return depth < MAX_DEPTH;
      case Event::key: {
        if (frames_.empty()) return true;
        Frame& frame = frames_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end())
          fail(problem, "repeated key \"" + key + "\"");
        frame.keys.push_back(key);
        return true;
      }
      case Event::value:
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().elements;
        return true;
    }
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    std::string step;               // `.key` or `[index]`: where this value sits in its parent
    std::vector<std::string> keys;  // an object's keys so far, in order
    std::size_t elements = 0;       // an array's elements so far
  };

  // The step of a value starting now, inside the innermost open object or array.
  std::string step_into() {
    if (frames_.empty()) return {};
    Frame& parent = frames_.back();
    if (!parent.object) return "[" + std::to_string(parent.elements++) + "]";
    return "." + (parent.keys.empty() ? std::string{} : parent.keys.back());
  }

  void fail(std::string& problem, const std::string& what) const {
    if (!problem.empty()) return;
    std::string where;
    for (const Frame& frame : frames_) where += frame.step;
    if (!where.empty() && where.front() == '.') where.erase(0, 1);
    problem = where.empty() ? what : where + ": " + what;
  }

  std::vector<Frame> frames_;
};

struct Parsed {
  std::optional<InputJson> document;
  bool syntax_error = false;  // else the problem is a repeated key or the nesting
};

Parsed parse_strictly(std::string_view text, std::string& problem) {
  PathTracker tracker;
  const InputJson::parser_callback_t callback = [&](int depth, InputJson::parse_event_t event,
                                                    InputJson& parsed) {
    return tracker.on_event(depth, event, parsed, problem);
  };
  try {
    InputJson document = InputJson::parse(text.begin(), text.end(), callback);
    if (!problem.empty()) return {};
    return {std::move(document), false};
  } catch (const InputJson::parse_error& e) {
    // Without the library's "[json.exception.parse_error.101] " prefix.
    const std::string_view what = e.what();
    const std::size_t prefix = what.find("] ");
    problem = std::string(prefix == std::string_view::npos ? what : what.substr(prefix + 2));
    return {std::nullopt, true};
  }
}

}  // namespace

std::optional<std::vector<Transfer>> transfers_from_json(const nlohmann::json& transfers,
                                                         std::string& problem) {
  if (!transfers.is_array()) {
    problem = in_quotes("transfers") + " must be an array of transfer objects";
    return std::nullopt;
  }
  std::vector<Transfer> out;
  out.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    std::optional<Transfer> transfer = read_transfer(transfers[i], i, problem);
    if (!transfer) return std::nullopt;
    out.push_back(std::move(*transfer));
  }
  return out;
}

std::optional<std::vector<Transfer>> transfers_from_text(std::string_view text,
                                                         std::string& problem) {
  const std::optional<InputJson> parsed = parse_json_strictly(text, problem);
  if (!parsed) return std::nullopt;
  const InputJson& document = *parsed;
  if (!document.is_object()) {
    problem = "a transfer list must be a JSON object with the key \"transfers\"";
    return std::nullopt;
  }
  // A collective's document also carries its expected layout and what the collective was; the
  // transfers are all that is read here.
  for (const auto& [key, value] : document.items()) {
    if (key != "transfers" && key != "layout" && key != "collective") {
      problem = "unknown key " + in_quotes(key);
      return std::nullopt;
    }
  }
  const auto transfers = document.find("transfers");
  if (transfers == document.end()) {
    problem = "missing key \"transfers\"";
    return std::nullopt;
  }
  return transfers_from_json(*transfers, problem);
}

Json transfer_json(const Transfer& transfer) {
  Json receivers = Json::array();
  for (const TransferReceiver& receiver : transfer.receivers)
    receivers.push_back(Json{{"tile", receiver.tile}, {"address", receiver.address}});
  Json out{{"sender", transfer.sender},
           {"source_address", transfer.source_address},
           {"words", transfer.words},
           {"receivers", std::move(receivers)}};
  if (!transfer.after.empty()) {
    Json after = Json::array();
    for (const std::uint32_t index : transfer.after) after.push_back(index);
    out["after"] = std::move(after);
  }
  return out;
}

Json transfers_json(std::span<const Transfer> transfers) {
  Json list = Json::array();
  for (const Transfer& transfer : transfers) list.push_back(transfer_json(transfer));
  return Json{{"transfers", std::move(list)}};
}

// Exchange JSON - Reading documents

std::optional<nlohmann::json> parse_json_strictly(std::string_view text, std::string& problem) {
  Parsed parsed = parse_strictly(text, problem);
  if (parsed.syntax_error) problem = "not JSON: " + problem;
  return std::move(parsed.document);
}

// Exchange JSON - Program sets and findings

loomwire::ProgramSet library_program_set(const ProgramSet& set) {
  loomwire::ProgramSet out;
  out.horizon = set.horizon;
  out.programs.reserve(set.programs.size());
  for (const TileProgram& program : set.programs)
    out.programs.push_back({program.physical, program.logical, program.instructions});
  return out;
}

Json finding_json(const Finding& finding) {
  Json out{{"severity", severity_name(finding.severity)},
           {"kind", finding_kind_name(finding.kind)},
           {"physical", finding.physical}};
  if (finding.logical) out["logical"] = *finding.logical;
  if (finding.word) out["word"] = *finding.word;
  if (finding.cycle) out["cycle"] = *finding.cycle;
  if (finding.transfer) out["transfer"] = *finding.transfer;
  out["message"] = finding.message;
  return out;
}

Json check_report_json(const CheckReport& report) {
  Json findings = Json::array();
  for (const Finding& finding : report.findings) findings.push_back(finding_json(finding));
  return Json{{"holds", report.holds()},
              {"errors", report.errors()},
              {"warnings", report.warnings()},
              {"findings", std::move(findings)}};
}

// Exchange JSON - Compiled exchanges

namespace {

// `value` with three decimals ("1.630").
std::string fixed3(double value) {
  char text[32];
  const int written = std::snprintf(text, sizeof text, "%.3f", value);
  if (written <= 0) return {};
  return {text, std::min(static_cast<std::size_t>(written), sizeof text - 1)};
}

}  // namespace

Json placements_json(std::span<const TransferPlacement> placements) {
  Json out = Json::array();
  for (const TransferPlacement& placement : placements) {
    out.push_back(Json{{"offset", placement.offset},
                       {"send_start", placement.send_start},
                       {"send_end", placement.send_end},
                       {"receiver_ends", placement.receiver_ends}});
  }
  return out;
}

Json figures_json(const ExchangeFigures& figures) {
  return Json{{"lower_bound", figures.lower_bound},
              {"ratio", figures.ratio},
              {"total_words", figures.total_words},
              {"largest_program_words", figures.largest_program_words},
              {"largest_program_tile", figures.largest_program_tile},
              {"optimal", figures.optimal},
              {"bottleneck_tile", figures.bottleneck_tile},
              {"bottleneck_busy", figures.bottleneck_busy},
              {"binding_chain", figures.binding_chain}};
}

ProgramSet compiled_program_set(const CompiledExchange& compiled, std::size_t transfers) {
  const ExchangeFigures& figures = compiled.figures;
  ProgramSet report;
  report.horizon = compiled.programs.horizon;
  const std::size_t tiles = compiled.programs.programs.size();
  report.title = "exchange: " + std::to_string(transfers) +
                 (transfers == 1 ? " transfer on " : " transfers on ") + std::to_string(tiles) +
                 (tiles == 1 ? " tile, horizon " : " tiles, horizon ") +
                 std::to_string(compiled.programs.horizon.value_or(0)) + " cycles, lower bound " +
                 std::to_string(figures.lower_bound) + " (ratio " + fixed3(figures.ratio) + "), " +
                 std::to_string(figures.total_words) + " words (largest program " +
                 std::to_string(figures.largest_program_words) + ")";
  for (const loomwire::TileProgram& program : compiled.programs.programs) {
    report.programs.push_back(TileProgram{.role = std::string(ROLE_EXCHANGE),
                                          .description = {},
                                          .logical = program.logical,
                                          .physical = program.physical,
                                          .instructions = program.words});
  }
  return report;
}

Json compiled_exchange_json(const CompiledExchange& compiled, std::size_t transfers) {
  Json document = program_set_json(compiled_program_set(compiled, transfers));
  document["placements"] = placements_json(compiled.placements);
  document["figures"] = figures_json(compiled.figures);
  return document;
}

}  // namespace loomwire::tool
