// Host programs: the framing wrappers, the exchange-request, command-read and target program
// assemblers, each against the floor of copying its precomputed words into fresh vectors.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bench_support.hpp"
#include "loomwire/host_program.hpp"
#include "loomwire/host_transfer.hpp"

namespace loomwire::bench {
namespace {

// Times the builders of host programs and, beside each, a floor that copies a result built in
// advance. Small lambdas fix the inputs and share one signature, taking the benchmark state, so
// two templates can time them all, and the macros register each lambda with both. Only the two
// target assemblers read the state, for the byte count that program_sizes supplies. The wrappers
// get their operation words from function-local statics, which are built on the first call and
// reused after it.
constexpr std::uint16_t TARGET_TILE = 1409;
constexpr std::uint32_t TILE_ADDRESS = HOST_TILE_WINDOW_BEGIN;
constexpr std::uint32_t HOST_OFFSET = 0x10000;
constexpr std::uint32_t PACKET_ADDRESS = 0x30000;
// 0x3FE0 is 0x4000 - 0x20, so this address lies 32 bytes before the end of the 16 KiB window.
constexpr std::uint32_t COMMAND_ADDRESS = HOST_TILE_WINDOW_BEGIN + 0x3FE0;

// Every assembler is called as assemble(state): sized ones read the byte count from the state.
template <class Assemble>
void BM_HostProgram(benchmark::State& state, Assemble assemble) {
  // This untimed call keeps a refusal from being timed as if it were a fast assembly. For the
  // wrappers it also builds the static operation words, which keeps that cost out of the loop.
  if (!assemble(state)) {
    state.SkipWithError("the assembler refused its inputs");
    return;
  }
  for (auto _ : state) {
    auto program = assemble(state);
    benchmark::DoNotOptimize(program);
    // Makes the compiler treat the words written to the heap as observed, so it cannot drop those
    // stores.
    benchmark::ClobberMemory();
  }
}

// Copying the precomputed program (instructions, and packet words where there are any).
template <class Assemble>
void BM_HostProgram_Floor(benchmark::State& state, Assemble assemble) {
  const auto reference = assemble(state);
  if (!reference) {
    state.SkipWithError("the assembler refused its inputs");
    return;
  }
  for (auto _ : state) {
    // Copies the value without the Result around it. The copy dies at the end of each iteration,
    // so freeing it is timed here just as it is in BM_HostProgram.
    auto program = *reference;
    benchmark::DoNotOptimize(program);
    benchmark::ClobberMemory();
  }
}

// Valid only for benchmarks registered with an argument: range(0) does not exist for those made by
// LOOMWIRE_HOST_PROGRAM.
std::uint32_t bytes_of(const benchmark::State& state) {
  return static_cast<std::uint32_t>(state.range(0));
}

const std::vector<Word>& target_operation() {
  // The static holds its own vector of instructions, so the returned reference stays valid after
  // the temporary result is gone.
  static const std::vector<Word> words =
      assemble_host_to_tile_target_program(TARGET_TILE, TILE_ADDRESS, HOST_OFFSET, 1024,
                                           PACKET_ADDRESS)
          ->instructions;
  return words;
}

const std::vector<Word>& xreq_operation() {
  static const std::vector<Word> words =
      assemble_host_xreq_program(TARGET_TILE, PACKET_ADDRESS)->instructions;
  return words;
}

// Eight targets with distinct endpoints.
constexpr std::array<std::uint16_t, 8> XREQ_TARGETS{0, 2, 64, 66, 128, 130, 1344, 1346};

const auto XREQ = [](const benchmark::State&) {
  return assemble_host_xreq_program(TARGET_TILE, PACKET_ADDRESS);
};
const auto XREQ_TARGETS_8 = [](const benchmark::State&) {
  return assemble_host_xreq_program_for_targets(XREQ_TARGETS, PACKET_ADDRESS);
};
const auto COMMAND_READ = [](const benchmark::State&) {
  return assemble_host_command_read_program(PACKET_ADDRESS, TILE_ADDRESS, HOST_OFFSET);
};
const auto HOST_TO_TILE = [](const benchmark::State& state) {
  return assemble_host_to_tile_target_program(TARGET_TILE, TILE_ADDRESS, HOST_OFFSET,
                                              bytes_of(state), PACKET_ADDRESS);
};
const auto TILE_TO_HOST = [](const benchmark::State& state) {
  return assemble_tile_to_host_target_program(TARGET_TILE, 0x20000, HOST_OFFSET, bytes_of(state),
                                              PACKET_ADDRESS, COMMAND_ADDRESS);
};
const auto WRAP_TARGET = [](const benchmark::State&) {
  return wrap_host_target_operation(TARGET_TILE, target_operation());
};
const auto WRAP_XREQ = [](const benchmark::State&) {
  return wrap_host_xreq_operation(TARGET_TILE, xreq_operation());
};
// Passes the same packet address that target_operation was assembled with; change the two
// together.
const auto WRAP_COMBINED = [](const benchmark::State&) {
  return wrap_combined_host_operation(TARGET_TILE, target_operation(), PACKET_ADDRESS);
};

void program_sizes(benchmark::internal::Benchmark* benchmark) {
  // The largest size, 16384, fills the whole window from TILE_ADDRESS.
  for (const std::int64_t bytes : {64, 1024, 16384}) benchmark->Arg(bytes);
}

#define LOOMWIRE_HOST_PROGRAM(name, assemble)        \
  BENCHMARK_CAPTURE(BM_HostProgram, name, assemble); \
  BENCHMARK_CAPTURE(BM_HostProgram_Floor, name, assemble)
// Both registrations need the sizes, since the floor calls the same lambda to make its reference
// and that lambda reads range(0).
#define LOOMWIRE_SIZED_HOST_PROGRAM(name, assemble)                        \
  BENCHMARK_CAPTURE(BM_HostProgram, name, assemble)->Apply(program_sizes); \
  BENCHMARK_CAPTURE(BM_HostProgram_Floor, name, assemble)->Apply(program_sizes)

LOOMWIRE_HOST_PROGRAM(assemble_host_xreq_program, XREQ);
LOOMWIRE_HOST_PROGRAM(assemble_host_xreq_program_for_targets, XREQ_TARGETS_8);
LOOMWIRE_HOST_PROGRAM(assemble_host_command_read_program, COMMAND_READ);
LOOMWIRE_SIZED_HOST_PROGRAM(assemble_host_to_tile_target_program, HOST_TO_TILE);
LOOMWIRE_SIZED_HOST_PROGRAM(assemble_tile_to_host_target_program, TILE_TO_HOST);
LOOMWIRE_HOST_PROGRAM(wrap_host_target_operation, WRAP_TARGET);
LOOMWIRE_HOST_PROGRAM(wrap_host_xreq_operation, WRAP_XREQ);
LOOMWIRE_HOST_PROGRAM(wrap_combined_host_operation, WRAP_COMBINED);

}  // namespace
}  // namespace loomwire::bench
