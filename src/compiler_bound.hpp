// The compiler's lower bound on the horizon: no valid placement of the transfers ends earlier. It
// combines each transfer's own span, the `after` chains with heads and tails, and every tile's
// rows as a one-machine problem with release times and tails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "compiler_order.hpp"

namespace loomwire::detail {

// Where one row is busy on its tile, relative to its plan's cycle 0: from its first timed word
// that is not a plain delay (for a selecting XPIC delay, its last cycle) to its end.
struct RowSpan {
  std::uint16_t tile = 0;  // logical
  std::uint32_t busy_start = 0;
  std::uint32_t end = 0;
};

// The transfers as the scheduler sees them. Rows of transfer t are first_row[t] .. first_row[t+1],
// the sender's first; send_start[t] is when its send starts and end[t] its latest row's end, both
// relative to its offset, which is never negative.
struct BoundInput {
  std::span<const RowSpan> spans;
  std::span<const std::uint32_t> first_row;
  std::span<const std::uint32_t> send_start;
  std::span<const std::uint32_t> end;
  const Adjacency* preds = nullptr;
  const Adjacency* succs = nullptr;
  std::size_t tiles = 0;
};

struct LowerBound {
  std::int64_t value = 0;
  std::int64_t chain = 0;                    // the largest head + span + tail of one transfer
  std::int64_t tile = 0;                     // the largest one-tile bound
  std::uint16_t bottleneck = 0;              // the tile that gives `tile` (logical); 0 without rows
  std::vector<std::uint32_t> binding_chain;  // the `after` chain that gives `chain`, first first
  bool permutation = false;  // the value is the exact optimum of a permutation's chains
  std::vector<std::int64_t> permutation_offsets;  // for a permutation: offsets that reach it
};

// Steps (transfers swept) the permutation search may take before it gives up.
inline constexpr std::uint64_t PERMUTATION_WORK_LIMIT = 50'000'000;

inline constexpr std::uint32_t NO_TRANSFER = 0xFFFFFFFF;

// Tiles with at most this many rows are solved without preemption, by trying every order.
inline constexpr std::size_t EXACT_TILE_ROWS = 6;

// One job on one tile: it cannot start before `release`, runs `length` cycles, and the exchange
// lasts at least `tail` cycles after it ends.
struct TileJob {
  std::int64_t release = 0;
  std::int64_t length = 0;
  std::int64_t tail = 0;
};

// The least max(end + tail) over the jobs run one at a time, each may be interrupted and resumed
// (Jackson's rule: whenever a job is released or ends, run the released job with the largest
// tail). Exact for the preemptive problem, so a lower bound for the real one. O(k log k).
inline std::int64_t preemptive_bound(std::vector<TileJob>& jobs) {
  std::sort(jobs.begin(), jobs.end(),
            [](const TileJob& a, const TileJob& b) { return a.release < b.release; });
  // (tail, remaining length) of released jobs, the largest tail on top.
  std::priority_queue<std::pair<std::int64_t, std::int64_t>> ready;
  std::int64_t now = 0;
  std::int64_t best = 0;
  std::size_t next = 0;
  while (next < jobs.size() || !ready.empty()) {
    if (ready.empty()) now = std::max(now, jobs[next].release);
    while (next < jobs.size() && jobs[next].release <= now) {
      ready.emplace(jobs[next].tail, jobs[next].length);
      ++next;
    }
    auto [tail, left] = ready.top();
    ready.pop();
    // Run it until it ends or the next release, which may preempt it.
    const std::int64_t until = next < jobs.size() ? jobs[next].release : now + left;
    const std::int64_t run = std::min(left, until - now);
    now += run;
    left -= run;
    if (left == 0) {
      best = std::max(best, now + tail);
    } else {
      ready.emplace(tail, left);
    }
  }
  return best;
}

// The least max(end + tail) over the jobs run one at a time without interruption, by trying every
// order (each job as early as its release and the previous job allow). For a few jobs only: k!.
inline std::int64_t exact_bound(const std::vector<TileJob>& jobs) {
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), 0);
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  do {
    std::int64_t now = 0;
    std::int64_t worst = 0;
    for (const std::size_t j : order) {
      now = std::max(now, jobs[j].release) + jobs[j].length;
      worst = std::max(worst, now + jobs[j].tail);
    }
    best = std::min(best, worst);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// The offsets a transfer may take along a chain: [0, a] when `low`, [b, top] when `high`.
struct OffsetSet {
  std::int64_t a = 0, b = 0, top = 0;
  bool low = false, high = false;
  [[nodiscard]] std::int64_t least() const { return low ? 0 : b; }
  [[nodiscard]] std::int64_t largest() const { return high ? top : a; }
  // A member that is at least `x` or at most `y`; one exists when the caller asks.
  [[nodiscard]] std::int64_t pick(std::int64_t x, std::int64_t y) const {
    if (low && std::max<std::int64_t>(0, x) <= a) return std::max<std::int64_t>(0, x);
    if (high && std::max(b, x) <= top) return std::max(b, x);
    if (low && std::min(a, y) >= 0) return std::min(a, y);
    return std::min(top, y);
  }
};

// Offsets that reach `horizon` on every chain (feasible for each, as permutation_optimum found):
// the offset sets carried forwards, then one member of each picked backwards so that each link
// holds (for a cycle, from the first offset that closes it).
inline void place_permutation(const BoundInput& in,
                              const std::vector<std::vector<std::uint32_t>>& chains,
                              const std::vector<std::uint8_t>& cyclic, std::int64_t horizon,
                              std::vector<std::int64_t>& offsets) {
  offsets.assign(in.end.size(), 0);
  const auto send_first = [&](std::uint32_t a, std::uint32_t b) {
    return std::int64_t{in.spans[in.first_row[a] + 1].busy_start} - in.spans[in.first_row[b]].end;
  };
  const auto receive_first = [&](std::uint32_t a, std::uint32_t b) {
    return std::int64_t{in.spans[in.first_row[a] + 1].end} - in.spans[in.first_row[b]].busy_start;
  };
  std::vector<OffsetSet> sets;
  const auto carry = [&](const std::vector<std::uint32_t>& chain, OffsetSet first) {
    sets.assign(chain.size(), OffsetSet{});
    sets[0] = first;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      const std::int64_t top = horizon - in.end[chain[k + 1]];
      OffsetSet next{
          .a = std::min(top, sets[k].largest() + send_first(chain[k], chain[k + 1])),
          .b = std::max<std::int64_t>(0, sets[k].least() + receive_first(chain[k], chain[k + 1])),
          .top = top};
      next.low = next.a >= 0;
      next.high = next.b <= top;
      if (!next.low && !next.high) return false;
      sets[k + 1] = next;
    }
    return true;
  };
  constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min() / 4;
  constexpr std::int64_t ALWAYS = std::numeric_limits<std::int64_t>::max() / 4;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const std::vector<std::uint32_t>& chain = chains[c];
    const std::int64_t top0 = horizon - in.end[chain.front()];
    std::int64_t x = NEVER;  // the last offset: at least x or at most y
    std::int64_t y = ALWAYS;
    if (cyclic[c] == 0) {
      carry(chain, OffsetSet{.a = top0, .b = 0, .top = top0, .low = true, .high = false});
      x = ALWAYS;
      y = ALWAYS;
    } else {
      const std::uint32_t last = chain.back();
      for (std::int64_t first = 0; first <= top0; ++first) {
        if (!carry(chain,
                   OffsetSet{.a = 0, .b = first, .top = first, .low = false, .high = true})) {
          continue;
        }
        // The last link must let the first offset be `first`.
        x = first - send_first(last, chain.front());
        y = first - receive_first(last, chain.front());
        if (sets.back().largest() >= x || sets.back().least() <= y) break;
      }
    }
    std::int64_t after = sets.back().pick(x, y);
    offsets[chain.back()] = after;
    for (std::size_t k = chain.size() - 1; k-- > 0;) {
      after = sets[k].pick(after - send_first(chain[k], chain[k + 1]),
                           after - receive_first(chain[k], chain[k + 1]));
      offsets[chain[k]] = after;
    }
  }
}

