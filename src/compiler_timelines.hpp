// The compiler's per-tile busy timelines: each tile's busy time as sorted, disjoint blocks, with an
// earliest-fit search and an insertion that both take logarithmic time in the tile's block count
// (bounded time while the tile has few blocks).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ranges>
#include <vector>

namespace loomwire::detail {

using Cycle = std::int64_t;  // wide enough that no placement arithmetic can overflow

// Every tile's busy time as disjoint, non-touching blocks [start, end), ordered by start. Touching
// intervals merge, so a tile packed end to end is one block. A tile with at most SMALL_BLOCKS
// blocks keeps them in a sorted vector, searched by bisection and a short scan: on lists where
// each tile holds tens of blocks (random sets) this beats any tree. Past that the tile's blocks
// move, once, into a treap keyed by start; every node keeps the gap before its block (its start
// minus the previous block's end) and the largest such gap in its subtree, so the first gap of a
// given length after a cycle is found by one descent. All nodes live in one pool.
class Timelines {
 public:
  // Blocks a tile keeps in its vector before they move into its tree.
  static constexpr std::size_t SMALL_BLOCKS = 64;

  explicit Timelines(std::size_t tiles) : roots_(tiles, NONE), small_(tiles) {}

  // Forgets every block, keeping the memory.
  void clear() {
    std::fill(roots_.begin(), roots_.end(), NONE);
    for (std::vector<Block>& blocks : small_) blocks.clear();
    nodes_.clear();
    free_.clear();
  }

  // The earliest start at or after `from` of `length` free cycles on `tile`. O(log blocks), and
  // O(SMALL_BLOCKS) while the tile has few.
  [[nodiscard]] Cycle earliest(std::size_t tile, Cycle from, Cycle length) const {
    const std::uint32_t root = roots_[tile];
    if (root == NONE) return small_earliest(small_[tile], from, length);
    // The first block that ends after `from`; none: everything from `from` on is free.
    const std::uint32_t block = first_ending_after(root, from);
    if (block == NONE) return from;
    const Node& b = nodes_[block];
    if (b.start >= from + length) return from;
    // The fit starts at the end of `block` or of a later block: the end of the block before the
    // first later block whose gap before it holds `length`, or the end of the last block.
    const std::uint32_t roomy = first_gap_after(root, b.start, length);
    if (roomy == NONE) return last_end(root);
    return nodes_[roomy].start - nodes_[roomy].gap;
  }

  // Marks [start, end) busy on `tile`; it must be free and not empty. O(log blocks), and
  // O(SMALL_BLOCKS) while the tile has few.
  void insert(std::size_t tile, Cycle start, Cycle end) {
    if (roots_[tile] == NONE) {
      std::vector<Block>& blocks = small_[tile];
      small_insert(blocks, start, end);
      if (blocks.size() <= SMALL_BLOCKS) return;
      // Into the tree, in order: each block joins on the right.
      std::uint32_t root = NONE;
      Cycle previous_end = 0;
      for (const Block& block : blocks) {
        const std::uint32_t node = make(block.start, block.end);
        nodes_[node].gap = block.start - previous_end;
        update(node);
        previous_end = block.end;
        root = join(root, node);
      }
      blocks.clear();
      roots_[tile] = root;
      return;
    }
    if (extend(roots_[tile], start, end)) return;
    std::uint32_t before = NONE;
    std::uint32_t after = NONE;
    split(roots_[tile], start, before, after);
    // The block just before and the block just after the new one, cut out of their trees.
    std::uint32_t previous = NONE;
    std::uint32_t next = NONE;
    before = pop_last(before, previous);
    after = pop_first(after, next);
    std::uint32_t middle = NONE;
    if (previous != NONE && nodes_[previous].end == start) {
      nodes_[previous].end = end;
      middle = previous;
      previous = NONE;
    } else {
      middle = make(start, end);
    }
    if (next != NONE && nodes_[next].start == end) {
      nodes_[middle].end = nodes_[next].end;
      free_.push_back(next);
      next = NONE;
    }
    // Gaps: the middle block's follows the last block of `before`; the next block's follows it.
    const std::uint32_t previous_block = previous != NONE ? previous : last(before);
    nodes_[middle].gap = previous_block == NONE ? nodes_[middle].start
                                                : nodes_[middle].start - nodes_[previous_block].end;
    update(middle);
    if (next != NONE) {
      nodes_[next].gap = nodes_[next].start - nodes_[middle].end;
      update(next);
    }
    std::uint32_t root = join(before, previous);
    root = join(root, middle);
    root = join(root, next);
    roots_[tile] = join(root, after);
  }

