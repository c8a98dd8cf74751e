#include "loomwire/collectives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/compiler.hpp"
#include "support/printers.hpp"

namespace loomwire {
namespace {

const Topology T1472 = Topology::t1472();

using Tiles = std::vector<std::uint16_t>;

Tiles range(std::uint16_t first, std::uint16_t count) {
  Tiles out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Tile lists of the sizes that break naive algorithms: one and two tiles, odd and composite
// counts that are not powers of two, and tiles scattered over the whole part.
const std::vector<std::pair<const char*, Tiles>> TILE_LISTS = {
    {"one", {7}},
    {"two", {0, 1}},
    {"three", range(10, 3)},
    {"five", range(60, 5)},
    {"seven_scattered", {1471, 3, 700, 64, 65, 1000, 12}},
    {"eight", range(0, 8)},
    {"twelve_scattered", {5, 1400, 77, 300, 301, 900, 64, 128, 1200, 2, 999, 640}},
};

// Data flow, independently of the checker: every transfer reads its sender's words when its send
// starts and writes them to each receiver when that receiver's row ends; a read sees every write
// that ended at or before it. Words never written keep their own tile and address as origin.
class Provenance {
 public:
  Provenance(std::span<const Transfer> transfers, const CompiledExchange& compiled) {
    struct Write {
      std::uint32_t end;
      std::uint16_t tile;
      std::uint32_t address;
      std::vector<Origin> words;
    };
    const auto later = [](const Write& a, const Write& b) { return a.end > b.end; };
    std::priority_queue<Write, std::vector<Write>, decltype(later)> pending(later);
    std::vector<std::size_t> order(transfers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return compiled.placements[a].send_start < compiled.placements[b].send_start;
    });
    for (const std::size_t t : order) {
      const Transfer& transfer = transfers[t];
      const TransferPlacement& placement = compiled.placements[t];
      while (!pending.empty() && pending.top().end <= placement.send_start) {
        const Write& write = pending.top();
        for (std::size_t w = 0; w < write.words.size(); ++w) {
          memory_[{write.tile, write.address + 4 * static_cast<std::uint32_t>(w)}] = write.words[w];
        }
        pending.pop();
      }
      std::vector<Origin> words;
      for (std::uint32_t w = 0; w < transfer.words; ++w) {
        words.push_back(origin(transfer.sender, transfer.source_address + 4 * w));
      }
      for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
        pending.push(Write{placement.receiver_ends[r], transfer.receivers[r].tile,
                           transfer.receivers[r].address, words});
      }
    }
    while (!pending.empty()) {
      const Write& write = pending.top();
      for (std::size_t w = 0; w < write.words.size(); ++w) {
        memory_[{write.tile, write.address + 4 * static_cast<std::uint32_t>(w)}] = write.words[w];
      }
      pending.pop();
    }
  }

  using Origin = std::pair<std::uint16_t, std::uint32_t>;

  [[nodiscard]] Origin origin(std::uint16_t tile, std::uint32_t address) const {
    const auto found = memory_.find({tile, address});
    return found == memory_.end() ? Origin{tile, address} : found->second;
  }

  // The first word of `layout` that does not hold its origin, as a sentence; empty when all do.
  [[nodiscard]] std::string mismatch(std::span<const LayoutEntry> layout) const {
    for (const LayoutEntry& entry : layout) {
      for (std::uint32_t w = 0; w < entry.words; ++w) {
        const Origin want{entry.origin_tile, entry.origin_address + 4 * w};
        const Origin got = origin(entry.tile, entry.address + 4 * w);
        if (got != want) {
          return "tile " + std::to_string(entry.tile) + " address " +
                 std::to_string(entry.address + 4 * w) + " holds " + std::to_string(got.first) +
                 ":" + std::to_string(got.second) + ", not " + std::to_string(want.first) + ":" +
                 std::to_string(want.second);
        }
      }
    }
    return {};
  }

