/*
 * Plans a point-to-point or a multicast exchange and turns each plan row into the program of one
 * tile. Both reports take the same path: ask the topology for a plan, write the optional addresses
 * into its rows, build the programs up to one common horizon and gather them, sender first, in a
 * ProgramSet. Changes to a row must come before programs_of, which builds from the rows as they
 * stand. Library errors become Failures that name the option or tile concerned where the error
 * kind allows it, and print_program_set receives either outcome.
 */
#include "plan_commands.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli_rules.hpp"
#include "commands.hpp"
#include "explain.hpp"
#include "loomwire/loomwire.hpp"
#include "render.hpp"

namespace loomwire::tool {
namespace {

// The program of one tile holding one row, finished at `horizon`.
Result<std::vector<Word>> single_row_program(const PlanRow& row, std::uint32_t horizon) {
  // The builder is given up to finish at the end, so each program needs a builder of its own.
  PlanProgramBuilder builder;
  if (auto placed = builder.append_scheduled_row(row); !placed)
    return std::unexpected(placed.error());
  return std::move(builder).finish(horizon);
}

// The largest end cycle of any of the rows: where every tile's program finishes.
Result<std::uint32_t> common_horizon(std::span<const PlanRow> rows) {
  // Rows ending at cycles 40 and 55 give 55, and no rows give 0. One row whose cycles cannot be
  // worked out fails the whole set.
  std::uint32_t horizon = 0;
  for (const PlanRow& row : rows) {
    const Result<std::uint32_t> span = plan_event_cycles(row);
    if (!span) return std::unexpected(span.error());
    horizon = std::max(horizon, *span);
  }
  return horizon;
}

// The programs of `rows`, each finished at their common horizon.
Served<std::vector<std::vector<Word>>> programs_of(std::span<const PlanRow> rows,
                                                   std::uint32_t& horizon) {
  // The horizon takes a pass of its own over the rows, because it must be known before the first
  // program can be finished.
  const Result<std::uint32_t> end = common_horizon(rows);
  if (!end) return std::unexpected(library_failure(end.error()));
  std::vector<std::vector<Word>> programs;
  for (const PlanRow& row : rows) {
    Result<std::vector<Word>> program = single_row_program(row, *end);
    if (!program) return std::unexpected(library_failure(program.error()));
    programs.push_back(*std::move(program));
  }
  // Written only on success, so a failure leaves the caller's value alone. The programs are in the
  // order of the rows, and both callers match them to tiles by index.
  horizon = *end;
  return programs;
}

// A library error of a planner, with the option or tile it concerns named.
Failure planner_failure(const ExchangeError& error, std::uint16_t sender, std::string_view tiles) {
  switch (error.kind) {
    case ErrorKind::Count:
      return library_failure(error, explain_count(error.value));
    case ErrorKind::Tile:
      // The error carries just a tile number, so the role is found by comparison: with sender 9, a
      // value of 9 is reported as the sender and a value of 2000 under the name in `tiles`.
      return library_failure(error,
                             explain_tile(error.value == sender ? "sender" : tiles, error.value));
    default:
      return library_failure(error);
  }
}

// Writes an address option into a row; the failure names the option.
std::optional<Failure> patch_address(PlanRow& row, std::optional<std::uint32_t> address,
                                     std::string_view option,
                                     Result<void> (*patch)(PlanRow&, std::uint32_t) noexcept) {
  // Without the option the row keeps the address the planner left in it.
  if (!address) return std::nullopt;
  const Result<void> patched = patch(row, *address);
  if (patched) return std::nullopt;
  // Only an Address error is blamed on the option and its value; other kinds are passed on without
  // naming it.
  if (patched.error().kind == ErrorKind::Address)
    return library_failure(patched.error(), explain_address(option, *address));
  return library_failure(patched.error());
}

Served<loomwire::ProgramSet> point_to_point_report(const PointToPointOptions& options) {
  const Topology& topology = t1472();
  const Result<Plan> plan =
      topology.point_to_point(options.sender_logical, options.receiver_logical, options.count);
  if (!plan) {
    // Both numbers are the same in this case, so one is enough for the message: sender 5 and
    // receiver 5 give "sender and receiver are both tile 5; name two tiles".
    if (plan.error().kind == ErrorKind::DuplicateTile) {
      return std::unexpected(library_failure(
          plan.error(), "sender and receiver are both tile " +
                            std::to_string(options.sender_logical) + "; name two tiles"));
    }
    return std::unexpected(planner_failure(plan.error(), options.sender_logical, "receiver"));
  }
  // The dereferences rely on the plan having accepted both logical tiles, so these lines must stay
  // after the plan's error check.
  const std::uint16_t sender_physical = *topology.physical(options.sender_logical);
  const std::uint16_t receiver_physical = *topology.physical(options.receiver_logical);
  PlanRow sender = plan->sender;
  // The planned receiver row is completed with the sender's physical number, not its logical one.
  // The address and offset steps below work on this completed row and on the sender's copy, since
  // the plan itself is const.
  Result<PlanRow> receiver = finalize_point_receiver(plan->receiver, sender_physical);
  if (!receiver) return std::unexpected(library_failure(receiver.error()));
  if (auto failure =
          patch_address(sender, options.send_address, "--send-address", patch_sender_address))
    return std::unexpected(*failure);
  if (auto failure = patch_address(*receiver, options.receive_address, "--receive-address",
                                   patch_receiver_address))
    return std::unexpected(*failure);
  if (options.offset) {
    // Both rows move by the same number of cycles, which keeps sender and receiver in step. If the
    // second cannot move, the first already has, but both are local copies and are dropped with
    // the failure.
    for (PlanRow* row : {&sender, &*receiver}) {
      const Result<void> moved = offset_plan(*row, *options.offset);
      if (moved) continue;
      // The error's maximum is printed for the range kind alone. An offset of 900 with a maximum
      // of 700 reads "--offset 900: at most 700 cycles for this sender, receiver and count".
      if (moved.error().kind != ErrorKind::PlanOffsetRange)
        return std::unexpected(library_failure(moved.error()));
      return std::unexpected(
          library_failure(moved.error(), "--offset " + std::to_string(*options.offset) +
                                             ": at most " + std::to_string(moved.error().maximum) +
                                             " cycles for this sender, receiver and count"));
    }
  }
  // The rows are copied here, so a later change to sender or receiver would not reach the
  // programs. Sender first is the order in which the programs are taken out below.
  const PlanRow rows[] = {sender, *receiver};
  std::uint32_t horizon = 0;
  Served<std::vector<std::vector<Word>>> programs = programs_of(rows, horizon);
  if (!programs) return std::unexpected(programs.error());

  loomwire::ProgramSet report;
  report.title = "point-to-point: " + std::to_string(options.count) + " word" +
                 (options.count == 1 ? "" : "s") + " from tile " +
                 std::to_string(options.sender_logical) + " to tile " +
                 std::to_string(options.receiver_logical) + ", horizon " + std::to_string(horizon) +
                 " cycles";
  report.horizon = horizon;
  report.programs.push_back(tile_program(std::string(ROLE_SENDER), "", options.sender_logical,
                                         sender_physical, std::move((*programs)[0])));
  report.programs.push_back(tile_program(std::string(ROLE_RECEIVER), "", options.receiver_logical,
                                         receiver_physical, std::move((*programs)[1])));
  return report;
}

// Tries the most specific explanation first: the receiver set, then the schedule offset, then what
// planner_failure can say of a count or a tile.
Failure multicast_failure(const ExchangeError& error, const MulticastOptions& options) {
  if (error.kind == ErrorKind::ReceiverSet)
    return library_failure(
        error, explain_receiver_set("", options.sender_logical, options.receiver_logical,
                                    t1472().tile_count()));
  // With an offset of 0 the option cannot be the cause, so the schedule error goes to the general
  // case.
  if (error.kind == ErrorKind::Schedule && options.schedule_offset != 0) {
    // The error does not supply the limit used here, so the largest offset is worked out for the
    // same sender, receivers and count. If there is none, the general message is used.
    const std::optional<std::uint32_t> largest = largest_schedule_offset(
        t1472(), options.sender_logical, options.receiver_logical, options.count);
    if (largest) {
      return library_failure(error,
                             "--schedule-offset " + std::to_string(options.schedule_offset) + ": " +
                                 std::to_string(*largest) + " is the largest offset for sender " +
                                 std::to_string(options.sender_logical) + " and these receivers");
    }
  }
  return planner_failure(error, options.sender_logical, "receiver");
}

Served<loomwire::ProgramSet> multicast_report(const MulticastOptions& options) {
  const Topology& topology = t1472();
  // The schedule offset goes into the planning itself, unlike the point-to-point offset, which
  // moves finished rows. The plan is not const, because the addresses are written straight into
  // its rows.
  Result<MulticastPlan> plan = topology.multicast(options.sender_logical, options.receiver_logical,
                                                  options.count, options.schedule_offset);
  if (!plan) return std::unexpected(multicast_failure(plan.error(), options));
  if (auto failure =
          patch_address(plan->sender, options.send_address, "--send-address", patch_sender_address))
    return std::unexpected(*failure);
  // One receive address serves every receiver; the first row that refuses it ends the report.
  for (PlanRow& row : plan->receivers) {
    if (auto failure = patch_address(row, options.receive_address, "--receive-address",
                                     patch_receiver_address))
      return std::unexpected(*failure);
  }
  std::vector<PlanRow> rows{plan->sender};
  rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
  std::uint32_t horizon = 0;
  Served<std::vector<std::vector<Word>>> programs = programs_of(rows, horizon);
  if (!programs) return std::unexpected(programs.error());

  const std::size_t receivers = options.receiver_logical.size();
  loomwire::ProgramSet report;
  report.title =
      "multicast: " + std::to_string(options.count) + " word" + (options.count == 1 ? "" : "s") +
      " from tile " + std::to_string(options.sender_logical) + " to " + std::to_string(receivers) +
      (receivers == 1 ? " tile" : " tiles") + ", horizon " + std::to_string(horizon) + " cycles";
  report.horizon = horizon;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row 0 is the sender, so row i belongs to receiver i - 1, which relies on the plan keeping
    // the receivers in the order given. For sender 0 and receivers 274 and 1286, row 2 is tile
    // 1286.
    const std::uint16_t logical = i == 0 ? options.sender_logical : options.receiver_logical[i - 1];
    report.programs.push_back(tile_program(std::string(i == 0 ? ROLE_SENDER : ROLE_RECEIVER), "",
                                           logical, *topology.physical(logical),
                                           std::move((*programs)[i])));
  }
  return report;
}
}  // namespace

