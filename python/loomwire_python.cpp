// The `_loomwire` extension behind the Python package `loomwire`: the library's values as small
// immutable classes, words and rows as lists of int, every library error raised as ExchangeError.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "common.hpp"
#include "loomwire/loomwire.hpp"

namespace py = pybind11;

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

// Python - Module parts

void bind_errors(py::module_& m) {
  py::enum_<ErrorKind>(m, "ErrorKind", "The kind of an ExchangeError.")
      .value("Tile", ErrorKind::Tile, "a logical tile the topology does not contain (value)")
      .value("DuplicateTile", ErrorKind::DuplicateTile, "an exchange from a tile to itself")
      .value("Count", ErrorKind::Count, "a word count outside 1..4148 (value)")
      .value("ReceiverSet", ErrorKind::ReceiverSet, "a multicast receiver list it cannot serve")
      .value("Schedule", ErrorKind::Schedule, "an operand, timing or layout failure (message)")
      .value("PlanOffsetRange", ErrorKind::PlanOffsetRange,
             "an offset a row cannot absorb (value: cycles, maximum)")
      .value("Address", ErrorKind::Address, "a buffer address that cannot be patched (value)")
      .value("HostPacket", ErrorKind::HostPacket, "host transfer or program parameters");
  m.def(
      "kind_name", [](ErrorKind kind) { return std::string(kind_name(kind)); }, py::arg("kind"),
      "The kind's name as in the debug form ('Tile', 'Schedule', ...).");
  m.def(
      "_error_debug_form",
      [](ErrorKind kind, std::uint32_t value, std::uint32_t maximum, const std::string& message) {
        return to_string(error_from(kind, value, maximum, message));
      },
      py::arg("kind"), py::arg("value"), py::arg("maximum"), py::arg("message"));
  m.def(
      "_error_sentence",
      [](ErrorKind kind, std::uint32_t value, std::uint32_t maximum, const std::string& message) {
        return describe(error_from(kind, value, maximum, message));
      },
      py::arg("kind"), py::arg("value"), py::arg("maximum"), py::arg("message"));
  m.def(
      "_set_error_class",
      [](const py::object& cls) {
        if (error_class != nullptr) throw std::runtime_error("the error class is already set");
        error_class = cls.inc_ref().ptr();
      },
      py::arg("cls"));
}

void bind_field(py::module_& m) {
  value_class<Field>(
      m, "Field", "A field of a word, named by shift and width (1..31 bits).",
      [](const Field& f) {
        return class_repr("Field",
                          {{"shift", std::to_string(f.shift)}, {"width", std::to_string(f.width)}});
      },
      // The C++ type has no operator== of its own.
      [](const Field& a, const Field& b) { return a.shift == b.shift && a.width == b.width; })
      .def(py::init([](unsigned shift, unsigned width) {
             if (width < 1 || width > 31 || shift > 32 - width) {
               throw py::value_error("a field is 1..31 bits wide and ends by bit 31");
             }
             return Field{shift, width};
           }),
           py::arg("shift"), py::arg("width"))
      .def_readonly("shift", &Field::shift)
      .def_readonly("width", &Field::width)
      .def("max", &Field::max, "The largest value the field holds.")
      .def("mask", &Field::mask, "The field's bits in place.")
      .def("fits", &Field::fits, py::arg("v"), "Whether `v` fits the field unmasked.")
      .def("fits_signed", &Field::fits_signed, py::arg("v"),
           "Whether `v` fits as a two's complement number of the field's width.")
      .def("place", &Field::place, py::arg("v"), "`v` masked to the field and shifted into place.")
      .def("get", &Field::get, py::arg("w"), "The field's value in word `w`.")
      .def("set", &Field::set, py::arg("w"), py::arg("v"),
           "Word `w` with the field rewritten to `v` (masked).");
}

void bind_constants(py::module_& m) {
#define LOOMWIRE_CONSTANT(name) m.attr(#name) = name
  LOOMWIRE_CONSTANT(T1472_TILE_COUNT);
  LOOMWIRE_CONSTANT(MAX_EXCHANGE_WORDS);
  LOOMWIRE_CONSTANT(PLAN_ROW_WORDS);
  LOOMWIRE_CONSTANT(MAX_DELAY_CYCLES);
  LOOMWIRE_CONSTANT(DATA_STAGE_SELECTOR);
  LOOMWIRE_CONSTANT(DELAY_CYCLES);
  LOOMWIRE_CONSTANT(PIC_ADDRESS);
  LOOMWIRE_CONSTANT(PIC_FLAG);
  LOOMWIRE_CONSTANT(PIC_ADVANCE);
  LOOMWIRE_CONSTANT(XPIC_SELECTOR);
  LOOMWIRE_CONSTANT(XPIC_FLAG);
  LOOMWIRE_CONSTANT(XPIC_ADVANCE);
  LOOMWIRE_CONSTANT(SEND_DIRECTION);
  LOOMWIRE_CONSTANT(SEND_BASE_WORD);
  LOOMWIRE_CONSTANT(SEND_COUNT);
  LOOMWIRE_CONSTANT(SEND_OFF_BASE_WORD);
  LOOMWIRE_CONSTANT(SEND_OFF_COUNT_HIGH);
  LOOMWIRE_CONSTANT(REGISTER);
  LOOMWIRE_CONSTANT(SETZI_IMMEDIATE);
  LOOMWIRE_CONSTANT(SECOND_REGISTER);
  LOOMWIRE_CONSTANT(THIRD_REGISTER);
  LOOMWIRE_CONSTANT(SCALAR_SUB_OPCODE);
  LOOMWIRE_CONSTANT(SHORT_IMMEDIATE);
  LOOMWIRE_CONSTANT(ADD_IMMEDIATE);
  LOOMWIRE_CONSTANT(CODE_WORD_ADDRESS);
  LOOMWIRE_CONSTANT(SPECIAL_REGISTER);
  LOOMWIRE_CONSTANT(SYNC_IMMEDIATE);
  LOOMWIRE_CONSTANT(LONG_OPCODE_MASK);
  LOOMWIRE_CONSTANT(SEND_OPCODE);
  LOOMWIRE_CONSTANT(SEND_OFF_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_OPCODE_MASK);
  LOOMWIRE_CONSTANT(DELAY_PIC_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_XPIC_OPCODE);
  LOOMWIRE_CONSTANT(DELAY_PIC_OPCODE_MASK);
  LOOMWIRE_CONSTANT(BR_OPCODE);
  LOOMWIRE_CONSTANT(SETZI_OPCODE);
  LOOMWIRE_CONSTANT(PUT_SPECIAL_OPCODE);
  LOOMWIRE_CONSTANT(CALL_OPCODE);
  LOOMWIRE_CONSTANT(BRZ_OPCODE);
  LOOMWIRE_CONSTANT(LD32_OPCODE);
  LOOMWIRE_CONSTANT(ST32_OPCODE);
  LOOMWIRE_CONSTANT(ADD_OPCODE);
  LOOMWIRE_CONSTANT(AND_OPCODE);
  LOOMWIRE_CONSTANT(SHL_OPCODE);
  LOOMWIRE_CONSTANT(RETURN_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_3_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_0_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_ALL_INSTRUCTION);
  LOOMWIRE_CONSTANT(SYNC_HOST_INSTRUCTION);
  LOOMWIRE_CONSTANT(DIRECTION_POSITIVE);
  LOOMWIRE_CONSTANT(DIRECTION_NEGATIVE);
  LOOMWIRE_CONSTANT(DIRECTION_BROADCAST);
  LOOMWIRE_CONSTANT(MAX_HOST_PHYSICAL_TILE);
  LOOMWIRE_CONSTANT(HOST_XREQ_TILE_MASK);
  LOOMWIRE_CONSTANT(HOST_TILE_WINDOW_BEGIN);
  LOOMWIRE_CONSTANT(HOST_TILE_WINDOW_END);
  LOOMWIRE_CONSTANT(HOST_TILE_ADDRESS_ALIGN);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_STREAM_END_BITS);
  LOOMWIRE_CONSTANT(HOST_PAGE_BYTES);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_MAX_BYTES);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_MAX_BYTES);
  LOOMWIRE_CONSTANT(HOST_MUX_BASE);
  LOOMWIRE_CONSTANT(HOST_SHORT_MIN_BYTES);
  LOOMWIRE_CONSTANT(HOST_SHORT_MAX_BYTES);
  LOOMWIRE_CONSTANT(HOST_SHORT_ALIGN);
  LOOMWIRE_CONSTANT(HOST_LONG_MIN_BYTES);
  LOOMWIRE_CONSTANT(HOST_LONG_ALIGN);
  LOOMWIRE_CONSTANT(HOST_UNALIGNED_CHUNK_BYTES);
  LOOMWIRE_CONSTANT(HOST_ADDRESS_LENGTH_MAX);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_SHORT_KIND);
  LOOMWIRE_CONSTANT(HOST_TO_TILE_LONG_KIND);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_SHORT_KIND);
  LOOMWIRE_CONSTANT(TILE_TO_HOST_LONG_KIND);
  LOOMWIRE_CONSTANT(ZERO_BYTE_READ_KIND);
  LOOMWIRE_CONSTANT(HOST_MUX_SPECIAL);
  LOOMWIRE_CONSTANT(HOST_TRANSFER_SPECIAL);
  LOOMWIRE_CONSTANT(HOST_SCRATCH_REGISTER);
  LOOMWIRE_CONSTANT(HOST_MUX_IDLE);
  LOOMWIRE_CONSTANT(HOST_XREQ_WORD0_ENDPOINTS);
  LOOMWIRE_CONSTANT(MAX_HOST_ENDPOINT_INDEX);
  LOOMWIRE_CONSTANT(HOST_HEADER_WORDS);
