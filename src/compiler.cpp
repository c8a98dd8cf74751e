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
#include <tuple>
#include <utility>
#include <vector>

#include "compiler_bound.hpp"
#include "compiler_canonical.hpp"
#include "compiler_order.hpp"
#include "compiler_placement.hpp"
#include "compiler_search.hpp"
#include "compiler_timelines.hpp"
#include "hex_text.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/result.hpp"
#include "transfer_plan.hpp"

namespace loomwire {
namespace {

using detail::hex_text;

using detail::Adjacency;
using detail::Cycle;
using detail::RowSpan;
using detail::Timetable;

// Compiler - Prepared transfers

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
  LOOMWIRE_RETURN_IF_ERROR(detail::plan_transfer(
      topology, transfer, scratch,
      [&out](const PlanRow& row, std::uint16_t tile) { add_row(out, row, tile); }));
  const auto first = out.first_row.back();
  const auto last = static_cast<std::uint32_t>(out.rows.size());
  std::uint32_t end = 0;
  for (std::uint32_t row = first; row < last; ++row) end = std::max(end, out.spans[row].end);
  out.send_start.push_back(out.spans[first].busy_start);
  out.end.push_back(end);
  out.first_row.push_back(last);
  return {};
}

// Compiler - Serial scheduling

// The list as the placements see it: its rows, and the `after` graph both ways.
detail::PlacementInput placement_input(const Prepared& prepared, const Adjacency& preds,
                                       const Adjacency& succs, std::size_t tiles) {
  return {.spans = prepared.spans,
          .first_row = prepared.first_row,
          .send_start = prepared.send_start,
          .end = prepared.end,
          .preds = &preds,
          .succs = &succs,
          .tiles = tiles};
}

// Everything the passes need, built once: both directions and one set of timelines, shared
// with the search over orders.
class PlacementSearch : public detail::Placement {
 public:
  PlacementSearch(const Prepared& prepared, const Adjacency& preds, const Adjacency& succs,
                  std::size_t tiles, ProgressStage& stage)
      : detail::Placement(placement_input(prepared, preds, succs, tiles), &stage),
        prepared_(prepared) {}

  [[nodiscard]] const Prepared& prepared() const noexcept { return prepared_; }

 private:
  const Prepared& prepared_;
};

// Compiler - Passes
// Each pass takes the best timetable so far and returns one no longer; each spends placements
// (one transfer placed once) from a shared budget and stops early once the lower bound is met.

struct Budget {
  std::uint64_t left = 0;
  Cycle bound = 0;  // no timetable ends earlier: a pass that reaches it stops

