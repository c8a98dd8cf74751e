// The exchange checker on a whole-die exchange: every one of the 1472 tiles sends and receives
// once per round, over enough rounds that each program holds about 4000 words. The floor only
// reads every word once (the span of every program, summed as plan_event_cycles does).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/checker.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::bench {
namespace {

constexpr std::size_t ROUNDS = 520;
constexpr std::array<std::uint32_t, 6> ROUND_COUNTS = {1, 16, 52, 64, 65, 300};
// Each round is two halves: in one, the even tiles send and the odd ones receive; in the other,
// the reverse. The second half starts this many cycles (plus the word count) after the first,
// after every row of the first has ended.
constexpr std::uint32_t HALF_ROUND_CYCLES = 400;
// Buffers: the largest send (300 words) fits below the first receive buffer, and the receive
// buffers of all rounds fit below the end of tile memory, so no warning is due.
constexpr std::uint32_t SOURCE_ADDRESS = 0x4000;
constexpr std::uint32_t DESTINATION_BASE = 0x10000;
constexpr std::uint32_t DESTINATION_STRIDE = 0x500;

struct Exchange {
  ProgramSet set;
  std::vector<Transfer> transfers;
  std::vector<LayoutEntry> layout;  // every receive's buffer, from its sender's source
  std::size_t words = 0;
};

// Round r shifts every tile's data to the tile `shift` (odd) places on: tile i sends to
// i + shift, so each tile sends in one half of the round and receives in the other.
std::optional<Exchange> make_exchange() {
  const Topology& topology = t1472();
  const std::uint16_t tiles = tile_count();
  std::vector<PlanProgramBuilder> builders(tiles);
  Exchange exchange;
  std::uint32_t offset = 0;
  std::uint32_t horizon = 0;
  for (std::size_t round = 0; round < ROUNDS; ++round) {
    const std::uint32_t count = ROUND_COUNTS[round % ROUND_COUNTS.size()];
    const auto shift = static_cast<std::uint16_t>(2 * (round % 700) + 1);
    for (std::uint16_t parity = 0; parity < 2; ++parity) {
      const std::uint32_t half_offset = offset + parity * (HALF_ROUND_CYCLES + count);
      for (std::uint16_t sender = parity; sender < tiles; sender += 2) {
        const auto receiver = static_cast<std::uint16_t>((sender + shift) % tiles);
        const Result<Plan> plan = topology.point_to_point(sender, receiver, count);
        if (!plan) return std::nullopt;
        PlanRow send = plan->sender;
        Result<PlanRow> receive =
            finalize_point_receiver(plan->receiver, *topology.physical(sender));
        // One source for every send; each round's receives get their own buffer.
        const std::uint32_t source = SOURCE_ADDRESS;
        const auto destination =
            static_cast<std::uint32_t>(DESTINATION_BASE + round * DESTINATION_STRIDE);
        if (!receive || !patch_sender_address(send, source) ||
            !patch_receiver_address(*receive, destination) ||
            !builders[sender].append_scheduled_row_at(send, half_offset) ||
            !builders[receiver].append_scheduled_row_at(*receive, half_offset)) {
          return std::nullopt;
        }
        exchange.transfers.push_back({sender, source, count, {{receiver, destination}}, {}});
        exchange.layout.push_back({receiver, destination, count, sender, source});
      }
    }
    for (const PlanProgramBuilder& builder : builders)
      horizon = std::max(horizon, builder.event_cycles());
    offset = horizon;
  }
  exchange.set.horizon = horizon;
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    Result<std::vector<Word>> words = std::move(builders[tile]).finish(horizon);
    if (!words) return std::nullopt;
    exchange.words += words->size();
    exchange.set.programs.push_back({*topology.physical(tile), tile, std::move(*words)});
  }
  return exchange;
}

const std::optional<Exchange>& whole_die_exchange() {
  static const std::optional<Exchange> exchange = make_exchange();
  return exchange;
}

enum class Delivery : std::uint8_t { Without, WithTransfers, WithLayout };

void BM_CheckExchange(benchmark::State& state, Delivery delivery) {
  const std::optional<Exchange>& exchange = whole_die_exchange();
  if (!exchange || !check_exchange(t1472(), exchange->set, exchange->transfers, exchange->layout)
                        .findings.empty()) {
    state.SkipWithError("the whole-die exchange could not be built, or it has findings");
    return;
  }
  for (auto _ : state) {
    CheckReport report =
        delivery == Delivery::Without ? check_exchange(t1472(), exchange->set)
        : delivery == Delivery::WithTransfers
            ? check_exchange(t1472(), exchange->set, exchange->transfers)
            : check_exchange(t1472(), exchange->set, exchange->transfers, exchange->layout);
    benchmark::DoNotOptimize(report);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(exchange->words));
  state.counters["programs"] = static_cast<double>(exchange->set.programs.size());
  state.counters["words"] = static_cast<double>(exchange->words);
  state.counters["transfers"] = static_cast<double>(exchange->transfers.size());
}
BENCHMARK_CAPTURE(BM_CheckExchange, programs, Delivery::Without)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckExchange, delivery, Delivery::WithTransfers)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckExchange, layout, Delivery::WithLayout)->Unit(benchmark::kMillisecond);

// The origin of every received word: the records of the first passes, then the events of the
// whole die in cycle order over each tile's memory ranges.
void BM_Provenance(benchmark::State& state) {
  const std::optional<Exchange>& exchange = whole_die_exchange();
  if (!exchange) {
    state.SkipWithError("the whole-die exchange could not be built");
    return;
  }
  std::size_t ranges = 0;
  for (auto _ : state) {
    std::vector<ProvenanceRange> out = provenance(t1472(), exchange->set);
    ranges = out.size();
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(exchange->words));
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_Provenance)->Unit(benchmark::kMillisecond);

// Reading every word once: the span of each program.
void BM_CheckExchange_Floor(benchmark::State& state) {
  const std::optional<Exchange>& exchange = whole_die_exchange();
  if (!exchange) {
    state.SkipWithError("the whole-die exchange could not be built");
    return;
  }
  for (auto _ : state) {
    std::uint64_t cycles = 0;
    for (const TileProgram& program : exchange->set.programs)
      cycles += plan_event_cycles(program.words).value_or(0);
    benchmark::DoNotOptimize(cycles);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(exchange->words));
}
BENCHMARK(BM_CheckExchange_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace loomwire::bench