#undef LOOMWIRE_CONSTANT
  m.attr("LIBRARY_TARGET") = std::string(LIBRARY_TARGET);

  // Every Schedule text under the name the library gives it: the text in upper case, words
  // joined by underscores ("shift-left operand" is SHIFT_LEFT_OPERAND).
  py::module_ messages = m.def_submodule(
      "schedule_message",
      "The text of every Schedule error: ExchangeError.schedule(schedule_message.SENDER_DELAY).");
  py::list all;
  for (const std::string_view text : schedule_message::ALL) {
    std::string name;
    for (const char c : text) {
      name += (c == ' ' || c == '-')
                  ? '_'
                  : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    messages.attr(name.c_str()) = std::string(text);
    all.append(std::string(text));
  }
  messages.attr("ALL") = py::tuple(all);
  m.def("checked_add", &checked_add, py::arg("a"), py::arg("b"),
        "a + b, or None when the sum does not fit 32 bits.");
  m.attr("__version__") = VERSION;
}

void bind_encoding(py::module_& m) {
  py::enum_<WordKind>(m, "WordKind", "The exchange kind of a word, as the timeline sees it.")
      .value("PlainDelay", WordKind::PlainDelay)
      .value("PicDelay", WordKind::PicDelay)
      .value("XpicDelay", WordKind::XpicDelay)
      .value("SendContinuation", WordKind::SendContinuation)
      .value("Send", WordKind::Send)
      .value("Other", WordKind::Other);
}

void bind_topology(py::module_& m) {

  py::class_<Topology>(m, "Topology",
                       "An immutable logical-to-physical tile table and the exchange planners.")
      .def_static("t1472", &Topology::t1472, "The 1472-tile part.")
      .def("__repr__", [](const Topology& topology) {
        return class_repr("Topology", {{"tile_count", std::to_string(topology.tile_count())}});
      });
}

void bind_plans(py::module_& m) {
  auto plan_class =
      value_class<Plan>(m, "Plan", "The two rows of a point-to-point exchange.",
                        [](const Plan& plan) {
                          return class_repr("Plan", {{"sender", words_repr(plan.sender)},
                                                     {"receiver", words_repr(plan.receiver)}});
                        })
          .def(py::init([](const py::handle& sender, const py::handle& receiver) {
                 return Plan{row_from(sender, "sender"), row_from(receiver, "receiver")};
               }),
               py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
               py::arg("receiver") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0));
  row_attribute<Plan, &Plan::sender>(plan_class, "sender", "The sender's row.");
  row_attribute<Plan, &Plan::receiver>(plan_class, "receiver",
                                       "The raw receiver row: its patch index at index 0.");

  value_class<MulticastPlan>(
      m, "MulticastPlan", "The rows of a multicast: the sender's and one per receiver.",
      [](const MulticastPlan& plan) {
        std::string receivers = "[";
        for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
          if (i != 0) receivers += ", ";
          receivers += words_repr(plan.receivers[i]);
        }
        receivers += ']';
        return class_repr("MulticastPlan",
                          {{"sender", words_repr(plan.sender)}, {"receivers", receivers}});
      })
      .def(py::init([](const py::handle& sender, const py::handle& receivers) {
             MulticastPlan plan{row_from(sender, "sender"), {}};
             const auto rows = py::reinterpret_steal<py::object>(
                 PySequence_Fast(receivers.ptr(), "receivers must be a sequence of rows"));
             if (!rows) throw py::error_already_set();
             const Py_ssize_t size = PySequence_Fast_GET_SIZE(rows.ptr());
             for (Py_ssize_t i = 0; i < size; ++i) {
               plan.receivers.push_back(row_from(PySequence_Fast_GET_ITEM(rows.ptr(), i),
                                                 "receivers[" + std::to_string(i) + "]"));
             }
             return plan;
           }),
           py::arg("sender") = py::make_tuple(0, 0, 0, 0, 0, 0, 0, 0, 0),
           py::arg("receivers") = py::tuple())
      .def_property_readonly("sender",
                             [](const MulticastPlan& plan) { return list_of(plan.sender); })
      .def_property_readonly(
          "receivers",
          [](const MulticastPlan& plan) {
            py::list out;
            for (const PlanRow& row : plan.receivers) out.append(list_of(row));
            return out;
          },
          "One row per receiver, in argument order.");

  value_class<NormalizedSend>(
      m, "NormalizedSend", "The send word normalize_sender_instruction cleared, and where.",
      [](const NormalizedSend& send) {
        return class_repr("NormalizedSend", {{"position", std::to_string(send.position)},
                                             {"previous", std::to_string(send.previous)}});
      })
      .def(py::init([](std::size_t position, Word previous) {
             return NormalizedSend{position, previous};
           }),
           py::arg("position") = 0, py::arg("previous") = 0)
      .def_readonly("position", &NormalizedSend::position)
      .def_readonly("previous", &NormalizedSend::previous);

  py::class_<PlanProgramBuilder>(m, "PlanProgramBuilder",
                                 "Joins the rows of one tile into one straight-line program.")
      .def(py::init<>())
      .def(
          "append_scheduled_row",
          [](PlanProgramBuilder& builder, const py::handle& row) {
            unwrap(builder.append_scheduled_row(row_from(row, "row")));
          },
          py::arg("row"), "append_scheduled_row_at(row, 0).")
      .def(
          "append_scheduled_row_at",
          [](PlanProgramBuilder& builder, const py::handle& row, std::uint32_t schedule_offset) {
            unwrap(builder.append_scheduled_row_at(row_from(row, "row"), schedule_offset));
          },
          py::arg("row"), py::arg("schedule_offset"),
          "Places the row's cycle 0 at absolute cycle `schedule_offset`; on error the builder\n"
          "is unchanged. Raises Schedule('exchange row entry'), ('exchange row return'),\n"
          "('exchange row offset overflow'), ('overlapping tile exchange roles') or ('first\n"
          "scheduled event is not a delay').")
      .def(
          "finish",
          [](const PlanProgramBuilder& builder, std::uint32_t horizon) {
            return list_of(unwrap(PlanProgramBuilder(builder).finish(horizon)));
          },
          py::arg("horizon"),
          "The program padded to `horizon` and closed with the return word; the builder is left\n"
          "as it was. Raises Schedule('plan horizon precedes tile events').")
      .def_property_readonly(
          "words", [](const PlanProgramBuilder& builder) { return list_of(builder.words()); },
          "The program so far (no entry sync words, no closing return).")
      .def_property_readonly("event_cycles", &PlanProgramBuilder::event_cycles,
                             "The absolute cycle up to which the program is scheduled.")
      .def(
          "__eq__", [](const PlanProgramBuilder& a, const PlanProgramBuilder& b) { return a == b; },
          py::is_operator())
      .def("__repr__", [](const PlanProgramBuilder& builder) {
        return class_repr("PlanProgramBuilder",
                          {{"event_cycles", std::to_string(builder.event_cycles())},
                           {"words", words_repr(builder.words())}});
      });
}

