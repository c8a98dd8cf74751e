/*
 * Reads and writes the JSON forms of transfer lists, layouts, program sets, compiled exchanges,
 * collectives, staged plans and reports. A read first scans the whole text for size, nesting and
 * stray bytes, then walks it once with simdjson's on-demand parser while Reader keeps the first
 * error and its path. Keys arrive in the order the text has them, so links between parts, such as
 * relocation tiles and nested folds, are resolved after the walk. Writers append text to a Sink,
 * which fills a string or feeds a stream in pieces and stops on cancellation; collectives go
 * through append_items and a callback instead.
 */
#include "loomwire/formats.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <unordered_set>
#include <utility>

#include "loomwire/error.hpp"
#include "loomwire/fields.hpp"
#include "loomwire/topology.hpp"
#include "text_layer.hpp"

namespace loomwire {
namespace {

namespace od = simdjson::ondemand;

// Formats - Quoting input in messages

// `text` in double quotes, cut to MAX_QUOTED_BYTES; quotes, backslashes and every byte outside
// printable ASCII escaped, so a message never carries a terminal control sequence.
std::string quoted(std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string out = "\"";
  // The cut counts input bytes, so escapes can make the result longer than MAX_QUOTED_BYTES. The
  // dots of a cut text go after the closing quote, where they cannot be taken for input.
  const bool cut = text.size() > MAX_QUOTED_BYTES;
  for (const char c : text.substr(0, MAX_QUOTED_BYTES)) {
    // As unsigned, bytes from 0x80 up stay positive where char is signed, which both the range
    // test and the digit lookup rely on.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += HEX[byte >> 4U];
      out += HEX[byte & 0xFU];
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

// Formats - Paths

// One step from the document to a value: a key of an object or an index of an array. Steps link
// to their parent on the stack, so a path costs nothing until a message needs it.
struct Step {
  // Not owned. Steps live in the frames of the calls that are reading, so a step is valid only
  // while its caller runs, and path() has to turn the chain into text before those calls return.
  const Step* parent = nullptr;
  std::string_view key;  // empty for an array element
  std::size_t index = 0;
};

// Recurses to the root first, so the parts come out in reading order: the chain "transfers", index
// 2, "words" gives "transfers[2].words".
void append_path(std::string& out, const Step* step) {
  if (step == nullptr) return;
  append_path(out, step->parent);
  if (!step->key.empty()) {
    // No dot at the very start, and none before an index, which brings its own brackets.
    if (!out.empty()) out += '.';
    out += step->key;
  } else {
    out += '[' + std::to_string(step->index) + ']';
  }
}

std::string path(const Step* step) {
  std::string out;
  append_path(out, step);
  return out;
}

// Formats - Before parsing

// Whether `byte` can stand outside a string in JSON text: white space, the structural bytes and
// those of numbers, true, false and null.
constexpr bool json_byte(char byte) {
  // Looks at one byte without its neighbours, so a run such as "eee" passes here; refusing that is
  // left to the reading that follows.
  switch (byte) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
    case '"':
    case '-':
    case '+':
    case '.':
    case 'e':
    case 'E':
    case 't':
    case 'r':
    case 'u':
    case 'f':
    case 'a':
    case 'l':
    case 's':
    case 'n':
      return true;
    default:
      return byte >= '0' && byte <= '9';
  }
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string document_limit_text() {
  return "the document limit of " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes";
}

// Refuses an empty input, one over MAX_DOCUMENT_BYTES and anything DocumentScanner refuses, in
// one pass that keeps no more than a few counters.
std::optional<FormatError> check_shape(std::string_view text) {
  // Tested here although the scanner has the same limit: with the whole text at hand the message
  // can state its size, whereas the scanner sees pieces and can say only that the limit was
  // passed.
  if (text.size() > MAX_DOCUMENT_BYTES) {
    return FormatError{{},
                       "the input is " + std::to_string(text.size()) + " bytes, more than " +
                           document_limit_text(),
                       0,
                       false};
  }
  // The result of scan can be dropped because the scanner remembers its error and finish returns
  // it.
  DocumentScanner scanner;
  (void)scanner.scan(text);
  return scanner.finish();
}

// Formats - Reading

constexpr std::uint64_t TILE_RULE_MAX = T1472_TILE_COUNT - 1;

// A number field: the largest value its type holds and the rule to state when it is refused.
struct NumberRule {
  // Reader::number compares a value with this field alone; rule_min and rule_max go into the
  // message. A word count of 0 is therefore read without complaint, and whoever uses the value has
  // to judge it.
  std::uint64_t largest;
  std::uint64_t rule_min, rule_max;
};
constexpr NumberRule TILE{std::numeric_limits<std::uint16_t>::max(), 0, TILE_RULE_MAX};
constexpr NumberRule WORDS{std::numeric_limits<std::uint32_t>::max(), 1, MAX_EXCHANGE_WORDS};
constexpr NumberRule U32{std::numeric_limits<std::uint32_t>::max(), 0,
                         std::numeric_limits<std::uint32_t>::max()};

// Whether `token` is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view token) {
  // i moves past the sign, whole part, fraction and exponent in turn, and the token is a number
  // only if that uses it up. "01" fails because the 1 is left over after the zero, "1." because a
  // fraction needs a digit, and "1e+" because an exponent does.
  std::size_t i = 0;
  // Takes a run of digits and tells whether there was at least one.
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

std::string_view type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  // Covers a type value that none of the cases names.
  return "a value";
}

constexpr std::string_view WORD_RULE =
    "must be a word: an integer from 0 to 4294967295 or \"0x\" and one to eight hexadecimal "
    "digits";

class Reader {
 public:
  // Keeps the address of the input's bytes and of the document but owns neither, so both must
  // outlive the reader. The document may still be unparsed here, as it is in read_document.
  Reader(const simdjson::padded_string& input, od::document& document)
      : begin_(input.data()), document_(&document) {}

  // Moves the error out, so it is meant to be taken once, after a read has returned false.
  [[nodiscard]] FormatError take_error() { return std::move(error_); }
  // From here on fail_syntax reports no offset, since there is no document to ask where it
  // stopped.
  void forget_document() { document_ = nullptr; }

  // Records the first problem; always false, so callers can `return fail(...)`.
  bool fail(const Step* at, std::string message) {
    // The first problem wins. An enclosing call that fails again on the way out must not replace
    // it with a vaguer place, and the path is built at once because the steps it is made of vanish
    // with their frames.
    if (!failed_) {
      failed_ = true;
      error_ = FormatError{path(at), std::move(message), 0, false};
    }
    return false;
  }

  // A problem the JSON parser found: the text is not JSON where it stopped.
  bool fail_syntax(simdjson::error_code code) {
    // Same rule as in fail: a problem already recorded stays.
    if (failed_) return false;
    failed_ = true;
    // A string the parser refuses has an escape JSON does not have or a lone surrogate (an
    // escape from \ud800 to \udfff that is not half of a pair): said so, not in its words.
    error_ = FormatError{{},
                         code == simdjson::STRING_ERROR
                             ? std::string("not JSON: a string with an escape JSON does not have "
                                           "or a lone surrogate (\\ud800 to \\udfff unpaired)")
                             : std::string("not JSON: ") + simdjson::error_message(code),
                         0,
                         false};
    // An offset is given only if the parser can name the place it stopped at and that place is not
    // before the input. Both pointers refer to the same padded buffer, so their difference is the
    // byte position in the text.
    const char* where = nullptr;
    if (document_ != nullptr && !document_->current_location().get(where) && where != nullptr &&
        where >= begin_) {
      error_.offset = static_cast<std::size_t>(where - begin_);
      error_.has_offset = true;
    }
    return false;
  }

  // What a value is, for a message that says what was found instead: a number's own text (cut),
  // or the kind of value.
  static std::string found(od::value& value) {
    od::json_type type{};
    if (value.type().get(type)) return "a value that is not JSON";
    if (type == od::json_type::number) {
      std::string_view token = value.raw_json_token();
      // The raw token can run on through the white space up to the next token, which would
      // otherwise show up inside the quotes.
      while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                                token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
      return quoted(token);
    }
    if (type == od::json_type::string) {
      std::string_view text;
      // A string that cannot be decoded falls through and is described by its kind alone.
      if (!value.get_string().get(text)) return "the string " + quoted(text);
    }
    return std::string(type_name(type));
  }

  bool number(od::value& value, const Step* at, const NumberRule& rule, std::uint64_t& out) {
    std::uint64_t v = 0;
    // A negative number, a fraction, a number beyond 64 bits and a value of another type all fail
    // get_uint64, so they share one message with a value above rule.largest. On failure out is
    // left as it was.
    if (value.get_uint64().get(v) || v > rule.largest) {
      return fail(at, "must be an integer from " + std::to_string(rule.rule_min) + " to " +
                          std::to_string(rule.rule_max) + ", not " + found(value));
    }
    out = v;
    return true;
  }

  // Reads at 64 bits and then narrows. The cast loses nothing as long as rule.largest fits T, and
  // keeping to that is up to the caller: TILE goes with 16-bit fields, U32 and WORDS with 32-bit
  // ones.
  template <class T>
  bool number_into(od::value& value, const Step* at, const NumberRule& rule, T& out) {
    std::uint64_t v = 0;
    if (!number(value, at, rule, v)) return false;
    out = static_cast<T>(v);
    return true;
  }

  bool string(od::value& value, const Step* at, std::string& out) {
    std::string_view text;
    od::json_type type{};
    // There are two ways to fail: if the value is a string, its text is malformed and the document
    // is not JSON; otherwise it is a value of the wrong type, which gets a message about this
    // field.
    if (auto code = value.get_string().get(text)) {
      if (!value.type().get(type) && type == od::json_type::string) return fail_syntax(code);
      return fail(at, "must be a string, not " + found(value));
    }
    // Copied, because the view points into the parser's memory, which goes away when the read
    // ends.
    out.assign(text);
    return true;
  }

  bool real(od::value& value, const Step* at, double& out) {
    // Whole numbers are accepted too, so 1 reads the same as 1.0.
    if (value.get_double().get(out)) return fail(at, "must be a number, not " + found(value));
    return true;
  }

  bool boolean(od::value& value, const Step* at, bool& out) {
    if (value.get_bool().get(out)) return fail(at, "must be true or false, not " + found(value));
    return true;
  }

  // A program word: an integer, or "0x" and one to eight hexadecimal digits.
  bool word(od::value& value, const Step* at, Word& out) {
    od::json_type type{};
    if (!value.type().get(type) && type == od::json_type::string) {
      std::string_view text;
      if (auto code = value.get_string().get(text)) return fail_syntax(code);
      // Three to ten characters are the prefix and one to eight digits. Eight hexadecimal digits
      // are exactly 32 bits, so the conversion below cannot overflow, and a bare "0x" is refused.
      if (text.size() > 2 && text.size() <= 10 && text[0] == '0' &&
          (text[1] == 'x' || text[1] == 'X')) {
        Word v = 0;
        const char* end = text.data() + text.size();
        // std::from_chars does not accept a "0x" prefix, so it starts after it.
        const auto [ptr, ec] = std::from_chars(text.data() + 2, end, v, 16);
        // The end must be reached as well: for "0x12g4" the conversion stops at the g without an
        // error, having read 0x12.
        if (ec == std::errc{} && ptr == end) {
          out = v;
          return true;
        }
      }
      return fail(at, std::string(WORD_RULE) + ", not the string " + quoted(text));
    }
    std::uint64_t v = 0;
    // Plain integers share the range of the hexadecimal form, up to 4294967295.
    if (value.get_uint64().get(v) || v > std::numeric_limits<Word>::max()) {
      return fail(at, std::string(WORD_RULE) + ", not " + found(value));
    }
    out = static_cast<Word>(v);
    return true;
  }

  // Any JSON value, read whole to be sure it is JSON: a value beside the keys a form uses is
  // passed over only after this, so text that is not JSON, a repeated key or a lone surrogate is
  // refused wherever it stands. Keys are told apart with a hash set per object: linear in keys.
  bool any_value(od::value& value, const Step* at) {
    // Calls itself for nested arrays and objects. The depth is bounded because check_shape has
    // already refused text nested deeper than MAX_NESTING.
    od::json_type type{};
    if (auto code = value.type().get(type)) return fail_syntax(code);
    switch (type) {
      case od::json_type::array: {
        od::array items;
        if (auto code = value.get_array().get(items)) return fail_syntax(code);
        std::size_t index = 0;
        for (auto item : items) {
          // Lives in this frame and links to the parent step, so an error further down can name
          // its place as far up as the root.
          const Step step{at, {}, index++};
          od::value v;
          if (auto code = std::move(item).get(v)) return fail_syntax(code);
          if (!any_value(v, &step)) return false;
        }
        return !failed_;
      }
      case od::json_type::object: {
        od::object fields;
        if (auto code = value.get_object().get(fields)) return fail_syntax(code);
        // Views suffice here: simdjson keeps unescaped keys in the parser's own buffer until it
        // starts on another document.
        std::unordered_set<std::string_view> seen;
        for (auto entry : fields) {
          od::field f;
          if (auto code = std::move(entry).get(f)) return fail_syntax(code);
          std::string_view key;
          if (auto code = f.unescaped_key().get(key)) return fail_syntax(code);
          // The path names the object that holds the key twice, and the message names the key.
          if (!seen.insert(key).second) return fail(at, "repeated key " + quoted(key));
          const Step step{at, key, 0};
          od::value v = f.value();
          if (!any_value(v, &step)) return false;
        }
        return !failed_;
      }
      case od::json_type::string: {
        std::string_view text;
        // The text is thrown away; decoding it is what finds a bad escape or a lone surrogate.
        if (auto code = value.get_string().get(text)) return fail_syntax(code);
        return true;
      }
      default: {
        // A number, true, false or null: its token must be one, whole.
        std::string_view token = value.raw_json_token();
        // On-demand parsing does not check a scalar until it is asked for, so the token's text is
        // tested here, once trailing white space is gone.
        while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                                  token.back() == '\r' || token.back() == '\t'))
          token.remove_suffix(1);
        if (token == "true" || token == "false" || token == "null" || json_number(token))
          return true;
        return fail(at, "not a JSON value: " + quoted(token));
      }
    }
    // Each case returns, so this only gives the function a result for a type value it does not
    // expect.
    return fail_syntax(simdjson::TAPE_ERROR);
  }

