// The generic binding behind `loomwire batch`: one table row names an operation and the JSON keys
// of its parameters; reading each argument by its type, calling the library and writing the answer
// all follow from the function's signature.
#pragma once

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "loomwire/loomwire.hpp"
#include "loomwire/operations.hpp"

namespace loomwire {
struct FormatError;
}  // namespace loomwire

namespace loomwire::tool::batch {

using Element = simdjson::dom::element;

// Batch binding - Writing responses

// Compact JSON written straight into a string, commas placed by the writer: the same bytes as
// the JSON library's compact dump of the same value.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next value in the current object.
  void key(std::string_view name);

  void null() { raw_value("null"); }
  void boolean(bool value) { raw_value(value ? "true" : "false"); }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void floating(double value);
  void string(std::string_view text);
  // Text that is already one JSON value.
  void raw_value(std::string_view json);

 private:
  void separate() {
    if (needs_comma_) out_.push_back(',');
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    needs_comma_ = false;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    needs_comma_ = true;
  }

  std::string& out_;
  bool needs_comma_ = false;
};

// The JSON form of every value an operation returns; overloads are found by argument-dependent
// lookup through the writer, so a new result type needs only a new overload here.
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write_json(JsonWriter& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    out.integer(value);
  } else {
    out.unsigned_integer(value);
  }
}
void write_json(JsonWriter& out, bool value);
void write_json(JsonWriter& out, std::string_view text);
void write_json(JsonWriter& out, std::span<const Word> words);
void write_json(JsonWriter& out, std::span<const std::uint16_t> tiles);
void write_json(JsonWriter& out, const Plan& plan);
void write_json(JsonWriter& out, const MulticastPlan& plan);
void write_json(JsonWriter& out, HostPacketSize size);
void write_json(JsonWriter& out, const std::optional<NormalizedSend>& normalized);
void write_json(JsonWriter& out, WordKind kind);
// Values with a form of the formats component (what the tool's --json prints), written by it.
void write_json(JsonWriter& out, const DecodedInstruction& instruction);
void write_json(JsonWriter& out, const ProgramSet& set);
void write_json(JsonWriter& out, const CompiledExchange& compiled);
void write_json(JsonWriter& out, const CheckReport& report);
// Any parsed JSON value, as the JSON library writes it (an object's keys in their order here).
void write_json(JsonWriter& out, Element value);
// Library strings are std::string; without this they would be ambiguous between the views.
inline void write_json(JsonWriter& out, const std::string& text) {
  write_json(out, std::string_view(text));
}

inline void write_members(JsonWriter& /*out*/) {}
template <class Value, class... Rest>
void write_members(JsonWriter& out, std::string_view key, const Value& value, const Rest&... rest) {
  out.key(key);
  write_json(out, value);
  write_members(out, rest...);
}
// {"key": value, ...} from alternating keys and values.
template <class... Members>
void write_object(JsonWriter& out, const Members&... members) {
  out.begin_object();
  write_members(out, members...);
  out.end_object();
}

