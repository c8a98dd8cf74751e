// Topology and planners: the route functions, point-to-point plans swept over tile pairs and word
// counts, multicast plans over growing receiver sets (with a linear fit), and several threads
// planning on one shared Topology.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::bench {
namespace {

struct TilePair {
  std::uint16_t sender_logical, receiver_logical;
  std::uint16_t sender_physical, receiver_physical;
};

// Distinct tile pairs spread over the whole die.
const std::array<TilePair, INPUT_COUNT>& tile_pairs() {
  static const auto table = [] {
    std::array<TilePair, INPUT_COUNT> out{};
    Sequence random(3);
    for (TilePair& pair : out) {
      pair.sender_logical = static_cast<std::uint16_t>(random.below(tile_count()));
      do {
        pair.receiver_logical = static_cast<std::uint16_t>(random.below(tile_count()));
      } while (pair.receiver_logical == pair.sender_logical);
      pair.sender_physical = t1472_logical_to_physical(pair.sender_logical);
      pair.receiver_physical = t1472_logical_to_physical(pair.receiver_logical);
    }
    return out;
  }();
  return table;
}

// Topology - Route functions

template <class Route>
void BM_Route(benchmark::State& state, Route route) {
  const auto& pairs = tile_pairs();
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = route(pairs[i]);
    benchmark::DoNotOptimize(result);
    i = (i + 1) & INPUT_MASK;
  }
}

// Writing one precomputed 32-bit result.
void BM_Route_Floor(benchmark::State& state) {
  const auto& pairs = tile_pairs();
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint32_t value = pairs[i].receiver_physical;
    benchmark::DoNotOptimize(value);
    i = (i + 1) & INPUT_MASK;
  }
}
BENCHMARK(BM_Route_Floor);

BENCHMARK_CAPTURE(BM_Route, t1472_logical_to_physical,
                  [](const TilePair& p) { return t1472_logical_to_physical(p.sender_logical); });
BENCHMARK_CAPTURE(BM_Route, physical,
                  [](const TilePair& p) { return t1472().physical(p.sender_logical); });
BENCHMARK_CAPTURE(BM_Route, route_displacement, [](const TilePair& p) {
  return route_displacement(p.sender_physical, p.receiver_physical);
});
BENCHMARK_CAPTURE(BM_Route, direction, [](const TilePair& p) {
  return direction(p.sender_physical, p.receiver_physical);
});
BENCHMARK_CAPTURE(BM_Route, time_to_mux, [](const TilePair& p) {
  return time_to_mux(p.sender_physical, p.receiver_physical);
});
BENCHMARK_CAPTURE(BM_Route, validate_count,
                  [](const TilePair& p) { return validate_count(p.receiver_logical + 1U); });

// Topology - Point-to-point

// Word counts where the rows change shape: one word, the last count without a data-stage PIC
// split, one full send, the first continuation, and the largest exchange.
void point_to_point_counts(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t count : {1, 52, 64, 65, 4148}) benchmark->Arg(count);
}

void BM_PointToPoint(benchmark::State& state) {
  const Topology& topology = t1472();
  const auto& pairs = tile_pairs();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    Result<Plan> plan =
        topology.point_to_point(pairs[i].sender_logical, pairs[i].receiver_logical, count);
    benchmark::DoNotOptimize(plan);
    i = (i + 1) & INPUT_MASK;
  }
}
BENCHMARK(BM_PointToPoint)->Apply(point_to_point_counts);

// Copying a precomputed 72-byte plan.
void BM_PointToPoint_Floor(benchmark::State& state) {
  constexpr std::size_t PLANS = 64;
  std::array<Plan, PLANS> plans{};
  for (std::size_t k = 0; k < PLANS; ++k) {
    const TilePair& pair = tile_pairs()[k];
    plans[k] = *t1472().point_to_point(pair.sender_logical, pair.receiver_logical,
                                       static_cast<std::uint32_t>(state.range(0)));
  }
  static_assert(sizeof(Plan) == 72);
  std::size_t i = 0;
  for (auto _ : state) {
    Plan plan = plans[i];
    benchmark::DoNotOptimize(plan);
    i = (i + 1) & (PLANS - 1);
  }
}
BENCHMARK(BM_PointToPoint_Floor)->Apply(point_to_point_counts);

// Topology - Multicast

constexpr std::uint16_t MULTICAST_SENDER = 700;
constexpr std::uint32_t MULTICAST_WORDS = 16;

// The first `count` tiles of a fixed shuffle of every tile but the sender.
std::vector<std::uint16_t> multicast_receivers(std::size_t count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < tile_count(); ++tile) {
    if (tile != MULTICAST_SENDER) tiles.push_back(tile);
  }
  Sequence random(4);
  for (std::size_t k = tiles.size() - 1; k > 0; --k) {
    std::swap(tiles[k], tiles[random.below(static_cast<std::uint32_t>(k + 1))]);
  }
  tiles.resize(count);
  return tiles;
}

void multicast_sizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t receivers : {1, 16, 256, 1471}) benchmark->Arg(receivers);
  benchmark->Complexity(benchmark::oN);
}