std::string header_repr(const HostPacketHeader& header) {
  return class_repr("HostPacketHeader", {{"word0", std::to_string(header.word0)},
                                         {"word1", std::to_string(header.word1)}});
}

void bind_host_transfers(py::module_& m) {
  value_class<HostPacketHeader>(m, "HostPacketHeader", "The two-word header of a host packet.",
                                &header_repr)
      .def(py::init([](Word word0, Word word1) {
             return HostPacketHeader{word0, word1};
           }),
           py::arg("word0") = 0, py::arg("word1") = 0)
      .def_readonly("word0", &HostPacketHeader::word0)
      .def_readonly("word1", &HostPacketHeader::word1);

  py::enum_<HostPacketSize>(m, "HostPacketSize", "The size class of a host packet.")
      .value("Short", HostPacketSize::Short, "4..60 bytes at a 4-aligned host offset")
      .value("Long", HostPacketSize::Long, "64..1024 bytes at a 64-aligned host offset");

  value_class<HostTransferChunk>(
      m, "HostTransferChunk", "One packet-sized piece of a host transfer.",
      [](const HostTransferChunk& chunk) {
        return class_repr("HostTransferChunk",
                          {{"tile_address", std::to_string(chunk.tile_address)},
                           {"host_offset", std::to_string(chunk.host_offset)},
                           {"bytes", std::to_string(chunk.bytes)},
                           {"header", header_repr(chunk.header)}});
      })
      .def(py::init([](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
                       const HostPacketHeader& header) {
             return HostTransferChunk{tile_address, host_offset, bytes, header};
           }),
           py::arg("tile_address") = 0, py::arg("host_offset") = 0, py::arg("bytes") = 0,
           py::arg("header") = HostPacketHeader{})
      .def_readonly("tile_address", &HostTransferChunk::tile_address)
      .def_readonly("host_offset", &HostTransferChunk::host_offset)
      .def_readonly("bytes", &HostTransferChunk::bytes)
      .def_readonly("header", &HostTransferChunk::header);
  m.def(
      "plan_host_transfer",
      [](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
         std::uint32_t long_max_bytes, const py::function& packet) {
        // The callable's own exceptions (its ExchangeError included) end the plan unchanged.
        const auto build = [&packet](std::uint32_t tile, std::uint32_t host,
                                     std::uint32_t size) -> Result<HostPacketHeader> {
          const py::object header = packet(tile, host, size);
          if (!py::isinstance<HostPacketHeader>(header)) {
            throw py::type_error("packet must return a HostPacketHeader, not " +
                                 std::string(Py_TYPE(header.ptr())->tp_name));
          }
          return header.cast<HostPacketHeader>();
        };
        return unwrap(plan_host_transfer(tile_address, host_offset, bytes, long_max_bytes, build));
      },
      py::arg("tile_address"), py::arg("host_offset"), py::arg("bytes"), py::arg("long_max_bytes"),
      py::arg("packet"),
      "The chunks of a transfer, each header built by packet(tile_address, host_offset, bytes).\n"
      "Raises HostPacket for an address overflow or an empty chunk; whatever `packet` raises\n"
      "ends the plan.");
}

void bind_host_programs(py::module_& m) {
  value_class<TileToHostProgram>(
      m, "TileToHostProgram", "A host program's words and the packet words stored beside it.",
      [](const TileToHostProgram& program) {
        return class_repr("TileToHostProgram",
                          {{"instructions", words_repr(program.instructions)},
                           {"packet_words", words_repr(program.packet_words)}});
      })
      .def(py::init([](const py::handle& instructions, const py::handle& packet_words) {
             return TileToHostProgram{words_from(instructions, "instructions"),
                                      words_from(packet_words, "packet_words")};
           }),
           py::arg("instructions") = py::tuple(), py::arg("packet_words") = py::tuple())
      .def_property_readonly("instructions",
                             [](const TileToHostProgram& p) { return list_of(p.instructions); })
      .def_property_readonly("packet_words",
                             [](const TileToHostProgram& p) { return list_of(p.packet_words); });

  value_class<HostHierarchy>(
      m, "HostHierarchy", "The tile that issues the host exchange request for a target.",
      [](const HostHierarchy& h) {
        return class_repr("HostHierarchy",
                          {{"xreq_physical_tile", std::to_string(h.xreq_physical_tile)},
                           {"target_physical_tile", std::to_string(h.target_physical_tile)}});
      })
      .def(py::init([](std::uint16_t xreq_physical_tile, std::uint16_t target_physical_tile) {
             return HostHierarchy{xreq_physical_tile, target_physical_tile};
           }),
           py::arg("xreq_physical_tile") = 0, py::arg("target_physical_tile") = 0)
      .def_readonly("xreq_physical_tile", &HostHierarchy::xreq_physical_tile)
      .def_readonly("target_physical_tile", &HostHierarchy::target_physical_tile);
}

