/*
 * Converts the arguments of a batch request to typed values, and results to the JSON of its
 * response. ArgReader hands out parsed elements or raw text, and the read_json and read_text
 * overloads convert them. These return normally after a failure, which the reader holds, so a
 * caller has to check the reader before using what was read. Output goes through JsonWriter, whose
 * needs_comma_ flag carries the comma state from call to call. Documents from the formats
 * library's writers are built in a string and spliced in with raw_value.
 */
#include "batch_binding.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "loomwire/formats.hpp"

namespace loomwire::tool::batch {

// Batch binding - Writing responses

namespace {

void append_string(std::string& out, std::string_view text) { append_json_string(out, text); }

// The result code of to_chars is not looked at because the buffer cannot run out for 64-bit
// integers: the longest, -9223372036854775808 and 18446744073709551615, take 20 characters. A
// wider type would need a larger array.
template <class T>
void append_number(std::string& out, T value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

// Clearing needs_comma_ keeps the value's own separate() from putting a comma after the colon. So
// key("a"), integer(1), key("b"), integer(2) gives "a":1,"b":2 inside the object.
void JsonWriter::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  needs_comma_ = false;
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  append_number(out_, value);
  needs_comma_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  separate();
  append_number(out_, value);
  needs_comma_ = true;
}

void JsonWriter::floating(double value) {
  separate();
  append_json_number(out_, value);
  needs_comma_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_string(out_, text);
  needs_comma_ = true;
}

// The text is appended unescaped and unchecked, so it must be exactly one complete JSON value. The
// comma before it and the state after it are handled as for other values.
void JsonWriter::raw_value(std::string_view json) {
  separate();
  out_.append(json);
  needs_comma_ = true;
}

void write_json(JsonWriter& out, bool value) { out.boolean(value); }

void write_json(JsonWriter& out, std::string_view text) { out.string(text); }

namespace {
// Each number is widened to 64 unsigned bits, so T has to be an unsigned type; a negative value
// would come out as a huge positive one. An empty span gives [].
template <class T>
void write_integers(JsonWriter& out, std::span<const T> numbers) {
  out.begin_array();
  for (const T number : numbers) out.unsigned_integer(number);
  out.end_array();
}
}  // namespace

void write_json(JsonWriter& out, std::span<const Word> words) { write_integers(out, words); }

void write_json(JsonWriter& out, std::span<const std::uint16_t> tiles) {
  write_integers(out, tiles);
}

void write_json(JsonWriter& out, const Plan& plan) {
  write_object(out, "sender", plan.sender, "receiver", plan.receiver);
}

void write_json(JsonWriter& out, const MulticastPlan& plan) {
  out.begin_object();
  out.key("sender");
  write_json(out, plan.sender);
  out.key("receivers");
  out.begin_array();
  for (const PlanRow& row : plan.receivers) write_json(out, row);
  out.end_array();
  out.end_object();
}

void write_json(JsonWriter& out, HostPacketSize size) { out.string(enum_identifier(size)); }

// An absent value is written as null, not left out, because the key before it has already been
// written and needs a value.
void write_json(JsonWriter& out, const std::optional<NormalizedSend>& normalized) {
  if (!normalized) {
    out.null();
    return;
  }
  write_json(out, *normalized);
}

// The library's writer appends to a std::string and knows nothing of the comma state here, so its
// document is built aside and added as a single value. The overloads for program sets, compiled
// exchanges and check reports work the same way.
void write_json(JsonWriter& out, const DecodedInstruction& instruction) {
  std::string text;
  write_decoded(text, instruction);
  out.raw_value(text);
}

void write_json(JsonWriter& out, const ProgramSet& set) {
  std::string text;
  write_program_set(text, set);
  out.raw_value(text);
}

void write_json(JsonWriter& out, const CompiledExchange& compiled) {
  std::string text;
  write_compiled_exchange(text, compiled);
  out.raw_value(text);
}

void write_json(JsonWriter& out, const CheckReport& report) {
  std::string text;
  write_check_report(text, report);
  out.raw_value(text);
}

namespace detail {

// Adds keys to an object the caller has open. A problem recorded by fail() has no path, so "path"
// is left out; one from fail_at() gives its path here and also at the start of its message.
void write_invalid(JsonWriter& out, const ArgReader& reader) {
  out.key("invalid");
  out.string(reader.problem());
  if (!reader.path().empty()) {
    out.key("path");
    out.string(reader.path());
  }
}

void write_answer(JsonWriter& out, const Context& /*context*/,
                  const std::expected<Collective, CollectiveError>& result,
                  const CollectiveRequest& request, const CompileOptions& /*options*/) {
  // A failed result gets its keys from write_error and returns before "ok", so an answer from here
  // never has both.
  if (!result) {
    write_error(out, result.error());
    return;
  }
  std::string text;
  write_collective(text, *result, request.kind);
  // The programs auto compiled for the winning candidate, so a caller never compiles again.
  if (const std::optional<CompiledExchange>& compiled = result->compiled; compiled.has_value()) {
    // Reopens the finished document to add one more member: {"a":1} becomes
    // {"a":1,"compiled":...}. This relies on the closing brace being the very last character, with
    // no newline after it, and on the object having a member already, since the added text starts
    // with a comma.
    text.pop_back();  // the document's closing brace
    text += ",\"compiled\":";
    write_compiled_exchange(text, *compiled);
    text += '}';
  }
  out.key("ok");
  out.raw_value(text);
}

// The compiled stages are part of each successful reduction, so "compiled" is added without the
// presence test that the collective answer makes.
void write_answer(JsonWriter& out, const Context& /*context*/,
                  const std::expected<Reduction, ReductionError>& result,
                  const ReductionRequest& request, const CompileOptions& /*options*/) {
  if (!result) {
    write_error(out, result.error());
    return;
  }
  // The document the tool prints for the reduction, and beside it the compiled stages, so a
  // caller never compiles the plan again.
  std::string text;
  write_reduction(text, *result, request.kind);
  text.pop_back();  // the document's closing brace
  text += ",\"compiled\":";
  write_compiled_staged(text, result->compiled, nullptr);
  text += '}';
  out.key("ok");
  out.raw_value(text);
}

// The transfers are passed along for the failure case: explain and error_path need the request's
// own list, and the topology, to turn the error into a sentence and a place in that list. They
// must be the transfers that were compiled, or the place named would be wrong.
void write_answer(JsonWriter& out, const Context& context,
                  const std::expected<CompiledExchange, CompileError>& result,
                  const std::vector<Transfer>& transfers, const CompileOptions& /*options*/) {
  if (result) {
    write_outcome(out, result);
    return;
  }
  // The sentence the tool prints, and the place in the list it names.
  out.key("error");
  out.string(to_string(result.error()));
  out.key("message");
  out.string(explain(context.topology, result.error(), transfers));
  out.key("path");
  out.string(error_path(context.topology, result.error(), transfers));
}

}  // namespace detail

void write_json(JsonWriter& out, WordKind kind) { out.string(enum_identifier(kind)); }

// Writes a parsed value back out, recursing once per level of nesting. The value_unsafe calls skip
// the error check because the switch has already settled the type, so each getter matches its
// case.
void write_json(JsonWriter& out, Element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array items = value.get_array().value_unsafe();
      out.begin_array();
      for (const Element item : items) write_json(out, item);
      out.end_array();
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object fields = value.get_object().value_unsafe();
      out.begin_object();
      // Fields come in document order and a repeated key is written as often as it was given, as
      // nothing here looks keys up.
      for (const simdjson::dom::key_value_pair field : fields) {
        out.key(field.key);
        write_json(out, field.value);
      }
      out.end_object();
      break;
    }
    case simdjson::dom::element_type::INT64:
      out.integer(value.get_int64().value_unsafe());
      break;
    // simdjson reports an integer as UINT64 when it is too large for a signed 64-bit value, such
    // as 18446744073709551615. Keeping the two cases apart writes both ranges back exactly.
    case simdjson::dom::element_type::UINT64:
      out.unsigned_integer(value.get_uint64().value_unsafe());
      break;
    case simdjson::dom::element_type::DOUBLE:
      out.floating(value.get_double().value_unsafe());
      break;
    case simdjson::dom::element_type::STRING:
      out.string(value.get_string().value_unsafe());
      break;
    case simdjson::dom::element_type::BOOL:
      out.boolean(value.get_bool().value_unsafe());
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out.null();
      break;
  }
}

