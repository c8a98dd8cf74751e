// The point-to-point and multicast planners on any tiles, counts and offsets.
//
// Each call is checked against a model of its checks, in their order: it fails exactly when the
// model says so, with the model's error and no diagnostic event, or it returns rows that have the
// row layout and the promised timing:
// - point-to-point sender: the send starts on cycle 112 - time_to_mux, the row spans
//   max(112 - time_to_mux + count, 6), sends `count` words in the route's direction;
// - raw point-to-point receiver: patch index 1, entry sync at 1, spans count + receiver_phase +
// 170,
//   and finalises with the sender's physical tile into an executable row of the same span;
// - multicast sender: the send starts on start_cycle, the row spans max(start_cycle + count, 6);
// - multicast receiver: listens on start_cycle + time_to_mux for the sender's tile, spans
//   receive_cycle + 1 + receiver_phase + 57 + count, receive buffer at word 0x14000.
// A successful call emits exactly one diagnostic event.
//
// Input: steps of an operation byte (even: point-to-point, odd: multicast) and the operands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "loomwire/diagnostics.hpp"
#include "row_support.hpp"

namespace {

using loomwire::ExchangeError;
using loomwire::MulticastPlan;
using loomwire::Plan;
using loomwire::PlanRow;
using loomwire::Result;
using loomwire::Word;
using loomwire::WordKind;
using loomwire::fuzz::FuzzInput;

// Records the events the planners emit.
class Recorder final : public loomwire::Subscriber {
 public:
  struct Recorded {
    loomwire::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  [[nodiscard]] bool enabled(loomwire::Level /*level*/,
                             std::string_view /*target*/) const noexcept override {
    return true;
  }
  void on_event(const loomwire::Event& event) override {
    Recorded recorded{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& field : event.fields)
      recorded.fields.emplace_back(std::string(field.name), field.value);
    events.push_back(std::move(recorded));
  }
  std::vector<Recorded> events;
};

// The one event of a successful plan: debug level, the library's target, `message`, and the
// fields in order with the given values (nullptr: any value).
void check_event(const Recorder& recorder, std::string_view message,
                 std::initializer_list<std::pair<const char*, std::optional<std::string>>> fields) {
  CHECK_EQ(recorder.events.size(), std::size_t{1});
  const Recorder::Recorded& event = recorder.events.front();
  CHECK(event.level == loomwire::Level::Debug);
  CHECK(event.target == loomwire::LIBRARY_TARGET);
  CHECK(event.message == message);
  CHECK_EQ(event.fields.size(), fields.size());
  std::size_t i = 0;
  for (const auto& [name, value] : fields) {
    CHECK(event.fields[i].first == name);
    if (value) CHECK(event.fields[i].second == *value);
    ++i;
  }
}

std::uint32_t physical(std::uint16_t logical) {
  const Result<std::uint16_t> tile = loomwire::fuzz::t1472().physical(logical);
  CHECK(tile.has_value());
  CHECK_EQ(*tile, loomwire::t1472_logical_to_physical(logical));
  return *tile;
}

// The sender row of either planner: the send of min(count, 64) words starting on `start`, a
// continuation (direction 3 for multicast, the route's for point-to-point) for the rest, a span
// of max(start + count, 6), and no address yet.
void check_sender_row(const PlanRow& row, std::uint32_t count, std::int64_t start,
                      std::uint32_t send_direction, std::uint32_t continuation_direction) {
  const std::size_t end = loomwire::fuzz::check_row_layout(row, 0);
  const std::span<const Word> body(row.data(), end);
  CHECK_EQ(loomwire::fuzz::count_kind(body, WordKind::Send), std::size_t{1});
  const std::size_t send = loomwire::fuzz::find_kind(body, WordKind::Send);
  CHECK_EQ(static_cast<std::int64_t>(loomwire::fuzz::span_of(body.first(send))), start);
  CHECK_EQ(loomwire::SEND_DIRECTION.get(row[send]), send_direction);
  CHECK_EQ(loomwire::SEND_BASE_WORD.get(row[send]), 0U);
  CHECK_EQ(loomwire::instruction_advance(row[send]), std::min(count, 64U));
  const std::size_t continuations = loomwire::fuzz::count_kind(body, WordKind::SendContinuation);
  CHECK_EQ(continuations, std::size_t{count > 64 ? 1U : 0U});
  if (continuations != 0) {
    CHECK_EQ(row[send + 1] & 0xF8000000, 0x70000000U);
    CHECK_EQ(loomwire::SEND_DIRECTION.get(row[send + 1]), continuation_direction);
    CHECK_EQ(loomwire::instruction_advance(row[send + 1]), count - 64);
  }
  for (std::size_t i = 1; i < end; ++i) {
    if (i != send && i != send + continuations) {
      CHECK_EQ(loomwire::word_kind(row[i]), WordKind::PlainDelay);
    }
  }
  const std::int64_t span = std::max<std::int64_t>(start + count, 6);
  CHECK_EQ(static_cast<std::int64_t>(loomwire::fuzz::checked_span(row)), span);
}

void fuzz_point_to_point(FuzzInput& in) {
  const std::uint16_t sender = loomwire::fuzz::any_tile(in);
  const std::uint16_t receiver = loomwire::fuzz::any_tile(in);
  const std::uint32_t count = loomwire::fuzz::any_count(in);

  std::optional<ExchangeError> expected;
  std::uint32_t source = 0, destination = 0;
  if (count == 0 || count > loomwire::MAX_EXCHANGE_WORDS) {
    expected = ExchangeError::count(count);
  } else if (sender == receiver) {
    expected = ExchangeError::duplicate_tile();
  } else if (sender >= loomwire::T1472_TILE_COUNT) {
    expected = ExchangeError::tile(sender);
  } else if (receiver >= loomwire::T1472_TILE_COUNT) {
    expected = ExchangeError::tile(receiver);
  } else {
    source = physical(sender);
    destination = physical(receiver);
    const std::int32_t sender_delay = 111 - loomwire::time_to_mux(source, destination);
    if (sender_delay < -1 || sender_delay > 0x7FFFF) {
      expected = ExchangeError::schedule(loomwire::schedule_message::SENDER_DELAY);
    }
  }

  Recorder recorder;
  Result<Plan> plan;
  {
    const loomwire::ScopedSubscriber scope(recorder);
    plan = loomwire::fuzz::t1472().point_to_point(sender, receiver, count);
  }
  if (expected) {
    CHECK(!plan);
    CHECK_EQ(plan.error(), *expected);
    CHECK(recorder.events.empty());
    return;
  }
  CHECK(plan.has_value());
  check_event(recorder, "assembled point-to-point exchange",
              {{"sender_logical", std::to_string(sender)},
               {"receiver_logical", std::to_string(receiver)},
               {"count", std::to_string(count)}});
  CHECK(*plan == *loomwire::fuzz::t1472().point_to_point(sender, receiver, count));

  const std::int32_t mux = loomwire::time_to_mux(source, destination);
  const std::uint32_t route = loomwire::direction(source, destination);
  check_sender_row(plan->sender, count, 112 - std::int64_t{mux}, route, route);

  // The raw receiver row: its patch index names the first XPIC delay, selector 0 until finalised.
  const PlanRow& raw = plan->receiver;
  CHECK_EQ(raw[0], Word{1});
  const std::size_t end = loomwire::fuzz::check_row_layout(raw, 1);
  const std::uint32_t phase = (destination >> 6) * 2;
  CHECK_EQ(loomwire::fuzz::checked_span(raw), std::uint64_t{count} + phase + 170);
  CHECK_EQ(raw[2], loomwire::delay_xpic(112, 0, 0));
  const std::span<const Word> body(raw.data(), end);
  CHECK_EQ(loomwire::fuzz::count_kind(body, WordKind::PicDelay), std::size_t{1});
  CHECK_EQ(loomwire::PIC_ADDRESS.get(body[loomwire::fuzz::find_kind(body, WordKind::PicDelay)]),
           0U);
  CHECK_EQ(loomwire::fuzz::count_kind(body, WordKind::XpicDelay), std::size_t{2});

  const Result<PlanRow> executable =
      loomwire::finalize_point_receiver(raw, static_cast<std::uint16_t>(source));
  CHECK(executable.has_value());
  CHECK_EQ(loomwire::fuzz::check_row_layout(*executable, 0), end - 1);
  CHECK_EQ(loomwire::XPIC_SELECTOR.get((*executable)[1]), source);
  CHECK_EQ(loomwire::fuzz::checked_span(*executable), loomwire::fuzz::checked_span(raw));
}

std::vector<std::uint16_t> any_receivers(FuzzInput& in) {
  std::vector<std::uint16_t> receivers;
  const std::uint8_t shape = in.byte();
  if (shape < 0xE0) {
    // A short list of chosen tiles.
    receivers.resize(shape % 8);
    for (auto& receiver : receivers) receiver = loomwire::fuzz::any_tile(in);
  } else {
    // A run of consecutive tiles, up to every tile of the part, with one tile maybe replaced.
    const std::uint16_t first = loomwire::fuzz::any_tile(in);
    const std::size_t length = in.value({1, 2, 1471, 1472}, 1500) % 1501;
    for (std::size_t i = 0; i < length; ++i)
      receivers.push_back(static_cast<std::uint16_t>(first + i));
    if (!receivers.empty() && in.flag()) {
      receivers[in.u16() % receivers.size()] = loomwire::fuzz::any_tile(in);
    }
  }
  return receivers;
}

void fuzz_multicast(FuzzInput& in) {
  const std::uint16_t sender = loomwire::fuzz::any_tile(in);
  const std::vector<std::uint16_t> receivers = any_receivers(in);
  const std::uint32_t count = loomwire::fuzz::any_count(in);
  const std::uint32_t schedule_offset = in.value({0, 1, 4000, 4067, 4068, 4095, 0xFFFFFFFF}, 4200);

  // The model, step by step.
  std::optional<ExchangeError> expected;
  std::uint32_t source = 0;
  std::vector<std::int32_t> mux_times;
  std::int64_t start = 0;
  if (count == 0 || count > loomwire::MAX_EXCHANGE_WORDS) {
    expected = ExchangeError::count(count);
  } else if (sender >= loomwire::T1472_TILE_COUNT) {
    expected = ExchangeError::tile(sender);
  } else if (receivers.empty()) {
    expected = ExchangeError::receiver_set();
  } else {
    source = physical(sender);
    std::set<std::uint16_t> used{sender};
    for (const std::uint16_t receiver : receivers) {
      if (!used.insert(receiver).second || receiver >= loomwire::T1472_TILE_COUNT) {
        expected = ExchangeError::receiver_set();
        break;
      }
      mux_times.push_back(loomwire::time_to_mux(source, physical(receiver)));
    }
  }
  if (!expected) {
    const std::int32_t minimum = *std::min_element(mux_times.begin(), mux_times.end());
    start = std::int64_t{std::max(-minimum, 0)} + schedule_offset;
    if (start >= 4096) {
      expected = ExchangeError::schedule(loomwire::schedule_message::MULTICAST_START_CYCLE);
    } else {
      for (const std::int32_t mux : mux_times) {
        if (start + mux < 0 || start + mux > 4095) {
          expected = ExchangeError::schedule(loomwire::schedule_message::MULTICAST_RECEIVE_CYCLE);
          break;
        }
      }
    }
  }

  Recorder recorder;
  Result<MulticastPlan> plan;
  {
    const loomwire::ScopedSubscriber scope(recorder);
    plan = loomwire::fuzz::t1472().multicast(sender, receivers, count, schedule_offset);
  }
  if (expected) {
    CHECK(!plan);
    CHECK_EQ(plan.error(), *expected);
    CHECK(recorder.events.empty());
    return;
  }
  CHECK(plan.has_value());
  check_event(recorder, "assembled multicast exchange",
              {{"sender_logical", std::to_string(sender)},
               {"receiver_logical", std::nullopt},
               {"count", std::to_string(count)},
               {"schedule_offset", std::to_string(schedule_offset)}});

  const std::uint32_t route = receivers.size() == 1
                                  ? loomwire::direction(source, physical(receivers[0]))
                                  : loomwire::DIRECTION_BROADCAST;
  check_sender_row(plan->sender, count, start, route, loomwire::DIRECTION_BROADCAST);

  CHECK_EQ(plan->receivers.size(), receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const PlanRow& row = plan->receivers[i];
    const std::size_t end = loomwire::fuzz::check_row_layout(row, 0);
    const std::span<const Word> body(row.data(), end);
    const auto receive_cycle = static_cast<std::uint32_t>(start + mux_times[i]);
    const std::uint32_t phase = (physical(receivers[i]) >> 6) * 2;
    // Index 1 selects the sender on the receive cycle.
    CHECK_EQ(loomwire::word_kind(row[1]), WordKind::XpicDelay);
    CHECK_EQ(loomwire::instruction_advance(row[1]), receive_cycle + 1);
    CHECK_EQ(loomwire::XPIC_SELECTOR.get(row[1]), source);
    CHECK_EQ(loomwire::XPIC_FLAG.get(row[1]), 0U);
    CHECK_EQ(loomwire::fuzz::checked_span(row),
             std::uint64_t{receive_cycle} + 1 + phase + 57 + count);
    CHECK_EQ(loomwire::fuzz::count_kind(body, WordKind::PicDelay), std::size_t{1});
    CHECK_EQ(loomwire::PIC_ADDRESS.get(body[loomwire::fuzz::find_kind(body, WordKind::PicDelay)]),
             0x14000U);
    CHECK_EQ(loomwire::fuzz::count_kind(body, WordKind::XpicDelay),
             std::size_t{count == 1 ? 1U : 2U});
    for (std::size_t j = 2; j < end; ++j) {
      if (loomwire::word_kind(row[j]) == WordKind::XpicDelay) {
        CHECK_EQ(loomwire::XPIC_SELECTOR.get(row[j]), loomwire::DATA_STAGE_SELECTOR);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  do {
    if (in.byte() % 2 == 0) {
      fuzz_point_to_point(in);
    } else {
      fuzz_multicast(in);
    }
  } while (!in.empty());
  return 0;
}