std::string decoded_repr(const DecodedInstruction& d) {
  std::string out = "DecodedInstruction(kind=" + py::str(py::cast(d.kind)).cast<std::string>() +
                    ", word=" + std::to_string(d.word);
  const auto field = [&out](std::string_view name, long long value) {
    if (value == 0) return;
    out += ", ";
    out += name;
    out += '=';
    out += std::to_string(value);
  };
  field("cycles", d.cycles);
  field("flag", d.flag);
  field("receive_word", d.receive_word);
  field("selector", d.selector);
  field("count", d.count);
  field("direction", d.direction);
  field("base_word", d.base_word);
  field("register_number", d.register_number);
  field("special", d.special);
  field("target_address", d.target_address);
  field("destination", d.destination);
  field("source", d.source);
  field("base", d.base);
  field("delta", d.delta);
  field("word_offset", d.word_offset);
  field("immediate", d.immediate);
  field("stray_bits", d.stray_bits);
  return out + ")";
}

void bind_disassembly(py::module_& m) {
  py::enum_<InstructionKind>(m, "InstructionKind", "The kind of a decoded word.")
      .value("PlainDelay", InstructionKind::PlainDelay)
      .value("PicDelay", InstructionKind::PicDelay)
      .value("XpicDelay", InstructionKind::XpicDelay)
      .value("Send", InstructionKind::Send)
      .value("SendContinuation", InstructionKind::SendContinuation)
      .value("Sync", InstructionKind::Sync)
      .value("BranchRegister", InstructionKind::BranchRegister)
      .value("SetImmediate", InstructionKind::SetImmediate)
      .value("PutSpecial", InstructionKind::PutSpecial)
      .value("Call", InstructionKind::Call)
      .value("BranchIfZero", InstructionKind::BranchIfZero)
      .value("Load32", InstructionKind::Load32)
      .value("Store32", InstructionKind::Store32)
      .value("AddImmediate", InstructionKind::AddImmediate)
      .value("AndImmediate", InstructionKind::AndImmediate)
      .value("ShiftLeftImmediate", InstructionKind::ShiftLeftImmediate)
      .value("Data", InstructionKind::Data);

  using D = DecodedInstruction;
  value_class<D>(m, "DecodedInstruction",
                 "A word split into its kind and fields; only the kind's fields are non-zero.",
                 &decoded_repr)
      .def(py::init([](InstructionKind kind, Word word, std::uint32_t cycles, std::uint32_t flag,
                       std::uint32_t receive_word, std::uint32_t selector, std::uint32_t count,
                       std::uint32_t direction, std::uint32_t base_word,
                       std::uint8_t register_number, std::uint8_t special,
                       std::uint32_t target_address, std::uint8_t destination, std::uint8_t source,
                       std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset,
                       std::int32_t immediate, Word stray_bits) {
             return D{kind,     word,           cycles,      flag,      receive_word,
                      selector, count,          direction,   base_word, register_number,
                      special,  target_address, destination, source,    base,
                      delta,    word_offset,    immediate,   stray_bits};
           }),
           py::arg("kind") = InstructionKind::Data, py::arg("word") = 0, py::arg("cycles") = 0,
           py::arg("flag") = 0, py::arg("receive_word") = 0, py::arg("selector") = 0,
           py::arg("count") = 0, py::arg("direction") = 0, py::arg("base_word") = 0,
           py::arg("register_number") = 0, py::arg("special") = 0, py::arg("target_address") = 0,
           py::arg("destination") = 0, py::arg("source") = 0, py::arg("base") = 0,
           py::arg("delta") = 0, py::arg("word_offset") = 0, py::arg("immediate") = 0,
           py::arg("stray_bits") = 0)
      .def_readonly("kind", &D::kind)
      .def_readonly("word", &D::word)
      .def_readonly("cycles", &D::cycles)
      .def_readonly("flag", &D::flag)
      .def_readonly("receive_word", &D::receive_word)
      .def_readonly("selector", &D::selector)
      .def_readonly("count", &D::count)
      .def_readonly("direction", &D::direction)
      .def_readonly("base_word", &D::base_word)
      .def_readonly("register_number", &D::register_number)
      .def_readonly("special", &D::special)
      .def_readonly("target_address", &D::target_address)
      .def_readonly("destination", &D::destination)
      .def_readonly("source", &D::source)
      .def_readonly("base", &D::base)
      .def_readonly("delta", &D::delta)
      .def_readonly("word_offset", &D::word_offset)
      .def_readonly("immediate", &D::immediate)
      .def_readonly("stray_bits", &D::stray_bits);
}

std::string receiver_repr(const TransferReceiver& r) {
  return class_repr("TransferReceiver",
                    {{"tile", std::to_string(r.tile)}, {"address", std::to_string(r.address)}});
}

// Programs and sets print in full up to this many words; larger ones print their counts and
// the first few words, so that a whole exchange does not flood a terminal.
constexpr std::size_t REPR_WORDS = 64;
constexpr std::size_t REPR_SHOWN_WORDS = 4;

std::string short_words_repr(std::span<const Word> words) {
  if (words.size() <= REPR_WORDS) return words_repr(words);
  std::string shown = words_repr(words.first(REPR_SHOWN_WORDS));
  shown.pop_back();  // the closing bracket
  return shown + ", ... " + std::to_string(words.size()) + " words]";
}

std::string tile_program_repr(const TileProgram& p) {
  std::string out = class_repr(
      "TileProgram", {{"physical", std::to_string(p.physical)},
                      {"logical", p.logical ? std::to_string(*p.logical) : std::string("None")},
                      {"words", short_words_repr(p.words)}});
  if (!p.role.empty()) out.insert(out.size() - 1, ", role=" + repr_of(py::str(p.role)));
  if (!p.description.empty()) {
    out.insert(out.size() - 1, ", description=" + repr_of(py::str(p.description)));
  }
  return out;
}

std::string program_set_repr(const ProgramSet& set) {
  const std::string horizon = set.horizon ? std::to_string(*set.horizon) : std::string("None");
  std::size_t words = 0;
  for (const TileProgram& program : set.programs) words += program.words.size();
  std::string programs = "[";
  if (words <= REPR_WORDS) {
    for (std::size_t i = 0; i < set.programs.size(); ++i) {
      if (i != 0) programs += ", ";
      programs += tile_program_repr(set.programs[i]);
    }
    programs += ']';
  } else {
    programs = "[" + tile_program_repr(set.programs.front()) + ", ... " +
               std::to_string(set.programs.size()) + " programs, " + std::to_string(words) +
               " words]";
  }
  std::string out = class_repr("ProgramSet", {{"horizon", horizon}, {"programs", programs}});
  if (!set.title.empty()) out.insert(out.size() - 1, ", title=" + repr_of(py::str(set.title)));
  return out;
}

// One receiver as Python may give it: a TransferReceiver, a (tile, address) pair or a dict
// with exactly the keys "tile" and "address".
TransferReceiver receiver_from(const py::handle& item, const std::string& what) {
  if (py::isinstance<TransferReceiver>(item)) return item.cast<TransferReceiver>();
  if (PyDict_Check(item.ptr())) {
    const auto dict = py::reinterpret_borrow<py::dict>(item);
    if (dict.size() != 2 || !dict.contains("tile") || !dict.contains("address")) {
      throw py::value_error(what + " must have exactly the keys 'tile' and 'address'");
    }
    return TransferReceiver{integer_from<std::uint16_t>(dict["tile"], what + "['tile']"),
                            integer_from<std::uint32_t>(dict["address"], what + "['address']")};
  }
  if (PyTuple_Check(item.ptr())) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    if (pair.size() != 2) {
      throw py::value_error(what + " must be a (tile, address) pair, not " +
                            std::to_string(pair.size()) + " values");
    }
    return TransferReceiver{integer_from<std::uint16_t>(pair[0], what + ".tile"),
                            integer_from<std::uint32_t>(pair[1], what + ".address")};
  }
  throw py::type_error(what + " must be a TransferReceiver, a (tile, address) tuple or a dict, not " +
                       Py_TYPE(item.ptr())->tp_name);
}

