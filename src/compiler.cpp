// The exchange compiler. Every transfer is planned, patched and measured once (its rows and busy
// intervals relative to offset 0); the scheduler then only chooses offsets, and the programs are
// built at the very end from the chosen offsets. Nothing is returned until every program is built.
#include "loomwire/compiler.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/result.hpp"

namespace loomwire {
namespace {

using Cycle = std::int64_t;  // wide enough that no placement arithmetic can overflow

// Compiler - Prepared transfers

// Where one row is busy on its tile, relative to its plan's cycle 0: from its first timed word
// that is not a plain delay (for a selecting XPIC delay, its last cycle) to its end.
struct RowSpan {
  std::uint16_t tile = 0;  // logical
  std::uint32_t busy_start = 0;
  std::uint32_t end = 0;
};

// Every transfer's executable rows (sender first, then its receivers in order), their spans, and
// per transfer the send start and the end of its latest row, relative to offset 0. Rows of
// transfer i are first_row[i] .. first_row[i + 1].
struct Prepared {
  std::vector<PlanRow> rows;
  std::vector<RowSpan> spans;
  std::vector<std::uint32_t> first_row{0};
  std::vector<std::uint32_t> send_start;
  std::vector<std::uint32_t> end;

  [[nodiscard]] std::size_t size() const noexcept { return send_start.size(); }
};

// The span of an executable row: walks its words up to the return word.
RowSpan measure_row(const PlanRow& row, std::uint16_t tile) {
  RowSpan span{.tile = tile};
  std::uint32_t cycle = 0;
  bool busy = false;
  for (std::size_t index = 1; index < row.size() && row[index] != RETURN_INSTRUCTION; ++index) {
    const std::uint32_t advance = instruction_advance(row[index]);
    if (!busy && advance != 0 && !is_plain_delay(row[index])) {
      busy = true;
      // A selecting XPIC delay can be cut down to its last cycle, never further.
      span.busy_start = is_xpic_delay(row[index]) ? cycle + advance - 1 : cycle;
    }
    cycle += advance;
  }
  span.end = cycle;
  return span;
}

void add_row(Prepared& out, const PlanRow& row, std::uint16_t tile) {
  out.rows.push_back(row);
  out.spans.push_back(measure_row(row, tile));
}

// Plans and patches one transfer and appends its rows; on error `out` keeps what it had.
Result<void> prepare_transfer(const Topology& topology, const Transfer& transfer,
                              std::vector<std::uint16_t>& scratch, Prepared& out) {
  if (transfer.receivers.size() == 1) {
    const TransferReceiver& receiver = transfer.receivers.front();
    LOOMWIRE_ASSIGN_OR_RETURN(
        Plan plan, topology.point_to_point(transfer.sender, receiver.tile, transfer.words));
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
    LOOMWIRE_RETURN_IF_ERROR(patch_receiver_address(plan.receiver, receiver.address));
    // The planner accepted the sender, so its physical tile exists.
    const std::uint16_t sender_physical = topology.logical_to_physical()[transfer.sender];
    LOOMWIRE_ASSIGN_OR_RETURN(const PlanRow executable,
                              finalize_point_receiver(plan.receiver, sender_physical));
    add_row(out, plan.sender, transfer.sender);
    add_row(out, executable, receiver.tile);
  } else {
    scratch.clear();
    for (const TransferReceiver& receiver : transfer.receivers) scratch.push_back(receiver.tile);
    LOOMWIRE_ASSIGN_OR_RETURN(MulticastPlan plan,
                              topology.multicast(transfer.sender, scratch, transfer.words, 0));
    LOOMWIRE_RETURN_IF_ERROR(patch_sender_address(plan.sender, transfer.source_address));
    for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
      LOOMWIRE_RETURN_IF_ERROR(
          patch_receiver_address(plan.receivers[i], transfer.receivers[i].address));
    }
    add_row(out, plan.sender, transfer.sender);
    for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
      add_row(out, plan.receivers[i], transfer.receivers[i].tile);
    }
  }
  const auto first = out.first_row.back();
  const auto last = static_cast<std::uint32_t>(out.rows.size());
  std::uint32_t end = 0;
  for (std::uint32_t row = first; row < last; ++row) end = std::max(end, out.spans[row].end);
  out.send_start.push_back(out.spans[first].busy_start);
  out.end.push_back(end);
  out.first_row.push_back(last);
  return {};
}

