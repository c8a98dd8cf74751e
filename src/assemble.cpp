// Assembly: each line is split into tokens (runs of characters between white space, and the
// single characters `,`, `;`, `(` and `)`), read operand by operand into a DecodedInstruction with
// every field checked against its range, and encoded with the disassembler's own `encode`, so the
// assembler and the disassembler cannot disagree about a layout.
#include "loomwire/assemble.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "hex_text.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/error.hpp"
#include "loomwire/plan.hpp"
#include "text_layer.hpp"

namespace loomwire {
namespace {

using detail::hex_text;

// Assembly - Text helpers

template <class T>
using Parsed = std::expected<T, AssemblyError>;

// Tokens echoed in errors are cut to this many characters.
constexpr std::size_t ECHO_LIMIT = 32;
// A program listing's cycle column holds at most this many digits per number (64-bit cycles).
constexpr std::size_t CYCLE_DIGITS = 20;

// A token as an error quotes it, between single quotes.
std::string echo(std::string_view text) { return echo_text(text, ECHO_LIMIT, "\\'"); }

// A newline is left out because for_each_line has already split on it. Counting '\r' as white
// space lets text with CRLF line ends read the same as text with plain newlines.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
// These characters end a token without white space around them, so `$m1,$m2` gives the same three
// tokens as `$m1 , $m2`.
constexpr bool is_punctuation(char c) noexcept {
  return c == ',' || c == ';' || c == '(' || c == ')';
}
// Checks the digits but not the size of the number, so callers limit the length or parse the value
// themselves. Empty text is refused, which is what rejects `..5` or a bare `@` in a cycle column.
constexpr bool is_decimal(std::string_view text) noexcept {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// True for a bare `0x` too. parse_unsigned then finds nothing after the prefix and refuses it.
constexpr bool has_hex_prefix(std::string_view text) noexcept {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A decimal or 0x hex number of at most 32 bits, nothing else.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  // Without a prefix the base is ten even after leading zeros, so `010` is 10 and not an octal 8.
  int base = 10;
  if (has_hex_prefix(text)) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars would take a sign for no unsigned type, but a leading '+' or space never either.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  // Taking the address of the first character needs non-empty text, which the check above
  // guarantees.
  const char* first = &text.front();
  const char* end = first + text.size();
  const auto [stop, error] = std::from_chars(first, end, value, base);
  // Both conditions matter: the error code catches values beyond 32 bits such as 4294967296, and
  // the end position catches trailing characters, as in `12ab`, where from_chars stops happily
  // after the 12.
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// A number as parse_unsigned reads it, with an optional leading '-'; nothing outside int32.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  // One minus sign is removed here. A second one, as in `--5`, reaches parse_unsigned and is
  // refused there.
  if (negative) text.remove_prefix(1);
  const std::optional<std::uint32_t> magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  // Widening to 64 bits before the negation keeps every 32-bit magnitude exact. The caller still
  // has to apply the range of its own field, as AddImmediate does.
  const auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

constexpr std::size_t KIND_COUNT = enum_names(InstructionKind{}).size();

// The match is exact and case-sensitive. Besides finding the kind, line_word uses the result to
// tell a line that starts with an instruction from one that starts with a number.
std::optional<InstructionKind> kind_named(std::string_view text) {
  for (const EnumName<InstructionKind>& row : enum_names(InstructionKind{})) {
    if (mnemonic(row.value) == text) return row.value;
  }
  return std::nullopt;
}

// "unknown mnemonic", with the nearest mnemonic when it is nearer than retyping most of it.
std::string unknown_mnemonic(std::string_view text) {
  std::array<std::string_view, KIND_COUNT> mnemonics{};
  for (std::size_t k = 0; k < KIND_COUNT; ++k)
    mnemonics[k] = mnemonic(enum_names(InstructionKind{})[k].value);
  std::string message = "unknown mnemonic";
  // The token is cut to the echo limit before the comparison, so an enormous token costs no more
  // to compare than one of 32 characters.
  if (const auto nearest = nearest_name(text.substr(0, ECHO_LIMIT), mnemonics)) {
    message += "; did you mean '";
    message += *nearest;
    message += "'?";
  }
  return message;
}

// The position one past the closing quote of the string opening at `start`, or the end of
// `text` when the string is not closed. A backslash takes the byte after it into the string.
std::size_t quoted_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skipping the byte after a backslash keeps an escaped quote from closing the string: for
      // `"a\"b" x` opened at 0, the quote at 3 is passed over and the result is 6. A backslash at
      // the very end moves past the text, which ends the loop and reports the string as unclosed.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Whether the quoted-string token `text` (cut by quoted_end) ends with its closing quote.
bool is_closed_string(std::string_view text) {
  // quoted_end returns the end of the text both for an unclosed string and for one closed by the
  // last byte, so the token has to be scanned again. Looking at the last byte alone would not do:
  // `"a\"` ends with a quote, but an escaped one.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1 == text.size();
    }
  }
  return false;
}

// Where the comment of `line` starts: its first `#` outside a quoted string, or its end.
std::size_t comment_start(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#') return i;
    // The jump lands on the closing quote, and the loop's own increment then moves past it. With
    // an unclosed string it lands on the last byte, so a `#` inside that string does not start a
    // comment and the string reaches the reader whole.
    if (line[i] == '"') i = quoted_end(line, i) - 1;
  }
  return line.size();
}

// The labels a program set's headings give: (logical, physical) pairs, sorted.
using TileLabels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Assembly - Tokens

struct Token {
  // A view into the assembled text, not a copy, so a token is valid only as long as that text is.
  std::string_view text;  // empty at the end of the line
  // Counted from 1 in bytes.
  std::size_t column = 0;
};

// The tokens of one line, read front to back, and the errors that name them.
class LineReader {
 public:
  // The reader keeps a reference to the options and a plain pointer to the labels, so both must
  // outlive it, as must the text. The line number serves the errors alone.
  LineReader(std::string_view text, std::size_t line, const AssemblyOptions& options,
             const TileLabels* labels = nullptr)
      : text_(text), line_(line), options_(options), labels_(labels) {}

