// Shared pieces of the benchmarks: fixed pseudo-random operand streams, the shared topology, and
// the naming rule that pairs every operation with its floor.
//
// A floor is the cost of only writing the words an operation returns (copying a precomputed
// result into a fresh value). The floor of `BM_Name/args` is registered as `BM_Name_Floor/args`;
// a floor shared by every argument, or by every case of a captured family `BM_Name/case`, is
// `BM_Name_Floor`. The closing table of the run divides each result by its floor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loomwire/topology.hpp"

namespace loomwire::bench {

// Benchmarks cycle through this many precomputed inputs (a power of two), so branch predictors
// see varied operands and the compiler sees none of them.
inline constexpr std::size_t INPUT_COUNT = 1024;
inline constexpr std::size_t INPUT_MASK = INPUT_COUNT - 1;

// splitmix64: the same sequence in every run, so every run measures the same inputs.
class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) noexcept : state_(seed) {}

  std::uint32_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31U)) >> 32U);
  }
  // Uniform enough below `bound` (> 0) for choosing operands.
  std::uint32_t below(std::uint32_t bound) noexcept { return next() % bound; }

 private:
  std::uint64_t state_;
};

// The T1472 topology, built once and shared by every benchmark and thread.
inline const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}

inline std::uint16_t tile_count() { return static_cast<std::uint16_t>(t1472().tile_count()); }

}  // namespace loomwire::bench