// Enumerations written and read by the library's names for them ("all-gather",
// "recursive-doubling", "optimized", "wrapped", ...).
template <class E>
struct EnumNames;
template <>
struct EnumNames<CollectiveKind> {
  static std::string_view name(CollectiveKind value) { return collective_kind_name(value); }
  static std::optional<CollectiveKind> parse(std::string_view text) {
    return parse_collective_kind(text);
  }
  static constexpr std::string_view WHAT = "a collective such as \"all-gather\"";
};
template <>
struct EnumNames<CollectiveAlgorithm> {
  static std::string_view name(CollectiveAlgorithm value) {
    return collective_algorithm_name(value);
  }
  static std::optional<CollectiveAlgorithm> parse(std::string_view text) {
    return parse_collective_algorithm(text);
  }
  static constexpr std::string_view WHAT = "an algorithm such as \"auto\" or \"ring\"";
};
template <>
struct EnumNames<PatternKind> {
  static std::string_view name(PatternKind value) { return pattern_kind_name(value); }
  static std::optional<PatternKind> parse(std::string_view text) {
    return parse_pattern_kind(text);
  }
  static constexpr std::string_view WHAT = "a pattern such as \"all-to-all\"";
};
template <>
struct EnumNames<GridEdges> {
  static std::string_view name(GridEdges value) { return grid_edges_name(value); }
  static std::optional<GridEdges> parse(std::string_view text) { return parse_grid_edges(text); }
  static constexpr std::string_view WHAT = "\"open\" or \"wrapped\"";
};
template <>
struct EnumNames<Scheduler> {
  static std::string_view name(Scheduler value) { return scheduler_name(value); }
  static std::optional<Scheduler> parse(std::string_view text) { return parse_scheduler(text); }
  static constexpr std::string_view WHAT = "\"greedy\" or \"optimized\"";
};
template <>
struct EnumNames<ReductionKind> {
  static std::string_view name(ReductionKind value) { return reduction_kind_name(value); }
  static std::optional<ReductionKind> parse(std::string_view text) {
    return parse_reduction_kind(text);
  }
  static constexpr std::string_view WHAT = "a reduction such as \"all-reduce\"";
};
template <>
struct EnumNames<ReductionAlgorithm> {
  static std::string_view name(ReductionAlgorithm value) { return reduction_algorithm_name(value); }
  static std::optional<ReductionAlgorithm> parse(std::string_view text) {
    return parse_reduction_algorithm(text);
  }
  static constexpr std::string_view WHAT = "an algorithm such as \"auto\" or \"recursive-halving\"";
};
template <>
struct EnumNames<StageKind> {
  static std::string_view name(StageKind value) { return stage_kind_name(value); }
  static std::optional<StageKind> parse(std::string_view text) { return parse_stage_kind(text); }
  static constexpr std::string_view WHAT = "\"exchange\" or \"combine\"";
};
template <>
struct EnumNames<FoldKind> {
  static std::string_view name(FoldKind value) { return fold_kind_name(value); }
  static std::optional<FoldKind> parse(std::string_view text) { return parse_fold_kind(text); }
  static constexpr std::string_view WHAT = "\"leaf\", \"pair\" or \"shifted\"";
};
template <class E>
concept NamedEnum = requires(E value) { EnumNames<E>::name(value); };

template <NamedEnum E>
void write_json(JsonWriter& out, E value) {
  out.string(EnumNames<E>::name(value));
}
template <NamedEnum E>
void write_json(JsonWriter& out, std::span<const E> values) {
  out.begin_array();
  for (const E value : values) write_json(out, value);
  out.end_array();
}

// A described value as its JSON object: its fields in JSON order under their keys, an empty
// std::optional and an empty UnlessEmpty field left out.
template <DescribedType T>
void write_json(JsonWriter& out, const T& value);
template <DescribedType E>
void write_json(JsonWriter& out, const std::vector<E>& values) {
  out.begin_array();
  for (const E& value : values) write_json(out, value);
  out.end_array();
}
template <DescribedType T>
void write_json(JsonWriter& out, const T& value) {
  out.begin_object();
  for (const std::size_t index : Described<T>::json_order) {
    visit_field<T>(index, [&](const auto& info) {
      using Member = typename std::remove_cvref_t<decltype(info)>::member_type;
      const Member& member = info.of(value);
      if (info.presence == Presence::Never) return;
      if constexpr (requires { member.has_value(); }) {
        if (!member.has_value()) return;
        out.key(info.key);
        write_json(out, *member);
      } else {
        if constexpr (requires { member.empty(); }) {
          if (info.presence == Presence::UnlessEmpty && member.empty()) return;
        }
        out.key(info.key);
        write_json(out, member);
      }
    });
  }
  out.end_object();
}

// Batch binding - Reading arguments

// One key of a request object: the JSON text of its value as the line holds it and, unless the
// operation reads that text itself (a text argument, below), the value parsed from it.
struct RequestField {
  std::string_view key;
  std::string_view text;
  std::optional<Element> value;
};

// Reads the arguments of one request object, remembering the first problem. Every argument is
// read (in key order) before the request is judged, so the first problem reported is that of the
// earliest key. A problem with an argument reads `path: rule` in the one notation of places
// (`request.tiles[2]: must be ...`) and keeps its path; one with the request as a whole (a
// missing or unknown key) has no path.
class ArgReader {
 public:
  explicit ArgReader(std::span<const RequestField> fields) : fields_(fields) {}

  // The parsed value of `key`; nothing, noting "missing key", when the request lacks it.
  std::optional<Element> find(std::string_view key);
  // The parsed value of `key`, or nothing when the request lacks it (an optional argument).
  std::optional<Element> find_optional(std::string_view key);
  // The JSON text of a text argument's value, as find and find_optional.
  std::optional<std::string_view> find_text(std::string_view key);
  std::optional<std::string_view> find_text_optional(std::string_view key);
  // A problem of the request as a whole.
  void fail(std::string message);
  // A problem of the value at `path`: `path: rule`.
  void fail_at(std::string_view path, std::string_view rule);
  // True when every argument was read cleanly and the request has no key beyond `keys`, "op"
  // and "id". The unknown key named is the least one in byte order.
  bool complete(std::span<const std::string_view> keys);
  [[nodiscard]] const std::string& problem() const { return problem_; }
  // The place of the first problem; empty for one of the request as a whole.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  const RequestField* field(std::string_view key) const;

