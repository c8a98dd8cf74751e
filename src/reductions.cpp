// Staged plans and reductions. The proof replays the stages over word ranges whose values are
// hash-consed fold trees: a value is a node and a byte offset, the offset moving every leaf of the
// tree, so a range of consecutive words that fold consecutive contributions is one value, and a
// sub-range is the same node at another offset. Combining two ranges is one node per piece, and
// comparing two trees is comparing two numbers.
#include "loomwire/reductions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace loomwire {
namespace {

// Digits are taken from the low end and put in front, so 0x1F first gives "f", then "1f". The test
// on empty text makes the loop run once for zero, which prints as "0x0" instead of a bare prefix.
std::string hex(std::uint64_t value) {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  for (std::uint64_t v = value; v != 0 || text.empty(); v >>= 4U) {
    text.insert(text.begin(), DIGITS[v & 0xFU]);
  }
  return "0x" + text;
}

// Staged plans - Symbolic values

constexpr std::uint32_t UNWRITTEN = 0xFFFFFFFF;

// Canonical trees: a Leaf of a tile stands for the word at the value's offset on that tile; a
// Pair (L, R, d) at offset o is L at o (+) R at o + d. Every tree has exactly one (node, offset).
class Values {
 public:
  // The address is not part of the node: one tile has one leaf node, and the byte address lives in
  // the offset kept beside the id. Unused fields are zero so that equal leaves compare equal.
  std::uint32_t leaf(std::uint16_t tile) { return intern({true, tile, 0, 0}); }
  // `delta` is the right operand's offset minus the left's. A left word at 0x100 and a right one
  // at 0x180 give delta 0x80 at offset 0x100; the next words, 0x104 and 0x184, give the same node
  // at offset 0x104. That is why a whole range needs one node.
  std::uint32_t pair(std::uint32_t left, std::uint32_t right, std::int64_t delta) {
    return intern({false, left, right, delta});
  }
  // The defaulted comparison covers all four fields, and the index relies on it. A field that can
  // differ between equal trees must not be added here, or one tree would get two ids.
  struct Node {
    bool leaf;
    std::uint32_t a, b;  // Leaf: the tile; Pair: left and right
    std::int64_t delta;
    friend bool operator==(const Node&, const Node&) = default;
  };
  [[nodiscard]] const Node& node(std::uint32_t id) const { return nodes_[id]; }

  // The leaves of (id, offset), left to right, as (tile, byte address); nothing past `limit`.
  [[nodiscard]] std::optional<std::vector<std::pair<std::uint16_t, std::int64_t>>> leaves(
      std::uint32_t id, std::int64_t offset, std::size_t limit) const {
    std::vector<std::pair<std::uint16_t, std::int64_t>> out;
    std::vector<std::pair<std::uint32_t, std::int64_t>> stack{{id, offset}};
    while (!stack.empty()) {
      const auto [n, o] = stack.back();
      stack.pop_back();
      const Node& node = nodes_[n];
      if (node.leaf) {
        // Nodes are shared, so a tree can have far more leaves than there are nodes: a chain of 40
        // pairs, each folding its predecessor with itself, has 2^40. The limit stops the walk as
        // soon as one leaf too many turns up, and the caller then gets no list at all, not a cut
        // one.
        if (out.size() >= limit) return std::nullopt;
        out.emplace_back(static_cast<std::uint16_t>(node.a), o);
      } else {
        // The right child is pushed first, so the left one is popped first and the leaves come out
        // left to right.
        stack.emplace_back(node.b, o + node.delta);
        stack.emplace_back(node.a, o);
      }
    }
    return out;
  }

 private:
  struct Hash {
    // Collisions cost only time, since the map still compares nodes. The constant mixed in for
    // leaves separates a leaf of tile a from a pair (a, 0, 0), whose numbers are otherwise the
    // same.
    std::size_t operator()(const Node& n) const noexcept {
      std::uint64_t h = (std::uint64_t{n.a} << 32U) ^ n.b ^ (n.leaf ? 0x9E3779B97F4A7C15ULL : 0);
      h ^= static_cast<std::uint64_t>(n.delta) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31U;
      return static_cast<std::size_t>(h * 0x94D049BB133111EBULL);
    }
  };
  // The candidate id is the current node count. If the node is new it is appended at just that
  // index; if it is known, the old id comes back and nothing grows. Ids are therefore dense
  // indices into `nodes_`, and equal trees have equal ids, on which every comparison of values in
  // the proof rests.
  std::uint32_t intern(const Node& node) {
    const auto [at, added] = index_.try_emplace(node, static_cast<std::uint32_t>(nodes_.size()));
    if (added) nodes_.push_back(node);
    return at->second;
  }
  std::vector<Node> nodes_;
  std::unordered_map<Node, std::uint32_t, Hash> index_;
};

// A run of bytes [begin, end) of one tile whose word at byte p holds (node, offset + p - begin).
struct Piece {
  // `offset` belongs to the word at `begin`. Whoever cuts a piece from the front must raise the
  // offset by the bytes cut, unless the node is UNWRITTEN, whose offset stays 0.
  std::uint32_t begin, end;
  std::uint32_t node;
  std::int64_t offset;
};

// Every tile's memory as runs of values; bytes in no run hold the tile's own contribution (every
// byte held) or nothing written (only the inputs held).
class Memory {
 public:
  // The value table is kept by reference and must outlive the memory. Even a const read may add to
  // it, because filling a gap can intern the tile's leaf.
  Memory(std::size_t tiles, bool all_held, Values& values)
      : runs_(tiles), all_held_(all_held), values_(values) {}

  // The pieces of [begin, end) on `tile`, gaps filled.
  void read(std::uint16_t tile, std::uint32_t begin, std::uint32_t end,
            std::vector<Piece>& out) const {
    // Pieces are appended to `out` in address order and together cover [begin, end) without holes.
    // Callers that want just this range must clear `out` first.
    const auto& runs = runs_[tile];
    std::uint32_t at = begin;
    auto it = runs.upper_bound(begin);
    // `upper_bound` finds the first run that starts after `begin`, so the run before it is the one
    // that may contain `begin`. If that run ends too early, the loop skips it.
    if (it != runs.begin()) --it;
    for (; it != runs.end() && at < end; ++it) {
      const std::uint32_t run_begin = it->first, run_end = it->second.end;
      if (run_end <= at) continue;
      if (run_begin >= end) break;
      if (run_begin > at) {
        out.push_back(gap(tile, at, run_begin));
        at = run_begin;
      }
      const std::uint32_t piece_end = std::min(run_end, end);
      // The offset moves on by the bytes skipped at the front of the run. A run from 0x100 with
      // offset 0x40, read from 0x180, gives a piece with offset 0xC0.
      out.push_back(Piece{
          at, piece_end, it->second.node,
          it->second.node == UNWRITTEN ? 0 : it->second.offset + (std::int64_t{at} - run_begin)});
      at = piece_end;
    }
    // What lies behind the last run, or the whole range when no run touches it, is a gap as well.
    if (at < end) out.push_back(gap(tile, at, end));
  }

  // Writes pieces that cover one contiguous range, in order.
  void write(std::uint16_t tile, std::span<const Piece> pieces) {
    if (pieces.empty()) return;
    auto& runs = runs_[tile];
    // Just the first begin and the last end decide what is erased, so the pieces must be
    // contiguous and ordered. A hole between them would lose the runs that were there.
    const std::uint32_t begin = pieces.front().begin, end = pieces.back().end;
    // Runs that reach over either border are cut there first. Without the cuts the erase would
    // drop bytes outside the range, or leave an old run overlapping the new ones.
    split(runs, begin);
    split(runs, end);
    runs.erase(runs.lower_bound(begin), runs.lower_bound(end));
    for (const Piece& piece : pieces) {
      runs.emplace(piece.begin, Run{piece.end, piece.node, piece.offset});
    }
    // Joining keeps the map small. Many short writes of consecutive words, such as the pieces of
    // one long vector, fall back into one run.
    merge_around(runs, begin, end);
  }

 private:
  struct Run {
    std::uint32_t end;
    std::uint32_t node;
    std::int64_t offset;
  };
  using Runs = std::map<std::uint32_t, Run>;

  // With every byte held, byte p of a tile that nobody wrote is that tile's own contribution at
  // address p, hence the offset `begin`. Otherwise the gap is marked UNWRITTEN, which a combine or
  // a result entry reports when it meets it.
  Piece gap(std::uint16_t tile, std::uint32_t begin, std::uint32_t end) const {
    if (!all_held_) return Piece{begin, end, UNWRITTEN, 0};
    return Piece{begin, end, values_.leaf(tile), begin};
  }

  // Makes `at` a run border where a run crosses it, and does nothing at an existing border or in a
  // gap. A run [0x100, 0x200) with offset 0x10 cut at 0x140 becomes [0x100, 0x140) with offset
  // 0x10 and [0x140, 0x200) with offset 0x50.
  static void split(Runs& runs, std::uint32_t at) {
    auto it = runs.upper_bound(at);
    if (it == runs.begin()) return;
    --it;
    if (it->first == at || it->second.end <= at) return;
    // The copy is taken before the front part is shortened, so the tail keeps the old end.
    Run tail = it->second;
    if (tail.node != UNWRITTEN) tail.offset += std::int64_t{at} - it->first;
    it->second.end = at;
    runs.emplace(at, tail);
  }

  // Joins runs that continue each other from just before `begin` to `end`.
  static void merge_around(Runs& runs, std::uint32_t begin, std::uint32_t end) {
    // Starts one run earlier, because the run that ends at `begin` may continue into the first new
    // piece. The loop goes on through `end` inclusive for the same reason at the other side.
    auto it = runs.lower_bound(begin);
    if (it != runs.begin()) --it;
    while (it != runs.end() && it->first <= end) {
      auto next = std::next(it);
      if (next == runs.end()) break;
      // Two runs join if they touch, have the same node, and the second offset is what the first
      // would have reached there. Unwritten runs have no meaningful offset, so touching is enough
      // for them.
      const bool continues =
          it->second.end == next->first && it->second.node == next->second.node &&
          (it->second.node == UNWRITTEN ||
           it->second.offset + (std::int64_t{next->first} - it->first) == next->second.offset);
      // After a join the iterator stays where it is, since the longer run may also continue into
      // the one after it.
      if (continues) {
        it->second.end = next->second.end;
        runs.erase(next);
      } else {
        it = next;
      }
    }
  }