// An expected layout as Python may give it: LayoutEntry values, dicts with exactly its five keys,
// or five-value tuples in its field order.
std::vector<LayoutEntry> layout_from(const py::handle& layout) {
  const auto sequence = py::reinterpret_steal<py::object>(
      PySequence_Fast(layout.ptr(), "layout must be a sequence of LayoutEntry values"));
  if (!sequence) throw py::error_already_set();
  static constexpr std::array<const char*, 5> KEYS{"tile", "address", "words", "origin_tile",
                                                   "origin_address"};
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.ptr());
  std::vector<LayoutEntry> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    const py::handle item(PySequence_Fast_GET_ITEM(sequence.ptr(), i));
    const std::string what = "layout[" + std::to_string(i) + "]";
    if (py::isinstance<LayoutEntry>(item)) {
      out.push_back(item.cast<LayoutEntry>());
      continue;
    }
    std::array<py::object, 5> values;
    if (PyDict_Check(item.ptr())) {
      const auto dict = py::reinterpret_borrow<py::dict>(item);
      bool exact = dict.size() == KEYS.size();
      for (std::size_t k = 0; exact && k < KEYS.size(); ++k) {
        exact = dict.contains(KEYS[k]);
        if (exact) values[k] = dict[KEYS[k]];
      }
      if (!exact) {
        throw py::value_error(what + " must have exactly the keys 'tile', 'address', 'words', "
                                     "'origin_tile' and 'origin_address'");
      }
    } else if (PyTuple_Check(item.ptr())) {
      const auto tuple = py::reinterpret_borrow<py::tuple>(item);
      if (tuple.size() != KEYS.size()) {
        throw py::value_error(what + " must be a (tile, address, words, origin_tile, " +
                              "origin_address) tuple, not " + std::to_string(tuple.size()) +
                              " values");
      }
      for (std::size_t k = 0; k < KEYS.size(); ++k) values[k] = tuple[k];
    } else {
      throw py::type_error(what + " must be a LayoutEntry, a dict or a tuple, not " +
                           Py_TYPE(item.ptr())->tp_name);
    }
    out.push_back(LayoutEntry{integer_from<std::uint16_t>(values[0], what + ".tile"),
                              integer_from<std::uint32_t>(values[1], what + ".address"),
                              integer_from<std::uint32_t>(values[2], what + ".words"),
                              integer_from<std::uint16_t>(values[3], what + ".origin_tile"),
                              integer_from<std::uint32_t>(values[4], what + ".origin_address")});
  }
  return out;
}

std::vector<TransferReceiver> receivers_from(const py::handle& receivers) {
  const auto sequence = py::reinterpret_steal<py::object>(
      PySequence_Fast(receivers.ptr(), "receivers must be a sequence of receivers"));
  if (!sequence) throw py::error_already_set();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.ptr());
  std::vector<TransferReceiver> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    out.push_back(receiver_from(PySequence_Fast_GET_ITEM(sequence.ptr(), i),
                                "receivers[" + std::to_string(i) + "]"));
  }
  return out;
}

void bind_exchanges(py::module_& m) {
  value_class<TransferReceiver>(
      m, "TransferReceiver", "One receiver of a transfer: a logical tile and its buffer address.",
      &receiver_repr)
      .def(py::init([](Arg<std::uint16_t> tile, Arg<std::uint32_t> address) {
             return TransferReceiver{integer_from<std::uint16_t>(tile.object, "tile"),
                                     integer_from<std::uint32_t>(address.object, "address")};
           }),
           py::arg("tile"), py::arg("address") = 0)
      .def_readonly("tile", &TransferReceiver::tile)
      .def_readonly("address", &TransferReceiver::address);

  value_class<Transfer>(
      m, "Transfer",
      "`words` words from byte `source_address` of logical tile `sender` to every receiver,\n"
      "started after every transfer listed in `after` (indices into the transfer list) ends.\n"
      "A receiver may be given as a TransferReceiver, a (tile, address) tuple or a\n"
      "{'tile': ..., 'address': ...} dict.",
      [](const Transfer& t) {
        std::string receivers = "[";
        for (std::size_t i = 0; i < t.receivers.size(); ++i) {
          if (i != 0) receivers += ", ";
          receivers += receiver_repr(t.receivers[i]);
        }
        receivers += ']';
        return class_repr("Transfer", {{"sender", std::to_string(t.sender)},
                                       {"source_address", std::to_string(t.source_address)},
                                       {"words", std::to_string(t.words)},
                                       {"receivers", receivers},
                                       {"after", words_repr(t.after)}});
      })
      .def(py::init([](Arg<std::uint16_t> sender, Arg<std::uint32_t> source_address,
                       Arg<std::uint32_t> words, Arg<std::vector<TransferReceiver>> receivers,
                       Arg<std::vector<std::uint32_t>> after) {
             return Transfer{integer_from<std::uint16_t>(sender.object, "sender"),
                             integer_from<std::uint32_t>(source_address.object, "source_address"),
                             integer_from<std::uint32_t>(words.object, "words"),
                             receivers_from(receivers.object),
                             integers_from<std::uint32_t>(after.object, "after")};
           }),
           py::arg("sender"), py::arg("source_address") = 0, py::arg("words"),
           py::arg("receivers"), py::arg("after") = py::tuple())
      .def_readonly("sender", &Transfer::sender)
      .def_readonly("source_address", &Transfer::source_address)
      .def_readonly("words", &Transfer::words)
      .def_property_readonly("receivers",
                             [](const Transfer& t) { return list_of_values(t.receivers); })
      .def_property_readonly("after", [](const Transfer& t) { return list_of(t.after); });

  value_class<TileProgram>(m, "TileProgram",
                           "The finished program of one tile, ending with the return word.",
                           &tile_program_repr)
      .def(py::init([](Arg<std::uint16_t> physical, Arg<std::optional<std::uint16_t>> logical,
                       Arg<std::vector<Word>> words, std::string role, std::string description) {
             return TileProgram{integer_from<std::uint16_t>(physical.object, "physical"),
                                logical.object.is_none()
                                    ? std::nullopt
                                    : std::optional<std::uint16_t>(
                                          integer_from<std::uint16_t>(logical.object, "logical")),
                                words_from(words.object, "words"), std::move(role),
                                std::move(description)};
           }),
           py::arg("physical") = 0, py::arg("logical") = py::none(), py::arg("words") = py::tuple(),
           py::arg("role") = "", py::arg("description") = "")
      .def_readonly("physical", &TileProgram::physical)
      .def_readonly("logical", &TileProgram::logical)
      .def_readonly("role", &TileProgram::role, "What part the tile plays; may be empty.")
      .def_readonly("description", &TileProgram::description, "The role in words; may be empty.")
      .def_property_readonly("words", [](const TileProgram& p) { return list_of(p.words); });

  value_class<ProgramSet>(
      m, "ProgramSet",
      "The programs of every tile in one exchange and their common end cycle. A sequence of\n"
      "its programs: len(), iteration, indexing, and lookup by tile with program_of().",
      &program_set_repr)
      .def(py::init([](Arg<std::optional<std::uint32_t>> horizon,
                       Arg<std::vector<TileProgram>> programs, std::string title) {
             return ProgramSet{horizon.object.is_none()
                                   ? std::nullopt
                                   : std::optional<std::uint32_t>(
                                         integer_from<std::uint32_t>(horizon.object, "horizon")),
                               values_from<TileProgram>(programs.object, "programs", "TileProgram"),
                               std::move(title),
                               {}};
           }),
           py::arg("horizon") = py::none(), py::arg("programs") = py::tuple(),
           py::arg("title") = "")
      .def_readonly("horizon", &ProgramSet::horizon)
      .def_readonly("title", &ProgramSet::title, "Heads pictures of the set; may be empty.")
      .def_property_readonly("programs",
                             [](const ProgramSet& set) { return list_of_values(set.programs); })
      .def("__len__", [](const ProgramSet& set) { return set.programs.size(); })
      .def(
          "__getitem__",
          [](const ProgramSet& set, const py::handle& index) {
            const auto size = static_cast<long long>(set.programs.size());
            long long i = integer_from<long long>(index, "index");
            if (i < 0) i += size;
            if (i < 0 || i >= size) {
              throw py::index_error("program index " + py::repr(index).cast<std::string>() +
                                    " is outside a set of " + std::to_string(size));
            }
            return set.programs[static_cast<std::size_t>(i)];
          },
          py::arg("index"))
      .def(
          "__iter__",
          [](const ProgramSet& set) {
            return py::make_iterator(set.programs.begin(), set.programs.end());
          },
          py::keep_alive<0, 1>())
      .def(
          "program_of",
          [](const ProgramSet& set, const py::handle& logical,
             const py::handle& physical) -> py::object {
            if (logical.is_none() == physical.is_none()) {
              throw py::type_error("program_of() takes exactly one of logical and physical");
            }
            const bool by_logical = !logical.is_none();
            const std::uint16_t tile = by_logical ? integer_from<std::uint16_t>(logical, "logical")
                                                  : integer_from<std::uint16_t>(physical, "physical");
            for (const TileProgram& program : set.programs) {
              if (by_logical ? program.logical == tile : program.physical == tile) {
                return py::cast(program);
              }
            }
            return py::none();
          },
          py::arg("logical") = py::none(), py::arg("physical") = py::none(),
          "The program of the tile with this logical (or physical) number, or None.");
}