  // Finds the next token without moving the reader, so a caller can choose between forms and leave
  // the token for whoever reads it. A quote opens a string only where a token starts; inside a
  // word such as `ab"c` it is an ordinary character.
  [[nodiscard]] Token peek() const {
    std::size_t start = position_;
    while (start < text_.size() && is_space(text_[start])) ++start;
    // At the end the column is one past the last character, so an error about a missing operand
    // points to where it was expected.
    if (start == text_.size()) return {{}, text_.size() + 1};
    std::size_t end = start + 1;
    if (text_[start] == '"') {
      // A quoted string runs to its closing quote, or to the line's end when it has none.
      end = quoted_end(text_, start);
    } else if (!is_punctuation(text_[start])) {
      while (end < text_.size() && !is_space(text_[end]) && !is_punctuation(text_[end])) ++end;
    }
    return {text_.substr(start, end - start), start + 1};
  }
  Token next() {
    const Token token = peek();
    // The column counts from 1, so a three-character token at column 5 leaves the position at 7.
    // At the end of the line the position stays at the end, and further calls keep returning the
    // empty token; operand readers can therefore ask for a token without testing at_end first.
    position_ = std::min(text_.size(), token.column - 1 + token.text.size());
    if (token.text.empty()) position_ = text_.size();
    return token;
  }
  [[nodiscard]] bool at_end() const { return peek().text.empty(); }

