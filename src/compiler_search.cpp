// The compiler's search for short lists. The passes of the scheduler keep one order and improve it
// from both ends; on lists of a few thousand transfers that leaves a few percent, which a walk over
// orders near the best one finds: the best order's start times, perturbed, give a new serial
// order; each transfer goes to its earliest fit in that order; a backward and a forward
// re-placement close the gaps; the walk moves on when the result is no longer than where it
// stands. Everything is counted in placements, so the result does not depend on the machine.
#include "compiler_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace loomwire::detail {
namespace {

// Backward-forward rounds after each perturbed placement.
constexpr int ROUNDS = 2;
// Row placements in a row that find nothing shorter than the best before the search gives up.
constexpr std::uint64_t STALLED_ROWS = 1'000'000;
// And steps in a row, so that tiny lists stop after a few hundred.
constexpr std::uint64_t STALLED_STEPS = 300;

}  // namespace

void search_schedule(const PlacementInput& in, Cycle bound, std::vector<Cycle>& offsets,
                     Cycle& horizon) {
  const std::size_t n = in.end.size();
  if (n < 2 || n > SEARCH_MAX_TRANSFERS || horizon <= bound) return;
  Placement placer(in);
  // The transfers with a row on each tile.
  std::vector<std::vector<std::uint32_t>> on_tile(in.tiles);
  for (std::uint32_t t = 0; t < n; ++t) {
    for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
      on_tile[in.spans[row].tile].push_back(t);
    }
  }
  Timetable best{.offsets = offsets, .horizon = horizon};
  Timetable current = best;
  // A fixed seed: the search is part of the compiler's deterministic result. mt19937_64's
  // sequence is the same on every platform; only its raw outputs are used.
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  std::mt19937_64 random(0x6C6F6F6D);
  const auto below = [&random](std::size_t count) {
    return static_cast<std::size_t>(random() % std::uint64_t{count});
  };
  std::vector<Cycle> keys(n);
  std::uint64_t spent = 0;
  const std::uint64_t per_step = std::uint64_t{in.spans.size()} * (1 + 2 * ROUNDS);
  for (std::uint64_t stalled = 0, steps = 0;
       spent + per_step <= SEARCH_ROW_PLACEMENTS && best.horizon > bound &&
       stalled < STALLED_ROWS && steps < STALLED_STEPS;
       stalled += per_step, ++steps) {
    // A few transfers each go just before another transfer of one of its tiles that starts
    // earlier: the order of two transfers on a tile is what an earliest fit cannot undo.
    for (std::size_t t = 0; t < n; ++t) keys[t] = current.offsets[t] * 2;
    const std::size_t moves = 1 + below(3);
    for (std::size_t move = 0; move < moves; ++move) {
      const auto t = static_cast<std::uint32_t>(below(n));
      const std::uint32_t rows = in.first_row[t + 1] - in.first_row[t];
      const std::vector<std::uint32_t>& mates = on_tile[in.spans[in.first_row[t] + below(rows)].tile];
      const std::uint32_t other = mates[below(mates.size())];
      if (current.offsets[other] < current.offsets[t]) keys[t] = current.offsets[other] * 2 - 1;
    }
    Timetable next = placer.forward(keys);
    Timetable walked = next;
    for (int round = 0; round < ROUNDS; ++round) {
      for (std::size_t t = 0; t < n; ++t) keys[t] = -(walked.offsets[t] + in.end[t]);
      const Timetable back = placer.backward(keys);
      for (std::size_t t = 0; t < n; ++t) keys[t] = -(back.offsets[t] + in.end[t]);
      walked = placer.forward(keys);
      if (walked.horizon < next.horizon) next = walked;
    }
    spent += per_step;
    if (next.horizon <= current.horizon) current = std::move(next);
    if (current.horizon < best.horizon) {
      best = current;
      stalled = 0;
      steps = 0;
    }
  }
  if (best.horizon < horizon) {
    offsets = std::move(best.offsets);
    horizon = best.horizon;
  }
}

}  // namespace loomwire::detail