 private:
  std::map<std::pair<std::uint16_t, std::uint32_t>, Origin> memory_;
};

// What each collective must deliver, restated from its definition without the library's code:
// one entry per block, in any order.
std::vector<LayoutEntry> model(const CollectiveRequest& q) {
  const auto n = static_cast<std::uint32_t>(q.tiles.size());
  const std::uint32_t b = 4 * q.words;
  std::vector<LayoutEntry> out;
  const auto put = [&](std::uint32_t to, std::uint32_t address, std::uint32_t from,
                       std::uint32_t origin_address) {
    out.push_back({q.tiles[to], address, q.words, q.tiles[from], origin_address});
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = 0; j < n; ++j) {
      switch (q.kind) {
        case CollectiveKind::Broadcast:
          if (i == q.root && j != i) put(j, q.destination, i, q.source);
          break;
        case CollectiveKind::Scatter:
          if (i == q.root && j != i) put(j, q.destination, i, q.source + j * b);
          break;
        case CollectiveKind::Gather:
          if (j == q.root && i != j) put(j, q.destination + i * b, i, q.source);
          break;
        case CollectiveKind::AllGather:
          put(j, q.destination + i * b, i, q.destination + i * b);
          break;
        case CollectiveKind::AllToAll:
          if (i != j) put(j, q.destination + i * b, i, q.source + j * b);
          break;
        case CollectiveKind::Shift:
          if (j == (i + q.distance) % n && i != j) put(j, q.destination, i, q.source);
          break;
        case CollectiveKind::Permutation:
          if (j == q.permutation[i] && i != j) put(j, q.destination, i, q.source);
          break;
        case CollectiveKind::Transpose: {
          const std::uint32_t r = i / q.columns, c = i % q.columns;
          if (j == c * q.rows + r && i != j) put(j, q.destination, i, q.source);
          break;
        }
        case CollectiveKind::Halo: {
          // i is the receiver at (r, c); j its neighbour in direction d.
          const int rows = static_cast<int>(q.rows), columns = static_cast<int>(q.columns);
          const int r = static_cast<int>(i / q.columns), c = static_cast<int>(i % q.columns);
          const int steps[8][2] = {{-1, 0}, {0, 1}, {1, 0},  {0, -1},
                                   {-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
          for (std::uint32_t d = 0; d < q.neighbours && j == 0; ++d) {
            int nr = r + steps[d][0], nc = c + steps[d][1];
            if (q.edges == GridEdges::Wrapped) {
              nr = (nr + rows) % rows;
              nc = (nc + columns) % columns;
            } else if (nr < 0 || nr >= rows || nc < 0 || nc >= columns) {
              continue;
            }
            put(i, q.destination + d * b, static_cast<std::uint32_t>(nr * columns + nc), q.source);
          }
          break;
        }
      }
    }
  }
  return out;
}

std::vector<LayoutEntry> sorted(std::vector<LayoutEntry> layout) {
  std::sort(layout.begin(), layout.end(), [](const LayoutEntry& a, const LayoutEntry& b) {
    return std::tie(a.tile, a.address, a.words, a.origin_tile, a.origin_address) <
           std::tie(b.tile, b.address, b.words, b.origin_tile, b.origin_address);
  });
  return layout;
}

// A grid of n tiles, as square as n allows.
std::pair<std::uint32_t, std::uint32_t> grid(std::uint32_t n) {
  std::uint32_t rows = 1;
  for (std::uint32_t r = 1; r * r <= n; ++r) {
    if (n % r == 0) rows = r;
  }
  return {rows, n / rows};
}

// Every variant of a kind's own parameters worth running on `tiles`.
std::vector<CollectiveRequest> variants(CollectiveKind kind, const Tiles& tiles,
                                        std::uint32_t words) {
  const auto n = static_cast<std::uint32_t>(tiles.size());
  CollectiveRequest base{.kind = kind, .tiles = tiles, .words = words};
  std::vector<CollectiveRequest> out;
  switch (kind) {
    case CollectiveKind::Broadcast:
    case CollectiveKind::Scatter:
    case CollectiveKind::Gather:
      for (const std::uint32_t root : {0U, n - 1, n / 2}) {
        base.root = root;
        out.push_back(base);
      }
      break;
    case CollectiveKind::Shift:
      for (const std::uint32_t distance : {1U, n - 1, 3U, n}) {
        base.distance = distance;
        out.push_back(base);
      }
      break;
    case CollectiveKind::Permutation: {
      std::mt19937 random(n);
      for (int round = 0; round < 3; ++round) {
        base.permutation.resize(n);
        std::iota(base.permutation.begin(), base.permutation.end(), 0U);
        std::shuffle(base.permutation.begin(), base.permutation.end(), random);
        out.push_back(base);
      }
      break;
    }
    case CollectiveKind::Transpose: {
      const auto [rows, columns] = grid(n);
      for (const auto& [r, c] : {std::pair{rows, columns}, std::pair{columns, rows}}) {
        base.rows = r;
        base.columns = c;
        out.push_back(base);
      }
      break;
    }
    case CollectiveKind::Halo: {
      const auto [rows, columns] = grid(n);
      base.rows = rows;
      base.columns = columns;
      for (const std::uint32_t neighbours : {4U, 8U}) {
        for (const GridEdges edges : {GridEdges::Open, GridEdges::Wrapped}) {
          if (edges == GridEdges::Wrapped && (rows == 1 || columns == 1)) continue;
          base.neighbours = neighbours;
          base.edges = edges;
          out.push_back(base);
        }
      }
      break;
    }
    default:
      out.push_back(base);
  }
  return out;
}

std::string name_of(const CollectiveRequest& q) {
  std::string out = std::string(collective_kind_name(q.kind)) + "/" +
                    std::string(collective_algorithm_name(q.algorithm)) + " on " +
                    std::to_string(q.tiles.size()) + " tiles, " + std::to_string(q.words) +
                    " words, root " + std::to_string(q.root) + ", distance " +
                    std::to_string(q.distance) + ", grid " + std::to_string(q.rows) + "x" +
                    std::to_string(q.columns) + ", neighbours " + std::to_string(q.neighbours) +
                    (q.edges == GridEdges::Wrapped ? " wrapped" : "");
  return out;
}

// Plans, compiles and checks one request: the checker finds no error, the data flow leaves every
// word of the layout holding its origin, the layout is the contract's, the horizon is not below
// the lower bound, and relays list what they forward.
std::uint32_t plan_and_prove(const CollectiveRequest& request) {
  SCOPED_TRACE(name_of(request));
  const auto planned = plan_collective(T1472, request);
  EXPECT_TRUE(planned.has_value()) << (planned ? "" : describe(planned.error()));
  if (!planned) return 0;
  EXPECT_NE(planned->algorithm, CollectiveAlgorithm::Auto);
  if (request.algorithm != CollectiveAlgorithm::Auto) {
    EXPECT_EQ(planned->algorithm, request.algorithm);
  }
  EXPECT_EQ(sorted(planned->layout), sorted(model(request)));
  EXPECT_EQ(planned->lower_bound, collective_lower_bound(T1472, request));
  const auto compiled = compile_exchange(T1472, planned->transfers);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : describe(compiled.error()));
  if (!compiled) return 0;
  const CheckReport report = check_exchange(T1472, compiled->programs, planned->transfers);
  for (const Finding& finding : report.findings) {
    if (finding.severity == Severity::Error) ADD_FAILURE() << to_string(finding);
  }
  const std::string wrong = Provenance(planned->transfers, *compiled).mismatch(planned->layout);
  EXPECT_EQ(wrong, "");
  const std::uint32_t horizon = compiled->programs.horizon.value_or(0);
  if (!planned->transfers.empty()) {
    EXPECT_LE(planned->lower_bound, horizon);
  }
  if (planned->horizon) {
    EXPECT_EQ(*planned->horizon, horizon);
    // Auto hands back the programs it compiled: the same as compiling the list again.
    EXPECT_TRUE(planned->compiled.has_value());
    if (planned->compiled) {
      EXPECT_EQ(*planned->compiled, *compiled);
    }
  } else {
    EXPECT_FALSE(planned->compiled.has_value());
  }
  return horizon;
}

constexpr CollectiveKind KINDS[] = {
    CollectiveKind::Broadcast,   CollectiveKind::Scatter,   CollectiveKind::Gather,
    CollectiveKind::AllGather,   CollectiveKind::AllToAll,  CollectiveKind::Shift,
    CollectiveKind::Permutation, CollectiveKind::Transpose, CollectiveKind::Halo,
};

// Collectives - Every algorithm holds

TEST(CollectiveTest, EveryAlgorithmDeliversTheContractOnEveryTileList) {
  for (const CollectiveKind kind : KINDS) {
    for (const auto& [list_name, tiles] : TILE_LISTS) {
      SCOPED_TRACE(list_name);
      for (const std::uint32_t words : {1U, 3U}) {
        for (CollectiveRequest request : variants(kind, tiles, words)) {
          std::uint32_t direct = 0;
          std::optional<std::pair<std::uint32_t, CollectiveAlgorithm>> best;
          for (const CollectiveAlgorithm algorithm : collective_algorithms(kind)) {
            request.algorithm = algorithm;
            request.arity = 3;
            const std::uint32_t horizon = plan_and_prove(request);
            if (algorithm == CollectiveAlgorithm::Direct) direct = horizon;
            if (!best || horizon < best->first) best = {horizon, algorithm};
          }
          request.algorithm = CollectiveAlgorithm::Auto;
          EXPECT_LE(plan_and_prove(request), direct) << "auto is never longer than direct";
          // Skipping candidates by their bounds chooses exactly what compiling them all would:
          // the shortest, ties to the earliest in the table. Auto also tries numbers of hub
          // groups next to the one hubs takes alone, so it may only do better there.
          const auto chosen = plan_collective(T1472, request);
          ASSERT_TRUE(chosen.has_value());
          if (collective_algorithms(kind).size() > 1) {
            ASSERT_TRUE(chosen->horizon.has_value());
            EXPECT_LE(*chosen->horizon, best->first);
            if (*chosen->horizon == best->first || chosen->algorithm != CollectiveAlgorithm::Hubs) {
              EXPECT_EQ(chosen->algorithm, best->second);
              EXPECT_EQ(*chosen->horizon, best->first);
            }
          } else {
            EXPECT_EQ(chosen->algorithm, best->second);
          }
        }
      }
    }
  }
}

// Blocks and relayed ranges longer than one transfer are cut into pieces that still arrive.
TEST(CollectiveTest, LongBlocksAndRangesArriveInPieces) {
  const Tiles tiles = TILE_LISTS[6].second;  // twelve scattered tiles
  const CollectiveRequest requests[] = {
      {.kind = CollectiveKind::Broadcast, .tiles = range(0, 5), .words = 9000, .root = 2},
      {.kind = CollectiveKind::AllGather,
       .tiles = tiles,
       .words = 700,
       .algorithm = CollectiveAlgorithm::RecursiveDoubling},
      {.kind = CollectiveKind::Gather,
       .tiles = tiles,
       .words = 1500,
       .algorithm = CollectiveAlgorithm::BinomialTree},
      {.kind = CollectiveKind::Scatter,
       .tiles = range(100, 9),
       .words = 1500,
       .destination = 0x40000,
       .scratch = 0x50000,
       .root = 4,
       .algorithm = CollectiveAlgorithm::KaryTree},
      {.kind = CollectiveKind::Shift,
       .tiles = range(0, 3),
       .words = 5000,
       .source = 0,
       .destination = 0x10000},
  };
  for (const CollectiveRequest& request : requests) plan_and_prove(request);
}

// The data-flow model notices a relay that forwards before its data landed and a word of the
// layout with the wrong origin, so the proofs above can fail.
TEST(CollectiveTest, DataFlowModelCatchesStaleRelaysAndWrongOrigins) {
  const CollectiveRequest request{.kind = CollectiveKind::AllGather,
                                  .tiles = range(0, 8),
                                  .words = 2,
                                  .algorithm = CollectiveAlgorithm::Ring};
  auto planned = plan_collective(T1472, request);
  ASSERT_TRUE(planned.has_value());
  auto compiled = compile_exchange(T1472, planned->transfers);
  ASSERT_TRUE(compiled.has_value());
  std::vector<LayoutEntry> wrong = planned->layout;
  wrong.back().origin_address += 4;
  EXPECT_NE(Provenance(planned->transfers, *compiled).mismatch(wrong), "");
  // With every `after` turned round, each relay must send before the receive it forwards ends,
  // so it forwards what was there before.
  std::vector<std::vector<std::uint32_t>> turned(planned->transfers.size());
  for (std::size_t t = 0; t < planned->transfers.size(); ++t) {
    for (const std::uint32_t before : planned->transfers[t].after)
      turned[before].push_back(static_cast<std::uint32_t>(t));
  }
  for (std::size_t t = 0; t < planned->transfers.size(); ++t)
    planned->transfers[t].after = turned[t];
  compiled = compile_exchange(T1472, planned->transfers);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_NE(Provenance(planned->transfers, *compiled).mismatch(planned->layout), "");
}

// Collectives - Algorithms that must pay off

TEST(CollectiveTest, GatherTreeIsFiveTimesShorterThanDirectOn256Tiles) {
  CollectiveRequest request{.kind = CollectiveKind::Gather, .tiles = range(0, 256), .words = 1};
  request.algorithm = CollectiveAlgorithm::Direct;
  const std::uint32_t direct = plan_and_prove(request);
  request.algorithm = CollectiveAlgorithm::BinomialTree;
  const std::uint32_t tree = plan_and_prove(request);
  EXPECT_GE(direct, 5 * tree) << direct << " against " << tree;
}

TEST(CollectiveTest, RecursiveDoublingAllGatherBeatsDirectOn64Tiles) {
  CollectiveRequest request{.kind = CollectiveKind::AllGather, .tiles = range(0, 64), .words = 1};
  request.algorithm = CollectiveAlgorithm::Direct;
  const std::uint32_t direct = plan_and_prove(request);
  request.algorithm = CollectiveAlgorithm::RecursiveDoubling;
  const std::uint32_t doubling = plan_and_prove(request);
  EXPECT_GE(direct, 4 * doubling) << direct << " against " << doubling;
}

// Relays receive about log2 n times: on any n, no tile of recursive doubling receives more than
// ceil(log2 n) transfers of a block-sized list (one piece each).
TEST(CollectiveTest, RecursiveDoublingReceivesLogarithmicallyOften) {
  for (std::uint16_t n = 1; n <= 100; ++n) {
    SCOPED_TRACE(n);
    const auto planned =
        plan_collective(T1472, {.kind = CollectiveKind::AllGather,
                                .tiles = range(0, n),
                                .words = 1,
                                .algorithm = CollectiveAlgorithm::RecursiveDoubling});
    ASSERT_TRUE(planned.has_value());
    std::map<std::uint16_t, std::uint32_t> receives;
    for (const Transfer& transfer : planned->transfers) {
      for (const TransferReceiver& receiver : transfer.receivers) ++receives[receiver.tile];
    }
    std::uint32_t depth = 0;
    while ((1U << depth) < n) ++depth;
    for (const auto& [tile, count] : receives) EXPECT_LE(count, depth) << "tile " << tile;
  }
}

// A chain gather's relay forwards ranges that never hold its own block, and every tile sends its
// own block once: on any n and root, each block leaves its tile's source exactly once, and the
// root receives far fewer times than n - 1.
TEST(CollectiveTest, ChainTreesSendEachOwnBlockOnce) {
  for (std::uint16_t n = 2; n <= 90; n += 11) {
    for (const std::uint32_t root : {0U, n / 2U, n - 1U}) {
      SCOPED_TRACE(std::to_string(n) + " tiles, root " + std::to_string(root));
      const Tiles tiles = range(200, n);
      const auto planned = plan_collective(T1472, {.kind = CollectiveKind::Gather,
                                                   .tiles = tiles,
                                                   .words = 2,
                                                   .root = root,
                                                   .algorithm = CollectiveAlgorithm::Chain});
      ASSERT_TRUE(planned.has_value());
      std::map<std::uint16_t, std::uint32_t> own_sends, receives;
      for (const Transfer& transfer : planned->transfers) {
        if (transfer.source_address == 0) ++own_sends[transfer.sender];
        const std::uint32_t first = (transfer.receivers[0].address - 0x40000) / 8;
        const std::uint32_t blocks = transfer.words / 2;
        const std::uint32_t self = transfer.sender - 200U;
        if (transfer.source_address != 0) {
          EXPECT_FALSE(self >= first && self < first + blocks) << "a relay forwards its own block";
        }
        ++receives[transfer.receivers[0].tile];
      }
      EXPECT_EQ(own_sends.size(), n - 1U);
      for (const auto& [tile, count] : own_sends) EXPECT_EQ(count, 1U) << "tile " << tile;
      if (n > 40) {
        EXPECT_LE(receives[tiles[root]], n / 4U);
      }
    }
  }
}

// Hubs hold on every count of tiles, from one (nothing to move) to more than the groups the
// model tries.
TEST(CollectiveTest, HubAllGatherHoldsOnEveryCount) {
  for (std::uint16_t n = 1; n <= 40; n += 3) {
    plan_and_prove({.kind = CollectiveKind::AllGather,
                    .tiles = range(300, n),
                    .words = 2,
                    .algorithm = CollectiveAlgorithm::Hubs});
  }
}

// Collectives - The printed bound holds for every list

// Distinct tiles drawn over the whole part.
Tiles random_tiles(std::mt19937& random, std::uint32_t n) {
  std::vector<std::uint16_t> all(1472);
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), random);
  return Tiles(all.begin(), all.begin() + n);
}

