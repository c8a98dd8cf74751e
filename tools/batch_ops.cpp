// Every operation `loomwire batch` answers.
//
// Adding an operation is one row: its name, and the library function (or Topology member) bound to
// the JSON keys of its parameters in order, e.g.
//   {"encode_send", bind<&encode_send>("count_minus_one", "direction", "base_word")},
// The argument types come from the function, and a key count that differs from its arity does not
// compile. An argument of a type never read before needs a read_json overload, a result of a new
// type a write_json overload (batch_binding.hpp). A parameter taken by non-const reference (or a
// span of non-const words) is echoed under its key after the call. Then add the operation to the
// table in docs/batch.md and a row to the every-operation test (tests/tools/batch_test.cpp): tests
// check both.
#include <vector>

#include "batch_binding.hpp"
#include "exchange_json.hpp"
#include "program_set.hpp"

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

// compile_exchange and check_exchange: transfer lists and program sets in the tool's JSON forms,
// read by the tool's readers (exchange_json.hpp, program_set.hpp), answered in the forms that
// `compile --json` and `check --json` print.
nlohmann::json general_json(Element value) {
  return nlohmann::json::parse(simdjson::minify(value), nullptr, /*allow_exceptions=*/false);
}

std::optional<std::vector<Transfer>> read_transfers(ArgReader& reader, Element value) {
  std::string problem;
  std::optional<std::vector<Transfer>> transfers =
      transfers_from_json(general_json(value), problem);
  if (!transfers) reader.fail(problem);
  return transfers;
}

void write_invalid(ArgReader& reader, JsonWriter& out) {
  out.key("invalid");
  out.string(reader.problem());
}

void compile_exchange_op(std::span<const std::string_view> keys, ArgReader& reader,
                         const Context& context, JsonWriter& out) {
  std::optional<std::vector<Transfer>> transfers;
  if (const auto value = reader.find(keys[0])) transfers = read_transfers(reader, *value);
  if (!reader.complete(keys)) return write_invalid(reader, out);
  const auto compiled = compile_exchange(context.topology, *transfers);
  if (!compiled) {
    out.key("error");
    out.string(to_string(compiled.error()));
    return;
  }
  out.key("ok");
  out.raw_value(compiled_exchange_json(*compiled, transfers->size()).dump());
}

// `transfers` is optional: with it, the delivery check runs too.
void check_exchange_op(std::span<const std::string_view> keys, ArgReader& reader,
                       const Context& context, JsonWriter& out) {
  std::optional<ProgramSet> set;
  if (const auto value = reader.find(keys[0])) {
    std::string problem;
    set = program_set_from_json(general_json(*value), problem);
    if (!set) reader.fail(in_quotes(keys[0]) + " is not a program set: " + problem);
  }
  std::optional<std::vector<Transfer>> transfers;
  if (const auto value = reader.find_optional(keys[1])) transfers = read_transfers(reader, *value);
  if (!reader.complete(keys)) return write_invalid(reader, out);
  const loomwire::ProgramSet programs = library_program_set(*set);
  const CheckReport report = transfers ? check_exchange(context.topology, programs, *transfers)
                                       : check_exchange(context.topology, programs);
  out.key("ok");
  out.raw_value(check_report_json(report).dump());
}

}  // namespace