// Compiler - Dependencies

// A compressed adjacency list: the neighbours of node i are items[begin[i] .. begin[i + 1]].
struct Adjacency {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> items;

  [[nodiscard]] std::span<const std::uint32_t> of(std::size_t node) const noexcept {
    return std::span<const std::uint32_t>(items).subspan(begin[node],
                                                         begin[node + 1] - begin[node]);
  }
};

Adjacency predecessors(std::span<const Transfer> transfers) {
  Adjacency out;
  out.begin.reserve(transfers.size() + 1);
  out.begin.push_back(0);
  for (const Transfer& transfer : transfers) {
    out.items.insert(out.items.end(), transfer.after.begin(), transfer.after.end());
    out.begin.push_back(static_cast<std::uint32_t>(out.items.size()));
  }
  return out;
}

Adjacency reversed(const Adjacency& graph, std::size_t nodes) {
  Adjacency out;
  out.begin.assign(nodes + 1, 0);
  for (const std::uint32_t target : graph.items) ++out.begin[target + 1];
  for (std::size_t i = 0; i < nodes; ++i) out.begin[i + 1] += out.begin[i];
  out.items.resize(graph.items.size());
  std::vector<std::uint32_t> cursor(out.begin.begin(), out.begin.end() - 1);
  for (std::size_t node = 0; node < nodes; ++node) {
    for (const std::uint32_t target : graph.of(node)) {
      out.items[cursor[target]++] = static_cast<std::uint32_t>(node);
    }
  }
  return out;
}

