/*
 * Checks which diagnostic events the topology planner emits, and who receives them. A recording
 * subscriber is installed for the current thread by a scope object, or for all threads through the
 * global setter, then a plan is made and the recorded events are compared with the expected ones.
 * The subscriber also counts how often it was asked whether it wants an event, so the tests can
 * tell an event that was declined from one that was never offered. The last test checks the text
 * that the stream subscriber writes.
 */
#include "loomwire/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loomwire/topology.hpp"
#include "support/printers.hpp"

namespace loomwire {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Owns copies of an event's text, so a recording can be compared after on_event has returned. The
// defaulted equality compares fields as a vector, so their order matters as well as their names
// and values.
struct Recorded {
  Level level;
  std::string target, message;
  Fields fields;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Recorded. Failed comparisons then print readable events.
void PrintTo(const Recorded& event, std::ostream* out) {
  *out << level_name(event.level) << ' ' << event.target << ": " << event.message;
  for (const auto& [name, value] : event.fields) *out << ' ' << name << '=' << value;
}

// Keeps every event it is given; wants events up to `most_verbose` for `wanted_target`.
class RecordingSubscriber final : public Subscriber {
 public:
  // The target is kept as a view, so the string passed in must outlive the subscriber; a literal
  // does.
  explicit RecordingSubscriber(Level most_verbose = Level::Trace,
                               std::string_view wanted_target = LIBRARY_TARGET)
      : most_verbose_(most_verbose), wanted_target_(wanted_target) {}

