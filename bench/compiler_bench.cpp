// Whole exchanges: compiling the library's standard patterns, a multicast set, an `after` pipeline
// and relayed collectives over the T1472, with the horizon, its lower bound and ratio, whether it
// is proven optimal, and the horizon of plain greedy placement as counters; and all-to-all of one
// word from 128 tiles up to the whole die for the cost table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"

namespace loomwire::bench {
namespace {

struct PatternCase {
  const char* name;
  std::vector<Transfer> (*make)();
};

std::vector<Transfer> pattern(PatternKind kind, std::uint16_t last, std::uint32_t transfers = 0,
                              std::uint32_t words = 16) {
  auto made = make_pattern(t1472(), PatternRequest{.kind = kind,
                                                   .first = 0,
                                                   .last = last,
                                                   .words = words,
                                                   .transfers = transfers,
                                                   .seed = 1});
  return made ? *std::move(made) : std::vector<Transfer>{};
}

std::uint32_t pick(std::mt19937& random, std::uint32_t below) {
  return static_cast<std::uint32_t>(random() % below);
}

// 200 multicasts of 16 words among tiles 0..63, 2 to 5 receivers each, buffers one after another.
std::vector<Transfer> multicast_set() {
  std::mt19937 random(64);
  std::vector<Transfer> out;
  std::vector<std::uint32_t> next(64, 0x20000);
  while (out.size() < 200) {
    Transfer item{.sender = static_cast<std::uint16_t>(pick(random, 64)),
                  .source_address = 0x10000,
                  .words = 16,
                  .receivers = {},
                  .after = {}};
    const std::uint32_t receivers = 2 + pick(random, 4);
    while (item.receivers.size() < receivers) {
      const auto tile = static_cast<std::uint16_t>(pick(random, 64));
      const bool taken = tile == item.sender ||
                         std::any_of(item.receivers.begin(), item.receivers.end(),
                                     [tile](const TransferReceiver& r) { return r.tile == tile; });
      if (taken) continue;
      item.receivers.push_back(TransferReceiver{tile, next[tile]});
      next[tile] += 64;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// 40 transfers of 16 words among tiles 0..15: transfer i from tile i mod 16, each after the one
// before it in its group of four and after the one four places earlier.
std::vector<Transfer> after_pipeline() {
  std::vector<Transfer> out;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const auto sender = static_cast<std::uint16_t>(i % 16);
    auto receiver = static_cast<std::uint16_t>((i * 7 + 3) % 16);
    if (receiver == sender) receiver = static_cast<std::uint16_t>((i + 1) % 16);
    Transfer item{.sender = sender,
                  .source_address = 0x10000,
                  .words = 16,
                  .receivers = {TransferReceiver{receiver, 0x20000 + 64 * i}},
                  .after = {}};
    if (i % 4 != 0) item.after.push_back(i - 1);
    if (i >= 4) item.after.push_back(i - 4);
    out.push_back(std::move(item));
  }
  return out;
}

// A collective over tiles 0..tiles-1 with 16-word blocks, written by `algorithm`.
std::vector<Transfer> collective(CollectiveKind kind, CollectiveAlgorithm algorithm,
                                 std::uint16_t tiles) {
  CollectiveRequest request{.kind = kind, .words = 16, .algorithm = algorithm};
  for (std::uint16_t tile = 0; tile < tiles; ++tile) request.tiles.push_back(tile);
  auto planned = plan_collective(t1472(), request, {.improvement_budget = 0});
  return planned ? std::move(planned->transfers) : std::vector<Transfer>{};
}

const PatternCase CASES[] = {
    {"random_p2p_25000", [] { return pattern(PatternKind::Random, 1471, 25'000); }},
    {"random_p2p_50000", [] { return pattern(PatternKind::Random, 1471, 50'000); }},
    {"random_p2p_100000", [] { return pattern(PatternKind::Random, 1471, 100'000); }},
    {"all_to_all_64", [] { return pattern(PatternKind::AllToAll, 63); }},
    {"all_to_all_16", [] { return pattern(PatternKind::AllToAll, 15); }},
    {"shift_1472", [] { return pattern(PatternKind::Shift, 1471); }},
    {"transpose_1444", [] { return pattern(PatternKind::Transpose, 1471); }},
    {"broadcast_1472", [] { return pattern(PatternKind::Broadcast, 1471); }},
    {"gather_1472", [] { return pattern(PatternKind::Gather, 1471); }},
    {"random_p2p_64_tiles", [] { return pattern(PatternKind::Random, 63, 4'000); }},
    {"random_multicast_64_tiles", multicast_set},
    {"after_pipeline_16_tiles", after_pipeline},
    {"all_gather_doubling_64",
     [] {
       return collective(CollectiveKind::AllGather, CollectiveAlgorithm::RecursiveDoubling, 64);
     }},
    {"all_gather_doubling_256",
     [] {
       return collective(CollectiveKind::AllGather, CollectiveAlgorithm::RecursiveDoubling, 256);
     }},
    {"gather_binomial_256",
     [] { return collective(CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, 256); }},
};

void BM_CompileExchange(benchmark::State& state, const PatternCase& item) {
  const std::vector<Transfer> transfers = item.make();
  if (transfers.empty()) {
    state.SkipWithError("the pattern cannot be made");
    return;
  }
  const auto greedy = compile_exchange(t1472(), transfers, {.scheduler = Scheduler::Greedy});
  std::uint32_t horizon = 0;
  ExchangeFigures figures;
  for (auto _ : state) {
    auto compiled = compile_exchange(t1472(), transfers);
    benchmark::DoNotOptimize(compiled);
    if (!compiled || !greedy) {
      state.SkipWithError("the pattern does not compile");
      return;
    }
    horizon = compiled->programs.horizon.value_or(0);
    figures = compiled->figures;
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = figures.lower_bound;
  state.counters["ratio"] = figures.ratio;
  state.counters["optimal"] = figures.optimal ? 1 : 0;
  state.counters["greedy_horizon"] = greedy->programs.horizon.value_or(0);
}

// The size table: 16k, 65k, 261k, 1M and 2.16M transfers (the whole die). One iteration each;
// peak memory is read from the process (run one size per process for its own figure).
void BM_CompileAllToAll(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const std::vector<Transfer> transfers =
      pattern(PatternKind::AllToAll, static_cast<std::uint16_t>(tiles - 1), 0, 1);
  ExchangeFigures figures;
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto compiled = compile_exchange(t1472(), transfers);
    if (!compiled) {
      state.SkipWithError("all-to-all does not compile");
      return;
    }
    horizon = compiled->programs.horizon.value_or(0);
    figures = compiled->figures;
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = figures.lower_bound;
  state.counters["ratio"] = figures.ratio;
}
BENCHMARK(BM_CompileAllToAll)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(1472)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime();

[[maybe_unused]] const bool REGISTERED = [] {
  for (const PatternCase& item : CASES) {
    benchmark::RegisterBenchmark((std::string("BM_CompileExchange/") + item.name).c_str(),
                                 BM_CompileExchange, item)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace loomwire::bench
