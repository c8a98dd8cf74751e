// The compiler's placement of transfers at their earliest fits, shared by the scheduler's passes
// and its search over orders: the two directions of the placement problem (forwards as planned,
// backwards from the end), the earliest fit of one transfer, and a whole list placed in an order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <tuple>
#include <vector>

#include "compiler_bound.hpp"
#include "compiler_order.hpp"
#include "compiler_timelines.hpp"
#include "loomwire/progress.hpp"

namespace loomwire::detail {

// A list as the placements see it: every row's busy span, the rows of each transfer, and the
// `after` graph both ways.
struct PlacementInput {
  std::span<const RowSpan> spans;            // every row's busy span, relative to offset 0
  std::span<const std::uint32_t> first_row;  // rows of transfer t: first_row[t] .. [t + 1]
  std::span<const std::uint32_t> send_start;
  std::span<const std::uint32_t> end;  // each transfer's span: its latest row's end
  const Adjacency* preds = nullptr;
  const Adjacency* succs = nullptr;
  std::size_t tiles = 0;
};

// One direction of the placement problem. Forwards: rows as planned, and a transfer's send starts
// (offset + wait) no earlier than each predecessor's rows end (offset + release). Backwards, time
// runs from the end of the exchange: each row mirrored within its transfer's span, successors
// become predecessors, release = span - send start and wait = 0.
struct Direction {
  std::span<const RowSpan> spans;            // every row's busy span, relative to offset 0
  std::span<const std::uint32_t> first_row;  // rows of transfer t: first_row[t] .. [t + 1]
  std::span<const std::uint32_t> end;        // each transfer's span: its latest row's end
  std::span<const std::uint32_t> release;    // when, after its offset, its followers may start
  std::span<const std::uint32_t> wait;       // how far after its offset it must have been released
  const Adjacency* preds = nullptr;          // whom each transfer follows in this direction
};

// The earliest offset of `transfer` where all of its rows fit on `lines` and its predecessors
// (already placed at `offsets`) have ended. Each retry moves the offset past a block, so a few
// tries of O(log blocks) each in the common case.
inline Cycle earliest_offset(const Direction& d, std::uint32_t transfer,
                             std::span<const Cycle> offsets, const Timelines& lines) {
  Cycle offset = 0;
  for (const std::uint32_t pred : d.preds->of(transfer)) {
    offset = std::max(offset, offsets[pred] + Cycle{d.release[pred]} - Cycle{d.wait[transfer]});
  }
  const auto rows =
      d.spans.subspan(d.first_row[transfer], d.first_row[transfer + 1] - d.first_row[transfer]);
  // Each row in turn pushes the offset to where it fits; stop once every row has fitted at the
  // same offset, which the row that moved it last already does.
  const std::size_t count = rows.size();
  for (std::size_t index = 0, settled = 0; settled < count;
       index = index + 1 == count ? 0 : index + 1) {
    const RowSpan& row = rows[index];
    const Cycle fit =
        lines.earliest(row.tile, offset + row.busy_start, Cycle{row.end} - Cycle{row.busy_start});
    if (fit - row.busy_start > offset) {
      offset = fit - row.busy_start;
      settled = 1;
    } else {
      ++settled;
    }
  }
  return offset;
}

// Marks the rows of `transfer` busy at `offset`.
inline void occupy(const Direction& d, std::uint32_t transfer, Cycle offset, Timelines& lines) {
  for (std::uint32_t row = d.first_row[transfer]; row < d.first_row[transfer + 1]; ++row) {
    const RowSpan& span = d.spans[row];
    lines.insert(span.tile, offset + span.busy_start, offset + span.end);
  }
}

// Places every transfer, in `order` (predecessors first), at the earliest offset where all of its
// rows fit and its predecessors have ended. Returns the horizon. O(rows log rows) when each row
// fits within a few tries, which is the common case. Counts one placement on `meter`, when
// given, for each transfer and stops, leaving the rest at 0, once the cancel flag is raised: the
// caller then drops the timetable.
inline Cycle place_in_order(const Direction& d, std::span<const std::uint32_t> order,
                            std::vector<Cycle>& offsets, Timelines& lines,
                            ProgressStage* meter = nullptr) {
  lines.clear();
  Cycle horizon = 0;
  // The searches wait on memory more than they compute: the tiles of the transfers two and one
  // places ahead are fetched while this one is placed.
  const auto prefetch = [&](std::size_t ahead, Timelines::Stage stage) {
    if (ahead >= order.size()) return;
    const std::uint32_t t = order[ahead];
    for (std::uint32_t row = d.first_row[t]; row < d.first_row[t + 1]; ++row) {
      lines.prefetch(d.spans[row].tile, stage);
    }
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint32_t transfer = order[k];
    prefetch(k + 2, Timelines::Stage::Line);
    prefetch(k + 1, Timelines::Stage::Arrays);
    const Cycle offset = earliest_offset(d, transfer, offsets, lines);
    occupy(d, transfer, offset, lines);
    offsets[transfer] = offset;
    horizon = std::max(horizon, offset + Cycle{d.end[transfer]});
    if (meter != nullptr && !meter->advance()) break;
  }
  return horizon;
}

struct Timetable {
  std::vector<Cycle> offsets;
  Cycle horizon = 0;
};

// Both directions of one list and one set of timelines, built once and placed again and again.
// With a `stage`, every placement and earliest-fit search counts on it, and once a poll finds
// the cancel flag raised every pass stops (cancelled()) and its timetable is not to be used.
class Placement {
 public:
  explicit Placement(const PlacementInput& in, ProgressStage* stage = nullptr)
      : in_(in), lines_(in.tiles), stage_(stage) {
    const std::size_t n = in.end.size();
    backward_spans_.resize(in.spans.size());
    backward_release_.assign(n, 0);
    backward_wait_.assign(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      for (std::uint32_t row = in.first_row[t]; row < in.first_row[t + 1]; ++row) {
        const RowSpan& span = in.spans[row];
        backward_spans_[row] = RowSpan{.tile = span.tile,
                                       .busy_start = in.end[t] - span.end,
                                       .end = in.end[t] - span.busy_start};
      }
      backward_release_[t] = in.end[t] - in.send_start[t];
    }
    forward_ = Direction{.spans = in.spans,
                         .first_row = in.first_row,
                         .end = in.end,
                         .release = in.end,
                         .wait = in.send_start,
                         .preds = in.preds};
    backward_ = Direction{.spans = backward_spans_,
                          .first_row = in.first_row,
                          .end = in.end,
                          .release = backward_release_,
                          .wait = backward_wait_,
                          .preds = in.succs};
  }

