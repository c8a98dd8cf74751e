/*
 * Checks planned reduce-scatter, reduce and all-reduce operations from several independent sides.
 * A request built by request_for goes through plan_reduction; check_staged then judges the
 * compiled stages against the stated fold layout, expect_model compares that layout with a model
 * that knows no algorithm, and run replays the stages on concrete words. Further tests damage a
 * working plan or request and expect the refusal to name the right cause. The tests share one
 * topology and one set of compile options but build their own plans, so they do not depend on the
 * order they run in.
 */
#include "loomwire/reductions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace loomwire {
namespace {

// Built on first use and then shared by reference, so the many plans made here do not rebuild it.
const Topology& topology() {
  static const Topology t = Topology::t1472();
  return t;
}

// Greedy keeps the Debug suite fast; the plans are the same, only horizons differ.
const CompileOptions FAST{
    .scheduler = Scheduler::Greedy, .improvement_budget = 0, .max_program_words = 0};

// Gives count consecutive tile numbers, so range_of(10, 7) is 10 to 16. The cast is needed because
// adding two 16-bit values yields an int.
std::vector<std::uint16_t> range_of(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t i = 0; i < count; ++i) tiles.push_back(static_cast<std::uint16_t>(first + i));
  return tiles;
}

struct TileList {
  const char* name;
  std::vector<std::uint16_t> tiles;
};

// The sizes cover a single tile, powers of two and counts that are not (3, 6, 7, 11), because
// halving and doubling schemes treat those differently. The scattered list is deliberately
// unsorted: a tile's position in the list, not its number, decides its block and whether it is the
// root.
const std::vector<TileList>& tile_lists() {
  static const std::vector<TileList> lists = {
      {"one", {7}},
      {"two", {0, 1}},
      {"three", {3, 4, 5}},
      {"prime", range_of(10, 7)},
      {"power_of_two", range_of(0, 8)},
      {"scattered", {1300, 5, 900, 64, 17, 1471}},
      {"eleven", range_of(100, 11)},
  };
  return lists;
}

// One complete choice of algorithm. first and gather apply to the two phases of a composed
// all-reduce; Auto there means the choice is not pinned, and label leaves it out.
struct Algorithms {
  ReductionKind kind;
  ReductionAlgorithm algorithm;
  ReductionAlgorithm first;
  CollectiveAlgorithm gather;
};

// Lists the choices to test from what reduction_algorithms reports, so an algorithm added there is
// picked up without a change here. All-reduce is expanded by hand: direct, then each
// reduce-scatter algorithm paired with three gathers, then each reduce algorithm followed by a
// broadcast.
std::vector<Algorithms> every_algorithm() {
  std::vector<Algorithms> out;
  for (const ReductionAlgorithm a : reduction_algorithms(ReductionKind::ReduceScatter)) {
    out.push_back(
        {ReductionKind::ReduceScatter, a, ReductionAlgorithm::Auto, CollectiveAlgorithm::Auto});
  }
  for (const ReductionAlgorithm a : reduction_algorithms(ReductionKind::Reduce)) {
    out.push_back({ReductionKind::Reduce, a, ReductionAlgorithm::Auto, CollectiveAlgorithm::Auto});
  }
  out.push_back({ReductionKind::AllReduce, ReductionAlgorithm::Direct, ReductionAlgorithm::Auto,
                 CollectiveAlgorithm::Auto});
  for (const ReductionAlgorithm first : reduction_algorithms(ReductionKind::ReduceScatter)) {
    for (const CollectiveAlgorithm gather :
         {CollectiveAlgorithm::Direct, CollectiveAlgorithm::RecursiveDoubling,
          CollectiveAlgorithm::Ring}) {
      out.push_back(
          {ReductionKind::AllReduce, ReductionAlgorithm::ReduceScatterAllGather, first, gather});
    }
  }
  for (const ReductionAlgorithm first : reduction_algorithms(ReductionKind::Reduce)) {
    out.push_back({ReductionKind::AllReduce, ReductionAlgorithm::ReduceBroadcast, first,
                   CollectiveAlgorithm::Auto});
  }
  return out;
}

// The fixed addresses leave 0x2F000 bytes for the source, 0x10000 for the destination, and scratch
// above both. A reduce-scatter source holds one block per tile, so it grows with tiles times words
// and needs the largest gap; a new test with bigger sizes must still fit. root is a position in
// tiles, not a tile number.
ReductionRequest request_for(const Algorithms& a, const std::vector<std::uint16_t>& tiles,
                             std::uint32_t words, std::uint32_t root = 0) {
  ReductionRequest request;
  request.kind = a.kind;
  request.tiles = tiles;
  request.words = words;
  request.source = 0x1000;
  request.destination = 0x30000;
  request.scratch = 0x40000;
  request.root = root;
  request.arity = 3;
  request.algorithm = a.algorithm;
  request.first = a.first;
  request.gather = a.gather;
  return request;
}