  std::vector<Runs> runs_;
  bool all_held_;
  Values& values_;
};

std::string staged_prefix(std::uint32_t stage) { return "stage " + std::to_string(stage) + ": "; }

// Severity is fixed to Error, so any finding made here makes `StagedReport::holds()` false. The
// fold entry index is not set; callers that have one fill it in afterwards.
StagedFinding staged_error(StagedFindingKind kind, std::uint32_t stage,
                           std::optional<std::uint16_t> tile, std::optional<std::uint32_t> step,
                           std::string message) {
  StagedFinding finding;
  finding.kind = kind;
  finding.severity = Severity::Error;
  finding.stage = stage;
  finding.tile = tile;
  finding.step = step;
  finding.message = std::move(message);
  return finding;
}

// Limits the work of wording a message, not the proof. The verdict compares ids and offsets and
// has been reached before any leaves are listed; past this many leaves the message just becomes
// less exact.
constexpr std::size_t DIAGNOSIS_LEAVES = 1U << 16U;

// Why a range holds another value than its tree, in a few words.
std::string diagnose(const Values& values, std::uint32_t got, std::int64_t got_offset,
                     std::uint32_t want, std::int64_t want_offset) {
  // This test must come first: UNWRITTEN is a marker and not an index into the node table, so
  // asking for its leaves would read outside it.
  if (got == UNWRITTEN) return "holds bytes nothing wrote";
  const auto have = values.leaves(got, got_offset, DIAGNOSIS_LEAVES);
  const auto need = values.leaves(want, want_offset, DIAGNOSIS_LEAVES);
  if (!have || !need) return "holds another fold than its tree";
  auto sorted_have = *have, sorted_need = *need;
  std::sort(sorted_have.begin(), sorted_have.end());
  std::sort(sorted_need.begin(), sorted_need.end());
  const auto name = [](const std::pair<std::uint16_t, std::int64_t>& leaf) {
    return "the contribution of tile " + std::to_string(leaf.first) + " at " +
           hex(static_cast<std::uint64_t>(leaf.second));
  };
  // Duplicates are looked for before the membership tests, which cannot see them: with tile 1
  // folded twice where the tree names it once, both searches below would succeed. Sorting has put
  // equal leaves side by side.
  for (std::size_t i = 1; i < sorted_have.size(); ++i) {
    if (sorted_have[i] == sorted_have[i - 1]) return "folds " + name(sorted_have[i]) + " twice";
  }
  for (const auto& leaf : sorted_need) {
    if (!std::binary_search(sorted_have.begin(), sorted_have.end(), leaf)) {
      return "misses " + name(leaf);
    }
  }
  for (const auto& leaf : sorted_have) {
    if (!std::binary_search(sorted_need.begin(), sorted_need.end(), leaf)) {
      return "folds " + name(leaf) + ", which its tree does not name";
    }
  }
  // Reached when both sides name the same set of contributions, so the difference lies in the
  // order or the bracketing. That still counts as another value, since the trees stand for exact
  // sequences of combines.
  return "folds the right contributions in another order or tree than stated";
}

}  // namespace

// Staged plans - Compiling

StagedFigures staged_figures(std::span<const CompiledStage> stages, const StageCosts& costs) {
  // Exchange stages add their horizons, an absent horizon counting as 0. Combine stages add the
  // words of their busiest tile, as if the tiles worked side by side and the stage ended with the
  // slowest.
  StagedFigures figures;
  figures.stages = static_cast<std::uint32_t>(stages.size());
  std::unordered_map<std::uint16_t, std::uint64_t> words;
  for (const CompiledStage& stage : stages) {
    if (stage.kind == StageKind::Exchange) {
      ++figures.exchange_stages;
      figures.horizons += stage.exchange.programs.horizon.value_or(0);
      continue;
    }
    words.clear();
    std::uint64_t most = 0;
    for (const CombineStep& step : stage.combines) {
      // `words` starts a tile at 0 and the maximum is taken over running sums, which only grow.
      // Steps of 10 and 5 words on tile 3 and one of 12 on tile 4 give 15 for the stage.
      most = std::max(most, words[step.tile] += step.words);
    }
    figures.combine_words += most;
  }
  // A plan of S stages has S - 1 boundaries. The test keeps an empty plan from wrapping below zero
  // in unsigned arithmetic. With horizons 300, 20 combine words at 2 cycles, 3 stages and 50
  // cycles per boundary the cost is 300 + 40 + 100 = 440.
  figures.cost = figures.horizons +
                 std::uint64_t{costs.combine_cycles_per_word} * figures.combine_words +
                 std::uint64_t{costs.stage_cycles} * (figures.stages > 0 ? figures.stages - 1 : 0);
  return figures;
}

std::expected<CompiledStagedPlan, StagedCompileError> compile_staged(const Topology& topology,
                                                                     const StagedPlan& plan,
                                                                     const CompileOptions& options,
                                                                     const StageCosts& costs) {
  CompiledStagedPlan out;
  out.stages.reserve(plan.stages.size());
  // Compiles stage by stage and gives up at the first exchange that fails, naming its index.
  // Combine steps are copied without a look at their tiles or ranges; `check_staged` is where
  // those are examined.
  for (std::size_t s = 0; s < plan.stages.size(); ++s) {
    const Stage& stage = plan.stages[s];
    CompiledStage compiled;
    compiled.kind = stage.kind;
    if (stage.kind == StageKind::Exchange) {
      auto exchange = compile_exchange(topology, stage.transfers, options);
      if (!exchange) return std::unexpected(StagedCompileError{s, exchange.error()});
      compiled.exchange = *std::move(exchange);
    } else {
      compiled.combines = stage.combines;
    }
    out.stages.push_back(std::move(compiled));
  }
  // The figures need the horizons, so they can be computed only after every exchange has been
  // compiled.
  out.figures = staged_figures(out.stages, costs);
  return out;
}

std::string to_string(const StagedCompileError& e) {
  return "StagedCompileError { stage: " + std::to_string(e.stage) +
         ", error: " + to_string(e.error) + " }";
}

std::string describe(const StagedCompileError& e) {
  return "stage " + std::to_string(e.stage) + ": " + describe(e.error);
}

// Staged plans - Proving

bool StagedReport::holds() const noexcept { return errors() == 0; }
std::size_t StagedReport::errors() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(),
                    [](const auto& f) { return f.severity == Severity::Error; }));
}
// Counts whatever is not an Error, so a new severity would be counted here too.
std::size_t StagedReport::warnings() const noexcept { return findings.size() - errors(); }

// Lists a forest node's leaves left to right with all shifts on the way down added to their
// addresses. There is no list when the node or one below it does not exist, when there are more
// than `limit` leaves, or when the walk takes longer than an acyclic tree of that size could.
std::optional<std::vector<std::pair<std::uint16_t, std::uint32_t>>> fold_leaves(
    std::span<const FoldNode> folds, std::uint32_t node, std::size_t limit) {
  if (node >= folds.size()) return std::nullopt;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stack{{node, 0}};
  // A tree of L leaves has fewer than 2L pairs; shifted references chain at most once per node.
  std::size_t visits = 0;
  while (!stack.empty()) {
    const auto [n, shift] = stack.back();
    stack.pop_back();
    // The leaf limit alone would not stop a cycle that meets no leaf. A forest of one Shifted node
    // that names itself, with limit 1, has a budget of 2 + 1 + 1 = 4 visits, and the fifth ends
    // the walk.
    if (n >= folds.size() || ++visits > 2 * limit + folds.size() + 1) return std::nullopt;
    const FoldNode& f = folds[n];
    switch (f.kind) {
      case FoldKind::Leaf:
        if (out.size() >= limit) return std::nullopt;
        out.emplace_back(f.tile, static_cast<std::uint32_t>(f.address + shift));
        break;
      case FoldKind::Pair:
        // Right before left, so that the left subtree is popped and listed first.
        stack.emplace_back(f.right, shift);
        stack.emplace_back(f.left, shift);
        break;
      case FoldKind::Shifted:
        // In a Shifted node `address` is a distance in bytes, not a place. Nested shifts add up,
        // in 64 bits, and are applied at the leaf.
        stack.emplace_back(f.left, shift + f.address);
        break;
    }
  }
  return out;
}

