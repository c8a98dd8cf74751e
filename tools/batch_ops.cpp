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
#include "loomwire/formats.hpp"
#include "loomwire/operations.hpp"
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
  std::size_t index = 0;
  for (const Element item : *items) {
    const std::string at = element_path(key, index++);
    const auto fields = exact_object(reader, item, APPEND_KEYS, at);
    if (!fields) break;
    Append& append = out.emplace_back();
    read_json(reader, (*fields)[0], at + ".row", append.row);
    read_json(reader, (*fields)[1], at + ".schedule_offset", append.schedule_offset);
  }
}

void build_program(std::span<const std::string_view> keys, ArgReader& reader,
                   const Context& /*context*/, JsonWriter& out) {
  std::vector<Append> appends;
  std::uint32_t horizon = 0;
  if (const auto value = reader.find(keys[0])) read_appends(reader, *value, keys[0], appends);
  if (const auto value = reader.find(keys[1])) read_json(reader, *value, keys[1], horizon);
  if (!reader.complete(keys)) {
    detail::write_invalid(out, reader);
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

// check_exchange: the program set under "set" (or "program_set", the key it had first) read by
// the formats component's strict reader, with the transfers and the expected layout when given
// (the delivery and layout checks run then) and a cap on the findings listed. Answered in the
// form `check --json` prints.
constexpr std::string_view OLD_SET_KEY = "program_set";

// rebind: the compiled document (what compile_exchange answers, its relocation table included)
// and a transfer list of its shape; answers what compile_exchange answers for that list.
void rebind_op(std::span<const std::string_view> keys, ArgReader& reader, const Context& context,
               JsonWriter& out) {
  std::optional<CompiledExchange> compiled;
  if (const auto text = reader.find_text(keys[0])) {
    // The tool's reader of a compiled exchange, from the argument's text as the line holds it;
    // its message names the argument first (`compiled: programs[0]: ...`).
    auto read = compiled_exchange_from(std::string(keys[0]), *text);
    if (read) {
      compiled = *std::move(read);
    } else {
      const std::string& message = read.error().message;
      const std::string prefix = std::string(keys[0]) + ": ";
      reader.fail_at(keys[0],
                     message.starts_with(prefix) ? message.substr(prefix.size()) : message);
    }
  }
  std::optional<std::vector<Transfer>> transfers;
  if (const auto text = reader.find_text(keys[1])) {
    read_text(reader, *text, keys[1], transfers.emplace());
  }
  if (!reader.complete(keys) || !compiled || !transfers) {
    detail::write_invalid(out, reader);
    return;
  }
  auto rebound = rebind(context.topology, *compiled, *transfers);
  if (!rebound) {
    detail::write_error(out, rebound.error());
    return;
  }
  std::string text;
  write_compiled_exchange(text, *rebound);
  out.key("ok");
  out.raw_value(text);
}

void check_exchange_op(std::span<const std::string_view> keys, ArgReader& reader,
                       const Context& context, JsonWriter& out) {
  std::optional<std::string_view> given = reader.find_text_optional(keys[0]);
  std::string_view set_key = keys[0];
  if (const auto old = reader.find_text_optional(OLD_SET_KEY)) {
    if (given) {
      reader.fail("give the program set under one key, " + in_quotes(keys[0]) + " or " +
                  in_quotes(OLD_SET_KEY));
    }
    given = old;
    set_key = OLD_SET_KEY;
  }
  std::optional<loomwire::ProgramSet> set;
  if (!given) {
    reader.fail("missing key " + in_quotes(keys[0]));
  } else if (FormatResult<loomwire::ProgramSet> read = read_program_set(*given)) {
    set = *std::move(read);
  } else {
    FormatError error = read.error();
    error.where = place_under(set_key, error.where);
    fail_with(reader, set_key, error);
  }
  std::optional<std::vector<Transfer>> transfers;
  if (const auto text = reader.find_text_optional(keys[1])) {
    read_text(reader, *text, keys[1], transfers.emplace());
  }
  std::optional<std::vector<LayoutEntry>> layout;
  if (const auto text = reader.find_text_optional(keys[2])) {
    read_text(reader, *text, keys[2], layout.emplace());
  }
  std::uint32_t max_findings = DEFAULT_MAX_FINDINGS;
  if (const auto value = reader.find_optional(keys[3])) {
    read_json(reader, *value, keys[3], max_findings);
  }
  const std::array<std::string_view, 5> accepted = {keys[0], keys[1], keys[2], keys[3],
                                                    OLD_SET_KEY};
  if (!reader.complete(accepted) || !set) {
    detail::write_invalid(out, reader);
    return;
  }
  CheckInputs inputs;
  inputs.max_findings = max_findings;
  if (transfers) inputs.transfers = *transfers;
  if (layout) inputs.layout = *layout;
  detail::write_ok(out, check_exchange(context.topology, *set, inputs));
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
    out_.push_back({name, std::move(binding)});
  }

  template <std::size_t N>
  void custom(std::string_view name, const std::array<std::string_view, N>& keys) {
    Handler handler = nullptr;
    std::vector<std::string_view> text_keys;
    if (name == "build_program") handler = &build_program;
    if (name == "check_exchange") {
      handler = &check_exchange_op;
      text_keys = {keys[0], keys[1], keys[2], OLD_SET_KEY};
    }
    if (name == "rebind") {
      handler = &rebind_op;
      text_keys = {keys.begin(), keys.end()};
    }
    out_.push_back({name, Binding{.keys = {keys.begin(), keys.end()},
                                  .handler = handler,
                                  .text_keys = std::move(text_keys)}});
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