std::string label(const Algorithms& a) {
  std::string out = std::string(reduction_kind_name(a.kind)) + "/" +
                    std::string(reduction_algorithm_name(a.algorithm));
  if (a.first != ReductionAlgorithm::Auto)
    out += "/" + std::string(reduction_algorithm_name(a.first));
  if (a.gather != CollectiveAlgorithm::Auto)
    out += "/" + std::string(collective_algorithm_name(a.gather));
  return out;
}

// The model: what each result word must fold, from the table of what each reduction computes,
// independent of any algorithm. Keyed by (tile, byte address) of the result word.
using Leaves = std::multiset<std::pair<std::uint16_t, std::uint32_t>>;
// Builds the expected contributions word by word. The multiset matters: a contribution folded
// twice differs from one folded once, which a plain set would hide.
std::map<std::pair<std::uint16_t, std::uint32_t>, Leaves> model(const ReductionRequest& r) {
  std::map<std::pair<std::uint16_t, std::uint32_t>, Leaves> out;
  const auto n = static_cast<std::uint32_t>(r.tiles.size());
  const std::uint32_t block = r.words * 4;
  // The leaves of one result word: the same byte address on each participating tile.
  const auto all = [&](std::uint32_t address) {
    Leaves leaves;
    for (const std::uint16_t t : r.tiles) leaves.insert({t, address});
    return leaves;
  };
  for (std::uint32_t k = 0; k < r.words; ++k) {
    // With one tile there is nothing to fold, so the result is the source word itself, in place,
    // and the destination is not used.
    if (n == 1) {
      out[{r.tiles[0], r.source + 4 * k}] = all(r.source + 4 * k);
      continue;
    }
    switch (r.kind) {
      case ReductionKind::ReduceScatter:
        for (std::uint32_t j = 0; j < n; ++j) {
          // Tile at position j receives the fold of block j. With 3 words a block is 12 bytes, so
          // position 2, word 1 folds source + 24 + 4 on all the tiles.
          out[{r.tiles[j], r.destination + 4 * k}] = all(r.source + j * block + 4 * k);
        }
        break;
      case ReductionKind::Reduce:
        out[{r.tiles[r.root], r.destination + 4 * k}] = all(r.source + 4 * k);
        break;
      case ReductionKind::AllReduce:
        for (const std::uint16_t t : r.tiles)
          out[{t, r.destination + 4 * k}] = all(r.source + 4 * k);
        break;
    }
  }
  return out;
}

// The tree of one word in the nested form, for comparing trees between tiles.
std::string tree_text(const std::vector<FoldNode>& folds, std::uint32_t node, std::uint64_t shift) {
  const FoldNode& f = folds[node];
  switch (f.kind) {
    case FoldKind::Leaf:
      return "(" + std::to_string(f.tile) + "@" + std::to_string(f.address + shift) + ")";
    case FoldKind::Pair:
      return "[" + tree_text(folds, f.left, shift) + "," + tree_text(folds, f.right, shift) + "]";
    case FoldKind::Shifted:
      return tree_text(folds, f.left, shift + f.address);
  }
  return "?";
}

// The expected result against the model: the same words, each folding exactly its contributions,
// and on all-reduce the same tree at one offset on every tile.
void expect_model(const ReductionRequest& request, const FoldLayout& expected) {
  const auto want = model(request);
  std::map<std::pair<std::uint16_t, std::uint32_t>, Leaves> got;
  // Keyed by address without the tile, so the first tile to name a word sets the tree and later
  // tiles are compared with it.
  std::map<std::uint32_t, std::string> tree_at_offset;
  for (const FoldEntry& entry : expected.entries) {
    const auto leaves = fold_leaves(expected.folds, entry.fold);
    ASSERT_TRUE(leaves.has_value());
    for (std::uint32_t k = 0; k < entry.words; ++k) {
      Leaves word;
      for (const auto& [tile, address] : *leaves) word.insert({tile, address + 4 * k});
      const std::pair<std::uint16_t, std::uint32_t> at{entry.tile, entry.address + 4 * k};
      EXPECT_EQ(got.count(at), 0U) << "word named twice";
      got[at] = word;
      if (request.kind == ReductionKind::AllReduce) {
        const std::string text = tree_text(expected.folds, entry.fold, 4ULL * k);
        const auto [it, added] = tree_at_offset.emplace(entry.address + 4 * k, text);
        if (!added) {
          EXPECT_EQ(it->second, text) << "two tiles fold one word differently";
        }
      }
    }
  }
  // Comparing the whole maps also catches a result word that is missing and one that nobody asked
  // for.
  EXPECT_EQ(got, want);
}