// Works in phases: compare the plan's shape, check the exchanges, turn the expected folds into
// canonical values, replay all stages on symbolic memory, then compare the result entries.
// Findings are collected and not thrown; only exchanges that do not hold end the work early. A
// caller without the transfer lists passes a null plan.
StagedReport check_staged(const Topology& topology, const CompiledStagedPlan& compiled,
                          const FoldLayout& expected, const StagedPlan* plan) {
  StagedReport report;
  const std::size_t tile_count = topology.tile_count();
  bool with_transfers = plan != nullptr;
  if (plan != nullptr) {
    // The kinds are compared only while the sizes match, which keeps the index into the compiled
    // stages in range.
    bool same = plan->stages.size() == compiled.stages.size();
    for (std::size_t s = 0; same && s < plan->stages.size(); ++s) {
      same = plan->stages[s].kind == compiled.stages[s].kind;
    }
    if (!same) {
      report.findings.push_back(staged_error(
          StagedFindingKind::StageMismatch, 0, std::nullopt, std::nullopt,
          "the transfer list has " + std::to_string(plan->stages.size()) +
              " stages of other kinds than the " + std::to_string(compiled.stages.size()) +
              " compiled stages; checked without it"));
      // A mismatch is already an error in the report, but the programs can still be checked on
      // their own, so the work goes on without the transfers.
      with_transfers = false;
    }
  }
  // Every exchange stage as the exchange checker sees it.
  bool exchanges_hold = true;
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    const CompiledStage& stage = compiled.stages[s];
    if (stage.kind != StageKind::Exchange) continue;
    const CheckReport exchange = with_transfers ? check_exchange(topology, stage.exchange.programs,
                                                                 plan->stages[s].transfers)
                                                : check_exchange(topology, stage.exchange.programs);
    // Every exchange stage is checked and its findings are kept even after an earlier one has
    // failed, so that one run reports them all.
    exchanges_hold = exchanges_hold && exchange.holds();
    for (const Finding& finding : exchange.findings) {
      StagedFinding out;
      out.severity = finding.severity;
      out.kind = StagedFindingKind::Exchange;
      out.stage = static_cast<std::uint32_t>(s);
      out.tile = finding.logical;
      out.exchange = finding;
      out.message = staged_prefix(out.stage) + to_string(finding);
      report.findings.push_back(std::move(out));
    }
  }
  // The replay takes its data movement from the provenance of the programs. It is not started when
  // an exchange fails its own check, since whatever it then proved would rest on programs already
  // found wrong. Warnings do not stop it.
  if (!exchanges_hold) return report;

  // The expected trees, canonical; children before parents, whatever their indices, and a node
  // on a cycle or naming a node or tile that does not exist is refused.
  Values values;
  // UNWRITTEN doubles as "no valid tree" here. A refused fold keeps it, and so does any fold built
  // on a refused one.
  std::vector<std::pair<std::uint32_t, std::int64_t>> canon(expected.folds.size(), {UNWRITTEN, 0});
  const auto last_stage =
      static_cast<std::uint32_t>(compiled.stages.empty() ? 0 : compiled.stages.size() - 1);
  {
    // FRESH has not been looked at, OPEN waits for its children lower in the tree, DONE is
    // finished, either with a value in `canon` or refused.
    enum : std::uint8_t { FRESH, OPEN, DONE };
    std::vector<std::uint8_t> state(expected.folds.size(), FRESH);
    const std::size_t count = expected.folds.size();
    const auto refuse = [&](std::size_t i) {
      StagedFinding finding =
          staged_error(StagedFindingKind::FoldInvalid, last_stage, std::nullopt, std::nullopt,
                       "fold " + std::to_string(i) +
                           ": must name nodes of the forest, no cycle, and tiles of the topology");
      finding.entry = static_cast<std::uint32_t>(i);
      report.findings.push_back(std::move(finding));
    };
    // An explicit stack in place of recursion, so a forest that is one long chain does not use up
    // the call stack.
    std::vector<std::size_t> stack;
    for (std::size_t root = 0; root < count; ++root) {
      if (state[root] != FRESH) continue;
      stack.push_back(root);
      while (!stack.empty()) {
        const std::size_t i = stack.back();
        const FoldNode& f = expected.folds[i];
        // A node can be on the stack twice, for instance when both sides of a pair name it. The
        // upper entry does the work and the lower one is dropped here.
        if (state[i] == DONE) {
          stack.pop_back();
          continue;
        }
        const std::array<std::uint32_t, 2> children{f.kind == FoldKind::Leaf ? 0U : f.left,
                                                    f.kind == FoldKind::Pair ? f.right : 0U};
        std::size_t child_count = 1;
        if (f.kind == FoldKind::Leaf) child_count = 0;
        if (f.kind == FoldKind::Pair) child_count = 2;
        bool bad = f.kind == FoldKind::Leaf && f.tile >= tile_count;
        bool waiting = false;
        for (std::size_t c = 0; c < child_count && !bad; ++c) {
          const std::uint32_t child = children[c];
          // An OPEN child is an ancestor still waiting for this node, so the reference closes a
          // cycle. A node that names itself is caught on its second visit: the first one finds
          // itself FRESH, pushes itself and turns OPEN.
          if (child >= count || state[child] == OPEN) {
            bad = true;
          } else if (state[child] == FRESH) {
            waiting = true;
            stack.push_back(child);
          }
        }
        if (bad) {
          refuse(i);
          state[i] = DONE;
          // If the left child was pushed just before the right one proved bad, this removes that
          // child and not the node. The node is DONE by then and goes in the next pass, and the
          // child is still FRESH, so the loop over roots gets to it later.
          stack.pop_back();
          continue;
        }
        if (waiting) {
          // The node stays on the stack below its children and is examined again once they are
          // DONE.
          state[i] = OPEN;
          continue;
        }
        switch (f.kind) {
          case FoldKind::Leaf:
            canon[i] = {values.leaf(f.tile), f.address};
            break;
          case FoldKind::Pair: {
            const auto [l, lo] = canon[f.left];
            const auto [r, ro] = canon[f.right];
            // Only the difference of the children's offsets enters the node, and the pair takes
            // the left child's offset. If a child was refused, this pair stays invalid without a
            // finding of its own; the finding names the node at fault.
            if (l != UNWRITTEN && r != UNWRITTEN) canon[i] = {values.pair(l, r, ro - lo), lo};
            break;
          }
          case FoldKind::Shifted: {
            const auto [n, o] = canon[f.left];
            if (n != UNWRITTEN) canon[i] = {n, o + f.address};
            // A shift makes no new node, it just moves the offset. A shifted tree therefore has
            // the same id as the tree it came from, just as words further along in a replayed
            // range do.
            break;
          }
        }
        state[i] = DONE;
        stack.pop_back();
      }
    }
  }

  // Before the first stage.
  Memory memory(tile_count, expected.inputs.empty(), values);
  for (const HeldRange& held : expected.inputs) {
    // A held range with no valid tile, no words or an end past memory is left out. Its bytes then
    // count as unwritten, so a plan that reads them is reported at the combine or at the result.
    if (held.tile >= tile_count || held.words == 0) continue;
    const std::uint64_t end = std::uint64_t{held.address} + std::uint64_t{held.words} * 4;
    if (end > TILE_MEMORY_BYTES) continue;
    const Piece piece{held.address, static_cast<std::uint32_t>(end), values.leaf(held.tile),
                      held.address};
    memory.write(held.tile, std::span<const Piece>(&piece, 1));
  }

  // The inverse of the topology's table, which maps logical to physical. It has a place for all
  // 65536 values of a 16-bit tile number, and 0xFFFF marks a physical tile that no logical tile
  // uses.
  std::vector<std::uint16_t> logical_of(std::size_t{1} << 16U, 0xFFFF);
  for (std::size_t t = 0; t < tile_count; ++t) {
    logical_of[topology.logical_to_physical()[t]] = static_cast<std::uint16_t>(t);
  }

  std::vector<Piece> pieces, left, right;
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    const CompiledStage& stage = compiled.stages[s];
    const auto stage_index = static_cast<std::uint32_t>(s);
    if (stage.kind == StageKind::Exchange) {
      // What every receive delivered, read from the memories as the stage began.
      struct Delivery {
        std::uint16_t tile;
        std::vector<Piece> pieces;
      };
      // All receives are read before any is written, because every transfer of a stage sees memory
      // as it was when the stage began. If tiles 1 and 2 swap a buffer, writing the first delivery
      // at once would send tile 1 its own words back.
      std::vector<Delivery> deliveries;
      for (const ProvenanceRange& range : provenance(topology, stage.exchange.programs)) {
        const std::uint16_t tile = logical_of[range.physical];
        const std::uint16_t origin = logical_of[range.origin_physical];
        if (tile == 0xFFFF || origin == 0xFFFF || range.words == 0) continue;
        const std::uint64_t bytes = std::uint64_t{range.words} * 4;
        if (range.origin_address + bytes > TILE_MEMORY_BYTES ||
            range.address + bytes > TILE_MEMORY_BYTES) {
          continue;
        }
        pieces.clear();
        memory.read(origin, range.origin_address,
                    static_cast<std::uint32_t>(range.origin_address + bytes), pieces);
        // Signed, since the receiving address may be lower than the origin. Only the place
        // changes: a word of tile 1 at 0x100 delivered to 0x300 on tile 2 is a piece at 0x300 with
        // tile 1's leaf and still offset 0x100.
        const std::int64_t move = std::int64_t{range.address} - range.origin_address;
        for (Piece& piece : pieces) {
          piece.begin = static_cast<std::uint32_t>(piece.begin + move);
          piece.end = static_cast<std::uint32_t>(piece.end + move);
        }
        deliveries.push_back({tile, pieces});
      }
      for (const Delivery& delivery : deliveries) memory.write(delivery.tile, delivery.pieces);
      continue;
    }
    // Steps are replayed in list order, and a later step sees what earlier ones on its tile wrote.
    // Accumulating into one buffer depends on that order.
    for (std::size_t k = 0; k < stage.combines.size(); ++k) {
      const CombineStep& step = stage.combines[k];
      const auto step_index = static_cast<std::uint32_t>(k);
      const std::string where = staged_prefix(stage_index) + "tile " + std::to_string(step.tile) +
                                " step " + std::to_string(k) + ": ";
      if (step.tile >= tile_count) {
        report.findings.push_back(staged_error(StagedFindingKind::CombineTile, stage_index,
                                               step.tile, step_index,
                                               where + "not a tile of the topology"));
        // A refused step leaves memory as it was. Entries that depend on its result can then fail
        // as well, so the first finding is the one to look at.
        continue;
      }
      if (step.words == 0) {
        report.findings.push_back(staged_error(StagedFindingKind::CombineWords, stage_index,
                                               step.tile, step_index, where + "combines no words"));
        continue;
      }
      const std::uint64_t bytes = std::uint64_t{step.words} * 4;
      const std::array<std::pair<std::string_view, std::uint32_t>, 3> ranges{
          {{"left", step.left}, {"right", step.right}, {"result", step.result}}};
      bool fits = true;
      for (const auto& [name, address] : ranges) {
        // `fits` is part of the condition so that a step gets one finding for the first range that
        // runs over, not one for each.
        if (address + bytes > TILE_MEMORY_BYTES && fits) {
          fits = false;
          report.findings.push_back(staged_error(
              StagedFindingKind::CombinePastMemory, stage_index, step.tile, step_index,
              where + std::string(name) + " " + hex(address) + " and " +
                  std::to_string(step.words) + " words run past the end of tile memory"));
        }
      }
      if (!fits) continue;
      // The result may be the operand itself, which is a combine in place, or lie clear of it.
      // Reading both operands whole before writing, as the replay does, agrees with combining word
      // by word only if no result word lands on another word's operand. With 2 words, left 0x100
      // and result 0x104, the first result would fall on the second left word.
      const auto overlaps_partly = [&](std::uint32_t operand) {
        return operand != step.result && operand < step.result + bytes &&
               step.result < operand + bytes;
      };
      if (overlaps_partly(step.left) || overlaps_partly(step.right)) {
        const std::string_view operand = overlaps_partly(step.left) ? "left" : "right";
        report.findings.push_back(staged_error(
            StagedFindingKind::CombineOverlap, stage_index, step.tile, step_index,
            where + "result " + hex(step.result) + " overlaps the " + std::string(operand) +
                " operand " + hex(operand == "left" ? step.left : step.right) +
                " without being equal to it"));
        continue;
      }
      const auto end_of = [&](std::uint32_t address) {
        return static_cast<std::uint32_t>(address + bytes);
      };
      left.clear();
      right.clear();
      memory.read(step.tile, step.left, end_of(step.left), left);
      memory.read(step.tile, step.right, end_of(step.right), right);
      // Remembers one byte for the message: the first unwritten one in the left operand, else the
      // first in the right.
      std::optional<std::uint32_t> unwritten;
      for (const Piece& p : left) {
        if (p.node == UNWRITTEN && !unwritten) unwritten = p.begin;
      }
      for (const Piece& p : right) {
        if (p.node == UNWRITTEN && !unwritten) unwritten = p.begin;
      }
      pieces.clear();
      if (unwritten) {
        report.findings.push_back(
            staged_error(StagedFindingKind::CombineUnwritten, stage_index, step.tile, step_index,
                         where + "reads byte " + hex(*unwritten) +
                             ", which no exchange stage wrote and the tile did not hold before"));
        // The whole result becomes unwritten, even if only part of an operand was. No pair may be
        // built on the UNWRITTEN marker, and later steps that read this result are reported too.
        pieces.push_back(Piece{step.result, end_of(step.result), UNWRITTEN, 0});
      } else {
        // Pieces where both operands stay one value each.
        std::size_t i = 0, j = 0;
        // Walks both operands together and cuts wherever either changes value. If the left one
        // changes after 8 bytes and the right one after 4, a range of 12 gives [0, 4), [4, 8) and
        // [8, 12). Both lists cover the full range, as `read` fills gaps, so `i` and `j` stay
        // valid until `at` reaches the end.
        std::uint32_t at = 0;  // bytes into the range
        while (at < bytes) {
          const Piece& l = left[i];
          const Piece& r = right[j];
          const std::uint32_t l_end = l.end - step.left, r_end = r.end - step.right;
          const std::uint32_t end = std::min(l_end, r_end);
          // The value of the word at `at`: the piece's offset plus the distance from the piece's
          // own start, which can lie before `at` when the other operand caused the last cut.
          const std::int64_t lo = l.offset + (std::int64_t{step.left} + at - l.begin);
          const std::int64_t ro = r.offset + (std::int64_t{step.right} + at - r.begin);
          pieces.push_back(
              Piece{step.result + at, step.result + end, values.pair(l.node, r.node, ro - lo), lo});
          at = end;
          // Both may advance in the same turn, when the two operands change value at the same
          // place.
          if (at == l_end) ++i;
          if (at == r_end) ++j;
        }
      }
      memory.write(step.tile, pieces);
    }
  }

  // What the result must hold.
  for (std::size_t e = 0; e < expected.entries.size(); ++e) {
    const FoldEntry& entry = expected.entries[e];
    const auto entry_index = static_cast<std::uint32_t>(e);
    const std::string where = "entry " + std::to_string(e) + " (tile " +
                              std::to_string(entry.tile) + ", " + hex(entry.address) + ", " +
                              std::to_string(entry.words) + " words): ";
    // Prepared before the checks because both failures below use it. It reaches the report only
    // when one of them applies.
    StagedFinding finding =
        staged_error(StagedFindingKind::ResultNotMet, last_stage, entry.tile, std::nullopt, "");
    finding.entry = entry_index;
    const std::uint64_t end = std::uint64_t{entry.address} + std::uint64_t{entry.words} * 4;
    // The fold index is tested before it is used on `canon`, and an UNWRITTEN value there means
    // that the fold was refused earlier. All of these faults share one message.
    if (entry.tile >= tile_count || entry.words == 0 || end > TILE_MEMORY_BYTES ||
        entry.fold >= canon.size() || canon[entry.fold].first == UNWRITTEN) {
      finding.message = where + "names no tile, no words, bytes past tile memory or no valid fold";
      report.findings.push_back(std::move(finding));
      continue;
    }
    const auto [want, want_offset] = canon[entry.fold];
    pieces.clear();
    memory.read(entry.tile, entry.address, static_cast<std::uint32_t>(end), pieces);
    for (const Piece& piece : pieces) {
      // An entry's fold is the tree of its first word, and each further word is the same tree
      // moved by its distance. In an entry at 0x200 whose tree has offset 0x40, the word at 0x208
      // must have offset 0x48.
      const std::int64_t expected_offset =
          want_offset + (std::int64_t{piece.begin} - entry.address);
      if (piece.node == want && piece.offset == expected_offset) continue;
      finding.message = where + "the word at " + hex(piece.begin) + " " +
                        diagnose(values, piece.node, piece.offset, want, expected_offset);
      report.findings.push_back(std::move(finding));
      // One finding per entry, for the first piece that differs. Later pieces often differ for the
      // same reason.
      break;
    }
  }
  return report;
}

