// The compiler's search for short lists. The passes of the scheduler keep one order and improve it
// from both ends; on lists of a few thousand transfers that leaves a few percent. Two searches
// find most of it:
// - a walk over orders near the best one: the best order's start times, perturbed, give a new
//   serial order; each transfer goes to its earliest fit in that order; a backward and a forward
//   re-placement close the gaps; the walk moves on when the result is no longer than where it
//   stands;
// - restarts of the time-driven order (lists of 64 transfers or more), each breaking its ties
//   (equal start, equal load) in a new random order, each closed by backward and forward
//   re-placements. On lists of equal transfers (all-to-all, multicast sets) the ties are most of
//   the choices, and the passes always break them the same way, by list position; a few hundred
//   other ways find orders the walk cannot reach by small moves.
// The restarts run first and the walk from the shortest timetable so far; when the restarts found
// a shorter one, the walk from the passes' result runs too (a walk from a shorter start may end
// longer), so the result is never longer than the walk's alone. Everything is counted in
// placements, so the result does not depend on the machine.
#include "compiler_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace loomwire::detail {
namespace {

// Backward-forward rounds after each perturbed placement and each restart.
constexpr int ROUNDS = 2;
// Row placements in a row that find nothing shorter than the best before the walk gives up.
constexpr std::uint64_t STALLED_ROWS = 1'000'000;
// And steps in a row, so that tiny lists stop after a few hundred.
constexpr std::uint64_t STALLED_STEPS = 300;
// The restarts: at most this many, and at most this many in a row that find nothing shorter.
constexpr std::uint64_t MOST_RESTARTS = 400;
constexpr std::uint64_t STALLED_RESTARTS = 150;
// Lists of fewer transfers than this have few ties to break: the walk alone serves them.
constexpr std::size_t RESTART_MIN_TRANSFERS = 64;

using Random = std::mt19937_64;

std::size_t below(Random& random, std::size_t count) {
  return static_cast<std::size_t>(random() % std::uint64_t{count});
}

class Search {
 public:
  Search(const PlacementInput& in, Cycle bound, Timetable start)
      : in_(in),
        bound_(bound),
        placer_(in),
        on_tile_(in.tiles),
        best_(std::move(start)),
        keys_(in.end.size()) {
    for (std::uint32_t t = 0; t < size(); ++t) {
      for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
        on_tile_[in.spans[row].tile].push_back(t);
      }
    }
  }

  [[nodiscard]] const Timetable& best() const noexcept { return best_; }

  // The walk from the best timetable, within `budget` row placements.
  void walk(Random& random, std::uint64_t budget) {
    const std::size_t n = size();
    Timetable current = best_;
    std::uint64_t spent = 0;
    const std::uint64_t per_step = std::uint64_t{in_.spans.size()} * (1 + 2 * ROUNDS);
    for (std::uint64_t stalled = 0, steps = 0;
         spent + per_step <= budget && best_.horizon > bound_ && stalled < STALLED_ROWS &&
         steps < STALLED_STEPS;
         stalled += per_step, ++steps) {
      // A few transfers each go just before another transfer of one of its tiles that starts
      // earlier: the order of two transfers on a tile is what an earliest fit cannot undo.
      for (std::size_t t = 0; t < n; ++t) keys_[t] = current.offsets[t] * 2;
      const std::size_t moves = 1 + below(random, 3);
      for (std::size_t move = 0; move < moves; ++move) {
        const auto t = static_cast<std::uint32_t>(below(random, n));
        const std::uint32_t rows = in_.first_row[t + 1] - in_.first_row[t];
        const std::vector<std::uint32_t>& mates =
            on_tile_[in_.spans[in_.first_row[t] + below(random, rows)].tile];
        const std::uint32_t other = mates[below(random, mates.size())];
        if (current.offsets[other] < current.offsets[t]) keys_[t] = current.offsets[other] * 2 - 1;
      }
      Timetable next = rounds(placer_.forward(keys_));
      spent += per_step;
      if (next.horizon <= current.horizon) current = std::move(next);
      if (current.horizon < best_.horizon) {
        best_ = current;
        stalled = 0;
        steps = 0;
      }
    }
  }

