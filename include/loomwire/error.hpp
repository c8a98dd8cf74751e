// The one error type of loomwire: every fallible operation returns a value or one ExchangeError.
// Errors are small trivially copyable values; Schedule messages are static texts compared by
// content.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace loomwire {

// Errors - Places in the input

// Every error about input names its place in one notation: keys joined by '.', list elements as
// [index], from the top of the input (`transfers[3].receivers[1].tile`, `tiles[2]`, `words`); and
// says it as `PLACE VALUE: RULE` (`transfers[0].receivers[0].address 0x102: must be a multiple
// of 4`), or `PLACE: RULE` where the value is not one number. The tool, batch ("path") and Python
// (the exception's `path`) show the place as the library gives it.

// `place.key`, or `key` at the top.
[[nodiscard]] std::string place_key(std::string_view place, std::string_view key);
// `place[index]`.
[[nodiscard]] std::string place_index(std::string_view place, std::size_t index);
// `PLACE VALUE: RULE`, `PLACE: RULE` without a value, `RULE` without a place.
[[nodiscard]] std::string at_place(std::string_view place, std::string_view value,
                                   std::string_view rule);

// The rules a value breaks, said at its place: `sender 1472: not a tile of the topology (logical
// tiles 0 to 1471)`, `--count 0: must be 1 to 4148`, `receivers[0].address 0x102: must be a
// multiple of 4` (or `must be at most 0xffffc`, or `cannot be patched into this row` for an
// address the row itself refuses).
[[nodiscard]] std::string explain_tile(std::string_view place, std::uint32_t logical,
                                       std::size_t tile_count);
[[nodiscard]] std::string explain_count(std::string_view place, std::uint32_t count);
[[nodiscard]] std::string explain_address(std::string_view place, std::uint32_t byte_address);

// Which receiver of a refused multicast list is at fault and why: outside the topology (`index`
// and `rule` "not a tile of the topology (...)"), the sender ("it is the sender") or named
// again ("named more than once"); for an empty list no index and "a multicast needs at least one
// receiver"; no index and "the receiver list is refused" when none of these holds.
struct ReceiverFault {
  std::optional<std::size_t> index;
  std::string rule;
};
[[nodiscard]] ReceiverFault receiver_set_fault(std::uint16_t sender_logical,
                                               std::span<const std::uint16_t> receivers,
                                               std::size_t tile_count);

// The same fault said at its place: `receivers[1] 7: it is the sender` for the list at `place`
// (`receivers: a multicast needs at least one receiver` for an empty one). With no place (the
// command line's receivers, which have none) the receiver is `receiver`: `receiver 7: it is the
// sender`, and an empty list's rule stands alone.
[[nodiscard]] std::string explain_receiver_set(std::string_view place, std::uint16_t sender_logical,
                                               std::span<const std::uint16_t> receivers,
                                               std::size_t tile_count);

// Errors - Names from tables

// One row of an enumeration's name table: the enumerator, the name the tool, documents, JSON and
// messages use ("all-gather"), and the enumerator's identifier as C++ and Python spell it
// ("AllGather"). Each named enumeration has one such table, made from the same list as the
// enumeration itself, and `enum_names(E{})` finds it; the name and parse functions, the help
// texts, batch and Python all read it.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
  std::string_view identifier;
  // A few words on what it stands for, where the list gives them; rows may leave it out.
  std::string_view meaning{};  // NOLINT(readability-redundant-member-init)
};

// The row's name of `value`, or `unknown` for a value no row has.
template <class E>
[[nodiscard]] constexpr std::string_view name_in(std::span<const EnumName<E>> table, E value,
                                                 std::string_view unknown = "?") noexcept {
  for (const EnumName<E>& row : table) {
    if (row.value == value) return row.name;
  }
  return unknown;
}

// The value whose row has the name `text`; nullopt for none.
template <class E>
[[nodiscard]] constexpr std::optional<E> parse_in(std::span<const EnumName<E>> table,
                                                  std::string_view text) noexcept {
  for (const EnumName<E>& row : table) {
    if (row.name == text) return row.value;
  }
  return std::nullopt;
}