// Every node after all of its predecessors, the ready node with the smallest (key, index) first.
// Shorter than the node count when the predecessors form a circle. The nodes are sorted once;
// only a node passed over while it still waited goes through the heap when it becomes ready, so
// a list without `after` costs one sort.
std::vector<std::uint32_t> ordered(const Adjacency& preds, const Adjacency& succs,
                                   std::span<const Cycle> keys) {
  const std::size_t nodes = keys.size();
  using Entry = std::pair<Cycle, std::uint32_t>;
  std::vector<Entry> sorted(nodes);
  for (std::size_t node = 0; node < nodes; ++node) {
    sorted[node] = Entry{keys[node], static_cast<std::uint32_t>(node)};
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> waiting(nodes);
  for (std::size_t node = 0; node < nodes; ++node) {
    waiting[node] = static_cast<std::uint32_t>(preds.of(node).size());
  }
  // 0: not reached in `sorted` yet; 1: passed over while waiting; 2: placed in the order.
  std::vector<std::uint8_t> state(nodes, 0);
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> released;
  std::vector<std::uint32_t> order;
  order.reserve(nodes);
  std::size_t next = 0;
  for (;;) {
    while (next < nodes && waiting[sorted[next].second] != 0) state[sorted[next++].second] = 1;
    const bool from_sorted = next < nodes && (released.empty() || sorted[next] < released.top());
    if (!from_sorted && released.empty()) break;
    std::uint32_t node = 0;
    if (from_sorted) {
      node = sorted[next++].second;
    } else {
      node = released.top().second;
      released.pop();
    }
    state[node] = 2;
    order.push_back(node);
    for (const std::uint32_t follower : succs.of(node)) {
      if (--waiting[follower] == 0 && state[follower] == 1) {
        released.emplace(keys[follower], follower);
      }
    }
  }
  return order;
}

// The circle to report once `order` (from ordered()) stopped short: from the lowest-indexed node
// left over, follow each node's first leftover predecessor until a node repeats; the circle is
// named by its lowest-indexed node and the entry of that node that continues it.
CompileError circle_error(const Adjacency& preds, std::span<const std::uint32_t> order,
                          std::size_t nodes) {
  std::vector<std::uint8_t> done(nodes, 0);
  for (const std::uint32_t node : order) done[node] = 1;
  std::vector<std::uint32_t> seen_at(nodes, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> walk;
  auto node = static_cast<std::uint32_t>(std::find(done.begin(), done.end(), 0) - done.begin());
  while (seen_at[node] == std::numeric_limits<std::uint32_t>::max()) {
    seen_at[node] = static_cast<std::uint32_t>(walk.size());
    walk.push_back(node);
    // A leftover node always waits on a leftover predecessor.
    const auto pred = preds.of(node);
    node = *std::find_if(pred.begin(), pred.end(), [&](std::uint32_t p) { return !done[p]; });
  }
  std::size_t lowest = seen_at[node];
  for (std::size_t i = seen_at[node]; i < walk.size(); ++i) {
    if (walk[i] < walk[lowest]) lowest = i;
  }
  const std::uint32_t next = lowest + 1 < walk.size() ? walk[lowest + 1] : node;
  return CompileError{
      .transfer = walk[lowest], .kind = CompileErrorKind::AfterCycle, .after = next};
}

// Compiler - Tile timelines

struct Block {
  Cycle start = 0;
  Cycle end = 0;
};

// The busy time of every tile as sorted, disjoint, non-touching blocks. Touching intervals merge,
// so a tile packed end to end is one block. The gaps after the blocks are summarised per chunk of
// CHUNK_BLOCKS blocks (the largest one), so a search skips a chunk whose gaps are all too short
// instead of walking them one by one.
class Timelines {
 public:
  explicit Timelines(std::size_t tiles) : tiles_(tiles) {}

  void clear() {
    for (Tile& tile : tiles_) {
      tile.blocks.clear();
      tile.largest_gap.clear();
    }
  }

  // The earliest start at or after `from` of `length` free cycles on `tile`.
  [[nodiscard]] Cycle earliest(std::uint16_t tile, Cycle from, Cycle length) const {
    const Tile& line = tiles_[tile];
    const std::vector<Block>& blocks = line.blocks;
    auto index = static_cast<std::size_t>(
        std::partition_point(blocks.begin(), blocks.end(),
                             [from](const Block& b) { return b.end <= from; }) -
        blocks.begin());
    Cycle start = from;
    for (; index < blocks.size(); ++index) {
      if (blocks[index].start >= start + length) return start;
      // From here on `start` is the end of the block at `index`, so the next fits to try are
      // the gaps after it; a chunk whose largest gap is too short is passed over whole. The
      // chunk that holds the last block never is (the gap after it is unbounded).
      if (index % CHUNK_BLOCKS == 0 && line.largest_gap[index / CHUNK_BLOCKS] < length) {
        index += CHUNK_BLOCKS - 1;
      }
      start = std::max(start, blocks[index].end);
    }
    return start;
  }

  // Marks [start, end) busy; it must be free.
  void insert(std::uint16_t tile, Cycle start, Cycle end) {
    Tile& line = tiles_[tile];
    std::vector<Block>& blocks = line.blocks;
    auto next = std::partition_point(blocks.begin(), blocks.end(),
                                     [start](const Block& b) { return b.start < start; });
    auto changed = static_cast<std::size_t>(next - blocks.begin());
    const bool joins_previous = next != blocks.begin() && std::prev(next)->end == start;
    const bool joins_next = next != blocks.end() && next->start == end;
    if (joins_previous && joins_next) {
      std::prev(next)->end = next->end;
      blocks.erase(next);
    } else if (joins_previous) {
      std::prev(next)->end = end;
    } else if (joins_next) {
      next->start = start;
    } else {
      blocks.insert(next, Block{start, end});
    }
    // The gap before the changed block changed too, and every block after it moved.
    summarise(line, changed == 0 ? 0 : changed - 1);
  }

 private:
  static constexpr std::size_t CHUNK_BLOCKS = 8;
  static constexpr Cycle UNBOUNDED = std::numeric_limits<Cycle>::max();

  struct Tile {
    std::vector<Block> blocks;
    std::vector<Cycle> largest_gap;  // per chunk: the largest gap after one of its blocks
  };

  // Recomputes the chunk summaries from the chunk holding block `first` on.
  static void summarise(Tile& line, std::size_t first) {
    const std::vector<Block>& blocks = line.blocks;
    const std::size_t chunks = (blocks.size() + CHUNK_BLOCKS - 1) / CHUNK_BLOCKS;
    line.largest_gap.resize(chunks);
    for (std::size_t chunk = first / CHUNK_BLOCKS; chunk < chunks; ++chunk) {
      Cycle largest = 0;
      const std::size_t last = std::min(blocks.size(), (chunk + 1) * CHUNK_BLOCKS);
      for (std::size_t index = chunk * CHUNK_BLOCKS; index < last; ++index) {
        const Cycle gap =
            index + 1 < blocks.size() ? blocks[index + 1].start - blocks[index].end : UNBOUNDED;
        largest = std::max(largest, gap);
      }
      line.largest_gap[chunk] = largest;
    }
  }

  std::vector<Tile> tiles_;
};

// Compiler - Serial scheduling

// One direction of the placement problem. Forwards: rows as planned, and a transfer's send starts
// (offset + lag) no earlier than each predecessor's rows end (offset + lead). Backwards, time runs
// from the end of the exchange: each row mirrored within its transfer's span, successors become
// predecessors, lead = span - send start and lag = 0.
struct Direction {
  std::span<const RowSpan> spans;
  std::span<const std::uint32_t> first_row;
  std::span<const std::uint32_t> end;
  std::span<const std::uint32_t> lead;
  std::span<const std::uint32_t> lag;
  const Adjacency* preds = nullptr;
};

// Places every transfer, in `order` (predecessors first), at the earliest offset where all of its
// rows fit and its predecessors have ended. Returns the horizon.
Cycle place_in_order(const Direction& d, std::span<const std::uint32_t> order,
                     std::vector<Cycle>& offsets, Timelines& lines) {
  lines.clear();
  Cycle horizon = 0;
  for (const std::uint32_t transfer : order) {
    Cycle offset = 0;
    for (const std::uint32_t pred : d.preds->of(transfer)) {
      offset = std::max(offset, offsets[pred] + Cycle{d.lead[pred]} - Cycle{d.lag[transfer]});
    }
    const auto rows =
        d.spans.subspan(d.first_row[transfer], d.first_row[transfer + 1] - d.first_row[transfer]);
    // Each row pushes the offset to where it fits; stop once no row moves it.
    for (bool moved = true; moved;) {
      moved = false;
      for (const RowSpan& row : rows) {
        const Cycle fit = lines.earliest(row.tile, offset + row.busy_start,
                                         Cycle{row.end} - Cycle{row.busy_start});
        if (fit - row.busy_start > offset) {
          offset = fit - row.busy_start;
          moved = true;
        }
      }
    }
    for (const RowSpan& row : rows) {
      lines.insert(row.tile, offset + row.busy_start, offset + row.end);
    }
    offsets[transfer] = offset;
    horizon = std::max(horizon, offset + Cycle{d.end[transfer]});
  }
  return horizon;
}

struct Timetable {
  std::vector<Cycle> offsets;
  Cycle horizon = 0;
};

// Everything the scheduler needs, built once.
class PlacementSearch {
 public:
  PlacementSearch(const Prepared& prepared, const Adjacency& preds, const Adjacency& succs,
                  std::size_t tiles)
      : prepared_(prepared), preds_(preds), succs_(succs), lines_(tiles) {
    const std::size_t n = prepared.size();
    backward_spans_.resize(prepared.spans.size());
    backward_lead_.assign(n, 0);
    backward_lag_.assign(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
      for (std::uint32_t row = prepared.first_row[t]; row < prepared.first_row[t + 1]; ++row) {
        const RowSpan& span = prepared.spans[row];
        backward_spans_[row] = RowSpan{.tile = span.tile,
                                       .busy_start = prepared.end[t] - span.end,
                                       .end = prepared.end[t] - span.busy_start};
      }
      backward_lead_[t] = prepared.end[t] - prepared.send_start[t];
    }
    forward_ = Direction{prepared.spans, prepared.first_row,  prepared.end,
                         prepared.end,   prepared.send_start, &preds_};
    backward_ = Direction{backward_spans_, prepared.first_row, prepared.end,
                          backward_lead_,  backward_lag_,      &succs_};
  }

  // Forwards, predecessors first, the smallest key first.
  Timetable forward(std::span<const Cycle> keys) {
    return place(forward_, ordered(preds_, succs_, keys));
  }

  // One improvement round: `from` re-placed backwards, latest ending first, then forwards again,
  // earliest starting first. Each pass keeps the order the previous one found, so gaps that the
  // first placement left are closed from both ends.
  Timetable improve(const Timetable& from) {
    const std::size_t n = prepared_.size();
    std::vector<Cycle> keys(n);
    for (std::size_t t = 0; t < n; ++t) keys[t] = -(from.offsets[t] + prepared_.end[t]);
    const Timetable back = place(backward_, ordered(succs_, preds_, keys));
    // A backward offset b puts the transfer's rows at horizon - b - span forwards.
    for (std::size_t t = 0; t < n; ++t) keys[t] = -(back.offsets[t] + prepared_.end[t]);
    return forward(keys);
  }

 private:
  Timetable place(const Direction& d, const std::vector<std::uint32_t>& order) {
    Timetable out;
    out.offsets.assign(prepared_.size(), 0);
    out.horizon = place_in_order(d, order, out.offsets, lines_);
    return out;
  }

  const Prepared& prepared_;
  const Adjacency& preds_;
  const Adjacency& succs_;
  Timelines lines_;
  std::vector<RowSpan> backward_spans_;
  std::vector<std::uint32_t> backward_lead_;
  std::vector<std::uint32_t> backward_lag_;
  Direction forward_;
  Direction backward_;
};

// Keys for the loaded-first order: a transfer on a heavily loaded tile goes early, and among
// transfers of equal load the one that is earlier on each of its tiles (by list position) goes
// first, so every tile gets work from the start instead of one tile after another.
std::vector<Cycle> loaded_first_keys(const Prepared& prepared, std::size_t tiles) {
  const std::size_t n = prepared.size();
  std::vector<Cycle> load(tiles, 0);
  std::vector<Cycle> seen(tiles, 0);
  for (const RowSpan& span : prepared.spans) load[span.tile] += span.end - span.busy_start;
  const Cycle heaviest = *std::max_element(load.begin(), load.end());
  std::vector<Cycle> keys(n);
  for (std::size_t t = 0; t < n; ++t) {
    Cycle bottleneck = 0;
    Cycle round = 0;
    for (std::uint32_t row = prepared.first_row[t]; row < prepared.first_row[t + 1]; ++row) {
      const RowSpan& span = prepared.spans[row];
      bottleneck = std::max(bottleneck, load[span.tile]);
      round = std::max(round, seen[span.tile]);
      seen[span.tile] += span.end - span.busy_start;
    }
    // The busy time already queued on the transfer's tiles, plus how far its tiles fall short
    // of the heaviest: the lightly loaded wait.
    keys[t] = round + (heaviest - bottleneck);
  }
  return keys;
}

// Improvement rounds in a row that may find nothing shorter before the pass gives up.
constexpr std::uint32_t MAX_STALLED_ROUNDS = 4;

Timetable choose_schedule(const Prepared& prepared, const Adjacency& preds, const Adjacency& succs,
                          std::size_t tiles, const CompileOptions& options) {
  PlacementSearch search(prepared, preds, succs, tiles);
  std::vector<Cycle> keys(prepared.size());
  for (std::size_t t = 0; t < keys.size(); ++t) keys[t] = static_cast<Cycle>(t);
  Timetable best = search.forward(keys);
  if (options.scheduler == Scheduler::Greedy || prepared.size() == 0) return best;

  Timetable current = search.forward(loaded_first_keys(prepared, tiles));
  if (best.horizon < current.horizon) current = best;
  if (current.horizon < best.horizon) best = current;
  // Rounds run while the budget lasts; a run of rounds that finds nothing shorter ends them.
  const std::uint64_t n = prepared.size();
  const std::uint64_t budget = options.improvement_budget;
  std::uint64_t spent = 0;
  std::uint32_t stalled = 0;
  while (spent + 2 * n <= budget && stalled < MAX_STALLED_ROUNDS) {
    spent += 2 * n;
    Timetable next = search.improve(current);
    if (next.horizon < best.horizon) {
      best = next;
      stalled = 0;
    } else {
      ++stalled;
    }
    if (next.offsets == current.offsets) break;
    current = std::move(next);
  }

  // Then, while the budget lasts, one transfer that ends on the horizon at a time goes first and
  // every other keeps the order of its start: the earliest-fit order can put the wrong one of two
  // transfers first (two tiles that send to each other), and the other order is found only so.
  // A move is kept when it shortens the exchange or ends fewer transfers on its horizon.
  const auto on_horizon = [&prepared](const Timetable& table) {
    std::size_t count = 0;
    for (std::size_t t = 0; t < prepared.size(); ++t) {
      if (table.offsets[t] + prepared.end[t] == table.horizon) ++count;
    }
    return count;
  };
  std::size_t best_on_horizon = on_horizon(best);
  std::vector<std::uint8_t> tried(prepared.size(), 0);
  while (spent + n <= budget) {
    spent += n;
    std::size_t promoted = 0;
    while (
        promoted < prepared.size() &&
        (tried[promoted] != 0 || best.offsets[promoted] + prepared.end[promoted] != best.horizon)) {
      ++promoted;
    }
    if (promoted == prepared.size()) break;
    tried[promoted] = 1;
    keys = best.offsets;
    keys[promoted] = -1;
    Timetable next = search.forward(keys);
    const std::size_t next_on_horizon = on_horizon(next);
    if (next.horizon < best.horizon ||
        (next.horizon == best.horizon && next_on_horizon < best_on_horizon)) {
      best = std::move(next);
      best_on_horizon = next_on_horizon;
      std::fill(tried.begin(), tried.end(), 0);
    }
  }
  return best;
}

// Compiler - Programs

// Merges each run of plain delays into as few words as hold it: full words first, so a run that
// fits one word becomes one word. The timeline is unchanged.
void merge_plain_delays(std::vector<Word>& words) {
  std::vector<Word> out;
  out.reserve(words.size());
  std::uint64_t pending = 0;
  const auto flush = [&] {
    for (; pending > 0;) {
      const auto chunk =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, MAX_DELAY_CYCLES));
      out.push_back(delay(chunk - 1));
      pending -= chunk;
    }
  };
  for (const Word word : words) {
    if (is_plain_delay(word)) {
      pending += instruction_advance(word);
      continue;
    }
    flush();
    out.push_back(word);
  }
  flush();
  words = std::move(out);
}