// Hand-written relay lists, the way a user could write them outside the library's algorithms.
class HandList {
 public:
  HandList(const CollectiveRequest& q, std::mt19937& random) : q_(q), random_(random) {}

  // A random tree into `hub`: each tile sends its own block to its parent once, from `source`
  // (gather) or from its own slot of `destination` (all-gather, where the block starts there),
  // and forwards what its subtree gathered into its `destination`, at the hub's offsets, in runs
  // of consecutive positions (cut at random), each run after the receives that brought it.
  // Returns, for each position, the transfer that brought its block to the hub.
  std::vector<std::optional<std::uint32_t>> gather_into(std::uint32_t hub) {
    const auto n = static_cast<std::uint32_t>(q_.tiles.size());
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i != hub) order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), random_);
    std::vector<std::uint32_t> parent(n, hub);
    for (std::size_t k = 1; k < order.size(); ++k) {
      const auto pick = static_cast<std::size_t>(random_() % (k + 1));
      parent[order[k]] = pick == k ? hub : order[pick];
    }
    // brought[v][p]: the transfer that brought position p's block to v.
    std::vector<std::vector<std::optional<std::uint32_t>>> brought(
        n, std::vector<std::optional<std::uint32_t>>(n));
    const bool all_gather = q_.kind == CollectiveKind::AllGather;
    // Children come after their parents in `order`: the last first.
    for (auto v = order.rbegin(); v != order.rend(); ++v) {
      const std::uint32_t to = parent[*v];
      brought[to][*v] = send(*v, all_gather ? slot(*v) : q_.source, to, *v, 1, {});
      std::vector<std::uint32_t> held;
      for (std::uint32_t p = 0; p < n; ++p) {
        if (brought[*v][p]) held.push_back(p);
      }
      for (std::size_t first = 0; first < held.size();) {
        std::size_t last = first + 1;
        while (last < held.size() && held[last] == held[last - 1] + 1 && random_() % 4 != 0) {
          ++last;
        }
        std::vector<std::uint32_t> after;
        for (std::size_t k = first; k < last; ++k) after.push_back(*brought[*v][held[k]]);
        const auto t = send(*v, slot(held[first]), to, held[first],
                            static_cast<std::uint32_t>(last - first), after);
        for (std::size_t k = first; k < last; ++k) brought[to][held[k]] = t;
        first = last;
      }
    }
    return brought[hub];
  }

  // All-gather by one random multicast tree per block: each tile of a tree passes the block on
  // to its children in one transfer, after the receive that brought it.
  void all_gather_by_trees() {
    const auto n = static_cast<std::uint32_t>(q_.tiles.size());
    for (std::uint32_t origin = 0; origin < n; ++origin) {
      std::vector<std::uint32_t> reached{origin};
      std::vector<std::optional<std::uint32_t>> brought(n);
      std::vector<std::vector<std::uint32_t>> children(n);
      for (std::uint32_t v = 0; v < n; ++v) {
        if (v == origin) continue;
        children[reached[random_() % reached.size()]].push_back(v);
        reached.push_back(v);
      }
      for (const std::uint32_t from : reached) {
        if (children[from].empty()) continue;
        Transfer transfer{.sender = q_.tiles[from],
                          .source_address = slot(origin),
                          .words = q_.words,
                          .receivers = {},
                          .after = {}};
        for (const std::uint32_t child : children[from]) {
          transfer.receivers.push_back({.tile = q_.tiles[child], .address = slot(origin)});
          brought[child] = static_cast<std::uint32_t>(list.size());
        }
        if (brought[from]) transfer.after.push_back(*brought[from]);
        list.push_back(std::move(transfer));
      }
    }
  }

  // All-gather through one hub: a random tree gathers into it, then it multicasts every position
  // to all other tiles in runs cut at random, each run after the receives that brought it.
  void all_gather_by_hub(std::uint32_t hub) {
    const auto n = static_cast<std::uint32_t>(q_.tiles.size());
    const auto brought = gather_into(hub);
    for (std::uint32_t first = 0; first < n;) {
      std::uint32_t last = first + 1;
      while (last < n && random_() % 3 != 0) ++last;
      Transfer transfer{.sender = q_.tiles[hub],
                        .source_address = slot(first),
                        .words = q_.words * (last - first),
                        .receivers = {},
                        .after = {}};
      for (std::uint32_t v = 0; v < n; ++v) {
        if (v != hub) transfer.receivers.push_back({.tile = q_.tiles[v], .address = slot(first)});
      }
      for (std::uint32_t p = first; p < last; ++p) {
        if (brought[p]) transfer.after.push_back(*brought[p]);
      }
      list.push_back(std::move(transfer));
      first = last;
    }
  }

  std::vector<Transfer> list;

 private:
  [[nodiscard]] std::uint32_t slot(std::uint32_t position) const {
    return q_.destination + position * 4 * q_.words;
  }

  std::uint32_t send(std::uint32_t from, std::uint32_t source, std::uint32_t to,
                     std::uint32_t position, std::uint32_t blocks,
                     std::vector<std::uint32_t> after) {
    list.push_back(Transfer{.sender = q_.tiles[from],
                            .source_address = source,
                            .words = q_.words * blocks,
                            .receivers = {{.tile = q_.tiles[to], .address = slot(position)}},
                            .after = std::move(after)});
    return static_cast<std::uint32_t>(list.size() - 1);
  }

  const CollectiveRequest& q_;
  std::mt19937& random_;
};