// Runs each algorithm over each tile list and three lengths, and checks the proof, the model and
// the cost bound together. The root sits in the middle of the list, for example position 3 of 7,
// so a plan that only works for the first tile fails.
TEST(ReductionsTest, EveryAlgorithmHoldsAndMatchesTheModel) {
  for (const Algorithms& a : every_algorithm()) {
    for (const TileList& list : tile_lists()) {
      for (const std::uint32_t words : {1U, 3U, 10U}) {
        const std::uint32_t root = static_cast<std::uint32_t>(list.tiles.size() / 2);
        const ReductionRequest request = request_for(a, list.tiles, words, root);
        SCOPED_TRACE(label(a) + " " + list.name + " words " + std::to_string(words));
        const auto reduction = plan_reduction(topology(), request, FAST);
        ASSERT_TRUE(reduction.has_value()) << describe(reduction.error());
        const StagedReport report =
            check_staged(topology(), reduction->compiled, reduction->expected, &reduction->plan);
        // Reports the findings one by one, so a failure shows the reason and not just that holds()
        // was false.
        for (const StagedFinding& f : report.findings) ADD_FAILURE() << to_string(f);
        EXPECT_TRUE(report.holds());
        expect_model(request, reduction->expected);
        EXPECT_LE(reduction->lower_bound, reduction->compiled.figures.cost);
        // The result of a single tile is already in its source, so the plan must contain no stages
        // at all.
        if (list.tiles.size() == 1) {
          EXPECT_TRUE(reduction->plan.stages.empty());
        }
      }
    }
  }
}

// With the cut at 4148, a 5000-word vector travels as 4148 and 852 words. This exercises the
// addresses of the second piece, which the short lengths elsewhere never reach.
TEST(ReductionsTest, LongBlocksGoInPieces) {
  // 5000 words: every transfer is cut at 4148 words.
  for (const Algorithms& a : every_algorithm()) {
    if (a.kind == ReductionKind::ReduceScatter) continue;  // 3 x 20 KB blocks fit; keep it quick
    const ReductionRequest request = request_for(a, {2, 40, 700}, 5000);
    SCOPED_TRACE(label(a));
    const auto reduction = plan_reduction(topology(), request, FAST);
    ASSERT_TRUE(reduction.has_value()) << describe(reduction.error());
    EXPECT_TRUE(check_staged(topology(), reduction->compiled, reduction->expected, &reduction->plan)
                    .holds());
    expect_model(request, reduction->expected);
  }
}

// Plans the same request twice to show that Auto gives an identical plan and layout, then plans
// each explicit choice of the same kind and requires that none is cheaper. Twelve tiles is not a
// power of two, and the two lengths give Auto both a very short and a longer vector to weigh.
TEST(ReductionsTest, AutoIsDeterministicAndNoCostlierThanAnyAlgorithm) {
  for (const ReductionKind kind :
       {ReductionKind::ReduceScatter, ReductionKind::Reduce, ReductionKind::AllReduce}) {
    for (const std::uint32_t words : {1U, 40U}) {
      ReductionRequest request = request_for(
          {kind, ReductionAlgorithm::Auto, ReductionAlgorithm::Auto, CollectiveAlgorithm::Auto},
          range_of(0, 12), words);
      SCOPED_TRACE(std::string(reduction_kind_name(kind)) + " " + std::to_string(words));
      const auto chosen = plan_reduction(topology(), request, FAST);
      const auto again = plan_reduction(topology(), request, FAST);
      ASSERT_TRUE(chosen && again);
      EXPECT_EQ(chosen->plan, again->plan);
      EXPECT_EQ(chosen->expected, again->expected);
      for (const Algorithms& a : every_algorithm()) {
        if (a.kind != kind) continue;
        const auto one = plan_reduction(topology(), request_for(a, request.tiles, words), FAST);
        ASSERT_TRUE(one.has_value());
        EXPECT_LE(chosen->compiled.figures.cost, one->compiled.figures.cost) << label(a);
      }
    }
  }
}

// Concrete replay: seeded words, the compiled deliveries timed as the placements say (a send reads
// its words when it starts, a receive writes them when its row ends) and the combine steps run
// with an operation on words.
using Memory = std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t>;

