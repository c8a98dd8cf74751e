// Diagnostic events: the one outward effect of the library. A planner emits one debug event per
// plan assembled; a host program sees them by installing a Subscriber. With none installed,
// asking whether an event is wanted costs one relaxed atomic load and nothing is built.
//
// Installing a subscriber for the whole process:
//
//   loomwire::StreamSubscriber to_stderr(std::cerr);        // must outlive its installation
//   loomwire::set_global_subscriber(&to_stderr);
//   ... plan ...
//   loomwire::set_global_subscriber(nullptr);
//
// For tests, ScopedSubscriber installs one for the current thread only, for its lifetime; it
// takes precedence over the global subscriber on that thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "loomwire/error.hpp"

namespace loomwire {

// Most severe first: X(enumerator, name).
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_LEVELS(X) \
  X(Error, "error") X(Warn, "warn") X(Info, "info") X(Debug, "debug") X(Trace, "trace")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class Level : std::uint8_t {
#define LOOMWIRE_LEVEL_ENUMERATOR(value, text) value,
  LOOMWIRE_LEVELS(LOOMWIRE_LEVEL_ENUMERATOR)
#undef LOOMWIRE_LEVEL_ENUMERATOR
};

inline constexpr std::array LEVEL_NAMES{
#define LOOMWIRE_LEVEL_NAME(value, text) EnumName<Level>{Level::value, text, #value},
    LOOMWIRE_LEVELS(LOOMWIRE_LEVEL_NAME)
#undef LOOMWIRE_LEVEL_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<Level>> enum_names(Level /*value*/) noexcept {
  return LEVEL_NAMES;
}

// "error", "warn", "info", "debug", "trace".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// The target of every event the library emits.
inline constexpr std::string_view LIBRARY_TARGET = "loomwire";

struct EventField {
  std::string_view name;  // a static name
  std::string value;      // the value as text
};

struct Event {
  Level level = Level::Debug;
  std::string_view target;
  std::string_view message;
  std::span<const EventField> fields;  // in order
};

// Receives events. Implementations decide what they want (enabled) and take what they get
// (on_event); both may be called from any thread that plans.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs `subscriber` for the whole process (nullptr removes it). The subscriber is not owned
// and must stay alive until it is replaced.
void set_global_subscriber(Subscriber* subscriber) noexcept;

// Installs a subscriber for the current thread for the lifetime of this object, restoring the
// thread's previous one afterwards.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Subscriber& subscriber) noexcept;
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  Subscriber* previous_;
};

// Whether an event of `level` for `target` would reach a subscriber. Ask before building fields.
[[nodiscard]] bool event_enabled(Level level, std::string_view target) noexcept;

// Delivers the event to the current thread's subscriber, else the global one, if it wants it.
void emit_event(const Event& event);

// Writes each event as one text line: `debug loomwire: assembled point-to-point exchange
// sender_logical=0 receiver_logical=1286 count=3`. Lines from several threads do not interleave.
class StreamSubscriber final : public Subscriber {
 public:
  explicit StreamSubscriber(std::ostream& out, Level most_verbose = Level::Debug) noexcept
      : out_(out), most_verbose_(most_verbose) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override;
  void on_event(const Event& event) override;

 private:
  std::ostream& out_;
  Level most_verbose_;
  std::mutex mutex_;
};

// The text line StreamSubscriber writes, without the newline.
[[nodiscard]] std::string format_event(const Event& event);

}  // namespace loomwire