// No list ends before the printed bound: on seeded random tile sets of a few tiles spread over the
// die, auto and every algorithm of gather and all-gather (through plan_and_prove), and
// hand-written relay lists (random trees, ranges cut at random, hubs), each compiled and proved by
// the checker and the data-flow model. The other kinds' algorithms are proved on the fixed tile
// lists above.
TEST(CollectiveTest, PrintedBoundIsNeverAboveAnyListsHorizon) {
  std::mt19937 random(34);
  for (int round = 0; round < 5; ++round) {
    const auto n = static_cast<std::uint32_t>(2 + random() % 8);
    const Tiles tiles = random_tiles(random, n);
    const auto words = static_cast<std::uint32_t>(1 + random() % 5);
    SCOPED_TRACE("round " + std::to_string(round));
    for (const CollectiveKind kind : {CollectiveKind::Gather, CollectiveKind::AllGather}) {
      CollectiveRequest request = variants(kind, tiles, words).front();
      request.root = static_cast<std::uint32_t>(random() % n);
      plan_and_prove(request);
      for (const CollectiveAlgorithm algorithm : collective_algorithms(kind)) {
        request.algorithm = algorithm;
        plan_and_prove(request);
      }
    }
    for (int shape = 0; shape < 3; ++shape) {
      const CollectiveRequest q{
          .kind = shape == 0 ? CollectiveKind::Gather : CollectiveKind::AllGather,
          .tiles = tiles,
          .words = words,
          .root = static_cast<std::uint32_t>(random() % n)};
      SCOPED_TRACE("hand list " + std::to_string(shape) + ", " + name_of(q));
      HandList hand(q, random);
      if (shape == 0) hand.gather_into(q.root);
      if (shape == 1) hand.all_gather_by_trees();
      if (shape == 2) hand.all_gather_by_hub(q.root);
      const auto compiled = compile_exchange(T1472, hand.list);
      ASSERT_TRUE(compiled.has_value()) << describe(compiled.error());
      const CheckReport report = check_exchange(T1472, compiled->programs, hand.list);
      for (const Finding& finding : report.findings) {
        if (finding.severity == Severity::Error) ADD_FAILURE() << to_string(finding);
      }
      EXPECT_EQ(Provenance(hand.list, *compiled).mismatch(model(q)), "");
      EXPECT_LE(collective_lower_bound(T1472, q), compiled->programs.horizon.value_or(0));
    }
  }
}

