// How `loomwire batch` answers the operations of the shared table (loomwire/operations.hpp).
//
// A plain row of the table becomes a binding of the function to its keys: the argument types come
// from the function, and a key count that differs from its arity does not compile. An argument of
// a type never read before needs a read_json overload, a result of a new type a write_json
// overload (batch_binding.hpp). A parameter taken by non-const reference (or a span of non-const
// words) is echoed under its key after the call. The custom rows are answered by the handlers
// here. A new operation also goes into the table in docs/batch.md and a row of the every-operation
// test (tests/tools/batch_test.cpp): tests check both.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_binding.hpp"
#include "loomwire/operations.hpp"
#include "compile_commands.hpp"
#include "loomwire/formats.hpp"
#include "rebind_commands.hpp"

namespace loomwire::tool::batch {
namespace {

// build_program: a fresh builder, each append in order, then finish. On a failure the response
// adds "step", the index of the failing append (the number of appends when finish failed).
struct Append {
  PlanRow row{};
  std::uint32_t schedule_offset = 0;
};

void read_appends(ArgReader& reader, Element value, std::string_view key,
                  std::vector<Append>& out) {
  const auto items =
      read_array(reader, value, key, "an array of {\"row\", \"schedule_offset\"} objects");
  if (!items) return;
  static constexpr std::array<std::string_view, 2> APPEND_KEYS = {"row", "schedule_offset"};
  for (const Element item : *items) {
    const auto fields = exact_object(reader, item, APPEND_KEYS, key);
    if (!fields) break;
    Append& append = out.emplace_back();
    read_json(reader, (*fields)[0], APPEND_KEYS[0], append.row);
    read_json(reader, (*fields)[1], APPEND_KEYS[1], append.schedule_offset);
  }
}

void build_program(std::span<const std::string_view> keys, ArgReader& reader,
                   const Context& /*context*/, JsonWriter& out) {
  std::vector<Append> appends;
  std::uint32_t horizon = 0;
  if (const auto value = reader.find(keys[0])) read_appends(reader, *value, keys[0], appends);
  if (const auto value = reader.find(keys[1])) read_json(reader, *value, keys[1], horizon);
  if (!reader.complete(keys)) {
    out.key("invalid");
    out.string(reader.problem());
    return;
  }
  PlanProgramBuilder builder;
  for (std::size_t step = 0; step < appends.size(); ++step) {
    const Result<void> appended =
        builder.append_scheduled_row_at(appends[step].row, appends[step].schedule_offset);
    if (!appended) {
      detail::write_outcome(out, appended);
      out.key("step");
      write_json(out, step);
      return;
    }
  }
  const Result<std::vector<Word>> program = std::move(builder).finish(horizon);
  detail::write_outcome(out, program);
  if (!program) {
    out.key("step");
    write_json(out, appends.size());
  }
}

// compile_exchange and check_exchange: transfer lists and program sets read by the formats
// library's strict readers (one notation for the place at fault: `transfers[3].words`), answered
// by its writers in the forms that `compile --json` and `check --json` print.
std::optional<std::vector<Transfer>> read_transfers(ArgReader& reader, Element value) {
  const std::string document = "{\"transfers\":" + simdjson::minify(value) + "}";
  FormatResult<std::vector<Transfer>> transfers = read_transfer_list(document);
  if (!transfers) {
    reader.fail(to_string(transfers.error()));
    return std::nullopt;
  }
  return *std::move(transfers);
}

// The expected layout under the request's "layout" key, read by the formats library's strict
// reader (one notation for the place at fault: `layout[3].tile`).
std::optional<std::vector<LayoutEntry>> read_layout_value(ArgReader& reader, Element value) {
  const std::string document = "{\"layout\":" + simdjson::minify(value) + "}";
  FormatResult<std::vector<LayoutEntry>> layout = read_layout(document);
  if (!layout) {
    reader.fail(to_string(layout.error()));
    return std::nullopt;
  }
  return *std::move(layout);
}

void write_invalid(ArgReader& reader, JsonWriter& out) {
  out.key("invalid");
  out.string(reader.problem());
}

void compile_exchange_op(std::span<const std::string_view> keys, ArgReader& reader,
                         const Context& context, JsonWriter& out) {
  std::optional<std::vector<Transfer>> transfers;
  if (const auto value = reader.find(keys[0])) transfers = read_transfers(reader, *value);
  if (!reader.complete(keys) || !transfers) {
    write_invalid(reader, out);
    return;
  }
  auto compiled = compile_exchange(context.topology, *transfers);
  if (!compiled) {
    detail::write_error(out, compiled.error());
    return;
  }
  label_compiled_exchange(*compiled, transfers->size());
  std::string text;
  write_compiled_exchange(text, *compiled);
  out.key("ok");
  out.raw_value(text);
}

// rebind: the compiled document (what compile_exchange answers, its relocation table included)
// and a transfer list of its shape; answers what compile_exchange answers for that list.
void rebind_op(std::span<const std::string_view> keys, ArgReader& reader, const Context& context,
               JsonWriter& out) {
  std::optional<CompiledExchange> compiled;
  if (const auto value = reader.find(keys[0])) {
    auto read = compiled_exchange_from(in_quotes(keys[0]), simdjson::minify(*value));
    if (read) {
      compiled = *std::move(read);
    } else {
      reader.fail(read.error().message);
    }
  }
  std::optional<std::vector<Transfer>> transfers;
  if (const auto value = reader.find(keys[1])) transfers = read_transfers(reader, *value);
  if (!reader.complete(keys) || !compiled || !transfers) {
    write_invalid(reader, out);
    return;
  }
  auto rebound = rebind(context.topology, *compiled, *transfers);
  if (!rebound) {
    detail::write_error(out, rebound.error());
    return;
  }
  label_compiled_exchange(*rebound, transfers->size());
  std::string text;
  write_compiled_exchange(text, *rebound);
  out.key("ok");
  out.raw_value(text);
}

// plan_collective as its table row answers it, with "compiled" added to the collective when auto
// compiled it: the programs of the winning candidate, as compile_exchange answers them, so a
// caller never compiles the list again.
void plan_collective_op(std::span<const std::string_view> keys, ArgReader& reader,
                        const Context& context, JsonWriter& out) {
  CollectiveRequest request{};
  CompileOptions options{};
  if (const auto value = reader.find(keys[0])) read_json(reader, *value, keys[0], request);
  if (const auto value = reader.find_optional(keys[1])) read_json(reader, *value, keys[1], options);
  if (!reader.complete(keys)) {
    write_invalid(reader, out);
    return;
  }
  auto collective = plan_collective(context.topology, request, options);
  if (!collective) {
    detail::write_error(out, collective.error());
    return;
  }
  std::string text;
  JsonWriter body(text);
  write_json(body, *collective);
  if (std::optional<CompiledExchange>& kept = collective->compiled; kept.has_value()) {
    CompiledExchange& compiled = kept.value();
    label_compiled_exchange(compiled, collective->transfers.size());
    text.pop_back();  // the collective's closing brace
    text += ",\"compiled\":";
    write_compiled_exchange(text, compiled);
    text += '}';
  }
  out.key("ok");
  out.raw_value(text);
}

// `transfers` and `layout` are optional: with them, the delivery and layout checks run too.
void check_exchange_op(std::span<const std::string_view> keys, ArgReader& reader,
                       const Context& context, JsonWriter& out) {
  std::optional<loomwire::ProgramSet> set;
  if (const auto value = reader.find(keys[0])) {
    FormatResult<loomwire::ProgramSet> read = read_program_set(simdjson::minify(*value));
    if (read) {
      set = *std::move(read);
    } else {
      reader.fail(in_quotes(keys[0]) + " is not a program set: " + to_string(read.error()));
    }
  }
  std::optional<std::vector<Transfer>> transfers;
  if (const auto value = reader.find_optional(keys[1])) transfers = read_transfers(reader, *value);
  std::optional<std::vector<LayoutEntry>> layout;
  if (const auto value = reader.find_optional(keys[2])) layout = read_layout_value(reader, *value);
  std::uint32_t max_findings = DEFAULT_MAX_FINDINGS;
  if (const auto value = reader.find_optional(keys[3])) {
    read_json(reader, *value, keys[3], max_findings);
  }
  if (!reader.complete(keys) || !set) {
    write_invalid(reader, out);
    return;
  }
  CheckInputs inputs;
  inputs.max_findings = max_findings;
  if (transfers) inputs.transfers = *transfers;
  if (layout) inputs.layout = *layout;
  const CheckReport report = check_exchange(context.topology, *set, inputs);
  std::string text;
  write_check_report(text, report);
  out.key("ok");
  out.raw_value(text);
}

// Builds the batch bindings from the shared table: a plain row binds the function to its keys,
// a custom row takes its handler from this file.
class TableVisitor {
 public:
  explicit TableVisitor(std::vector<NamedBinding>& out) : out_(out) {}