  // Takes `placements` when that many are left.
  bool take(std::uint64_t placements) {
    if (placements > left) return false;
    left -= placements;
    return true;
  }
};

// The list order: each transfer in list order (predecessors first) at its earliest fit. This is
// Greedy, and the floor that every other pass improves on. n placements, O(n log n).
Timetable list_order_pass(PlacementSearch& search) {
  std::vector<Cycle> keys(search.size());
  for (std::size_t t = 0; t < keys.size(); ++t) keys[t] = static_cast<Cycle>(t);
  return search.forward(keys);
}

// The loaded-first order: a transfer on a heavily loaded tile goes early, and among transfers of
// equal load the one that is earlier on each of its tiles (by list position) goes first, so every
// tile gets work from the start instead of one tile after another. Improves all-to-all and
// gather-like sets, where the list order leaves the busiest tile idle early. n placements.
Timetable loaded_first_pass(PlacementSearch& search, std::size_t tiles, const Timetable& best) {
  const Prepared& prepared = search.prepared();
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
  Timetable next = search.forward(keys);
  // On a tie the loaded-first order goes on: the later passes start from it.
  return next.horizon <= best.horizon ? next : best;
}

// The time-driven order: the list is scheduled as time runs, each step placing the transfer that
// can start earliest, the one with the busiest tile first between equal starts (see
// Placement::time_driven). Where the orders above place one tile's transfers long before
// another's, this keeps every tile busy from the start, which shortens multicast, all-to-all and
// relayed sets once improved. Its earliest-fit searches come out of the budget; nullopt when
// the budget does not cover them (about two per transfer on most sets, more where many
// transfers share a tile). O(searches log n).
std::optional<Timetable> time_driven_pass(PlacementSearch& search, std::size_t tiles,
                                          Budget& budget) {
  const Prepared& prepared = search.prepared();
  std::vector<Cycle> load(tiles, 0);
  for (const RowSpan& span : prepared.spans) load[span.tile] += span.end - span.busy_start;
  std::uint64_t searches = 0;
  std::optional<Timetable> next = search.time_driven(load, {}, budget.left, searches);
  budget.left -= std::min(budget.left, searches);
  return next;
}

// Improvement rounds in a row that may find nothing shorter before the pass gives up.
constexpr std::uint32_t MAX_STALLED_ROUNDS = 4;

// Rounds of backward-then-forward re-placement: every transfer backwards from the end, latest
// ending first, then forwards again, earliest starting first. Each pass keeps the order the
// previous one found, so gaps the first placement left are closed from both ends. 2n placements
// a round, O(n log n) each; rounds run while the budget lasts and stop after MAX_STALLED_ROUNDS
// that find nothing shorter, or when the order no longer changes.
Timetable improvement_rounds_pass(PlacementSearch& search, Timetable best, Budget& budget) {
  const Prepared& prepared = search.prepared();
  const std::size_t n = prepared.size();
  Timetable current = best;
  std::vector<Cycle> keys(n);
  for (std::uint32_t stalled = 0;
       stalled < MAX_STALLED_ROUNDS && best.horizon > budget.bound && budget.take(2 * n);) {
    for (std::size_t t = 0; t < n; ++t) keys[t] = -(current.offsets[t] + prepared.end[t]);
    const Timetable back = search.backward(keys);
    // A backward offset b puts the transfer's rows at horizon - b - span forwards.
    for (std::size_t t = 0; t < n; ++t) keys[t] = -(back.offsets[t] + prepared.end[t]);
    Timetable next = search.forward(keys);
    if (next.horizon < best.horizon) {
      best = next;
      stalled = 0;
    } else {
      ++stalled;
    }
    if (next.offsets == current.offsets) break;
    current = std::move(next);
  }
  return best;
}

// Horizon moves: one transfer that ends on the horizon at a time goes first and every other keeps
// the order of its start. The earliest-fit order can put the wrong one of two transfers first
// (two tiles that send to each other), and the other order is found only so. A move is kept when
// it shortens the exchange or ends fewer transfers on its horizon. n placements a move.
Timetable horizon_moves_pass(PlacementSearch& search, Timetable best, Budget& budget) {
  const Prepared& prepared = search.prepared();
  const std::size_t n = prepared.size();
  const auto on_horizon = [&prepared, n](const Timetable& table) {
    std::size_t count = 0;
    for (std::size_t t = 0; t < n; ++t) {
      if (table.offsets[t] + prepared.end[t] == table.horizon) ++count;
    }
    return count;
  };
  std::size_t best_on_horizon = on_horizon(best);
  std::vector<std::uint8_t> tried(n, 0);
  std::vector<Cycle> keys;
  while (best.horizon > budget.bound && budget.take(n)) {
    std::size_t promoted = 0;
    while (promoted < n && (tried[promoted] != 0 ||
                            best.offsets[promoted] + prepared.end[promoted] != best.horizon)) {
      ++promoted;
    }
    if (promoted == n) break;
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

// Permutations: the offsets the bound found along the chains of shared tiles, which reach it.
// Taken when they are shorter and no two rows of a tile overlap (checked, not assumed).
// O(n log n).
Timetable permutation_pass(const Prepared& prepared, const detail::LowerBound& bound,
                           Timetable best) {
  const std::vector<Cycle>& offsets = bound.permutation_offsets;
  if (offsets.size() != prepared.size()) return best;
  Timetable next{.offsets = offsets, .horizon = 0};
  std::vector<std::tuple<std::uint16_t, Cycle, Cycle>> busy;
  busy.reserve(prepared.spans.size());
  for (std::size_t t = 0; t < prepared.size(); ++t) {
    if (offsets[t] < 0) return best;
    next.horizon = std::max(next.horizon, offsets[t] + Cycle{prepared.end[t]});
    for (std::uint32_t row = prepared.first_row[t]; row < prepared.first_row[t + 1]; ++row) {
      const RowSpan& span = prepared.spans[row];
      busy.emplace_back(span.tile, offsets[t] + span.busy_start, offsets[t] + span.end);
    }
  }
  std::sort(busy.begin(), busy.end());
  for (std::size_t i = 1; i < busy.size(); ++i) {
    if (std::get<0>(busy[i]) == std::get<0>(busy[i - 1]) &&
        std::get<1>(busy[i]) < std::get<2>(busy[i - 1])) {
      return best;
    }
  }
  return next.horizon < best.horizon ? next : best;
}

// Placements per transfer a budget must give for the second search to run: a round for each
// search and the time-driven order's searches.
constexpr std::uint64_t SECOND_SEARCH_PER_TRANSFER = 6;

// The scheduler: the list order, then (Optimized) the permutation offsets and up to two searches:
// the loaded-first order, its improvement rounds and horizon moves; then, when the budget gives
// SECOND_SEARCH_PER_TRANSFER placements per transfer, the time-driven order with its own rounds
// and moves. With the second, each has half of the budget (what the first leaves goes to the
// second); without it, the first has all of it. The shorter wins (the first on a tie); every
// step stops at the lower bound. Each placement counts on `stage`; once a poll finds the cancel
// flag raised the passes stop and the timetable is not to be used (stage.stopped()).
Timetable choose_schedule(const Prepared& prepared, const Adjacency& preds, const Adjacency& succs,
                          std::size_t tiles, const CompileOptions& options,
                          const detail::LowerBound& lower, ProgressStage& stage) {
  PlacementSearch search(prepared, preds, succs, tiles, stage);
  Timetable best = list_order_pass(search);
  const std::size_t n = prepared.size();
  if (options.scheduler == Scheduler::Greedy || n == 0 || search.cancelled()) return best;
  const Cycle bound = lower.value;
  best = permutation_pass(prepared, lower, std::move(best));
  if (best.horizon <= bound) return best;
  const std::uint64_t total = improvement_budget_for(options, n);
  const bool second_search = total >= SECOND_SEARCH_PER_TRANSFER * n;
  Budget budget{.left = second_search ? total / 2 : total, .bound = bound};
  best = loaded_first_pass(search, tiles, best);
  if (search.cancelled()) return best;
  best = improvement_rounds_pass(search, std::move(best), budget);
  if (search.cancelled()) return best;
  best = horizon_moves_pass(search, std::move(best), budget);
  if (!second_search || best.horizon <= bound || search.cancelled()) return best;
  budget.left += total - total / 2;
  std::optional<Timetable> second = time_driven_pass(search, tiles, budget);
  if (!second || search.cancelled()) return best;
  second = improvement_rounds_pass(search, *std::move(second), budget);
  if (search.cancelled()) return best;
  second = horizon_moves_pass(search, *std::move(second), budget);
  return second->horizon < best.horizon ? *std::move(second) : best;
}

// The placements the passes of choose_schedule may make for `n` transfers: the list order, the
// loaded-first order and the improvement budget (Optimized); the stage's share of work.
std::uint64_t expected_placements(const CompileOptions& options, std::size_t n) {
  if (options.scheduler == Scheduler::Greedy) return n;
  return 2 * std::uint64_t{n} + improvement_budget_for(options, n);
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

// Where each row's address word ends up in `words` (the program of the rows `rows`, in the
// order they were appended): a sender row's first send word, a receiver row's first PIC delay
// word. Rows keep their send and PIC words whole and in order through appending (only leading
// delays are cut) and merging (only plain delays change), so the k-th such word of the program
// is the k-th of its rows.
void locate_address_words(const Prepared& prepared, std::span<const PlacedRow> rows,
                          std::span<const Word> words, std::uint32_t program,
                          std::vector<AddressSite>& sites) {
  std::vector<std::uint32_t> sends;
  std::vector<std::uint32_t> pics;
  for (std::size_t index = 0; index < words.size(); ++index) {
    if (is_send(words[index])) sends.push_back(static_cast<std::uint32_t>(index));
    if (is_pic_delay(words[index])) pics.push_back(static_cast<std::uint32_t>(index));
  }
  std::size_t send_seen = 0;
  std::size_t pic_seen = 0;
  for (const PlacedRow& item : rows) {
    const PlanRow& row = prepared.rows[item.row];
    const bool sender_row = item.row == prepared.first_row[item.transfer];
    const std::vector<std::uint32_t>& found = sender_row ? sends : pics;
    const std::size_t at = sender_row ? send_seen : pic_seen;
    // A site past the words found stays at word 0, which is never an address word: rebinding
    // refuses such a table rather than patch the wrong word.
    sites[item.row] = AddressSite{.program = program, .word = at < found.size() ? found[at] : 0};
    for (std::size_t index = 1; index < row.size() && row[index] != RETURN_INSTRUCTION; ++index) {
      if (is_send(row[index])) ++send_seen;
      if (is_pic_delay(row[index])) ++pic_seen;
    }
  }
}

std::expected<ProgramSet, CompileError> build_programs(const Topology& topology,
                                                       const Prepared& prepared,
                                                       std::span<const Cycle> offsets,
                                                       std::uint32_t horizon,
                                                       std::vector<AddressSite>& sites) {
  sites.assign(prepared.rows.size(), AddressSite{});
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
    locate_address_words(prepared, std::span<const PlacedRow>(placed).subspan(first, last - first),
                         *words, static_cast<std::uint32_t>(set.programs.size()), sites);
    set.programs.push_back(TileProgram{.physical = topology.logical_to_physical()[tile],
                                       .logical = tile,
                                       .words = *std::move(words)});
    first = last;
  }
  return set;
}

ExchangeFigures figures_of(const Prepared& prepared, const detail::LowerBound& bound,
                           const ProgramSet& set, std::size_t tiles) {
  ExchangeFigures figures;
  const std::uint32_t horizon = set.horizon.value_or(0);
  figures.lower_bound = static_cast<std::uint32_t>(bound.value);
  figures.ratio =
      bound.value == 0 ? 0.0 : static_cast<double>(horizon) / static_cast<double>(bound.value);
  figures.optimal = horizon == figures.lower_bound;
  if (!prepared.spans.empty()) {
    std::vector<Cycle> load(tiles, 0);
    for (const RowSpan& span : prepared.spans) load[span.tile] += span.end - span.busy_start;
    figures.bottleneck_tile = bound.bottleneck;
    figures.bottleneck_busy =
        horizon == 0 ? 0.0
                     : static_cast<double>(load[bound.bottleneck]) / static_cast<double>(horizon);
  }
  if (bound.chain == bound.value) figures.binding_chain = bound.binding_chain;
  for (const TileProgram& program : set.programs) {
    figures.total_words += program.words.size();
    if (program.words.size() > figures.largest_program_words) {
      figures.largest_program_words = program.words.size();
      figures.largest_program_tile = program.logical.value_or(0);
    }
  }
  return figures;
}

// The first buffer of `transfer` that ends past tile memory.
std::optional<CompileError> buffer_past_memory(const Transfer& transfer, std::size_t index) {
  const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
  const auto past = [bytes](std::uint32_t address) { return address + bytes > TILE_MEMORY_BYTES; };
  const auto error = [index](std::uint32_t where, std::uint32_t address) {
    return CompileError{.transfer = index,
                        .kind = CompileErrorKind::BufferPastMemory,
                        .error = ExchangeError::address(address),
                        .after = where};
  };
  if (past(transfer.source_address)) return error(SOURCE_BUFFER, transfer.source_address);
  for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
    if (past(transfer.receivers[r].address)) {
      return error(static_cast<std::uint32_t>(r), transfer.receivers[r].address);
    }
  }
  return std::nullopt;
}

}  // namespace

// Compiler - Compiling

std::uint64_t improvement_budget_for(const CompileOptions& options,
                                     std::size_t transfers) noexcept {
  if (options.improvement_budget != AUTOMATIC_IMPROVEMENT_BUDGET) {
    return options.improvement_budget;
  }
  return std::max<std::uint64_t>(AUTOMATIC_BUDGET_FLOOR,
                                 std::uint64_t{AUTOMATIC_BUDGET_PER_TRANSFER} * transfers);
}

namespace {

// The first error of the list, in list order, as compile_exchange reports it: each transfer's
// plan and patch, its buffers and its `after` entries, then a circle of `after` entries.
CompileError first_error_in_list_order(const Topology& topology,
                                       std::span<const Transfer> transfers) {
  const std::size_t n = transfers.size();
  std::vector<std::uint16_t> scratch;
  for (std::size_t t = 0; t < n; ++t) {
    Prepared one;
    if (auto done = prepare_transfer(topology, transfers[t], scratch, one); !done) {
      return CompileError{.transfer = t, .error = done.error()};
    }
    if (auto past = buffer_past_memory(transfers[t], t)) return *past;
    for (const std::uint32_t entry : transfers[t].after) {
      if (entry >= n) {
        return CompileError{.transfer = t, .kind = CompileErrorKind::AfterIndex, .after = entry};
      }
    }
  }
  const Adjacency preds = detail::predecessors(transfers);
  const Adjacency succs = detail::reversed(preds, n);
  std::vector<Cycle> keys(n);
  for (std::size_t t = 0; t < n; ++t) keys[t] = static_cast<Cycle>(t);
  const std::vector<std::uint32_t> order = detail::ordered(preds, succs, keys);
  return detail::circle_error(preds, order, n);
}

// The predecessors of each transfer in canonical positions, each list in ascending order.
Adjacency canonical_predecessors(std::span<const Transfer> transfers,
                                 const detail::CanonicalOrder& canon) {
  Adjacency out;
  out.begin.reserve(transfers.size() + 1);
  out.begin.push_back(0);
  for (const std::uint32_t caller : canon.order) {
    const auto first = static_cast<std::ptrdiff_t>(out.items.size());
    for (const std::uint32_t entry : transfers[caller].after) {
      out.items.push_back(canon.position[entry]);
    }
    std::sort(out.items.begin() + first, out.items.end());
    out.begin.push_back(static_cast<std::uint32_t>(out.items.size()));
  }
  return out;
}

}  // namespace

std::expected<CompiledExchange, CompileError> compile_exchange(const Topology& topology,
                                                               std::span<const Transfer> transfers,
                                                               const CompileOptions& options) {
  const std::size_t n = transfers.size();
  const CompileError cancelled{.kind = CompileErrorKind::Cancelled,
                               .error = ExchangeError::cancelled()};
  for (const Transfer& transfer : transfers) {
    for (const std::uint32_t entry : transfer.after) {
      if (entry >= n) return std::unexpected(first_error_in_list_order(topology, transfers));
    }
  }
  ProgressStage preparing(options.progress, "preparing", n);
  // Everything below works in the canonical order (transfer k is the caller's canon.order[k]);
  // errors, placements and figures name the caller's indices.
  // Greedy keeps the list order: it is the caller's own order placed as it stands.
  const detail::CanonicalOrder canon = options.scheduler == Scheduler::Greedy
                                           ? detail::identity_order(n)
                                           : detail::canonical_order(transfers);
  const std::span<const std::uint32_t> caller = canon.order;
  Prepared prepared;
  prepared.send_start.reserve(n);
  prepared.end.reserve(n);
  prepared.first_row.reserve(n + 1);
  std::vector<std::uint16_t> scratch;
  for (std::size_t t = 0; t < n; ++t) {
    const Transfer& transfer = transfers[caller[t]];
    if (!prepare_transfer(topology, transfer, scratch, prepared) ||
        buffer_past_memory(transfer, t)) {
      return std::unexpected(first_error_in_list_order(topology, transfers));
    }
    if (!preparing.advance()) return std::unexpected(cancelled);
  }
  if (!preparing.finish()) return std::unexpected(cancelled);

  const Adjacency preds = canonical_predecessors(transfers, canon);
  const Adjacency succs = detail::reversed(preds, n);
  {
    std::vector<Cycle> keys(n);
    for (std::size_t t = 0; t < n; ++t) keys[t] = static_cast<Cycle>(t);
    const std::vector<std::uint32_t> order = detail::ordered(preds, succs, keys);
    if (order.size() != n) return std::unexpected(first_error_in_list_order(topology, transfers));
  }

  const std::size_t tiles = topology.tile_count();
  ProgressStage bounding(options.progress, "bounding", 1);
  const detail::LowerBound bound =
      detail::lower_bound(detail::BoundInput{.spans = prepared.spans,
                                             .first_row = prepared.first_row,
                                             .send_start = prepared.send_start,
                                             .end = prepared.end,
                                             .preds = &preds,
                                             .succs = &succs,
                                             .tiles = tiles});
  if (!bounding.finish()) return std::unexpected(cancelled);
  ProgressStage placing(options.progress, "placing", expected_placements(options, n));
  Timetable schedule = choose_schedule(prepared, preds, succs, tiles, options, bound, placing);
  if (placing.stopped() || !placing.finish()) return std::unexpected(cancelled);
  if (options.scheduler == Scheduler::Optimized &&
      improvement_budget_for(options, n) >= AUTOMATIC_BUDGET_FLOOR) {
    // The search spends a bounded number of placements (see CompileOptions) and is not polled
    // inside; it reports as one stage.
    ProgressStage searching(options.progress, "searching", 1);
    detail::search_schedule(placement_input(prepared, preds, succs, tiles), bound.value,
                            schedule.offsets, schedule.horizon);
    if (!searching.finish()) return std::unexpected(cancelled);
  }
  {
    // The first overflowing transfer in list order.
    std::size_t first = n;
    for (std::size_t t = 0; t < n; ++t) {
      if (schedule.offsets[t] + prepared.end[t] > std::numeric_limits<std::uint32_t>::max()) {
        first = std::min<std::size_t>(first, caller[t]);
      }
    }
    if (first != n) {
      return std::unexpected(CompileError{
          .transfer = first,
          .error = ExchangeError::schedule(schedule_message::EXCHANGE_ROW_OFFSET_OVERFLOW)});
    }
  }
  const auto horizon = static_cast<std::uint32_t>(schedule.horizon);

  CompiledExchange out;
  ProgressStage building(options.progress, "building", 1);
  {
    auto built =
        build_programs(topology, prepared, schedule.offsets, horizon, out.relocations.sites);
    if (!built) {
      CompileError error = built.error();
      error.transfer = caller[error.transfer];
      return std::unexpected(error);
    }
    out.programs = *std::move(built);
  }
  if (options.max_program_words != 0) {
    for (const TileProgram& program : out.programs.programs) {
      if (program.words.size() <= options.max_program_words) continue;
      // Name the last transfer in list order with a row on that tile.
      std::size_t last = 0;
      for (std::size_t t = 0; t < n; ++t) {
        for (std::uint32_t row = prepared.first_row[t]; row < prepared.first_row[t + 1]; ++row) {
          if (prepared.spans[row].tile == program.logical)
            last = std::max<std::size_t>(last, caller[t]);
        }
      }
      // Sizes past 32 bits cannot happen (the builder caps rows); clamp them all the same.
      const auto clamp = [](std::size_t v) {
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
      };
      return std::unexpected(
          CompileError{.transfer = last,
                       .kind = CompileErrorKind::ProgramTooLong,
                       .error = ExchangeError{.kind = ErrorKind::Count,
                                              .value = clamp(program.words.size()),
                                              .maximum = clamp(options.max_program_words),
                                              .message = {}},
                       .after = program.logical.value_or(0)});
    }
  }
  out.placements.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto offset = static_cast<std::uint32_t>(schedule.offsets[t]);
    TransferPlacement placement{
        .offset = offset,
        .send_start = offset + prepared.send_start[t],
        .send_end = offset + prepared.send_start[t] + transfers[caller[t]].words,
        .receiver_ends = {}};
    for (std::uint32_t row = prepared.first_row[t] + 1; row < prepared.first_row[t + 1]; ++row) {
      placement.receiver_ends.push_back(offset + prepared.spans[row].end);
    }
    out.placements[caller[t]] = std::move(placement);
  }
  out.figures = figures_of(prepared, bound, out.programs, tiles);
  for (std::uint32_t& t : out.figures.binding_chain) t = caller[t];
  Relocations& relocations = out.relocations;
  relocations.scheduler = options.scheduler;
  relocations.order = canon.order;
  relocations.words.reserve(n);
  relocations.first_site = prepared.first_row;
  relocations.tiles.reserve(prepared.spans.size());
  for (const RowSpan& span : prepared.spans) relocations.tiles.push_back(span.tile);
  relocations.first_after = preds.begin;
  relocations.after = preds.items;
  for (std::size_t t = 0; t < n; ++t) relocations.words.push_back(transfers[caller[t]].words);
  if (!building.finish()) return std::unexpected(cancelled);
  return out;
}