template <class Op>
void run(const StagedPlan& plan, const CompiledStagedPlan& compiled, Memory& memory, Op op) {
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    const CompiledStage& stage = compiled.stages[s];
    if (stage.kind == StageKind::Combine) {
      // Steps run in list order, so a later step on a tile can use the result of an earlier one.
      for (const CombineStep& step : stage.combines) {
        // The whole output is computed before any of it is stored, so a step whose result is also
        // its left operand reads only old values.
        std::vector<std::uint32_t> out(step.words);
        for (std::uint32_t k = 0; k < step.words; ++k) {
          out[k] =
              op(memory[{step.tile, step.left + 4 * k}], memory[{step.tile, step.right + 4 * k}]);
        }
        for (std::uint32_t k = 0; k < step.words; ++k)
          memory[{step.tile, step.result + 4 * k}] = out[k];
      }
      continue;
    }
    // The compiled stage supplies the timing, while addresses and lengths come from the plan. Both
    // must therefore be the matching pair, with placements[t] belonging to transfers[t].
    const std::vector<Transfer>& transfers = plan.stages[s].transfers;
    // (cycle, 0 for a write / 1 for a read, transfer, receiver)
    std::vector<std::tuple<std::uint32_t, int, std::size_t, std::size_t>> events;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      const TransferPlacement& placement = stage.exchange.placements[t];
      events.emplace_back(placement.send_start, 1, t, 0);
      for (std::size_t r = 0; r < transfers[t].receivers.size(); ++r) {
        events.emplace_back(placement.receiver_ends[r], 0, t, r);
      }
    }
    // At equal cycles the tuple order puts writes before reads. If a receive ends at cycle 50 and
    // a send from the same address starts at cycle 50, (50, 0, ...) comes before (50, 1, ...) and
    // the send forwards the new words.
    std::sort(events.begin(), events.end());
    // Words are captured when the send starts and delivered from here, so overwriting the sender's
    // memory while the transfer is under way does not change what arrives.
    std::vector<std::vector<std::uint32_t>> sent(transfers.size());
    for (const auto& [cycle, read, t, r] : events) {
      const Transfer& transfer = transfers[t];
      if (read == 1) {
        for (std::uint32_t k = 0; k < transfer.words; ++k) {
          sent[t].push_back(memory[{transfer.sender, transfer.source_address + 4 * k}]);
        }
      } else {
        ASSERT_EQ(sent[t].size(), transfer.words) << "a receive ends before its send starts";
        for (std::uint32_t k = 0; k < transfer.words; ++k) {
          memory[{transfer.receivers[r].tile, transfer.receivers[r].address + 4 * k}] = sent[t][k];
        }
      }
    }
  }
}

// 2x2 matrices over the integers mod 256, one per word: associative, not commutative.
std::uint32_t matrix_product(std::uint32_t x, std::uint32_t y) {
  const auto at = [](std::uint32_t m, int i) { return (m >> (8 * i)) & 0xFFU; };
  const std::uint32_t a = at(x, 0), b = at(x, 1), c = at(x, 2), d = at(x, 3);
  const std::uint32_t e = at(y, 0), f = at(y, 1), g = at(y, 2), h = at(y, 3);
  return ((a * e + b * g) & 0xFFU) | (((a * f + b * h) & 0xFFU) << 8U) |
         (((c * e + d * g) & 0xFFU) << 16U) | (((c * f + d * h) & 0xFFU) << 24U);
}

// Computes the value that the stated tree gives on the initial words, with the same walk and shift
// rule as tree_text. initial is not const because operator[] may insert a zero for a word that is
// not there.
std::uint32_t evaluate(const std::vector<FoldNode>& folds, std::uint32_t node, std::uint64_t shift,
                       Memory& initial) {
  const FoldNode& f = folds[node];
  switch (f.kind) {
    case FoldKind::Leaf:
      return initial[{f.tile, static_cast<std::uint32_t>(f.address + shift)}];
    case FoldKind::Pair:
      return matrix_product(evaluate(folds, f.left, shift, initial),
                            evaluate(folds, f.right, shift, initial));
    case FoldKind::Shifted:
      return evaluate(folds, f.left, shift + f.address, initial);
  }
  return 0;
}