  // Calls `element(value, step)` for each element of the array `value`.
  template <class F>
  bool array(od::value& value, const Step* at, std::string_view what, F&& element) {
    od::array items;
    // An error here is taken to mean that the value is not an array, so the message says what was
    // wanted, in the words of `what`, and what was found.
    if (value.get_array().get(items))
      return fail(at, "must be " + std::string(what) + ", not " + found(value));
    std::size_t index = 0;
    for (auto item : items) {
      const Step step{at, {}, index++};
      od::value v;
      if (auto code = std::move(item).get(v)) return fail_syntax(code);
      // A callback that returns false must have recorded the problem through this reader. The loop
      // only passes the stop on, and read_document then takes whatever error is stored.
      if (!element(v, &step)) return false;
    }
    return !failed_;
  }

  // Reads the array `value` into `out`, each element with `read_item(reader, value, step, item)`.
  template <class T, class F>
  bool list(od::value& value, const Step* at, std::string_view what, std::vector<T>& out,
            F&& read_item) {
    return array(value, at, what, [&](od::value& element, const Step* step) {
      // Starts from a value-initialised item, so an optional key that is absent leaves the field
      // at its default. Items are appended to what out already holds, so a vector that is not
      // empty must be cleared by the caller.
      T item{};
      if (!read_item(*this, element, step, item)) return false;
      out.push_back(std::move(item));
      return true;
    });
  }

  // Reads an object whose keys are `keys`: each known key at most once, `field(index, value,
  // step)` for each, and every key whose bit is in `required` present.
  template <std::size_t N, class F>
  bool object(od::value& value, const Step* at, const std::array<std::string_view, N>& keys,
              std::uint32_t required, F&& field) {
    od::object fields;
    // Split from object_fields so that the root, which is reached through the document and not
    // through a value, can share the key checks.
    if (value.get_object().get(fields)) return fail(at, "must be an object, not " + found(value));
    return object_fields(fields, at, keys, required, field);
  }

  template <class Object, std::size_t N, class F>
  bool object_fields(Object& fields, const Step* at, const std::array<std::string_view, N>& keys,
                     std::uint32_t required, F&& field) {
    // Keys are tracked as bits of a 32-bit mask, so a form can have at most 32 of them.
    static_assert(N <= 32);
    std::uint32_t seen = 0;
    for (auto entry : fields) {
      od::field f;
      if (auto code = std::move(entry).get(f)) return fail_syntax(code);
      std::string_view key;
      if (auto code = f.unescaped_key().get(key)) return fail_syntax(code);
      std::size_t index = 0;
      while (index < N && keys[index] != key) ++index;
      // Unlike any_value, this refuses a key it does not know. A misspelt optional key would
      // otherwise be dropped without notice, so the closest known name is offered when there is
      // one.
      if (index == N) {
        const auto nearest = nearest_name(key, keys);
        return fail(at, "unknown key " + quoted(key) +
                            (nearest ? "; did you mean " + quoted(*nearest) + "?" : ""));
      }
      // The bit's number is the key's position in keys, and callers build `required` the same way:
      // 0b01101 stands for the keys at positions 0, 2 and 3.
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) return fail(at, "repeated key " + quoted(key));
      seen |= bit;
      const Step step{at, keys[index], 0};
      od::value v = f.value();
      if (!field(index, v, &step)) return false;
    }
    if (failed_) return false;
    // Reports the first key that is required but was not seen: with required 0b01101 and seen
    // 0b00101 that is the key at position 3. The order of keys in the text does not matter, as
    // this runs after the last of them.
    for (std::size_t index = 0; index < N; ++index) {
      if ((required & ~seen & (std::uint32_t{1} << index)) != 0)
        return fail(at, "missing key " + quoted(keys[index]));
    }
    return true;
  }

 private:
  // First byte of the input, from which fail_syntax measures offsets; the pointer below is null
  // once forget_document has run.
  const char* begin_;
  od::document* document_;
  FormatError error_;
  bool failed_ = false;
};

// Runs `read(reader, document)` on `json` after the checks before parsing, and refuses anything
// after the document.
template <class T, class F>
FormatResult<T> read_document(std::string_view json, F&& read) {
  // Comes before parsing because it bounds the nesting, and with it how deep any_value can
  // recurse.
  if (auto problem = check_shape(json)) return std::unexpected(std::move(*problem));
  // simdjson reads a little past the end of the text, so it needs this padded copy. The copy must
  // live as long as the document, whose values point into it.
  const simdjson::padded_string input(json);
  od::parser parser;
  od::document document;
  // Built before iterate fills the document, which works because the reader stores only its
  // address.
  Reader reader(input, document);
  if (auto code = parser.iterate(input).get(document)) {
    reader.forget_document();  // nothing to ask a document that never started
    reader.fail_syntax(code);
    return std::unexpected(reader.take_error());
  }
  // Filled as the walk goes and dropped whole on an error, so a caller gets either a complete
  // value or the error, never a half-read one.
  T out{};
  if (!read(reader, document, out)) return std::unexpected(reader.take_error());
  return out;
}

// Opens the root object and hands it to with_object, whose result it returns.
template <class F>
bool root_object(Reader& reader, od::document& document, F&& with_object) {
  od::object root;
  od::json_type type{};
  // The type is asked for first, so that an array or a scalar at the root gets a message of its
  // own and not the parser's.
  if (auto code = document.type().get(type)) return reader.fail_syntax(code);
  if (type != od::json_type::object)
    return reader.fail(nullptr, "the document must be a JSON object");
  if (auto code = document.get_object().get(root)) return reader.fail_syntax(code);
  return with_object(root);
}

// A document whose root object holds the list `keys[0]`, which it must, beside the other keys,
// whose values are passed over.
template <class T, std::size_t N, class F>
FormatResult<std::vector<T>> read_root_list(std::string_view json,
                                            const std::array<std::string_view, N>& keys,
                                            std::string_view what, F read_item) {
  return read_document<std::vector<T>>(
      json, [&](Reader& reader, od::document& document, std::vector<T>& out) {
        return root_object(reader, document, [&](od::object& root) {
          // The mask 0b1 makes the first key, the list itself, the one that must be present.
          return reader.object_fields(
              root, nullptr, keys, 0b1U, [&](std::size_t key, od::value& v, const Step* s) {
                // The values beside the list are still read to the end, since on-demand parsing
                // would otherwise pass over them unchecked.
                return key != 0 ? reader.any_value(v, s) : reader.list(v, s, what, out, read_item);
              });
        });
      });
}

// The array `json` alone, each element read with `read_item`, its places named under `key`. An
// error about the text as a whole (not JSON, too deep) names `key`, its offset kept.
template <class T, class F>
FormatResult<std::vector<T>> read_bare_list(std::string_view json, std::string_view key,
                                            std::string_view what, F read_item) {
  // A step without a parent, so that places read as though the list stood under `key` in a larger
  // document: with the key "transfers", the third element's word count is "transfers[2].words".
  const Step root{nullptr, key, 0};
  FormatResult<std::vector<T>> read = read_document<std::vector<T>>(
      json, [&](Reader& reader, od::document& document, std::vector<T>& out) {
        od::json_type type{};
        if (auto code = document.type().get(type)) return reader.fail_syntax(code);
        if (type != od::json_type::array) {
          // A scalar is no value to read alone: what it is comes from its token.
          std::string_view token;
          if (auto code = document.raw_json_token().get(token)) return reader.fail_syntax(code);
          while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                                    token.back() == '\r' || token.back() == '\t'))
            token.remove_suffix(1);
          // Follows Reader::found, which takes a value and so cannot be used on a scalar document:
          // a number is shown by its token, a string by its text, and the rest by kind.
          std::string found(type_name(type));
          std::string_view text;
          if (type == od::json_type::number) {
            found = quoted(token);
          } else if (type == od::json_type::string && !document.get_string().get(text)) {
            found = "the string " + quoted(text);
          }
          return reader.fail(&root, "must be " + std::string(what) + ", not " + found);
        }
        // An array at the root can be taken as a value, which lets Reader::list read it just as it
        // reads a nested one.
        od::value value;
        if (auto code = document.get_value().get(value)) return reader.fail_syntax(code);
        return reader.list(value, &root, what, out, read_item);
      });
  // Errors raised at a step already begin with the key. Those about the text as a whole have an
  // empty path, so they get the key here.
  if (!read && read.error().where.empty()) read.error().where = key;
  return read;
}

bool read_receiver(Reader& reader, od::value& value, const Step* at, TransferReceiver& out) {
  static constexpr std::array<std::string_view, 2> KEYS{"tile", "address"};
  // Only the tile is required; without an address the receiver keeps its default.
  return reader.object(value, at, KEYS, 0b01U, [&](std::size_t key, od::value& v, const Step* s) {
    return key == 0 ? reader.number_into(v, s, TILE, out.tile)
                    : reader.number_into(v, s, U32, out.address);
  });
}

bool read_index(Reader& reader, od::value& value, const Step* at, std::uint32_t& out) {
  return reader.number_into(value, at, U32, out);
}

bool read_transfer(Reader& reader, od::value& value, const Step* at, Transfer& out) {
  static constexpr std::array<std::string_view, 5> KEYS{"sender", "source_address", "words",
                                                        "receivers", "after"};
  // The mask 0b01101 requires sender, words and receivers; source_address and after may be left
  // out. Mask bits and case numbers are both positions in KEYS, so reordering that list means
  // changing all three together.
  return reader.object(
      value, at, KEYS, 0b01101U, [&](std::size_t key, od::value& v, const Step* s) {
        switch (key) {
          case 0:
            return reader.number_into(v, s, TILE, out.sender);
          case 1:
            return reader.number_into(v, s, U32, out.source_address);
          case 2:
            return reader.number_into(v, s, WORDS, out.words);
          case 3:
            return reader.list(v, s, "an array of receiver objects", out.receivers, read_receiver);
          default:
            return reader.list(v, s, "an array of transfer indices", out.after, read_index);
        }
      });
}