// Permutations: the exact optimum along chains of tiles shared by two transfers

// When every transfer is point-to-point, nothing waits on anything, and every tile sends at most
// once and receives at most once, transfers are linked only through tiles that hold the receive
// of one and the send of the next, so they form paths and cycles that do not interact. Along a
// link from transfer a (receiving on the tile, busy [rb, re) after its offset) to transfer b
// (sending there, busy [sb, se)), either b's send goes first, o_b <= o_a + (rb - se), or a's
// receive goes first, o_b >= o_a + (re - sb). With every offset in [0, H - span], the offsets b
// can take, given the set a can take, are [0, max + (rb - se)] united with [min + (re - sb), ...]:
// they depend only on the least and largest value of a's set. So a horizon H is feasible for a
// path in one sweep, and for a cycle in one sweep per start value of its first offset.
// Returns the least feasible horizon over all chains (0 when the set is not such a permutation
// or the search would take more than `work_limit` steps), which no schedule can beat and which
// is exact for the set.
// With `offsets`, also a schedule that reaches it: offsets[t] for every transfer.
inline std::int64_t permutation_optimum(const BoundInput& in, std::int64_t from,
                                        std::uint64_t work_limit,
                                        std::vector<std::int64_t>* offsets = nullptr) {
  const std::size_t n = in.end.size();
  if (n == 0 || !in.preds->items.empty()) return 0;
  std::vector<std::uint32_t> sends(in.tiles, NO_TRANSFER);
  std::vector<std::uint32_t> receives(in.tiles, NO_TRANSFER);
  for (std::size_t t = 0; t < n; ++t) {
    if (in.first_row[t + 1] - in.first_row[t] != 2) return 0;
    const RowSpan& send = in.spans[in.first_row[t]];
    const RowSpan& receive = in.spans[in.first_row[t] + 1];
    if (sends[send.tile] != NO_TRANSFER || receives[receive.tile] != NO_TRANSFER) return 0;
    sends[send.tile] = static_cast<std::uint32_t>(t);
    receives[receive.tile] = static_cast<std::uint32_t>(t);
  }
  // next[t]: the transfer that sends from t's receiving tile; chains start where no one
  // receives on the sender's tile.
  const auto next = [&](std::uint32_t t) { return sends[in.spans[in.first_row[t] + 1].tile]; };
  const auto previous = [&](std::uint32_t t) { return receives[in.spans[in.first_row[t]].tile]; };
  std::vector<std::vector<std::uint32_t>> chains;
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::uint8_t> cyclic;
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t start = 0; start < n; ++start) {
      // Paths first (from their heads), then what is left is cycles.
      if (seen[start] != 0 ||
          (pass == 0 && previous(static_cast<std::uint32_t>(start)) != NO_TRANSFER)) {
        continue;
      }
      std::vector<std::uint32_t> chain;
      for (auto t = static_cast<std::uint32_t>(start); t != NO_TRANSFER && seen[t] == 0;
           t = next(t)) {
        seen[t] = 1;
        chain.push_back(t);
      }
      chains.push_back(std::move(chain));
      cyclic.push_back(static_cast<std::uint8_t>(pass));
    }
  }
  std::uint64_t work = 0;
  // The two constants of the link from a to the transfer after it.
  struct Link {
    std::int64_t send_first = 0;     // o_b <= o_a + send_first
    std::int64_t receive_first = 0;  // o_b >= o_a + receive_first
  };
  const auto link = [&](std::uint32_t a, std::uint32_t b) {
    const RowSpan& receive = in.spans[in.first_row[a] + 1];
    const RowSpan& send = in.spans[in.first_row[b]];
    return Link{.send_first = std::int64_t{receive.busy_start} - send.end,
                .receive_first = std::int64_t{receive.end} - send.busy_start};
  };
  // Carries the least and largest feasible offset [lo, hi] of the chain's first transfer along
  // the chain to its last; false when some transfer has no feasible offset.
  const auto sweep = [&](const std::vector<std::uint32_t>& chain, std::int64_t horizon,
                         std::int64_t& lo, std::int64_t& hi) {
    work += chain.size();
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      const Link l = link(chain[k], chain[k + 1]);
      const std::int64_t top = horizon - in.end[chain[k + 1]];
      const std::int64_t low_end = std::min(top, hi + l.send_first);  // [0, low_end]
      const std::int64_t high_start = std::max<std::int64_t>(0, lo + l.receive_first);
      const bool low_part = low_end >= 0;
      const bool high_part = high_start <= top;
      if (!low_part && !high_part) return false;
      lo = low_part ? 0 : high_start;
      hi = high_part ? top : low_end;
    }
    return true;
  };
  std::int64_t best = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const std::vector<std::uint32_t>& chain = chains[c];
    const auto feasible = [&](std::int64_t horizon) {
      const std::int64_t top = horizon - in.end[chain.front()];
      if (top < 0) return false;
      if (cyclic[c] == 0) {
        std::int64_t lo = 0;
        std::int64_t hi = top;
        return sweep(chain, horizon, lo, hi);
      }
      // A cycle: every first offset in turn; the link from the last transfer back to the first
      // must allow the first offset the sweep started from.
      const Link closing = link(chain.back(), chain.front());
      for (std::int64_t first = 0; first <= top && work <= work_limit; ++first) {
        std::int64_t lo = first;
        std::int64_t hi = first;
        if (sweep(chain, horizon, lo, hi) &&
            (first <= hi + closing.send_first || first >= lo + closing.receive_first)) {
          return true;
        }
      }
      return false;
    };
    // The least feasible horizon at or above the best so far: double, then halve.
    std::int64_t low = std::max(from, best);
    if (feasible(low) && work <= work_limit) {
      best = low;
      continue;
    }
    std::int64_t step = 1;
    std::int64_t high = low + step;
    while (!feasible(high)) {
      if (work > work_limit) return 0;
      low = high;
      step *= 2;
      high = low + step;
    }
    // low infeasible, high feasible.
    while (high - low > 1) {
      if (work > work_limit) return 0;
      const std::int64_t mid = low + (high - low) / 2;
      (feasible(mid) ? high : low) = mid;
    }
    if (work > work_limit) return 0;
    best = high;
  }
  if (offsets != nullptr) place_permutation(in, chains, cyclic, best, *offsets);
  return best;
}