// Collectives - Lower bound

TEST(CollectiveTest, LowerBoundCountsTheBusiestTile) {
  // Gather of one word on tiles 0..3: the root (logical 0, physical row 0) receives 3 words in
  // one piece at least: 3 + 1 * 58 cycles. Each sender sends one word only. And the chain: the
  // quickest a relay can hold three blocks is its own plus two in one receive from a tile that
  // holds two, itself done at 1 + 58 after a receive of one (59); with the die's least time to mux
  // (-78) the relay's receive starts at 0 and ends at 60. The root's receive of the three starts
  // at least the least time to mux into the root (-29) after that, and lasts 3 + 58.
  std::int32_t into_root = 0;
  for (std::uint32_t from = 1; from < 1472; ++from) {
    into_root =
        std::min(into_root, time_to_mux(T1472.physical(static_cast<std::uint16_t>(from)).value(),
                                        T1472.physical(0).value()));
  }
  EXPECT_EQ(into_root, -29);
  EXPECT_EQ(collective_lower_bound(
                T1472, {.kind = CollectiveKind::Gather, .tiles = range(0, 4), .words = 1}),
            static_cast<std::uint32_t>(60 + into_root + 3 + 58));
  // Broadcast: each receiver takes the words and one set-up per 4148 words; the receiver in the
  // highest physical row pays the largest phase.
  const std::uint32_t one = collective_lower_bound(
      T1472, {.kind = CollectiveKind::Broadcast, .tiles = range(0, 2), .words = 4148});
  const std::uint32_t two = collective_lower_bound(
      T1472, {.kind = CollectiveKind::Broadcast, .tiles = range(0, 2), .words = 4149});
  EXPECT_EQ(two - one, 1U + 58U + 2U * (T1472.physical(1).value() >> 6U));
  EXPECT_EQ(collective_lower_bound(T1472, {.kind = CollectiveKind::Broadcast, .tiles = {}}), 0U);
}