bool read_layout_entry(Reader& reader, od::value& value, const Step* at, LayoutEntry& out) {
  static constexpr std::array<std::string_view, 5> KEYS{"tile", "address", "words", "origin_tile",
                                                        "origin_address"};
  // All five keys are required, as an entry says both where a range lies and where its words came
  // from.
  return reader.object(value, at, KEYS, 0b11111U,
                       [&](std::size_t key, od::value& v, const Step* s) {
                         switch (key) {
                           case 0:
                             return reader.number_into(v, s, TILE, out.tile);
                           case 1:
                             return reader.number_into(v, s, U32, out.address);
                           case 2:
                             // U32 and not WORDS: a refused value is then told the full 32-bit
                             // range and not the limit of a single transfer.
                             return reader.number_into(v, s, U32, out.words);
                           case 3:
                             return reader.number_into(v, s, TILE, out.origin_tile);
                           default:
                             return reader.number_into(v, s, U32, out.origin_address);
                         }
                       });
}

// Descriptions that older program sets carry as their role.
struct LegacyRole {
  // The text an old document has under "role", and the short role it is turned into. Two
  // descriptions may share one role, so the table cannot be read backwards.
  std::string_view description, role;
};
constexpr std::array<LegacyRole, 3> LEGACY_ROLES{{
    {"exchange request", "xreq"},
    {"target issuing its own exchange request", "combined"},
    {"command reader", "combined"},
}};

bool read_words(Reader& reader, od::value& value, const Step* at, std::vector<Word>& out) {
  // The lambda adapts the member function Reader::word to the free-function form that list calls.
  return reader.list(
      value, at, "an array of words", out,
      [](Reader& r, od::value& item, const Step* s, Word& word) { return r.word(item, s, word); });
}

bool read_program(Reader& reader, od::value& value, const Step* at, TileProgram& out) {
  static constexpr std::array<std::string_view, 5> KEYS{"role", "description", "logical",
                                                        "physical", "instructions"};
  // Records that the key was there, which an empty description could not show.
  bool described = false;
  // Held apart until the object is read to its end, because the role can come before or after the
  // description.
  std::string role;
  const bool ok =
      reader.object(value, at, KEYS, 0b11000U, [&](std::size_t key, od::value& v, const Step* s) {
        switch (key) {
          case 0:
            return reader.string(v, s, role);
          case 1:
            described = true;
            return reader.string(v, s, out.description);
          case 2: {
            // The field is optional, so the number is read into a plain 16-bit value first and the
            // field is set only once that has worked.
            std::uint16_t logical = 0;
            if (!reader.number_into(v, s, TILE, logical)) return false;
            out.logical = logical;
            return true;
          }
          case 3:
            return reader.number_into(v, s, TILE, out.physical);
          default:
            return read_words(reader, v, s, out.words);
        }
      });
  if (!ok) return false;
  out.role = role;
  // A role that is one of the old descriptions, in a program without a description key, is split
  // in two: "command reader" becomes role "combined" with description "command reader". If the
  // document gave a description, its role is kept as written.
  for (const LegacyRole& legacy : LEGACY_ROLES) {
    if (!described && role == legacy.description) {
      out.role = legacy.role;
      out.description = role;
    }
  }
  return true;
}

bool read_stored(Reader& reader, od::value& value, const Step* at, StoredWords& out) {
  static constexpr std::array<std::string_view, 4> KEYS{"what", "physical", "address", "words"};
  // The mask 0b1010 requires physical and words; what and address may be missing.
  return reader.object(value, at, KEYS, 0b1010U, [&](std::size_t key, od::value& v, const Step* s) {
    switch (key) {
      case 0:
        return reader.string(v, s, out.what);
      case 1:
        return reader.number_into(v, s, TILE, out.physical);
      case 2:
        return reader.number_into(v, s, U32, out.address);
      default:
        return read_words(reader, v, s, out.words);
    }
  });
}

// Formats - Writing

// Where a writer's text goes: a string it appends to, or a stream it fills in pieces, so a large
// document is never held whole.
class Sink {
 public:
  // Text goes straight into the caller's string. With no stream set, flush does nothing, so there
  // is no copy and no last step.
  explicit Sink(std::string& text) : text_(text) {}
  // text_ is bound to the sink's own buffer, so writers use text() in the same way for both kinds
  // of target.
  explicit Sink(std::ostream& stream) : text_(buffer_), stream_(&stream) {
    // Twice a piece, which leaves room for the value that carries the buffer past the limit before
    // it is flushed.
    buffer_.reserve(2 * PIECE_BYTES);
  }
  // text_ may refer to this object's own buffer_, so a copied or moved sink would write into
  // another object's memory.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  Sink(Sink&&) = delete;
  Sink& operator=(Sink&&) = delete;
  // What is left below a full piece reaches the stream here. The stream, and the stage if one is
  // watched, must therefore outlive the sink, and a stream's text is not complete until the sink
  // is gone.
  ~Sink() { flush(); }

  std::string& text() { return text_; }
  // Hands a full piece to the stream; called between values, each one item of the progress
  // stage. False once the stage's cancel flag is raised: the writer stops, and from then on
  // nothing more reaches the stream.
  bool piece() {
    // Each call counts one item on the stage. After a stop the stage is not asked again, so the
    // answer stays false.
    if (stage_ != nullptr && !stopped_ && !stage_->advance()) stopped_ = true;
    if (stopped_) return false;
    // Sizes are tested between values, so a piece ends where a value ends and may be somewhat
    // larger than PIECE_BYTES.
    if (stream_ != nullptr && buffer_.size() >= PIECE_BYTES) flush();
    return true;
  }
  // Reports and polls through `stage` (nullptr: neither).
  void watch(ProgressStage* stage) { stage_ = stage; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  static constexpr std::size_t PIECE_BYTES = std::size_t{1} << 16;
  void flush() {
    // After a stop the buffer is dropped, so the destructor cannot push out the tail of a
    // cancelled document.
    if (stream_ == nullptr || buffer_.empty() || stopped_) return;
    // The stage is asked as well because it can have stopped since the last piece(), for example
    // in the caller's finish().
    if (stage_ != nullptr && stage_->stopped()) return;
    stream_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

  // Declared before text_, which the stream constructor binds to it: members are built in this
  // order.
  std::string buffer_;
  std::string& text_;
  std::ostream* stream_ = nullptr;
  ProgressStage* stage_ = nullptr;
  bool stopped_ = false;
};

template <class T>
void append_numbers(std::string& out, std::span<const T> numbers) {
  out += '[';
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out += ',';
    // The braces widen the number and would not compile if they could lose bits; the type also
    // picks the integer overload of append_json_number over the one for double.
    append_json_number(out, std::uint64_t{numbers[i]});
  }
  out += ']';
}

// The key comes ready made with its quotes and colon. The first key of an object passes `first` so
// that no comma precedes it, and can carry the opening brace as well.
void append_key(std::string& out, std::string_view key_with_colon, bool first = false) {
  if (!first) out += ',';
  out += key_with_colon;
}

// One transfer: every key written, `after` only when not empty.
void append_transfer(std::string& out, const Transfer& transfer) {
  out += "{\"sender\":";
  append_json_number(out, std::uint64_t{transfer.sender});
  out += ",\"source_address\":";
  append_json_number(out, std::uint64_t{transfer.source_address});
  out += ",\"words\":";
  append_json_number(out, std::uint64_t{transfer.words});
  out += ",\"receivers\":[";
  for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
    if (r != 0) out += ',';
    out += "{\"tile\":";
    append_json_number(out, std::uint64_t{transfer.receivers[r].tile});
    out += ",\"address\":";
    append_json_number(out, std::uint64_t{transfer.receivers[r].address});
    out += '}';
  }
  out += ']';
  // The reader treats a missing "after" as an empty list, so leaving it out loses nothing.
  if (!transfer.after.empty()) {
    out += ",\"after\":";
    append_numbers<std::uint32_t>(out, transfer.after);
  }
  out += '}';
}

void write_transfers(Sink& sink, std::span<const Transfer> transfers) {
  std::string& out = sink.text();
  out += "{\"transfers\":[";
  bool first = true;
  for (const Transfer& transfer : transfers) {
    if (!first) out += ',';
    first = false;
    append_transfer(out, transfer);
    // On a stop the array and the object stay open, so the text so far is not JSON and the caller
    // has to discard it or report the cancellation.
    if (!sink.piece()) return;
  }
  out += "]}";
}

// The members of a program set, without the closing brace, so a compiled exchange can add its own;
// a program without a role is written with `unnamed_role`.
void write_program_members(Sink& sink, const ProgramSet& set, std::string_view unnamed_role = {}) {
  std::string& out = sink.text();
  out += '{';
  // The comma follows the horizon without a test, since "programs" is written next in either case.
  if (set.horizon) {
    out += "\"horizon\":";
    append_json_number(out, std::uint64_t{*set.horizon});
    out += ',';
  }
  out += "\"programs\":[";
  for (std::size_t p = 0; p < set.programs.size(); ++p) {
    const TileProgram& program = set.programs[p];
    if (p != 0) out += ',';
    out += "{\"role\":";
    // The key is written even when both names are empty, so each program has a role in the text.
    append_json_string(out, program.role.empty() ? unnamed_role : std::string_view(program.role));
    if (!program.description.empty()) {
      out += ",\"description\":";
      append_json_string(out, program.description);
    }
    if (program.logical) {
      out += ",\"logical\":";
      append_json_number(out, std::uint64_t{*program.logical});
    }
    out += ",\"physical\":";
    append_json_number(out, std::uint64_t{program.physical});
    out += ",\"instructions\":";
    append_numbers<Word>(out, program.words);
    out += '}';
    if (!sink.piece()) return;
  }
  out += ']';
  // The set's stored words go under "packet_words", the name read_program_member expects. With
  // none, the key is left out, which reads back as an empty list.
  if (!set.stored.empty()) {
    out += ",\"packet_words\":[";
    for (std::size_t s = 0; s < set.stored.size(); ++s) {
      const StoredWords& stored = set.stored[s];
      if (s != 0) out += ',';
      out += "{\"what\":";
      append_json_string(out, stored.what);
      out += ",\"physical\":";
      append_json_number(out, std::uint64_t{stored.physical});
      out += ",\"address\":";
      append_json_number(out, std::uint64_t{stored.address});
      out += ",\"words\":";
      append_numbers<Word>(out, stored.words);
      out += '}';
      sink.piece();
    }
    out += ']';
  }
}

void write_finding(std::string& out, const Finding& finding) {
  out += "{\"severity\":";
  append_json_string(out, severity_name(finding.severity));
  out += ",\"kind\":";
  append_json_string(out, finding_kind_name(finding.kind));
  out += ",\"physical\":";
  append_json_number(out, std::uint64_t{finding.physical});
  // This and the three values below are optional; an absent one leaves its key out and is not
  // written as null.
  if (finding.logical) {
    out += ",\"logical\":";
    append_json_number(out, std::uint64_t{*finding.logical});
  }
  if (finding.word) {
    out += ",\"word\":";
    append_json_number(out, std::uint64_t{*finding.word});
  }
  if (finding.cycle) {
    out += ",\"cycle\":";
    append_json_number(out, std::uint64_t{*finding.cycle});
  }
  if (finding.transfer) {
    out += ",\"transfer\":";
    append_json_number(out, std::uint64_t{*finding.transfer});
  }
  out += ",\"message\":";
  append_json_string(out, finding.message);
  out += '}';
}

void write_findings(Sink& sink, std::span<const Finding> findings) {
  std::string& out = sink.text();
  out += '[';
  for (std::size_t f = 0; f < findings.size(); ++f) {
    if (f != 0) out += ',';
    write_finding(out, findings[f]);
    // One item for each finding, which is why compiled_items adds the number of warnings.
    if (!sink.piece()) return;
  }
  out += ']';
}

