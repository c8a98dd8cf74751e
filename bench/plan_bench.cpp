// Row operations: address patching, finalising a point-to-point receiver row, offsets and the
// event span of a row, each against the floor of copying a row and writing one word into it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "bench_support.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::bench {
namespace {

// Rows as the planners return them, over varied pairs and counts, with the operands that go
// with them.
struct RowInputs {
  PlanRow sender{};        // with a send word and free words
  PlanRow raw_receiver{};  // the patch index at index 0
  PlanRow receiver{};      // finalised
  std::uint16_t sender_physical = 0;
  std::uint32_t byte_address = 0;   // a multiple of 4 that every patch accepts
  std::uint32_t offset_cycles = 0;  // within what the sender row's free words absorb
};

const std::array<RowInputs, INPUT_COUNT>& row_inputs() {
  static const auto table = [] {
    std::array<RowInputs, INPUT_COUNT> out{};
    Sequence random(5);
    for (RowInputs& in : out) {
      const auto sender = static_cast<std::uint16_t>(random.below(tile_count()));
      auto receiver = static_cast<std::uint16_t>(random.below(tile_count()));
      if (receiver == sender) receiver = static_cast<std::uint16_t>((sender + 1) % tile_count());
      // Up to 64 words: a sender row of at most five words keeps four free words.
      const Plan plan = *t1472().point_to_point(sender, receiver, 1 + random.below(64));
      in.sender = plan.sender;
      in.raw_receiver = plan.receiver;
      in.sender_physical = t1472_logical_to_physical(sender);
      in.receiver = *finalize_point_receiver(plan.receiver, in.sender_physical);
      in.byte_address = 4 * random.below(0x40000);
      in.offset_cycles = 1 + random.below(3 * MAX_DELAY_CYCLES);
    }
    return out;
  }();
  return table;
}

template <class Operation>
void BM_RowOp(benchmark::State& state, Operation operation) {
  const auto& inputs = row_inputs();
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = operation(inputs[i]);
    benchmark::DoNotOptimize(result);
    i = (i + 1) & INPUT_MASK;
  }
}

// Copying a 36-byte row and writing one word into it.
void BM_RowOp_Floor(benchmark::State& state) {
  const auto& inputs = row_inputs();
  std::size_t i = 0;
  for (auto _ : state) {
    PlanRow row = inputs[i].sender;
    row[2] = inputs[i].byte_address;
    benchmark::DoNotOptimize(row);
    i = (i + 1) & INPUT_MASK;
  }
}
BENCHMARK(BM_RowOp_Floor);

// Each operation works on a copy of the row and returns it, so every iteration starts afresh.
BENCHMARK_CAPTURE(BM_RowOp, patch_sender_address, [](const RowInputs& in) {
  PlanRow row = in.sender;
  const Result<void> result = patch_sender_address(row, in.byte_address);
  row[0] ^= result.has_value() ? 0U : 1U;
  return row;
});
BENCHMARK_CAPTURE(BM_RowOp, patch_receiver_address, [](const RowInputs& in) {
  PlanRow row = in.receiver;
  const Result<void> result = patch_receiver_address(row, in.byte_address);
  row[0] ^= result.has_value() ? 0U : 1U;
  return row;
});
BENCHMARK_CAPTURE(BM_RowOp, finalize_point_receiver, [](const RowInputs& in) {
  return finalize_point_receiver(in.raw_receiver, in.sender_physical);
});
BENCHMARK_CAPTURE(BM_RowOp, offset_plan, [](const RowInputs& in) {
  PlanRow row = in.sender;
  const Result<void> result = offset_plan(row, in.offset_cycles);
  row[0] ^= result.has_value() ? 0U : 1U;
  return row;
});
BENCHMARK_CAPTURE(BM_RowOp, normalize_sender_instruction, [](const RowInputs& in) {
  PlanRow row = in.sender;
  const auto previous = normalize_sender_instruction(row);
  row[0] ^= previous.has_value() ? 0U : 1U;
  return row;
});
BENCHMARK_CAPTURE(BM_RowOp, plan_event_cycles,
                  [](const RowInputs& in) { return plan_event_cycles(in.receiver); });

}  // namespace
}  // namespace loomwire::bench