// Replays each plan with two operations. Addition gives the plain sums that the model predicts,
// whatever the order; the matrix product depends on order, so it checks that the stages follow the
// tree in the layout. The fixed seed makes failures repeatable.
TEST(ReductionsTest, ConcreteReplayGivesTheSumsAndFollowsTheStatedTree) {
  std::mt19937 random(20260101);
  for (const Algorithms& a : every_algorithm()) {
    for (const TileList& list : tile_lists()) {
      const std::uint32_t words = 5;
      const ReductionRequest request =
          request_for(a, list.tiles, words, static_cast<std::uint32_t>(list.tiles.size() - 1));
      SCOPED_TRACE(label(a) + " " + list.name);
      const auto reduction = plan_reduction(topology(), request, FAST);
      ASSERT_TRUE(reduction.has_value());
      Memory initial;
      // Only the ranges that the layout calls inputs get random words; scratch and other bytes
      // start as zero.
      for (const HeldRange& held : reduction->expected.inputs) {
        for (std::uint32_t k = 0; k < held.words; ++k) {
          initial[{held.tile, held.address + 4 * k}] = static_cast<std::uint32_t>(random());
        }
      }
      // Each replay works on its own copy, because the expected values below are still computed
      // from the untouched initial words.
      Memory sums = initial;
      run(reduction->plan, reduction->compiled, sums,
          [](std::uint32_t x, std::uint32_t y) { return x + y; });
      Memory products = initial;
      run(reduction->plan, reduction->compiled, products, matrix_product);
      for (const auto& [at, leaves] : model(request)) {
        std::uint32_t host = 0;
        // Unsigned addition wraps modulo 2^32 here and in the replay alike, so overflow cannot
        // cause a difference.
        for (const auto& [tile, address] : leaves) host += initial[{tile, address}];
        EXPECT_EQ(sums[at], host) << "tile " << at.first << " address " << at.second;
      }
      for (const FoldEntry& entry : reduction->expected.entries) {
        for (std::uint32_t k = 0; k < entry.words; ++k) {
          const std::uint32_t stated =
              evaluate(reduction->expected.folds, entry.fold, 4ULL * k, initial);
          EXPECT_EQ(products[std::make_pair(entry.tile, entry.address + 4 * k)], stated);
        }
      }
    }
  }
}

// Mutations the proof must refuse.

struct Planned {
  Reduction reduction;
  ReductionRequest request;
};

// Makes the working plan that a test then damages. Tiles start at 20, so planned(..., 4) uses
// tiles 20 to 23, and each vector or block has 4 words.
Planned planned(ReductionKind kind, ReductionAlgorithm algorithm, std::uint16_t tiles,
                ReductionAlgorithm first = ReductionAlgorithm::Auto) {
  Planned out;
  out.request =
      request_for({kind, algorithm, first, CollectiveAlgorithm::Auto}, range_of(20, tiles), 4);
  auto reduction = plan_reduction(topology(), out.request, FAST);
  EXPECT_TRUE(reduction.has_value());
  out.reduction = *reduction;
  return out;
}

// Judges an altered compiled plan against the layout of the original. No plan is passed, since the
// altered stages no longer correspond to reduction.plan.
StagedReport recheck(const Reduction& reduction, const CompiledStagedPlan& compiled) {
  return check_staged(topology(), compiled, reduction.expected);
}

std::vector<StagedFindingKind> kinds_of(const StagedReport& report) {
  std::vector<StagedFindingKind> out;
  for (const StagedFinding& f : report.findings) out.push_back(f.kind);
  return out;
}