struct PlacedRow {
  std::uint16_t tile = 0;
  std::uint32_t end = 0;
  std::uint32_t row = 0;
  std::uint32_t transfer = 0;
};

std::expected<ProgramSet, CompileError> build_programs(const Topology& topology,
                                                       const Prepared& prepared,
                                                       std::span<const Cycle> offsets,
                                                       std::uint32_t horizon) {
  std::vector<PlacedRow> placed;
  placed.reserve(prepared.rows.size());
  for (std::uint32_t t = 0; t < prepared.size(); ++t) {
    for (std::uint32_t row = prepared.first_row[t]; row < prepared.first_row[t + 1]; ++row) {
      placed.push_back(
          PlacedRow{.tile = prepared.spans[row].tile,
                    .end = static_cast<std::uint32_t>(offsets[t] + prepared.spans[row].end),
                    .row = row,
                    .transfer = t});
    }
  }
  std::sort(placed.begin(), placed.end(), [](const PlacedRow& a, const PlacedRow& b) {
    return a.tile != b.tile ? a.tile < b.tile : a.end < b.end;
  });

  ProgramSet set;
  set.horizon = horizon;
  for (std::size_t first = 0; first < placed.size();) {
    const std::uint16_t tile = placed[first].tile;
    PlanProgramBuilder builder;
    std::size_t last = first;
    for (; last < placed.size() && placed[last].tile == tile; ++last) {
      const PlacedRow& item = placed[last];
      if (auto appended = builder.append_scheduled_row_at(
              prepared.rows[item.row], static_cast<std::uint32_t>(offsets[item.transfer]));
          !appended) {
        return std::unexpected(CompileError{.transfer = item.transfer, .error = appended.error()});
      }
    }
    auto words = std::move(builder).finish(horizon);
    if (!words) {
      return std::unexpected(
          CompileError{.transfer = placed[last - 1].transfer, .error = words.error()});
    }
    merge_plain_delays(*words);
    set.programs.push_back(TileProgram{.physical = topology.logical_to_physical()[tile],
                                       .logical = tile,
                                       .words = *std::move(words)});
    first = last;
  }
  return set;
}

