// The exchange planners (point-to-point and multicast), the debug forms of their plans, and the
// operations that rewrite plan rows in place: address patching, finalising a point-to-point
// receiver row, and offsets.
#include "loomwire/plan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/diagnostics.hpp"
#include "loomwire/result.hpp"
#include "loomwire/timing.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {
namespace {

// Plans - Timing constants

// The raw point-to-point receiver row keeps at index 0 the position, in the executable row, of
// the XPIC delay that must name the sender: the first one, right after the entry sync word.
constexpr Word POINT_PATCH_INDEX = 1;
// A point-to-point receiver selects the sender when its first XPIC delay (113 cycles) ends; the
// sender starts its send one cycle after its leading delay, on cycle 112 - time to mux.
constexpr std::uint32_t POINT_SELECT_ADVANCE = 112;
constexpr std::int32_t POINT_SEND_DELAY_BASE = 111;
// A leading delay of -1 means no delay word at all; above this it does not fit one delay word.
constexpr std::int32_t MAX_SENDER_DELAY = static_cast<std::int32_t>(DELAY_CYCLES.max());
// A send word carries at most 64 words; a send continuation carries the rest.
constexpr std::uint32_t SEND_WORDS = 64;
// Short sends are padded so that a sender row lasts at least 6 cycles: the trailing delay is
// 4 - sender delay - count (one more cycle than its field).
constexpr std::int32_t TRAILING_DELAY_BASE = 4;
// Multicast receive buffers start as word address 0x14000 (byte address 0x50000) until patched.
constexpr std::uint32_t MULTICAST_RECEIVE_WORD = 0x14000;
// The receive cycle and the start cycle of a multicast fill one 12-bit XPIC advance field.
constexpr std::uint32_t MAX_MULTICAST_CYCLE = XPIC_ADVANCE.max();

// Plans - Row building

// Writes a zeroed row word by word from index 0, in place; the words after the last one written
// stay 0. Writing in place spares the planners a copy of every row they return.
class RowWriter {
 public:
  explicit RowWriter(PlanRow& row) noexcept : row_(row) {}
  void put(Word word) noexcept { row_[cursor_++] = word; }