std::string optional_repr(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

std::string finding_repr(const Finding& f) {
  return class_repr("Finding",
                    {{"severity", py::str(py::cast(f.severity)).cast<std::string>()},
                     {"kind", py::str(py::cast(f.kind)).cast<std::string>()},
                     {"physical", std::to_string(f.physical)},
                     {"logical", f.logical ? std::to_string(*f.logical) : std::string("None")},
                     {"word", optional_repr(f.word)},
                     {"cycle", optional_repr(f.cycle)},
                     {"transfer", optional_repr(f.transfer)},
                     {"message", repr_of(py::str(f.message))}});
}

void bind_checker(py::module_& m) {
  py::enum_<Severity>(m, "Severity", "How bad a finding is.")
      .value("Error", Severity::Error, "the exchange is not sound")
      .value("Warning", Severity::Warning, "sound, but probably not what was meant");
  py::enum_<FindingKind> kinds(m, "FindingKind", "The rule a finding is about.");
  for (std::size_t i = 0; i < FINDING_KIND_COUNT; ++i) {
    const auto kind = static_cast<FindingKind>(i);
    // The member names are the CamelCase form of the stable snake_case names.
    std::string name;
    bool upper = true;
    for (const char c : finding_kind_name(kind)) {
      if (c == '_') {
        upper = true;
      } else {
        name += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
      }
    }
    kinds.value(name.c_str(), kind);
  }
  m.attr("FINDING_KIND_COUNT") = FINDING_KIND_COUNT;
  m.attr("TILE_MEMORY_BYTES") = TILE_MEMORY_BYTES;
  m.attr("MULTICAST_PLACEHOLDER_ADDRESS") = MULTICAST_PLACEHOLDER_ADDRESS;
  m.def("severity_of", &severity_of, py::arg("kind"),
        "The severity column of the kind's row in the checker's table of rules.");
  m.def(
      "finding_kind_name", [](FindingKind kind) { return std::string(finding_kind_name(kind)); },
      py::arg("kind"), "The stable snake_case name of `kind` ('missing_return', ...).");
  m.def(
      "severity_name", [](Severity severity) { return std::string(severity_name(severity)); },
      py::arg("severity"), "'error' or 'warning'.");

  value_class<Finding>(m, "Finding", "One fault the checker found, and where.", &finding_repr)
      .def(py::init([](Severity severity, FindingKind kind, std::uint16_t physical,
                       std::optional<std::uint16_t> logical, std::optional<std::uint32_t> word,
                       std::optional<std::uint32_t> cycle, std::optional<std::uint32_t> transfer,
                       std::string message) {
             return Finding{severity, kind,  physical, logical,
                            word,     cycle, transfer, std::move(message)};
           }),
           py::arg("severity") = Severity::Error, py::arg("kind") = FindingKind::MissingReturn,
           py::arg("physical") = 0, py::arg("logical") = py::none(), py::arg("word") = py::none(),
           py::arg("cycle") = py::none(), py::arg("transfer") = py::none(), py::arg("message") = "")
      .def_readonly("severity", &Finding::severity)
      .def_readonly("kind", &Finding::kind)
      .def_readonly("physical", &Finding::physical, "The tile the finding is about.")
      .def_readonly("logical", &Finding::logical, "Its logical number, when the program names it.")
      .def_readonly("word", &Finding::word, "The index of the word at fault, when one is.")
      .def_readonly("cycle", &Finding::cycle, "The start cycle of that word, when known.")
      .def_readonly("transfer", &Finding::transfer, "The transfer index, for delivery findings.")
      .def_readonly("message", &Finding::message, "One sentence for people.")
      .def(
          "__str__", [](const Finding& f) { return to_string(f); },
          "`tile 46 (physical 1409) word 2 cycle 113: <message>`.");

  value_class<CheckReport>(
      m, "CheckReport", "Every finding of one check, in a fixed order.",
      [](const CheckReport& report) {
        return class_repr("CheckReport", {{"findings", values_repr(report.findings)}});
      })
      .def(py::init([](const py::handle& findings) {
             return CheckReport{values_from<Finding>(findings, "findings", "Finding")};
           }),
           py::arg("findings") = py::tuple())
      .def_property_readonly(
          "findings", [](const CheckReport& report) { return list_of_values(report.findings); },
          "By program (in the set's order), then word; delivery findings naming no program last.")
      .def("holds", &CheckReport::holds, "Whether no finding is an error.")
      .def("errors", &CheckReport::errors, "The number of error findings.")
      .def("warnings", &CheckReport::warnings, "The number of warning findings.");

  value_class<LayoutEntry>(
      m, "LayoutEntry",
      "`words` words that must hold, at the end of an exchange, at byte `address` of logical\n"
      "tile `tile`, copied from byte `origin_address` of logical tile `origin_tile` (directly\n"
      "or through relays). A layout entry may also be given as a dict of those keys or a\n"
      "(tile, address, words, origin_tile, origin_address) tuple.",
      [](const LayoutEntry& e) {
        return class_repr("LayoutEntry", {{"tile", std::to_string(e.tile)},
                                          {"address", std::to_string(e.address)},
                                          {"words", std::to_string(e.words)},
                                          {"origin_tile", std::to_string(e.origin_tile)},
                                          {"origin_address", std::to_string(e.origin_address)}});
      })
      .def(py::init([](Arg<std::uint16_t> tile, Arg<std::uint32_t> address,
                       Arg<std::uint32_t> words, Arg<std::uint16_t> origin_tile,
                       Arg<std::uint32_t> origin_address) {
             return LayoutEntry{integer_from<std::uint16_t>(tile.object, "tile"),
                                integer_from<std::uint32_t>(address.object, "address"),
                                integer_from<std::uint32_t>(words.object, "words"),
                                integer_from<std::uint16_t>(origin_tile.object, "origin_tile"),
                                integer_from<std::uint32_t>(origin_address.object,
                                                            "origin_address")};
           }),
           py::arg("tile"), py::arg("address"), py::arg("words"), py::arg("origin_tile"),
           py::arg("origin_address"))
      .def_readonly("tile", &LayoutEntry::tile)
      .def_readonly("address", &LayoutEntry::address)
      .def_readonly("words", &LayoutEntry::words)
      .def_readonly("origin_tile", &LayoutEntry::origin_tile)
      .def_readonly("origin_address", &LayoutEntry::origin_address);

  m.def(
      "check_exchange",
      [](const Topology& topology, const ProgramSet& set, const py::handle& transfers,
         const py::handle& layout) {
        std::optional<std::vector<Transfer>> list;
        if (!transfers.is_none()) list = values_from<Transfer>(transfers, "transfers", "Transfer");
        std::optional<std::vector<LayoutEntry>> entries;
        if (!layout.is_none()) entries = layout_from(layout);
        return without_the_lock([topology, set, list = std::move(list),
                                 entries = std::move(entries)] {
          CheckInputs inputs;
          if (list) inputs.transfers = *list;
          if (entries) inputs.layout = *entries;
          return check_exchange(topology, set, inputs);
        });
      },
      py::arg("topology"), py::arg("set"), py::arg("transfers") = py::none(),
      py::arg("layout") = py::none(),
      "Every finding of the program set on the topology; never raises for any set. With\n"
      "`transfers`, also checks that each receiver gets exactly what its transfer says, that no\n"
      "other receive takes place and that every `after` holds; with `layout` (LayoutEntry values,\n"
      "dicts or tuples), that every word of it ends where it says, from its origin. Other Python\n"
      "threads run while it checks, and Ctrl-C interrupts it.");
}

void bind_compiler(py::module_& m) {
  py::enum_<Scheduler>(m, "Scheduler", "How the compiler places transfers.")
      .value("Greedy", Scheduler::Greedy, "the earliest fit, in input order")
      .value("Optimized", Scheduler::Optimized, "a good order and an improvement pass");
  const CompileOptions defaults{};
  value_class<CompileOptions>(
      m, "CompileOptions", "How to compile an exchange.",
      [](const CompileOptions& o) {
        return class_repr("CompileOptions",
                          {{"scheduler", py::str(py::cast(o.scheduler)).cast<std::string>()},
                           {"improvement_budget", std::to_string(o.improvement_budget)},
                           {"max_program_words", std::to_string(o.max_program_words)}});
      },
      [](const CompileOptions& a, const CompileOptions& b) {
        return a.scheduler == b.scheduler && a.improvement_budget == b.improvement_budget &&
               a.max_program_words == b.max_program_words;
      })
      .def(py::init([](Scheduler scheduler, std::uint32_t improvement_budget,
                       std::size_t max_program_words) {
             CompileOptions options;
             options.scheduler = scheduler;
             options.improvement_budget = improvement_budget;
             options.max_program_words = max_program_words;
             return options;
           }),
           py::arg("scheduler") = defaults.scheduler,
           py::arg("improvement_budget") = defaults.improvement_budget,
           py::arg("max_program_words") = defaults.max_program_words)
      .def_readonly("scheduler", &CompileOptions::scheduler)
      .def_readonly("improvement_budget", &CompileOptions::improvement_budget)
      .def_readonly("max_program_words", &CompileOptions::max_program_words,
                    "The most words one tile's program may have; 0: no limit.");

  value_class<TransferPlacement>(
      m, "TransferPlacement", "Where the compiler placed one transfer, in cycles.",
      [](const TransferPlacement& p) {
        return class_repr("TransferPlacement", {{"offset", std::to_string(p.offset)},
                                                {"send_start", std::to_string(p.send_start)},
                                                {"send_end", std::to_string(p.send_end)},
                                                {"receiver_ends", words_repr(p.receiver_ends)}});
      })
      .def(py::init([](std::uint32_t offset, std::uint32_t send_start, std::uint32_t send_end,
                       const py::handle& receiver_ends) {
             return TransferPlacement{offset, send_start, send_end,
                                      integers_from<std::uint32_t>(receiver_ends, "receiver_ends")};
           }),
           py::arg("offset") = 0, py::arg("send_start") = 0, py::arg("send_end") = 0,
           py::arg("receiver_ends") = py::tuple())
      .def_readonly("offset", &TransferPlacement::offset, "The cycle of the plan's cycle 0.")
      .def_readonly("send_start", &TransferPlacement::send_start)
      .def_readonly("send_end", &TransferPlacement::send_end)
      .def_property_readonly(
          "receiver_ends", [](const TransferPlacement& p) { return list_of(p.receiver_ends); },
          "Each receiver row's end, in the transfer's order.");

  value_class<ExchangeFigures>(
      m, "ExchangeFigures", "How good a compiled exchange is.",
      [](const ExchangeFigures& f) {
        return class_repr("ExchangeFigures",
                          {{"lower_bound", std::to_string(f.lower_bound)},
                           {"ratio", repr_of(py::float_(f.ratio))},
                           {"total_words", std::to_string(f.total_words)},
                           {"largest_program_words", std::to_string(f.largest_program_words)},
                           {"optimal", f.optimal ? "True" : "False"},
                           {"bottleneck_tile", std::to_string(f.bottleneck_tile)},
                           {"bottleneck_busy", repr_of(py::float_(f.bottleneck_busy))},
                           {"binding_chain", words_repr(f.binding_chain)},
                           {"largest_program_tile", std::to_string(f.largest_program_tile)}});
      })
      .def(py::init([](std::uint32_t lower_bound, double ratio, std::size_t total_words,
                       std::size_t largest_program_words, bool optimal,
                       std::uint16_t bottleneck_tile, double bottleneck_busy,
                       const py::handle& binding_chain, std::uint16_t largest_program_tile) {
             ExchangeFigures figures{lower_bound, ratio, total_words, largest_program_words};
             figures.optimal = optimal;
             figures.bottleneck_tile = bottleneck_tile;
             figures.bottleneck_busy = bottleneck_busy;
             figures.binding_chain = integers_from<std::uint32_t>(binding_chain, "binding_chain");
             figures.largest_program_tile = largest_program_tile;
             return figures;
           }),
           py::arg("lower_bound") = 0, py::arg("ratio") = 0.0, py::arg("total_words") = 0,
           py::arg("largest_program_words") = 0, py::arg("optimal") = false,
           py::arg("bottleneck_tile") = 0, py::arg("bottleneck_busy") = 0.0,
           py::arg("binding_chain") = py::tuple(), py::arg("largest_program_tile") = 0)
      .def_readonly("optimal", &ExchangeFigures::optimal,
                    "The horizon meets the lower bound: no schedule is shorter.")
      .def_readonly("bottleneck_tile", &ExchangeFigures::bottleneck_tile,
                    "The logical tile whose rows force the largest one-tile bound.")
      .def_readonly("bottleneck_busy", &ExchangeFigures::bottleneck_busy,
                    "The fraction of the horizon the bottleneck tile is busy.")
      .def_property_readonly(
          "binding_chain", [](const ExchangeFigures& f) { return list_of(f.binding_chain); },
          "The `after` chain (transfer indices) that alone reaches the bound, if any.")
      .def_readonly("largest_program_tile", &ExchangeFigures::largest_program_tile)
      .def_readonly("lower_bound", &ExchangeFigures::lower_bound)
      .def_readonly("ratio", &ExchangeFigures::ratio, "horizon / lower_bound")
      .def_readonly("total_words", &ExchangeFigures::total_words)
      .def_readonly("largest_program_words", &ExchangeFigures::largest_program_words);

  value_class<CompiledExchange>(
      m, "CompiledExchange", "The programs of a compiled exchange, its placements and figures.",
      [](const CompiledExchange& c) {
        const std::string placements =
            c.placements.size() <= REPR_SHOWN_WORDS
                ? values_repr(c.placements)
                : "[" + repr_of(py::cast(c.placements.front())) + ", ... " +
                      std::to_string(c.placements.size()) + " placements]";
        return class_repr("CompiledExchange", {{"programs", program_set_repr(c.programs)},
                                               {"placements", placements},
                                               {"figures", repr_of(py::cast(c.figures))}});
      })
      .def(py::init([](const ProgramSet& programs, const py::handle& placements,
                       const ExchangeFigures& figures) {
             return CompiledExchange{
                 programs,
                 values_from<TransferPlacement>(placements, "placements", "TransferPlacement"),
                 figures};
           }),
           py::arg("programs") = ProgramSet{}, py::arg("placements") = py::tuple(),
           py::arg("figures") = ExchangeFigures{})
      .def_readonly("programs", &CompiledExchange::programs,
                    "One program per tile, in logical order; the horizon set.")
      .def_property_readonly(
          "placements", [](const CompiledExchange& c) { return list_of_values(c.placements); },
          "In transfer order.")
      .def_readonly("figures", &CompiledExchange::figures);

  py::enum_<CompileErrorKind> compile_error_kinds(m, "CompileErrorKind",
                                                  "The kind of a CompileError.");
  for (const CompileErrorKindInfo& info : COMPILE_ERROR_KINDS) {
    compile_error_kinds.value(std::string(info.name).c_str(), info.kind,
                              std::string(info.meaning).c_str());
  }
  m.attr("DEFAULT_IMPROVEMENT_BUDGET") = DEFAULT_IMPROVEMENT_BUDGET;

  m.def(
      "_compile_error_forms",
      [](std::size_t transfer, CompileErrorKind kind, ErrorKind error_kind, std::uint32_t value,
         std::uint32_t maximum, const std::string& message, std::uint32_t after) {
        const CompileError error{transfer, kind, error_from(error_kind, value, maximum, message),
                                 after};
        return py::make_tuple(to_string(error), describe(error));
      },
      py::arg("transfer"), py::arg("kind"), py::arg("error_kind"), py::arg("value"),
      py::arg("maximum"), py::arg("message"), py::arg("after"));
  m.def(
      "_set_compile_error_class",
      [](const py::object& cls) {
        if (compile_error_class != nullptr) {
          throw std::runtime_error("the compile error class is already set");
        }
        compile_error_class = cls.inc_ref().ptr();
      },
      py::arg("cls"));
  m.def(
      "compile_exchange",
      [](const Topology& topology, const py::handle& transfers, const CompileOptions& options) {
        std::vector<Transfer> list = values_from<Transfer>(transfers, "transfers", "Transfer");
        auto compiled = without_the_lock([topology, options, list = std::move(list)] {
          return compile_exchange(topology, list, options);
        });
        if (!compiled) raise_compile_error(compiled.error());
        return *std::move(compiled);
      },
      py::arg("topology"), py::arg("transfers"), py::arg("options") = CompileOptions{},
      "The programs that carry out every transfer, each tile's rows placed so that no two\n"
      "overlap and every `after` is honoured. Raises CompileError naming the transfer at fault.\n"
      "Other Python threads run while it compiles, and Ctrl-C interrupts it.");
}

void bind_diagnostics(py::module_& m) {
  py::enum_<Level>(m, "Level", "The level of a diagnostic event, most severe first.")
      .value("Error", Level::Error)
      .value("Warn", Level::Warn)
      .value("Info", Level::Info)
      .value("Debug", Level::Debug)
      .value("Trace", Level::Trace);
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

template <DescribedType T>
void pickle_described() {
  auto cls = py::reinterpret_borrow<py::class_<T>>(py::type::of<T>());
  pickled_by_fields<T>(cls);
}

// Every value type whose fields the library describes pickles, copies and deep-copies.
void pickle_described_values() {
  pickle_described<TransferReceiver>();
  pickle_described<Transfer>();
  pickle_described<LayoutEntry>();
  pickle_described<TileProgram>();
  pickle_described<ProgramSet>();
  pickle_described<CompileOptions>();
  pickle_described<TransferPlacement>();
  pickle_described<ExchangeFigures>();
  pickle_described<CompiledExchange>();
  pickle_described<Finding>();
  pickle_described<CheckReport>();
}

// Every enum refuses a number that names none of its members.
void refuse_unknown_enum_values() {
  strict_enum<ErrorKind>();
  strict_enum<WordKind>();
  strict_enum<HostPacketSize>();
  strict_enum<InstructionKind>();
  strict_enum<Severity>();
  strict_enum<FindingKind>();
  strict_enum<Scheduler>();
  strict_enum<CompileErrorKind>();
  strict_enum<Level>();
}

}  // namespace
}  // namespace loomwire::python

PYBIND11_MODULE(_loomwire, m) {
  using namespace loomwire::python;
  m.doc() = "The compiled core of the loomwire package; import loomwire instead.";
  bind_errors(m);
  bind_field(m);
  bind_constants(m);
  bind_encoding(m);
  bind_topology(m);
  bind_plans(m);
  bind_host_transfers(m);
  bind_host_programs(m);
  bind_disassembly(m);
  bind_exchanges(m);
  bind_checker(m);
  bind_compiler(m);
  bind_diagnostics(m);
  bind_collectives(m);
  bind_pictures(m);
  bind_table(m);
  refuse_unknown_enum_values();
  pickle_described_values();
}