void append_figures(std::string& out, const ExchangeFigures& figures) {
  append_key(out, "{\"lower_bound\":", true);
  append_json_number(out, std::uint64_t{figures.lower_bound});
  append_key(out, "\"ratio\":");
  // The double overload writes a whole ratio as 1.0, so that it still looks like a real number.
  append_json_number(out, figures.ratio);
  append_key(out, "\"total_words\":");
  append_json_number(out, std::uint64_t{figures.total_words});
  append_key(out, "\"largest_program_words\":");
  append_json_number(out, std::uint64_t{figures.largest_program_words});
  append_key(out, "\"largest_program_tile\":");
  append_json_number(out, std::uint64_t{figures.largest_program_tile});
  append_key(out, "\"optimal\":");
  out += figures.optimal ? "true" : "false";
  append_key(out, "\"bottleneck_tile\":");
  append_json_number(out, std::uint64_t{figures.bottleneck_tile});
  append_key(out, "\"bottleneck_busy\":");
  append_json_number(out, figures.bottleneck_busy);
  append_key(out, "\"binding_chain\":");
  append_numbers<std::uint32_t>(out, figures.binding_chain);
  out += '}';
}

// A long array of numbers, handed to the stream in pieces.
template <class T>
void write_numbers(Sink& sink, std::span<const T> numbers) {
  std::string& out = sink.text();
  out += '[';
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) out += ',';
    append_json_number(out, std::uint64_t{numbers[i]});
    // A single number is too small an item to report, so the stage moves on after each block of
    // 4096, at i = 4095, 8191 and so on. A shorter last block is not counted.
    if (i % 4096 == 4095 && !sink.piece()) return;
  }
  out += ']';
}

// "relocations": what rebinding needs, transfer k being the k-th in the order the scheduler
// worked in. Each site is two numbers, the program's index and the word's; the tile of a site is
// its program's logical tile, so it is not written.
void write_relocations(Sink& sink, const CompiledExchange& compiled) {
  // The keys follow the order of the table that read_relocations uses, and that reader requires
  // all seven, so a key added here has to be added there.
  const Relocations& r = compiled.relocations;
  std::string& out = sink.text();
  out += ",\"relocations\":{\"scheduler\":\"";
  out += scheduler_name(r.scheduler);
  out += "\",\"order\":";
  write_numbers<std::uint32_t>(sink, r.order);
  out += ",\"words\":";
  write_numbers<std::uint32_t>(sink, r.words);
  out += ",\"first_site\":";
  write_numbers<std::uint32_t>(sink, r.first_site);
  // Flattened so that write_numbers can stream it: the sites (3, 10) and (4, 2) become 3, 10, 4,
  // 2. site_tiles undoes this, using the even positions as programs and the odd ones as words.
  std::vector<std::uint32_t> sites;
  sites.reserve(2 * r.sites.size());
  for (const AddressSite& site : r.sites) {
    sites.push_back(site.program);
    sites.push_back(site.word);
  }
  out += ",\"sites\":";
  write_numbers<std::uint32_t>(sink, sites);
  out += ",\"first_after\":";
  write_numbers<std::uint32_t>(sink, r.first_after);
  out += ",\"after\":";
  write_numbers<std::uint32_t>(sink, r.after);
  out += '}';
}

// `unnamed_role` for the programs without a role ("exchange" for a single compiled exchange; a
// staged document's stages keep theirs as they are).
void write_compiled(Sink& sink, const CompiledExchange& compiled, std::span<const Finding> warnings,
                    std::string_view unnamed_role = "exchange") {
  // Opens the object and leaves it open; the keys below join it, and the last line closes it.
  write_program_members(sink, compiled.programs, unnamed_role);
  std::string& out = sink.text();
  out += ",\"placements\":[";
  for (std::size_t p = 0; p < compiled.placements.size(); ++p) {
    const TransferPlacement& placement = compiled.placements[p];
    if (p != 0) out += ',';
    out += "{\"offset\":";
    append_json_number(out, std::uint64_t{placement.offset});
    out += ",\"send_start\":";
    append_json_number(out, std::uint64_t{placement.send_start});
    out += ",\"send_end\":";
    append_json_number(out, std::uint64_t{placement.send_end});
    out += ",\"receiver_ends\":";
    append_numbers<std::uint32_t>(out, placement.receiver_ends);
    out += '}';
    // Stopping here leaves the document unfinished, just as in the loop over the programs.
    if (!sink.piece()) return;
  }
  out += "],\"figures\":";
  append_figures(out, compiled.figures);
  write_relocations(sink, compiled);
  // With no warnings the key is absent, not an empty list.
  if (!warnings.empty()) {
    out += ",\"warnings\":";
    write_findings(sink, warnings);
  }
  out += '}';
}

void write_report(Sink& sink, const CheckReport& report) {
  std::string& out = sink.text();
  out += "{\"holds\":";
  out += report.holds() ? "true" : "false";
  out += ",\"errors\":";
  append_json_number(out, std::uint64_t{report.errors()});
  out += ",\"warnings\":";
  append_json_number(out, std::uint64_t{report.warnings()});
  out += ",\"findings\":";
  // Writes a whole array, brackets included, so the keys before and after it only need their
  // commas.
  write_findings(sink, report.findings);
  out += ",\"findings_left_out\":";
  append_json_number(out, std::uint64_t{report.findings_left_out()});
  out += '}';
}

// A compiled exchange's document: its program set's keys, then what compiling adds.
constexpr std::array<std::string_view, 7> COMPILED_KEYS{
    "horizon", "programs", "packet_words", "placements", "figures", "warnings", "relocations"};

bool read_program_member(Reader& reader, std::size_t key, od::value& v, const Step* s,
                         ProgramSet& out) {
  // Serves the first three keys of COMPILED_KEYS. The default case takes any other position for
  // "packet_words", so a caller has to handle positions from 3 up itself.
  switch (key) {
    case 0: {
      std::uint32_t horizon = 0;
      if (!reader.number_into(v, s, U32, horizon)) return false;
      out.horizon = horizon;
      return true;
    }
    case 1:
      return reader.list(v, s, "an array of program objects", out.programs, read_program);
    default:
      return reader.list(v, s, "an array of stored-word objects", out.stored, read_stored);
  }
}

bool read_placement(Reader& reader, od::value& value, const Step* at, TransferPlacement& out) {
  static constexpr std::array<std::string_view, 4> KEYS{"offset", "send_start", "send_end",
                                                        "receiver_ends"};
  // All four keys are required; receiver_ends may still be an empty array.
  return reader.object(value, at, KEYS, 0b1111U, [&](std::size_t key, od::value& v, const Step* s) {
    switch (key) {
      case 0:
        return reader.number_into(v, s, U32, out.offset);
      case 1:
        return reader.number_into(v, s, U32, out.send_start);
      case 2:
        return reader.number_into(v, s, U32, out.send_end);
      default:
        return reader.list(v, s, "an array of integers", out.receiver_ends, read_index);
    }
  });
}

bool read_figures(Reader& reader, od::value& value, const Step* at, ExchangeFigures& out) {
  static constexpr std::array<std::string_view, 9> KEYS{
      "lower_bound",          "ratio",   "total_words",     "largest_program_words",
      "largest_program_tile", "optimal", "bottleneck_tile", "bottleneck_busy",
      "binding_chain"};
  // The two word totals are 64-bit, so they need a rule of their own: U32 would refuse a total
  // above 4294967295.
  static constexpr NumberRule SIZE{std::numeric_limits<std::uint64_t>::max(), 0,
                                   std::numeric_limits<std::uint64_t>::max()};
  // Nine bits for nine keys: the figures are written as a whole by append_figures and have to come
  // back as a whole.
  return reader.object(
      value, at, KEYS, 0b111111111U, [&](std::size_t key, od::value& v, const Step* s) {
        switch (key) {
          case 0:
            return reader.number_into(v, s, U32, out.lower_bound);
          case 1:
            return reader.real(v, s, out.ratio);
          case 2:
            return reader.number_into(v, s, SIZE, out.total_words);
          case 3:
            return reader.number_into(v, s, SIZE, out.largest_program_words);
          case 4:
            return reader.number_into(v, s, TILE, out.largest_program_tile);
          case 5:
            return reader.boolean(v, s, out.optimal);
          case 6:
            return reader.number_into(v, s, TILE, out.bottleneck_tile);
          case 7:
            return reader.real(v, s, out.bottleneck_busy);
          default:
            return reader.list(v, s, "an array of integers", out.binding_chain, read_index);
        }
      });
}

// The relocation table; its sites are read as pairs of numbers (a program's index and a word's)
// into `sites`, whose tiles are known only once the programs are read (site_tiles).
bool read_relocations(Reader& reader, od::value& value, const Step* at, Relocations& out,
                      std::vector<std::uint32_t>& sites) {
  static constexpr std::array<std::string_view, 7> KEYS{
      "scheduler", "order", "words", "first_site", "sites", "first_after", "after"};
  // Reader::list appends, so whatever a new Relocations starts these two vectors with has to go
  // first, or it would stand in front of the numbers read.
  out.first_site.clear();
  out.first_after.clear();
  return reader.object(
      value, at, KEYS, 0b1111111U, [&](std::size_t key, od::value& v, const Step* s) {
        switch (key) {
          case 0: {
            std::string name;
            if (!reader.string(v, s, name)) return false;
            const std::optional<Scheduler> scheduler = parse_scheduler(name);
            // The names offered come from the enumeration's own table, so a scheduler added there
            // shows up in this message without a change here.
            if (!scheduler)
              return reader.fail(
                  s, "must be \"" + names_in(enum_names(Scheduler{}), "\" or \"") + "\"");
            out.scheduler = *scheduler;
            return true;
          }
          case 1:
            return reader.list(v, s, "an array of integers", out.order, read_index);
          case 2:
            return reader.list(v, s, "an array of integers", out.words, read_index);
          case 3:
            return reader.list(v, s, "an array of integers", out.first_site, read_index);
          case 4:
            // Kept as flat numbers for now, because "programs" may come later in the text;
            // site_tiles turns them into sites after the walk.
            return reader.list(v, s, "an array of integers", sites, read_index);
          case 5:
            return reader.list(v, s, "an array of integers", out.first_after, read_index);
          default:
            return reader.list(v, s, "an array of integers", out.after, read_index);
        }
      });
}

// Each site's program and word, and its tile: its program's logical tile.
bool site_tiles(Reader& reader, const ProgramSet& programs, std::span<const std::uint32_t> sites,
                Relocations& out) {
  // The walk is over by now, so the steps are made by hand, to give errors the same kind of path
  // as those raised while reading.
  const Step relocations{nullptr, "relocations", 0};
  const Step at{&relocations, "sites", 0};
  // An odd count would leave the last program without its word and make the loop below drop it.
  if (sites.size() % 2 != 0)
    return reader.fail(&at, "must hold pairs of a program and a word index");
  out.sites.resize(sites.size() / 2);
  out.tiles.resize(sites.size() / 2);
  for (std::size_t i = 0; i < out.sites.size(); ++i) {
    const std::uint32_t program = sites[2 * i];
    // An index past the last program and a program without a logical tile both end up as no tile,
    // so one message covers them.
    const std::optional<std::uint16_t> tile =
        program < programs.programs.size() ? programs.programs[program].logical : std::nullopt;
    if (!tile) {
      // The step points at the program's number in the flat list: for the third site, i = 2, that
      // is "relocations.sites[4]".
      const Step site{&at, {}, 2 * i};
      return reader.fail(&site, "must be the index of a program with a logical tile");
    }
    out.sites[i] = AddressSite{.program = program, .word = sites[2 * i + 1]};
    out.tiles[i] = *tile;
  }
  return true;
}

}  // namespace

