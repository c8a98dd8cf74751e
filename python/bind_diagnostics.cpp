// Diagnostic events: levels, collected events, and the context manager that collects them on
// one thread.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"

namespace loomwire::python {
namespace {

// Python - Diagnostics

// An event as Python keeps it: owned text, fields in order.
struct CollectedEvent {
  Level level = Level::Debug;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const CollectedEvent&, const CollectedEvent&) = default;
};

std::string event_line(const CollectedEvent& event) {
  std::vector<EventField> fields;
  fields.reserve(event.fields.size());
  for (const auto& [name, value] : event.fields) fields.push_back(EventField{name, value});
  return format_event(Event{event.level, event.target, event.message, fields});
}

// Appends every event up to `most_verbose` to a Python list. Called on the planning thread,
// which holds the interpreter lock (the bindings never release it).
class ListSubscriber final : public Subscriber {
 public:
  explicit ListSubscriber(Level most_verbose) : most_verbose_(most_verbose) {}
  [[nodiscard]] bool enabled(Level level, std::string_view /*target*/) const noexcept override {
    return level <= most_verbose_;
  }
  void on_event(const Event& event) override {
    const py::gil_scoped_acquire gil;
    CollectedEvent collected{
        event.level, std::string(event.target), std::string(event.message), {}};
    for (const EventField& field : event.fields) {
      collected.fields.emplace_back(std::string(field.name), field.value);
    }
    // The library calls this from inside a plan: an event that cannot be stored is dropped
    // rather than thrown through the planner.
    try {
      events_.append(py::cast(std::move(collected)));
    } catch (const py::error_already_set&) {
      PyErr_Clear();
    }
  }
  [[nodiscard]] const py::list& events() const noexcept { return events_; }

 private:
  py::list events_;
  Level most_verbose_;
};

// The context manager behind collect_events(): installs a ListSubscriber for the entering thread
// while the `with` block runs. Collectors on one thread nest and must be left in reverse order.
class EventCollector {
 public:
  explicit EventCollector(Level most_verbose)
      : subscriber_(std::make_unique<ListSubscriber>(most_verbose)) {}
  EventCollector(const EventCollector&) = delete;
  EventCollector& operator=(const EventCollector&) = delete;

  ~EventCollector() {
    if (!scope_) return;
    if (active_on_this_thread()) {
      leave();
    } else {
      // Still installed on another thread (or below other collectors): that thread may deliver
      // to it yet, so it is kept for the life of the process.
      orphans().push_back({std::move(subscriber_), std::move(scope_)});
    }
  }

  py::list enter() {
    if (scope_) throw std::runtime_error("this event collector is already collecting");
    scope_ = std::make_unique<ScopedSubscriber>(*subscriber_);
    active().push_back(this);
    return subscriber_->events();
  }

  void exit() {
    if (!scope_) throw std::runtime_error("this event collector is not collecting");
    if (!active_on_this_thread()) {
      throw std::runtime_error("event collectors must be left on their thread, innermost first");
    }
    leave();
  }

  [[nodiscard]] const py::list& events() const noexcept { return subscriber_->events(); }

 private:
  // Collectors dropped while still installed; never destroyed, since the interpreter may be gone
  // by the time static objects are.
  struct Orphan {
    std::unique_ptr<ListSubscriber> subscriber;
    std::unique_ptr<ScopedSubscriber> scope;
  };
  static std::vector<Orphan>& orphans() {
    static auto* kept = new std::vector<Orphan>();
    return *kept;
  }
  static std::vector<EventCollector*>& active() {
    thread_local std::vector<EventCollector*> collectors;
    return collectors;
  }
  bool active_on_this_thread() const { return !active().empty() && active().back() == this; }
  void leave() {
    active().pop_back();
    scope_.reset();
  }

  std::unique_ptr<ListSubscriber> subscriber_;
  std::unique_ptr<ScopedSubscriber> scope_;
};

void define_diagnostics(py::module_& m) {
  enum_from_table<Level>(m, "Level", "The level of a diagnostic event, most severe first.");
  m.def(
      "level_name", [](Level level) { return std::string(level_name(level)); }, py::arg("level"),
      "'error', 'warn', 'info', 'debug' or 'trace'.");

  value_class<CollectedEvent>(
      m, "Event", "One diagnostic event: level, target, message and named text fields in order.",
      [](const CollectedEvent& e) {
        py::list fields;
        for (const auto& [name, value] : e.fields) fields.append(py::make_tuple(name, value));
        return class_repr("Event", {{"level", py::str(py::cast(e.level)).cast<std::string>()},
                                    {"target", repr_of(py::str(e.target))},
                                    {"message", repr_of(py::str(e.message))},
                                    {"fields", repr_of(fields)}});
      })
      .def_readonly("level", &CollectedEvent::level)
      .def_readonly("target", &CollectedEvent::target)
      .def_readonly("message", &CollectedEvent::message)
      .def_property_readonly(
          "fields",
          [](const CollectedEvent& e) {
            py::list fields;
            for (const auto& [name, value] : e.fields) fields.append(py::make_tuple(name, value));
            return fields;
          },
          "(name, value) pairs, values as text.")
      .def("__str__", &event_line, "The text line a stream subscriber writes.");

  py::class_<EventCollector>(m, "EventCollector",
                             "Collects the library's events on this thread while a `with` block "
                             "runs; made by collect_events().")
      .def_property_readonly("events", &EventCollector::events)
      .def("__enter__", &EventCollector::enter)
      .def("__exit__", [](EventCollector& collector, const py::args&) {
        collector.exit();
        return false;
      });
  m.def(
      "collect_events",
      [](Level most_verbose) { return std::make_unique<EventCollector>(most_verbose); },
      py::arg("most_verbose") = Level::Trace,
      "A context manager collecting, into the list it yields, every event up to `most_verbose`\n"
      "that the library emits on this thread inside the `with` block.");
}

}  // namespace

void bind_diagnostics(py::module_& m) {
  define_diagnostics(m);
  strict_enum<Level>();
}

}  // namespace loomwire::python