  template <auto F, unsigned FLAGS, std::size_t N>
  void operation(std::string_view name, std::string_view /*doc*/,
                 const std::array<std::string_view, N>& keys) {
    Binding binding = std::apply([](auto... key) { return bind<F>(key...); }, keys);
    binding.events = (FLAGS & operations::EVENTS) != 0;
    if (name == "plan_collective") binding.handler = &plan_collective_op;
    out_.push_back({name, std::move(binding)});
  }

  template <std::size_t N>
  void custom(std::string_view name, const std::array<std::string_view, N>& keys) {
    Handler handler = nullptr;
    if (name == "build_program") handler = &build_program;
    if (name == "compile_exchange") handler = &compile_exchange_op;
    if (name == "check_exchange") handler = &check_exchange_op;
    if (name == "rebind") handler = &rebind_op;
    out_.push_back({name, Binding{.keys = {keys.begin(), keys.end()}, .handler = handler}});
  }

 private:
  std::vector<NamedBinding>& out_;
};

}  // namespace

const std::vector<NamedBinding>& bindings() {
  static const std::vector<NamedBinding> table = [] {
    std::vector<NamedBinding> rows;
    TableVisitor visitor(rows);
    operations::visit_operations(visitor);
    return rows;
  }();
  return table;
}

}  // namespace loomwire::tool::batch