 private:
  PlanRow& row_;
  std::size_t cursor_ = 0;
};

// The sender row: the entry sync word, a delay of `sender_delay` (none for -1), the send of the
// first up to 64 words, a continuation for the rest, a trailing delay padding short sends to
// six cycles, and the return word. The row spans max(sender_delay + 1 + count, 6) cycles.
// `count` is 1..4148, `sender_delay` -1..0x7FFFF and the directions 1..3, so every operand of the
// send is in range.
void put_sender_row(RowWriter& out, std::int32_t sender_delay, std::uint32_t count,
                    std::uint32_t send_direction, std::uint32_t continuation_direction) noexcept {
  out.put(SYNC_3_INSTRUCTION);
  if (sender_delay >= 0) out.put(delay(static_cast<std::uint32_t>(sender_delay)));
  out.put(*encode_send(std::min(count, SEND_WORDS) - 1, send_direction, 0));
  if (count > SEND_WORDS) out.put(send_off(count - SEND_WORDS - 1, continuation_direction, 0));
  const std::int32_t trailing_delay =
      TRAILING_DELAY_BASE - sender_delay - static_cast<std::int32_t>(count);
  if (trailing_delay >= 0) out.put(delay(static_cast<std::uint32_t>(trailing_delay)));
  out.put(RETURN_INSTRUCTION);
}

enum class ReceiverKind : std::uint8_t { Point, Multicast };

// The data stage of a receiver row, after the XPIC delay that selects the sender: the data-stage
// XPIC delay, the PIC delay that opens the receive window at `pic_address`, and a closing delay,
// then the return word. Spans receiver_phase + 57 + count cycles. A one-word multicast receive
// has no data-stage XPIC delay.
void put_data_stage(RowWriter& out, ReceiverKind kind, std::uint32_t count, std::uint32_t phase,
                    std::uint32_t pic_address) noexcept {
  const auto pic = [pic_address](std::uint32_t advance_minus_one) {
    return delay_pic(advance_minus_one, 0, pic_address);
  };
  const StageShape shape = data_stage_shape(count, phase, kind == ReceiverKind::Multicast);
  switch (shape.form) {
    case StageForm::PicOnly:
      out.put(pic(shape.pic - 1));
      break;
    case StageForm::XpicThenPic:
      out.put(delay_xpic(shape.xpic - 1, 0, DATA_STAGE_SELECTOR));
      out.put(pic(shape.pic - 1));
      break;
    case StageForm::PicThenXpic:
      out.put(pic(shape.pic - 1));
      out.put(delay_xpic(shape.xpic - 1, 0, DATA_STAGE_SELECTOR));
      break;
  }
  out.put(delay(shape.closing - 1));
  out.put(RETURN_INSTRUCTION);
}

// `[a, b, c]`: the numbers in decimal, as every list in a debug form or event field is written.
template <class Number>
std::string list_to_string(std::span<const Number> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

// Emits the debug event `message` of a plan just assembled. `fields` builds its fields, and is
// called only when a subscriber wants the event.
template <class Fields>
void announce_plan(std::string_view message, Fields&& fields) {
  if (!event_enabled(Level::Debug, LIBRARY_TARGET)) return;
  const auto built = fields();
  emit_event(
      Event{.level = Level::Debug, .target = LIBRARY_TARGET, .message = message, .fields = built});
}

// Plans - Patching helpers

// The word address of a patchable buffer: a multiple of 4 whose word address fits `field`.
constexpr std::optional<std::uint32_t> buffer_word_address(std::uint32_t byte_address,
                                                           Field field) noexcept {
  if (byte_address % 4 != 0 || !field.fits(byte_address / 4)) return std::nullopt;
  return byte_address / 4;
}

// The rows of a checked point-to-point request, written straight into the returned value (its
// only return, so the value is built in the caller's storage), and the event announcing it.
Result<Plan> point_plan(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                        std::uint32_t sender, std::uint32_t receiver, std::uint32_t count,
                        std::int32_t sender_delay) {
  const std::uint32_t route = direction(sender, receiver);
  Result<Plan> plan{std::in_place};
  RowWriter sender_words(plan->sender);
  put_sender_row(sender_words, sender_delay, count, route, route);

  RowWriter receiver_words(plan->receiver);
  receiver_words.put(POINT_PATCH_INDEX);
  receiver_words.put(SYNC_3_INSTRUCTION);
  receiver_words.put(delay_xpic(POINT_SELECT_ADVANCE, 0, 0));  // the sender is filled in later
  put_data_stage(receiver_words, ReceiverKind::Point, count, receiver_phase(receiver), 0);

  announce_plan("assembled point-to-point exchange", [&] {
    return std::array{
        EventField{"sender_logical", std::to_string(sender_logical)},
        EventField{"receiver_logical", std::to_string(receiver_logical)},
        EventField{"count", std::to_string(count)},
    };
  });
  return plan;
}

}  // namespace

// Plans - Point-to-point planner

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
  LOOMWIRE_RETURN_IF_ERROR(validate_count(count));
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t sender, physical(sender_logical));
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t receiver, physical(receiver_logical));

  const std::int32_t sender_delay = POINT_SEND_DELAY_BASE - time_to_mux(sender, receiver);
  if (sender_delay < -1 || sender_delay > MAX_SENDER_DELAY) {
    return std::unexpected(ExchangeError::schedule(schedule_message::SENDER_DELAY));
  }
  return point_plan(sender_logical, receiver_logical, sender, receiver, count, sender_delay);
}