// Batch binding - Reading arguments

std::string in_quotes(std::string_view key) {
  // The key is not escaped here. The result is message text, and JsonWriter::string escapes the
  // whole message when the problem is written.
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.push_back('"');
  quoted.append(key);
  quoted.push_back('"');
  return quoted;
}

// Paths nest by feeding one result into the next: element_path("transfers", 3) gives transfers[3],
// and element_path of that with 0 gives transfers[3][0].
std::string element_path(std::string_view path, std::size_t index) {
  return std::string(path) + '[' + std::to_string(index) + ']';
}

// Returns the first field with the key, so a later duplicate is not seen through the find methods.
// The pointer refers into fields_; null means the key is absent.
const RequestField* ArgReader::field(std::string_view key) const {
  for (const RequestField& field : fields_) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// A missing key is both recorded and returned as nullopt. As fail() keeps the first problem, a
// caller can look up several arguments in a row, and the first one missing is reported.
std::optional<Element> ArgReader::find(std::string_view key) {
  const std::optional<Element> value = find_optional(key);
  if (!value) fail("missing key " + in_quotes(key));
  return value;
}

std::optional<Element> ArgReader::find_optional(std::string_view key) {
  const RequestField* found = field(key);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

// Gives the argument's text in place of its parsed element, for the read_text overloads, which
// leave the parsing to the formats library.
std::optional<std::string_view> ArgReader::find_text(std::string_view key) {
  const std::optional<std::string_view> text = find_text_optional(key);
  if (!text) fail("missing key " + in_quotes(key));
  return text;
}

std::optional<std::string_view> ArgReader::find_text_optional(std::string_view key) {
  const RequestField* found = field(key);
  if (found == nullptr) return std::nullopt;
  return found->text;
}

// The first problem wins. Later ones may merely follow from it, since readers carry on after a
// failure. path_ is left alone, so a problem recorded here has no path.
void ArgReader::fail(std::string message) {
  if (problem_.empty()) problem_ = std::move(message);
}

// The test comes before both assignments so that path_ and problem_ describe the same failure.
// With path words[2] and rule "must be even" the problem reads "words[2]: must be even".
void ArgReader::fail_at(std::string_view path, std::string_view rule) {
  if (!problem_.empty()) return;
  path_ = path;
  problem_ = path_ + ": " + std::string(rule);
}

// Belongs after the arguments have been read: it returns true if none of them recorded a problem
// and the request has no key beyond `keys`, "op" and "id". An earlier problem is kept in
// preference to an unknown key.
bool ArgReader::complete(std::span<const std::string_view> keys) {
  if (!problem_.empty()) return false;
  std::optional<std::string_view> unknown;
  for (const RequestField& field : fields_) {
    const std::string_view key = field.key;
    if (key == "op" || key == "id" || std::find(keys.begin(), keys.end(), key) != keys.end())
      continue;
    // Keeps the alphabetically smallest unknown key, so the message does not depend on the order
    // of the request's keys: with "zeta" and "alpha" both unknown, "alpha" is named either way
    // round.
    if (!unknown || key < *unknown) unknown = key;
  }
  if (unknown) fail("unknown key " + in_quotes(*unknown));
  return problem_.empty();
}

namespace {

// Integers of type T from an array.
template <class T>
void read_integers(ArgReader& reader, Element value, std::string_view key, std::vector<T>& out) {
  const auto items = read_array(reader, value, key, "an array of integers");
  if (!items) return;
  out.resize(items->size());
  std::size_t i = 0;
  for (const Element item : *items) {
    read_json(reader, item, element_path(key, i), out[i]);
    ++i;
  }
}

}  // namespace

// `what` completes the sentence "must be ...". On nullopt the problem is already recorded, so
// callers just return.
std::optional<simdjson::dom::array> read_array(ArgReader& reader, Element value,
                                               std::string_view key, std::string_view what) {
  simdjson::dom::array items;
  if (value.get_array().get(items) == simdjson::SUCCESS) return items;
  reader.fail_at(key, "must be " + std::string(what));
  return std::nullopt;
}

// Equal size plus the presence of each wanted key leaves no room for another, as long as `keys`
// has no repeats. An object with "word0" twice has the right size for word0 and word1, but fails
// because "word1" is missing. `fields` follows the order of `keys`, not of the document, needs
// room for all of them, and may be partly filled when the result is false.
bool read_exact_object(ArgReader& reader, Element value, std::span<const std::string_view> keys,
                       std::string_view key, std::span<Element> fields) {
  simdjson::dom::object object;
  bool ok = value.get_object().get(object) == simdjson::SUCCESS && object.size() == keys.size();
  for (std::size_t i = 0; ok && i < keys.size(); ++i)
    ok = object.at_key(keys[i]).get(fields[i]) == simdjson::SUCCESS;
  if (ok) return true;
  std::string names;
  for (const std::string_view k : keys) names += (names.empty() ? "" : ", ") + in_quotes(k);
  reader.fail_at(key, "must be an object with exactly the keys " + names);
  return false;
}

void read_json(ArgReader& reader, Element value, std::string_view key, std::vector<Word>& out) {
  read_integers(reader, value, key, out);
}

void read_json(ArgReader& reader, Element value, std::string_view key,
               std::vector<std::uint16_t>& out) {
  read_integers(reader, value, key, out);
}

void read_json(ArgReader& reader, Element value, std::string_view key, PlanRow& out) {
  simdjson::dom::array items;
  // The length is checked before anything is read, so the index below stays within the fixed-size
  // row.
  if (value.get_array().get(items) != simdjson::SUCCESS || items.size() != out.size()) {
    reader.fail_at(key, "must be an array of exactly nine integers");
    return;
  }
  std::size_t i = 0;
  for (const Element item : items) {
    read_json(reader, item, element_path(key, i), out[i]);
    ++i;
  }
}

void read_json(ArgReader& reader, Element value, std::string_view key, HostPacketSize& out) {
  std::string_view name;
  if (value.get_string().get(name) == simdjson::SUCCESS) {
    if (const auto size = parse_enum_or_identifier<HostPacketSize>(name)) {
      out = *size;
      return;
    }
  }
  reader.fail_at(key, "must be \"Short\" or \"Long\"");
}

void read_json(ArgReader& reader, Element value, std::string_view key,
               std::vector<HostTransferChunk>& out) {
  const auto items = read_array(reader, value, key, "an array of chunk objects");
  if (!items) return;
  static constexpr std::array<std::string_view, 4> CHUNK_KEYS = {"tile_address", "host_offset",
                                                                 "bytes", "header"};
  static constexpr std::array<std::string_view, 2> HEADER_KEYS = {"word0", "word1"};
  // Chunks are appended to `out`, whose earlier contents are kept. The loop stops at the first
  // chunk or header of the wrong shape, while a bad number inside a chunk is recorded and reading
  // goes on.
  std::size_t index = 0;
  for (const Element item : *items) {
    const std::string at = element_path(key, index++);
    const auto chunk = exact_object(reader, item, CHUNK_KEYS, at);
    if (!chunk) break;
    const std::string header_at = at + ".header";
    // The index 3 is the position of "header" in CHUNK_KEYS, and the reads below use positions in
    // the same way. Reordering either key table means changing these numbers as well.
    const auto header = exact_object(reader, (*chunk)[3], HEADER_KEYS, header_at);
    if (!header) break;
    HostTransferChunk& read = out.emplace_back();
    read_json(reader, (*chunk)[0], at + ".tile_address", read.tile_address);
    read_json(reader, (*chunk)[1], at + ".host_offset", read.host_offset);
    read_json(reader, (*chunk)[2], at + ".bytes", read.bytes);
    read_json(reader, (*header)[0], header_at + ".word0", read.header.word0);
    read_json(reader, (*header)[1], header_at + ".word1", read.header.word1);
  }
}

void read_json(ArgReader& reader, Element value, std::string_view key, InstructionKind& out) {
  std::string_view name;
  // The member's identifier ("Load32") or the name decode writes ("load32").
  if (value.get_string().get(name) == simdjson::SUCCESS) {
    if (const std::optional<InstructionKind> kind =
            parse_enum_or_identifier<InstructionKind>(name)) {
      out = *kind;
      return;
    }
  }
  reader.fail_at(key, "must be an instruction kind such as \"Send\" or \"Data\"");
}

namespace {

// The form write_decoded writes: "kind" and "operands" (exactly the kind's), "word" for data (and
// for the stray bits of a timed word whose kind and operands it has); "mnemonic", "advance" and
// "text" follow from the rest and are passed over.
void read_decoded_form(ArgReader& reader, simdjson::dom::object object, std::string_view key,
                       DecodedInstruction& out) {
  static constexpr std::array<std::string_view, 6> KEYS = {"word",     "kind",    "mnemonic",
                                                           "operands", "advance", "text"};
  // Unknown keys are refused by name first. The checks after this look up particular keys and
  // would not notice an extra one.
  for (const simdjson::dom::key_value_pair item : object) {
    if (std::find(KEYS.begin(), KEYS.end(), item.key) == KEYS.end()) {
      reader.fail_at(key, "unknown key " + in_quotes(item.key));
      return;
    }
  }
  const std::string at(key);
  Element word;
  // "word" may be left out; out.word then keeps its default, and that default is what is decoded
  // at the end.
  if (object.at_key("word").get(word) == simdjson::SUCCESS)
    read_json(reader, word, at + ".word", out.word);
  Element kind;
  std::string_view id;
  const std::optional<InstructionKind> read_kind =
      object.at_key("kind").get(kind) == simdjson::SUCCESS &&
              kind.get_string().get(id) == simdjson::SUCCESS
          ? instruction_kind_from_id(id)
          : std::nullopt;
  if (!read_kind) {
    reader.fail_at(at + ".kind", "must be an instruction kind such as \"send\" or \"data\"");
    return;
  }
  out.kind = *read_kind;
  const std::span<const std::string_view> operands = operand_keys(out.kind);
  simdjson::dom::object given;
  // The same test as read_exact_object, written out here because the list of keys depends on the
  // kind just read and its length is not known at compile time. A kind without operands takes an
  // empty object.
  bool exact = object.at_key("operands").get_object().get(given) == simdjson::SUCCESS &&
               given.size() == operands.size();
  for (std::size_t i = 0; exact && i < operands.size(); ++i) {
    Element operand;
    exact = given.at_key(operands[i]).get(operand) == simdjson::SUCCESS;
    if (!exact) break;
    // Finds the field whose key is the operand's name. Going through the field list gives each
    // operand its own type, which selects the matching read_json overload.
    for_each_field<DecodedInstruction>([&](const auto& info) {
      if (info.key == operands[i]) {
        read_json(reader, operand, at + ".operands." + std::string(operands[i]), info.of(out));
      }
    });
  }
  if (!exact) {
    std::string names;
    for (const std::string_view k : operands) names += (names.empty() ? "" : ", ") + in_quotes(k);
    reader.fail_at(at + ".operands", "must be an object with exactly the keys " +
                                         (names.empty() ? std::string("(none)") : names));
    return;
  }
  // A word whose kind and operands these are gives its stray bits too, so what decode answered
  // encodes back to its word.
  DecodedInstruction of_word = decode(out.word);
  const Word stray = of_word.stray_bits;
  // Stray bits are cleared before comparing, because `out` has not been given any and a difference
  // in them alone must not count. If the kind or an operand was changed while the old word stayed,
  // the two differ: the given kind and operands stand and the word's stray bits are not taken
  // over.
  of_word.stray_bits = 0;
  if (of_word == out) out.stray_bits = stray;
}

}  // namespace

void read_json(ArgReader& reader, Element value, std::string_view key, DecodedInstruction& out) {
  simdjson::dom::object object;
  if (value.get_object().get(object) == simdjson::SUCCESS &&
      object.at_key("operands").error() == simdjson::SUCCESS) {
    // Read into a fresh value so that fields the kind does not use have their defaults, whatever
    // `out` held before. The comparison with the decoded word depends on that. `out` is replaced
    // even if reading failed; the reader then holds the problem.
    DecodedInstruction read;
    read_decoded_form(reader, object, key, read);
    out = read;
    return;
  }
  // Every key of the JSON form must be given.
  static constexpr std::size_t KEYS = [] {
    std::size_t count = 0;
    for_each_field<DecodedInstruction>([&](const auto& info) {
      if (info.presence != Presence::Never) ++count;
    });
    return count;
  }();
  std::array<std::string_view, KEYS> keys{};
  std::size_t count = 0;
  for_each_field<DecodedInstruction>([&](const auto& info) {
    if (info.presence != Presence::Never) keys[count++] = info.key;
  });
  const auto fields = exact_object(reader, value, keys, key);
  if (!fields) return;
  std::size_t i = 0;
  for_each_field<DecodedInstruction>([&](const auto& info) {
    // Returns without advancing i, so that i counts just the fields that have a key in `keys`. A
    // request that names a skipped field has already been refused by exact_object.
    if (info.presence == Presence::Never) return;
    read_json(reader, (*fields)[i], std::string(key) + "." + std::string(keys[i]), info.of(out));
    ++i;
  });
}

// An index attaches directly and a name after a dot: "list" with "[3].words" gives list[3].words,
// "set" with "name" gives set.name. An empty place means the argument itself.
std::string place_under(std::string_view key, std::string_view where) {
  if (where.empty()) return std::string(key);
  return std::string(key) + (where.front() == '[' ? "" : ".") + std::string(where);
}

void fail_with(ArgReader& reader, std::string_view key, const FormatError& error) {
  // The readers name places from the argument's own key down (`transfers[3].words`); an error
  // of the text as a whole names the key, with the byte of the argument's text it is at.
  if (error.where != key || !error.has_offset) {
    reader.fail_at(error.where.empty() ? key : std::string_view(error.where), error.message);
    return;
  }
  reader.fail_at(key,
                 "at byte " + std::to_string(error.offset) + " of the value: " + error.message);
}

// The key goes to the library's reader so that the places in its errors start with the argument's
// name, which fail_with relies on. On failure `out` is left as it was; on success the list is
// moved into it, replacing what was there.
void read_text(ArgReader& reader, std::string_view text, std::string_view key,
               std::vector<Transfer>& out) {
  FormatResult<std::vector<Transfer>> transfers = read_transfer_array(text, key);
  if (!transfers) {
    fail_with(reader, key, transfers.error());
    return;
  }
  out = *std::move(transfers);
}

void read_text(ArgReader& reader, std::string_view text, std::string_view key,
               std::vector<LayoutEntry>& out) {
  FormatResult<std::vector<LayoutEntry>> layout = read_layout_array(text, key);
  if (!layout) {
    fail_with(reader, key, layout.error());
    return;
  }
  out = *std::move(layout);
}

}  // namespace loomwire::tool::batch

namespace loomwire::tool::batch {

// Batch binding - Events

void EventLog::on_event(const Event& event) {
  // Target, message and field names are copied into strings, so the log can be written after the
  // event itself is gone. Events stay in the order they arrived.
  Logged& logged = events_.emplace_back(
      Logged{event.level, std::string(event.target), std::string(event.message), {}});
  for (const EventField& field : event.fields)
    logged.fields.emplace_back(std::string(field.name), field.value);
}

// Adds one key to an object the caller has open; an empty log gives "events":[].
void EventLog::write(JsonWriter& out) const {
  out.key("events");
  out.begin_array();
  for (const Logged& event : events_) {
    out.begin_object();
    out.key("level");
    out.string(level_name(event.level));
    out.key("target");
    out.string(event.target);
    out.key("message");
    out.string(event.message);
    out.key("fields");
    out.begin_array();
    // Each field is a [name, value] pair in an array, not a member of an object, so order and
    // repeated names survive: two fields named "tile" give [["tile","1"],["tile","2"]].
    for (const auto& [name, value] : event.fields) {
      out.begin_array();
      out.string(name);
      out.string(value);
      out.end_array();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

}  // namespace loomwire::tool::batch