ExchangeFigures figures_of(const Prepared& prepared, const Adjacency& preds, const Adjacency& succs,
                           const ProgramSet& set, std::size_t tiles) {
  ExchangeFigures figures;
  std::vector<Cycle> load(tiles, 0);
  for (const RowSpan& span : prepared.spans) load[span.tile] += span.end - span.busy_start;
  Cycle bound = load.empty() ? 0 : *std::max_element(load.begin(), load.end());
  // The longest chain of `after`, each transfer counted from its send to its last row's end.
  std::vector<Cycle> chain(prepared.size(), 0);
  std::vector<Cycle> index_keys(prepared.size());
  for (std::size_t t = 0; t < index_keys.size(); ++t) index_keys[t] = static_cast<Cycle>(t);
  for (const std::uint32_t t : ordered(preds, succs, index_keys)) {
    Cycle before = 0;
    for (const std::uint32_t pred : preds.of(t)) before = std::max(before, chain[pred]);
    chain[t] = before + prepared.end[t] - prepared.send_start[t];
    bound = std::max(bound, chain[t]);
  }
  figures.lower_bound = static_cast<std::uint32_t>(bound);
  figures.ratio =
      bound == 0 ? 0.0 : static_cast<double>(set.horizon.value_or(0)) / static_cast<double>(bound);
  for (const TileProgram& program : set.programs) {
    figures.total_words += program.words.size();
    figures.largest_program_words = std::max(figures.largest_program_words, program.words.size());
  }
  return figures;
}

}  // namespace

