// Whole exchanges: compiling the library's standard patterns over the T1472, with the horizon,
// its lower bound and ratio, and the horizon of plain greedy placement as counters; and all-to-all
// of one word from 128 tiles up to the whole die for the cost table.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"

namespace loomwire::bench {
namespace {

struct PatternCase {
  const char* name;
  PatternRequest request;
};

PatternRequest pattern(PatternKind kind, std::uint16_t last, std::uint32_t transfers = 0) {
  return PatternRequest{
      .kind = kind, .first = 0, .last = last, .words = 16, .transfers = transfers, .seed = 1};
}

const PatternCase CASES[] = {
    {"random_p2p_25000", pattern(PatternKind::Random, 1471, 25'000)},
    {"random_p2p_50000", pattern(PatternKind::Random, 1471, 50'000)},
    {"random_p2p_100000", pattern(PatternKind::Random, 1471, 100'000)},
    {"all_to_all_64", pattern(PatternKind::AllToAll, 63)},
    {"all_to_all_16", pattern(PatternKind::AllToAll, 15)},
    {"shift_1472", pattern(PatternKind::Shift, 1471)},
    {"transpose_1444", pattern(PatternKind::Transpose, 1471)},
    {"broadcast_1472", pattern(PatternKind::Broadcast, 1471)},
    {"gather_1472", pattern(PatternKind::Gather, 1471)},
    {"random_p2p_64_tiles", pattern(PatternKind::Random, 63, 4'000)},
};

void BM_CompileExchange(benchmark::State& state, const PatternCase& item) {
  const auto transfers = make_pattern(t1472(), item.request);
  if (!transfers) {
    state.SkipWithError("the pattern cannot be made");
    return;
  }
  const auto greedy = compile_exchange(t1472(), *transfers, {.scheduler = Scheduler::Greedy});
  std::uint32_t horizon = 0;
  ExchangeFigures figures;
  for (auto _ : state) {
    auto compiled = compile_exchange(t1472(), *transfers);
    benchmark::DoNotOptimize(compiled);
    if (!compiled || !greedy) {
      state.SkipWithError("the pattern does not compile");
      return;
    }
    horizon = compiled->programs.horizon.value_or(0);
    figures = compiled->figures;
  }
  state.counters["transfers"] = static_cast<double>(transfers->size());
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = figures.lower_bound;
  state.counters["ratio"] = figures.ratio;
  state.counters["greedy_horizon"] = greedy->programs.horizon.value_or(0);
}

// All-to-all among the first `tiles` tiles, one word each, receive buffers one after another:
// built here so the size table does not depend on the tool.
std::vector<Transfer> all_to_all(std::uint16_t tiles) {
  std::vector<Transfer> out;
  out.reserve(std::size_t{tiles} * (tiles - 1U));
  for (std::uint16_t s = 0; s < tiles; ++s) {
    for (std::uint16_t r = 0; r < tiles; ++r) {
      if (s == r) continue;
      out.push_back(Transfer{.sender = s,
                             .source_address = 0,
                             .words = 1,
                             .receivers = {TransferReceiver{r, 4U + 4U * s}},
                             .after = {}});
    }
  }
  return out;
}

// The size table: 16k, 65k, 261k, 1M and 2.16M transfers (the whole die). One iteration each;
// peak memory is read from the process (run one size per process for its own figure).
void BM_CompileAllToAll(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const std::vector<Transfer> transfers = all_to_all(tiles);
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