  // Counts the question even when the answer is no. More verbose levels compare greater: with a
  // limit of Info, a Debug event is declined.
  bool enabled(Level level, std::string_view target) const noexcept override {
    const std::lock_guard lock(mutex_);
    ++questions_;
    return level <= most_verbose_ && target == wanted_target_;
  }
  void on_event(const Event& event) override {
    Recorded recorded{event.level, std::string(event.target), std::string(event.message), {}};
    for (const EventField& field : event.fields) {
      recorded.fields.emplace_back(std::string(field.name), field.value);
    }
    // The copy is built before the lock is taken, so the mutex is held only for the append.
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
  }
  // Returns a copy made under the lock, so the caller can read it while other threads still
  // record.
  std::vector<Recorded> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t questions() const {
    const std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  Level most_verbose_;
  std::string_view wanted_target_;
  // Guards questions_ and events_, since a global subscriber can be called from several threads.
  // It and the counter are mutable because enabled() is const.
  mutable std::mutex mutex_;
  mutable std::size_t questions_ = 0;
  std::vector<Recorded> events_;
};

Recorded point_event(const char* sender, const char* receiver, const char* count) {
  return {Level::Debug,
          "loomwire",
          "assembled point-to-point exchange",
          {{"sender_logical", sender}, {"receiver_logical", receiver}, {"count", count}}};
}

// The receivers arrive as one text value in list form, such as "[274, 1286]", not as one field per
// receiver.
Recorded multicast_event(const char* sender, const char* receivers, const char* count,
                         const char* offset) {
  return {Level::Debug,
          "loomwire",
          "assembled multicast exchange",
          {{"sender_logical", sender},
           {"receiver_logical", receivers},
           {"count", count},
           {"schedule_offset", offset}}};
}

TEST(PlannerEventTest, SuccessfulPlansEmitOneEventEach) {
  const Topology topology = Topology::t1472();
  const struct {
    const char* name;
    std::function<bool()> plan;
    Recorded want;
  } rows[] = {
      {"point_to_point", [&] { return topology.point_to_point(0, 1286, 3).has_value(); },
       point_event("0", "1286", "3")},
      {"point_to_point_largest",
       [&] { return topology.point_to_point(1471, 1470, 4148).has_value(); },
       point_event("1471", "1470", "4148")},
      {"multicast",
       [&] {
         return topology.multicast(0, std::vector<std::uint16_t>{274, 1286}, 3, 0).has_value();
       },
       multicast_event("0", "[274, 1286]", "3", "0")},
      {"multicast_one_receiver",
       [&] {
         // 4046 is the last offset that works for this sender, receiver and count: the failing
         // rows of the next test use the same three with 4047.
         return topology.multicast(736, std::vector<std::uint16_t>{100}, 1, 4046).has_value();
       },
       multicast_event("736", "[100]", "1", "4046")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSubscriber subscriber;
    // Declared after the subscriber, so it is destroyed first and the subscriber is uninstalled
    // while still alive.
    const ScopedSubscriber scope(subscriber);
    ASSERT_TRUE(row.plan());
    EXPECT_EQ(subscriber.events(), std::vector<Recorded>{row.want});
  }
}

TEST(PlannerEventTest, FailedPlansEmitNothing) {
  const Topology topology = Topology::t1472();
  const std::vector<std::uint16_t> none, repeated{1, 1}, one{1}, late{100};
  // Each row breaks one rule and must be refused. Tile 1472, for example, is one past the last
  // tile, 1471, which the successful plans use as a sender.
  const struct {
    const char* name;
    std::function<bool()> plan;
  } rows[] = {
      {"point_count", [&] { return topology.point_to_point(0, 1, 0).has_value(); }},
      {"point_duplicate", [&] { return topology.point_to_point(5, 5, 1).has_value(); }},
      {"point_sender_tile", [&] { return topology.point_to_point(1472, 0, 1).has_value(); }},
      {"point_receiver_tile", [&] { return topology.point_to_point(0, 1472, 1).has_value(); }},
      {"multicast_count", [&] { return topology.multicast(0, one, 4149, 0).has_value(); }},
      {"multicast_sender_tile", [&] { return topology.multicast(1472, one, 1, 0).has_value(); }},
      {"multicast_no_receivers", [&] { return topology.multicast(0, none, 1, 0).has_value(); }},
      {"multicast_repeat", [&] { return topology.multicast(0, repeated, 1, 0).has_value(); }},
      {"multicast_start", [&] { return topology.multicast(0, one, 1, 4068).has_value(); }},
      {"multicast_receive", [&] { return topology.multicast(736, late, 1, 4047).has_value(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSubscriber subscriber;
    const ScopedSubscriber scope(subscriber);
    EXPECT_FALSE(row.plan());
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_EQ(subscriber.questions(), 0U);  // a failed plan does not even ask
  }
}

// The planner asks before it builds anything; a subscriber that declines debug events, or wants
// another target, is asked once and given nothing.
TEST(PlannerEventTest, DeclinedEventsAreNeverDelivered) {
  const Topology topology = Topology::t1472();
  // One subscriber declines by level, the other accepts every level but names a different target,
  // so both halves of the test in enabled() are covered.
  RecordingSubscriber quiet(Level::Info);
  RecordingSubscriber elsewhere(Level::Trace, "another_target");
  for (RecordingSubscriber* subscriber : {&quiet, &elsewhere}) {
    const ScopedSubscriber scope(*subscriber);
    ASSERT_TRUE(topology.point_to_point(0, 1286, 3).has_value());
    EXPECT_TRUE(subscriber->events().empty());
    EXPECT_EQ(subscriber->questions(), 1U);
  }
  EXPECT_FALSE(event_enabled(Level::Debug, LIBRARY_TARGET));  // nobody listens any more
}

TEST(PlannerEventTest, GlobalSubscriberHearsEveryThreadUnlessOneHasItsOwn) {
  const Topology topology = Topology::t1472();
  RecordingSubscriber global;
  RecordingSubscriber local;
  // Only the pointer is handed over, so it has to be reset before this local object goes away.
  set_global_subscriber(&global);
  std::thread worker([&] { ASSERT_TRUE(topology.point_to_point(1, 2, 7).has_value()); });
  // Joining first makes sure the worker's event is recorded before the global subscriber is
  // replaced or read.
  worker.join();
  {
    // On this thread the scoped subscriber takes the place of the global one, so the plan with
    // count 8 shows up in local alone.
    const ScopedSubscriber scope(local);
    ASSERT_TRUE(topology.point_to_point(2, 1, 8).has_value());
  }
  set_global_subscriber(nullptr);
  // Nobody is installed now: the plan still succeeds, but count 9 appears in neither recording.
  ASSERT_TRUE(topology.point_to_point(3, 1, 9).has_value());
  EXPECT_EQ(global.events(), std::vector<Recorded>{point_event("1", "2", "7")});
  EXPECT_EQ(local.events(), std::vector<Recorded>{point_event("2", "1", "8")});
}

TEST(StreamSubscriberTest, WritesOneLinePerEvent) {
  const Topology topology = Topology::t1472();
  std::ostringstream out;
  StreamSubscriber subscriber(out);
  {
    const ScopedSubscriber scope(subscriber);
    ASSERT_TRUE(topology.point_to_point(0, 1286, 3).has_value());
    ASSERT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{274, 1286}, 3, 0).has_value());
    // A refused plan writes nothing, so the expected text below has two lines for three calls.
    ASSERT_FALSE(topology.point_to_point(0, 0, 3).has_value());
  }
  EXPECT_EQ(out.str(),
            "debug loomwire: assembled point-to-point exchange sender_logical=0 "
            "receiver_logical=1286 count=3\n"
            "debug loomwire: assembled multicast exchange sender_logical=0 "
            "receiver_logical=[274, 1286] count=3 schedule_offset=0\n");

  std::ostringstream quiet_out;
  // With the limit at Info, the planner's debug event leaves the stream empty.
  StreamSubscriber quiet(quiet_out, Level::Info);
  const ScopedSubscriber scope(quiet);
  ASSERT_TRUE(topology.point_to_point(0, 1286, 3).has_value());
  EXPECT_EQ(quiet_out.str(), "");
}

}  // namespace
}  // namespace loomwire