std::string_view staged_finding_kind_name(StagedFindingKind kind) noexcept {
  return name_in(enum_names(kind), kind);
}

std::string to_string(const StagedFinding& finding) { return finding.message; }

// Reductions - Names

namespace {

// The order of these lists matters beyond membership: `candidates` goes through them in turn, and
// `plan_reduction` settles equal costs in favour of the earlier candidate. Reordering a list can
// change which plan is chosen.
constexpr std::array<ReductionAlgorithm, 3> REDUCE_SCATTER_ALGORITHMS{
    ReductionAlgorithm::Direct, ReductionAlgorithm::Ring, ReductionAlgorithm::RecursiveHalving};
constexpr std::array<ReductionAlgorithm, 3> REDUCE_ALGORITHMS{
    ReductionAlgorithm::Direct, ReductionAlgorithm::BinomialTree, ReductionAlgorithm::KaryTree};
constexpr std::array<ReductionAlgorithm, 3> ALL_REDUCE_ALGORITHMS{
    ReductionAlgorithm::Direct, ReductionAlgorithm::ReduceScatterAllGather,
    ReductionAlgorithm::ReduceBroadcast};
constexpr std::array<CollectiveAlgorithm, 3> GATHER_ALGORITHMS{
    CollectiveAlgorithm::Direct, CollectiveAlgorithm::RecursiveDoubling, CollectiveAlgorithm::Ring};

}  // namespace

std::string_view reduction_kind_name(ReductionKind kind) noexcept { return enum_name(kind); }
std::optional<ReductionKind> parse_reduction_kind(std::string_view name) noexcept {
  return parse_enum<ReductionKind>(name);
}
std::string_view reduction_algorithm_name(ReductionAlgorithm algorithm) noexcept {
  return enum_name(algorithm);
}
std::optional<ReductionAlgorithm> parse_reduction_algorithm(std::string_view name) noexcept {
  return parse_enum<ReductionAlgorithm>(name);
}
std::string_view stage_kind_name(StageKind kind) noexcept { return enum_name(kind); }
std::optional<StageKind> parse_stage_kind(std::string_view name) noexcept {
  return parse_enum<StageKind>(name);
}
std::string_view fold_kind_name(FoldKind kind) noexcept { return enum_name(kind); }
std::optional<FoldKind> parse_fold_kind(std::string_view name) noexcept {
  return parse_enum<FoldKind>(name);
}

// The spans point at constants of static duration, so callers may keep them. A value outside the
// enumeration gives an empty span.
std::span<const ReductionAlgorithm> reduction_algorithms(ReductionKind kind) noexcept {
  switch (kind) {
    case ReductionKind::ReduceScatter:
      return REDUCE_SCATTER_ALGORITHMS;
    case ReductionKind::Reduce:
      return REDUCE_ALGORITHMS;
    case ReductionKind::AllReduce:
      return ALL_REDUCE_ALGORITHMS;
  }
  return {};
}

// Reductions - Writing plans

namespace {

// `needed` and `compile` start out empty; `check_request`, `check_scratch` and `plan_reduction`
// fill them where they have the figures. The two texts are views, so they must be literals or
// otherwise outlive the error.
ReductionError refused(std::string_view parameter, std::string_view rule, std::uint32_t value,
                       std::optional<std::uint32_t> index = std::nullopt) {
  return ReductionError{.parameter = parameter,
                        .rule = rule,
                        .value = value,
                        .index = index,
                        .needed = std::nullopt,
                        .compile = std::nullopt};
}

// One candidate: the algorithm and, for all-reduce in two phases, those of its phases.
struct Choice {
  // For the kinds other than all-reduce, `candidates` sets `first` to the algorithm itself and
  // `gather` to Direct, and the writer does not look at them.
  ReductionAlgorithm algorithm;
  ReductionAlgorithm first;
  CollectiveAlgorithm gather;
};

// Where every chunk of the vector starts, in words: chunk j is words [start[j], start[j + 1]).
using Chunks = std::vector<std::uint64_t>;

// Tree nodes over positions counted from the root, each subtree a contiguous range of positions.
struct TreeNode {
  // The node covers positions [position, end) and is itself the first of them. `height` is 0 for a
  // leaf and otherwise one more than its tallest child; `reduce` uses it as the number of the
  // round in which the node sends.
  std::uint32_t position, end, parent;
  std::vector<std::uint32_t> children;  // indices in the node list
  std::uint32_t height = 0;
};

// Appends a node and then its subtrees, so a parent always comes before its children in `out`. The
// node is reached by index each time and not through a kept reference, because the recursion grows
// the vector.
void build_tree(std::uint32_t position, std::uint32_t end, ReductionAlgorithm algorithm,
                std::uint32_t arity, std::vector<TreeNode>& out, std::uint32_t parent) {
  const auto self = static_cast<std::uint32_t>(out.size());
  out.push_back(TreeNode{position, end, parent, {}, 0});
  const std::uint32_t rest = end - position - 1;
  if (rest == 0) return;
  const auto add = [&](std::uint32_t child, std::uint32_t child_end) {
    const auto index = static_cast<std::uint32_t>(out.size());
    out[self].children.push_back(index);
    build_tree(child, child_end, algorithm, arity, out, self);
    out[self].height = std::max(out[self].height, out[index].height + 1);
  };
  if (algorithm == ReductionAlgorithm::BinomialTree) {
    // Child subtrees double in size and the last is clipped at `end`. Eight positions give the
    // root children 1, [2, 4) and [4, 8), with heights 0, 1 and 2, so each child is ready one
    // round after the one before. `step` has 64 bits so that doubling cannot wrap.
    for (std::uint64_t step = 1; step <= rest; step *= 2) {
      add(static_cast<std::uint32_t>(position + step),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(position + 2 * step, end)));
    }
    return;
  }
  // Shares the remaining positions as evenly as possible, the larger shares first. Ten positions
  // with arity 4 leave 9, split as 3, 2, 2, 2, so the children are [1, 4), [4, 6), [6, 8) and [8,
  // 10). With fewer positions than the arity each gets one child.
  const std::uint32_t parts = std::min(arity, rest);
  std::uint32_t child = position + 1;
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::uint32_t size = rest / parts + (p < rest % parts ? 1 : 0);
    add(child, child + size);
    child += size;
  }
}

class Writer {
 public:
  // Topology and request are kept by reference and must outlive the writer. One writer serves one
  // call of `write`, since stages, folds and the scratch mark pile up in its members.
  Writer(const Topology& topology, const ReductionRequest& request)
      : topology_(topology),
        request_(request),
        n_(static_cast<std::uint32_t>(request.tiles.size())) {}