// Collectives - Errors

TEST(CollectiveTest, RefusesRequestsNamingTheParameter) {
  struct Row {
    const char* name;
    CollectiveRequest request;
    const char* parameter;
    std::uint32_t value;
  };
  const Tiles four = range(0, 4);
  const Row rows[] = {
      {"no_tiles", {.kind = CollectiveKind::Broadcast, .tiles = {}}, "tiles", 0},
      {"tile_twice", {.kind = CollectiveKind::Broadcast, .tiles = {1, 2, 1}}, "tiles", 1},
      {"tile_outside", {.kind = CollectiveKind::Broadcast, .tiles = {1, 1472}}, "tiles", 1472},
      {"no_words", {.kind = CollectiveKind::Broadcast, .tiles = four, .words = 0}, "words", 0},
      {"root_outside", {.kind = CollectiveKind::Scatter, .tiles = four, .root = 4}, "root", 4},
      {"permutation_short",
       {.kind = CollectiveKind::Permutation, .tiles = four, .permutation = {0, 1, 2}},
       "permutation",
       3},
      {"permutation_repeats",
       {.kind = CollectiveKind::Permutation, .tiles = four, .permutation = {0, 1, 1, 2}},
       "permutation",
       1},
      {"permutation_outside",
       {.kind = CollectiveKind::Permutation, .tiles = four, .permutation = {0, 1, 9, 2}},
       "permutation",
       9},
      {"grid_mismatch",
       {.kind = CollectiveKind::Transpose, .tiles = four, .rows = 3, .columns = 1},
       "grid",
       3},
      {"grid_missing", {.kind = CollectiveKind::Halo, .tiles = four}, "grid", 0},
      {"neighbours",
       {.kind = CollectiveKind::Halo, .tiles = four, .rows = 2, .columns = 2, .neighbours = 6},
       "neighbours",
       6},
      {"wrapping_row",
       {.kind = CollectiveKind::Halo,
        .tiles = four,
        .rows = 1,
        .columns = 4,
        .edges = GridEdges::Wrapped},
       "wrap",
       1},
      {"unaligned", {.kind = CollectiveKind::Shift, .tiles = four, .source = 2}, "source", 2},
      {"past_memory",
       {.kind = CollectiveKind::AllGather, .tiles = four, .words = 4, .destination = 0xFFFF0},
       "destination",
       0xFFFF0},
      {"overlap",
       {.kind = CollectiveKind::AllToAll,
        .tiles = four,
        .words = 4,
        .source = 0x100,
        .destination = 0x120},
       "destination",
       0x120},
      {"scratch_overlap",
       {.kind = CollectiveKind::Scatter,
        .tiles = four,
        .destination = 0x1000,
        .scratch = 0x1000 - 8,
        .algorithm = CollectiveAlgorithm::BinomialTree},
       "scratch",
       0x1000 - 8},
      {"algorithm_for_other_kind",
       {.kind = CollectiveKind::Gather, .tiles = four, .algorithm = CollectiveAlgorithm::Ring},
       "algorithm",
       static_cast<std::uint32_t>(CollectiveAlgorithm::Ring)},
      {"arity",
       {.kind = CollectiveKind::Gather,
        .tiles = four,
        .arity = 1,
        .algorithm = CollectiveAlgorithm::KaryTree},
       "arity",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto planned = plan_collective(T1472, row.request);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().parameter, row.parameter) << to_string(planned.error());
    EXPECT_EQ(planned.error().value, row.value) << to_string(planned.error());
    EXPECT_NE(describe(planned.error()).find(row.parameter), std::string::npos);
  }
}