  std::span<const RequestField> fields_;
  std::string problem_, path_;
};

// `"key"`, as messages quote keys.
[[nodiscard]] std::string in_quotes(std::string_view key);

// `path[index]`, the place of an array's element.
[[nodiscard]] std::string element_path(std::string_view path, std::size_t index);

// The array `value`; nothing, noting `key: must be <what>` (`key` the place: the argument's
// key or a path inside it), when it is not one.
std::optional<simdjson::dom::array> read_array(ArgReader& reader, Element value,
                                               std::string_view key, std::string_view what);

// Reads the fields of `value` into `fields`, in the order of `keys`, when it is an object with
// exactly `keys`; false, noting the problem at `key` (where the object stands), otherwise.
bool read_exact_object(ArgReader& reader, Element value, std::span<const std::string_view> keys,
                       std::string_view key, std::span<Element> fields);
template <std::size_t N>
std::optional<std::array<Element, N>> exact_object(ArgReader& reader, Element value,
                                                   const std::array<std::string_view, N>& keys,
                                                   std::string_view path) {
  std::array<Element, N> fields{};
  if (!read_exact_object(reader, value, keys, path, fields)) return std::nullopt;
  return fields;
}

// Reads `value` into `out` by the type of `out`, noting the problem at `path` (the argument's
// key, or the place inside it) when it does not fit; `out` is then unspecified. Overloads are
// found through the reader.
template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_json(ArgReader& reader, Element value, std::string_view key, T& out);
void read_json(ArgReader& reader, Element value, std::string_view key, std::vector<Word>& out);
void read_json(ArgReader& reader, Element value, std::string_view key,
               std::vector<std::uint16_t>& out);
void read_json(ArgReader& reader, Element value, std::string_view key, PlanRow& out);
void read_json(ArgReader& reader, Element value, std::string_view key, HostPacketSize& out);
void read_json(ArgReader& reader, Element value, std::string_view key,
               std::vector<HostTransferChunk>& out);
void read_json(ArgReader& reader, Element value, std::string_view key, InstructionKind& out);
// A decoded word in the form write_decoded writes ({"kind": "load32", "operands": {...}}, the
// derived "word", "mnemonic", "advance" and "text" optional) or as all its fields by name
// ({"kind": "Load32", "word", "cycles", ..., "immediate"}, every one given).
void read_json(ArgReader& reader, Element value, std::string_view key, DecodedInstruction& out);

// Text arguments: transfer lists and expected layouts are read from the argument's JSON text by
// the formats component's strict readers, which parse it (no other parser reads those bytes) and
// name the place at fault in their notation under the key (`transfers[3].words`).
template <class T>
inline constexpr bool READ_AS_TEXT = false;
template <>
inline constexpr bool READ_AS_TEXT<std::vector<Transfer>> = true;
template <>
inline constexpr bool READ_AS_TEXT<std::vector<LayoutEntry>> = true;
void read_text(ArgReader& reader, std::string_view text, std::string_view key,
               std::vector<Transfer>& out);
void read_text(ArgReader& reader, std::string_view text, std::string_view key,
               std::vector<LayoutEntry>& out);
// A formats reader's error for the argument under `key`, its place already under the key (as
// the readers of bare arrays name it); an error of the text as a whole names the key.
void fail_with(ArgReader& reader, std::string_view key, const FormatError& error);
// `where`, a place in a document read alone (a program set's `programs[0]`), as the place under
// `key` (`set.programs[0]`); the key itself for the document as a whole.
[[nodiscard]] std::string place_under(std::string_view key, std::string_view where);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read_json(ArgReader& reader, Element value, std::string_view key, T& out) {
  using Limits = std::numeric_limits<T>;
  if (value.type() == simdjson::dom::element_type::INT64) {
    const std::int64_t number = value.get_int64().value_unsafe();
    if (number >= static_cast<std::int64_t>(Limits::min()) &&
        (number < 0 || static_cast<std::uint64_t>(number) <= std::uint64_t{Limits::max()})) {
      out = static_cast<T>(number);
      return;
    }
  } else if (value.type() == simdjson::dom::element_type::UINT64) {
    const std::uint64_t number = value.get_uint64().value_unsafe();
    if (number <= std::uint64_t{Limits::max()}) {
      out = static_cast<T>(number);
      return;
    }
  }
  reader.fail_at(key, "must be an integer from " + std::to_string(Limits::min()) + " to " +
                          std::to_string(Limits::max()));
}