  // Restarts of the time-driven order with ties broken in random orders, within `budget` row
  // placements (an earliest-fit search counted as a placement of the transfer's rows). Keeps the
  // shortest as the best.
  void restarts(Random& random, std::uint64_t budget) {
    const std::size_t n = size();
    std::vector<Cycle> load(in_.tiles, 0);
    for (const RowSpan& span : in_.spans) load[span.tile] += span.end - span.busy_start;
    const std::uint64_t rows_per_search = (in_.spans.size() + n - 1) / n;
    const std::uint64_t per_rounds = std::uint64_t{in_.spans.size()} * 2 * ROUNDS;
    std::vector<std::uint32_t> rank(n);
    std::uint64_t spent = 0;
    for (std::uint64_t restart = 0, stalled = 0;
         restart < MOST_RESTARTS && stalled < STALLED_RESTARTS && best_.horizon > bound_ &&
         spent + per_rounds < budget;
         ++restart, ++stalled) {
      for (std::size_t t = 0; t < n; ++t) rank[t] = static_cast<std::uint32_t>(t);
      for (std::size_t t = n; t > 1; --t) std::swap(rank[t - 1], rank[below(random, t)]);
      std::uint64_t searches = 0;
      std::optional<Timetable> next = placer_.time_driven(
          load, rank, (budget - spent - per_rounds) / rows_per_search, searches);
      spent += searches * rows_per_search;
      if (!next) break;
      Timetable placed = rounds(*std::move(next));
      spent += per_rounds;
      if (placed.horizon < best_.horizon) {
        best_ = std::move(placed);
        stalled = 0;
      }
    }
  }

 private:
  [[nodiscard]] std::size_t size() const noexcept { return in_.end.size(); }

  // ROUNDS backward-then-forward re-placements of `table`; the shortest of all.
  Timetable rounds(Timetable table) {
    const std::size_t n = size();
    Timetable walked = table;
    for (int round = 0; round < ROUNDS; ++round) {
      for (std::size_t t = 0; t < n; ++t) keys_[t] = -(walked.offsets[t] + in_.end[t]);
      const Timetable back = placer_.backward(keys_);
      for (std::size_t t = 0; t < n; ++t) keys_[t] = -(back.offsets[t] + in_.end[t]);
      walked = placer_.forward(keys_);
      if (walked.horizon < table.horizon) table = walked;
    }
    return table;
  }

  const PlacementInput& in_;
  Cycle bound_;
  Placement placer_;
  std::vector<std::vector<std::uint32_t>> on_tile_;  // the transfers with a row on each tile
  Timetable best_;
  std::vector<Cycle> keys_;
};

}  // namespace

void search_schedule(const PlacementInput& in, Cycle bound, std::vector<Cycle>& offsets,
                     Cycle& horizon) {
  const std::size_t n = in.end.size();
  if (n < 2 || n > SEARCH_MAX_TRANSFERS || horizon <= bound) return;
  const Timetable start{.offsets = offsets, .horizon = horizon};
  // Fixed seeds: the search is part of the compiler's deterministic result. mt19937_64's
  // sequence is the same on every platform; only its raw outputs are used.
  constexpr std::uint64_t WALK_SEED = 0x6C6F6F6D;
  constexpr std::uint64_t RESTART_SEED = 0x72657374;
  Search search(in, bound, start);
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  Random restart_random(RESTART_SEED);
  if (n >= RESTART_MIN_TRANSFERS) search.restarts(restart_random, SEARCH_RESTART_ROW_PLACEMENTS);
  const bool restarted = search.best().horizon < horizon;
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
  Random walk_random(WALK_SEED);
  search.walk(walk_random, SEARCH_ROW_PLACEMENTS);
  const Timetable* best = &search.best();
  // The walk from the passes' result too, when the restarts moved the start: a walk from a
  // shorter start may still end longer.
  std::optional<Search> alone;
  if (restarted) {
    alone.emplace(in, bound, start);
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp)
    Random alone_random(WALK_SEED);
    alone->walk(alone_random, SEARCH_ROW_PLACEMENTS);
    if (alone->best().horizon < best->horizon) best = &alone->best();
  }
  if (best->horizon < horizon) {
    offsets = best->offsets;
    horizon = best->horizon;
  }
}

}  // namespace loomwire::detail
