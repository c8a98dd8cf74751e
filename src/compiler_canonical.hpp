// The canonical order of a transfer list: an order that depends only on the set of transfers
// (their content and their `after` relations), never on how the caller listed them. The compiler
// schedules in this order, so the same set in any list order gives the same programs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "loomwire/exchange.hpp"

namespace loomwire::detail {

// order[k]: the list index of the k-th transfer in canonical order; position[i]: where list
// index i sits in it.
struct CanonicalOrder {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> position;
};

// The list order itself.
inline CanonicalOrder identity_order(std::size_t n) {
  CanonicalOrder out;
  out.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.order[i] = static_cast<std::uint32_t>(i);
  out.position = out.order;
  return out;
}

namespace canonical {

// A 64-bit mix (an invertible avalanche), so that sums of mixed colours tell multisets apart.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The shape of a transfer without its addresses: sender, words, receiver tiles (in order) and
// how many transfers it follows.
inline bool shape_less(const Transfer& a, const Transfer& b) noexcept {
  if (a.sender != b.sender) return a.sender < b.sender;
  if (a.receivers.size() != b.receivers.size()) return a.receivers.size() < b.receivers.size();
  if (a.words != b.words) return a.words < b.words;
  for (std::size_t r = 0; r < a.receivers.size(); ++r) {
    if (a.receivers[r].tile != b.receivers[r].tile)
      return a.receivers[r].tile < b.receivers[r].tile;
  }
  return a.after.size() < b.after.size();
}

inline bool addresses_less(const Transfer& a, const Transfer& b) noexcept {
  if (a.source_address != b.source_address) return a.source_address < b.source_address;
  for (std::size_t r = 0; r < a.receivers.size(); ++r) {
    if (a.receivers[r].address != b.receivers[r].address) {
      return a.receivers[r].address < b.receivers[r].address;
    }
  }
  return false;
}

// Dense ranks 0.. of `nodes` under a strict weak order `less`, equal nodes sharing a rank.
// Returns the number of ranks.
template <class Less>
std::uint32_t rank_by(std::vector<std::uint32_t>& nodes, std::vector<std::uint32_t>& rank,
                      Less less) {
  std::sort(nodes.begin(), nodes.end(), less);
  // `less` may read `rank` itself: the new ranks are written only once all are known.
  std::vector<std::uint32_t> fresh(rank.size(), 0);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (k > 0 && less(nodes[k - 1], nodes[k])) ++next;
    fresh[nodes[k]] = next;
  }
  rank = std::move(fresh);
  return nodes.empty() ? 0 : next + 1;
}

// Splits colour classes by the multisets of their predecessors' and successors' colours until
// no class splits. The new colour orders first by the old one, so a refinement only splits.
inline std::uint32_t refine(std::span<const Transfer> transfers, std::vector<std::uint32_t>& nodes,
                            std::vector<std::uint32_t>& color, std::uint32_t classes) {
  const std::size_t n = transfers.size();
  std::vector<std::uint64_t> signature(n);
  for (;;) {
    std::fill(signature.begin(), signature.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint32_t pred : transfers[i].after) {
        signature[i] += mix(std::uint64_t{color[pred]} * 2);
        signature[pred] += mix(std::uint64_t{color[i]} * 2 + 1);
      }
    }
    const std::uint32_t next = rank_by(nodes, color, [&](std::uint32_t a, std::uint32_t b) {
      return std::tie(color[a], signature[a]) < std::tie(color[b], signature[b]);
    });
    if (next == classes) return next;
    classes = next;
  }
}

// Whether every member of `members` has the same predecessors and the same successors (as list
// indices): such twins can trade places without changing the list, so their order is free.
inline bool twins(std::span<const Transfer> transfers, std::span<const std::uint32_t> members,
                  const std::vector<std::vector<std::uint32_t>>& successors) {
  std::vector<std::uint32_t> first_preds(transfers[members[0]].after);
  std::sort(first_preds.begin(), first_preds.end());
  const std::vector<std::uint32_t>& first_succs = successors[members[0]];
  std::vector<std::uint32_t> preds;
  for (std::size_t m = 1; m < members.size(); ++m) {
    preds = transfers[members[m]].after;
    std::sort(preds.begin(), preds.end());
    if (preds != first_preds || successors[members[m]] != first_succs) return false;
  }
  return true;
}

}  // namespace canonical