bool has(const StagedReport& report, StagedFindingKind kind) {
  const auto kinds = kinds_of(report);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Returns the number of stages when there is no combine, so callers assert that the index is in
// range before using it.
std::size_t first_combine(const CompiledStagedPlan& compiled) {
  for (std::size_t s = 0; s < compiled.stages.size(); ++s) {
    if (compiled.stages[s].kind == StageKind::Combine) return s;
  }
  return compiled.stages.size();
}

// Three small changes to one combine stage, each to be refused with its own wording. Five tiles
// give enough steps for the second one to be dropped, repeated or turned round.
TEST(ReductionsTest, DroppedDoubledOrReorderedCombinesAreRefused) {
  const Planned p = planned(ReductionKind::ReduceScatter, ReductionAlgorithm::Direct, 5);
  const std::size_t s = first_combine(p.reduction.compiled);
  ASSERT_LT(s, p.reduction.compiled.stages.size());
  {
    CompiledStagedPlan dropped = p.reduction.compiled;
    dropped.stages[s].combines.erase(dropped.stages[s].combines.begin() + 1);
    const StagedReport report = recheck(p.reduction, dropped);
    ASSERT_TRUE(has(report, StagedFindingKind::ResultNotMet));
    EXPECT_NE(report.findings.back().message.find("misses the contribution"), std::string::npos)
        << report.findings.back().message;
  }
  {
    CompiledStagedPlan doubled = p.reduction.compiled;
    auto& steps = doubled.stages[s].combines;
    // Repeats the second step directly after itself, so what it adds is folded in once more.
    // Passing an element of the same vector is allowed: insert must work even when its argument
    // refers into the container.
    steps.insert(steps.begin() + 2, steps[1]);
    const StagedReport report = recheck(p.reduction, doubled);
    ASSERT_TRUE(has(report, StagedFindingKind::ResultNotMet));
    EXPECT_NE(report.findings.back().message.find("twice"), std::string::npos)
        << report.findings.back().message;
  }
  {
    CompiledStagedPlan reordered = p.reduction.compiled;
    CombineStep& step = reordered.stages[s].combines[1];
    // The same contributions are still folded, each once, so only the comparison of order can
    // notice this change.
    std::swap(step.left, step.right);
    const StagedReport report = recheck(p.reduction, reordered);
    ASSERT_TRUE(has(report, StagedFindingKind::ResultNotMet));
    EXPECT_NE(report.findings.back().message.find("another order"), std::string::npos)
        << report.findings.back().message;
  }
}

TEST(ReductionsTest, ARelaySentAStageEarlyIsRefused) {
  // The ring forwards in round 2 what it combined in round 1; sent in round 1, the relay reads
  // scratch bytes nothing wrote yet.
  Planned p = planned(ReductionKind::ReduceScatter, ReductionAlgorithm::Ring, 5);
  StagedPlan plan = p.reduction.plan;
  ASSERT_GE(plan.stages.size(), 4U);
  ASSERT_EQ(plan.stages[2].kind, StageKind::Exchange);
  Transfer relay = plan.stages[2].transfers.front();
  plan.stages[2].transfers.erase(plan.stages[2].transfers.begin());
  // A different receiver address keeps the early stage free of racing receives.
  relay.receivers.front().address += 0x8000;
  plan.stages[0].transfers.push_back(relay);
  // The change is made in the plan and not in the compiled stages, so it has to be compiled again
  // to get placements for the moved transfer. Compiling is expected to succeed; the fault is left
  // for check_staged to find.
  const auto compiled = compile_staged(topology(), plan, FAST);
  ASSERT_TRUE(compiled.has_value());
  const StagedReport report = check_staged(topology(), *compiled, p.reduction.expected, &plan);
  EXPECT_FALSE(report.holds());
  EXPECT_TRUE(has(report, StagedFindingKind::CombineUnwritten))
      << ::testing::PrintToString(kinds_of(report));
}

TEST(ReductionsTest, APartialSumForwardedBeforeItIsCombinedIsRefused) {
  // Swapping the first combine stage with the exchange after it forwards partials not yet folded.
  Planned p = planned(ReductionKind::ReduceScatter, ReductionAlgorithm::RecursiveHalving, 8);
  CompiledStagedPlan swapped = p.reduction.compiled;
  ASSERT_GE(swapped.stages.size(), 3U);
  std::swap(swapped.stages[1], swapped.stages[2]);
  const StagedReport report = recheck(p.reduction, swapped);
  EXPECT_FALSE(report.holds());
  // Either finding is accepted: moving the combine may leave it reading bytes not yet received, or
  // leave the final words without a contribution.
  EXPECT_TRUE(has(report, StagedFindingKind::ResultNotMet) ||
              has(report, StagedFindingKind::CombineUnwritten));
}

// Swapping the operands of one step on one tile keeps the contributions complete, but all-reduce
// needs the same tree on each tile. Tiles 20, 22 and 23 stay as they were, so exactly one error is
// expected and it must name tile 21.
TEST(ReductionsTest, TwoAllReduceTilesWithDifferentTreesAreRefused) {
  Planned p = planned(ReductionKind::AllReduce, ReductionAlgorithm::Direct, 4);
  CompiledStagedPlan changed = p.reduction.compiled;
  const std::size_t s = first_combine(changed);
  ASSERT_LT(s, changed.stages.size());
  // Tile 21 folds its first two vectors the other way round: its tree differs from the others'.
  for (CombineStep& step : changed.stages[s].combines) {
    if (step.tile == 21) {
      std::swap(step.left, step.right);
      break;
    }
  }
  const StagedReport report = recheck(p.reduction, changed);
  ASSERT_EQ(report.errors(), 1U);
  EXPECT_EQ(report.findings[0].kind, StagedFindingKind::ResultNotMet);
  EXPECT_EQ(report.findings[0].tile, std::optional<std::uint16_t>(21));
}

// Appends one bad step at a time to the first combine stage and checks that the first finding
// gives its kind, stage and step index.
TEST(ReductionsTest, BadCombineStepsNameTheStageTileAndStep) {
  Planned p = planned(ReductionKind::Reduce, ReductionAlgorithm::Direct, 3);
  const std::size_t s = first_combine(p.reduction.compiled);
  struct Case {
    const char* name;
    CombineStep step;
    StagedFindingKind kind;
  };
  // The step fields are tile, words, left, right and result. Two words from 0xFFFFC end at
  // 0x100004. Four words from 0x1000 end at 0x1010, so a result at 0x1004 overlaps the left
  // operand without coinciding with it; an exact overlap is allowed, as the next test shows. In
  // the unwritten case, 0x90000 is neither an input nor written by the plan.
  const Case cases[] = {
      {"tile", {1500, 1, 0, 4, 8}, StagedFindingKind::CombineTile},
      {"words", {20, 0, 0, 4, 8}, StagedFindingKind::CombineWords},
      {"past_memory", {20, 2, 0xFFFFC, 0, 0x100}, StagedFindingKind::CombinePastMemory},
      {"partial_overlap", {20, 4, 0x1000, 0x2000, 0x1004}, StagedFindingKind::CombineOverlap},
      {"unwritten", {20, 1, 0x90000, 0x1000, 0x91000}, StagedFindingKind::CombineUnwritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledStagedPlan bad = p.reduction.compiled;
    bad.stages[s].combines.push_back(c.step);
    const StagedReport report = recheck(p.reduction, bad);
    ASSERT_FALSE(report.findings.empty());
    const StagedFinding& f = report.findings.front();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.stage, s);
    // The bad step was pushed last, so its index is the size less one.
    EXPECT_EQ(f.step, static_cast<std::uint32_t>(bad.stages[s].combines.size() - 1));
    EXPECT_NE(f.message.find("stage " + std::to_string(s) + ": tile " +
                             std::to_string(c.step.tile) + " step "),
              std::string::npos)
        << f.message;
  }
}

TEST(ReductionsTest, InPlaceCombinesAreSoundAndAHandWrittenPlanHolds) {
  // Gather into tile 0, fold there, broadcast the result.
  StagedPlan plan;
  Stage gather;
  // Each transfer carries 8 bytes, so the vectors of tiles 1 and 2 land side by side at 0x200 and
  // 0x208. Only the combine stage sets its kind; the other two rely on the default being an
  // exchange.
  gather.transfers = {
      {.sender = 1, .source_address = 0x100, .words = 2, .receivers = {{0, 0x200}}, .after = {}},
      {.sender = 2, .source_address = 0x100, .words = 2, .receivers = {{0, 0x208}}, .after = {}}};
  Stage fold;
  fold.kind = StageKind::Combine;
  // The first step folds tile 0's own words with those of tile 1 into 0x300; the second adds tile
  // 2's words, reading and writing 0x300 in place.
  fold.combines = {{0, 2, 0x100, 0x200, 0x300}, {0, 2, 0x300, 0x208, 0x300}};
  Stage broadcast;
  broadcast.transfers = {{.sender = 0,
                          .source_address = 0x300,
                          .words = 2,
                          .receivers = {{1, 0x300}, {2, 0x300}},
                          .after = {}}};
  plan.stages = {gather, fold, broadcast};
  FoldLayout expected;
  expected.inputs = {{0, 0x100, 2}, {1, 0x100, 2}, {2, 0x100, 2}};
  // Children are given by index into this list: node 2 is the pair (0, 1) and node 4 is the pair
  // (2, 3), so the root 4 stands for ((tile 0, tile 1), tile 2), the order of the two combine
  // steps.
  expected.folds = {{FoldKind::Leaf, 0, 0x100, 0, 0},
                    {FoldKind::Leaf, 1, 0x100, 0, 0},
                    {FoldKind::Pair, 0, 0, 0, 1},
                    {FoldKind::Leaf, 2, 0x100, 0, 0},
                    {FoldKind::Pair, 0, 0, 2, 3}};
  for (const std::uint16_t t : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}})
    expected.entries.push_back({t, 0x300, 2, 4});
  const auto compiled = compile_staged(topology(), plan, FAST);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->figures.stages, 3U);
  EXPECT_EQ(compiled->figures.exchange_stages, 2U);
  // Two steps of two words each.
  EXPECT_EQ(compiled->figures.combine_words, 4U);
  const StagedReport report = check_staged(topology(), *compiled, expected, &plan);
  for (const StagedFinding& f : report.findings) ADD_FAILURE() << to_string(f);
  // A shifted reference says the same for the second word alone.
  FoldLayout second = expected;
  // Node 5 is the tree of node 4 moved on by 4 bytes, which is the fold of the second word. The
  // entry asks for just that word on tile 1, at 0x304.
  second.folds.push_back({FoldKind::Shifted, 0, 4, 4, 0});
  second.entries = {{1, 0x304, 1, 5}};
  EXPECT_TRUE(check_staged(topology(), *compiled, second, &plan).holds());
  // Without inputs every byte counts as held: the same plan still holds.
  FoldLayout held = expected;
  held.inputs.clear();
  EXPECT_TRUE(check_staged(topology(), *compiled, held).holds());
}