int run_point_to_point(const PointToPointOptions& options, const Output& output) {
  return print_program_set(point_to_point_report(options), output);
}

int run_multicast(const MulticastOptions& options, const Output& output) {
  return print_program_set(multicast_report(options), output);
}

void add_plan_commands(CLI::App& app, CommandLine& line) {
  // Shared with the callback, because parsing fills these fields after this function has returned.
  auto p2p = std::make_shared<PointToPointOptions>();
  CLI::App* p2p_command = line.add_command(
      app, "p2p", "plan a point-to-point exchange and print both tiles' programs",
      [p2p](std::istream&, const Output& output) { return run_point_to_point(*p2p, output); });
  number(*p2p_command, "sender", p2p->sender_logical, "sender logical tile")->required();
  number(*p2p_command, "receiver", p2p->receiver_logical, "receiver logical tile")->required();
  number(*p2p_command, "--count", p2p->count, "words to move, 1 to 4148")->required();
  // The address fields are optionals, so patch_address can tell an option left out from one given
  // as 0.
  number(*p2p_command, "--send-address", p2p->send_address, "byte address of the send buffer",
         NumberKind::Address, "0x0");
  number(*p2p_command, "--receive-address", p2p->receive_address,
         "byte address of the receive buffer", NumberKind::Address, "0x0");
  number(*p2p_command, "--offset", p2p->offset, "start both rows this many cycles later",
         NumberKind::Number, "0");
  p2p_command->footer(
      "Example: loomwire p2p 0 1286 --count 3 --send-address 0x52040 "
      "--receive-address 0x53080");
  line.add_json_flag(*p2p_command);
  line.add_result_option(*p2p_command);
  line.add_svg_option(*p2p_command);
  line.add_trace_option(*p2p_command);

  auto multicast = std::make_shared<MulticastOptions>();
  CLI::App* multicast_command =
      line.add_command(app, "multicast", "plan a multicast exchange and print every tile's program",
                       [multicast](std::istream&, const Output& output) {
                         return run_multicast(*multicast, output);
                       });
  number(*multicast_command, "sender", multicast->sender_logical, "sender logical tile")
      ->required();
  // The list takes the positional numbers after the sender: in "0 274 1286" the sender is 0 and
  // the receivers are 274 and 1286.
  numbers(*multicast_command, "receivers", multicast->receiver_logical, "receiver logical tiles")
      ->required();
  number(*multicast_command, "--count", multicast->count, "words to move, 1 to 4148")->required();
  // A plain number, not an optional: leaving the option out and giving 0 are the same to the
  // planner and to multicast_failure.
  number(*multicast_command, "--schedule-offset", multicast->schedule_offset,
         "cycles by which the send starts after its earliest start", NumberKind::Number, "0");
  number(*multicast_command, "--send-address", multicast->send_address,
         "byte address of the send buffer", NumberKind::Address, "0x0");
  number(*multicast_command, "--receive-address", multicast->receive_address,
         "byte address of every receive buffer", NumberKind::Address, "0x0");
  multicast_command->footer("Example: loomwire multicast 0 274 1286 --count 3");
  line.add_json_flag(*multicast_command);
  line.add_result_option(*multicast_command);
  line.add_svg_option(*multicast_command);
  line.add_trace_option(*multicast_command);
}

}  // namespace loomwire::tool