// Every name of the table, in its order, separated by `separator` ("broadcast, scatter, ...").
template <class E>
[[nodiscard]] std::string names_in(std::span<const EnumName<E>> table,
                                   std::string_view separator = ", ") {
  std::string out;
  for (const EnumName<E>& row : table) {
    if (!out.empty()) out += separator;
    out += row.name;
  }
  return out;
}

// The name among `names` nearest to `text` (fewest insertions, deletions and substitutions; the
// first on a tie), when it is nearer than retyping most of it: at most max(2, its length / 2)
// edits; nullopt otherwise. A message suggests it ("did you mean 'send_off'?").
[[nodiscard]] std::optional<std::string_view> nearest_name(std::string_view text,
                                                           std::span<const std::string_view> names);

// The name of the table nearest to `text`, as nearest_name finds it.
template <class E>
[[nodiscard]] std::optional<std::string_view> nearest_name_in(std::span<const EnumName<E>> table,
                                                              std::string_view text) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const EnumName<E>& row : table) names.push_back(row.name);
  return nearest_name(text, names);
}

// The variants, in their fixed order: X(enumerator, name, meaning).
#define LOOMWIRE_ERROR_KINDS(X)                                                                   \
  X(Tile, "Tile", "a logical tile the topology does not contain (value)")                         \
  X(DuplicateTile, "DuplicateTile", "an exchange from a tile to itself")                          \
  X(Count, "Count", "a word count outside 1..4148 (value)")                                       \
  X(ReceiverSet, "ReceiverSet", "a multicast receiver list it cannot serve")                      \
  X(Schedule, "Schedule", "an operand, timing or layout failure (message)")                       \
  X(PlanOffsetRange, "PlanOffsetRange", "an offset a row cannot absorb (value: cycles, maximum)") \
  X(Address, "Address", "a buffer address that cannot be patched (value)")                        \
  X(HostPacket, "HostPacket", "host transfer or program parameters")                              \
  X(Cancelled, "Cancelled", "the caller's cancel flag stopped the call; nothing was made")

// Tile: the payload is the tile. Count: the count. ReceiverSet: an empty multicast receiver list,
// a repeat, the sender or an unknown tile. Schedule: any other operand, timing or layout failure
// (payload: a static message). PlanOffsetRange: cycles and the maximum. Address: the byte address.
// HostPacket: host transfer, packet or host program parameters out of range. Cancelled: the
// cancel flag of the call's Progress (progress.hpp) was raised before the call finished.
enum class ErrorKind : std::uint8_t {
#define LOOMWIRE_ERROR_KIND_ENUMERATOR(value, text, meaning) value,
  LOOMWIRE_ERROR_KINDS(LOOMWIRE_ERROR_KIND_ENUMERATOR)
#undef LOOMWIRE_ERROR_KIND_ENUMERATOR
};

struct ExchangeError {
  ErrorKind kind{};
  std::uint32_t value = 0;    // Tile, Count, Address: the offending number; PlanOffsetRange: cycles
  std::uint32_t maximum = 0;  // PlanOffsetRange: the largest offset the row could take
  std::string_view message;   // Schedule: a string literal, never allocated

  static constexpr ExchangeError tile(std::uint16_t logical) noexcept {
    return {ErrorKind::Tile, logical, 0, {}};
  }
  static constexpr ExchangeError duplicate_tile() noexcept {
    return {ErrorKind::DuplicateTile, 0, 0, {}};
  }
  static constexpr ExchangeError count(std::uint32_t words) noexcept {
    return {ErrorKind::Count, words, 0, {}};
  }
  static constexpr ExchangeError receiver_set() noexcept {
    return {ErrorKind::ReceiverSet, 0, 0, {}};
  }
  // `text` must outlive the program (a string literal).
  static constexpr ExchangeError schedule(std::string_view text) noexcept {
    return {ErrorKind::Schedule, 0, 0, text};
  }
  static constexpr ExchangeError plan_offset_range(std::uint32_t cycles,
                                                   std::uint32_t largest) noexcept {
    return {ErrorKind::PlanOffsetRange, cycles, largest, {}};
  }
  static constexpr ExchangeError address(std::uint32_t byte_address) noexcept {
    return {ErrorKind::Address, byte_address, 0, {}};
  }
  static constexpr ExchangeError host_packet() noexcept {
    return {ErrorKind::HostPacket, 0, 0, {}};
  }
  static constexpr ExchangeError cancelled() noexcept { return {ErrorKind::Cancelled, 0, 0, {}}; }

