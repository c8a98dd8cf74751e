// The JSON Lines interface. A request names an operation and its arguments exactly as the library
// does; arguments are read strictly (integers that fit the parameter's type, no missing, unknown
// or repeated keys), and every problem with a request becomes an `invalid` response.
//
// Requests are read by a fast parser. A line it refuses, or one that needs the general reader's
// judgement (a repeated key, a structured id), is read by the general JSON reader instead, which
// decides what is valid and how an id is echoed; a sound request is then answered from that
// reader's canonical text, so both paths answer the same line with the same bytes.
#include "batch.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ios>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch_binding.hpp"
#include "cli_rules.hpp"
#include "loomwire/formats.hpp"

namespace loomwire::tool {
namespace {

using batch::ArgReader;
using batch::Binding;
using batch::Element;
using batch::JsonWriter;
using InputJson = nlohmann::json;

const std::unordered_map<std::string_view, const Binding*>& operations() {
  static const std::unordered_map<std::string_view, const Binding*> by_name = [] {
    std::unordered_map<std::string_view, const Binding*> table;
    for (const batch::NamedBinding& row : batch::bindings()) table.emplace(row.op, &row.binding);
    return table;
  }();
  return by_name;
}

void write_invalid(JsonWriter& out, std::string_view message) {
  out.key("invalid");
  out.string(message);
}

// The text of the number `line` gives as its request's "id", as the line writes it (`1e0`,
// `-0`, `1.50`), so the id is echoed unchanged; empty when the id is no number or is not found
// by this plain scan of the outermost object's keys.
std::string_view id_number_text(std::string_view line) {
  std::size_t depth = 0, i = 0;
  bool key_next = false;
  std::string_view found;
  const auto skip_string = [&] {  // from the opening quote to just past the closing one
    for (++i; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        ++i;
        return;
      }
    }
  };
  const auto skip_blank = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  };
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t start = i;
      skip_string();
      if (depth != 1 || !key_next) continue;
      key_next = false;
      if (line.substr(start, i - start) != "\"id\"") continue;
      skip_blank();
      if (i >= line.size() || line[i] != ':') return {};
      ++i;
      skip_blank();
      const std::size_t from = i;
      while (i < line.size() && line.find_first_of(",}] \t\r", i) != i) ++i;
      const std::string_view token = line.substr(from, i - from);
      // The last "id" counts, as it does for the general reader of a line that repeats it.
      const bool number =
          !token.empty() && (token[0] == '-' || (token[0] >= '0' && token[0] <= '9'));
      found = number ? token : std::string_view();
      if (!number) i = from;  // a string, array or object is walked as any other value
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      key_next = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 1) {
      key_next = true;
    }
    ++i;
  }
  return found;
}

// Writes the request's id: a number as the line writes it, anything else as it reads.
void write_id(JsonWriter& out, Element id, std::string_view line) {
  out.key("id");
  const simdjson::dom::element_type type = id.type();
  const bool number = type == simdjson::dom::element_type::INT64 ||
                      type == simdjson::dom::element_type::UINT64 ||
                      type == simdjson::dom::element_type::DOUBLE;
  const std::string_view text = number ? id_number_text(line) : std::string_view();
  if (!text.empty()) {
    out.raw_value(text);
  } else {
    write_json(out, id);
  }
}

// Answers a parsed request that repeats no key, inside the response object; `line` is the
// request as it came, for echoing its id.
void answer_parsed(Element root, const BatchOptions& options, JsonWriter& out,
                   std::string_view line) {
  static const Topology topology = Topology::t1472();
  simdjson::dom::object request;
  if (root.get_object().get(request) != simdjson::SUCCESS) {
    write_invalid(out, "a request must be a JSON object");
    return;
  }
  Element id;
  if (request.at_key("id").get(id) == simdjson::SUCCESS) write_id(out, id, line);
  Element op_value;
  std::string_view op;
  if (request.at_key("op").get(op_value) != simdjson::SUCCESS) {
    write_invalid(out, "missing key \"op\"");
  } else if (op_value.get_string().get(op) != simdjson::SUCCESS) {
    write_invalid(out, "\"op\" must be a string");
  } else if (const auto found = operations().find(op); found == operations().end()) {
    write_invalid(out, "unknown op " + batch::in_quotes(op));
  } else {
    const Binding& binding = *found->second;
    ArgReader reader(request);
    binding.handler(binding.keys, reader,
                    batch::Context{topology, binding.events && options.events}, out);
  }
}

