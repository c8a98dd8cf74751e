// The JSON Lines interface. A request names an operation and its arguments exactly as the library
// does; arguments are read strictly (integers that fit the parameter's type, no missing, unknown
// or repeated keys), and every problem with a request becomes an `invalid` response.
//
// Each byte of a request is parsed into values once. The request object's keys are walked
// without parsing their values, and each value's JSON text is then parsed by one reader: the
// formats component's strict readers take the large arguments (transfer lists, layouts, program
// sets, compiled exchanges) straight from their text, and every other value is parsed on its
// own. A line that is not JSON, or one that needs the general reader's judgement (a repeated key,
// a structured id), is read by the general JSON reader instead, which decides what is valid and
// how an id is echoed; a sound request is then answered from that reader's canonical text, so
// both paths answer the same line with the same bytes.
#include "batch.hpp"

#include <simdjson.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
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
using batch::RequestField;
using InputJson = nlohmann::json;
namespace od = simdjson::ondemand;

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

// `text` without the white space after it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A request line read as the operations take it: each key with its value's text, and the value
// parsed unless the operation reads the text itself. Views into the line and the documents here.
class Request {
 public:
  enum class Reading : std::uint8_t {
    Read,       // a request object whose every value is read
    NotObject,  // JSON, but not an object
    Unsure,     // not JSON, or a line for the general reader (see answer_read)
  };

  // Reads `line`, which must hold SIMDJSON_PADDING readable bytes past its end.
  Reading read(simdjson::padded_string_view line) {
    od::document document;
    if (parser_.iterate(line).get(document) != simdjson::SUCCESS) return Reading::Unsure;
    od::json_type type{};
    if (document.type().get(type) != simdjson::SUCCESS) return Reading::Unsure;
    if (type != od::json_type::object) {
      // Refused as a request once the line is known to be JSON: an array or object whole, a
      // scalar by its one token.
      std::string_view text;
      if (type == od::json_type::array) {
        od::array array;
        if (document.get_array().get(array) != simdjson::SUCCESS ||
            array.raw_json().get(text) != simdjson::SUCCESS)
          return Reading::Unsure;
      } else if (document.raw_json_token().get(text) != simdjson::SUCCESS) {
        return Reading::Unsure;
      }
      text = trimmed(text);
      return only_blank_after(line, text.data() + text.size()) && parse_whole(text)
                 ? Reading::NotObject
                 : Reading::Unsure;
    }
    od::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return Reading::Unsure;
    std::unordered_set<std::string_view> seen;
    for (auto entry : object) {
      od::field field;
      std::string_view key, text;
      if (std::move(entry).get(field) != simdjson::SUCCESS ||
          field.unescaped_key().get(key) != simdjson::SUCCESS || !value_text(field.value(), text))
        return Reading::Unsure;
      if (!seen.insert(key).second) return Reading::Unsure;  // the general reader names it
      fields_.push_back({key, text, std::nullopt});
    }
    // The walk has checked the object up to its closing brace; nothing but blanks may follow.
    const std::size_t open = line.find('{');
    const char* after = fields_.empty() ? line.data() + open + 1
                                        : fields_.back().text.data() + fields_.back().text.size();
    after = skip_blank(after, line.data() + line.size());
    if (after == line.data() + line.size() || *after != '}') return Reading::Unsure;
    return only_blank_after(line, after + 1) ? Reading::Read : Reading::Unsure;
  }

  // Parses the value of every key but those in `text_keys`; false when one is not JSON or repeats
  // a key inside it (the general reader's to judge).
  bool parse_values(std::span<const std::string_view> text_keys) {
    for (RequestField& field : fields_) {
      if (field.value ||
          std::find(text_keys.begin(), text_keys.end(), field.key) != text_keys.end())
        continue;
      auto& document = documents_.emplace_back(std::make_unique<simdjson::dom::document>());
      Element value;
      // The value's text lies inside the padded line, so it is parsed where it stands.
      if (dom_parser_.parse_into_document(*document, field.text.data(), field.text.size(), false)
                  .get(value) != simdjson::SUCCESS ||
          repeats_a_key(value))
        return false;
      field.value = value;
    }
    return true;
  }

  static const char* skip_blank(const char* at, const char* end) {
    while (at != end && (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n')) ++at;
    return at;
  }
  // True when nothing but blanks follows `at` in `line`.
  static bool only_blank_after(std::string_view line, const char* at) {
    return skip_blank(at, line.data() + line.size()) == line.data() + line.size();
  }

  // True when `text` parses as JSON.
  bool parse_whole(std::string_view text) {
    simdjson::dom::document document;
    return dom_parser_.parse_into_document(document, text.data(), text.size(), false).error() ==
           simdjson::SUCCESS;
  }

  [[nodiscard]] const RequestField* find(std::string_view key) const {
    for (const RequestField& field : fields_) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }
  [[nodiscard]] std::span<const RequestField> fields() const { return fields_; }

 private:
  // The JSON text of `value`, passed over without parsing it.
  static bool value_text(od::value value, std::string_view& text) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::array) {
      od::array array;
      return value.get_array().get(array) == simdjson::SUCCESS &&
             array.raw_json().get(text) == simdjson::SUCCESS;
    }
    if (type == od::json_type::object) {
      od::object object;
      return value.get_object().get(object) == simdjson::SUCCESS &&
             object.raw_json().get(text) == simdjson::SUCCESS;
    }
    text = trimmed(value.raw_json_token());
    return true;
  }