// A scratch buffer on the destination is refused only by the algorithms that use scratch: direct
// scatter needs none, and auto leaves the trees out.
TEST(CollectiveTest, ScratchMattersOnlyToTrees) {
  CollectiveRequest request{.kind = CollectiveKind::Scatter,
                            .tiles = range(0, 6),
                            .destination = 0x1000,
                            .scratch = 0x1000};
  request.algorithm = CollectiveAlgorithm::Direct;
  EXPECT_TRUE(plan_collective(T1472, request).has_value());
  request.algorithm = CollectiveAlgorithm::Auto;
  const auto chosen = plan_collective(T1472, request);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->algorithm, CollectiveAlgorithm::Direct);
}

TEST(CollectiveTest, NamesRoundTrip) {
  for (const CollectiveKind kind : KINDS) {
    EXPECT_EQ(parse_collective_kind(collective_kind_name(kind)), kind);
  }
  for (const CollectiveAlgorithmInfo& row : COLLECTIVE_ALGORITHMS) {
    EXPECT_EQ(parse_collective_algorithm(collective_algorithm_name(row.algorithm)), row.algorithm);
    EXPECT_EQ(collective_algorithm_name(row.algorithm), row.name);
  }
  EXPECT_EQ(std::size(KINDS), COLLECTIVE_KIND_NAMES.size());
  for (const GridEdges edges : {GridEdges::Open, GridEdges::Wrapped}) {
    EXPECT_EQ(parse_grid_edges(grid_edges_name(edges)), edges);
  }
  for (const Scheduler scheduler : {Scheduler::Greedy, Scheduler::Optimized}) {
    EXPECT_EQ(parse_scheduler(scheduler_name(scheduler)), scheduler);
  }
  EXPECT_EQ(grid_edges_name(GridEdges::Wrapped), "wrapped");
  EXPECT_EQ(scheduler_name(Scheduler::Greedy), "greedy");
  EXPECT_EQ(parse_collective_kind("allgather"), std::nullopt);
  EXPECT_EQ(parse_collective_algorithm(""), std::nullopt);
  EXPECT_EQ(parse_grid_edges("Wrapped"), std::nullopt);
  EXPECT_EQ(parse_scheduler("fast"), std::nullopt);
}

// Each kind's algorithms are the table's rows that write it, in the table's order, Direct first;
// what a kind and algorithm read is the table's word, and a field nobody reads is refused with
// who does read it.
TEST(CollectiveTest, TheAlgorithmTableSaysWhatEachWritesAndReads) {
  for (const CollectiveKind kind : KINDS) {
    std::vector<CollectiveAlgorithm> expected;
    for (const CollectiveAlgorithmInfo& row : COLLECTIVE_ALGORITHMS) {
      if (row.algorithm != CollectiveAlgorithm::Auto && row.writes(kind))
        expected.push_back(row.algorithm);
    }
    const auto listed = collective_algorithms(kind);
    EXPECT_EQ(std::vector<CollectiveAlgorithm>(listed.begin(), listed.end()), expected);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), CollectiveAlgorithm::Direct);
  }
  struct Case {
    const char* name;
    CollectiveKind kind;
    CollectiveAlgorithm algorithm;
    std::uint16_t field;
    const char* refusal;  // empty: the field is read
  };
  using namespace collective_field;
  const Case cases[] = {
      {"all_gather_root", CollectiveKind::AllGather, CollectiveAlgorithm::Auto, ROOT,
       "--root: all-gather has no root (broadcast, scatter and gather have one)"},
      {"gather_root", CollectiveKind::Gather, CollectiveAlgorithm::Chain, ROOT, ""},
      {"scatter_tree_scratch", CollectiveKind::Scatter, CollectiveAlgorithm::BinomialTree, SCRATCH,
       ""},
      {"scatter_auto_scratch", CollectiveKind::Scatter, CollectiveAlgorithm::Auto, SCRATCH, ""},
      {"scatter_direct_scratch", CollectiveKind::Scatter, CollectiveAlgorithm::Direct, SCRATCH,
       "--scratch: scatter by direct has no scratch (binomial, k-ary and chain have one)"},
      {"gather_tree_scratch", CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, SCRATCH,
       "--scratch: gather by binomial has no scratch"},
      {"scatter_auto_arity", CollectiveKind::Scatter, CollectiveAlgorithm::Auto, ARITY, ""},
      {"gather_binomial_arity", CollectiveKind::Gather, CollectiveAlgorithm::BinomialTree, ARITY,
       "--arity: gather by binomial has no arity (k-ary has one)"},
      {"all_to_all_arity", CollectiveKind::AllToAll, CollectiveAlgorithm::Auto, ARITY,
       "--arity: all-to-all has no arity"},
      {"halo_edges", CollectiveKind::Halo, CollectiveAlgorithm::Rounds, EDGES, ""},
      {"shift_grid", CollectiveKind::Shift, CollectiveAlgorithm::Direct, GRID,
       "--grid: shift by direct has no grid (transpose and halo have one)"},
      {"all_gather_source", CollectiveKind::AllGather, CollectiveAlgorithm::Ring, SOURCE,
       "--source: all-gather by ring has no source (broadcast, scatter, gather, all-to-all, shift, "
       "permutation, transpose and halo have one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool read = (collective_fields_read(c.kind, c.algorithm) & c.field) != 0;
    EXPECT_EQ(read, std::string_view(c.refusal).empty());
    if (!read) {
      std::string_view option;
      for (const CollectiveFieldName& row : COLLECTIVE_FIELD_NAMES) {
        if (row.field == c.field) option = row.name;
      }
      EXPECT_EQ(collective_field_refusal(c.kind, c.algorithm, c.field, "--" + std::string(option)),
                c.refusal);
    }
  }
}

