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

namespace loomwire {

// The variants, in their fixed order.
enum class ErrorKind : std::uint8_t {
  Tile,             // a logical tile the topology does not contain (payload: the tile)
  DuplicateTile,    // a point-to-point exchange from a tile to itself
  Count,            // a word count outside 1..4148 (payload: the count)
  ReceiverSet,      // an empty multicast receiver list, a repeat, the sender, or an unknown tile
  Schedule,         // any other operand, timing or layout failure (payload: a static message)
  PlanOffsetRange,  // a start offset a row cannot absorb (payload: cycles, maximum)
  Address,          // a buffer address that cannot be patched (payload: the byte address)
  HostPacket,       // host transfer, packet or host program parameters out of range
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

  // Same variant and same payload; Schedule texts compare character by character.
  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

static_assert(std::is_trivially_copyable_v<ExchangeError>);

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

// The name among `names` nearest to `text` (fewest insertions, deletions and substitutions; the
// first on a tie), when it is nearer than retyping most of it: at most max(2, its length / 2)
// edits; nullopt otherwise. A message suggests it ("did you mean 'send_off'?").
[[nodiscard]] std::optional<std::string_view> nearest_name(std::string_view text,
                                                           std::span<const std::string_view> names);

}  // namespace loomwire