  // Writes the whole plan and expected result of `choice`.
  void write(const Choice& choice) {
    const std::uint32_t n = n_, w = request_.words;
    const std::uint64_t block = std::uint64_t{w} * 4;
    if (request_.kind == ReductionKind::ReduceScatter) {
      expected_.inputs.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        // In a reduce-scatter each tile holds a block for every tile, so its input is n blocks
        // long. The product cannot pass 32 bits, as the request check has already bounded this
        // buffer by tile memory.
        expected_.inputs.push_back(HeldRange{tile(i), request_.source, w * n});
      }
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        expected_.inputs.push_back(HeldRange{tile(i), request_.source, w});
      }
    }
    if (n == 1) {
      // Nothing to combine and no copy within a tile: the result is the tile's own words.
      expected_.entries.push_back(
          FoldEntry{tile(0), request_.source, w, leaf(tile(0), request_.source)});
      return;
    }
    switch (request_.kind) {
      case ReductionKind::ReduceScatter: {
        // One more entry than there are chunks: the last closes the final chunk, so the size of
        // chunk j is always chunks[j + 1] - chunks[j].
        Chunks chunks(n + 1);
        for (std::uint32_t j = 0; j <= n; ++j) chunks[j] = std::uint64_t{j} * w;
        const auto nodes = reduce_scatter(choice.algorithm, chunks,
                                          [&](std::uint32_t) { return request_.destination; });
        for (std::uint32_t j = 0; j < n; ++j) {
          expected_.entries.push_back(FoldEntry{tile(j), request_.destination, w, nodes[j]});
        }
        break;
      }
      case ReductionKind::Reduce: {
        const std::uint32_t node = reduce(choice.algorithm, request_.root);
        expected_.entries.push_back(FoldEntry{tile(request_.root), request_.destination, w, node});
        break;
      }
      case ReductionKind::AllReduce:
        all_reduce(choice, block);
        break;
    }
  }

  std::vector<Stage> take_stages() {
    // Empty stages go; combine stages that end up side by side are one (steps of different
    // tiles are independent, and each tile's keep their order).
    std::vector<Stage> out;
    for (Stage& stage : stages_) {
      const bool empty =
          stage.kind == StageKind::Exchange ? stage.transfers.empty() : stage.combines.empty();
      // Phases ask for stages by position, so some may have stayed empty. Dropping an empty
      // exchange can bring two combine stages together, which are then joined and save a boundary
      // in the cost.
      if (empty) continue;
      if (stage.kind == StageKind::Combine && !out.empty() &&
          out.back().kind == StageKind::Combine) {
        auto& steps = out.back().combines;
        steps.insert(steps.end(), stage.combines.begin(), stage.combines.end());
        continue;
      }
      // The stages are moved out, so this can be called just once, after `write`.
      out.push_back(std::move(stage));
    }
    return out;
  }
  FoldLayout take_expected() { return std::move(expected_); }
  [[nodiscard]] std::uint64_t scratch_used() const { return scratch_used_; }

 private:
  [[nodiscard]] std::uint16_t tile(std::uint32_t index) const { return request_.tiles[index]; }

  // The stage at `index`, made (as an empty stage of alternating kinds) when missing.
  Stage& stage(std::size_t index) {
    // Even positions are exchanges and odd ones combines. A returned reference is lost when a
    // later call adds stages, because the vector may move.
    while (stages_.size() <= index) {
      Stage next;
      next.kind = stages_.size() % 2 == 0 ? StageKind::Exchange : StageKind::Combine;
      stages_.push_back(std::move(next));
    }
    return stages_[index];
  }
  // Round r of the current phase uses positions base_ + 2r and base_ + 2r + 1. This gives the
  // right kinds only while `base_` is even.
  Stage& exchange(std::size_t round) { return stage(base_ + 2 * round); }
  Stage& combine_stage(std::size_t round) { return stage(base_ + 2 * round + 1); }

  // Words from `source` of tile `sender` to each receiver, cut into transfers of at most
  // MAX_EXCHANGE_WORDS words at the same offsets everywhere; their indices in the stage.
  static std::vector<std::uint32_t> send(Stage& stage, std::uint16_t sender, std::uint64_t source,
                                         std::uint64_t words,
                                         const std::vector<TransferReceiver>& receivers,
                                         const std::vector<std::uint32_t>& after) {
    std::vector<std::uint32_t> indices;
    // With no words the loop does not run and no transfer is written. All pieces wait on the same
    // `after` list, not on each other.
    for (std::uint64_t done = 0; done < words; done += MAX_EXCHANGE_WORDS) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_EXCHANGE_WORDS, words - done));
      Transfer transfer{.sender = sender,
                        .source_address = static_cast<std::uint32_t>(source + done * 4),
                        .words = piece,
                        .receivers = receivers,
                        .after = after};
      for (TransferReceiver& receiver : transfer.receivers) {
        // The receivers are a copy for each piece, so the caller's addresses stay untouched and
        // every piece counts from the start again.
        receiver.address = static_cast<std::uint32_t>(receiver.address + done * 4);
      }
      indices.push_back(static_cast<std::uint32_t>(stage.transfers.size()));
      stage.transfers.push_back(std::move(transfer));
    }
    return indices;
  }

  static void combine(Stage& stage, std::uint16_t tile, std::uint64_t words, std::uint64_t left,
                      std::uint64_t right, std::uint64_t result) {
    // Chunks can be empty when there are fewer words than tiles. A step without words would be
    // refused by `check_staged`, so none is written.
    if (words == 0) return;
    stage.combines.push_back(
        CombineStep{tile, static_cast<std::uint32_t>(words), static_cast<std::uint32_t>(left),
                    static_cast<std::uint32_t>(right), static_cast<std::uint32_t>(result)});
  }

  // Scratch bytes [offset, offset + bytes) from `scratch` are used.
  std::uint64_t scratch(std::uint64_t offset, std::uint64_t bytes) {
    // Keeps the highest end ever used, relative to the start of scratch, which later becomes the
    // plan's scratch need. The address itself is not checked here: a plan may run past memory
    // while it is written, and `check_scratch` discards it before its stages are used.
    if (bytes > 0) scratch_used_ = std::max(scratch_used_, offset + bytes);
    return request_.scratch + offset;
  }

  // Fold forest nodes.
  std::uint32_t add(FoldNode node) {
    expected_.folds.push_back(node);
    return static_cast<std::uint32_t>(expected_.folds.size() - 1);
  }
  std::uint32_t leaf(std::uint16_t tile, std::uint64_t address) {
    return add(FoldNode{FoldKind::Leaf, tile, static_cast<std::uint32_t>(address), 0, 0});
  }
  std::uint32_t pair(std::uint32_t left, std::uint32_t right) {
    return add(FoldNode{FoldKind::Pair, 0, 0, left, right});
  }
  // A shift of a shifted node becomes one node with the sum, so chains never form and `unshifted`
  // has to look at one level only. A shift by 12 on top of one by 8 is a single shift by 20 of the
  // base. No shift returns the node itself.
  std::uint32_t shifted(std::uint32_t node, std::uint64_t bytes) {
    if (bytes == 0) return node;
    const FoldNode& f = expected_.folds[node];
    if (f.kind == FoldKind::Shifted) {
      return add(
          FoldNode{FoldKind::Shifted, 0, static_cast<std::uint32_t>(f.address + bytes), f.left, 0});
    }
    return add(FoldNode{FoldKind::Shifted, 0, static_cast<std::uint32_t>(bytes), node, 0});
  }
  // The node and the bytes it is shifted by.
  [[nodiscard]] std::pair<std::uint32_t, std::uint64_t> unshifted(std::uint32_t node) const {
    const FoldNode& f = expected_.folds[node];
    if (f.kind == FoldKind::Shifted) return {f.left, f.address};
    return {node, 0};
  }

  // Reduce-scatter of the chunks: chunk j ends on T[j] at destination(j). Returns each chunk's
  // fold node (its first word's tree).
  template <class Destination>
  std::vector<std::uint32_t> reduce_scatter(ReductionAlgorithm algorithm, const Chunks& chunks,
                                            Destination destination) {
    switch (algorithm) {
      case ReductionAlgorithm::Ring:
        return reduce_scatter_ring(chunks, destination);
      case ReductionAlgorithm::RecursiveHalving:
        return reduce_scatter_halving(chunks, destination);
      default:
        return reduce_scatter_direct(chunks, destination);
    }
  }

  [[nodiscard]] std::uint64_t source_of(const Chunks& chunks, std::uint32_t j) const {
    return request_.source + chunks[j] * 4;
  }

  // One exchange: T[j] receives chunk j of every other tile into scratch, then folds all N in
  // list order into its destination.
  template <class Destination>
  std::vector<std::uint32_t> reduce_scatter_direct(const Chunks& chunks, Destination destination) {
    // Scratch on the receiving tile is packed in slots of that chunk's own size. The sending loop
    // and `value` below compute the same slot address separately and must be changed together.
    const std::uint32_t n = n_;
    // A tile needs no slot for itself, so senders after it move down by one. For receiver 1 of
    // four tiles, senders 0, 2 and 3 take slots 0, 1 and 2.
    const auto slot = [](std::uint32_t i, std::uint32_t j) { return i < j ? i : i - 1; };
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t words = chunks[j + 1] - chunks[j];
        if (i == j || words == 0) continue;
        const std::uint64_t at = scratch(std::uint64_t{slot(i, j)} * words * 4, words * 4);
        send(exchange(0), tile(i), source_of(chunks, j), words,
             {{tile(j), static_cast<std::uint32_t>(at)}}, {});
      }
    }
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint64_t words = chunks[j + 1] - chunks[j];
      const auto value = [&](std::uint32_t i) {
        return i == j ? source_of(chunks, j)
                      : request_.scratch + std::uint64_t{slot(i, j)} * words * 4;
      };
      const std::uint64_t result = destination(j);
      // The first step folds values 0 and 1 into the destination, the others add values 2, 3 and
      // so on in place. The result is ((v0, v1), v2), ... on every tile, whichever value happens
      // to be its own.
      combine(combine_stage(0), tile(j), words, value(0), value(1), result);
      for (std::uint32_t i = 2; i < n; ++i) {
        combine(combine_stage(0), tile(j), words, result, value(i), result);
      }
    }
    // The tree of the first word of the vector, folded in the same order as the steps above. Each
    // chunk is this one tree shifted to the chunk's start, which lets `all_reduce` describe
    // neighbouring chunks in one entry.
    std::uint32_t base = leaf(tile(0), request_.source);
    for (std::uint32_t i = 1; i < n; ++i) base = pair(base, leaf(tile(i), request_.source));
    std::vector<std::uint32_t> nodes(n);
    for (std::uint32_t j = 0; j < n; ++j) nodes[j] = shifted(base, chunks[j] * 4);
    return nodes;
  }

  // N - 1 rounds: in round s tile i passes its partial of chunk i - s to tile i + 1, which folds
  // its own contribution onto it. Chunk c thus folds tiles c + 1, c + 2, ..., c, left to right.
  template <class Destination>
  std::vector<std::uint32_t> reduce_scatter_ring(const Chunks& chunks, Destination destination) {
    const std::uint32_t n = n_;
    std::uint64_t largest = 0;
    // Both halves of scratch are sized by the largest chunk, because a tile handles a different
    // chunk in each round.
    for (std::uint32_t j = 0; j < n; ++j) largest = std::max(largest, chunks[j + 1] - chunks[j]);
    std::vector<std::uint32_t> nodes(n);
    for (std::uint32_t c = 0; c < n; ++c) nodes[c] = leaf(tile((c + 1) % n), source_of(chunks, c));
    for (std::uint32_t s = 1; s < n; ++s) {
      for (std::uint32_t i = 0; i < n; ++i) {
        // n is added before s is taken away, so the unsigned value cannot wrap. With four tiles
        // chunk 1 goes from tile 2 to 3, then from 3 to 0, then from 0 to 1, where it belongs.
        const std::uint32_t c = (i + n - s % n) % n;
        const std::uint32_t to = (i + 1) % n;
        const std::uint64_t words = chunks[c + 1] - chunks[c];
        if (words == 0) continue;
        // The first round sends straight from the source. After that a tile sends from the half it
        // filled in the round before and receives in the other, since both happen in the same
        // exchange and an arriving partial must not land on the one being sent.
        const std::uint64_t from =
            s == 1 ? source_of(chunks, c) : request_.scratch + largest * 4 * ((s - 1) % 2);
        const std::uint64_t receive = scratch(largest * 4 * (s % 2), words * 4);
        send(exchange(s - 1), tile(i), from, words,
             {{tile(to), static_cast<std::uint32_t>(receive)}}, {});
        // In the last round the receiver is tile c itself, so the fold goes to its final place
        // instead of back into scratch.
        const std::uint64_t result = s == n - 1 ? destination(c) : receive;
        combine(combine_stage(s - 1), tile(to), words, receive, source_of(chunks, c), result);
        // The received partial is the left operand and the tile's own words the right one, in the
        // step as in the tree. Each chunk moves once per round, so its tree grows by one pair each
        // time.
        nodes[c] = pair(nodes[c], leaf(tile(to), source_of(chunks, c)));
      }
    }
    return nodes;
  }

  // What one tile holds while halving: its partial of chunks [a, b), whose chunk a starts at
  // `address`, in buffer `buffer` (0: source, 1 and 2: the two halves of scratch), and its tree.
  struct Partial {
    // `node` is the tree of the first word at `address`. When the partial is cut further in,
    // address and node must both move by the same number of bytes.
    std::uint32_t a, b;
    std::uint64_t address;
    int buffer;
    std::uint32_t node;
  };

  // The list splits into a front half [a, m) and a back half [m, b) (the front one tile longer
  // when the count is odd); back tile m + k passes its partial of the front chunks to front tile
  // a + k, front tile a + i its partial of the back chunks to back tile m + (i mod back), and each
  // folds what it received with its own; then each half goes on alone. About log2 N rounds.
  template <class Destination>
  std::vector<std::uint32_t> reduce_scatter_halving(const Chunks& chunks, Destination destination) {
    const std::uint64_t total = chunks[n_];
    std::vector<Partial> partials(n_);
    // Everyone starts with all chunks in its own source buffer, which is buffer 0 and is only
    // read.
    for (std::uint32_t i = 0; i < n_; ++i) {
      partials[i] = Partial{0, n_, request_.source, 0, leaf(tile(i), request_.source)};
    }
    // Scratch: buffer 1 from offset 0 (at most the whole vector), buffer 2 after it.
    const auto buffer_offset = [total](int buffer) { return buffer == 1 ? 0 : total * 4; };
    // Starting from the source the next buffer is 1, then 2, then 1 again. A tile therefore
    // receives into a buffer other than the one that holds the partial it is sending, and 0 is
    // never a place to receive.
    const auto other = [](int buffer) { return buffer == 1 ? 2 : 1; };
    const std::function<void(std::uint32_t, std::uint32_t, std::size_t)> halve =
        [&](std::uint32_t a, std::uint32_t b, std::size_t round) {
          if (b - a < 2) return;
          // Rounds up, so an odd tile goes to the front: five tiles split into [0, 3) and [3, 5).
          const std::uint32_t m = a + (b - a + 1) / 2;
          const std::uint32_t back = b - m, front = m - a;
          if (back == 0) return;  // never: two tiles or more leave one at the back
          const std::uint64_t front_words = chunks[m] - chunks[a];
          const std::uint64_t back_words = chunks[b] - chunks[m];
          const std::uint64_t shift = front_words * 4;
          // A snapshot of the round's start. The loops below replace entries of `partials`, and
          // the back half still needs the front tiles' old trees after those have been
          // overwritten.
          const std::vector<Partial> before(partials.begin() + a, partials.begin() + b);
          const auto old = [&](std::uint32_t index) -> const Partial& { return before[index - a]; };
          // The combine stage first: making it may move the exchange stage before it.
          Stage& co = combine_stage(round);
          Stage& ex = exchange(round);
          // Where each receiver takes its partials this round.
          const auto receive_at = [&](std::uint32_t index) {
            return buffer_offset(other(old(index).buffer));
          };
          for (std::uint32_t k = 0; k < back; ++k) {
            if (front_words == 0) break;
            const std::uint64_t at = scratch(receive_at(a + k), front_words * 4);
            send(ex, tile(m + k), old(m + k).address, front_words,
                 {{tile(a + k), static_cast<std::uint32_t>(at)}}, {});
          }
          for (std::uint32_t i = 0; i < front; ++i) {
            // Chunk ranges can be empty in a short vector. Nothing is sent then, but the loops
            // further down still update ranges and trees so that the recursion stays consistent.
            if (back_words == 0) break;
            const std::uint32_t to = m + i % back;
            // The front has at most one tile more than the back, so only i = back wraps round, to
            // tile m. Its words go right behind those of tile a, and tile m receives two partials
            // side by side.
            const std::uint64_t at =
                scratch(receive_at(to) + (i >= back ? back_words * 4 : 0), back_words * 4);
            // The back chunks begin `shift` bytes into the front tile's partial, behind all front
            // chunks.
            send(ex, tile(a + i), old(a + i).address + shift, back_words,
                 {{tile(to), static_cast<std::uint32_t>(at)}}, {});
          }
          for (std::uint32_t k = 0; k < back; ++k) {
            const Partial& mine = old(a + k);
            const std::uint64_t received = request_.scratch + receive_at(a + k);
            // A half of one tile is finished: its single chunk is complete and goes to its
            // destination. Otherwise the partial stays in the buffer that received it, for the
            // next round.
            const bool last = front == 1;
            const std::uint64_t result = last ? destination(a) : received;
            combine(co, tile(a + k), front_words, mine.address, received, result);
            partials[a + k] =
                Partial{a, m, result, other(mine.buffer), pair(mine.node, old(m + k).node)};
          }
          // The extra front tile received nothing. Its partial of the front chunks stays where it
          // is, and just the range shrinks; its contribution to them is folded in a later round.
          if (front > back) partials[a + back].b = m;
          for (std::uint32_t k = 0; k < back; ++k) {
            const Partial& mine = old(m + k);
            const std::uint64_t received = request_.scratch + receive_at(m + k);
            std::uint32_t node = shifted(old(a + k).node, shift);
            if (k == 0 && front > back) {
              // Tile m first folds the two partials it received and then adds its own. Both steps
              // are in the same stage and rely on their order there, and the tree is built in the
              // same order.
              combine(co, tile(m), back_words, received, received + back_words * 4, received);
              node = pair(node, shifted(old(a + back).node, shift));
            }
            const bool last = back == 1;
            const std::uint64_t result = last ? destination(m + k) : received;
            combine(co, tile(m + k), back_words, received, mine.address + shift, result);
            partials[m + k] =
                Partial{m, b, result, other(mine.buffer), pair(node, shifted(mine.node, shift))};
          }
          // Both halves write into the same round's stages. That works because they share no
          // tiles, and it keeps the number of rounds near log2 N instead of adding up over the
          // halves.
          halve(a, m, round + 1);
          halve(m, b, round + 1);
        };
    halve(0, n_, 0);
    std::vector<std::uint32_t> nodes(n_);
    for (std::uint32_t j = 0; j < n_; ++j) nodes[j] = partials[j].node;
    return nodes;
  }

  // A tree over positions counted from the root (index (root + p) mod N): every node folds its
  // own words and then its children's partials, in order, once the last of them has arrived; a
  // node sends its partial to its parent in the round of its height. Direct is the tree whose
  // root has every other tile as a child. Returns the root's fold node.
  std::uint32_t reduce(ReductionAlgorithm algorithm, std::uint32_t root) {
    const std::uint32_t n = n_;
    const std::uint64_t block = std::uint64_t{request_.words} * 4;
    std::vector<TreeNode> nodes;
    nodes.reserve(n);
    // Direct is built as a k-ary tree whose arity covers all other tiles, so the root gets n - 1
    // children and the height is 1.
    const ReductionAlgorithm shape =
        algorithm == ReductionAlgorithm::BinomialTree ? algorithm : ReductionAlgorithm::KaryTree;
    const std::uint32_t arity = algorithm == ReductionAlgorithm::KaryTree ? request_.arity : n - 1;
    build_tree(0, n, shape, std::max<std::uint32_t>(arity, 1), nodes, 0);
    // The tree is built with the root at position 0 and rotated onto the list here. With root 2 of
    // four tiles, positions 0 to 3 are list indices 2, 3, 0 and 1, and the fold takes
    // contributions in that order.
    const auto index_of = [&](std::uint32_t position) { return (root + position) % n; };
    // Each node's partial: its source for a leaf, else an accumulator after its child slots (the
    // destination at the root).
    const auto partial = [&](const TreeNode& node) -> std::uint64_t {
      if (node.children.empty()) return request_.source;
      if (node.position == 0) return request_.destination;
      // Slots 0 to children - 1 receive the children's partials, so the accumulator is the block
      // right behind them. A node with 3 children needs 4 blocks of scratch, the root just 3.
      return scratch(node.children.size() * block, block);
    };
    std::vector<std::uint32_t> folds(nodes.size());
    // Children come after their parent in the list: fold from the back.
    for (std::size_t k = nodes.size(); k-- > 0;) {
      const TreeNode& node = nodes[k];
      const std::uint16_t self = tile(index_of(node.position));
      std::uint32_t fold = leaf(self, request_.source);
      if (!node.children.empty()) {
        // Children are at most one lower and send in the exchange of their own height, so by this
        // stage all partials are in. A node of height 2 may receive in rounds 0 and 1, folds at
        // the end of round 1 and sends in round 2.
        Stage& co = combine_stage(node.height - 1);
        const std::uint64_t accumulator = partial(node);
        for (std::size_t c = 0; c < node.children.size(); ++c) {
          const std::uint64_t slot = scratch(c * block, block);
          // The first step takes the tile's own source as left operand, and later ones go on from
          // the accumulator. The source buffer itself is not changed.
          combine(co, self, request_.words, c == 0 ? request_.source : accumulator, slot,
                  accumulator);
          fold = pair(fold, folds[node.children[c]]);
        }
      }
      folds[k] = fold;
      if (node.position != 0) {
        const TreeNode& parent = nodes[node.parent];
        // The child's place in its parent's list is also its slot number. It has to agree with the
        // slot the parent reads for that child above.
        const auto c = static_cast<std::uint64_t>(
            std::find(parent.children.begin(), parent.children.end(), k) - parent.children.begin());
        send(exchange(node.height), self, partial(node), request_.words,
             {{tile(index_of(parent.position)),
               static_cast<std::uint32_t>(request_.scratch + c * block)}},
             {});
      }
    }
    return folds[0];
  }

  void all_reduce(const Choice& choice, std::uint64_t block) {
    const std::uint32_t n = n_, w = request_.words;
    if (choice.algorithm == ReductionAlgorithm::Direct) {
      // Every tile multicasts its vector to every other tile's slot for it; each folds all N.
      const auto slot = [](std::uint32_t i, std::uint32_t j) { return i < j ? i : i - 1; };
      for (std::uint32_t i = 0; i < n; ++i) {
        // One transfer with many receivers, each with its own address, since the same sender may
        // take slot i on one tile and slot i - 1 on another.
        std::vector<TransferReceiver> receivers;
        for (std::uint32_t j = 0; j < n; ++j) {
          if (j == i) continue;
          receivers.push_back(
              {tile(j), static_cast<std::uint32_t>(scratch(slot(i, j) * block, block))});
        }
        send(exchange(0), tile(i), request_.source, w, receivers, {});
      }
      // Every tile folds in list order, so a single tree describes the result on all of them.
      std::uint32_t fold = leaf(tile(0), request_.source);
      for (std::uint32_t i = 1; i < n; ++i) fold = pair(fold, leaf(tile(i), request_.source));
      for (std::uint32_t j = 0; j < n; ++j) {
        const auto value = [&](std::uint32_t i) {
          return i == j ? std::uint64_t{request_.source} : request_.scratch + slot(i, j) * block;
        };
        combine(combine_stage(0), tile(j), w, value(0), value(1), request_.destination);
        for (std::uint32_t i = 2; i < n; ++i) {
          combine(combine_stage(0), tile(j), w, request_.destination, value(i),
                  request_.destination);
        }
        expected_.entries.push_back(FoldEntry{tile(j), request_.destination, w, fold});
      }
      return;
    }
    if (choice.algorithm == ReductionAlgorithm::ReduceBroadcast) {
      const std::uint32_t fold = reduce(choice.first, request_.root);
      // The reduction has left its result in the root's destination buffer, so the broadcast uses
      // that address as both source and destination.
      CollectiveRequest broadcast{.kind = CollectiveKind::Broadcast,
                                  .tiles = request_.tiles,
                                  .words = w,
                                  .source = request_.destination,
                                  .destination = request_.destination,
                                  .algorithm = CollectiveAlgorithm::Direct};
      broadcast.root = request_.root;
      const auto planned = plan_collective(topology_, broadcast);
      // Rounds up to an even position, 3 to 4 for example and 4 to 4, so that the new phase begins
      // with an exchange stage.
      base_ = stages_.size() + (stages_.size() % 2);
      if (planned) exchange(0).transfers = planned->transfers;
      for (std::uint32_t j = 0; j < n; ++j) {
        expected_.entries.push_back(FoldEntry{tile(j), request_.destination, w, fold});
      }
      return;
    }
    // Reduce-scatter over N chunks whose sizes differ by at most one word, then all-gather.
    Chunks chunks(n + 1);
    const std::uint32_t q = w / n, r = w % n;
    // The first r chunks get one word more. Ten words over four tiles start at 0, 3, 6, 8 and end
    // at 10. Two words over four tiles give 0, 1, 2, 2, 2, where the last two chunks are empty.
    for (std::uint32_t j = 0; j <= n; ++j) chunks[j] = std::uint64_t{j} * q + std::min(j, r);
    // Each chunk is reduced straight to its place in the full result, so the gather only has to
    // copy it to the same address on the other tiles.
    const auto nodes = reduce_scatter(choice.first, chunks, [&](std::uint32_t j) {
      return request_.destination + chunks[j] * 4;
    });
    base_ = stages_.size() + (stages_.size() % 2);
    all_gather(choice.gather, chunks);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::optional<FoldEntry> open;
      for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t words = chunks[j + 1] - chunks[j];
        if (words == 0) continue;
        const auto address = static_cast<std::uint32_t>(request_.destination + chunks[j] * 4);
        if (open) {
          const auto [base, shift] = unshifted(open->fold);
          const auto [next_base, next_shift] = unshifted(nodes[j]);
          // Neighbouring chunks share an entry if they are the same base tree and the second shift
          // continues the first. Three words at shift 0 followed by a chunk at shift 12 join;
          // chunks with other base trees, as the ring makes, each get an entry of their own.
          if (base == next_base && next_shift == shift + std::uint64_t{open->words} * 4) {
            open->words += static_cast<std::uint32_t>(words);
            continue;
          }
          expected_.entries.push_back(*open);
        }
        open = FoldEntry{tile(i), address, static_cast<std::uint32_t>(words), nodes[j]};
      }
      if (open) expected_.entries.push_back(*open);
    }
  }

  // The all-gather of the collectives over one-word blocks, each block then standing for its
  // chunk: ranges of blocks become ranges of chunks, transfers of no words go (what waited on
  // them waits on what they waited on), and long ones are cut.
  void all_gather(CollectiveAlgorithm algorithm, const Chunks& chunks) {
    const CollectiveRequest request{.kind = CollectiveKind::AllGather,
                                    .tiles = request_.tiles,
                                    .words = 1,
                                    .source = 0,
                                    .destination = 0,
                                    .algorithm = algorithm};
    const auto planned = plan_collective(topology_, request);
    if (!planned) return;
    const std::vector<Transfer>& unit = planned->transfers;
    Stage& ex = exchange(0);
    std::vector<std::vector<std::uint32_t>> mapped(unit.size());
    std::vector<char> done(unit.size(), 0);
    // The transfers' new indices, known before any `after` is resolved.
    std::uint32_t next = 0;
    std::vector<std::uint64_t> words_of(unit.size());
    for (std::size_t t = 0; t < unit.size(); ++t) {
      const std::uint32_t a = unit[t].source_address / 4;
      // An address in the unit plan divided by 4 is a chunk index. With chunk starts 0, 3, 6, 8,
      // 10, a unit transfer of two words from block 1 stands for words 3 to 8, which is 5 words.
      words_of[t] = chunks[a + unit[t].words] - chunks[a];
      // Steps exactly as `send` does, so it predicts the indices `send` will give. This holds
      // because the stage starts out empty and the writing loop below visits the transfers in the
      // same order and skips the same empty ones.
      for (std::uint64_t piece = 0; piece < words_of[t]; piece += MAX_EXCHANGE_WORDS) {
        mapped[t].push_back(next++);
      }
    }
    // What a dropped transfer's followers wait on instead.
    std::vector<std::vector<std::uint32_t>> waits(unit.size());
    std::vector<char> resolved(unit.size(), 0);
    const std::function<const std::vector<std::uint32_t>&(std::size_t)> wait_on =
        [&](std::size_t t) -> const std::vector<std::uint32_t>& {
      if (resolved[t] == 0) {
        // Results are remembered in `waits`, whose size is fixed, so the references handed out
        // stay valid while other entries are being filled.
        resolved[t] = 1;
        std::vector<std::uint32_t> out;
        for (const std::uint32_t before : unit[t].after) {
          if (!mapped[before].empty()) {
            out.insert(out.end(), mapped[before].begin(), mapped[before].end());
          } else {
            // A dropped transfer has no new index to wait on, so whatever it waited on is taken
            // over, through as many dropped ones as there are in a row.
            const auto& further = wait_on(before);
            out.insert(out.end(), further.begin(), further.end());
          }
        }
        std::sort(out.begin(), out.end());
        // Different predecessors can lead to the same transfer once dropped ones are replaced, so
        // repeats are removed.
        out.erase(std::unique(out.begin(), out.end()), out.end());
        waits[t] = std::move(out);
      }
      return waits[t];
    };
    for (std::size_t t = 0; t < unit.size(); ++t) {
      if (words_of[t] == 0) continue;
      const Transfer& transfer = unit[t];
      std::vector<TransferReceiver> receivers = transfer.receivers;
      for (TransferReceiver& receiver : receivers) {
        receiver.address =
            static_cast<std::uint32_t>(request_.destination + chunks[receiver.address / 4] * 4);
      }
      send(ex, transfer.sender, request_.destination + chunks[transfer.source_address / 4] * 4,
           words_of[t], receivers, wait_on(t));
    }
  }

  const Topology& topology_;
  const ReductionRequest& request_;
  std::uint32_t n_;
  std::size_t base_ = 0;  // the first stage of the current phase
  std::vector<Stage> stages_;
  FoldLayout expected_;
  std::uint64_t scratch_used_ = 0;
};