std::expected<std::vector<std::uint32_t>, CompileError> canonical_transfer_order(
    std::span<const Transfer> transfers) {
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    for (const std::uint32_t entry : transfers[t].after) {
      if (entry >= transfers.size()) {
        return std::unexpected(
            CompileError{.transfer = t, .kind = CompileErrorKind::AfterIndex, .after = entry});
      }
    }
  }
  return detail::canonical_order(transfers).order;
}

// Compiler - Names

std::string_view scheduler_name(Scheduler scheduler) noexcept {
  return name_in(enum_names(scheduler), scheduler, "unknown");
}

std::optional<Scheduler> parse_scheduler(std::string_view name) noexcept {
  return parse_enum<Scheduler>(name);
}

// Compiler - Debug forms and sentences

std::string_view kind_name(CompileErrorKind kind) noexcept {
  return name_in(enum_names(kind), kind, "Unknown");
}

namespace {

// The key of the buffer a BufferPastMemory error names, in the transfer list's notation.
std::string buffer_key(const CompileError& e) {
  const std::string transfer = "transfers[" + std::to_string(e.transfer) + "].";
  return e.after == SOURCE_BUFFER ? transfer + "source_address"
                                  : transfer + "receivers[" + std::to_string(e.after) + "].address";
}

}  // namespace

