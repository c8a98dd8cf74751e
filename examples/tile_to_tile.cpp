// A complete tile-to-tile exchange: 3 words from logical tile 0 to logical tile 1286, from the
// plan to the two programs that the tiles run. Exits non-zero if any step fails.
#include <cstdio>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace {

void print_program(const char* name, const std::vector<loomwire::Word>& program) {
  std::printf("%s:\n", name);
  for (const loomwire::Word word : program) {
    std::printf("  0x%08X  %s\n", word, loomwire::disassemble(word).c_str());
  }
}

int fail(const loomwire::ExchangeError& error) {
  std::printf("error: %s\n", loomwire::to_string(error).c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace loomwire;

  // 1. One topology, built once and shared.
  const Topology topology = Topology::t1472();

  // 2. The plan: a sender row and a raw receiver row.
  const Result<Plan> plan = topology.point_to_point(0, 1286, 3);
  if (!plan) return fail(plan.error());

  // 3. Make the receiver row runnable (it names the sender) and patch the buffers in.
  const Result<std::uint16_t> sender_tile = topology.physical(0);
  if (!sender_tile) return fail(sender_tile.error());
  Result<PlanRow> receiver = finalize_point_receiver(plan->receiver, *sender_tile);
  if (!receiver) return fail(receiver.error());
  PlanRow sender = plan->sender;
  if (auto patched = patch_sender_address(sender, 0x52040); !patched) return fail(patched.error());
  if (auto patched = patch_receiver_address(*receiver, 0x53080); !patched)
    return fail(patched.error());

  // 4. Start both rows 100 cycles later; rows of one plan move together.
  if (auto moved = offset_plan(sender, 100); !moved) return fail(moved.error());
  if (auto moved = offset_plan(*receiver, 100); !moved) return fail(moved.error());

  // 5. One builder per tile, finished at the common horizon: the longer of the two rows.
  const Result<std::uint32_t> sender_span = plan_event_cycles(sender);
  const Result<std::uint32_t> receiver_span = plan_event_cycles(*receiver);
  if (!sender_span || !receiver_span) return 1;
  const std::uint32_t horizon = std::max(*sender_span, *receiver_span);

  PlanProgramBuilder sender_builder;
  PlanProgramBuilder receiver_builder;
  if (auto appended = sender_builder.append_scheduled_row(sender); !appended)
    return fail(appended.error());
  if (auto appended = receiver_builder.append_scheduled_row(*receiver); !appended)
    return fail(appended.error());
  const Result<std::vector<Word>> sender_program = std::move(sender_builder).finish(horizon);
  const Result<std::vector<Word>> receiver_program = std::move(receiver_builder).finish(horizon);
  if (!sender_program) return fail(sender_program.error());
  if (!receiver_program) return fail(receiver_program.error());

  std::printf("horizon: %u cycles\n", horizon);
  print_program("sender tile 0", *sender_program);
  print_program("receiver tile 1286", *receiver_program);

  // Both programs span exactly the horizon, so the tiles stay in step.
  return plan_event_cycles(*sender_program) == horizon &&
                 plan_event_cycles(*receiver_program) == horizon
             ? 0
             : 1;
}
