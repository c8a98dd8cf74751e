// The compiler's internal pieces: the busy timelines against a plain model, the `after` order and
// circle, and the lower bound's one-tile problems against exhaustive search.
#include "compiler_timelines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "compiler_bound.hpp"
#include "compiler_order.hpp"

namespace loomwire::detail {
namespace {

// A plain model of one tile: a sorted list of busy cycles as intervals, searched cycle by cycle.
struct ModelLine {
  std::vector<std::pair<Cycle, Cycle>> busy;

  [[nodiscard]] bool free(Cycle start, Cycle end) const {
    return std::none_of(busy.begin(), busy.end(),
                        [&](const auto& b) { return start < b.second && b.first < end; });
  }
  [[nodiscard]] Cycle earliest(Cycle from, Cycle length) const {
    for (Cycle start = from;; ++start) {
      if (free(start, start + length)) return start;
    }
  }
};

TEST(TimelinesTest, EarliestFitAndInsertionMatchAPlainModel) {
  // The default shape, and chunks and groups small enough that splits, merges across chunks and
  // skipped groups all happen within a few hundred blocks.
  struct Shape {
    std::size_t chunk_blocks;
    std::size_t group_chunks;
  };
  for (const Shape shape : {Shape{Timelines::SMALL_BLOCKS, Timelines::GROUP_CHUNKS}, Shape{2, 2},
                            Shape{3, 4}, Shape{8, 2}}) {
    SCOPED_TRACE(shape.chunk_blocks);
    std::mt19937 random(25);
    std::size_t most_blocks = 0;
    const int rounds = shape.chunk_blocks == Timelines::SMALL_BLOCKS ? 20 : 5;
    for (int round = 0; round < rounds; ++round) {
      const std::size_t tiles = 1 + random() % 4;
      Timelines lines(tiles, shape.chunk_blocks, shape.group_chunks);
      std::vector<ModelLine> model(tiles);
      for (int step = 0; step < 400; ++step) {
        // Cleared and refilled, the lines answer as fresh ones do.
        if (round % 5 == 3 && step == 200) {
          lines.clear();
          for (ModelLine& line : model) line.busy.clear();
        }
        const std::size_t tile = random() % tiles;
        const Cycle from = static_cast<Cycle>(random() % 2000);
        const Cycle length = 1 + static_cast<Cycle>(random() % (round % 2 == 0 ? 8 : 60));
        const Cycle fit = lines.earliest(tile, from, length);
        ASSERT_EQ(fit, model[tile].earliest(from, length)) << "round " << round << " step " << step;
        lines.insert(tile, fit, fit + length);
        model[tile].busy.emplace_back(fit, fit + length);
      }
      // Blocks are disjoint, sorted, never touching, and cover exactly the model's busy cycles.
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        const auto blocks = lines.blocks(tile);
        Cycle covered = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          EXPECT_LT(blocks[i].start, blocks[i].end);
          if (i > 0) {
            EXPECT_LT(blocks[i - 1].end, blocks[i].start);
          }
          covered += blocks[i].end - blocks[i].start;
        }
        Cycle model_covered = 0;
        for (const auto& [start, end] : model[tile].busy) model_covered += end - start;
        EXPECT_EQ(covered, model_covered);
        most_blocks = std::max(most_blocks, blocks.size());
      }
    }
    // Some tile outgrew one chunk, so chunks were split and searched across.
    EXPECT_GT(most_blocks, shape.chunk_blocks);
  }
}

TEST(TimelinesTest, TouchingBlocksMergeAndClearForgetsEverything) {
  Timelines lines(2);
  lines.insert(0, 10, 20);
  lines.insert(0, 30, 40);
  lines.insert(0, 20, 30);  // closes the gap: one block
  EXPECT_EQ(lines.blocks(0), (std::vector<Timelines::Block>{{10, 40}}));
  EXPECT_EQ(lines.earliest(0, 0, 10), 0);
  EXPECT_EQ(lines.earliest(0, 0, 11), 40);
  EXPECT_EQ(lines.earliest(0, 15, 1), 40);
  EXPECT_EQ(lines.earliest(1, 15, 100), 15);
  lines.clear();
  EXPECT_TRUE(lines.blocks(0).empty());
  EXPECT_EQ(lines.earliest(0, 15, 1), 15);
}