// Accepts the text in pieces cut anywhere. String state, depth, offset and the match against the
// byte-order mark are members, so they carry over from one piece to the next.
bool DocumentScanner::scan(std::string_view piece) {
  // A refused text stays refused: later pieces are not looked at and the first error is kept.
  if (error_) return false;
  // Compares with what is left of the limit, which avoids a sum that could overflow. Accepted
  // pieces never take offset_ past the limit, so the subtraction cannot wrap.
  if (piece.size() > MAX_DOCUMENT_BYTES - offset_) {
    error_ = FormatError{{}, "the input is more than " + document_limit_text(), 0, false};
    return false;
  }
  const auto fail = [&](std::size_t at, std::string message) {
    // offset_ counts the bytes of earlier pieces, so the position reported is the one in the whole
    // input.
    error_ = FormatError{{}, std::move(message), offset_ + at, true};
    offset_ += at;
    return false;
  };
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    const std::size_t at = offset_ + i;
    // bom_ counts the leading bytes that matched the mark. It equals the position only while all
    // bytes so far have matched, so the mark is found even when its three bytes come in different
    // pieces.
    if (at < BYTE_ORDER_MARK.size() && bom_ == at) {
      // A byte-order mark is not JSON; named once all three of its bytes are seen.
      if (c == BYTE_ORDER_MARK[at]) {
        if (++bom_ == BYTE_ORDER_MARK.size()) {
          error_ = FormatError{{},
                               "not JSON: the input starts with a UTF-8 byte-order mark (the "
                               "bytes EF BB BF), which JSON text does not have",
                               0,
                               true};
          offset_ += i;
          return false;
        }
        continue;
      }
      // One or two bytes matched and this one does not. The error names the first byte of the
      // input, at offset 0, since that is the one JSON cannot start with.
      if (bom_ > 0) {
        // What began like a byte-order mark is not one: its first byte is no JSON.
        error_ = FormatError{{}, "not JSON: unexpected byte \"\\xef\"", 0, true};
        offset_ += i;
        return false;
      }
    }
    if (closed_ && c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail(i, "unexpected content after the document");
    // Inside a string brackets and commas are plain text, so only the escape, the closing quote
    // and control characters count here, and the depth is left alone.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return fail(i, "not JSON: a control character inside a string");
      }
      // Skips the line that sets any_, which the opening quote has already done.
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        // White space leaves any_ unset, so an input of blanks alone is reported as empty.
        continue;
      case '"':
        in_string_ = true;
        break;
      case '[':
      case '{':
        // Counts both kinds of bracket together. The limit keeps the recursion in any_value and in
        // the fold readers within bounds.
        if (++depth_ > MAX_NESTING) {
          too_deep_ = true;
          return fail(i, "nested deeper than " + std::to_string(MAX_NESTING) + " levels");
        }
        break;
      case ']':
      case '}':
        // A closing bracket with nothing open is let through without counting, so that the depth
        // cannot drop below zero. Which kind closes which is not compared here; the parser does
        // that.
        if (depth_ > 0) {
          --depth_;
          // Set just by the bracket that brings the depth back to zero. A scalar at the root never
          // sets it, so text after such a scalar is not caught at this point.
          closed_ = depth_ == 0;
        }
        break;
      default:
        if (!json_byte(c)) return fail(i, "not JSON: unexpected byte " + quoted({&c, 1}));
        break;
    }
    any_ = true;
  }
  // Moved on at the end, because the positions inside the loop are computed from the offset at
  // which the piece started.
  offset_ += piece.size();
  return true;
}

std::optional<FormatError> DocumentScanner::finish() const {
  // Copied and not moved out, so finish can be asked more than once.
  if (error_) return error_;
  if (!any_) {
    // The input ended after one or two bytes of what looked like a byte-order mark; the loop
    // skipped them without setting any_.
    if (bom_ > 0) return FormatError{{}, "not JSON: unexpected byte \"\\xef\"", 0, true};
    return FormatError{{}, "the input is empty", 0, false};
  }
  // The offset is the length of the input, which is where the missing end was expected.
  if (in_string_ || depth_ > 0)
    return FormatError{{}, "not JSON: the input ends inside the document", offset_, true};
  return std::nullopt;
}

std::string to_string(const FormatError& error) {
  std::string out;
  // The path is preferred to the offset when both are known, as with errors that read_bare_list
  // has named; with neither, the message stands alone.
  if (!error.where.empty()) {
    out = error.where + ": ";
  } else if (error.has_offset) {
    out = "at byte " + std::to_string(error.offset) + ": ";
  }
  return out + error.message;
}

FormatResult<std::vector<Transfer>> read_transfer_list(std::string_view json) {
  // A collective's document also carries its expected layout and what the collective was; a
  // reader of the transfers passes over them.
  static constexpr std::array<std::string_view, 3> KEYS{"transfers", "layout", "collective"};
  return read_root_list<Transfer>(json, KEYS, "an array of transfer objects", read_transfer);
}

FormatResult<std::vector<LayoutEntry>> read_layout(std::string_view json) {
  // The layout alone, or a collective's whole document with its transfers beside it.
  static constexpr std::array<std::string_view, 3> KEYS{"layout", "transfers", "collective"};
  return read_root_list<LayoutEntry>(json, KEYS, "an array of layout entries", read_layout_entry);
}

FormatResult<std::vector<Transfer>> read_transfer_array(std::string_view json,
                                                        std::string_view key) {
  // Differs from read_transfer_list in that the text is the array itself; `key` serves only to
  // name places in errors.
  return read_bare_list<Transfer>(json, key, "an array of transfer objects", read_transfer);
}

FormatResult<std::vector<LayoutEntry>> read_layout_array(std::string_view json,
                                                         std::string_view key) {
  return read_bare_list<LayoutEntry>(json, key, "an array of layout entries", read_layout_entry);
}

FormatResult<ProgramSet> read_program_set(std::string_view json) {
  return read_document<ProgramSet>(json, [](Reader& reader, od::document& document,
                                            ProgramSet& out) {
    return root_object(reader, document, [&](od::object& root) {
      // A compiled exchange's document is a program set with its placements, figures and
      // warnings; a reader of the program set passes over them.
      return reader.object_fields(
          root, nullptr, COMPILED_KEYS, 0b10U, [&](std::size_t key, od::value& v, const Step* s) {
            // Positions 0 to 2 are the program set's own keys. The mask 0b10 requires "programs"
            // alone, so a plain set and a compiled document both pass.
            return key < 3 ? read_program_member(reader, key, v, s, out) : reader.any_value(v, s);
          });
    });
  });
}

FormatResult<CompiledExchange> read_compiled_exchange(std::string_view json) {
  return read_document<CompiledExchange>(json, [](Reader& reader, od::document& document,
                                                  CompiledExchange& out) {
    // object_fields keeps its own record of the keys but does not return it. It is kept again here
    // so that missing keys can be explained below in terms of the whole document.
    std::uint32_t seen = 0;
    std::vector<std::uint32_t> sites;
    const bool read = root_object(reader, document, [&](od::object& root) {
      return reader.object_fields(
          root, nullptr, COMPILED_KEYS, 0b10U, [&](std::size_t key, od::value& v, const Step* s) {
            seen |= std::uint32_t{1} << key;
            switch (key) {
              case 3:
                return reader.list(v, s, "an array of placement objects", out.placements,
                                   read_placement);
              case 4:
                return read_figures(reader, v, s, out.figures);
              case 5:
                return reader.any_value(v, s);  // the warnings: the checker's, not kept
              case 6:
                return read_relocations(reader, v, s, out.relocations, sites);
              default:
                return read_program_member(reader, key, v, s, out.programs);
            }
          });
    });
    if (!read) return false;
    // Bits 3 and 4 are "placements" and "figures". They are not in the required mask because their
    // absence more likely means that another kind of document was given, and the message says so.
    if ((seen & 0b11000U) != 0b11000U) {
      return reader.fail(nullptr,
                         "a program set without \"placements\" and \"figures\" is not a compiled "
                         "exchange (what compile --json writes)");
    }
    // Bit 6 is "relocations", tested after the other two so that a plain program set gets the
    // message above and not this one.
    if ((seen & 0b1000000U) == 0) {
      return reader.fail(nullptr,
                         "the compiled exchange has no \"relocations\" (it was written before "
                         "compiled documents carried their relocation table); compile its list "
                         "again");
    }
    // Waits until the walk is done, since a site's tile comes from its program and the text may
    // give the two in either order.
    return site_tiles(reader, out.programs, sites, out.relocations);
  });
}

void write_transfer_list(std::string& out, std::span<const Transfer> transfers) {
  Sink sink(out);
  write_transfers(sink, transfers);
}

void write_transfer_list(std::ostream& out, std::span<const Transfer> transfers) {
  // The last piece goes out when the sink is destroyed on return, so there is no flush to call.
  Sink sink(out);
  write_transfers(sink, transfers);
}

void write_program_set(std::string& out, const ProgramSet& set) {
  Sink sink(out);
  write_program_members(sink, set);
  // Closes the object that write_program_members leaves open. A sink on a string has no buffer of
  // its own, so appending to out directly comes to the same.
  out += '}';
}

void write_program_set(std::ostream& out, const ProgramSet& set) {
  Sink sink(out);
  write_program_members(sink, set);
  // Goes through the sink and not to the stream: earlier text may still be in its buffer, and the
  // brace has to come after it.
  sink.text() += '}';
}

void write_compiled_exchange(std::string& out, const CompiledExchange& compiled,
                             std::span<const Finding> warnings) {
  Sink sink(out);
  write_compiled(sink, compiled, warnings);
}

void write_compiled_exchange(std::ostream& out, const CompiledExchange& compiled,
                             std::span<const Finding> warnings) {
  Sink sink(out);
  write_compiled(sink, compiled, warnings);
}

namespace {

// The values write_compiled counts on its stage: programs, placements, blocks of 4096 relocation
// numbers, warnings.
std::uint64_t compiled_items(const CompiledExchange& compiled, std::size_t warnings) {
  // Has to follow the piece() calls in write_compiled: a loop added there needs its items added
  // here, or the progress shown will not fit the work.
  const Relocations& r = compiled.relocations;
  const std::uint64_t numbers = r.order.size() + r.words.size() + r.first_site.size() +
                                2 * r.sites.size() + r.first_after.size() + r.after.size();
  // Dividing the sum can give more blocks than write_numbers reports list by list: two lists of
  // 3000 numbers make 6000 / 4096 = 1 here but no full block there.
  return compiled.programs.programs.size() + compiled.placements.size() + numbers / 4096 + warnings;
}

Result<void> cancelled_if(const ProgressStage& stage) {
  // Meant to be called once the sink is gone, when nothing more can be written.
  if (stage.stopped()) return std::unexpected(ExchangeError::cancelled());
  return {};
}

}  // namespace

Result<void> write_program_set(std::ostream& out, const ProgramSet& set,
                               const WriteOptions& options) {
  // One item for each program and each stored block, matching the piece() calls of
  // write_program_members.
  ProgressStage stage(options.progress, "writing", set.programs.size() + set.stored.size());
  {
    // The inner block ends the sink before the result is worked out, because its destructor still
    // writes the last piece.
    Sink sink(out);
    sink.watch(&stage);
    write_program_members(sink, set);
    sink.text() += '}';
    // finish comes while the sink still exists: if the stage stops in it, the sink's last flush
    // sees that and holds the tail back. After an earlier stop it is not called.
    if (!sink.stopped()) (void)stage.finish();
  }
  return cancelled_if(stage);
}

Result<void> write_compiled_exchange(std::string& out, const CompiledExchange& compiled,
                                     std::span<const Finding> warnings,
                                     const WriteOptions& options) {
  // The string may already hold text of the caller's, which has to survive a cancellation.
  const std::size_t before = out.size();
  ProgressStage stage(options.progress, "writing", compiled_items(compiled, warnings.size()));
  {
    Sink sink(out);
    sink.watch(&stage);
    write_compiled(sink, compiled, warnings);
    if (!sink.stopped()) (void)stage.finish();
  }
  // Cuts off the unfinished document, so a cancelled call leaves the string with the length and
  // contents it came with.
  if (stage.stopped()) out.resize(before);
  return cancelled_if(stage);
}

Result<void> write_compiled_exchange(std::ostream& out, const CompiledExchange& compiled,
                                     std::span<const Finding> warnings,
                                     const WriteOptions& options) {
  // Pieces already handed to a stream cannot be taken back as the string form does it. After a
  // cancellation the stream may hold the start of a document, and the returned error is the
  // caller's sign to drop it.
  ProgressStage stage(options.progress, "writing", compiled_items(compiled, warnings.size()));
  {
    Sink sink(out);
    sink.watch(&stage);
    write_compiled(sink, compiled, warnings);
    if (!sink.stopped()) (void)stage.finish();
  }
  return cancelled_if(stage);
}

void write_figures(std::string& out, const ExchangeFigures& figures) {
  append_figures(out, figures);
}

void write_check_report(std::string& out, const CheckReport& report) {
  // No stage is watched, so piece() never asks for a stop and the report is written whole.
  Sink sink(out);
  write_report(sink, report);
}

void write_check_report(std::ostream& out, const CheckReport& report) {
  Sink sink(out);
  write_report(sink, report);
}