  struct Block {
    Cycle start = 0;
    Cycle end = 0;
    friend bool operator==(const Block&, const Block&) = default;
  };
  // The blocks of `tile` in order, for tests and figures. O(blocks).
  [[nodiscard]] std::vector<Block> blocks(std::size_t tile) const {
    if (roots_[tile] == NONE) return small_[tile];
    std::vector<Block> out;
    collect(roots_[tile], out);
    return out;
  }

 private:
  // The vector form of earliest(): the first block that ends after `from`, then the first gap
  // after it that holds `length`.
  static Cycle small_earliest(const std::vector<Block>& blocks, Cycle from, Cycle length) {
    auto block = std::partition_point(blocks.begin(), blocks.end(),
                                      [from](const Block& b) { return b.end <= from; });
    if (block == blocks.end() || block->start >= from + length) return from;
    Cycle fit = block->end;
    for (++block; block != blocks.end() && block->start - fit < length; ++block) fit = block->end;
    return fit;
  }

  // The vector form of insert(): merges with the blocks it touches.
  static void small_insert(std::vector<Block>& blocks, Cycle start, Cycle end) {
    auto next = std::partition_point(blocks.begin(), blocks.end(),
                                     [start](const Block& b) { return b.start < start; });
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
  }

  static constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    Cycle start = 0;
    Cycle end = 0;
    Cycle gap = 0;          // start minus the previous block's end (the start for the first)
    Cycle largest_gap = 0;  // the largest `gap` in the subtree
    std::uint32_t left = NONE;
    std::uint32_t right = NONE;
    std::uint32_t priority = 0;
  };

  std::uint32_t make(Cycle start, Cycle end) {
    std::uint32_t index = 0;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    // A fixed mix of a running counter: the tree's shape is random-looking and reproducible.
    std::uint64_t z = (++made_) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    nodes_[index] = Node{.start = start,
                         .end = end,
                         .gap = 0,
                         .largest_gap = 0,
                         .left = NONE,
                         .right = NONE,
                         .priority = static_cast<std::uint32_t>(z >> 32U)};
    return index;
  }

  void update(std::uint32_t index) {
    Node& node = nodes_[index];
    Cycle largest = node.gap;
    if (node.left != NONE) largest = std::max(largest, nodes_[node.left].largest_gap);
    if (node.right != NONE) largest = std::max(largest, nodes_[node.right].largest_gap);
    node.largest_gap = largest;
  }

  // The common insertion in place: a block that touches exactly one of its neighbours widens
  // that neighbour, which changes no order and only the gaps of it and the block after it, so
  // one descent and the updates back up the same path do. False (nothing changed) when the
  // block touches both neighbours or neither.
  bool extend(std::uint32_t root, Cycle start, Cycle end) {
    // The predecessor and successor of `start` both lie on its search path.
    path_.clear();
    std::uint32_t previous = NONE;
    std::uint32_t next = NONE;
    for (std::uint32_t node = root; node != NONE;) {
      path_.push_back(node);
      if (nodes_[node].start < start) {
        previous = node;
        node = nodes_[node].right;
      } else {
        next = node;
        node = nodes_[node].left;
      }
    }
    const bool joins_previous = previous != NONE && nodes_[previous].end == start;
    const bool joins_next = next != NONE && nodes_[next].start == end;
    if (joins_previous == joins_next) return false;
    if (joins_previous) {
      nodes_[previous].end = end;
      if (next != NONE) nodes_[next].gap = nodes_[next].start - end;
    } else {
      nodes_[next].gap -= nodes_[next].start - start;
      nodes_[next].start = start;
    }
    for (const std::uint32_t node : std::views::reverse(path_)) update(node);
    return true;
  }

