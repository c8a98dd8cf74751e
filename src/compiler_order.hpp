// The compiler's `after` dependencies: the graph as compressed adjacency lists, an order that puts
// every transfer after its predecessors, and the circle to report when there is none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "loomwire/compiler.hpp"

namespace loomwire::detail {

// A compressed adjacency list: the neighbours of node i are items[begin[i] .. begin[i + 1]].
struct Adjacency {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> items;

  [[nodiscard]] std::span<const std::uint32_t> of(std::size_t node) const noexcept {
    return std::span<const std::uint32_t>(items).subspan(begin[node],
                                                         begin[node + 1] - begin[node]);
  }
};

inline Adjacency predecessors(std::span<const Transfer> transfers) {
  Adjacency out;
  out.begin.reserve(transfers.size() + 1);
  out.begin.push_back(0);
  for (const Transfer& transfer : transfers) {
    out.items.insert(out.items.end(), transfer.after.begin(), transfer.after.end());
    out.begin.push_back(static_cast<std::uint32_t>(out.items.size()));
  }
  return out;
}

inline Adjacency reversed(const Adjacency& graph, std::size_t nodes) {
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
inline std::vector<std::uint32_t> ordered(const Adjacency& preds, const Adjacency& succs,
                                          std::span<const std::int64_t> keys) {
  const std::size_t nodes = keys.size();
  using Entry = std::pair<std::int64_t, std::uint32_t>;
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
inline CompileError circle_error(const Adjacency& preds, std::span<const std::uint32_t> order,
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

}  // namespace loomwire::detail