  [[nodiscard]] std::size_t size() const noexcept { return in_.end.size(); }
  [[nodiscard]] const PlacementInput& input() const noexcept { return in_; }
  // The cancel flag stopped a pass: its timetable, and every later one, is incomplete.
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_; }

  // Forwards, predecessors first, the smallest key first. One placement per transfer.
  Timetable forward(std::span<const Cycle> keys) {
    return place(forward_, ordered(*in_.preds, *in_.succs, keys));
  }

  // Backwards from the end, successors first, the smallest key first.
  Timetable backward(std::span<const Cycle> keys) {
    return place(backward_, ordered(*in_.succs, *in_.preds, keys));
  }

  // Time-driven list scheduling, forwards: again and again, among the transfers whose
  // predecessors are placed, the one that can start earliest (its earliest fit on what is placed
  // so far) is placed there; between equal starts, the one whose busiest tile has the most busy
  // time still to place goes first (`load`: each tile's busy time to place), then the smaller
  // `rank` (empty: the smaller index). Keys only grow as transfers are placed (a fit can only
  // move later, a remaining load only shrink), so a heap whose entries are refreshed when they
  // reach the top gives the true least key. Each refresh is one earliest-fit search, counted in
  // `searches`; nullopt when more than `limit` of them would be needed.
  std::optional<Timetable> time_driven(std::span<const Cycle> load,
                                       std::span<const std::uint32_t> rank, std::uint64_t limit,
                                       std::uint64_t& searches) {
    const Direction& d = forward_;
    const std::size_t n = size();
    std::vector<Cycle> remaining(load.begin(), load.end());
    std::vector<std::uint32_t> waiting(n);
    Timetable out;
    out.offsets.assign(n, 0);
    lines_.clear();
    const auto busiest = [&](std::uint32_t t) {
      Cycle most = 0;
      for (std::uint32_t row = d.first_row[t]; row < d.first_row[t + 1]; ++row) {
        most = std::max(most, remaining[d.spans[row].tile]);
      }
      return most;
    };
    // start, -busiest, rank, transfer
    using Entry = std::tuple<Cycle, Cycle, std::uint32_t, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    searches = 0;
    const auto key = [&](std::uint32_t t) {
      ++searches;
      if (stage_ != nullptr && !stage_->advance()) cancelled_ = true;
      return Entry{earliest_offset(d, t, out.offsets, lines_), -busiest(t),
                   rank.empty() ? t : rank[t], t};
    };
    for (std::size_t t = 0; t < n; ++t) {
      waiting[t] = static_cast<std::uint32_t>(in_.preds->of(t).size());
      if (waiting[t] == 0) heap.push(key(static_cast<std::uint32_t>(t)));
    }
    while (!heap.empty()) {
      if (searches > limit || cancelled_) return std::nullopt;
      const Entry top = heap.top();
      heap.pop();
      const std::uint32_t t = std::get<3>(top);
      const Entry fresh = key(t);
      if (fresh != top) {
        heap.push(fresh);
        continue;
      }
      const Cycle offset = std::get<0>(top);
      occupy(d, t, offset, lines_);
      out.offsets[t] = offset;
      out.horizon = std::max(out.horizon, offset + Cycle{d.end[t]});
      for (std::uint32_t row = d.first_row[t]; row < d.first_row[t + 1]; ++row) {
        remaining[d.spans[row].tile] -= Cycle{d.spans[row].end} - d.spans[row].busy_start;
      }
      for (const std::uint32_t follower : in_.succs->of(t)) {
        if (--waiting[follower] == 0) heap.push(key(follower));
      }
    }
    return out;
  }

 private:
  Timetable place(const Direction& d, const std::vector<std::uint32_t>& order) {
    Timetable out;
    out.offsets.assign(size(), 0);
    if (cancelled_) return out;
    out.horizon = place_in_order(d, order, out.offsets, lines_, stage_);
    if (stage_ != nullptr && stage_->stopped()) cancelled_ = true;
    return out;
  }

  PlacementInput in_;
  Timelines lines_;
  std::vector<RowSpan> backward_spans_;
  std::vector<std::uint32_t> backward_release_;
  std::vector<std::uint32_t> backward_wait_;
  Direction forward_;
  Direction backward_;
  ProgressStage* stage_ = nullptr;
  bool cancelled_ = false;
};

}  // namespace loomwire::detail