// Plans - Multicast planner

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
  LOOMWIRE_RETURN_IF_ERROR(validate_count(count));
  LOOMWIRE_ASSIGN_OR_RETURN(const std::uint32_t source_physical, physical(sender_logical));
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // One pass validates the receivers and finds the earliest and latest mux times. The used-tile
  // set is a bitset on the stack with room for every 16-bit tile number, of which only the words
  // covering the topology's tiles are cleared and used: a receiver outside the topology is
  // refused before its bit is looked at. Membership is one bit test, and the pass is linear.
  // Cleared below only as far as the topology's tiles reach.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  std::array<std::uint64_t, (std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1) / 64> used;
  std::fill_n(used.begin(), (tile_count() + 63) / 64, std::uint64_t{0});
  const auto test_and_set = [&used](std::uint16_t tile) {
    std::uint64_t& bits = used[tile / 64U];
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64U);
    const bool was_set = (bits & bit) != 0;
    bits |= bit;
    return was_set;
  };
  test_and_set(sender_logical);
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  std::int32_t maximum_mux = std::numeric_limits<std::int32_t>::min();
  for (const std::uint16_t receiver : receiver_logical) {
    if (receiver >= tile_count() || test_and_set(receiver)) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    const std::int32_t mux = time_to_mux(source_physical, logical_to_physical_[receiver]);
    minimum_mux = std::min(minimum_mux, mux);
    maximum_mux = std::max(maximum_mux, mux);
  }

  // The earliest start that gives the earliest receiver a receive cycle of 0 or later.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const std::optional<std::uint32_t> start = checked_add(natural_start, schedule_offset);
  if (!start || *start > MAX_MULTICAST_CYCLE) {
    return std::unexpected(ExchangeError::schedule(schedule_message::MULTICAST_START_CYCLE));
  }
  const auto start_cycle = static_cast<std::int32_t>(*start);
  // Every receive cycle lies between start + minimum and start + maximum; checking the extremes
  // here refuses the plan before anything is allocated.
  if (start_cycle + minimum_mux < 0 ||
      start_cycle + maximum_mux > static_cast<std::int32_t>(MAX_MULTICAST_CYCLE)) {
    return std::unexpected(ExchangeError::schedule(schedule_message::MULTICAST_RECEIVE_CYCLE));
  }

  const std::uint32_t send_direction =
      receiver_logical.size() == 1
          ? direction(source_physical, logical_to_physical_[receiver_logical.front()])
          : DIRECTION_BROADCAST;
  MulticastPlan plan;
  RowWriter sender_words(plan.sender);
  put_sender_row(sender_words, start_cycle - 1, count, send_direction, DIRECTION_BROADCAST);

  // A receiver row is the entry sync word, the XPIC delay that selects the sender at the
  // receiver's own cycle, and a data stage that depends only on the receiver's phase (its row on
  // the die). Each phase's row is built once, into a small table keyed by phase; every receiver
  // copies its phase's row and writes its selecting word. One allocation, no row written twice.
  constexpr std::size_t PHASE_SLOTS = 32;
  constexpr std::uint32_t NO_PHASE = std::numeric_limits<std::uint32_t>::max();
  std::array<std::uint32_t, PHASE_SLOTS> slot_phase{};
  slot_phase.fill(NO_PHASE);
  // A slot's row is written whole before it is first read (its tag starts as NO_PHASE).
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  std::array<PlanRow, PHASE_SLOTS> slot_row;
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint32_t physical_tile = logical_to_physical_[receiver];
    const std::int32_t receive_cycle = start_cycle + time_to_mux(source_physical, physical_tile);
    const std::uint32_t phase = receiver_phase(physical_tile);
    PlanRow& shape = slot_row[(phase / 2) % PHASE_SLOTS];
    if (std::uint32_t& tag = slot_phase[(phase / 2) % PHASE_SLOTS]; tag != phase) {
      tag = phase;
      shape = PlanRow{};
      RowWriter row(shape);
      row.put(SYNC_3_INSTRUCTION);
      row.put(0);  // the selecting XPIC delay, written per receiver
      put_data_stage(row, ReceiverKind::Multicast, count, phase, MULTICAST_RECEIVE_WORD);
    }
    PlanRow& row = plan.receivers.emplace_back(shape);
    row[1] = delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical);
  }

  announce_plan("assembled multicast exchange", [&] {
    return std::array{
        EventField{"sender_logical", std::to_string(sender_logical)},
        EventField{"receiver_logical", list_to_string(receiver_logical)},
        EventField{"count", std::to_string(count)},
        EventField{"schedule_offset", std::to_string(schedule_offset)},
    };
  });
  return plan;
}