std::string to_string(const CompileError& e) {
  std::string detail;
  switch (e.kind) {
    case CompileErrorKind::Library:
      detail = "error: " + to_string(e.error);
      break;
    case CompileErrorKind::AfterIndex:
    case CompileErrorKind::AfterCycle:
      detail = "after: " + std::to_string(e.after);
      break;
    case CompileErrorKind::BufferPastMemory:
      detail = "at: " + buffer_key(e) + ", address: " + std::to_string(e.error.value);
      break;
    case CompileErrorKind::ProgramTooLong:
      detail = "tile: " + std::to_string(e.after) + ", words: " + std::to_string(e.error.value) +
               ", limit: " + std::to_string(e.error.maximum);
      break;
    case CompileErrorKind::Cancelled:
      return "CompileError { kind: Cancelled }";
  }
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
    case CompileErrorKind::BufferPastMemory:
      return transfer + ": " + buffer_key(e) + " " + hex_text(e.error.value) +
             ": the buffer runs past the end of tile memory (" + hex_text(TILE_MEMORY_BYTES) +
             "); move it down or send fewer words";
    case CompileErrorKind::ProgramTooLong:
      return transfer + " ends on tile " + std::to_string(e.after) + ", whose program has " +
             std::to_string(e.error.value) + " words, more than the limit of " +
             std::to_string(e.error.maximum);
    case CompileErrorKind::Cancelled:
      return "the compile was cancelled; nothing was made";
  }
  return transfer + " cannot be compiled";
}

