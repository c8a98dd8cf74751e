// Whole exchanges: compiling the transfer lists of `loomwire pattern` over the T1472, with the
// horizon, its lower bound and ratio, and the horizon of plain greedy placement as counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands.hpp"
#include "loomwire/compiler.hpp"

namespace loomwire::bench {
namespace {

struct PatternCase {
  const char* name;
  tool::PatternOptions options;
};

tool::PatternOptions pattern(const char* kind, const char* tiles, std::uint32_t transfers = 0) {
  return tool::PatternOptions{
      .kind = kind, .tiles = tiles, .words = 16, .transfers = transfers, .seed = 1};
}

const PatternCase CASES[] = {
    {"random_p2p_25000", pattern("random", "0..1471", 25'000)},
    {"random_p2p_50000", pattern("random", "0..1471", 50'000)},
    {"random_p2p_100000", pattern("random", "0..1471", 100'000)},
    {"all_to_all_64", pattern("all-to-all", "0..63")},
    {"all_to_all_16", pattern("all-to-all", "0..15")},
    {"shift_1472", pattern("shift", "0..1471")},
    {"transpose_1444", pattern("transpose", "0..1471")},
    {"broadcast_1472", pattern("broadcast", "0..1471")},
    {"gather_1472", pattern("gather", "0..1471")},
    {"random_p2p_64_tiles", pattern("random", "0..63", 4'000)},
};

void BM_CompileExchange(benchmark::State& state, const PatternCase& item) {
  std::string problem;
  const auto transfers = tool::make_pattern(item.options, problem);
  if (!transfers) {
    state.SkipWithError(problem.c_str());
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
