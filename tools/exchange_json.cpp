#include "exchange_json.hpp"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <istream>
#include <limits>
#include <utility>

namespace loomwire::tool {
namespace {

using InputJson = nlohmann::json;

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

std::optional<std::string> read_all(std::istream& in) {
  std::string text;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

// Exchange JSON - Strict objects

// Reads the members of one object, remembering the first problem, which names `where`.
class ObjectReader {
 public:
  ObjectReader(const InputJson& object, std::string where, std::string& problem)
      : object_(object), where_(std::move(where)), problem_(problem) {
    if (!object_.is_object()) fail("", "expected an object");
  }

  // Refuses every key not in `known`.
  void only(std::initializer_list<std::string_view> known) {
    if (!object_.is_object()) return;
    for (const auto& [key, value] : object_.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end())
        fail("", "unknown key \"" + key + "\"");
    }
  }

  // The integer at `key`; `fallback` when it is absent, or a problem when it is required.
  template <std::unsigned_integral T>
  T integer(std::string_view key, std::optional<T> fallback) {
    const InputJson* value = find(key);
    if (value == nullptr) {
      if (!fallback) fail(key, "missing");
      return fallback.value_or(T{});
    }
    return integer_of<T>(*value, std::string(key));
  }

  template <std::unsigned_integral T>
  T integer_of(const InputJson& value, const std::string& name) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<T>::max())
      return static_cast<T>(value.get<std::uint64_t>());
    fail(name, "expected an integer from 0 to " + std::to_string(std::numeric_limits<T>::max()));
    return T{};
  }

  // The array at `key`: nullptr when absent (a problem when `required`) or not an array.
  const InputJson* array(std::string_view key, bool required) {
    const InputJson* value = find(key);
    if (value == nullptr) {
      if (required) fail(key, "missing");
      return nullptr;
    }
    if (!value->is_array()) {
      fail(key, "expected an array");
      return nullptr;
    }
    return value;
  }

  const std::string& where() const { return where_; }
  bool ok() const { return problem_.empty(); }

  void fail(std::string_view key, const std::string& what) {
    if (!problem_.empty()) return;
    std::string place = where_;
    if (!key.empty()) place += (place.empty() ? "" : ".") + std::string(key);
    problem_ = place.empty() ? what : place + ": " + what;
  }

 private:
  const InputJson* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto found = object_.find(std::string(key));
    return found == object_.end() ? nullptr : &*found;
  }

  const InputJson& object_;
  std::string where_;
  std::string& problem_;
};

}  // namespace

// Exchange JSON - Reading documents

std::optional<nlohmann::json> parse_json_strictly(std::string_view text, std::string& problem) {
  Parsed parsed = parse_strictly(text, problem);
  if (parsed.syntax_error) problem = "not JSON: " + problem;
  return std::move(parsed.document);
}

std::optional<nlohmann::json> read_json_document(const std::string& path, std::istream& in,
                                                 std::string& problem) {
  const bool from_stdin = path.empty() || path == "-";
  const std::string source = from_stdin ? "standard input" : path;
  std::optional<std::string> text;
  if (from_stdin) {
    text = read_all(in);
  } else {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
      problem = "cannot read " + source + ": it is a directory";
      return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      problem = "cannot read " + source + ": " + std::strerror(errno);
      return std::nullopt;
    }
    text = read_all(file);
  }
  if (!text) {
    problem = "cannot read " + source;
    return std::nullopt;
  }
  Parsed parsed = parse_strictly(*text, problem);
  if (!parsed.document)
    problem = source + (parsed.syntax_error ? " is not JSON: " : ": ") + problem;
  return std::move(parsed.document);
}

// Exchange JSON - Transfer lists

std::optional<std::vector<Transfer>> transfers_from_json(const nlohmann::json& document,
                                                         std::string& problem) {
  problem.clear();
  ObjectReader top(document, "", problem);
  top.only({"transfers"});
  const InputJson* list = top.array("transfers", true);
  if (list == nullptr || !top.ok()) return std::nullopt;

  std::vector<Transfer> transfers;
  transfers.reserve(list->size());
  for (std::size_t t = 0; t < list->size() && problem.empty(); ++t) {
    ObjectReader item((*list)[t], "transfers[" + std::to_string(t) + "]", problem);
    item.only({"sender", "source_address", "words", "receivers", "after"});
    Transfer transfer;
    transfer.sender = item.integer<std::uint16_t>("sender", std::nullopt);
    transfer.source_address = item.integer<std::uint32_t>("source_address", 0U);
    transfer.words = item.integer<std::uint32_t>("words", std::nullopt);
    if (const InputJson* receivers = item.array("receivers", true)) {
      for (std::size_t r = 0; r < receivers->size() && problem.empty(); ++r) {
        ObjectReader receiver((*receivers)[r],
                              item.where() + ".receivers[" + std::to_string(r) + "]", problem);
        receiver.only({"tile", "address"});
        transfer.receivers.push_back({receiver.integer<std::uint16_t>("tile", std::nullopt),
                                      receiver.integer<std::uint32_t>("address", 0U)});
      }
    }
    if (const InputJson* after = item.array("after", false)) {
      for (std::size_t a = 0; a < after->size() && problem.empty(); ++a) {
        transfer.after.push_back(
            item.integer_of<std::uint32_t>((*after)[a], "after[" + std::to_string(a) + "]"));
      }
    }
    transfers.push_back(std::move(transfer));
  }
  if (!problem.empty()) return std::nullopt;
  return transfers;
}

Json transfers_json(std::span<const Transfer> transfers) {
  Json list = Json::array();
  for (const Transfer& transfer : transfers) {
    Json receivers = Json::array();
    for (const TransferReceiver& receiver : transfer.receivers)
      receivers.push_back(Json{{"tile", receiver.tile}, {"address", receiver.address}});
    Json item{{"sender", transfer.sender},
              {"source_address", transfer.source_address},
              {"words", transfer.words},
              {"receivers", std::move(receivers)}};
    if (!transfer.after.empty()) item["after"] = transfer.after;
    list.push_back(std::move(item));
  }
  return Json{{"transfers", std::move(list)}};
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

}  // namespace loomwire::tool
