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

// One direction of the placement problem (forwards as planned; backwards with every row mirrored
// within its transfer's span and successors as predecessors).
struct Way {
  std::span<const RowSpan> spans;
  std::span<const std::uint32_t> release;  // when, after its offset, its followers may start
  std::span<const std::uint32_t> wait;     // how far after its offset it must have been released
  const Adjacency* preds = nullptr;
};

struct Table {
  std::vector<Cycle> offsets;
  Cycle horizon = 0;
};

class Placer {
 public:
  explicit Placer(const SearchInput& in) : in_(in), lines_(in.tiles) {
    const std::size_t n = in.end.size();
    mirrored_.resize(in.spans.size());
    back_release_.assign(n, 0);
    back_wait_.assign(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
        const RowSpan& span = in.spans[row];
        mirrored_[row] = RowSpan{.tile = span.tile,
                                 .busy_start = in.end[t] - span.end,
                                 .end = in.end[t] - span.busy_start};
      }
      back_release_[t] = in.end[t] - in.send_start[t];
    }
    forward_ = Way{.spans = in.spans, .release = in.end, .wait = in.send_start, .preds = in.preds};
    backward_ = Way{.spans = mirrored_, .release = back_release_, .wait = back_wait_,
                    .preds = in.succs};
  }

  [[nodiscard]] std::size_t size() const noexcept { return in_.end.size(); }

  // Forwards, predecessors first, the smallest key first.
  Table forward(std::span<const Cycle> keys) {
    return place(forward_, ordered(*in_.preds, *in_.succs, keys));
  }

  // Backwards from the end, successors first, the smallest key first.
  Table backward(std::span<const Cycle> keys) {
    return place(backward_, ordered(*in_.succs, *in_.preds, keys));
  }

 private:
  Cycle earliest(const Way& d, std::uint32_t transfer, std::span<const Cycle> offsets) const {
    Cycle offset = 0;
    for (const std::uint32_t pred : d.preds->of(transfer)) {
      offset = std::max(offset, offsets[pred] + Cycle{d.release[pred]} - Cycle{d.wait[transfer]});
    }
    const std::uint32_t first = in_.first_row[transfer];
    const std::size_t count = in_.first_row[transfer + 1] - first;
    // Each row in turn pushes the offset to where it fits, until every row fits at one offset.
    for (std::size_t index = 0, settled = 0; settled < count;
         index = index + 1 == count ? 0 : index + 1) {
      const RowSpan& row = d.spans[first + index];
      const Cycle fit =
          lines_.earliest(row.tile, offset + row.busy_start, Cycle{row.end} - Cycle{row.busy_start});
      if (fit - row.busy_start > offset) {
        offset = fit - row.busy_start;
        settled = 1;
      } else {
        ++settled;
      }
    }
    return offset;
  }

  Table place(const Way& d, const std::vector<std::uint32_t>& order) {
    lines_.clear();
    Table out;
    out.offsets.assign(size(), 0);
    for (const std::uint32_t transfer : order) {
      const Cycle offset = earliest(d, transfer, out.offsets);
      for (std::uint32_t row = in_.first_row[transfer]; row < in_.first_row[transfer + 1]; ++row) {
        const RowSpan& span = d.spans[row];
        lines_.insert(span.tile, offset + span.busy_start, offset + span.end);
      }
      out.offsets[transfer] = offset;
      out.horizon = std::max(out.horizon, offset + Cycle{in_.end[transfer]});
    }
    return out;
  }

  const SearchInput& in_;
  Timelines lines_;
  std::vector<RowSpan> mirrored_;
  std::vector<std::uint32_t> back_release_;
  std::vector<std::uint32_t> back_wait_;
  Way forward_{};
  Way backward_{};
};

// Backward-forward rounds after each perturbed placement.
constexpr int ROUNDS = 2;
// Row placements in a row that find nothing shorter than the best before the search gives up.
constexpr std::uint64_t STALLED_ROWS = 1'000'000;
// And steps in a row, so that tiny lists stop after a few hundred.
constexpr std::uint64_t STALLED_STEPS = 300;

}  // namespace

void search_schedule(const SearchInput& in, std::vector<Cycle>& offsets, Cycle& horizon) {
  const std::size_t n = in.end.size();
  if (n < 2 || n > SEARCH_MAX_TRANSFERS || horizon <= in.bound) return;
  Placer placer(in);
  // The transfers with a row on each tile.
  std::vector<std::vector<std::uint32_t>> on_tile(in.tiles);
  for (std::uint32_t t = 0; t < n; ++t) {
    for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
      on_tile[in.spans[row].tile].push_back(t);
    }
  }
  Table best{.offsets = offsets, .horizon = horizon};
  Table current = best;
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
       spent + per_step <= SEARCH_ROW_PLACEMENTS && best.horizon > in.bound &&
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
    Table next = placer.forward(keys);
    Table walked = next;
    for (int round = 0; round < ROUNDS; ++round) {
      for (std::size_t t = 0; t < n; ++t) keys[t] = -(walked.offsets[t] + in.end[t]);
      const Table back = placer.backward(keys);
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