// Reductions - Checks and bounds

struct Validated {
  std::uint32_t n;
  std::uint64_t source_bytes, destination_bytes;
};

// Returns the first rule that is broken, with the offending value. Later steps depend on what is
// established here: distinct tiles of the topology, at least one word, and source and destination
// buffers that fit in memory and do not overlap.
std::expected<Validated, ReductionError> check_request(const Topology& topology,
                                                       const ReductionRequest& request) {
  const auto& tiles = request.tiles;
  if (tiles.empty()) return std::unexpected(refused("tiles", "names no tile", 0));
  if (tiles.size() > topology.tile_count()) {
    return std::unexpected(refused("tiles", "lists more tiles than the topology has",
                                   static_cast<std::uint32_t>(tiles.size())));
  }
  std::vector<bool> seen(topology.tile_count(), false);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    if (tiles[i] >= topology.tile_count()) {
      return std::unexpected(refused("tiles", "not a tile of the topology", tiles[i], index));
    }
    if (seen[tiles[i]])
      return std::unexpected(refused("tiles", "listed more than once", tiles[i], index));
    // Marked after the range test, which keeps the index into `seen` valid. A repeated tile would
    // otherwise contribute twice and have two roles on the same buffers.
    seen[tiles[i]] = true;
  }
  const auto n = static_cast<std::uint32_t>(tiles.size());
  if (request.words == 0) return std::unexpected(refused("words", "must be at least 1", 0));
  // Tested for every kind of reduction, including those that do not use a root.
  if (request.root >= n) {
    return std::unexpected(refused("root", "not an index of the tile list", request.root));
  }
  const auto algorithms = reduction_algorithms(request.kind);
  const auto applies = [](std::span<const ReductionAlgorithm> list, ReductionAlgorithm a) {
    return a == ReductionAlgorithm::Auto || std::find(list.begin(), list.end(), a) != list.end();
  };
  if (!applies(algorithms, request.algorithm)) {
    return std::unexpected(refused("algorithm", "does not apply to this reduction",
                                   static_cast<std::uint32_t>(request.algorithm)));
  }
  if (request.kind == ReductionKind::AllReduce) {
    const bool scatter = request.algorithm == ReductionAlgorithm::ReduceScatterAllGather;
    const bool tree = request.algorithm == ReductionAlgorithm::ReduceBroadcast;
    // With a fixed two-phase algorithm the first phase must come from that algorithm's list. Under
    // Auto a choice from either list is accepted, and `candidates` then leaves out the family it
    // does not belong to. Direct has no first phase, so just Auto passes.
    const bool fits = request.first == ReductionAlgorithm::Auto ||
                      (scatter && applies(REDUCE_SCATTER_ALGORITHMS, request.first)) ||
                      (tree && applies(REDUCE_ALGORITHMS, request.first)) ||
                      (request.algorithm == ReductionAlgorithm::Auto &&
                       (applies(REDUCE_SCATTER_ALGORITHMS, request.first) ||
                        applies(REDUCE_ALGORITHMS, request.first)));
    if (!fits) {
      return std::unexpected(refused("first", "does not apply to the first phase",
                                     static_cast<std::uint32_t>(request.first)));
    }
    if (request.gather != CollectiveAlgorithm::Auto &&
        std::find(GATHER_ALGORITHMS.begin(), GATHER_ALGORITHMS.end(), request.gather) ==
            GATHER_ALGORITHMS.end()) {
      return std::unexpected(refused("gather", "is not an all-gather algorithm",
                                     static_cast<std::uint32_t>(request.gather)));
    }
  }
  const bool kary = request.algorithm == ReductionAlgorithm::KaryTree ||
                    request.first == ReductionAlgorithm::KaryTree ||
                    request.algorithm == ReductionAlgorithm::Auto;
  if (kary && request.kind != ReductionKind::ReduceScatter &&
      (request.arity < 2 || request.arity > 64)) {
    return std::unexpected(refused("arity", "must be 2 to 64", request.arity));
  }
  const std::uint64_t block = std::uint64_t{request.words} * 4;
  Validated out{n, request.kind == ReductionKind::ReduceScatter ? block * n : block, block};
  struct Buffer {
    std::string_view name;
    std::uint32_t address;
    std::uint64_t bytes;
  };
  // Scratch has size 0 here because its need depends on the algorithm and is known only once a
  // plan is written. Just its alignment and start are tested now; `check_scratch` does the rest.
  for (const Buffer& buffer : {Buffer{"source", request.source, out.source_bytes},
                               Buffer{"destination", request.destination, out.destination_bytes},
                               Buffer{"scratch", request.scratch, 0}}) {
    if (buffer.address % 4 != 0) {
      return std::unexpected(refused(buffer.name, "must be a multiple of 4", buffer.address));
    }
    if (buffer.address + buffer.bytes > TILE_MEMORY_BYTES) {
      ReductionError error =
          refused(buffer.name, "its buffer runs past the end of tile memory", buffer.address);
      error.needed = buffer.bytes;
      return std::unexpected(error);
    }
  }
  // Both ranges are half open, so buffers that touch are accepted: a source of 0x100 bytes at
  // 0x1000 and a destination at 0x1100 do not overlap.
  if (request.source < request.destination + out.destination_bytes &&
      request.destination < request.source + out.source_bytes) {
    return std::unexpected(
        refused("destination", "its buffer overlaps the source buffer", request.destination));
  }
  return out;
}

