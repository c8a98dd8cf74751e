// Host transfers: the packet header builders and the planning of transfers from 64 bytes to
// 16 KiB in both directions, against the floor of pushing the chunks into a fresh vector.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/host_transfer.hpp"

namespace loomwire::bench {
namespace {

// Measures two stages of a host transfer: building single packet headers and planning whole
// transfers as lists of chunks. The header benchmarks walk one shared table of varied inputs, and
// their floor writes a two-word header straight from that table. The planning benchmarks use fixed
// addresses and vary only the byte count. Their floor runs the same planner once, untimed, and
// then times only the copying of its chunks.
constexpr std::uint16_t HOST_TILE = 1409;
constexpr std::uint32_t TILE_ADDRESS = HOST_TILE_WINDOW_BEGIN;  // the window holds 16 KiB
constexpr std::uint32_t HOST_OFFSET = 0x10000;

// Host transfers - Headers

struct HeaderInputs {
  std::uint16_t physical_tile;
  std::uint32_t tile_address;  // 32-byte aligned, inside the window
  std::uint32_t host_offset;   // 64-byte aligned
  std::uint32_t bytes;         // a Short or a Long size
};

const std::array<HeaderInputs, INPUT_COUNT>& header_inputs() {
  // Filled once, on the first call, which comes before the timed loop. Every header benchmark then
  // sees the same inputs in the same order.
  static const auto table = [] {
    std::array<HeaderInputs, INPUT_COUNT> out{};
    Sequence random(7);
    for (HeaderInputs& in : out) {
      in.physical_tile = static_cast<std::uint16_t>(random.below(MAX_HOST_PHYSICAL_TILE + 1U));
      // There are 0x4000 / 32 = 512 aligned slots, so the highest address is the window start plus
      // 32 * 511 = 0x3FE0.
      in.tile_address = HOST_TILE_WINDOW_BEGIN + 32 * random.below(0x4000 / 32);
      in.host_offset = 64 * random.below(0x100000);
      // Picks one of two size classes: multiples of 4 from 4 to 60, or multiples of 64 from 64 to
      // 1024.
      in.bytes = random.below(2) == 0 ? 4 * (1 + random.below(15)) : 64 * (1 + random.below(16));
    }
    return out;
  }();
  return table;
}

template <class Build>
void BM_HostHeader(benchmark::State& state, Build build) {
  const auto& inputs = header_inputs();
  std::size_t i = 0;
  for (auto _ : state) {
    auto header = build(inputs[i]);
    benchmark::DoNotOptimize(header);
    // Wraps the index without a division or a branch. This needs INPUT_MASK to be INPUT_COUNT - 1
    // and the count to be a power of two.
    i = (i + 1) & INPUT_MASK;
  }
}

// Writing one precomputed two-word header.
void BM_HostHeader_Floor(benchmark::State& state) {
  const auto& inputs = header_inputs();
  std::size_t i = 0;
  for (auto _ : state) {
    // Reading both words from the table keeps the compiler from folding the header into a
    // constant, and matches the table load in BM_HostHeader.
    HostPacketHeader header{inputs[i].tile_address, inputs[i].host_offset};
    benchmark::DoNotOptimize(header);
    i = (i + 1) & INPUT_MASK;
  }
}
BENCHMARK(BM_HostHeader_Floor);

BENCHMARK_CAPTURE(BM_HostHeader, host_to_tile_packet, [](const HeaderInputs& in) {
  return host_to_tile_packet(in.physical_tile, in.tile_address, in.host_offset, in.bytes);
});
BENCHMARK_CAPTURE(BM_HostHeader, tile_to_host_packet, [](const HeaderInputs& in) {
  return tile_to_host_packet(in.physical_tile, in.host_offset, in.bytes);
});
BENCHMARK_CAPTURE(BM_HostHeader, zero_byte_read_packet, [](const HeaderInputs& in) {
  return zero_byte_read_packet(in.physical_tile, in.tile_address);
});
BENCHMARK_CAPTURE(BM_HostHeader, host_mux_for_tile,
                  [](const HeaderInputs& in) { return host_mux_for_tile(in.physical_tile); });

// Host transfers - Planning

void transfer_sizes(benchmark::internal::Benchmark* benchmark) {
  // Each size is four times the one before; the last fills the 16 KiB window exactly.
  for (const std::int64_t bytes : {64, 256, 1024, 4096, 16384}) benchmark->Arg(bytes);
}

template <class Plan>
void BM_PlanTransfer(benchmark::State& state, Plan plan) {
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  // Tries the plan once outside the timing, so that a refusal ends the benchmark with an error and
  // the loop never measures a failing call.
  if (!plan(bytes)) {
    state.SkipWithError("the planner refused the transfer");
    return;
  }
  for (auto _ : state) {
    Result<std::vector<HostTransferChunk>> chunks = plan(bytes);
    benchmark::DoNotOptimize(chunks);
    benchmark::ClobberMemory();
  }
  // The rate counts the bytes planned for, not bytes moved: the loop touches no transfer data, so
  // read it as planning throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Pushing the precomputed chunks into a fresh vector sized once, as the planner sizes its list.
template <class Plan>
void BM_PlanTransfer_Floor(benchmark::State& state, Plan plan) {
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  const Result<std::vector<HostTransferChunk>> reference = plan(bytes);
  if (!reference) {
    state.SkipWithError("the planner refused the transfer");
    return;
  }
  for (auto _ : state) {
    std::vector<HostTransferChunk> chunks;
    chunks.reserve(reference->size());
    for (const HostTransferChunk& chunk : *reference) chunks.push_back(chunk);
    // Passing the data pointer lets the chunks escape, and the clobber after it then forces their
    // stores to be made.
    benchmark::DoNotOptimize(chunks.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

const auto HOST_TO_TILE = [](std::uint32_t bytes) {
  return plan_host_to_tile(HOST_TILE, TILE_ADDRESS, HOST_OFFSET, bytes);
};
const auto TILE_TO_HOST = [](std::uint32_t bytes) {
  return plan_tile_to_host(HOST_TILE, 0x20000, HOST_OFFSET, bytes);
};

BENCHMARK_CAPTURE(BM_PlanTransfer, plan_host_to_tile, HOST_TO_TILE)->Apply(transfer_sizes);
// The floor takes the planner too, because it makes its reference chunks with it, and needs the
// same sizes to be comparable row by row.
BENCHMARK_CAPTURE(BM_PlanTransfer_Floor, plan_host_to_tile, HOST_TO_TILE)->Apply(transfer_sizes);
BENCHMARK_CAPTURE(BM_PlanTransfer, plan_tile_to_host, TILE_TO_HOST)->Apply(transfer_sizes);
BENCHMARK_CAPTURE(BM_PlanTransfer_Floor, plan_tile_to_host, TILE_TO_HOST)->Apply(transfer_sizes);

}  // namespace
}  // namespace loomwire::bench