// parameter is the field that the error must name, and needed is the size it must report, or empty
// when no size applies.
struct BadRequest {
  const char* name;
  ReductionRequest request;
  std::string_view parameter;
  std::optional<std::uint64_t> needed;
};

// Each case starts from a request for 4 tiles of 8 words and spoils one thing, so the named
// parameter can only come from that change.
TEST(ReductionsTest, BadRequestsNameTheParameter) {
  const auto base = [](ReductionKind kind, ReductionAlgorithm algorithm) {
    return request_for({kind, algorithm, ReductionAlgorithm::Auto, CollectiveAlgorithm::Auto},
                       range_of(0, 4), 8);
  };
  std::vector<BadRequest> cases;
  {
    auto r = base(ReductionKind::Reduce, ReductionAlgorithm::Direct);
    // Positions run from 0 to 3, so 4 is the first one outside the list.
    r.root = 4;
    cases.push_back({"root_outside", r, "root", std::nullopt});
  }
  {
    auto r = base(ReductionKind::AllReduce, ReductionAlgorithm::Direct);
    r.destination = r.source + 4;
    cases.push_back({"overlapping", r, "destination", std::nullopt});
  }
  {
    auto r = base(ReductionKind::AllReduce, ReductionAlgorithm::Direct);
    r.scratch_bytes = 64;
    // Direct all-reduce needs room for the vectors of the three other tiles: 3 * 8 words * 4 bytes
    // = 96.
    cases.push_back({"scratch_too_small", r, "scratch_bytes", 96});
  }
  {
    auto r = base(ReductionKind::AllReduce, ReductionAlgorithm::Direct);
    // 96 bytes from 0xFFFC0 would end at 0x100020.
    r.scratch = 0xFFFC0;
    cases.push_back({"scratch_past_memory", r, "scratch", 96});
  }
  {
    auto r = base(ReductionKind::AllReduce, ReductionAlgorithm::Direct);
    r.scratch = r.destination;
    cases.push_back({"scratch_over_destination", r, "scratch", 96});
  }
  {
    auto r = base(ReductionKind::ReduceScatter, ReductionAlgorithm::Direct);
    r.words = 70000;
    r.source = 0;
    // The reduce-scatter source holds one block per tile, so 4 tiles of 70000 words at 4 bytes
    // make 1120000 bytes.
    cases.push_back({"block_past_memory", r, "source", 4ULL * 70000 * 4});
  }
  {
    auto r = base(ReductionKind::Reduce, ReductionAlgorithm::Ring);
    cases.push_back({"algorithm", r, "algorithm", std::nullopt});
  }
  {
    auto r = base(ReductionKind::Reduce, ReductionAlgorithm::KaryTree);
    r.arity = 1;
    cases.push_back({"arity", r, "arity", std::nullopt});
  }
  {
    auto r = base(ReductionKind::Reduce, ReductionAlgorithm::Direct);
    r.tiles = {1, 2, 1};
    cases.push_back({"repeated_tile", r, "tiles", std::nullopt});
  }
  {
    auto r = base(ReductionKind::Reduce, ReductionAlgorithm::Direct);
    r.words = 0;
    cases.push_back({"no_words", r, "words", std::nullopt});
  }
  {
    auto r = base(ReductionKind::AllReduce, ReductionAlgorithm::ReduceScatterAllGather);
    // The first phase of this composition is a reduce-scatter, and a binomial tree is not accepted
    // for it.
    r.first = ReductionAlgorithm::BinomialTree;
    cases.push_back({"first", r, "first", std::nullopt});
  }
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = plan_reduction(topology(), c.request, FAST);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().parameter, c.parameter) << to_string(result.error());
    EXPECT_EQ(result.error().needed, c.needed) << describe(result.error());
    // rfind with position 0 can only match at the start, so this requires the description to begin
    // with the parameter's name.
    EXPECT_EQ(describe(result.error()).rfind(std::string(c.parameter), 0), 0U);
  }
}

// The loops walk the enum values from 0 up to the named last one, so they depend on the values
// being consecutive. An enumerator added after AllReduce or ReduceBroadcast is not covered until
// the bound is moved.
TEST(ReductionsTest, NamesReadBack) {
  for (int k = 0; k <= static_cast<int>(ReductionKind::AllReduce); ++k) {
    const auto kind = static_cast<ReductionKind>(k);
    EXPECT_EQ(parse_reduction_kind(reduction_kind_name(kind)), kind);
  }
  for (int a = 0; a <= static_cast<int>(ReductionAlgorithm::ReduceBroadcast); ++a) {
    const auto algorithm = static_cast<ReductionAlgorithm>(a);
    EXPECT_EQ(parse_reduction_algorithm(reduction_algorithm_name(algorithm)), algorithm);
  }
  EXPECT_EQ(parse_stage_kind("combine"), StageKind::Combine);
  EXPECT_EQ(parse_fold_kind("shifted"), FoldKind::Shifted);
  EXPECT_EQ(parse_reduction_algorithm("fastest"), std::nullopt);
}

}  // namespace
}  // namespace loomwire
