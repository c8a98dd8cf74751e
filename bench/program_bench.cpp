// Program assembly: many rows appended to one tile's builder and the program finished, against
// the floor of pushing the finished program's words into a fresh vector.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::bench {
namespace {

constexpr std::uint16_t BUILDER_TILE = 0;

// The rows of one tile in the order of their end cycles, sends and receives alternating, each
// placed after the previous one with a small gap, and the horizon that closes them.
struct Schedule {
  std::vector<PlanRow> rows;
  std::vector<std::uint32_t> offsets;
  std::uint32_t horizon = 0;
  std::vector<Word> program;  // what the builder returns for them
};

Schedule make_schedule(std::size_t row_count) {
  const Topology& topology = t1472();
  Sequence random(6);
  Schedule schedule;
  std::uint32_t end = 0;
  for (std::size_t k = 0; k < row_count; ++k) {
    const auto partner = static_cast<std::uint16_t>(1 + k % (tile_count() - 1U));
    const std::uint32_t count = 1 + random.below(256);
    PlanRow row{};
    if (k % 2 == 0) {
      row = topology.point_to_point(BUILDER_TILE, partner, count)->sender;
    } else {
      const Plan plan = *topology.point_to_point(partner, BUILDER_TILE, count);
      row = *finalize_point_receiver(plan.receiver, *topology.physical(partner));
    }
    const std::uint32_t offset = end + random.below(200);
    schedule.rows.push_back(row);
    schedule.offsets.push_back(offset);
    end = offset + *plan_event_cycles(row);
  }
  schedule.horizon = end + 100;
  PlanProgramBuilder builder;
  for (std::size_t k = 0; k < row_count; ++k) {
    if (!builder.append_scheduled_row_at(schedule.rows[k], schedule.offsets[k])) return {};
  }
  schedule.program = *std::move(builder).finish(schedule.horizon);
  return schedule;
}

void builder_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t rows : {16, 256, 4096}) benchmark->Arg(rows);
}

void BM_BuilderAppendFinish(benchmark::State& state) {
  const Schedule schedule = make_schedule(static_cast<std::size_t>(state.range(0)));
  if (schedule.program.empty()) {
    state.SkipWithError("the builder refused the schedule");
    return;
  }
  for (auto _ : state) {
    PlanProgramBuilder builder;
    for (std::size_t k = 0; k < schedule.rows.size(); ++k) {
      Result<void> appended =
          builder.append_scheduled_row_at(schedule.rows[k], schedule.offsets[k]);
      benchmark::DoNotOptimize(appended);
    }
    Result<std::vector<Word>> program = std::move(builder).finish(schedule.horizon);
    benchmark::DoNotOptimize(program);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuilderAppendFinish)->Apply(builder_sizes);

// Pushing every word of the finished program into a fresh vector, one at a time.
void BM_BuilderAppendFinish_Floor(benchmark::State& state) {
  const Schedule schedule = make_schedule(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Word> program;
    for (const Word word : schedule.program) program.push_back(word);
    benchmark::DoNotOptimize(program.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuilderAppendFinish_Floor)->Apply(builder_sizes);

// One row at a very late start on an empty builder: the offset becomes 8190 delay words.
void BM_BuilderLateRow(benchmark::State& state) {
  const PlanRow row = t1472().point_to_point(BUILDER_TILE, 1, 64)->sender;
  for (auto _ : state) {
    PlanProgramBuilder builder;
    Result<void> appended = builder.append_scheduled_row_at(row, 0xFFF00000);
    benchmark::DoNotOptimize(appended);
    benchmark::DoNotOptimize(builder);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuilderLateRow);

void BM_BuilderLateRow_Floor(benchmark::State& state) {
  PlanProgramBuilder reference;
  if (!reference.append_scheduled_row_at(t1472().point_to_point(BUILDER_TILE, 1, 64)->sender,
                                         0xFFF00000)) {
    state.SkipWithError("the builder refused the row");
    return;
  }
  // The builder knows the size of the run of delays before it writes it, so the floor does too.
  for (auto _ : state) {
    std::vector<Word> words;
    words.reserve(reference.words().size());
    for (const Word word : reference.words()) words.push_back(word);
    benchmark::DoNotOptimize(words.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuilderLateRow_Floor);

}  // namespace
}  // namespace loomwire::bench