  od::parser parser_;
  simdjson::dom::parser dom_parser_;
  std::vector<RequestField> fields_;
  std::vector<std::unique_ptr<simdjson::dom::document>> documents_;
};

// Answers a request read whole, inside the response object. `original` is the line as it came
// when `request` was read from the general reader's canonical text (empty otherwise), for
// echoing a number id as that line writes it.
void answer_request_fields(Request& request, const BatchOptions& options, JsonWriter& out,
                           std::string_view original) {
  static const Topology topology = Topology::t1472();
  // "id" and "op" are never read from their text, so their values are parsed.
  const RequestField* id = request.find("id");
  if (id != nullptr && id->value.has_value()) {
    out.key("id");
    const Element value = *id->value;
    const simdjson::dom::element_type type = value.type();
    const bool number = type == simdjson::dom::element_type::INT64 ||
                        type == simdjson::dom::element_type::UINT64 ||
                        type == simdjson::dom::element_type::DOUBLE;
    // A number as the line writes it (`1e0`, `-0`, `1.50`), anything else as it reads.
    std::string_view text;
    if (number) text = original.empty() ? id->text : id_number_text(original);
    if (!text.empty()) {
      out.raw_value(text);
    } else {
      write_json(out, value);
    }
  }
  const RequestField* op_field = request.find("op");
  std::string_view op;
  if (op_field == nullptr || !op_field->value.has_value()) {
    write_invalid(out, "missing key \"op\"");
  } else if (op_field->value.value().get_string().get(op) != simdjson::SUCCESS) {
    out.key("invalid");
    out.string("op: must be a string");
    out.key("path");
    out.string("op");
  } else if (const auto found = operations().find(op); found == operations().end()) {
    write_invalid(out, "unknown op " + batch::in_quotes(op));
  } else {
    const Binding& binding = *found->second;
    ArgReader reader(request.fields());
    binding.handler(binding.keys, reader,
                    batch::Context{topology, binding.events && options.events}, out);
  }
}

// The text of a JSON string without its quotes when it holds no escape (as an op's name does);
// empty otherwise.
std::string_view plain_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return {};
  text = text.substr(1, text.size() - 2);
  return text.find('\\') == std::string_view::npos ? text : std::string_view();
}

// Reads `line` and, when it is a request this reading answers as the general reader would,
// answers it inside the response object; otherwise writes nothing and says why. `original` as
// for answer_request_fields: when given, `line` is the general reader's canonical text, whose
// structured id it writes.
Request::Reading answer_read(simdjson::padded_string_view line, const BatchOptions& options,
                             JsonWriter& out, std::string_view original = {}) {
  Request request;
  const Request::Reading reading = request.read(line);
  if (reading != Request::Reading::Read) return reading;
  // The operation names the keys it reads from their text; the others are parsed here. An op
  // written with escapes has its every value parsed, and reads its text arguments all the same.
  std::span<const std::string_view> text_keys;
  if (const RequestField* op = request.find("op")) {
    const auto found = operations().find(plain_string(op->text));
    if (found != operations().end()) text_keys = found->second->text_keys;
  }
  if (!request.parse_values(text_keys)) return Request::Reading::Unsure;
  // A structured id is echoed as the general reader writes it (its objects' keys in order).
  const RequestField* id = request.find("id");
  if (original.empty() && id != nullptr && id->value.has_value()) {
    const Element value = *id->value;
    if (value.is_array() || value.is_object()) return Request::Reading::Unsure;
  }
  answer_request_fields(request, options, out, original);
  return Request::Reading::Read;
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
    const simdjson::padded_string canonical(
        request.dump(-1, ' ', false, InputJson::error_handler_t::replace));
    switch (answer_read(canonical, options, out, line)) {
      case Request::Reading::Read:
        return;
      case Request::Reading::NotObject:
        problem = "a request must be a JSON object";
        break;
      case Request::Reading::Unsure:
        problem = "the line is not valid JSON";
        break;
    }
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

// True when `line` nests arrays and objects deeper than MAX_NESTING, by the formats component's
// scanner: readers and writers of nested values recurse. The scanner stops at the first byte no
// JSON text has there, and neither reader reads past such a byte; a leading byte-order mark, which
// the scanner refuses and the readers pass over, is passed over here too.
bool nests_too_deep(std::string_view line) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (line.starts_with(BYTE_ORDER_MARK)) line.remove_prefix(BYTE_ORDER_MARK.size());
  DocumentScanner scanner;
  (void)scanner.scan(line);
  return scanner.too_deep();
}

// The response to `line` (SIMDJSON_PADDING readable bytes past its end), replacing `response`.
void answer_into(simdjson::padded_string_view line, const BatchOptions& options,
                 std::string& response) {
  response.clear();
  JsonWriter out(response);
  out.begin_object();
  if (nests_too_deep(line)) {
    write_invalid(out, "the line nests arrays and objects deeper than " +
                           std::to_string(MAX_NESTING) + " levels");
  } else if (answer_read(line, options, out) != Request::Reading::Read) {
    answer_generally(line, options, out);
  }
  out.end_object();
}

}  // namespace

std::string answer_request(std::string_view line, const BatchOptions& options) {
  std::string response;
  answer_into(simdjson::padded_string(line), options, response);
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
        line.reserve(
            std::min(std::max<std::size_t>(2 * line.capacity(), 64), options.max_line_bytes));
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
      // Room for the parser's padding past the line, so the line is parsed where it is.
      line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
      answer_into(simdjson::padded_string_view(line.data(), line.size(), line.capacity()), options,
                  response);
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