// Formats - JSON text pieces

void append_json_string(std::string& out, std::string_view text) {
  detail::append_json_string(out, text);
}

void append_json_number(std::string& out, std::uint64_t value) {
  detail::append_decimal(out, value);
}

void append_json_integer(std::string& out, std::int64_t value) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // always has room and its error code need not be tested.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_json_number(std::string& out, double value) {
  // JSON has no way to write infinity or NaN, so null takes their place.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // Zero is written apart from the other values, and its sign is kept so that -0.0 reads back as
    // -0.0.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest digits that read back exactly, and the power of ten of the first of them.
  std::array<char, 40> text{};
  // Without a precision argument std::to_chars gives the fewest digits that read back to the same
  // double. The longest result, as in -1.7976931348623157e+308, has 24 characters, so 40 are
  // enough.
  const auto end =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific)
          .ptr;
  const std::string_view scientific(text.data(), static_cast<std::size_t>(end - text.data()));
  const std::size_t e = scientific.find('e');
  std::string digits;
  std::size_t start = 0;
  if (scientific[0] == '-') {
    out += '-';
    start = 1;
  }
  // Gathers the digits without the point: 1.25e+02 leaves "125" here and an exponent of 2 below.
  for (std::size_t i = start; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  int exponent = 0;
  const char* exponent_begin = scientific.data() + e + 1;
  // std::from_chars accepts a minus sign but not a plus sign, so the plus has to be stepped over.
  if (*exponent_begin == '+') ++exponent_begin;
  std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);
  // Plain decimals for a decimal point from four places before the first digit to fifteen after
  // it, as JSON writers commonly do; an exponent otherwise.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point sits after the first n digits
  // All digits stand before the point: 1.5e+03 has digits "15", k = 2 and n = 4, so two zeros fill
  // up to 1500 and ".0" marks it as a real number.
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    // The point falls among the digits: 1.25e+01 has digits "125" and n = 2, which gives 12.5.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    // The number is below 1: 2.5e-03 has digits "25" and n = -2, so two zeros follow the point and
    // give 0.0025. The smallest exponent written this way is -4, where n is -3.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Too large or too small for plain decimals: 1.5e+20 has n = 21, so one digit goes before the
    // point and the exponent n - 1 = 20 is written after it.
    out += digits[0];
    // A single digit gets no point, so the result is 1e+20 and not 1.e+20.
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    const int shown = n - 1;
    out += shown < 0 ? '-' : '+';
    const int magnitude = shown < 0 ? -shown : shown;
    // The exponent has at least two digits, as std::to_chars writes it: 1e-07.
    if (magnitude < 10) out += '0';
    append_json_number(out, static_cast<std::uint64_t>(magnitude));
  }
}

}  // namespace loomwire

// Formats - Writing collectives

namespace loomwire {
namespace {

void append_layout_entry(std::string& out, const LayoutEntry& entry) {
  out += "{\"tile\":";
  append_json_number(out, std::uint64_t{entry.tile});
  out += ",\"address\":";
  append_json_number(out, std::uint64_t{entry.address});
  out += ",\"words\":";
  append_json_number(out, std::uint64_t{entry.words});
  out += ",\"origin_tile\":";
  append_json_number(out, std::uint64_t{entry.origin_tile});
  out += ",\"origin_address\":";
  append_json_number(out, std::uint64_t{entry.origin_address});
  out += '}';
}

// Appends each item, comma-separated, passing `out` to `sink` and emptying it whenever it holds
// a whole piece. Each item is one of `stage` (when given); false, with `out` emptied, once its
// cancel flag is raised.
template <class T, class Append>
bool append_items(std::string& out, std::span<const T> items, Append append_item,
                  const DocumentSink* sink, ProgressStage* stage = nullptr) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Tied to the index and not to whether out is empty, because out may just have been handed
    // over and cleared.
    if (i != 0) out += ',';
    append_item(out, items[i]);
    if (stage != nullptr && !stage->advance()) {
      // Drops the text not yet handed over. Pieces passed on earlier stay with the receiver, which
      // has to learn of the cancellation from the caller's result.
      out.clear();
      return false;
    }
    // Tested after a whole item, so a piece never ends inside one and may be somewhat larger than
    // DOCUMENT_PIECE_BYTES. Without a sink everything stays in out.
    if (sink != nullptr && out.size() >= DOCUMENT_PIECE_BYTES) {
      (*sink)(out);
      out.clear();
    }
  }
  return true;
}

}  // namespace

void write_layout(std::string& out, std::span<const LayoutEntry> layout) {
  out += "{\"layout\":[";
  // With neither sink nor stage there is nothing to cancel, so the result can be ignored.
  append_items(out, layout, append_layout_entry, nullptr);
  out += "]}";
}

void write_collective(const Collective& collective, CollectiveKind kind, const DocumentSink& sink) {
  // Without a cancel flag nothing can fail.
  if (!write_collective(collective, kind, sink, WriteOptions{})) return;
}

Result<void> write_collective(const Collective& collective, CollectiveKind kind,
                              const DocumentSink& sink, const WriteOptions& options) {
  // One item for each transfer and each layout entry, which are the two lists that append_items
  // walks below.
  ProgressStage stage(options.progress, "writing",
                      collective.transfers.size() + collective.layout.size());
  std::string out;
  // A little more than a piece, so that the item that crosses the limit seldom makes the string
  // grow.
  out.reserve(DOCUMENT_PIECE_BYTES + 4096);
  out += "{\"transfers\":[";
  // The explicit spans let the compiler deduce the item type, which it could not do from a vector.
  if (!append_items(out, std::span<const Transfer>(collective.transfers), append_transfer, &sink,
                    &stage)) {
    return std::unexpected(ExchangeError::cancelled());
  }
  out += "],\"layout\":[";
  if (!append_items(out, std::span<const LayoutEntry>(collective.layout), append_layout_entry,
                    &sink, &stage)) {
    return std::unexpected(ExchangeError::cancelled());
  }
  out += "],\"collective\":{\"kind\":\"";
  out += collective_kind_name(kind);
  out += "\",\"algorithm\":\"";
  out += collective_algorithm_name(collective.algorithm);
  out += "\",\"lower_bound\":";
  append_json_number(out, std::uint64_t{collective.lower_bound});
  if (collective.horizon) {
    out += ",\"horizon\":";
    append_json_number(out, std::uint64_t{*collective.horizon});
  }
  out += "}}";
  // Asked before the last piece is handed over, so a receiver never gets the closing braces of a
  // document whose result is a cancellation.
  if (!stage.finish()) return std::unexpected(ExchangeError::cancelled());
  // What is left goes out whatever its size; even for an empty collective this one call delivers
  // the document.
  sink(out);
  return {};
}

void write_collective(std::string& out, const Collective& collective, CollectiveKind kind) {
  // The callback appends each piece at once, which matters because append_items clears its buffer
  // straight after the call.
  write_collective(collective, kind, [&out](std::string_view piece) { out += piece; });
}

Result<void> write_collective(std::string& out, const Collective& collective, CollectiveKind kind,
                              const WriteOptions& options) {
  // Remembered so that pieces already appended can be cut off again if the writing is cancelled
  // half way.
  const std::size_t before = out.size();
  auto written =
      write_collective(collective, kind, [&out](std::string_view piece) { out += piece; }, options);
  if (!written) out.resize(before);
  return written;
}

}  // namespace loomwire

// Formats - Staged plans