// The longest chain of relays (transfers waiting on transfers) in a list.
std::size_t relay_depth(const std::vector<Transfer>& transfers) {
  std::vector<std::size_t> depth(transfers.size(), 0);
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (const std::uint32_t a : transfers[i].after) depth[i] = std::max(depth[i], depth[a] + 1);
    deepest = std::max(deepest, depth[i]);
  }
  return deepest;
}

// Both ways round, every block goes the shorter way: relay chains half the ring's, and each tile
// receives each other tile's block exactly once (the contract itself is proved above).
TEST(CollectiveTest, BidirectionalRingRelaysHalfAsFarAsTheRing) {
  for (std::uint32_t n = 2; n <= 17; ++n) {
    SCOPED_TRACE(n);
    CollectiveRequest request{.kind = CollectiveKind::AllGather,
                              .tiles = range(0, static_cast<std::uint16_t>(n))};
    request.algorithm = CollectiveAlgorithm::BidirectionalRing;
    const auto both = plan_collective(T1472, request);
    request.algorithm = CollectiveAlgorithm::Ring;
    const auto ring = plan_collective(T1472, request);
    ASSERT_TRUE(both.has_value() && ring.has_value());
    EXPECT_EQ(relay_depth(ring->transfers), n - 2);
    EXPECT_EQ(relay_depth(both->transfers), n / 2 - 1);
    EXPECT_EQ(both->transfers.size(), std::size_t{n} * (n - 1));
    std::set<std::pair<std::uint16_t, std::uint32_t>> arrived;
    for (const Transfer& transfer : both->transfers) {
      ASSERT_EQ(transfer.receivers.size(), 1U);
      EXPECT_TRUE(
          arrived.emplace(transfer.receivers[0].tile, transfer.receivers[0].address).second);
    }
  }
}

// Patterns

TEST(PatternTest, MakesEachKindOnATileRange) {
  struct Row {
    PatternKind kind;
    std::size_t transfers;
  };
  // Tiles 20..29: ten tiles; the transpose uses the 3 x 3 square and moves the six off-diagonal.
  const Row rows[] = {{PatternKind::AllToAll, 90}, {PatternKind::Shift, 10},
                      {PatternKind::Transpose, 6}, {PatternKind::Broadcast, 1},
                      {PatternKind::Gather, 9},    {PatternKind::Random, 1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(pattern_kind_name(row.kind)));
    EXPECT_EQ(parse_pattern_kind(pattern_kind_name(row.kind)), row.kind);
    const auto made = make_pattern(T1472, {.kind = row.kind, .first = 20, .last = 29, .words = 8});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->size(), row.transfers);
    // Every list compiles and holds; buffers never overlap, so the checker has no warning.
    const auto compiled = compile_exchange(T1472, *made);
    ASSERT_TRUE(compiled.has_value());
    const CheckReport report = check_exchange(T1472, compiled->programs, *made);
    EXPECT_TRUE(report.holds());
    EXPECT_EQ(report.warnings(), 0U);
    for (const Transfer& transfer : *made) {
      EXPECT_EQ(transfer.source_address, PATTERN_SOURCE_ADDRESS);
      EXPECT_GE(transfer.sender, 20);
      EXPECT_LE(transfer.sender, 29);
    }
  }
}

TEST(PatternTest, RandomIsFixedBySeed) {
  const PatternRequest request{
      .kind = PatternKind::Random, .first = 0, .last = 99, .transfers = 300, .seed = 11};
  EXPECT_EQ(make_pattern(T1472, request), make_pattern(T1472, request));
  PatternRequest other = request;
  other.seed = 12;
  EXPECT_NE(make_pattern(T1472, request), make_pattern(T1472, other));
}

TEST(PatternTest, RefusesWithTheReason) {
  struct Row {
    const char* name;
    PatternRequest request;
    PatternError want;
  };
  const Row rows[] = {
      {"backwards", {.first = 9, .last = 3}, {PatternErrorKind::Tiles, 3}},
      {"past_tiles", {.first = 0, .last = 1472}, {PatternErrorKind::Tiles, 1472}},
      {"no_words", {.first = 0, .last = 3, .words = 0}, {PatternErrorKind::Words, 0}},
      {"too_many_words", {.first = 0, .last = 3, .words = 4149}, {PatternErrorKind::Words, 4149}},
      {"one_tile",
       {.kind = PatternKind::Gather, .first = 4, .last = 4},
       {PatternErrorKind::Empty, 0}},
      {"no_random_transfers",
       {.kind = PatternKind::Random, .first = 0, .last = 9, .transfers = 0},
       {PatternErrorKind::Empty, 0}},
      // Tile 59 is the first whose buffers run out, in list order.
      {"past_memory", {.first = 0, .last = 99, .words = 4148}, {PatternErrorKind::Memory, 59}},
      // Far more transfers than two tiles can receive: refused at the first receive that does
      // not fit, without building the list.
      {"random_past_memory",
       {.kind = PatternKind::Random, .first = 0, .last = 1, .transfers = 100'000'000},
       {PatternErrorKind::Memory, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto made = make_pattern(T1472, row.request);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), row.want);
  }
}

}  // namespace
}  // namespace loomwire