// The scratch a written plan needs, judged against the request.
std::optional<ReductionError> check_scratch(const ReductionRequest& request, const Validated& v,
                                            std::uint64_t used) {
  // A plan without scratch is not judged on the scratch address at all, so that address may then
  // lie inside another buffer.
  if (used == 0) return std::nullopt;
  const auto with_need = [used](ReductionError error) {
    error.needed = used;
    return error;
  };
  if (request.scratch + used > TILE_MEMORY_BYTES) {
    return with_need(refused("scratch",
                             "the algorithm needs more scratch than fits before the end "
                             "of tile memory",
                             request.scratch));
  }
  // A limit of 0 means that the request sets none.
  if (request.scratch_bytes != 0 && used > request.scratch_bytes) {
    return with_need(refused("scratch_bytes", "the algorithm needs more scratch than this",
                             request.scratch_bytes));
  }
  const auto overlaps = [&](std::uint32_t address, std::uint64_t bytes) {
    return request.scratch < address + bytes && address < request.scratch + used;
  };
  if (overlaps(request.source, v.source_bytes)) {
    return with_need(refused(
        "scratch", "the scratch the algorithm needs overlaps the source buffer", request.scratch));
  }
  if (overlaps(request.destination, v.destination_bytes)) {
    return with_need(refused("scratch",
                             "the scratch the algorithm needs overlaps the destination buffer",
                             request.scratch));
  }
  return std::nullopt;
}

std::uint64_t setup_of(const Topology& topology, std::uint16_t tile) {
  // Grows by 2 for every 64 in the physical tile number: physical tile 130 gives 58 + 2 * 2 = 62.
  return 58 + (static_cast<std::uint64_t>(topology.logical_to_physical()[tile] >> 6U) * 2U);
}