namespace loomwire {
namespace {

// Uses the top bit of the 32-bit index. read_fold_ref refuses written indices that reach it, so a
// number from the document can never be taken for a marked one.
constexpr std::uint32_t NESTED = 0x80000000U;  // marks a node read inside an entry, not a ref

bool read_combine(Reader& reader, od::value& value, const Step* at, CombineStep& out) {
  static constexpr std::array<std::string_view, 5> KEYS{"tile", "words", "left", "right", "result"};
  // All five keys are required. left, right and result are plain 32-bit numbers here, read without
  // comparing the ranges they start.
  return reader.object(value, at, KEYS, 0b11111U,
                       [&](std::size_t key, od::value& v, const Step* s) {
                         switch (key) {
                           case 0:
                             return reader.number_into(v, s, TILE, out.tile);
                           case 1:
                             return reader.number_into(v, s, U32, out.words);
                           case 2:
                             return reader.number_into(v, s, U32, out.left);
                           case 3:
                             return reader.number_into(v, s, U32, out.right);
                           default:
                             return reader.number_into(v, s, U32, out.result);
                         }
                       });
}

bool read_held(Reader& reader, od::value& value, const Step* at, HeldRange& out) {
  static constexpr std::array<std::string_view, 3> KEYS{"tile", "address", "words"};
  return reader.object(value, at, KEYS, 0b111U, [&](std::size_t key, od::value& v, const Step* s) {
    switch (key) {
      case 0:
        return reader.number_into(v, s, TILE, out.tile);
      case 1:
        return reader.number_into(v, s, U32, out.address);
      default:
        return reader.number_into(v, s, U32, out.words);
    }
  });
}

// One fold node. Its children are node indices or trees written out, read into `nested` and
// named by their index there | NESTED.
bool read_fold(Reader& reader, od::value& value, const Step* at, std::vector<FoldNode>* nested,
               FoldNode& out);

bool read_fold_ref(Reader& reader, od::value& value, const Step* at, std::vector<FoldNode>* nested,
                   std::uint32_t& out) {
  od::json_type type{};
  if (auto code = value.type().get(type)) return reader.fail_syntax(code);
  // With no list to collect written-out trees in, a number is the one form accepted, and
  // number_into refuses anything else with a message of its own.
  if (type == od::json_type::number || nested == nullptr) {
    if (!reader.number_into(value, at, U32, out)) return false;
    if (out >= NESTED) return reader.fail(at, "must be a node index below 2147483648");
    return true;
  }
  FoldNode node;
  // Children are stored while this call runs and the node itself after it, so a nested child has a
  // lower index than its parent.
  if (!read_fold(reader, value, at, nested, node)) return false;
  nested->push_back(node);
  // The index counts within the nested list for now; place_nested changes it once the number of
  // listed nodes is known.
  out = static_cast<std::uint32_t>(nested->size() - 1) | NESTED;
  return true;
}

bool read_fold(Reader& reader, od::value& value, const Step* at, std::vector<FoldNode>* nested,
               FoldNode& out) {
  od::json_type type{};
  if (auto code = value.type().get(type)) return reader.fail_syntax(code);
  if (type == od::json_type::array) {
    std::vector<std::uint32_t> children;
    if (!reader.array(value, at, "a pair [left, right]", [&](od::value& item, const Step* s) {
          // Refuses a third element as soon as it appears. The test after the loop is for pairs
          // that end too early.
          if (children.size() == 2) return reader.fail(at, "a pair must have two elements");
          std::uint32_t child = 0;
          if (!read_fold_ref(reader, item, s, nested, child)) return false;
          children.push_back(child);
          return true;
        })) {
      return false;
    }
    if (children.size() != 2) return reader.fail(at, "a pair must have two elements");
    // A pair fills in left and right; its tile and address stay zero and are not written by
    // append_fold.
    out = FoldNode{FoldKind::Pair, 0, 0, children[0], children[1]};
    return true;
  }
  static constexpr std::array<std::string_view, 4> KEYS{"origin_tile", "origin_address", "fold",
                                                        "shift"};
  // Record which of the two object forms the keys belong to. The forms share one key table, so no
  // key can be marked as required there.
  bool leaf = false, shifted = false;
  const bool ok =
      reader.object(value, at, KEYS, 0, [&](std::size_t key, od::value& v, const Step* s) {
        switch (key) {
          case 0:
            leaf = true;
            return reader.number_into(v, s, TILE, out.tile);
          case 1:
            leaf = true;
            return reader.number_into(v, s, U32, out.address);
          case 2:
            shifted = true;
            return read_fold_ref(reader, v, s, nested, out.left);
          default:
            shifted = true;
            // A shifted node keeps its shift in the address field, and append_fold writes it back
            // from there.
            return reader.number_into(v, s, U32, out.address);
        }
      });
  if (!ok) return false;
  // The flags are equal when the object was empty or mixed keys of both forms; either way there is
  // no telling which node is meant.
  if (leaf == shifted) {
    return reader.fail(at,
                       "must be a leaf {\"origin_tile\", \"origin_address\"}, a pair [left, "
                       "right] or a shifted reference {\"fold\", \"shift\"}");
  }
  out.kind = leaf ? FoldKind::Leaf : FoldKind::Shifted;
  return true;
}

// Gathers a staged document while it is walked. Both the plan and its compiled form are filled,
// and the trees written inside entries wait in `nested` until place_nested moves them.
struct StagedReading {
  StagedDocument document;
  std::vector<FoldNode> nested;
  // Kept over all stages of the document, to catch one that mixes compiled and uncompiled
  // exchanges.
  bool saw_transfers = false, saw_programs = false;
};

bool read_stage(Reader& reader, od::value& value, const Step* at, StagedReading& reading) {
  static constexpr std::array<std::string_view, 2> KEYS{"exchange", "combine"};
  bool any = false;
  // The stage is read into both forms at once, since a combine stage does not show whether the
  // document is a compiled one. read_staged_document drops the form that is not needed.
  Stage stage;
  CompiledStage compiled;
  const bool ok =
      reader.object(value, at, KEYS, 0, [&](std::size_t key, od::value& v, const Step* s) {
        // A stage holds one key, so a second is refused whichever it is. A missing one is caught
        // after the object, by the same flag.
        if (any) return reader.fail(at, "a stage is an exchange or a combine stage, not both");
        any = true;
        if (key == 1) {
          stage.kind = compiled.kind = StageKind::Combine;
          return reader.list(v, s, "an array of combine steps", stage.combines, read_combine);
        }
        stage.kind = compiled.kind = StageKind::Exchange;
        static constexpr std::array<std::string_view, 9> EXCHANGE_KEYS{
            "transfers", "horizon",  "programs", "packet_words", "placements",
            "figures",   "warnings", "layout",   "relocations"};
        ProgramSet& set = compiled.exchange.programs;
        bool transfers = false, programs = false;
        // No key is marked as required, because either "transfers" or "programs" has to be there
        // and a mask cannot express that choice.
        if (!reader.object(v, s, EXCHANGE_KEYS, 0,
                           [&](std::size_t k, od::value& x, const Step* xs) {
                             switch (k) {
                               case 0:
                                 transfers = true;
                                 return reader.list(x, xs, "an array of transfer objects",
                                                    stage.transfers, read_transfer);
                               case 1: {
                                 std::uint32_t horizon = 0;
                                 // Read into a local number first, as the horizon is optional and
                                 // should stay unset on failure.
                                 if (!reader.number_into(x, xs, U32, horizon)) return false;
                                 set.horizon = horizon;
                                 return true;
                               }
                               case 2:
                                 programs = true;
                                 return reader.list(x, xs, "an array of program objects",
                                                    set.programs, read_program);
                               case 3:
                                 return reader.list(x, xs, "an array of stored-word objects",
                                                    set.stored, read_stored);
                               default:
                                 return true;
                             }
                           })) {
          return false;
        }
        // Equal flags mean that both lists were there or neither was. An empty list counts as
        // present, since the flags record the key and not its contents.
        if (transfers == programs) {
          return reader.fail(s,
                             "an exchange stage holds \"transfers\" or a compiled program set "
                             "(\"programs\"), one of the two");
        }
        // Added to what earlier stages showed, so the clash below is found at the first stage that
        // differs from the ones before it.
        reading.saw_transfers = reading.saw_transfers || transfers;
        reading.saw_programs = reading.saw_programs || programs;
        if (reading.saw_transfers && reading.saw_programs) {
          return reader.fail(s, "the document mixes compiled and uncompiled exchange stages");
        }
        return true;
      });
  if (!ok) return false;
  if (!any) return reader.fail(at, "missing key \"exchange\" or \"combine\"");
  // Copied before the stage is moved away on the next line; for an exchange stage the list is
  // empty.
  compiled.combines = stage.combines;
  // Both lists grow together, so stage i of the plan and stage i of the programs are the same
  // stage of the document until one side is trimmed.
  reading.document.plan.stages.push_back(std::move(stage));
  reading.document.programs.stages.push_back(std::move(compiled));
  return true;
}

bool read_fold_entry(Reader& reader, od::value& value, const Step* at, StagedReading& reading,
                     FoldEntry& out) {
  static constexpr std::array<std::string_view, 4> KEYS{"tile", "address", "words", "fold"};
  return reader.object(value, at, KEYS, 0b1111U, [&](std::size_t key, od::value& v, const Step* s) {
    switch (key) {
      case 0:
        return reader.number_into(v, s, TILE, out.tile);
      case 1:
        return reader.number_into(v, s, U32, out.address);
      case 2:
        return reader.number_into(v, s, U32, out.words);
      default:
        // The entry's fold may be an index or a whole tree, and a tree goes into reading.nested
        // behind a marked index.
        return read_fold_ref(reader, v, s, &reading.nested, out.fold);
    }
  });
}

// Nodes read inside entries go after the listed ones; their marked indices follow them there.
void place_nested(StagedReading& reading) {
  FoldLayout& expected = reading.document.expected;
  // Taken before any node is appended, because the marked indices count from the end of the listed
  // nodes and the vector grows below.
  const auto listed = static_cast<std::uint32_t>(expected.folds.size());
  const auto resolve = [listed](std::uint32_t index) {
    // With five listed nodes, a marked index 2 becomes 5 + 2 = 7, while an unmarked index is
    // already final.
    return (index & NESTED) != 0 ? listed + (index & ~NESTED) : index;
  };
  const auto place = [&](FoldNode& node) {
    // A leaf has no children, a shifted node has one, in left, and a pair has two. Going by kind
    // leaves the unused fields alone.
    if (node.kind != FoldKind::Leaf) node.left = resolve(node.left);
    if (node.kind == FoldKind::Pair) node.right = resolve(node.right);
  };
  // Listed nodes need this as well, since their children may be trees written out in place.
  for (FoldNode& node : expected.folds) place(node);
  // Appended in their original order, which is what makes listed + index the right position.
  for (FoldNode node : reading.nested) {
    place(node);
    expected.folds.push_back(node);
  }
  // Comes last and runs once for each entry; after it no marked index is left in the layout.
  for (FoldEntry& entry : expected.entries) entry.fold = resolve(entry.fold);
}

void append_fold(std::string& out, const FoldNode& node) {
  // Writes children as plain indices, never as nested trees, so reading the text back needs no
  // marked indices.
  switch (node.kind) {
    case FoldKind::Leaf:
      out += "{\"origin_tile\":";
      append_json_number(out, std::uint64_t{node.tile});
      out += ",\"origin_address\":";
      append_json_number(out, std::uint64_t{node.address});
      out += '}';
      return;
    case FoldKind::Pair:
      out += '[';
      append_json_number(out, std::uint64_t{node.left});
      out += ',';
      append_json_number(out, std::uint64_t{node.right});
      out += ']';
      return;
    case FoldKind::Shifted:
      out += "{\"fold\":";
      append_json_number(out, std::uint64_t{node.left});
      out += ",\"shift\":";
      append_json_number(out, std::uint64_t{node.address});
      out += '}';
      return;
  }
}

void append_combine(std::string& out, const CombineStep& step) {
  out += "{\"tile\":";
  append_json_number(out, std::uint64_t{step.tile});
  out += ",\"words\":";
  append_json_number(out, std::uint64_t{step.words});
  out += ",\"left\":";
  append_json_number(out, std::uint64_t{step.left});
  out += ",\"right\":";
  append_json_number(out, std::uint64_t{step.right});
  out += ",\"result\":";
  append_json_number(out, std::uint64_t{step.result});
  out += '}';
}

void write_combines(Sink& sink, std::span<const CombineStep> steps) {
  std::string& out = sink.text();
  // Writes the stage's whole object, braces included, so the callers only have to put commas
  // between stages.
  out += "{\"combine\":[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i != 0) out += ',';
    append_combine(out, steps[i]);
    sink.piece();
  }
  out += "]}";
}

// ,"inputs":[...],"folds":[...],"expected":[...]
void write_expected(Sink& sink, const FoldLayout& expected) {
  // Continues an object that the caller has opened, hence the comma before the first key, and
  // leaves it for the caller to close.
  std::string& out = sink.text();
  out += ",\"inputs\":[";
  for (std::size_t i = 0; i < expected.inputs.size(); ++i) {
    const HeldRange& held = expected.inputs[i];
    if (i != 0) out += ',';
    out += "{\"tile\":";
    append_json_number(out, std::uint64_t{held.tile});
    out += ",\"address\":";
    append_json_number(out, std::uint64_t{held.address});
    out += ",\"words\":";
    append_json_number(out, std::uint64_t{held.words});
    out += '}';
    sink.piece();
  }
  out += "],\"folds\":[";
  for (std::size_t i = 0; i < expected.folds.size(); ++i) {
    if (i != 0) out += ',';
    append_fold(out, expected.folds[i]);
    sink.piece();
  }
  out += "],\"expected\":[";
  for (std::size_t i = 0; i < expected.entries.size(); ++i) {
    const FoldEntry& entry = expected.entries[i];
    if (i != 0) out += ',';
    out += "{\"tile\":";
    append_json_number(out, std::uint64_t{entry.tile});
    out += ",\"address\":";
    append_json_number(out, std::uint64_t{entry.address});
    out += ",\"words\":";
    append_json_number(out, std::uint64_t{entry.words});
    out += ",\"fold\":";
    // An index into the "folds" list written just above, so the order of that list must not change
    // between the two loops.
    append_json_number(out, std::uint64_t{entry.fold});
    out += '}';
    sink.piece();
  }
  out += ']';
}

void write_plan(Sink& sink, const StagedPlan& plan, const FoldLayout* expected) {
  // The object is left open at the end, so that the callers can add keys of their own before
  // closing it.
  sink.text() += "{\"stages\":[";
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    if (s != 0) sink.text() += ',';
    const Stage& stage = plan.stages[s];
    if (stage.kind == StageKind::Combine) {
      write_combines(sink, stage.combines);
      continue;
    }
    sink.text() += "{\"exchange\":";
    // Gives the stage the same {"transfers":[...]} object that a transfer list has as a document
    // of its own.
    write_transfers(sink, stage.transfers);
    sink.text() += '}';
  }
  sink.text() += ']';
  // The layout is optional here; with a null pointer the three keys for inputs, folds and expected
  // entries are all left out.
  if (expected != nullptr) write_expected(sink, *expected);
}

void append_staged_figures(std::string& out, const StagedFigures& figures) {
  out += "{\"stages\":";
  append_json_number(out, std::uint64_t{figures.stages});
  out += ",\"exchange_stages\":";
  append_json_number(out, std::uint64_t{figures.exchange_stages});
  out += ",\"horizons\":";
  append_json_number(out, figures.horizons);
  out += ",\"combine_words\":";
  append_json_number(out, figures.combine_words);
  out += ",\"cost\":";
  append_json_number(out, figures.cost);
  out += '}';
}

}  // namespace

bool is_staged_document(std::string_view json) {
  // The text search is a quick way out that avoids parsing a document without the word. A hit
  // proves little, as the word may be a nested key or a string, so the keys of the root are walked
  // next.
  if (json.find("\"stages\"") == std::string_view::npos || check_shape(json)) return false;
  const simdjson::padded_string input(json);
  od::parser parser;
  od::document document;
  // Any problem with the text gives false and not an error, so the caller learns the reason from
  // whichever reader it tries next.
  if (parser.iterate(input).get(document)) return false;
  od::object root;
  if (document.get_object().get(root)) return false;
  for (auto field : root) {
    od::field f;
    std::string_view key;
    if (std::move(field).get(f) || f.unescaped_key().get(key)) return false;
    // Returns at the first match without looking at the value or the rest, so true says which
    // reader to use and not that the document is valid.
    if (key == "stages") return true;
  }
  return false;
}