// Compiler - Compiling

std::expected<CompiledExchange, CompileError> compile_exchange(const Topology& topology,
                                                               std::span<const Transfer> transfers,
                                                               const CompileOptions& options) {
  const std::size_t n = transfers.size();
  Prepared prepared;
  prepared.send_start.reserve(n);
  prepared.end.reserve(n);
  prepared.first_row.reserve(n + 1);
  std::vector<std::uint16_t> scratch;
  for (std::size_t t = 0; t < n; ++t) {
    if (auto done = prepare_transfer(topology, transfers[t], scratch, prepared); !done) {
      return std::unexpected(CompileError{.transfer = t, .error = done.error()});
    }
    for (const std::uint32_t entry : transfers[t].after) {
      if (entry >= n) {
        return std::unexpected(
            CompileError{.transfer = t, .kind = CompileErrorKind::AfterIndex, .after = entry});
      }
    }
  }

  const Adjacency preds = predecessors(transfers);
  const Adjacency succs = reversed(preds, n);
  {
    std::vector<Cycle> keys(n);
    for (std::size_t t = 0; t < n; ++t) keys[t] = static_cast<Cycle>(t);
    const std::vector<std::uint32_t> order = ordered(preds, succs, keys);
    if (order.size() != n) return std::unexpected(circle_error(preds, order, n));
  }

  const std::size_t tiles = topology.tile_count();
  const Timetable schedule = choose_schedule(prepared, preds, succs, tiles, options);
  for (std::size_t t = 0; t < n; ++t) {
    if (schedule.offsets[t] + prepared.end[t] > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(CompileError{
          .transfer = t,
          .error = ExchangeError::schedule(schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW)});
    }
  }
  const auto horizon = static_cast<std::uint32_t>(schedule.horizon);

  CompiledExchange out;
  LOOMWIRE_ASSIGN_OR_RETURN(out.programs,
                            build_programs(topology, prepared, schedule.offsets, horizon));
  out.placements.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto offset = static_cast<std::uint32_t>(schedule.offsets[t]);
    TransferPlacement placement{.offset = offset,
                                .send_start = offset + prepared.send_start[t],
                                .send_end = offset + prepared.send_start[t] + transfers[t].words,
                                .receiver_ends = {}};
    for (std::uint32_t row = prepared.first_row[t] + 1; row < prepared.first_row[t + 1]; ++row) {
      placement.receiver_ends.push_back(offset + prepared.spans[row].end);
    }
    out.placements.push_back(std::move(placement));
  }
  out.figures = figures_of(prepared, preds, succs, out.programs, tiles);
  return out;
}