// The canonical order of `transfers`, whose `after` entries must all be indices of the list.
// Transfers are ranked by depth (the longest `after` chain before them), then by shape (sender,
// receiver count, words, receiver tiles, number of `after` entries), the ranks refined by their
// `after` neighbours, then by addresses (source, then each receiver's), refined again. Transfers
// still tied are identical in content; without `after` neighbours, or with the very same ones, any
// order of them gives the same list. Other ties (a regular pattern of identical transfers that the
// refinement cannot tell apart) are broken one at a time, each followed by a refinement. O(n log n)
// per refinement round.
inline CanonicalOrder canonical_order(std::span<const Transfer> transfers) {
  using canonical::rank_by;
  const std::size_t n = transfers.size();
  std::vector<std::uint32_t> nodes(n);
  for (std::size_t i = 0; i < n; ++i) nodes[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> color(n, 0);
  bool edges = false;
  for (const Transfer& transfer : transfers) edges = edges || !transfer.after.empty();

  // The depth of each transfer: the longest chain of `after` entries that leads to it (transfers
  // on a circle, which the compiler refuses, come last).
  std::vector<std::uint32_t> depth(n, 0);
  if (edges) {
    std::vector<std::uint32_t> waiting(n, 0);
    std::vector<std::vector<std::uint32_t>> followers(n);
    for (std::size_t i = 0; i < n; ++i) {
      waiting[i] = static_cast<std::uint32_t>(transfers[i].after.size());
      for (const std::uint32_t pred : transfers[i].after) {
        followers[pred].push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::vector<std::uint32_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
      if (waiting[i] == 0) ready.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::uint8_t> placed(n, 0);
    std::uint32_t deepest = 0;
    while (!ready.empty()) {
      const std::uint32_t node = ready.back();
      ready.pop_back();
      placed[node] = 1;
      deepest = std::max(deepest, depth[node]);
      for (const std::uint32_t follower : followers[node]) {
        depth[follower] = std::max(depth[follower], depth[node] + 1);
        if (--waiting[follower] == 0) ready.push_back(follower);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (placed[i] == 0) depth[i] = deepest + 1;
    }
  }
  // Shapes sort by a packed prefix of the shape key first (sender, receiver count, words, first
  // receiver), held beside the node, and compare whole transfers only where that prefix ties.
  std::uint32_t classes = 0;
  {
    struct Keyed {
      std::uint32_t depth;
      std::uint64_t packed;
      std::uint32_t node;
    };
    std::vector<Keyed> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Transfer& t = transfers[i];
      const std::uint64_t count = std::min<std::size_t>(t.receivers.size(), 0xFFFF);
      const std::uint64_t words = std::min<std::uint32_t>(t.words, 0xFFFF);
      const std::uint64_t first = t.receivers.empty() ? 0 : t.receivers.front().tile;
      keyed[i] = Keyed{.depth = depth[i],
                       .packed = std::uint64_t{t.sender} << 48 | count << 32 | words << 16 | first,
                       .node = static_cast<std::uint32_t>(i)};
    }
    const auto less = [&](const Keyed& a, const Keyed& b) {
      if (a.depth != b.depth) return a.depth < b.depth;
      if (a.packed != b.packed) return a.packed < b.packed;
      return canonical::shape_less(transfers[a.node], transfers[b.node]);
    };
    std::sort(keyed.begin(), keyed.end(), less);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0 && less(keyed[k - 1], keyed[k])) ++classes;
      nodes[k] = keyed[k].node;
      color[keyed[k].node] = classes;
    }
    if (n > 0) ++classes;
  }
  if (edges) (void)canonical::refine(transfers, nodes, color, classes);
  {
    // `nodes` is sorted by colour: only runs of one colour need their addresses sorted.
    std::vector<std::uint32_t> fresh(n, 0);
    std::uint32_t next = 0;
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k + 1;
      while (end < n && color[nodes[end]] == color[nodes[k]]) ++end;
      const auto by_address = [&](std::uint32_t a, std::uint32_t b) {
        return canonical::addresses_less(transfers[a], transfers[b]);
      };
      if (end - k > 1) {
        std::sort(nodes.begin() + static_cast<std::ptrdiff_t>(k),
                  nodes.begin() + static_cast<std::ptrdiff_t>(end), by_address);
      }
      for (std::size_t j = k; j < end; ++j) {
        if (j > k && by_address(nodes[j - 1], nodes[j])) ++next;
        fresh[nodes[j]] = next;
      }
      ++next;
      k = end;
    }
    color = std::move(fresh);
    classes = next;
  }
  if (edges) {
    classes = canonical::refine(transfers, nodes, color, classes);
    std::vector<std::vector<std::uint32_t>> successors(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::uint32_t pred : transfers[i].after) {
        successors[pred].push_back(static_cast<std::uint32_t>(i));
      }
    }
    for (auto& list : successors) std::sort(list.begin(), list.end());
    // Ties left: twins are ordered freely; any other class has one member set apart, and the
    // colours refined again, until no such class is left.
    for (std::size_t start = 0; classes < n && start < n;) {
      std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(color[a], a) < std::tie(color[b], b);
      });
      std::size_t split = n;
      for (std::size_t k = start; k < n;) {
        std::size_t end = k + 1;
        while (end < n && color[nodes[end]] == color[nodes[k]]) ++end;
        if (end - k > 1 &&
            !canonical::twins(transfers, std::span<const std::uint32_t>(nodes).subspan(k, end - k),
                              successors)) {
          split = k;
          break;
        }
        k = end;
      }
      if (split == n) break;
      start = split;
      // The first member of the class goes before the rest; its neighbours follow by refinement.
      const std::uint32_t chosen = nodes[split];
      for (std::uint32_t& c : color) c *= 2;
      for (std::size_t k = split + 1; k < n && color[nodes[k]] == color[chosen]; ++k) {
        color[nodes[k]] += 1;
      }
      classes = rank_by(nodes, color,
                        [&](std::uint32_t a, std::uint32_t b) { return color[a] < color[b]; });
      classes = canonical::refine(transfers, nodes, color, classes);
    }
  }
  // `nodes` is sorted by colour; the members of a class left (interchangeable) go in list order.
  for (std::size_t k = 0; k < n;) {
    std::size_t end = k + 1;
    while (end < n && color[nodes[end]] == color[nodes[k]]) ++end;
    if (end - k > 1) {
      std::sort(nodes.begin() + static_cast<std::ptrdiff_t>(k),
                nodes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    k = end;
  }
  CanonicalOrder out;
  out.order = std::move(nodes);
  out.position.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) out.position[out.order[k]] = static_cast<std::uint32_t>(k);
  return out;
}

}  // namespace loomwire::detail