  // Splits `root` into the blocks that start before `key` and the rest.
  void split(std::uint32_t root, Cycle key, std::uint32_t& low, std::uint32_t& high) {
    if (root == NONE) {
      low = high = NONE;
      return;
    }
    if (nodes_[root].start < key) {
      split(nodes_[root].right, key, nodes_[root].right, high);
      low = root;
    } else {
      split(nodes_[root].left, key, low, nodes_[root].left);
      high = root;
    }
    update(root);
  }

  // Joins two trees whose every block of `low` starts before every block of `high`.
  std::uint32_t join(std::uint32_t low, std::uint32_t high) {
    if (low == NONE) return high;
    if (high == NONE) return low;
    if (nodes_[low].priority > nodes_[high].priority) {
      nodes_[low].right = join(nodes_[low].right, high);
      update(low);
      return low;
    }
    nodes_[high].left = join(low, nodes_[high].left);
    update(high);
    return high;
  }

  // Cuts the last block out of `root`; returns the rest.
  std::uint32_t pop_last(std::uint32_t root, std::uint32_t& taken) {
    if (root == NONE) {
      taken = NONE;
      return NONE;
    }
    if (nodes_[root].right == NONE) {
      taken = root;
      const std::uint32_t rest = nodes_[root].left;
      nodes_[root].left = NONE;
      update(root);
      return rest;
    }
    nodes_[root].right = pop_last(nodes_[root].right, taken);
    update(root);
    return root;
  }

  // Cuts the first block out of `root`; returns the rest.
  std::uint32_t pop_first(std::uint32_t root, std::uint32_t& taken) {
    if (root == NONE) {
      taken = NONE;
      return NONE;
    }
    if (nodes_[root].left == NONE) {
      taken = root;
      const std::uint32_t rest = nodes_[root].right;
      nodes_[root].right = NONE;
      update(root);
      return rest;
    }
    nodes_[root].left = pop_first(nodes_[root].left, taken);
    update(root);
    return root;
  }

  [[nodiscard]] std::uint32_t last(std::uint32_t root) const {
    if (root == NONE) return NONE;
    while (nodes_[root].right != NONE) root = nodes_[root].right;
    return root;
  }

  [[nodiscard]] Cycle last_end(std::uint32_t root) const { return nodes_[last(root)].end; }

  // The first block whose end is after `from` (ends grow with starts), or NONE.
  [[nodiscard]] std::uint32_t first_ending_after(std::uint32_t root, Cycle from) const {
    std::uint32_t found = NONE;
    while (root != NONE) {
      if (nodes_[root].end > from) {
        found = root;
        root = nodes_[root].left;
      } else {
        root = nodes_[root].right;
      }
    }
    return found;
  }

  // The first block starting after `key` whose gap before it is at least `length`, or NONE.
  [[nodiscard]] std::uint32_t first_gap_after(std::uint32_t root, Cycle key, Cycle length) const {
    if (root == NONE || nodes_[root].largest_gap < length) return NONE;
    const Node& node = nodes_[root];
    if (node.start > key) {
      const std::uint32_t left = first_gap_after(node.left, key, length);
      if (left != NONE) return left;
      if (node.gap >= length) return root;
    }
    return first_gap_after(node.right, key, length);
  }

  void collect(std::uint32_t root, std::vector<Block>& out) const {
    if (root == NONE) return;
    collect(nodes_[root].left, out);
    out.push_back(Block{nodes_[root].start, nodes_[root].end});
    collect(nodes_[root].right, out);
  }

  std::vector<std::uint32_t> roots_;           // NONE: the tile's blocks are in small_
  std::vector<std::vector<Block>> small_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> path_;  // extend()'s search path, kept to reuse its memory
  std::uint64_t made_ = 0;
};

}  // namespace loomwire::detail