  // Builds the error without moving the reader. The result converts to any Parsed type, so
  // functions with different value types can return it directly.
  [[nodiscard]] std::unexpected<AssemblyError> fail(const Token& token, std::string message) const {
    return std::unexpected(
        AssemblyError{line_, token.column, echo(token.text), std::move(message)});
  }
  [[nodiscard]] const AssemblyOptions& options() const { return options_; }
  // Null when the line is not read as part of a program set; selector then goes straight to the
  // options.
  [[nodiscard]] const TileLabels* labels() const { return labels_; }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t line_;
  const AssemblyOptions& options_;
  const TileLabels* labels_;
};

// Assembly - Operands

// The next token, which must be `word` (or `plural`, when given).
Parsed<Token> keyword(LineReader& in, std::string_view word, std::string_view plural = {}) {
  // The token is consumed even when it does not match, which is harmless because the error ends
  // the reading. Singular and plural are interchangeable whatever the count, so `1 cycles` reads
  // as well as `1 cycle`; the error names just the plural.
  const Token token = in.next();
  if (token.text == word || (!plural.empty() && token.text == plural)) return token;
  return in.fail(token, "expected '" + std::string(plural.empty() ? word : plural) + "'");
}

// A number in [low, high]; `what` names it in the error ("cycles", "a tile selector").
Parsed<std::uint32_t> number(LineReader& in, std::string_view what, std::uint32_t low,
                             std::uint32_t high, bool show_hex = false) {
  const Token token = in.next();
  // show_hex changes how the bounds are printed in errors, not what is accepted: decimal and hex
  // both read in either case.
  const auto bound = [show_hex](std::uint32_t v) {
    return show_hex ? hex_text(v) : std::to_string(v);
  };
  const std::optional<std::uint32_t> value = parse_unsigned(token.text);
  if (value && *value >= low && *value <= high) return *value;
  const std::string range = bound(low) + " to " + bound(high);
  // Text that is no number and a number outside the bounds get different messages. A value too
  // large for 32 bits falls under the first, since parse_unsigned returns nothing for it.
  if (!value) return in.fail(token, "expected " + std::string(what) + ", a number from " + range);
  return in.fail(token, std::string(what) + " out of range; expected " + range);
}

// A byte address that is a multiple of 4 and whose word address fits `field`: the word address.
Parsed<std::uint32_t> word_address(LineReader& in, std::string_view what, Field field) {
  const Token token = in.next();
  // The field counts words, so its largest value times four is the last byte address that can be
  // written.
  const std::uint32_t last = field.max() << 2;
  const std::optional<std::uint32_t> value = parse_unsigned(token.text);
  if (!value) {
    return in.fail(
        token, "expected " + std::string(what) + ", a byte address from 0x0 to " + hex_text(last));
  }
  if (*value % 4 != 0) return in.fail(token, std::string(what) + " is not a multiple of 4");
  if (*value > last)
    return in.fail(token, std::string(what) + " out of range; expected 0x0 to " + hex_text(last));
  // The multiple-of-4 check above means the shift drops no set bits: byte address 0x4c becomes
  // word 0x13.
  return *value >> 2;
}

// A register $m0..$m15.
Parsed<std::uint8_t> register_operand(LineReader& in) {
  const Token token = in.next();
  std::string_view text = token.text;
  // The prefix is tested first so that substr(2) stays within the text. The length limit allows at
  // most two digits, which accepts `$m07` as 7 but refuses `$m007`; is_decimal also keeps a hex
  // number out.
  if (text.starts_with("$m") && is_decimal(text.substr(2)) && text.size() <= 4) {
    const std::optional<std::uint32_t> value = parse_unsigned(text.substr(2));
    if (value && REGISTER.fits(*value)) return static_cast<std::uint8_t>(*value);
  }
  return in.fail(token, "expected a register $m0 to $m15");
}

// A special register $0x0..$0xff.
Parsed<std::uint8_t> special_operand(LineReader& in) {
  const Token token = in.next();
  if (token.text.starts_with("$")) {
    // The number may be decimal or hex, so `$16` and `$0x10` name the same register. An ordinary
    // register such as `$m3` fails here because `m3` is not a number.
    const std::optional<std::uint32_t> value = parse_unsigned(token.text.substr(1));
    if (value && SPECIAL_REGISTER.fits(*value)) return static_cast<std::uint8_t>(*value);
  }
  return in.fail(token, "expected a special register $0x0 to $0xff");
}

Parsed<Token> comma(LineReader& in) { return keyword(in, ","); }

// `flag` or nothing.
std::uint32_t optional_flag(LineReader& in) {
  // Anything other than `flag` is left unread. The caller's later check for `;` or the end of the
  // line then reports it.
  if (in.peek().text != "flag") return 0;
  in.next();
  return 1;
}

// The selector of an XPIC delay in any form the disassembler prints: `sel tile P`, `sel tile L
// (physical P)`, `sel physical tile P` or `sel data`.
Parsed<std::uint32_t> selector(LineReader& in) {
  const std::uint32_t largest = XPIC_SELECTOR.max();
  if (auto t = keyword(in, "sel"); !t) return std::unexpected(t.error());
  const Token form = in.next();
  if (form.text == "data") return DATA_STAGE_SELECTOR;
  if (form.text == "physical") {
    if (auto t = keyword(in, "tile"); !t) return std::unexpected(t.error());
    return number(in, "a tile selector", 0, largest);
  }
  if (form.text != "tile") return in.fail(form, "expected 'tile', 'physical tile' or 'data'");
  // The range of this number cannot be checked yet. Followed by `(` it is a logical label, which
  // the word does not hold and the selector's limit does not bind; otherwise it is the selector
  // itself.
  const Token label = in.next();
  const std::optional<std::uint32_t> logical = parse_unsigned(label.text);
  if (!logical) return in.fail(label, "expected a tile selector, a number from 0 to 8191");
  if (in.peek().text != "(") {
    // `sel tile P`: the selector as the word holds it.
    if (*logical > largest)
      return in.fail(label, "a tile selector out of range; expected 0 to 8191");
    return *logical;
  }
  in.next();
  if (auto t = keyword(in, "physical"); !t) return std::unexpected(t.error());
  const Parsed<std::uint32_t> physical = number(in, "a tile selector", 0, largest);
  if (!physical) return physical;
  if (auto t = keyword(in, ")"); !t) return std::unexpected(t.error());
  // The result is the physical number in either case: `sel tile 3 (physical 7)` gives 7. The
  // logical number serves as a cross-check, first against the set's headings and, for a label they
  // do not give, against the options.
  if (const TileLabels* labels = in.labels(); labels != nullptr) {
    // A program set's own headings decide the labels they give.
    const auto first = std::lower_bound(labels->begin(), labels->end(),
                                        std::pair<std::uint32_t, std::uint32_t>{*logical, 0});
    // Searching with a physical number of 0 finds the first pair of this logical tile, since the
    // pairs are sorted. Several headings may give one logical tile different physical tiles, and a
    // match with any of them is accepted; the error quotes the lowest.
    if (first != labels->end() && first->first == *logical) {
      for (auto it = first; it != labels->end() && it->first == *logical; ++it) {
        if (it->second == *physical) return *physical;
      }
      return in.fail(label, "tile " + std::to_string(*logical) + " is physical tile " +
                                std::to_string(first->second) + " in this set, not " +
                                std::to_string(*physical));
    }
  }
  // Without this callback, a label that no heading gives is accepted as written.
  if (in.options().physical_of) {
    const std::optional<std::uint32_t> named = in.options().physical_of(*logical);
    if (!named) return in.fail(label, "no tile has logical number " + std::to_string(*logical));
    if (*named != *physical) {
      return in.fail(label, "tile " + std::to_string(*logical) + " is physical tile " +
                                std::to_string(*named) + ", not " + std::to_string(*physical));
    }
  }
  return *physical;
}

// Assembly - Instructions

#define LOOMWIRE_READ(lhs, expr)                                          \
  do {                                                                    \
    auto read_value = (expr);                                             \
    if (!read_value) return std::unexpected(read_value.error());          \
    (lhs) = static_cast<std::remove_cvref_t<decltype(lhs)>>(*read_value); \
  } while (false)
// Like LOOMWIRE_READ but for a token whose value is not needed. Both return from the enclosing
// function on an error, so they work only where the result is a Parsed type. The expression is
// stored first so that it reads its tokens once.
#define LOOMWIRE_EXPECT(expr)                                    \
  do {                                                           \
    auto read_value = (expr);                                    \
    if (!read_value) return std::unexpected(read_value.error()); \
  } while (false)

// The operands of `kind`, after its mnemonic.
Parsed<DecodedInstruction> operands(LineReader& in, InstructionKind kind) {
  // Fields the kind does not use keep their defaults. The macros cast each value to its field's
  // type, so the bounds passed to `number` are what keep that cast from losing bits.
  DecodedInstruction d{.kind = kind};
  using K = InstructionKind;
  switch (kind) {
    case K::PlainDelay:
      // Counts are written as they are, from 1 up to one more than the field's maximum: a field
      // with a maximum of 7 would take 1 to 8. Zero is refused, and the same rule holds for the
      // other delays and for the first send.
      LOOMWIRE_READ(d.cycles, number(in, "cycles", 1, DELAY_CYCLES.max() + 1));
      LOOMWIRE_EXPECT(keyword(in, "cycle", "cycles"));
      break;
    case K::PicDelay:
      LOOMWIRE_READ(d.cycles, number(in, "cycles", 1, PIC_ADVANCE.max() + 1));
      LOOMWIRE_EXPECT(keyword(in, "cycle", "cycles"));
      LOOMWIRE_EXPECT(keyword(in, "to"));
      LOOMWIRE_READ(d.receive_word, word_address(in, "the receive address", PIC_ADDRESS));
      d.flag = optional_flag(in);
      break;
    case K::XpicDelay:
      LOOMWIRE_READ(d.cycles, number(in, "cycles", 1, XPIC_ADVANCE.max() + 1));
      LOOMWIRE_EXPECT(keyword(in, "cycle", "cycles"));
      LOOMWIRE_READ(d.selector, selector(in));
      d.flag = optional_flag(in);
      break;
    case K::Send:
    case K::SendContinuation: {
      const bool first = kind == K::Send;
      // A continuation has its own limit of 4096 words and, below, its own address field, so the
      // two kinds share the syntax but not the ranges.
      LOOMWIRE_READ(d.count, number(in, "a word count", 1, first ? SEND_COUNT.max() + 1 : 4096));
      LOOMWIRE_EXPECT(keyword(in, "word", "words"));
      LOOMWIRE_EXPECT(keyword(in, "dir"));
      LOOMWIRE_READ(d.direction, number(in, "a direction", 0, SEND_DIRECTION.max()));
      // A continuation prints no source address when it is 0.
      if (first || in.peek().text == "from") {
        // A plain send always needs its address. A continuation gets here only when `from` is
        // present; otherwise base_word keeps its default.
        LOOMWIRE_EXPECT(keyword(in, "from"));
        LOOMWIRE_READ(d.base_word, word_address(in, "the send address",
                                                first ? SEND_BASE_WORD : SEND_OFF_BASE_WORD));
      }
      break;
    }
    case K::Sync:
      LOOMWIRE_READ(d.immediate, number(in, "a sync number", 0, SYNC_IMMEDIATE.max()));
      break;
    case K::BranchRegister:
      LOOMWIRE_READ(d.register_number, register_operand(in));
      break;
    case K::SetImmediate:
      LOOMWIRE_READ(d.register_number, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.immediate, number(in, "an immediate", 0, SETZI_IMMEDIATE.max(), true));
      break;
    case K::PutSpecial:
      LOOMWIRE_READ(d.special, special_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.register_number, register_operand(in));
      break;
    case K::Call:
    case K::BranchIfZero: {
      LOOMWIRE_READ(d.register_number, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      // word_address returns a word number while target_address counts bytes, so the value is read
      // into a local and shifted back: 0x4c is read as 0x13 and stored as 0x4c.
      std::uint32_t target_word = 0;
      LOOMWIRE_READ(target_word, word_address(in, "the code address", CODE_WORD_ADDRESS));
      d.target_address = target_word << 2;
      break;
    }
    case K::Load32:
    case K::Store32:
      // The conditional yields the field itself, not a copy, so the macro assigns to the one it
      // picks. Loads and stores differ in this first register alone.
      LOOMWIRE_READ(kind == K::Load32 ? d.destination : d.source, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.base, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.delta, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.word_offset, number(in, "a word offset", 0, SHORT_IMMEDIATE.max()));
      break;
    case K::AddImmediate: {
      LOOMWIRE_READ(d.destination, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.source, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      const Token token = in.next();
      // `number` takes no minus sign, so this operand is read and checked by hand. Hex is a
      // magnitude, not a bit pattern: `-0x10` is -16, while `0xffff` is 65535 and out of range
      // rather than -1.
      const std::optional<std::int64_t> value = parse_signed(token.text);
      if (!value) return in.fail(token, "expected an immediate, a number from -32768 to 32767");
      if (*value < -32768 || *value > 32767)
        return in.fail(token, "an immediate out of range; expected -32768 to 32767");
      d.immediate = static_cast<std::int32_t>(*value);
      break;
    }
    case K::AndImmediate:
    case K::ShiftLeftImmediate:
      LOOMWIRE_READ(d.destination, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.source, register_operand(in));
      LOOMWIRE_EXPECT(comma(in));
      LOOMWIRE_READ(d.immediate, number(in, "an immediate", 0, SHORT_IMMEDIATE.max(), true));
      break;
    case K::Data:
      // A data word takes all 32 bits, so it can express any value, and it is the one kind given
      // no room for stray bits below.
      LOOMWIRE_READ(d.word, number(in, "a word", 0, 0xFFFFFFFF, true));
      break;
  }
  return d;
}

// The word of the instruction text at the reader, from its mnemonic to the end of the line.
Parsed<Word> instruction(LineReader& in) {
  const Token head = in.next();
  const std::optional<InstructionKind> kind = kind_named(head.text);
  if (!kind) return in.fail(head, unknown_mnemonic(head.text));
  Parsed<DecodedInstruction> d = operands(in, *kind);
  if (!d) return std::unexpected(d.error());

  if (in.peek().text == ";") {
    in.next();
    if (auto t = keyword(in, "stray"); !t) return std::unexpected(t.error());
    if (auto t = keyword(in, "bits"); !t) return std::unexpected(t.error());
    // Peeked before `number` consumes it, so that the mask check below can still name this token
    // and its column.
    const Token token = in.peek();
    const Parsed<std::uint32_t> stray = number(in, "stray bits", 0, 0xFFFFFFFF, true);
    if (!stray) return std::unexpected(stray.error());
    // The bits the kind leaves beside its fields and opcode: all that `encode` keeps of them.
    DecodedInstruction every = *d;
    // Encoding with every stray bit set and decoding again yields the mask of bits this kind
    // leaves free, so no separate table has to be kept in step with the layouts. With a mask of
    // 0x00f00000, stray bits 0x00100000 pass and 0x01000000 are refused.
    every.stray_bits = 0xFFFFFFFF;
    const Word loose = *kind == InstructionKind::Data ? 0 : decode(encode(every)).stray_bits;
    // Data has a mask of 0, so `stray bits 0` is still accepted there and anything else is an
    // error.
    if ((*stray & ~loose) != 0) {
      return in.fail(
          token, loose == 0
                     ? "'" + std::string(head.text) + "' leaves no bit beside its fields to stray"
                     : "stray bits outside " + hex_text(loose, 8) + ", the bits '" +
                           std::string(head.text) + "' leaves beside its fields");
    }
    d->stray_bits = *stray;
  }
  // Catches operands beyond those the kind takes; without this check they would be dropped
  // silently.
  const Token rest = in.peek();
  if (!rest.text.empty()) return in.fail(rest, "expected the end of the line");
  return encode(*d);
}

// A program listing's cycle column: `@cycle` or `start..end`, decimal.
bool is_cycle_column(std::string_view text) {
  // Checks the shape alone: `@40` and `12..20` pass, and the numbers are not compared with each
  // other or with other lines. Twenty digits are enough for the largest 64-bit value,
  // 18446744073709551615.
  if (text.starts_with("@")) {
    text.remove_prefix(1);
    return is_decimal(text) && text.size() <= CYCLE_DIGITS;
  }
  // The split is at the first pair of dots, so `1...3` leaves `.3` as the end and is refused.
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return false;
  const std::string_view start = text.substr(0, dots);
  const std::string_view end = text.substr(dots + 2);
  return is_decimal(start) && is_decimal(end) && start.size() <= CYCLE_DIGITS &&
         end.size() <= CYCLE_DIGITS;
}

// The word of one line that holds one, with its hex column when the text overrode it.
Parsed<AssembledWord> line_word(LineReader& in, std::size_t line) {
  // Accepts an instruction, a bare number, a hex word followed by its instruction, or a listing
  // line with index, cycles, hex word and optionally an instruction. The first token decides among
  // them, and a number followed by more text is told apart by its 0x prefix.
  const Token first = in.peek();
  if (kind_named(first.text)) {
    const Parsed<Word> word = instruction(in);
    if (!word) return std::unexpected(word.error());
    return AssembledWord{line, *word, std::nullopt};
  }
  const std::optional<std::uint32_t> number_first = parse_unsigned(first.text);
  if (!number_first) return in.fail(first, unknown_mnemonic(first.text));
  in.next();
  // Alone on its line a number is the word itself, in decimal as well as hex. The same decimal
  // followed by anything is taken as a listing index.
  if (in.at_end()) return AssembledWord{line, *number_first, std::nullopt};

  // A decoded word starts with its hex word; a listing line with its decimal index.
  Word listed = *number_first;
  // In `3 @40 0x19c04000` the 3 is the index and `@40` the cycle; both are checked for form and
  // then dropped, and the hex column becomes the listed word.
  if (!has_hex_prefix(first.text)) {
    const Token cycles = in.next();
    if (!is_cycle_column(cycles.text)) {
      return in.fail(cycles, "expected the cycles a listed word occupies, start..end or @cycle");
    }
    const Token hex_column = in.next();
    const std::optional<std::uint32_t> word = parse_unsigned(hex_column.text);
    if (!has_hex_prefix(hex_column.text) || !word) {
      return in.fail(hex_column, "expected the listed word, a 32-bit number in 0x hex");
    }
    listed = *word;
  }
  if (in.at_end()) return AssembledWord{line, listed, std::nullopt};
  // A second number would otherwise be reported as an unknown mnemonic, which hides the real
  // mistake of putting two words on a line.
  if (const Token after = in.peek(); parse_unsigned(after.text))
    return in.fail(after, "expected the word's instruction; one word per line");
  const Parsed<Word> word = instruction(in);
  if (!word) return std::unexpected(word.error());
  // When both are present the instruction text decides the word. The hex column is passed along
  // whether or not the two agree, so the caller can compare them.
  return AssembledWord{line, *word, listed};
}

// Assembly - Program sets

constexpr std::uint32_t LARGEST_TILE = 0xFFFF;

// Each line of `text` with its 1-based number, its comment (from `comment_at(line)` on)
// dropped; `visit` returns false to stop.
template <class Visit>
void for_each_line(std::string_view text, Visit visit,
                   std::size_t (*comment_at)(std::string_view) = comment_start) {
  std::size_t line = 0;
  // Blank lines are counted, so the numbers match those of an editor, but a final newline does not
  // add an empty line after it.
  while (!text.empty()) {
    ++line;
    const std::size_t newline = text.find('\n');
    const std::string_view content = text.substr(0, newline);
    // The last line may lack a newline, in which case everything left is removed and the loop
    // ends.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // The cut position may be npos, which substr takes as the whole line. Because lines are split
    // before strings are looked at, a quoted string cannot run over a line end; a newline inside
    // one is written `\n`.
    if (!visit(line, content.substr(0, comment_at(content)))) return;
  }
}

// Used in two ways: as the heading found on a line, and in assemble_program_set as the block that
// word lines go to, where None means that no block has been opened yet.
enum class Heading : std::uint8_t { None, Set, Title, Horizon, Program, Stored };

// The heading a line's first token names; None for an instruction or a word.
Heading heading_named(std::string_view text) {
  if (text == ".set") return Heading::Set;
  if (text == ".title") return Heading::Title;
  if (text == ".horizon") return Heading::Horizon;
  if (text == ".program") return Heading::Program;
  if (text == ".stored") return Heading::Stored;
  return Heading::None;
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The text of a quoted string token, its escapes read; `what` names it in the errors.
Parsed<std::string> string_operand(LineReader& in, std::string_view what) {
  const Token token = in.next();
  const std::string_view text = token.text;
  if (!text.starts_with('"'))
    return in.fail(token, "expected " + std::string(what) + ", a quoted string");
  // This has to come before the body is cut out and unescaped: it guarantees both quotes, and so a
  // length of at least two, and a byte after every backslash.
  if (!is_closed_string(text)) return in.fail(token, "the string has no closing quote");
  std::string out;
  const std::string_view body = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    // Errors in an escape point to its backslash rather than to the whole string. For a string at
    // column 8 with the backslash at index 2 of the body, the column is 11. Four bytes are enough
    // to quote a whole `\xNN`.
    const Token at{body.substr(i, 4), token.column + 1 + i};
    const char escape = body[i + 1];  // the closing quote guarantees a byte after a backslash
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        const std::optional<unsigned> high =
            i + 2 < body.size() ? hex_digit(body[i + 2]) : std::nullopt;
        const std::optional<unsigned> low =
            i + 3 < body.size() ? hex_digit(body[i + 3]) : std::nullopt;
        if (!high || !low) return in.fail(at, "expected two hex digits after \\x");
        out += static_cast<char>((*high << 4) | *low);
        // Skips the two digits; the increment after the switch skips the escape letter and the
        // loop's own skips the backslash. For `\x41` at index 0 that leads to index 4, the first
        // byte after the escape.
        i += 2;
        break;
      }
      default:
        return in.fail(at, "unknown escape; expected \\\", \\\\, \\n, \\t, \\r or \\xNN");
    }
    ++i;
  }
  // The check runs on the finished text because one character may be built from several \x
  // escapes, such as `\xc3\xa9`, whose single bytes are not valid on their own. It also covers
  // bytes written directly in the string.
  for (std::size_t i = 0; i < out.size();) {
    std::size_t ill_formed = 0;
    const std::size_t length = detail::utf8_sequence(std::string_view(out).substr(i), ill_formed);
    if (length == 0) return in.fail(token, std::string(what) + " is not UTF-8 text");
    i += length;
  }
  return out;
}

// Written with plain ASCII ranges, so the result does not depend on the locale. Names with spaces
// or other characters must be quoted.
bool is_bare_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// A bare name or a quoted string.
Parsed<std::string> name_operand(LineReader& in, std::string_view what) {
  // Only peeked, because string_operand reads the token itself. For a bare name the reader is
  // advanced here instead.
  const Token token = in.peek();
  if (token.text.starts_with('"')) return string_operand(in, what);
  in.next();
  if (is_bare_name(token.text)) return std::string(token.text);
  return in.fail(token, "expected " + std::string(what) +
                            ", a word of letters, digits, '_', '-' and '.' or a quoted string");
}

struct TileOperand {
  // Empty when the heading gives `physical tile P`, which is different from logical tile 0.
  std::optional<std::uint16_t> logical;
  std::uint16_t physical = 0;
};

// `tile L (physical P)` or `physical tile P`.
Parsed<TileOperand> tile_operand(LineReader& in) {
  TileOperand tile;
  const Token form = in.next();
  if (form.text == "physical") {
    LOOMWIRE_EXPECT(keyword(in, "tile"));
    LOOMWIRE_READ(tile.physical, number(in, "a physical tile", 0, LARGEST_TILE));
    return tile;
  }
  if (form.text != "tile")
    return in.fail(form, "expected 'tile L (physical P)' or 'physical tile P'");
  // The bound of 0xFFFF makes the narrowing to 16 bits exact. It is wider than the 8191 that a
  // selector accepts.
  std::uint16_t logical = 0;
  LOOMWIRE_READ(logical, number(in, "a logical tile", 0, LARGEST_TILE));
  tile.logical = logical;
  LOOMWIRE_EXPECT(keyword(in, "("));
  LOOMWIRE_EXPECT(keyword(in, "physical"));
  LOOMWIRE_READ(tile.physical, number(in, "a physical tile", 0, LARGEST_TILE));
  LOOMWIRE_EXPECT(keyword(in, ")"));
  return tile;
}

// `expected` is a whole phrase and not a single token, so callers can list the optional parts that
// could still have come at this point.
Parsed<Token> end_of_line(LineReader& in, std::string_view expected) {
  const Token rest = in.next();
  if (rest.text.empty()) return rest;
  return in.fail(rest, "expected " + std::string(expected));
}

// A `.program` heading's operands.
Parsed<TileProgram> program_heading(LineReader& in) {
  TileProgram program;
  const Parsed<TileOperand> tile = tile_operand(in);
  if (!tile) return std::unexpected(tile.error());
  program.logical = tile->logical;
  program.physical = tile->physical;
  // The optional parts have a fixed order: a role written after the description is left unread
  // here and reported by the end-of-line check.
  if (in.peek().text == "role") {
    in.next();
    LOOMWIRE_READ(program.role, name_operand(in, "the role"));
  }
  if (in.peek().text == "description") {
    in.next();
    LOOMWIRE_READ(program.description, string_operand(in, "the description"));
  }
  // The message offers what could still follow, judged by which parts are empty: after a role
  // alone it names `description` or the end of the line.
  LOOMWIRE_EXPECT(end_of_line(in, program.description.empty() && program.role.empty()
                                      ? "'role', 'description' or the end of the line"
                                  : program.description.empty()
                                      ? "'description' or the end of the line"
                                      : "the end of the line"));
  return program;
}

// A `.stored` heading's operands.
Parsed<StoredWords> stored_heading(LineReader& in) {
  StoredWords stored;
  LOOMWIRE_EXPECT(keyword(in, "physical"));
  LOOMWIRE_EXPECT(keyword(in, "tile"));
  LOOMWIRE_READ(stored.physical, number(in, "a physical tile", 0, LARGEST_TILE));
  LOOMWIRE_EXPECT(keyword(in, "at"));
  // Any 32-bit address is accepted, without the multiple-of-4 rule that word_address applies to
  // instruction operands.
  LOOMWIRE_READ(stored.address, number(in, "a byte address", 0, 0xFFFFFFFF, true));
  if (in.peek().text == "what") {
    in.next();
    LOOMWIRE_READ(stored.what, name_operand(in, "what the words are"));
  }
  LOOMWIRE_EXPECT(end_of_line(
      in, stored.what.empty() ? "'what' or the end of the line" : "the end of the line"));
  return stored;
}

// The (logical, physical) pairs of every `.program` heading that reads, for the labels of word
// lines above the heading as well as below it.
TileLabels heading_labels(std::string_view text, const AssemblyOptions& options) {
  TileLabels labels;
  for_each_line(text, [&](std::size_t line, std::string_view content) {
    LineReader in(content, line, options);
    if (in.next().text == ".program") {
      const Parsed<TileOperand> tile = tile_operand(in);
      // A heading that does not read is passed over here, since the main pass meets the same line
      // and reports it with its position. Headings without a logical number have no label to give.
      if (tile && tile->logical) labels.emplace_back(*tile->logical, tile->physical);
    }
    return true;
  });
  // The sort serves both the removal of duplicates, which must be neighbours for unique, and the
  // binary search in selector. The pairs (2,9), (0,4), (2,9) become (0,4), (2,9).
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

#undef LOOMWIRE_READ
#undef LOOMWIRE_EXPECT

}  // namespace

// Assembly - Errors

std::string describe(const AssemblyError& error) {
  std::string text =
      "line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ": ";
  if (!error.token.empty()) text += "'" + error.token + "': ";
  return text + error.message;
}

// Assembly - Texts

std::expected<std::vector<AssembledWord>, AssemblyError> assemble_lines(
    std::string_view text, const AssemblyOptions& options) {
  std::vector<AssembledWord> words;
  // The visitor can only say whether to go on, so the error is carried out through this variable.
  // Reading stops at the first one, and the words read until then are dropped.
  std::optional<AssemblyError> error;
  // Instruction lines hold no quoted strings: a comment starts at the first '#'.
  for_each_line(
      text,
      [&](std::size_t line, std::string_view content) {
        LineReader in(content, line, options);
        // Blank and comment lines give no word, so a word's position in the result says nothing
        // about its line; that is why each word carries its line number.
        if (in.at_end()) return true;
        Parsed<AssembledWord> word = line_word(in, line);
        if (!word) {
          error = std::move(word.error());
          return false;
        }
        words.push_back(*word);
        return true;
      },
      [](std::string_view content) { return content.find('#'); });
  if (error) return std::unexpected(std::move(*error));
  return words;
}

std::expected<std::vector<Word>, AssemblyError> assemble(std::string_view text,
                                                         const AssemblyOptions& options) {
  auto lines = assemble_lines(text, options);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::vector<Word> words;
  words.reserve(lines->size());
  // Keeps the encoded words alone. A caller that wants to compare them with the hex columns of a
  // listing needs assemble_lines.
  for (const AssembledWord& word : *lines) words.push_back(word.word);
  return words;
}

// Assembly - Program sets

bool is_program_set_text(std::string_view text) {
  bool found = false;
  const AssemblyOptions none;
  for_each_line(text, [&](std::size_t line, std::string_view content) {
    LineReader in(content, line, none);
    if (in.at_end()) return true;
    // The first line that holds a token settles the answer and the rest is not read, so a true
    // result does not mean that the set is well formed. Text without tokens is not a set, which is
    // why an empty set needs its `.set` line.
    found = heading_named(in.peek().text) != Heading::None;
    return false;
  });
  return found;
}

std::expected<ProgramSet, AssemblyError> assemble_program_set(std::string_view text,
                                                              const AssemblyOptions& options) {
  // Collected in a pass of its own before any word is read, and kept in this function because the
  // reader of every line points to it.
  const TileLabels labels = heading_labels(text, options);
  ProgramSet set;
  Heading block = Heading::None;  // the heading the next word line belongs to
  // A flag of its own is needed because `.title ""` leaves the title empty yet still counts as the
  // one title. The horizon needs none: being optional, it tells 0 from not given.
  bool titled = false, set_marked = false;
  std::optional<AssemblyError> error;
  // Stores the error and returns false, so that `return failed(...)` both records the fault and
  // stops the walk over the lines.
  const auto failed = [&error](std::unexpected<AssemblyError> fault) {
    error = std::move(fault.error());
    return false;
  };
  for_each_line(text, [&](std::size_t line, std::string_view content) {
    LineReader in(content, line, options, &labels);
    if (in.at_end()) return true;
    const Token head = in.peek();
    const Heading heading = heading_named(head.text);
    // The mnemonic test lets through an instruction whose name itself starts with a dot. Other
    // dotted words are reported as headings, since that is the likelier slip.
    if (heading == Heading::None && head.text.starts_with('.') && !kind_named(head.text)) {
      return failed(in.fail(head,
                            "unknown heading; expected .set, .title, .horizon, .program, "
                            ".stored or an instruction"));
    }
    if (heading == Heading::None) {
      if (block == Heading::None) {
        return failed(in.fail(head,
                              "expected a .program or .stored heading before the first "
                              "word"));
      }
      Parsed<AssembledWord> word = line_word(in, line);
      if (!word) return failed(std::unexpected(std::move(word.error())));
      // Looked up again for every line, because adding a program or stored block may move the
      // earlier ones and leave a kept reference dangling. The block being Program or Stored
      // guarantees that the list it picks is not empty.
      std::vector<Word>& words =
          block == Heading::Program ? set.programs.back().words : set.stored.back().words;
      // Word lines take the same forms as in assemble_lines, but the listed hex column is not
      // kept.
      words.push_back(word->word);
      return true;
    }
    in.next();
    switch (heading) {
      case Heading::Set:
        // Marks the text as a set; what an empty set is written as.
        if (set_marked || titled || set.horizon || block != Heading::None)
          return failed(in.fail(head, "'.set' belongs once, on the first line of the set"));
        set_marked = true;
        break;
      case Heading::Title:
      case Heading::Horizon: {
        const bool title = heading == Heading::Title;
        // Title and horizon belong to the whole set, in either order, and the first block closes
        // that part for good.
        if (block != Heading::None) {
          return failed(in.fail(head, "'" + std::string(head.text) +
                                          "' belongs before the first .program or .stored"));
        }
        if (title ? titled : set.horizon.has_value())
          return failed(in.fail(head, "a second '" + std::string(head.text) + "'; a set has one"));
        if (title) {
          Parsed<std::string> text_read = string_operand(in, "the title");
          if (!text_read) return failed(std::unexpected(std::move(text_read.error())));
          set.title = *std::move(text_read);
          titled = true;
        } else {
          const Parsed<std::uint32_t> horizon = number(in, "the horizon in cycles", 0, 0xFFFFFFFF);
          if (!horizon) return failed(std::unexpected(horizon.error()));
          set.horizon = *horizon;
        }
        break;
      }
      case Heading::Program: {
        Parsed<TileProgram> program = program_heading(in);
        if (!program) return failed(std::unexpected(std::move(program.error())));
        set.programs.push_back(*std::move(program));
        // Following word lines go to this program until the next block heading. A program without
        // word lines stays in the set with no words.
        block = Heading::Program;
        // Returns at once because program_heading has already checked the end of the line, as
        // stored_heading does for its own.
        return true;
      }
      case Heading::Stored: {
        Parsed<StoredWords> stored = stored_heading(in);
        if (!stored) return failed(std::unexpected(std::move(stored.error())));
        set.stored.push_back(*std::move(stored));
        block = Heading::Stored;
        return true;
      }
      case Heading::None:
        break;
    }
    // Reached after `.set`, `.title` and `.horizon`, whose operands are read above without a look
    // at what follows them.
    const Parsed<Token> rest = end_of_line(in, "the end of the line");
    if (!rest) return failed(std::unexpected(rest.error()));
    return true;
  });
  if (error) return std::unexpected(*std::move(error));
  return set;
}

}  // namespace loomwire