template <NamedEnum E>
void read_json(ArgReader& reader, Element value, std::string_view key, E& out) {
  std::string_view name;
  if (value.get_string().get(name) == simdjson::SUCCESS) {
    if (const std::optional<E> parsed = EnumNames<E>::parse(name)) {
      out = *parsed;
      return;
    }
  }
  reader.fail_at(key, "must be " + std::string(EnumNames<E>::WHAT));
}

// A described value from a JSON object of its fields by key, each read by its type and named
// `path.field` in messages. A field left out keeps its default; an unknown or repeated key is
// refused.
template <DescribedType T>
void read_json(ArgReader& reader, Element value, std::string_view key, T& out) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    reader.fail_at(key, "must be an object of " + std::string(Described<T>::name) + " fields");
    return;
  }
  T read{};
  std::array<bool, field_count<T>> seen{};
  for (const simdjson::dom::key_value_pair item : object) {
    bool known = false;
    std::size_t index = 0;
    for_each_field<T>([&](const auto& info) {
      const std::size_t at = index++;
      if (known || info.presence == Presence::Never || info.key != item.key) return;
      known = true;
      if (seen[at]) {
        reader.fail_at(key, "repeated key " + in_quotes(item.key));
        return;
      }
      seen[at] = true;
      read_json(reader, item.value, std::string(key) + "." + std::string(info.key), info.of(read));
    });
    if (!known) {
      reader.fail_at(key, "unknown key " + in_quotes(item.key));
      return;
    }
  }
  out = std::move(read);
}

// Batch binding - Operations

struct Context {
  const Topology& topology;
  bool collect_events = false;  // --events, for an operation bound with_events
};

// The diagnostic events emitted while it is installed on this thread, written out afterwards.
class EventLog final : public Subscriber {
 public:
  EventLog() = default;
  [[nodiscard]] bool enabled(Level /*level*/, std::string_view /*target*/) const noexcept override {
    return true;
  }
  void on_event(const Event& event) override;
  // Writes "events": [{"level", "target", "message", "fields": [[name, value], ...]}, ...].
  void write(JsonWriter& out) const;