  // Same variant and same payload; Schedule texts compare character by character.
  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

static_assert(std::is_trivially_copyable_v<ExchangeError>);

inline constexpr std::array ERROR_KIND_NAMES{
#define LOOMWIRE_ERROR_KIND_NAME(value, text, meaning) \
  EnumName<ErrorKind>{ErrorKind::value, text, #value, meaning},
    LOOMWIRE_ERROR_KINDS(LOOMWIRE_ERROR_KIND_NAME)
#undef LOOMWIRE_ERROR_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<ErrorKind>> enum_names(
    ErrorKind /*kind*/) noexcept {
  return ERROR_KIND_NAMES;
}

// The name of any enumeration that has a table (`enum_names`), and the value of a name.
template <class E>
  requires requires(E value) { enum_names(value); }
[[nodiscard]] constexpr std::string_view enum_name(E value) noexcept {
  return name_in(enum_names(value), value);
}
template <class E>
  requires requires(E value) { enum_names(value); }
[[nodiscard]] constexpr std::optional<E> parse_enum(std::string_view text) noexcept {
  return parse_in(enum_names(E{}), text);
}

// The enumerator's identifier as C++ and Python spell it ("PlainDelay"), `unknown` for none; and
// the value whose row has `text` as its name or as its identifier.
template <class E>
  requires requires(E value) { enum_names(value); }
[[nodiscard]] constexpr std::string_view enum_identifier(E value,
                                                         std::string_view unknown = "?") noexcept {
  for (const EnumName<E>& row : enum_names(value)) {
    if (row.value == value) return row.identifier;
  }
  return unknown;
}
template <class E>
  requires requires(E value) { enum_names(value); }
[[nodiscard]] constexpr std::optional<E> parse_enum_or_identifier(std::string_view text) noexcept {
  for (const EnumName<E>& row : enum_names(E{})) {
    if (row.name == text || row.identifier == text) return row.value;
  }
  return std::nullopt;
}

// Error - Schedule messages
// The text of every Schedule error, one constant per text, named by the text itself. Compare an
// error with ExchangeError::schedule(schedule_message::SENDER_DELAY); docs/errors.md says what
// raises each one and why.
namespace schedule_message {
inline constexpr std::string_view SEND_INSTRUCTION_OPERAND = "send instruction operand";
inline constexpr std::string_view ZERO_EVENT_ADVANCE = "zero event advance";
inline constexpr std::string_view DELAY_ADVANCE_OVERFLOW = "delay advance overflow";
inline constexpr std::string_view PIC_DELAY_ADVANCE_OVERFLOW = "PIC delay advance overflow";
inline constexpr std::string_view XPIC_DELAY_ADVANCE_OVERFLOW = "XPIC delay advance overflow";
inline constexpr std::string_view FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY =
    "first scheduled event is not a delay";
inline constexpr std::string_view BRANCH_REGISTER = "branch register";
inline constexpr std::string_view SETZI_OPERAND = "setzi operand";
inline constexpr std::string_view PUT_SOURCE_REGISTER = "put source register";
inline constexpr std::string_view CALL_OPERAND = "call operand";
inline constexpr std::string_view BRZ_OPERAND = "brz operand";
inline constexpr std::string_view LD32_OPERAND = "ld32 operand";
inline constexpr std::string_view ST32_OPERAND = "st32 operand";
inline constexpr std::string_view ADD_IMMEDIATE_OPERAND = "add immediate operand";
inline constexpr std::string_view ADD_REGISTER_OPERAND = "add register operand";
inline constexpr std::string_view AND_OPERAND = "and operand";
inline constexpr std::string_view SHIFT_LEFT_OPERAND = "shift-left operand";
inline constexpr std::string_view SENDER_DELAY = "sender delay";
inline constexpr std::string_view MULTICAST_START_CYCLE = "multicast start cycle";
inline constexpr std::string_view MULTICAST_RECEIVE_CYCLE = "multicast receive cycle";
inline constexpr std::string_view POINT_RECEIVER_PATCH_INDEX = "point receiver patch index";
inline constexpr std::string_view PLAN_OFFSET_ENTRY = "plan offset entry";
inline constexpr std::string_view PLAN_OFFSET_RETURN = "plan offset return";
inline constexpr std::string_view EXCHANGE_ROW_ENTRY = "exchange row entry";
inline constexpr std::string_view EXCHANGE_ROW_RETURN = "exchange row return";
inline constexpr std::string_view EXCHANGE_ROW_OFFSET_OVERFLOW = "exchange row offset overflow";
inline constexpr std::string_view OVERLAPPING_TILE_EXCHANGE_ROLES =
    "overlapping tile exchange roles";
inline constexpr std::string_view PLAN_HORIZON_PRECEDES_TILE_EVENTS =
    "plan horizon precedes tile events";
inline constexpr std::string_view PLAN_EVENT_HORIZON_OVERFLOW = "plan event horizon overflow";
inline constexpr std::string_view HOST_TARGET_OPERATION_RETURN = "host target operation return";
inline constexpr std::string_view LOCAL_HOST_OPERATION_RETURN = "local host operation return";
inline constexpr std::string_view LOCAL_HOST_OPERATION_PREFIX = "local host operation prefix";

// Every message above, once each.
inline constexpr std::array ALL{
    SEND_INSTRUCTION_OPERAND,
    ZERO_EVENT_ADVANCE,
    DELAY_ADVANCE_OVERFLOW,
    PIC_DELAY_ADVANCE_OVERFLOW,
    XPIC_DELAY_ADVANCE_OVERFLOW,
    FIRST_SCHEDULED_EVENT_IS_NOT_A_DELAY,
    BRANCH_REGISTER,
    SETZI_OPERAND,
    PUT_SOURCE_REGISTER,
    CALL_OPERAND,
    BRZ_OPERAND,
    LD32_OPERAND,
    ST32_OPERAND,
    ADD_IMMEDIATE_OPERAND,
    ADD_REGISTER_OPERAND,
    AND_OPERAND,
    SHIFT_LEFT_OPERAND,
    SENDER_DELAY,
    MULTICAST_START_CYCLE,
    MULTICAST_RECEIVE_CYCLE,
    POINT_RECEIVER_PATCH_INDEX,
    PLAN_OFFSET_ENTRY,
    PLAN_OFFSET_RETURN,
    EXCHANGE_ROW_ENTRY,
    EXCHANGE_ROW_RETURN,
    EXCHANGE_ROW_OFFSET_OVERFLOW,
    OVERLAPPING_TILE_EXCHANGE_ROLES,
    PLAN_HORIZON_PRECEDES_TILE_EVENTS,
    PLAN_EVENT_HORIZON_OVERFLOW,
    HOST_TARGET_OPERATION_RETURN,
    LOCAL_HOST_OPERATION_RETURN,
    LOCAL_HOST_OPERATION_PREFIX,
};
}  // namespace schedule_message

template <class T>
using Result = std::expected<T, ExchangeError>;

// The debug form: `Tile(1472)`, `DuplicateTile`, `Schedule("sender delay")`,
// `PlanOffsetRange { cycles: 524289, maximum: 524288 }`, ...
[[nodiscard]] std::string to_string(const ExchangeError& error);
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

// The variant's name as in the debug form (`Tile`, `Schedule`, ...).
[[nodiscard]] std::string_view kind_name(ErrorKind kind) noexcept;

// A sentence for people: what went wrong, in plain words, with the payload.
[[nodiscard]] std::string describe(const ExchangeError& error);

// Errors - Messages about outside input

// Outside input as a message may quote it: cut to `limit` bytes ("..." after a cut), every byte
// outside printable ASCII and every byte of `also` (the message's own quote, a backslash) written
// as \xNN, so a message never carries a terminal control sequence.
[[nodiscard]] std::string echo_text(std::string_view text,
                                    std::size_t limit = std::string_view::npos,
                                    std::string_view also = {});

// nearest_name (above) finds the name a message suggests ("did you mean 'send_off'?").

}  // namespace loomwire