FormatResult<StagedDocument> read_staged_document(std::string_view json) {
  auto read = read_document<StagedReading>(json, [](Reader& reader, od::document& document,
                                                    StagedReading& out) {
    return root_object(reader, document, [&](od::object& root) {
      static constexpr std::array<std::string_view, 6> KEYS{"stages",   "inputs",  "folds",
                                                            "expected", "figures", "reduction"};
      FoldLayout& expected = out.document.expected;
      // Only "stages" is required; the layout keys may be missing, which leaves an empty
      // FoldLayout.
      return reader.object_fields(
          root, nullptr, KEYS, 0b1U, [&](std::size_t key, od::value& v, const Step* s) {
            switch (key) {
              case 0:
                return reader.array(v, s, "an array of stages",
                                    [&](od::value& item, const Step* i) {
                                      return read_stage(reader, item, i, out);
                                    });
              case 1:
                return reader.list(v, s, "an array of held ranges", expected.inputs, read_held);
              case 2:
                return reader.list(v, s, "an array of fold nodes", expected.folds,
                                   [&](Reader& r, od::value& item, const Step* i, FoldNode& node) {
                                     // Listed nodes share the list of nested trees with the
                                     // entries, so all marked indices count in one sequence.
                                     return read_fold(r, item, i, &out.nested, node);
                                   });
              case 3:
                return reader.list(v, s, "an array of expected entries", expected.entries,
                                   [&](Reader& r, od::value& item, const Step* i, FoldEntry& e) {
                                     return read_fold_entry(r, item, i, out, e);
                                   });
              default:
                return true;
            }
          });
    });
  });
  if (!read) return std::unexpected(read.error());
  // Waits for the end of the walk, because "expected" may come before "folds" and the final
  // positions depend on how many nodes are listed.
  place_nested(*read);
  StagedDocument document = std::move(read->document);
  // A document with combine stages alone has seen no programs, so it counts as uncompiled.
  document.compiled = read->saw_programs;
  if (document.compiled) {
    // In a compiled document the plan's exchange stages have no transfers to show, so they are
    // removed. The combine stages stay, which means that the plan's stage numbers no longer match
    // the document's.
    std::erase_if(document.plan.stages,
                  [](const Stage& stage) { return stage.kind == StageKind::Exchange; });
  } else {
    // The other way round: without programs the compiled side holds empty exchanges, so all of it
    // goes, combine stages included.
    document.programs.stages.clear();
  }
  return document;
}

void write_staged_plan(std::ostream& out, const StagedPlan& plan, const FoldLayout* expected) {
  Sink sink(out);
  write_plan(sink, plan, expected);
  sink.text() += '}';
}

namespace {

void write_compiled_staged_to(Sink& sink, const CompiledStagedPlan& compiled,
                              const FoldLayout* expected) {
  sink.text() += "{\"stages\":[";
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    if (s != 0) sink.text() += ',';
    const CompiledStage& stage = compiled.stages[s];
    if (stage.kind == StageKind::Combine) {
      write_combines(sink, stage.combines);
      continue;
    }
    sink.text() += "{\"exchange\":";
    // Passes no warnings and an empty name for programs without a role, so their role is written
    // as an empty string and not as "exchange".
    write_compiled(sink, stage.exchange, {}, {});
    sink.text() += '}';
  }
  sink.text() += ']';
  if (expected != nullptr) write_expected(sink, *expected);
  sink.text() += ",\"figures\":";
  append_staged_figures(sink.text(), compiled.figures);
  // Closes the object opened with "stages", after the figures of the plan as a whole.
  sink.text() += '}';
}

void write_reduction_to(Sink& sink, const Reduction& reduction, ReductionKind kind) {
  // Writes the staged plan with its expected layout and leaves the object open, so the document
  // can be read by read_staged_document, which knows the "reduction" key added here.
  write_plan(sink, reduction.plan, &reduction.expected);
  std::string& text = sink.text();
  text += ",\"reduction\":{\"kind\":";
  append_json_string(text, reduction_kind_name(kind));
  text += ",\"algorithm\":";
  append_json_string(text, reduction_algorithm_name(reduction.algorithm));
  // This condition and the next are independent: an AllReduce by ReduceScatterAllGather gets both
  // "first" and "gather".
  if (kind == ReductionKind::AllReduce && reduction.algorithm != ReductionAlgorithm::Direct) {
    text += ",\"first\":";
    append_json_string(text, reduction_algorithm_name(reduction.first));
  }
  if (reduction.algorithm == ReductionAlgorithm::ReduceScatterAllGather) {
    text += ",\"gather\":";
    append_json_string(text, collective_algorithm_name(reduction.gather));
  }
  text += ",\"lower_bound\":";
  append_json_number(text, reduction.lower_bound);
  text += ",\"scratch_bytes\":";
  append_json_number(text, std::uint64_t{reduction.scratch_bytes});
  text += ",\"figures\":";
  append_staged_figures(text, reduction.compiled.figures);
  // The first brace closes the "reduction" object and the second the document.
  text += "}}";
}

}  // namespace

void write_compiled_staged(std::ostream& out, const CompiledStagedPlan& compiled,
                           const FoldLayout* expected) {
  // The sink is destroyed on return, and that is when the last piece reaches the stream.
  Sink sink(out);
  write_compiled_staged_to(sink, compiled, expected);
}

void write_compiled_staged(std::string& out, const CompiledStagedPlan& compiled,
                           const FoldLayout* expected) {
  Sink sink(out);
  write_compiled_staged_to(sink, compiled, expected);
}

void write_staged_report(std::ostream& out, const StagedReport& report) {
  Sink sink(out);
  std::string& text = sink.text();
  text += "{\"holds\":";
  text += report.holds() ? "true" : "false";
  text += ",\"errors\":";
  append_json_number(text, std::uint64_t{report.errors()});
  text += ",\"warnings\":";
  append_json_number(text, std::uint64_t{report.warnings()});
  text += ",\"findings\":[";
  for (std::size_t i = 0; i < report.findings.size(); ++i) {
    const StagedFinding& f = report.findings[i];
    if (i != 0) text += ',';
    text += "{\"severity\":";
    append_json_string(text, severity_name(f.severity));
    text += ",\"kind\":";
    append_json_string(text, staged_finding_kind_name(f.kind));
    text += ",\"stage\":";
    append_json_number(text, std::uint64_t{f.stage});
    // The tile, step and entry are optional, and an absent one leaves its key out.
    if (f.tile) {
      text += ",\"tile\":";
      append_json_number(text, std::uint64_t{*f.tile});
    }
    if (f.step) {
      text += ",\"step\":";
      append_json_number(text, std::uint64_t{*f.step});
    }
    if (f.entry) {
      text += ",\"entry\":";
      append_json_number(text, std::uint64_t{*f.entry});
    }
    text += ",\"message\":";
    append_json_string(text, f.message);
    text += '}';
    sink.piece();
  }
  text += "]}";
}

void write_reduction(std::ostream& out, const Reduction& reduction, ReductionKind kind) {
  Sink sink(out);
  write_reduction_to(sink, reduction, kind);
}

void write_reduction(std::string& out, const Reduction& reduction, ReductionKind kind) {
  Sink sink(out);
  write_reduction_to(sink, reduction, kind);
}

}  // namespace loomwire

// Formats - Decoded words

namespace loomwire {
namespace {

// Each kind's operands, by the names of DecodedInstruction's fields, in the order written; one
// row per kind, in the enumeration's order.
struct KindOperands {
  // The default is the kind without operands. Only the first `count` places of `keys` are used and
  // the rest stay empty, so readers have to go by `count`.
  InstructionKind kind = InstructionKind::Data;
  std::array<std::string_view, 4> keys{};
  std::size_t count = 0;
};
constexpr std::array KIND_OPERANDS = {
    KindOperands{InstructionKind::PlainDelay, {"cycles"}, 1},
    KindOperands{InstructionKind::PicDelay, {"cycles", "flag", "receive_word"}, 3},
    KindOperands{InstructionKind::XpicDelay, {"cycles", "flag", "selector"}, 3},
    KindOperands{InstructionKind::Send, {"count", "direction", "base_word"}, 3},
    KindOperands{InstructionKind::SendContinuation, {"count", "direction", "base_word"}, 3},
    KindOperands{InstructionKind::Sync, {"immediate"}, 1},
    KindOperands{InstructionKind::BranchRegister, {"register_number"}, 1},
    KindOperands{InstructionKind::SetImmediate, {"register_number", "immediate"}, 2},
    KindOperands{InstructionKind::PutSpecial, {"special", "register_number"}, 2},
    KindOperands{InstructionKind::Call, {"register_number", "target_address"}, 2},
    KindOperands{InstructionKind::BranchIfZero, {"register_number", "target_address"}, 2},
    KindOperands{InstructionKind::Load32, {"destination", "base", "delta", "word_offset"}, 4},
    KindOperands{InstructionKind::Store32, {"source", "base", "delta", "word_offset"}, 4},
    KindOperands{InstructionKind::AddImmediate, {"destination", "source", "immediate"}, 3},
    KindOperands{InstructionKind::AndImmediate, {"destination", "source", "immediate"}, 3},
    KindOperands{InstructionKind::ShiftLeftImmediate, {"destination", "source", "immediate"}, 3},
    KindOperands{InstructionKind::Data, {}, 0},
};
// operand_keys uses the kind's value as an index into the table, so row i must describe kind i. A
// row inserted in the wrong place then fails to compile and does not give a kind another's
// operands.
constexpr bool kinds_in_order() {
  for (std::size_t i = 0; i < KIND_OPERANDS.size(); ++i) {
    if (static_cast<std::size_t>(KIND_OPERANDS[i].kind) != i) return false;
  }
  // Checks the other end as well: a table that stops before Data would pass the loop.
  return KIND_OPERANDS.back().kind == InstructionKind::Data;
}
static_assert(kinds_in_order(), "one row per instruction kind, in the enumeration's order");

// Every operand key names a described field of DecodedInstruction.
constexpr bool operand_keys_are_fields() {
  // Goes through all rows at compile time. A misspelt operand would otherwise vanish without
  // notice, since write_decoded writes nothing for a key that matches no field.
  for (const KindOperands& row : KIND_OPERANDS) {
    for (std::size_t i = 0; i < row.count; ++i) {
      bool found = false;
      for_each_field<DecodedInstruction>([&](const auto& info) {
        // A field marked Presence::Never does not count as a match, even if its key is the same.
        found = found || (info.key == row.keys[i] && info.presence != Presence::Never);
      });
      if (!found) return false;
    }
  }
  return true;
}
static_assert(operand_keys_are_fields(), "operands are named as the decoded value's fields");

}  // namespace

std::span<const std::string_view> operand_keys(InstructionKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enumeration gives an empty span and does not read past the table.
  if (index >= KIND_OPERANDS.size()) return {};
  // The span refers to the constant table, so it stays valid for as long as the program runs;
  // first() hides the unused places.
  return std::span<const std::string_view>(KIND_OPERANDS[index].keys)
      .first(KIND_OPERANDS[index].count);
}

std::optional<InstructionKind> instruction_kind_from_id(std::string_view id) noexcept {
  return parse_enum<InstructionKind>(id);
}

void write_decoded(std::string& out, const DecodedInstruction& instruction) {
  out += "{\"word\":";
  append_json_number(out, std::uint64_t{instruction.word});
  out += ",\"kind\":";
  append_json_string(out, kind_id(instruction.kind));
  out += ",\"mnemonic\":";
  append_json_string(out, mnemonic(instruction.kind));
  out += ",\"operands\":{";
  bool first = true;
  // The keys lead and the fields are searched for each, so operands come out in the table's order
  // whatever the order of the fields in DecodedInstruction.
  for (const std::string_view key : operand_keys(instruction.kind)) {
    for_each_field<DecodedInstruction>([&](const auto& info) {
      // Fields cannot be looked up by name, so all of them are visited and those with another key
      // are passed over. The table is small enough for this not to matter.
      if (info.key != key) return;
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      // The fields have different types, so each is widened to a signed 64-bit integer, which
      // keeps the sign of a negative one.
      append_json_integer(out, static_cast<std::int64_t>(info.of(instruction)));
    });
  }
  // The first brace closes the operands; for a kind without any they are written as an empty
  // object.
  out += "},\"advance\":";
  // Worked out from the instruction's word itself and not from the decoded operands.
  append_json_number(out, std::uint64_t{instruction_advance(instruction.word)});
  out += ",\"text\":";
  append_json_string(out, format(instruction));
  out += '}';
}

}  // namespace loomwire
