// The compiler's per-tile busy timelines: each tile's busy time as sorted, disjoint blocks in short
// chunks, with an earliest-fit search and an insertion that touch a few contiguous arrays.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loomwire::detail {

using Cycle = std::int64_t;  // wide enough that no placement arithmetic can overflow

// Every tile's busy time as disjoint, non-touching blocks [start, end), ordered by start. Touching
// intervals merge, so a tile packed end to end is one block. A tile keeps its blocks in chunks:
// short sorted vectors of at most CHUNK_BLOCKS blocks, each summed up by the end of its last block
// and the largest gap before any of its blocks (a block's gap: its start minus the previous
// block's end); groups of GROUP_CHUNKS chunks are summed up again by their largest gap. The first
// block ending after a cycle is a bisection over the chunks' ends and one inside a chunk; the first
// gap of a given length after it skips every chunk and group whose largest gap is shorter. Every
// search and insertion touches a few short, contiguous arrays, so a placement costs a handful of
// cache lines however many blocks the tile holds.
class Timelines {
 public:
  // Blocks a chunk holds; a chunk that grows past it splits in two.
  static constexpr std::size_t SMALL_BLOCKS = 64;
  // Chunks a group sums up.
  static constexpr std::size_t GROUP_CHUNKS = 32;

  // `chunk_blocks` (at least 2) and `group_chunks` (rounded up to a power of two, at least 2)
  // only shape the search structure; the answers are the same for any values.
  explicit Timelines(std::size_t tiles, std::size_t chunk_blocks = SMALL_BLOCKS,
                     std::size_t group_chunks = GROUP_CHUNKS)
      : lines_(tiles),
        chunk_blocks_(std::max<std::size_t>(chunk_blocks, 2)),
        group_shift_(static_cast<unsigned>(
            std::bit_width(std::bit_ceil(std::max<std::size_t>(group_chunks, 2)) - 1))),
        group_mask_((std::size_t{1} << group_shift_) - 1) {}

  // Forgets every block, keeping the memory of each tile's first chunk.
  void clear() {
    for (Line& line : lines_) {
      if (line.ends.empty()) continue;
      line.chunks.resize(1);
      line.chunks.front().clear();
      line.ends.clear();
      line.gaps.clear();
      line.group_gaps.clear();
    }
  }

  // The earliest start at or after `from` of `length` free cycles on `tile`.
  [[nodiscard]] Cycle earliest(std::size_t tile, Cycle from, Cycle length) const {
    const Line& line = lines_[tile];
    const std::size_t count = line.ends.size();
    // The first chunk with a block that ends after `from`; none: everything from `from` is free.
    std::size_t chunk =
        static_cast<std::size_t>(std::partition_point(line.ends.begin(), line.ends.end(),
                                                      [from](Cycle end) { return end <= from; }) -
                                 line.ends.begin());
    if (chunk == count) return from;
    const std::vector<Block>& blocks = line.chunks[chunk];
    auto block = std::partition_point(blocks.begin(), blocks.end(),
                                      [from](const Block& b) { return b.end <= from; });
    if (block->start >= from + length) return from;
    Cycle fit = block->end;
    for (++block; block != blocks.end(); ++block) {
      if (block->start - fit >= length) return fit;
      fit = block->end;
    }
    // The later chunks: skip those (and whole groups) whose largest gap is too short.
    for (++chunk; chunk < count;) {
      if ((chunk & group_mask_) == 0 && line.group_gaps[chunk >> group_shift_] < length) {
        chunk = std::min(count, chunk + group_mask_ + 1);
        fit = line.ends[chunk - 1];
        continue;
      }
      if (line.gaps[chunk] >= length) {
        for (const Block& b : line.chunks[chunk]) {
          if (b.start - fit >= length) return fit;
          fit = b.end;
        }
      }
      fit = line.ends[chunk];
      ++chunk;
    }
    return fit;
  }

  // Hints that `tile` is searched soon: its summary (`Stage::Line`) or, once that is cached, the
  // middle of its chunk ends and of its chunk list, where the bisections begin. Changes nothing.
  enum class Stage : std::uint8_t { Line, Arrays };
  void prefetch(std::size_t tile, Stage stage) const {
    const Line& line = lines_[tile];
    if (stage == Stage::Line) {
      __builtin_prefetch(&line);
      return;
    }
    const std::size_t middle = line.ends.size() / 2;
    __builtin_prefetch(line.ends.data() + middle);
    __builtin_prefetch(line.chunks.data() + middle);
  }