// True when an object anywhere in `value` holds a key twice.
bool repeats_a_key(Element value) {
  simdjson::dom::array array;
  if (value.get_array().get(array) == simdjson::SUCCESS) {
    return std::any_of(array.begin(), array.end(), repeats_a_key);
  }
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  std::unordered_set<std::string_view> seen;  // linear in keys, however many the object has
  for (const simdjson::dom::key_value_pair field : object) {
    if (!seen.insert(field.key).second) return true;
    if (repeats_a_key(field.value)) return true;
  }
  return false;
}

// True when the fast parser's reading of `root` answers exactly as the general reader would: no
// repeated key, and no id whose objects the general reader would put in key order.
bool fast_path_fits(Element root) {
  if (repeats_a_key(root)) return false;
  Element id;
  return root.at_key("id").get(id) != simdjson::SUCCESS || (!id.is_array() && !id.is_object());
}

// Parses a request with the general reader, refusing repeated keys at any depth.
InputJson parse_request(std::string_view line, std::string& problem) {
  std::vector<std::unordered_set<std::string>> keys_by_depth;  // linear in keys
  const InputJson::parser_callback_t refuse_repeats = [&](int depth, InputJson::parse_event_t event,
                                                          InputJson& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case InputJson::parse_event_t::object_start:
        if (keys_by_depth.size() <= level + 1) keys_by_depth.resize(level + 2);
        keys_by_depth[level + 1].clear();
        break;
      case InputJson::parse_event_t::key: {
        if (keys_by_depth.size() <= level) keys_by_depth.resize(level + 1);
        auto& seen = keys_by_depth[level];
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(key).second && problem.empty())
          problem = "repeated key " + batch::in_quotes(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  InputJson request = InputJson::parse(line.begin(), line.end(), refuse_repeats,
                                       /*allow_exceptions=*/false);
  if (request.is_discarded() && problem.empty()) problem = "the line is not valid JSON";
  return request;
}

// Answers a line with the general reader's judgement, inside the response object.
void answer_generally(std::string_view line, const BatchOptions& options, JsonWriter& out) {
  std::string problem;
  const InputJson request = parse_request(line, problem);
  if (problem.empty()) {
    // Sound JSON with unique keys: its canonical text (keys in order, numbers the reader could
    // not hold exactly written as floating point) reads the same with the fast parser.
    const std::string canonical = request.dump(-1, ' ', false, InputJson::error_handler_t::replace);
    simdjson::dom::parser parser;
    Element root;
    if (parser.allocate(canonical.size(), canonical.size() + 1) == simdjson::SUCCESS &&
        parser.parse(canonical).get(root) == simdjson::SUCCESS) {
      answer_parsed(root, options, out, line);
      return;
    }
    problem = "the line is not valid JSON";
  }
  if (request.is_object() && request.contains("id")) {
    out.key("id");
    const std::string_view number = request["id"].is_number() ? id_number_text(line) : "";
    if (!number.empty()) {
      out.raw_value(number);
    } else {
      out.raw_value(nlohmann::ordered_json::parse(request["id"].dump())
                        .dump(-1, ' ', false, InputJson::error_handler_t::replace));
    }
  }
  write_invalid(out, problem);
}

// The response to `line`, replacing `response`.
void answer_into(std::string_view line, const BatchOptions& options, std::string& response) {
  thread_local simdjson::dom::parser parser;
  response.clear();
  JsonWriter out(response);
  out.begin_object();
  // Deeper arrays and objects are refused before any reader sees them, at the formats
  // component's limit: readers and writers of nested values recurse.
  if (nesting_depth(line) > MAX_NESTING) {
    write_invalid(out, "the line nests arrays and objects deeper than " +
                           std::to_string(MAX_NESTING) + " levels");
    out.end_object();
    return;
  }
  Element root;
  if (parser.parse(line.data(), line.size()).get(root) == simdjson::SUCCESS &&
      fast_path_fits(root)) {
    answer_parsed(root, options, out, line);
  } else {
    answer_generally(line, options, out);
  }
  out.end_object();
}

}  // namespace

std::string answer_request(std::string_view line, const BatchOptions& options) {
  std::string response;
  answer_into(line, options, response);
  return response;
}

std::vector<BatchOperation> batch_operations() {
  std::vector<BatchOperation> list;
  for (const batch::NamedBinding& row : batch::bindings())
    list.push_back({row.op, row.binding.keys});
  return list;
}

std::string operation_list() {
  std::string text;
  for (const batch::NamedBinding& row : batch::bindings()) {
    text += row.op;
    for (const std::string_view key : row.binding.keys) (text += ' ') += key;
    text += '\n';
  }
  return text;
}

int run_batch(std::istream& in, std::ostream& out, const BatchOptions& options) {
  std::streambuf& input = *in.rdbuf();
  std::string line;
  std::string response;
  bool at_end = false;
  while (!at_end) {
    line.clear();
    bool too_long = false;
    for (;;) {
      // Every answer is out before the tool can wait for more input, so a caller that writes a
      // request and waits for its answer always gets it; answers to requests that were already
      // waiting go out together.
      if (input.in_avail() <= 0 && !out.flush()) return 1;
      const int c = input.sbumpc();
      if (c == std::char_traits<char>::eof()) {
        at_end = true;
        break;
      }
      if (c == '\n') break;
      if (too_long) continue;  // the rest of a refused line is passed over, never held
      if (line.size() == options.max_line_bytes) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
        continue;
      }
      if (line.size() == line.capacity()) {
        // Grown by doubling, but never past the limit: a line at the limit holds no more.
        line.reserve(std::min(std::max<std::size_t>(2 * line.capacity(), 64),
                              options.max_line_bytes));
      }
      line.push_back(static_cast<char>(c));
    }
    if (too_long) {
      response.clear();
      JsonWriter writer(response);
      writer.begin_object();
      write_invalid(writer, "the line is longer than the line limit of " +
                                std::to_string(options.max_line_bytes) + " bytes");
      writer.end_object();
    } else if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;
    } else {
      answer_into(line, options, response);
    }
    response.push_back('\n');
    if (!out.write(response.data(), static_cast<std::streamsize>(response.size()))) return 1;
  }
  return out.flush() ? 0 : 1;
}

void add_batch_command(CLI::App& app, CommandLine& line) {
  auto batch = std::make_shared<BatchOptions>();
  auto list = std::make_shared<bool>(false);
  CLI::App* command = line.add_command(
      app, "batch", "answer JSON Lines requests from standard input, one response per line",
      [batch, list](std::istream& in, const Output& output) {
        if (*list) {
          output.out << operation_list();
          return STATUS_DONE;
        }
        if (const std::optional<Failure> problem = standard_input_problem())
          return report_failure(*problem, output);
        std::ios::sync_with_stdio(false);
        return run_batch(in, output.out, *batch);
      });
  command->add_flag("--events", batch->events,
                    "add the diagnostic events of point_to_point and multicast");
  command->add_flag("--list", *list,
                    "print every operation and its argument keys, in order, and exit");
  command->footer(
      "Example: echo '{\"op\": \"point_to_point\", \"sender_logical\": 0, "
      "\"receiver_logical\": 1286, \"count\": 3}' | loomwire batch");
}

}  // namespace loomwire::tool