void BM_Multicast(benchmark::State& state) {
  const Topology& topology = t1472();
  const std::vector<std::uint16_t> receivers =
      multicast_receivers(static_cast<std::size_t>(state.range(0)));
  if (!topology.multicast(MULTICAST_SENDER, receivers, MULTICAST_WORDS, 0)) {
    state.SkipWithError("multicast refused its inputs");
    return;
  }
  for (auto _ : state) {
    Result<MulticastPlan> plan =
        topology.multicast(MULTICAST_SENDER, receivers, MULTICAST_WORDS, 0);
    benchmark::DoNotOptimize(plan);
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Multicast)->Apply(multicast_sizes);

// Filling the rows of a multicast: the sender row and one allocation for the receiver rows.
void BM_Multicast_Floor(benchmark::State& state) {
  const std::vector<std::uint16_t> receivers =
      multicast_receivers(static_cast<std::size_t>(state.range(0)));
  const MulticastPlan reference =
      *t1472().multicast(MULTICAST_SENDER, receivers, MULTICAST_WORDS, 0);
  for (auto _ : state) {
    MulticastPlan plan;
    plan.sender = reference.sender;
    plan.receivers.reserve(reference.receivers.size());
    for (const PlanRow& row : reference.receivers) plan.receivers.push_back(row);
    benchmark::DoNotOptimize(plan);
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Multicast_Floor)->Apply(multicast_sizes);

// Topology - Planning on several threads

// One exchange round of a thread on its own 64 tiles of one shared Topology: in phase A each even
// tile sends to the next odd one, in phase B each odd tile sends back. Every row is patched (and
// receiver rows finalised) and goes to the builder of its tile, phase B after phase A's horizon;
// every builder is then finished. The builders are the thread's own.
class ExchangeRound {
 public:
  static constexpr std::uint16_t TILES = 64;
  static constexpr std::size_t EXCHANGES = TILES;  // two phases of TILES / 2

  explicit ExchangeRound(std::uint16_t first_tile) : first_tile_(first_tile) {}

  // Plans, patches and schedules the round; returns the words of all programs, or 0 on a refusal.
  std::size_t run(const Topology& topology) {
    std::array<PlanProgramBuilder, TILES> builders{};
    std::uint32_t phase_start = 0;
    for (const std::uint16_t sender_lane : {std::uint16_t{0}, std::uint16_t{1}}) {
      std::uint32_t phase_span = 0;
      for (std::uint16_t pair = 0; pair < TILES / 2; ++pair) {
        const auto sender = static_cast<std::uint16_t>(2 * pair + sender_lane);
        const auto receiver = static_cast<std::uint16_t>(2 * pair + 1 - sender_lane);
        Slot& slot = slots_[pair];
        const std::uint32_t count = 1 + (pair * 37U) % 256;
        if (!plan(topology, sender, receiver, count, slot)) return 0;
        phase_span = std::max({phase_span, slot.sender_span, slot.receiver_span});
      }
      for (std::uint16_t pair = 0; pair < TILES / 2; ++pair) {
        const auto sender = static_cast<std::uint16_t>(2 * pair + sender_lane);
        const auto receiver = static_cast<std::uint16_t>(2 * pair + 1 - sender_lane);
        if (!builders[sender].append_scheduled_row_at(slots_[pair].sender, phase_start) ||
            !builders[receiver].append_scheduled_row_at(slots_[pair].receiver, phase_start)) {
          return 0;
        }
      }
      phase_start += phase_span;
    }
    std::size_t words = 0;
    for (PlanProgramBuilder& builder : builders) {
      Result<std::vector<Word>> program = std::move(builder).finish(phase_start);
      if (!program) return 0;
      words += program->size();
      benchmark::DoNotOptimize(program->data());
    }
    return words;
  }

 private:
  struct Slot {
    PlanRow sender{}, receiver{};
    std::uint32_t sender_span = 0, receiver_span = 0;
  };

  bool plan(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
            std::uint32_t count, Slot& slot) const {
    const auto sender_logical = static_cast<std::uint16_t>(first_tile_ + sender);
    const auto receiver_logical = static_cast<std::uint16_t>(first_tile_ + receiver);
    Result<Plan> plan = topology.point_to_point(sender_logical, receiver_logical, count);
    if (!plan) return false;
    const Result<std::uint16_t> source = topology.physical(sender_logical);
    if (!source) return false;
    Result<PlanRow> receiver_row = finalize_point_receiver(plan->receiver, *source);
    if (!receiver_row) return false;
    if (!patch_sender_address(plan->sender, 0x40000U + 4U * sender) ||
        !patch_receiver_address(*receiver_row, 0x48000U + 4U * receiver)) {
      return false;
    }
    const Result<std::uint32_t> sender_span = plan_event_cycles(plan->sender);
    const Result<std::uint32_t> receiver_span = plan_event_cycles(*receiver_row);
    if (!sender_span || !receiver_span) return false;
    slot = Slot{plan->sender, *receiver_row, *sender_span, *receiver_span};
    return true;
  }

  std::uint16_t first_tile_;
  std::array<Slot, TILES / 2> slots_{};
};

void BM_PlanningThreads(benchmark::State& state) {
  const Topology& topology = t1472();
  ExchangeRound round(static_cast<std::uint16_t>(state.thread_index() * ExchangeRound::TILES));
  for (auto _ : state) {
    const std::size_t words = round.run(topology);
    if (words == 0) {
      state.SkipWithError("an exchange round was refused");
      break;
    }
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ExchangeRound::EXCHANGES));
}
BENCHMARK(BM_PlanningThreads)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace loomwire::bench