const std::vector<NamedBinding>& bindings() {
  static const std::vector<NamedBinding> table = {
      // Instruction words
      {"delay", bind<&delay>("cycles")},
      {"delay_pic", bind<&delay_pic>("a", "b", "c")},
      {"delay_xpic", bind<&delay_xpic>("a", "b", "c")},
      {"send_off", bind<&send_off>("count_minus_one", "direction", "base_word")},
      {"encode_send", bind<&encode_send>("count_minus_one", "direction", "base_word")},
      {"br_m", bind<&br_m>("register")},
      {"encode_br_m", bind<&encode_br_m>("register")},
      {"setzi_m", bind<&setzi_m>("register", "immediate")},
      {"encode_setzi_m", bind<&encode_setzi_m>("register", "immediate")},
      {"put_special_from_m8", bind<&put_special_from_m8>("register")},
      {"instruction_advance", bind<&instruction_advance>("instruction")},
      {"set_instruction_advance", bind<&set_instruction_advance>("instruction", "advance")},
      {"encode_put_special_m", bind<&encode_put_special_m>("special", "register")},
      {"encode_call_m_immediate",
       bind<&encode_call_m_immediate>("return_register", "target_address")},
      {"encode_brz_m_immediate", bind<&encode_brz_m_immediate>("register", "target_address")},
      {"encode_ld32_m_immediate",
       bind<&encode_ld32_m_immediate>("destination", "base", "delta", "word_offset")},
      {"encode_st32_m_immediate",
       bind<&encode_st32_m_immediate>("source", "base", "delta", "word_offset")},
      {"encode_add_m_immediate",
       bind<&encode_add_m_immediate>("destination", "source", "immediate")},
      {"encode_and_m_immediate",
       bind<&encode_and_m_immediate>("destination", "source", "immediate")},
      {"encode_shl_m_immediate",
       bind<&encode_shl_m_immediate>("destination", "source", "immediate")},
      // Word kinds and disassembly
      {"word_kind", bind<&word_kind>("word")},
      {"is_plain_delay", bind<&is_plain_delay>("word")},
      {"is_pic_delay", bind<&is_pic_delay>("word")},
      {"is_xpic_delay", bind<&is_xpic_delay>("word")},
      {"is_send_continuation", bind<&is_send_continuation>("word")},
      {"is_send", bind<&is_send>("word")},
      {"decode", bind<&decode>("word")},
      {"encode", bind<&encode>("instruction")},
      {"mnemonic", bind<&mnemonic>("kind")},
      {"format", bind<&loomwire::format>("instruction")},
      {"disassemble", bind<&disassemble>("word")},
      // Topology and route timing
      {"t1472_logical_to_physical", bind<&t1472_logical_to_physical>("logical")},
      {"physical", bind<&Topology::physical>("logical")},
      {"tile_count", bind<&Topology::tile_count>()},
      {"logical_to_physical", bind<&Topology::logical_to_physical>()},
      {"route_displacement", bind<&route_displacement>("source", "destination")},
      {"direction", bind<&direction>("source", "destination")},
      {"time_to_mux", bind<&time_to_mux>("source", "destination")},
      {"validate_count", bind<&validate_count>("count")},
      // Plans
      {"point_to_point",
       with_events(bind<&Topology::point_to_point>("sender_logical", "receiver_logical", "count"))},
      {"multicast", with_events(bind<&Topology::multicast>("sender_logical", "receiver_logical",
                                                           "count", "schedule_offset"))},
      {"patch_sender_address", bind<&patch_sender_address>("row", "byte_address")},
      {"patch_sender_instruction", bind<&patch_sender_instruction>("instruction", "byte_address")},
      {"normalize_sender_instruction", bind<&normalize_sender_instruction>("row")},
      {"patch_receiver_address", bind<&patch_receiver_address>("row", "byte_address")},
      {"finalize_point_receiver", bind<&finalize_point_receiver>("row", "source_physical")},
      {"offset_plan", bind<&offset_plan>("row", "cycles")},
      // Programs
      {"plan_event_cycles", bind<&plan_event_cycles>("row")},
      {"build_program", Binding{.keys = {"appends", "horizon"}, .handler = &build_program}},
      // Whole exchanges
      {"compile_exchange", Binding{.keys = {"transfers"}, .handler = &compile_exchange_op}},
      {"check_exchange",
       Binding{.keys = {"program_set", "transfers"}, .handler = &check_exchange_op}},
      // Host packets and transfers
      {"validate_host_tile", bind<&validate_host_tile>("physical_tile")},
      {"host_route_word0", bind<&host_route_word0>("physical_tile")},
      {"host_route_word1", bind<&host_route_word1>("physical_tile")},
      {"host_mux_for_tile", bind<&host_mux_for_tile>("physical_tile")},
      {"host_packet_size", bind<&host_packet_size>("host_offset", "bytes")},
      {"host_address_length", bind<&host_address_length>("host_offset", "bytes", "size")},
      {"host_to_tile_packet",
       bind<&host_to_tile_packet>("physical_tile", "tile_address", "host_offset", "bytes")},
      {"tile_to_host_packet", bind<&tile_to_host_packet>("physical_tile", "host_offset", "bytes")},
      {"zero_byte_read_packet",
       bind<&zero_byte_read_packet>("physical_tile", "dummy_tile_address")},
      {"plan_host_to_tile",
       bind<&plan_host_to_tile>("physical_tile", "tile_address", "host_offset", "bytes")},
      {"plan_tile_to_host",
       bind<&plan_tile_to_host>("physical_tile", "tile_address", "host_offset", "bytes")},
      // Host programs
      {"wrap_host_operation",
       bind<&wrap_host_operation>("physical_tile", "operation", "entry_sync")},
      {"wrap_host_xreq_operation", bind<&wrap_host_xreq_operation>("physical_tile", "operation")},
      {"wrap_host_target_operation",
       bind<&wrap_host_target_operation>("physical_tile", "operation")},
      {"wrap_combined_host_operation",
       bind<&wrap_combined_host_operation>("physical_tile", "operation", "xreq_packet_address")},
      {"append_local_host_completion", bind<&append_local_host_completion>("instructions")},
      {"host_hierarchy", bind<&host_hierarchy>("target_physical_tile")},
      {"host_endpoint_index", bind<&host_endpoint_index>("target_physical_tile")},
      {"assemble_host_xreq_program",
       bind<&assemble_host_xreq_program>("target_physical_tile", "packet_address")},
      {"assemble_host_xreq_program_for_targets",
       bind<&assemble_host_xreq_program_for_targets>("target_physical_tiles", "packet_address")},
      {"assemble_host_command_read_program",
       bind<&assemble_host_command_read_program>("packet_address", "destination_address",
                                                 "host_offset")},
      {"assemble_host_to_tile_target_program",
       bind<&assemble_host_to_tile_target_program>("physical_tile", "tile_address", "host_offset",
                                                   "bytes", "packet_address")},
      {"assemble_tile_to_host_target_program",
       bind<&assemble_tile_to_host_target_program>("physical_tile", "tile_address", "host_offset",
                                                   "bytes", "packet_address", "command_address")},
      {"tile_to_host_target_instructions",
       bind<&tile_to_host_target_instructions>("chunks", "packet_address", "close_address")},
  };
  return table;
}

}  // namespace loomwire::tool::batch