// Compiler - Debug forms and sentences

std::string_view kind_name(CompileErrorKind kind) noexcept {
  switch (kind) {
    case CompileErrorKind::Library:
      return "Library";
    case CompileErrorKind::AfterIndex:
      return "AfterIndex";
    case CompileErrorKind::AfterCycle:
      return "AfterCycle";
  }
  return "Unknown";
}

std::string to_string(const CompileError& e) {
  const std::string detail = e.kind == CompileErrorKind::Library
                                 ? "error: " + to_string(e.error)
                                 : "after: " + std::to_string(e.after);
  return "CompileError { transfer: " + std::to_string(e.transfer) +
         ", kind: " + std::string(kind_name(e.kind)) + ", " + detail + " }";
}

std::string describe(const CompileError& e) {
  const std::string transfer = "transfer " + std::to_string(e.transfer);
  switch (e.kind) {
    case CompileErrorKind::Library:
      return transfer + " cannot be compiled: " + describe(e.error);
    case CompileErrorKind::AfterIndex:
      return transfer + " lists " + std::to_string(e.after) +
             " in after, but there is no transfer " + std::to_string(e.after);
    case CompileErrorKind::AfterCycle:
      return transfer + " lists " + std::to_string(e.after) +
             " in after, which waits on it in turn: the after entries form a cycle";
  }
  return transfer + " cannot be compiled";
}

}  // namespace loomwire