// Compiler - Places of errors in the transfer list

namespace {

// The place and the sentence of an error, found together.
struct Placed {
  std::string path;
  std::string sentence;
};

Placed place_error(const Topology& topology, const CompileError& e,
                   std::span<const Transfer> transfers) {
  // A cancelled compile has no place in the list: the caller stopped it.
  if (e.kind == CompileErrorKind::Cancelled) return {"", describe(e)};
  const std::string transfer = place_index("transfers", e.transfer);
  const auto whole = [&](const std::string& words) {
    return Placed{transfer, at_place(transfer, "", words)};
  };
  if (e.transfer >= transfers.size()) return whole(describe(e));
  const Transfer& t = transfers[e.transfer];
  const auto receiver = [&](std::size_t r, std::string_view key) {
    return place_key(place_index(place_key(transfer, "receivers"), r), key);
  };
  const std::uint32_t value = e.error.value;
  switch (e.kind) {
    case CompileErrorKind::Library:
      break;
    case CompileErrorKind::AfterIndex:
    case CompileErrorKind::AfterCycle: {
      const auto entry = std::find(t.after.begin(), t.after.end(), e.after);
      if (entry == t.after.end()) return whole(describe(e));
      const std::string path = place_index(place_key(transfer, "after"),
                                           static_cast<std::size_t>(entry - t.after.begin()));
      const std::string rule = e.kind == CompileErrorKind::AfterIndex
                                   ? "there is no transfer " + std::to_string(e.after)
                                   : "transfer " + std::to_string(e.after) + " waits on transfer " +
                                         std::to_string(e.transfer) +
                                         " in turn: the after entries form a cycle";
      return {path, at_place(path, std::to_string(e.after), rule)};
    }
    case CompileErrorKind::BufferPastMemory: {
      const std::string path = e.after == SOURCE_BUFFER ? place_key(transfer, "source_address")
                                                        : receiver(e.after, "address");
      return {path,
              at_place(path, hex_text(value),
                       "the buffer runs past the end of tile memory (" +
                           hex_text(TILE_MEMORY_BYTES) + "); move it down or send fewer words")};
    }
    case CompileErrorKind::Cancelled:
      break;
    case CompileErrorKind::ProgramTooLong:
      return whole("its rows end tile " + std::to_string(e.after) + "'s program, which has " +
                   std::to_string(value) + " words, more than the limit of " +
                   std::to_string(e.error.maximum));
  }
  switch (e.error.kind) {
    case ErrorKind::ReceiverSet:
    case ErrorKind::DuplicateTile: {
      std::vector<std::uint16_t> tiles;
      tiles.reserve(t.receivers.size());
      for (const TransferReceiver& r : t.receivers) tiles.push_back(r.tile);
      const ReceiverFault fault = receiver_set_fault(t.sender, tiles, topology.tile_count());
      if (!fault.index) {
        const std::string path = place_key(transfer, "receivers");
        return {path, at_place(path, "", fault.rule)};
      }
      const std::string path = receiver(*fault.index, "tile");
      return {path, at_place(path, std::to_string(tiles[*fault.index]), fault.rule)};
    }
    case ErrorKind::Tile: {
      if (value == t.sender) {
        const std::string path = place_key(transfer, "sender");
        return {path, explain_tile(path, value, topology.tile_count())};
      }
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        if (t.receivers[r].tile == value) {
          const std::string path = receiver(r, "tile");
          return {path, explain_tile(path, value, topology.tile_count())};
        }
      }
      break;
    }
    case ErrorKind::Count: {
      const std::string path = place_key(transfer, "words");
      return {path, explain_count(path, value)};
    }
    case ErrorKind::Address: {
      if (value == t.source_address) {
        const std::string path = place_key(transfer, "source_address");
        return {path, explain_address(path, value)};
      }
      for (std::size_t r = 0; r < t.receivers.size(); ++r) {
        if (t.receivers[r].address == value) {
          const std::string path = receiver(r, "address");
          return {path, explain_address(path, value)};
        }
      }
      break;
    }
    default:
      break;
  }
  return whole(describe(e.error));
}

}  // namespace

std::string error_path(const Topology& topology, const CompileError& e,
                       std::span<const Transfer> transfers) {
  return place_error(topology, e, transfers).path;
}

std::string explain(const Topology& topology, const CompileError& e,
                    std::span<const Transfer> transfers) {
  return place_error(topology, e, transfers).sentence;
}

}  // namespace loomwire