// The lower bound. Heads: a transfer's offset is at least 0 and its send starts no earlier than
// its predecessors' latest heads plus spans end. Tails: after a transfer's span ends, each
// successor still needs its span less its send start, plus its own tail. Each tile's rows become
// jobs (release: head + busy start; length: busy length; tail: what its transfer lasts after the
// row plus the transfer's tail) and the tile's bound is their one-machine optimum: exact for a few
// rows, preemptive otherwise. O(rows log rows + after entries).
inline LowerBound lower_bound(const BoundInput& in) {
  const std::size_t n = in.end.size();
  LowerBound out;
  std::vector<std::int64_t> index_keys(n);
  std::iota(index_keys.begin(), index_keys.end(), 0);
  const std::vector<std::uint32_t> order = ordered(*in.preds, *in.succs, index_keys);
  std::vector<std::int64_t> head(n, 0);
  std::vector<std::int64_t> tail(n, 0);
  for (const std::uint32_t t : order) {
    std::int64_t ready = 0;
    for (const std::uint32_t p : in.preds->of(t)) ready = std::max(ready, head[p] + in.end[p]);
    head[t] = std::max<std::int64_t>(0, ready - in.send_start[t]);
  }
  for (const std::uint32_t t : std::views::reverse(order)) {
    std::int64_t after = 0;
    for (const std::uint32_t s : in.succs->of(t)) {
      after = std::max(after, std::int64_t{in.end[s]} - in.send_start[s] + tail[s]);
    }
    tail[t] = after;
  }
  std::size_t binding = n;
  for (std::size_t t = 0; t < n; ++t) {
    const std::int64_t whole = head[t] + in.end[t] + tail[t];
    if (whole > out.chain) {
      out.chain = whole;
      binding = t;
    }
  }
  // The chain through the binding transfer: back along the predecessors that set its head, on
  // along the successors that set its tail. Reported only when it has more than one transfer.
  if (binding < n) {
    std::vector<std::uint32_t> chain;
    for (auto t = static_cast<std::uint32_t>(binding);;) {
      chain.push_back(t);
      if (head[t] == 0) break;
      const auto preds = in.preds->of(t);
      t = *std::find_if(preds.begin(), preds.end(), [&](std::uint32_t p) {
        return head[p] + in.end[p] - in.send_start[t] == head[t];
      });
    }
    std::reverse(chain.begin(), chain.end());
    for (auto t = static_cast<std::uint32_t>(binding); tail[t] != 0;) {
      const auto succs = in.succs->of(t);
      t = *std::find_if(succs.begin(), succs.end(), [&](std::uint32_t s) {
        return std::int64_t{in.end[s]} - in.send_start[s] + tail[s] == tail[t];
      });
      chain.push_back(t);
    }
    if (chain.size() > 1) out.binding_chain = std::move(chain);
  }

  // Jobs by tile: a counting sort of the rows.
  std::vector<std::uint32_t> tile_begin(in.tiles + 1, 0);
  for (const RowSpan& span : in.spans) ++tile_begin[span.tile + 1U];
  for (std::size_t tile = 0; tile < in.tiles; ++tile) tile_begin[tile + 1] += tile_begin[tile];
  std::vector<TileJob> jobs(in.spans.size());
  std::vector<std::uint32_t> cursor(tile_begin.begin(), tile_begin.end() - 1);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
      const RowSpan& span = in.spans[row];
      jobs[cursor[span.tile]++] = TileJob{.release = head[t] + span.busy_start,
                                          .length = std::int64_t{span.end} - span.busy_start,
                                          .tail = std::int64_t{in.end[t]} - span.end + tail[t]};
    }
  }
  std::vector<TileJob> tile_jobs;
  for (std::size_t tile = 0; tile < in.tiles; ++tile) {
    if (tile_begin[tile] == tile_begin[tile + 1]) continue;
    tile_jobs.assign(jobs.begin() + tile_begin[tile], jobs.begin() + tile_begin[tile + 1]);
    const std::int64_t bound =
        tile_jobs.size() <= EXACT_TILE_ROWS ? exact_bound(tile_jobs) : preemptive_bound(tile_jobs);
    if (bound > out.tile) {
      out.tile = bound;
      out.bottleneck = static_cast<std::uint16_t>(tile);
    }
  }
  out.value = std::max(out.chain, out.tile);
  // Permutations: the exact optimum, when it is cheap enough to find.
  const std::int64_t exact =
      permutation_optimum(in, out.value, PERMUTATION_WORK_LIMIT, &out.permutation_offsets);
  if (exact > out.value) {
    out.value = exact;
    out.permutation = true;
  }
  return out;
}

}  // namespace loomwire::detail