// Plans - Debug forms

std::string to_string(std::span<const Word> words) { return list_to_string(words); }

std::string to_string(const Plan& plan) {
  return "Plan { sender: " + to_string(plan.sender) + ", receiver: " + to_string(plan.receiver) +
         " }";
}

std::string to_string(const MulticastPlan& plan) {
  std::string out = "MulticastPlan { sender: " + to_string(plan.sender) + ", receivers: [";
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_string(plan.receivers[i]);
  }
  out += "] }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) { return out << to_string(plan); }

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  return out << to_string(plan);
}

// Plans - Address patching

Result<void> patch_sender_address(PlanRow& row, std::uint32_t byte_address) noexcept {
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  return patch_sender_instruction(*send, byte_address);
}

Result<void> patch_sender_instruction(Word& instruction, std::uint32_t byte_address) noexcept {
  const std::optional<std::uint32_t> word_address =
      buffer_word_address(byte_address, SEND_BASE_WORD);
  if (!word_address || !is_send(instruction)) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  instruction = SEND_BASE_WORD.set(instruction, *word_address);
  return {};
}

std::optional<NormalizedSend> normalize_sender_instruction(std::span<Word> row) noexcept {
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::nullopt;
  const NormalizedSend previous{.position = static_cast<std::size_t>(send - row.begin()),
                                .previous = *send};
  *send = SEND_BASE_WORD.set(*send, 0);
  return previous;
}

Result<void> patch_receiver_address(PlanRow& row, std::uint32_t byte_address) noexcept {
  const std::optional<std::uint32_t> word_address = buffer_word_address(byte_address, PIC_ADDRESS);
  if (!word_address) return std::unexpected(ExchangeError::address(byte_address));
  const auto pic = std::ranges::find_if(row, is_pic_delay);
  if (pic == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *pic = PIC_ADDRESS.set(*pic, *word_address);
  return {};
}

Result<PlanRow> finalize_point_receiver(const PlanRow& row,
                                        std::uint16_t source_physical) noexcept {
  const Word patch_index = row[0];
  if (patch_index >= PLAN_ROW_WORDS - 1 || !XPIC_SELECTOR.fits(source_physical)) {
    return std::unexpected(ExchangeError::schedule(schedule_message::POINT_RECEIVER_PATCH_INDEX));
  }
  PlanRow executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = XPIC_SELECTOR.set(executable[patch_index], source_physical);
  return executable;
}

// Plans - Offsets

Result<void> offset_plan(PlanRow& row, std::uint32_t cycles) noexcept {
  if (cycles == 0) return {};
  if (row[0] != SYNC_3_INSTRUCTION) {
    return std::unexpected(ExchangeError::schedule(schedule_message::PLAN_OFFSET_ENTRY));
  }
  const auto return_word = std::ranges::find(row, RETURN_INSTRUCTION);
  if (return_word == row.end()) {
    return std::unexpected(ExchangeError::schedule(schedule_message::PLAN_OFFSET_RETURN));
  }
  const auto end = static_cast<std::size_t>(return_word - row.begin());
  const std::size_t available = PLAN_ROW_WORDS - 1 - end;  // free words after the return word
  const std::size_t delay_count = (cycles - 1) / MAX_DELAY_CYCLES + 1;  // cycles >= 1
  if (delay_count > available) {
    // At most 8 free words, so the product fits 32 bits.
    return std::unexpected(ExchangeError::plan_offset_range(
        cycles, static_cast<std::uint32_t>(available) * MAX_DELAY_CYCLES));
  }
  // Move the instructions and the return word up, last first, then fill the gap front first.
  for (std::size_t index = end; index >= 1; --index) row[index + delay_count] = row[index];
  std::uint32_t remaining = cycles;
  for (std::size_t index = 1; index <= delay_count; ++index) {
    const std::uint32_t chunk = std::min(remaining, MAX_DELAY_CYCLES);
    row[index] = delay(chunk - 1);
    remaining -= chunk;
  }
  return {};
}

}  // namespace loomwire
