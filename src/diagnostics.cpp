// Diagnostic event delivery: a process-wide subscriber, a per-thread override, and a counter of
// installed subscribers that keeps the no-subscriber path to one relaxed load.
#include "loomwire/diagnostics.hpp"

#include <atomic>
#include <ostream>

namespace loomwire {
namespace {

// Holds a borrowed pointer that nothing here deletes. The release half of the exchange in
// `set_global_subscriber` pairs with the acquire load in `current_subscriber`, so a thread that
// sees the pointer also sees the object built before it was installed.
std::atomic<Subscriber*> global_subscriber{nullptr};
// Number of installed subscribers, global and per thread; zero means nobody listens.
std::atomic<unsigned> installed{0};
thread_local Subscriber* thread_subscriber = nullptr;

// The thread's override replaces the global subscriber: if it declines an event, the global one is
// not asked.
Subscriber* current_subscriber() noexcept {
  if (thread_subscriber != nullptr) return thread_subscriber;
  return global_subscriber.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  return name_in(enum_names(level), level, "unknown");
}

void set_global_subscriber(Subscriber* subscriber) noexcept {
  Subscriber* previous = global_subscriber.exchange(subscriber, std::memory_order_acq_rel);
  // Only a change between null and non-null moves the count: null to A adds one, A to B leaves it,
  // B to null subtracts one.
  if (previous == nullptr && subscriber != nullptr)
    installed.fetch_add(1, std::memory_order_relaxed);
  if (previous != nullptr && subscriber == nullptr)
    installed.fetch_sub(1, std::memory_order_relaxed);
}

// Saving the previous override lets scopes nest; they must end in reverse order, on the thread
// that created them.
ScopedSubscriber::ScopedSubscriber(Subscriber& subscriber) noexcept : previous_(thread_subscriber) {
  thread_subscriber = &subscriber;
  installed.fetch_add(1, std::memory_order_relaxed);
}

ScopedSubscriber::~ScopedSubscriber() {
  thread_subscriber = previous_;
  installed.fetch_sub(1, std::memory_order_relaxed);
}

bool event_enabled(Level level, std::string_view target) noexcept {
  if (installed.load(std::memory_order_relaxed) == 0) return false;
  // A nonzero count may come from another thread's override, so this thread can still find no
  // subscriber.
  const Subscriber* subscriber = current_subscriber();
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void emit_event(const Event& event) {
  Subscriber* subscriber = current_subscriber();
  if (subscriber != nullptr && subscriber->enabled(event.level, event.target)) {
    subscriber->on_event(event);
  }
}

std::string format_event(const Event& event) {
  std::string line(level_name(event.level));
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const EventField& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  return line;
}

bool StreamSubscriber::enabled(Level level, std::string_view /*target*/) const noexcept {
  return level <= most_verbose_;
}

void StreamSubscriber::on_event(const Event& event) {
  // Formatting before taking the lock keeps other threads waiting only for the write itself.
  const std::string line = format_event(event);
  const std::lock_guard lock(mutex_);
  out_ << line << '\n' << std::flush;
}

}  // namespace loomwire