Adjacency graph(const std::vector<std::vector<std::uint32_t>>& preds) {
  Adjacency out;
  out.begin.push_back(0);
  for (const auto& list : preds) {
    out.items.insert(out.items.end(), list.begin(), list.end());
    out.begin.push_back(static_cast<std::uint32_t>(out.items.size()));
  }
  return out;
}

TEST(OrderTest, EveryNodeFollowsItsPredecessorsSmallestKeyFirst) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const std::size_t nodes = 1 + random() % 30;
    std::vector<std::uint32_t> rank(nodes);
    std::iota(rank.begin(), rank.end(), 0);
    std::shuffle(rank.begin(), rank.end(), random);
    std::vector<std::vector<std::uint32_t>> lists(nodes);
    for (std::size_t a = 0; a < nodes; ++a) {
      for (std::size_t b = 0; b < nodes; ++b) {
        if (rank[b] < rank[a] && random() % 5 == 0)
          lists[a].push_back(static_cast<std::uint32_t>(b));
      }
    }
    const Adjacency preds = graph(lists);
    const Adjacency succs = reversed(preds, nodes);
    std::vector<std::int64_t> keys(nodes);
    for (auto& key : keys) key = static_cast<std::int64_t>(random() % 10);
    const auto order = ordered(preds, succs, keys);
    ASSERT_EQ(order.size(), nodes);
    std::vector<std::size_t> position(nodes);
    for (std::size_t i = 0; i < nodes; ++i) position[order[i]] = i;
    for (std::size_t a = 0; a < nodes; ++a) {
      for (const std::uint32_t b : lists[a]) EXPECT_LT(position[b], position[a]);
    }
    // Without predecessors the order is the keys' order, ties by index.
    const auto free_order = ordered(graph(std::vector<std::vector<std::uint32_t>>(nodes)),
                                    graph(std::vector<std::vector<std::uint32_t>>(nodes)), keys);
    EXPECT_TRUE(std::is_sorted(free_order.begin(), free_order.end(), [&](auto x, auto y) {
      return std::pair(keys[x], x) < std::pair(keys[y], y);
    }));
  }
}

TEST(OrderTest, ACircleIsNamedByItsLowestNode) {
  // 0 waits on 3; 1 on 2; 2 on 3; 3 on 1: the circle 1 -> 2 -> 3 -> 1.
  const Adjacency preds = graph({{3}, {2}, {3}, {1}});
  const Adjacency succs = reversed(preds, 4);
  const auto order = ordered(preds, succs, std::vector<std::int64_t>{0, 1, 2, 3});
  EXPECT_LT(order.size(), 4U);
  const CompileError error = circle_error(preds, order, 4);
  EXPECT_EQ(error.transfer, 1U);
  EXPECT_EQ(error.after, 2U);
  EXPECT_EQ(error.kind, CompileErrorKind::AfterCycle);
}

// The best of every order, each job as early as allowed: the exact one-tile optimum.
std::int64_t brute_force(std::vector<TileJob> jobs) { return exact_bound(jobs); }

TEST(BoundTest, PreemptiveBoundNeverExceedsTheExactOneTileOptimum) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    std::vector<TileJob> jobs(1 + random() % 6);
    for (TileJob& job : jobs) {
      job = TileJob{.release = static_cast<std::int64_t>(random() % 100),
                    .length = 1 + static_cast<std::int64_t>(random() % 50),
                    .tail = static_cast<std::int64_t>(random() % 80)};
    }
    std::vector<TileJob> copy = jobs;
    const std::int64_t preemptive = preemptive_bound(copy);
    const std::int64_t exact = brute_force(jobs);
    EXPECT_LE(preemptive, exact) << "round " << round;
    // Never below the trivial bounds: one job's own, and all the work after the first release.
    std::int64_t trivial = 0;
    std::int64_t first = jobs[0].release;
    std::int64_t work = 0;
    for (const TileJob& job : jobs) {
      trivial = std::max(trivial, job.release + job.length + job.tail);
      first = std::min(first, job.release);
      work += job.length;
    }
    EXPECT_GE(preemptive, std::max(trivial, first + work));
  }
}

}  // namespace
}  // namespace loomwire::detail