 private:
  struct Logged {
    Level level;
    std::string target, message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Logged> events_;
};

// Answers one request whose "op" named the operation: reads the arguments under `keys`, and
// writes the response's fields after any "id" (the writer is inside the response object).
using Handler = void (*)(std::span<const std::string_view> keys, ArgReader& reader,
                         const Context& context, JsonWriter& out);

struct Binding {
  std::vector<std::string_view> keys;  // in parameter order
  Handler handler = nullptr;
  std::vector<std::string_view> text_keys;  // the keys read from their JSON text (read_text)
  bool events = false;  // collect the diagnostic events of the call under --events
};

namespace detail {

using operations::Signature;

using operations::IN_PLACE;
using operations::Storage;

// "invalid": the reader's first problem, and "path": its place when it has one.
void write_invalid(JsonWriter& out, const ArgReader& reader);

template <class T>
void write_ok(JsonWriter& out, const T& value) {
  out.key("ok");
  write_json(out, value);
}

// "error": the debug form, and "message": the sentence the tool prints for the same error.
// Errors whose place in the request the library names add it as "path".
template <class E>
void write_error(JsonWriter& out, const E& error) {
  out.key("error");
  out.string(to_string(error));
  out.key("message");
  out.string(describe(error));
  if constexpr (requires { error_path(error); }) {
    out.key("path");
    out.string(error_path(error));
  }
}

template <class R>
void write_outcome(JsonWriter& out, const R& result) {
  write_ok(out, result);
}
template <class T, class E>
void write_outcome(JsonWriter& out, const std::expected<T, E>& result) {
  if (!result) {
    write_error(out, result.error());
  } else if constexpr (std::is_void_v<T>) {
    out.key("ok");
    out.null();
  } else {
    write_ok(out, *result);
  }
}

// The answer from the call's result; a result whose form needs the call's arguments has an
// overload taking them (a collective names its kind, which only the request holds; a refused
// compile names the place in the list at fault, which only the list and topology hold).
template <class R, class... Args>
void write_answer(JsonWriter& out, const Context& /*context*/, const R& result,
                  const Args&... /*args*/) {
  write_outcome(out, result);
}
void write_answer(JsonWriter& out, const Context& context,
                  const std::expected<Collective, CollectiveError>& result,
                  const CollectiveRequest& request, const CompileOptions& options);
void write_answer(JsonWriter& out, const Context& context,
                  const std::expected<CompiledExchange, CompileError>& result,
                  const std::vector<Transfer>& transfers, const CompileOptions& options);
void write_answer(JsonWriter& out, const Context& context,
                  const std::expected<Reduction, ReductionError>& result,
                  const ReductionRequest& request, const CompileOptions& options);

template <auto F, std::size_t... I>
void call(std::span<const std::string_view> keys, ArgReader& reader, const Context& context,
          JsonWriter& out, std::index_sequence<I...> /*indices*/) {
  using Traits = Signature<decltype(F)>;
  using Params = typename Traits::Params;
  std::tuple<typename Storage<std::tuple_element_t<I, Params>>::Type...> args{};
  // A fold over the comma operator reads the keys in order.
  (
      (void)[&] {
        using Stored = typename Storage<std::tuple_element_t<I, Params>>::Type;
        if constexpr (READ_AS_TEXT<Stored>) {
          const std::optional<std::string_view> text = operations::DEFAULTED<Stored>
                                                           ? reader.find_text_optional(keys[I])
                                                           : reader.find_text(keys[I]);
          if (text) read_text(reader, *text, keys[I], std::get<I>(args));
        } else {
          const std::optional<Element> value =
              operations::DEFAULTED<Stored> ? reader.find_optional(keys[I]) : reader.find(keys[I]);
          if (value) read_json(reader, *value, keys[I], std::get<I>(args));
        }
      }(),
      ...);
  if (!reader.complete(keys)) {
    write_invalid(out, reader);
    return;
  }
  const auto invoke = [&]() -> decltype(auto) {
    if constexpr (std::is_void_v<typename Traits::Object>) {
      return F(std::get<I>(args)...);
    } else {
      static_assert(std::is_same_v<typename Traits::Object, Topology>,
                    "member operations are operations of the topology");
      return operations::call_on<F>(context.topology, std::get<I>(args)...);
    }
  };
  EventLog events;
  {
    std::optional<ScopedSubscriber> scope;
    if (context.collect_events) scope.emplace(events);
    if constexpr (std::is_void_v<typename Traits::Result>) {
      invoke();
      out.key("ok");
      out.null();
    } else {
      write_answer(out, context, invoke(), std::get<I>(args)...);
    }
  }
  (
      (void)[&] {
        if constexpr (IN_PLACE<std::tuple_element_t<I, Params>>) {
          out.key(keys[I]);
          write_json(out, std::get<I>(args));
        }
      }(),
      ...);
  if (context.collect_events) events.write(out);
}

}  // namespace detail

// The binding of library function (or Topology member) F to the JSON keys of its parameters, in
// order.
template <auto F, class... Keys>
[[nodiscard]] Binding bind(const Keys&... keys) {
  using Params = typename detail::Signature<decltype(F)>::Params;
  constexpr std::size_t ARITY = std::tuple_size_v<Params>;
  static_assert(sizeof...(Keys) == ARITY, "one key per parameter of the function");
  Binding binding{
      .keys = {std::string_view(keys)...},
      .handler =
          [](std::span<const std::string_view> names, ArgReader& reader, const Context& context,
             JsonWriter& out) {
            detail::call<F>(names, reader, context, out, std::make_index_sequence<ARITY>{});
          },
      .text_keys = {},
  };
  [&]<std::size_t... I>(std::index_sequence<I...> /*indices*/) {
    ((READ_AS_TEXT<typename operations::Storage<std::tuple_element_t<I, Params>>::Type>
          ? binding.text_keys.push_back(binding.keys[I])
          : void()),
     ...);
  }(std::make_index_sequence<ARITY>{});
  return binding;
}

// `binding`, also reporting the diagnostic events of the call under --events.
[[nodiscard]] inline Binding with_events(Binding binding) {
  binding.events = true;
  return binding;
}

struct NamedBinding {
  std::string_view op;
  Binding binding;
};

// Every operation, in the order `loomwire batch --list` prints them.
[[nodiscard]] const std::vector<NamedBinding>& bindings();

}  // namespace loomwire::tool::batch
