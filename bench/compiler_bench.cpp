// Whole exchanges: compiling the library's standard patterns over the T1472, with the
// horizon, its lower bound and ratio, and the horizon of plain greedy placement as counters.
#include <benchmark/benchmark.h>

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