  // Marks [start, end) busy on `tile`; it must be free and not empty.
  void insert(std::size_t tile, Cycle start, Cycle end) {
    Line& line = lines_[tile];
    if (line.ends.empty()) {
      if (line.chunks.empty()) line.chunks.emplace_back();
      line.chunks.front().assign(1, Block{start, end});
      line.ends.assign(1, end);
      line.gaps.assign(1, start);
      line.group_gaps.assign(1, start);
      return;
    }
    const std::size_t count = line.ends.size();
    // The chunk of the first block that ends after `start` (it starts at or after `end`), or the
    // last chunk; a block that would open its chunk goes to the end of the previous one instead,
    // so the block before it is always in its own chunk.
    std::size_t chunk = std::min<std::size_t>(
        count - 1,
        static_cast<std::size_t>(std::partition_point(line.ends.begin(), line.ends.end(),
                                                      [start](Cycle e) { return e <= start; }) -
                                 line.ends.begin()));
    auto position = static_cast<std::size_t>(
        std::partition_point(line.chunks[chunk].begin(), line.chunks[chunk].end(),
                             [start](const Block& b) { return b.start < start; }) -
        line.chunks[chunk].begin());
    if (position == 0 && chunk > 0) {
      --chunk;
      position = line.chunks[chunk].size();
    }
    std::vector<Block>& blocks = line.chunks[chunk];
    const bool next_here = position < blocks.size();
    const bool next_later = !next_here && chunk + 1 < count;
    Block* const previous = position > 0 ? &blocks[position - 1] : nullptr;
    Block* next = nullptr;
    if (next_here) {
      next = &blocks[position];
    } else if (next_later) {
      next = &line.chunks[chunk + 1].front();
    }
    const bool joins_previous = previous != nullptr && previous->end == start;
    const bool joins_next = next != nullptr && next->start == end;
    bool reshaped = false;  // chunks were split or removed: the groups after `chunk` move
    if (joins_previous && joins_next) {
      previous->end = next->end;
      if (next_here) {
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(position));
      } else {
        std::vector<Block>& later = line.chunks[chunk + 1];
        later.erase(later.begin());
        if (later.empty()) {
          remove_chunk(line, chunk + 1);
          reshaped = true;
        }
      }
    } else if (joins_previous) {
      previous->end = end;
    } else if (joins_next) {
      next->start = start;
    } else {
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(position), Block{start, end});
      if (blocks.size() > chunk_blocks_) {
        split_chunk(line, chunk);
        reshaped = true;
      }
    }
    // Only this chunk, the one after it and, after a split, the new one changed.
    refresh_chunk(line, chunk);
    if (chunk + 1 < line.ends.size()) refresh_chunk(line, chunk + 1);
    if (reshaped) {
      if (chunk + 2 < line.ends.size()) refresh_chunk(line, chunk + 2);
      line.group_gaps.resize(((line.ends.size() - 1) >> group_shift_) + 1);
      for (std::size_t group = chunk >> group_shift_; group < line.group_gaps.size(); ++group) {
        refresh_group(line, group);
      }
    } else {
      refresh_group(line, chunk >> group_shift_);
      if (chunk + 1 < line.ends.size()) refresh_group(line, (chunk + 1) >> group_shift_);
    }
  }

  struct Block {
    Cycle start = 0;
    Cycle end = 0;
    friend bool operator==(const Block&, const Block&) = default;
  };
  // The blocks of `tile` in order, for tests and figures. O(blocks).
  [[nodiscard]] std::vector<Block> blocks(std::size_t tile) const {
    const Line& line = lines_[tile];
    std::vector<Block> out;
    for (std::size_t chunk = 0; chunk < line.ends.size(); ++chunk) {
      out.insert(out.end(), line.chunks[chunk].begin(), line.chunks[chunk].end());
    }
    return out;
  }

 private:
  // One tile. Invariants: chunks [0, ends.size()) are not empty and hold the blocks in order;
  // ends[c] is the end of chunk c's last block; gaps[c] the largest gap before a block of chunk
  // c (the first block's gap measured from the end of chunk c - 1, or from 0);
  // group_gaps[g] the largest of gaps[c] over the chunks c of group g.
  struct Line {
    std::vector<std::vector<Block>> chunks;
    std::vector<Cycle> ends;
    std::vector<Cycle> gaps;
    std::vector<Cycle> group_gaps;
  };

  static void refresh_chunk(Line& line, std::size_t chunk) {
    const std::vector<Block>& blocks = line.chunks[chunk];
    Cycle previous_end = chunk == 0 ? 0 : line.ends[chunk - 1];
    Cycle largest = 0;
    for (const Block& b : blocks) {
      largest = std::max(largest, b.start - previous_end);
      previous_end = b.end;
    }
    line.ends[chunk] = previous_end;
    line.gaps[chunk] = largest;
  }

  void refresh_group(Line& line, std::size_t group) const {
    const std::size_t first = group << group_shift_;
    const std::size_t last = std::min(line.ends.size(), first + group_mask_ + 1);
    line.group_gaps[group] =
        *std::max_element(line.gaps.begin() + static_cast<std::ptrdiff_t>(first),
                          line.gaps.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // Moves the upper half of `chunk` into a new chunk after it.
  static void split_chunk(Line& line, std::size_t chunk) {
    const auto at = static_cast<std::ptrdiff_t>(chunk + 1);
    const std::size_t used = line.ends.size();
    if (line.chunks.size() > used) {
      // A chunk kept from before a clear(): reuse its memory.
      std::rotate(line.chunks.begin() + at, line.chunks.begin() + static_cast<std::ptrdiff_t>(used),
                  line.chunks.begin() + static_cast<std::ptrdiff_t>(used) + 1);
    } else {
      line.chunks.emplace(line.chunks.begin() + at);
    }
    std::vector<Block>& low = line.chunks[chunk];
    std::vector<Block>& high = line.chunks[chunk + 1];
    const auto half = static_cast<std::ptrdiff_t>(low.size() / 2);
    high.assign(low.begin() + half, low.end());
    low.erase(low.begin() + half, low.end());
    line.ends.insert(line.ends.begin() + at, 0);
    line.gaps.insert(line.gaps.begin() + at, 0);
  }

  static void remove_chunk(Line& line, std::size_t chunk) {
    const auto at = static_cast<std::ptrdiff_t>(chunk);
    line.chunks.erase(line.chunks.begin() + at);
    line.ends.erase(line.ends.begin() + at);
    line.gaps.erase(line.gaps.begin() + at);
  }

  std::vector<Line> lines_;
  std::size_t chunk_blocks_;
  unsigned group_shift_;  // a group is 1 << group_shift_ chunks
  std::size_t group_mask_;
};

}  // namespace loomwire::detail