std::uint64_t receives(std::uint64_t words) {
  // Division rounded up, so one word more than a full transfer counts as two receives, and no
  // words as none.
  return (words + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS;
}

// What no compiled form of the stages can beat: per exchange stage its busiest tile (send words,
// and words plus set-up per receive), the combines and the boundaries as the cost counts them.
std::uint64_t plan_bound(const Topology& topology, const std::vector<Stage>& stages,
                         const StageCosts& costs) {
  // One counter per logical tile, used for exchanges and combines alike and cleared for each
  // stage.
  std::vector<std::uint64_t> busy(topology.tile_count(), 0);
  std::uint64_t total = 0, combine_words = 0;
  for (const Stage& stage : stages) {
    std::fill(busy.begin(), busy.end(), 0);
    std::uint64_t most = 0;
    if (stage.kind == StageKind::Exchange) {
      for (const Transfer& t : stage.transfers) {
        // A sender is charged once for its words however many receivers there are, while each
        // receiver pays for the words and its own set-up.
        busy[t.sender] += t.words;
        most = std::max(most, busy[t.sender]);
        for (const TransferReceiver& r : t.receivers) {
          busy[r.tile] += t.words + setup_of(topology, r.tile);
          most = std::max(most, busy[r.tile]);
        }
      }
      total += most;
    } else {
      for (const CombineStep& step : stage.combines) {
        most = std::max(most, busy[step.tile] += step.words);
      }
      combine_words += most;
    }
  }
  // Weighs combines and boundaries just as `staged_figures` does, so the bound can be compared
  // directly with a compiled plan's cost.
  return total + std::uint64_t{costs.combine_cycles_per_word} * combine_words +
         std::uint64_t{costs.stage_cycles} * (stages.empty() ? 0 : stages.size() - 1);
}

// The position in this list is used to break ties. For an all-reduce with everything on Auto there
// are 1 + 3 * 3 + 3 = 13 candidates.
std::vector<Choice> candidates(const ReductionRequest& request) {
  std::vector<Choice> out;
  const auto first_choices = [&](std::span<const ReductionAlgorithm> list) {
    std::vector<ReductionAlgorithm> firsts;
    for (const ReductionAlgorithm a : list) {
      if (request.first == ReductionAlgorithm::Auto || request.first == a) firsts.push_back(a);
    }
    return firsts;
  };
  if (request.kind != ReductionKind::AllReduce) {
    for (const ReductionAlgorithm a : reduction_algorithms(request.kind)) {
      if (request.algorithm == ReductionAlgorithm::Auto || request.algorithm == a) {
        out.push_back({a, a, CollectiveAlgorithm::Direct});
      }
    }
    return out;
  }
  const auto wanted = [&](ReductionAlgorithm a) {
    return request.algorithm == ReductionAlgorithm::Auto || request.algorithm == a;
  };
  // Direct has no phases: under auto it is a candidate unless a phase's algorithm was asked for.
  if (request.algorithm == ReductionAlgorithm::Direct ||
      (request.algorithm == ReductionAlgorithm::Auto && request.first == ReductionAlgorithm::Auto &&
       request.gather == CollectiveAlgorithm::Auto)) {
    out.push_back(
        {ReductionAlgorithm::Direct, ReductionAlgorithm::Direct, CollectiveAlgorithm::Direct});
  }
  if (wanted(ReductionAlgorithm::ReduceScatterAllGather)) {
    for (const ReductionAlgorithm first : first_choices(REDUCE_SCATTER_ALGORITHMS)) {
      for (const CollectiveAlgorithm gather : GATHER_ALGORITHMS) {
        if (request.gather == CollectiveAlgorithm::Auto || request.gather == gather) {
          out.push_back({ReductionAlgorithm::ReduceScatterAllGather, first, gather});
        }
      }
    }
  }
  // This family has no all-gather, so a request that names a gather algorithm rules it out. If
  // nothing else was allowed the list stays empty and `plan_reduction` refuses the request.
  if (wanted(ReductionAlgorithm::ReduceBroadcast) && request.gather == CollectiveAlgorithm::Auto) {
    for (const ReductionAlgorithm first : first_choices(REDUCE_ALGORITHMS)) {
      out.push_back({ReductionAlgorithm::ReduceBroadcast, first, CollectiveAlgorithm::Direct});
    }
  }
  return out;
}

struct Written {
  std::vector<Stage> stages;
  FoldLayout expected;
  std::uint64_t scratch = 0;
};

// The take functions move the writer's contents out, so they come after `write` and the writer is
// dropped here.
Written write(const Topology& topology, const ReductionRequest& request, const Choice& choice) {
  Writer writer(topology, request);
  writer.write(choice);
  Written out;
  out.scratch = writer.scratch_used();
  out.stages = writer.take_stages();
  out.expected = writer.take_expected();
  return out;
}

}  // namespace

// Gives the smaller of two bounds, for plans with one exchange stage and for plans with several. A
// refused request or a single tile gives 0, so 0 does not say that the request is valid.
std::uint64_t reduction_lower_bound(const Topology& topology, const ReductionRequest& request) {
  const auto valid = check_request(topology, request);
  if (!valid || valid->n < 2) return 0;
  const std::uint64_t n = valid->n, w = request.words;
  const std::uint64_t c = request.combine_cycles_per_word, s = request.stage_cycles;
  // The busiest tile's traffic with one exchange stage (raw contributions only) and with several.
  std::uint64_t one = 0, several = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint16_t t = request.tiles[i];
    const std::uint64_t setup = setup_of(topology, t);
    switch (request.kind) {
      case ReductionKind::ReduceScatter:
        one = std::max(one, (n - 1) * w + (n - 1) * w + receives((n - 1) * w) * setup);
        several = std::max(several, (n - 1) * w + w + receives(w) * setup);
        break;
      case ReductionKind::AllReduce:
        one = std::max(one, w + (n - 1) * w + receives((n - 1) * w) * setup);
        several = std::max(several, w + w + receives(w) * setup);
        break;
      case ReductionKind::Reduce:
        // The root only has to receive and the other tiles only have to send. In one stage the
        // root must take in all n - 1 contributions; with several, others can combine first and it
        // needs as little as one vector.
        if (i == request.root) {
          one = std::max(one, (n - 1) * w + receives((n - 1) * w) * setup);
          several = std::max(several, w + receives(w) * setup);
        } else {
          one = std::max(one, w);
          several = std::max(several, w);
        }
        break;
    }
  }
  // Combines: every result word's tree has N - 1 pairs. Reduce-scatter's N results share none,
  // so N (N - 1) w word combines spread over N tiles; all-reduce and reduce need (N - 1) w, and
  // with one exchange stage the tiles that hold results must make them themselves.
  const std::uint64_t spread =
      request.kind == ReductionKind::ReduceScatter ? (n - 1) * w : ((n - 1) * w + n - 1) / n;
  const std::uint64_t alone = (n - 1) * w;
  // One exchange and one combine have one boundary. With a second exchange there are at least
  // three stages and so two boundaries. A plan may be of either sort, hence the minimum.
  return std::min(one + c * alone + s, several + c * spread + 2 * s);
}

// Goes over the candidates twice. The first pass writes each plan just to learn its scratch need
// and its bound; the second compiles them, cheapest bound first, and skips those that can no
// longer win.
std::expected<Reduction, ReductionError> plan_reduction(const Topology& topology,
                                                        const ReductionRequest& request,
                                                        const CompileOptions& options) {
  const auto valid = check_request(topology, request);
  if (!valid) return std::unexpected(valid.error());
  const StageCosts costs{request.combine_cycles_per_word, request.stage_cycles};
  Reduction out;
  out.lower_bound = reduction_lower_bound(topology, request);
  const std::vector<Choice> choices = candidates(request);
  struct Candidate {
    Choice choice;
    std::size_t order;
    std::uint64_t bound;
  };
  std::vector<Candidate> viable;
  std::optional<ReductionError> first_refusal;
  for (std::size_t order = 0; order < choices.size(); ++order) {
    const Written written = write(topology, request, choices[order]);
    if (auto refusal = check_scratch(request, *valid, written.scratch)) {
      // Kept for the error message in case no candidate fits. One that fits makes the refusals of
      // the others irrelevant.
      if (!first_refusal) first_refusal = refusal;
      continue;
    }
    viable.push_back({choices[order], order, plan_bound(topology, written.stages, costs)});
    // With one tile every choice writes the same plan without stages, so the first is enough.
    if (choices.size() == 1 || valid->n == 1) break;
  }
  if (viable.empty()) {
    return std::unexpected(
        first_refusal.value_or(refused("algorithm", "no algorithm applies to this request",
                                       static_cast<std::uint32_t>(request.algorithm))));
  }
  // Low bounds first, so that a good plan is found early and more of the rest can be skipped. The
  // sort is stable, so equal bounds keep their list order.
  std::stable_sort(viable.begin(), viable.end(),
                   [](const Candidate& a, const Candidate& b) { return a.bound < b.bound; });
  std::optional<std::pair<std::uint64_t, std::size_t>> best;
  std::optional<StagedCompileError> failure;
  for (const Candidate& candidate : viable) {
    // A bound above the best cost cannot win. At an equal bound the candidate could at best tie,
    // which helps it only if it comes earlier in the list: with best cost 500 at place 4, a bound
    // of 500 is still compiled at place 2 but not at place 6.
    if (best && (candidate.bound > best->first ||
                 (candidate.bound == best->first && candidate.order > best->second))) {
      continue;
    }
    // Written again because the first pass kept just the bound. Writing depends on nothing but the
    // request and the choice, so the plan is the same one that was judged.
    Written written = write(topology, request, candidate.choice);
    StagedPlan plan{std::move(written.stages)};
    auto compiled = compile_staged(topology, plan, options, costs);
    if (!compiled) {
      // A candidate that does not compile is passed over. Its error is reported only if none
      // compiles, and then it is the first one in order of bounds.
      if (!failure) failure = compiled.error();
      continue;
    }
    const std::uint64_t cost = compiled->figures.cost;
    // Ties go to the earlier place in the candidate list, so the outcome does not depend on the
    // order in which candidates were compiled.
    if (!best || cost < best->first || (cost == best->first && candidate.order < best->second)) {
      best = {cost, candidate.order};
      out.algorithm = candidate.choice.algorithm;
      out.first = candidate.choice.first;
      out.gather = candidate.choice.gather;
      out.plan = std::move(plan);
      out.expected = std::move(written.expected);
      out.compiled = *std::move(compiled);
      // Fits in 32 bits, since `check_scratch` has accepted this amount as lying within tile
      // memory.
      out.scratch_bytes = static_cast<std::uint32_t>(written.scratch);
    }
  }
  if (!best) {
    ReductionError error = refused("algorithm", "no algorithm gives stages that compile", 0);
    error.compile = failure;
    return std::unexpected(error);
  }
  return out;
}

// Parts that are not set are left out and not printed as empty, so the text has a varying number
// of fields.
std::string to_string(const ReductionError& e) {
  std::string out = "ReductionError { parameter: " + std::string(e.parameter);
  if (e.index) out += ", index: " + std::to_string(*e.index);
  out += ", value: " + std::to_string(e.value);
  if (e.needed) out += ", needed: " + std::to_string(*e.needed);
  out += ", rule: " + std::string(e.rule);
  if (e.compile) out += ", compile: " + to_string(*e.compile);
  return out + " }";
}

std::string describe(const ReductionError& e) {
  std::string out(e.parameter);
  if (e.index) out += "[" + std::to_string(*e.index) + "]";
  // With a compile error the value says nothing useful, so the rule is followed directly by the
  // stage's own description.
  if (e.compile) return out + ": " + std::string(e.rule) + " (" + describe(*e.compile) + ")";
  // The value is one plain number for every parameter, so the parameter's name decides how it is
  // shown: as an algorithm's name, as a hex address or as a decimal. Tile 7 repeated at index 3
  // reads "tiles[3] 7: listed more than once". A new parameter that holds an enumeration or an
  // address needs its own branch here.
  if (e.parameter == "algorithm" || e.parameter == "first") {
    out += " " + std::string(reduction_algorithm_name(static_cast<ReductionAlgorithm>(e.value)));
  } else if (e.parameter == "gather") {
    out += " " + std::string(collective_algorithm_name(static_cast<CollectiveAlgorithm>(e.value)));
  } else if (e.parameter == "source" || e.parameter == "destination" || e.parameter == "scratch") {
    out += " " + hex(e.value);
  } else {
    out += " " + std::to_string(e.value);
  }
  out += ": " + std::string(e.rule);
  if (e.needed) out += " (" + std::to_string(*e.needed) + " bytes needed)";
  return out;
}

}  // namespace loomwire
