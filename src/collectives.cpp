// Collectives and standard patterns as transfer lists. Every collective is written by one
// function per algorithm from the validated request; blocks and relayed ranges longer than one
// transfer are cut into pieces of at most MAX_EXCHANGE_WORDS words. Relays keep what they pass on
// at the same addresses the final holders use, so every forwarded range is contiguous.
#include "loomwire/collectives.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/timing.hpp"

namespace loomwire {
namespace {

// Patterns - Buffer layout

// Receive buffers of each tile, one after another after the source buffer.
class PatternLayout {
 public:
  PatternLayout(std::uint32_t words, std::size_t tiles)
      : bytes_(std::uint64_t{words} * 4), next_(tiles, 0) {}

  std::uint32_t receive(std::uint16_t tile) {
    std::uint64_t address = PATTERN_SOURCE_ADDRESS + bytes_ + next_[tile];
    if (address == MULTICAST_PLACEHOLDER_ADDRESS) {
      address += 4;
      next_[tile] += 4;
    }
    next_[tile] += bytes_;
    if (address + bytes_ > TILE_MEMORY_BYTES && !overflow_) overflow_ = tile;
    return static_cast<std::uint32_t>(address);
  }

  // The first tile whose buffers run past tile memory.
  [[nodiscard]] std::optional<std::uint16_t> overflow() const { return overflow_; }

 private:
  std::uint64_t bytes_;
  std::vector<std::uint64_t> next_;
  std::optional<std::uint16_t> overflow_;
};

Transfer pattern_point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t words,
                       PatternLayout& layout) {
  return Transfer{.sender = sender,
                  .source_address = PATTERN_SOURCE_ADDRESS,
                  .words = words,
                  .receivers = {TransferReceiver{receiver, layout.receive(receiver)}},
                  .after = {}};
}

// The largest s with s * s <= n.
std::uint32_t square_side(std::uint32_t n) {
  std::uint32_t side = 0;
  while (std::uint64_t{side + 1} * (side + 1) <= n) ++side;
  return side;
}

// Random pattern: the sender and receiver indices of the next transfer from the generator.
std::pair<std::uint32_t, std::uint32_t> random_pair(std::mt19937& random, std::uint32_t count) {
  const auto s = static_cast<std::uint32_t>(random() % count);
  auto r = static_cast<std::uint32_t>(random() % (count - 1));
  if (r >= s) ++r;
  return {s, r};
}

std::vector<Transfer> pattern_transfers(const PatternRequest& request, PatternLayout& layout) {
  std::vector<Transfer> out;
  const std::uint32_t words = request.words;
  const std::uint16_t first = request.first;
  const std::uint32_t count = request.last - first + 1U;
  const auto tile = [first](std::uint32_t index) {
    return static_cast<std::uint16_t>(first + index);
  };
  switch (request.kind) {
    case PatternKind::AllToAll:
      for (std::uint32_t s = 0; s < count; ++s) {
        for (std::uint32_t r = 0; r < count; ++r) {
          if (s != r) out.push_back(pattern_point(tile(s), tile(r), words, layout));
        }
      }
      break;
    case PatternKind::Shift:
      for (std::uint32_t s = 0; count > 1 && s < count; ++s) {
        out.push_back(pattern_point(tile(s), tile((s + 1) % count), words, layout));
      }
      break;
    case PatternKind::Transpose: {
      const std::uint32_t side = square_side(count);
      for (std::uint32_t s = 0; s < side * side; ++s) {
        const std::uint32_t r = (s % side) * side + s / side;
        if (r != s) out.push_back(pattern_point(tile(s), tile(r), words, layout));
      }
      break;
    }
    case PatternKind::Broadcast:
      if (count > 1) {
        Transfer all{.sender = first,
                     .source_address = PATTERN_SOURCE_ADDRESS,
                     .words = words,
                     .receivers = {},
                     .after = {}};
        for (std::uint32_t r = 1; r < count; ++r) {
          all.receivers.push_back(TransferReceiver{tile(r), layout.receive(tile(r))});
        }
        out.push_back(std::move(all));
      }
      break;
    case PatternKind::Gather:
      for (std::uint32_t s = 1; s < count; ++s) {
        out.push_back(pattern_point(tile(s), first, words, layout));
      }
      break;
    case PatternKind::Random: {
      std::mt19937 random(request.seed);
      for (std::uint32_t t = 0; count > 1 && t < request.transfers; ++t) {
        const auto [s, r] = random_pair(random, count);
        out.push_back(pattern_point(tile(s), tile(r), words, layout));
      }
      break;
    }
  }
  return out;
}

// Collectives - Validated shape

using Tiles = std::vector<std::uint16_t>;

struct Shape {
  std::uint32_t n = 0;            // tiles
  std::uint64_t block_bytes = 0;  // B
  std::uint32_t directions = 0;   // Halo: 4 or 8
};

CollectiveError invalid(std::string_view parameter, std::string_view rule, std::uint32_t value,
                        std::optional<std::uint32_t> index = std::nullopt) {
  return CollectiveError{
      .parameter = parameter, .rule = rule, .value = value, .index = index, .compile = {}};
}

// The row of an algorithm in COLLECTIVE_ALGORITHMS (listed in the enumeration's order).
constexpr const CollectiveAlgorithmInfo& row_of(CollectiveAlgorithm algorithm) {
  return COLLECTIVE_ALGORITHMS[static_cast<std::size_t>(algorithm)];
}
static_assert([] {
  for (std::size_t i = 0; i < COLLECTIVE_ALGORITHMS.size(); ++i) {
    if (static_cast<std::size_t>(COLLECTIVE_ALGORITHMS[i].algorithm) != i) return false;
  }
  return true;
}());

// Per kind, the algorithms that write it, in the table's order (Auto left out).
struct AlgorithmLists {
  std::array<std::array<CollectiveAlgorithm, COLLECTIVE_ALGORITHMS.size()>,
             COLLECTIVE_KIND_NAMES.size()>
      lists{};
  std::array<std::size_t, COLLECTIVE_KIND_NAMES.size()> sizes{};
};
constexpr AlgorithmLists ALGORITHM_LISTS = [] {
  AlgorithmLists out{};
  for (const EnumName<CollectiveKind>& kind : COLLECTIVE_KIND_NAMES) {
    const auto k = static_cast<std::size_t>(kind.value);
    for (const CollectiveAlgorithmInfo& row : COLLECTIVE_ALGORITHMS) {
      if (row.algorithm != CollectiveAlgorithm::Auto && row.writes(kind.value)) {
        out.lists[k][out.sizes[k]++] = row.algorithm;
      }
    }
  }
  return out;
}();

// The fields each kind reads beyond those every collective reads, by kind.
constexpr std::array<std::uint16_t, COLLECTIVE_KIND_NAMES.size()> KIND_READS{
#define LOOMWIRE_COLLECTIVE_KIND_READS(value, text, reads) static_cast<std::uint16_t>(reads),
    LOOMWIRE_COLLECTIVE_KINDS(LOOMWIRE_COLLECTIVE_KIND_READS)
#undef LOOMWIRE_COLLECTIVE_KIND_READS
};

// Whether `algorithm` keeps blocks in the scratch buffers for this kind.
bool uses_scratch(CollectiveKind kind, CollectiveAlgorithm algorithm) {
  return (row_of(algorithm).scratch_kinds & collective_kind_bit(kind)) != 0;
}

bool is_tree(CollectiveAlgorithm algorithm) {
  return algorithm == CollectiveAlgorithm::BinomialTree ||
         algorithm == CollectiveAlgorithm::KaryTree || algorithm == CollectiveAlgorithm::Chain;
}

// Halo directions as seen from the receiver: row and column steps to the neighbour.
struct Step {
  int rows, columns;
};
constexpr std::array<Step, 8> DIRECTIONS{
    {{-1, 0}, {0, 1}, {1, 0}, {0, -1}, {-1, 1}, {1, 1}, {1, -1}, {-1, -1}}};

// The index of the neighbour of tile `index` in direction `d`, if the grid has one there.
std::optional<std::uint32_t> neighbour(const CollectiveRequest& request, std::uint32_t index,
                                       std::size_t d) {
  const auto rows = static_cast<std::int64_t>(request.rows);
  const auto columns = static_cast<std::int64_t>(request.columns);
  std::int64_t row = std::int64_t{index / request.columns} + DIRECTIONS[d].rows;
  std::int64_t column = std::int64_t{index % request.columns} + DIRECTIONS[d].columns;
  if (request.edges == GridEdges::Wrapped) {
    row = (row + rows) % rows;
    column = (column + columns) % columns;
  } else if (row < 0 || row >= rows || column < 0 || column >= columns) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(row * columns + column);
}

// Byte spans of the buffers one algorithm uses on a tile, checked against tile memory and
// against each other where the collective reads one while the other is written.
struct Buffer {
  std::string_view name;
  std::uint32_t address;
  std::uint64_t bytes;
};

std::expected<void, CollectiveError> check_buffers(const CollectiveRequest& request,
                                                   const Shape& shape,
                                                   CollectiveAlgorithm algorithm) {
  const std::uint64_t block = shape.block_bytes;
  const std::uint64_t all = block * shape.n;
  Buffer source{"source", request.source, 0};
  Buffer destination{"destination", request.destination, 0};
  Buffer scratch{"scratch", request.scratch, 0};
  bool source_apart = false, scratch_apart = false;
  switch (request.kind) {
    case CollectiveKind::Broadcast:
      source.bytes = destination.bytes = block;
      break;
    case CollectiveKind::Scatter:
      source.bytes = all;
      destination.bytes = block;
      if (uses_scratch(request.kind, algorithm)) scratch.bytes = all;
      scratch_apart = uses_scratch(request.kind, algorithm);
      break;
    case CollectiveKind::Gather:
      source.bytes = block;
      destination.bytes = all;
      source_apart = is_tree(algorithm);
      break;
    case CollectiveKind::AllGather:
      destination.bytes = all;
      break;
    case CollectiveKind::AllToAll:
      source.bytes = destination.bytes = all;
      source_apart = true;
      break;
    case CollectiveKind::Shift:
    case CollectiveKind::Permutation:
    case CollectiveKind::Transpose:
      source.bytes = destination.bytes = block;
      source_apart = true;
      break;
    case CollectiveKind::Halo:
      source.bytes = block;
      destination.bytes = block * shape.directions;
      source_apart = true;
      break;
  }
  for (const Buffer& buffer : {source, destination, scratch}) {
    if (buffer.bytes == 0) continue;
    if (buffer.address % 4 != 0)
      return std::unexpected(invalid(buffer.name, "must be a multiple of 4", buffer.address));
    if (buffer.address + buffer.bytes > TILE_MEMORY_BYTES) {
      return std::unexpected(
          invalid(buffer.name, "its buffer runs past the end of tile memory", buffer.address));
    }
  }
  const auto overlap = [](const Buffer& a, const Buffer& b) {
    return a.address < b.address + b.bytes && b.address < a.address + a.bytes;
  };
  if (source_apart && overlap(source, destination)) {
    return std::unexpected(
        invalid("destination", "its buffer overlaps the source buffer", request.destination));
  }
  if (scratch_apart && overlap(scratch, destination)) {
    return std::unexpected(
        invalid("scratch", "its buffer overlaps the destination buffer", request.scratch));
  }
  return {};
}

std::expected<Shape, CollectiveError> check_request(const Topology& topology,
                                                    const CollectiveRequest& request) {
  const Tiles& tiles = request.tiles;
  if (tiles.empty()) return std::unexpected(invalid("tiles", "names no tile", 0));
  if (tiles.size() > topology.tile_count()) {
    return std::unexpected(invalid("tiles", "lists more tiles than the topology has",
                                   static_cast<std::uint32_t>(tiles.size())));
  }
  std::vector<bool> seen(topology.tile_count(), false);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    if (tiles[i] >= topology.tile_count()) {
      return std::unexpected(invalid("tiles", "not a tile of the topology", tiles[i], index));
    }
    if (seen[tiles[i]]) {
      return std::unexpected(invalid("tiles", "listed more than once", tiles[i], index));
    }
    seen[tiles[i]] = true;
  }
  Shape shape{.n = static_cast<std::uint32_t>(tiles.size()),
              .block_bytes = std::uint64_t{request.words} * 4,
              .directions = 0};
  if (request.words == 0) return std::unexpected(invalid("words", "must be at least 1", 0));

  const CollectiveKind kind = request.kind;
  if ((kind == CollectiveKind::Broadcast || kind == CollectiveKind::Scatter ||
       kind == CollectiveKind::Gather) &&
      request.root >= shape.n) {
    return std::unexpected(invalid("root", "not an index of the tile list", request.root));
  }
  if (kind == CollectiveKind::Permutation) {
    if (request.permutation.size() != shape.n) {
      return std::unexpected(invalid("permutation", "must have one entry per tile",
                                     static_cast<std::uint32_t>(request.permutation.size())));
    }
    std::vector<bool> hit(shape.n, false);
    for (std::size_t i = 0; i < shape.n; ++i) {
      const std::uint32_t p = request.permutation[i];
      const auto index = static_cast<std::uint32_t>(i);
      if (p >= shape.n) {
        return std::unexpected(invalid("permutation", "not an index of the tile list", p, index));
      }
      if (hit[p]) return std::unexpected(invalid("permutation", "maps two tiles to one", p, index));
      hit[p] = true;
    }
  }
  if (kind == CollectiveKind::Transpose || kind == CollectiveKind::Halo) {
    if (request.rows == 0 || request.columns == 0 ||
        std::uint64_t{request.rows} * request.columns != shape.n) {
      return std::unexpected(
          invalid("grid", "rows times columns must equal the number of tiles",
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(
                      std::uint64_t{request.rows} * request.columns, 0xFFFFFFFF))));
    }
  }
  if (kind == CollectiveKind::Halo) {
    if (request.neighbours != 4 && request.neighbours != 8) {
      return std::unexpected(invalid("neighbours", "must be 4 or 8", request.neighbours));
    }
    shape.directions = request.neighbours;
    // A wrapping grid of one row or one column makes a tile its own neighbour, and a tile cannot
    // send to itself.
    if (request.edges == GridEdges::Wrapped && (request.rows == 1 || request.columns == 1)) {
      return std::unexpected(
          invalid("wrap",
                  "a wrapping grid needs at least 2 rows and 2 columns (a tile would be its own "
                  "neighbour)",
                  std::min(request.rows, request.columns)));
    }
  }
  const auto algorithms = collective_algorithms(kind);
  if (request.algorithm != CollectiveAlgorithm::Auto &&
      std::find(algorithms.begin(), algorithms.end(), request.algorithm) == algorithms.end()) {
    return std::unexpected(invalid("algorithm", "does not apply to this collective",
                                   static_cast<std::uint32_t>(request.algorithm)));
  }
  const bool kary =
      (collective_fields_read(kind, request.algorithm) & collective_field::ARITY) != 0;
  if (kary && (request.arity < 2 || request.arity > 64)) {
    return std::unexpected(invalid("arity", "must be 2 to 64", request.arity));
  }
  const CollectiveAlgorithm checked = request.algorithm == CollectiveAlgorithm::Auto
                                          ? CollectiveAlgorithm::Direct
                                          : request.algorithm;
  if (auto buffers = check_buffers(request, shape, checked); !buffers) {
    return std::unexpected(buffers.error());
  }
  return shape;
}

// Collectives - Expected layouts (what the contract promises)

std::vector<LayoutEntry> expected_layout(const CollectiveRequest& request, const Shape& shape) {
  const Tiles& t = request.tiles;
  const std::uint32_t n = shape.n, w = request.words;
  const auto at = [&](std::uint32_t base, std::uint32_t index) {
    return static_cast<std::uint32_t>(base + shape.block_bytes * index);
  };
  const auto entry = [w](std::uint16_t tile, std::uint32_t address, std::uint16_t origin,
                         std::uint32_t origin_address) {
    return LayoutEntry{.tile = tile,
                       .address = address,
                       .words = w,
                       .origin_tile = origin,
                       .origin_address = origin_address};
  };
  std::vector<LayoutEntry> out;
  const std::uint32_t r = request.root;
  switch (request.kind) {
    case CollectiveKind::Broadcast:
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i != r) out.push_back(entry(t[i], request.destination, t[r], request.source));
      }
      break;
    case CollectiveKind::Scatter:
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i != r) out.push_back(entry(t[i], request.destination, t[r], at(request.source, i)));
      }
      break;
    case CollectiveKind::Gather:
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i != r) out.push_back(entry(t[r], at(request.destination, i), t[i], request.source));
      }
      break;
    case CollectiveKind::AllGather:
      for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < n; ++j) {
          out.push_back(entry(t[i], at(request.destination, j), t[j], at(request.destination, j)));
        }
      }
      break;
    case CollectiveKind::AllToAll:
      for (std::uint32_t j = 0; j < n; ++j) {
        for (std::uint32_t i = 0; i < n; ++i) {
          if (i != j) {
            out.push_back(entry(t[j], at(request.destination, i), t[i], at(request.source, j)));
          }
        }
      }
      break;
    case CollectiveKind::Shift:
    case CollectiveKind::Permutation:
    case CollectiveKind::Transpose:
      // A tile that maps to itself keeps its block at `source`: no transfer can copy a block
      // within one tile, so the layout does not name it.
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t to = 0;
        if (request.kind == CollectiveKind::Shift) {
          to = static_cast<std::uint32_t>((i + std::uint64_t{request.distance}) % n);
        } else if (request.kind == CollectiveKind::Permutation) {
          to = request.permutation[i];
        } else {
          to = (i % request.columns) * request.rows + i / request.columns;
        }
        if (to != i) out.push_back(entry(t[to], request.destination, t[i], request.source));
      }
      break;
    case CollectiveKind::Halo:
      for (std::uint32_t i = 0; i < n; ++i) {
        for (std::size_t d = 0; d < shape.directions; ++d) {
          if (const auto from = neighbour(request, i, d)) {
            out.push_back(entry(t[i], at(request.destination, static_cast<std::uint32_t>(d)),
                                t[*from], request.source));
          }
        }
      }
      break;
  }
  return out;
}

// Collectives - Writing transfers

// A transfer list under construction. `emit` cuts a span of words longer than one transfer into
// pieces at the same offsets on the sender and every receiver, and returns their indices.
class TransferList {
 public:
  explicit TransferList(const Topology& /*topology*/) {}

  std::vector<std::uint32_t> emit(std::uint16_t sender, std::uint32_t source, std::uint64_t words,
                                  const std::vector<TransferReceiver>& receivers,
                                  const std::vector<std::uint32_t>& after) {
    std::vector<std::uint32_t> indices;
    for (std::uint64_t done = 0; done < words; done += MAX_EXCHANGE_WORDS) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_EXCHANGE_WORDS, words - done));
      const auto shift = static_cast<std::uint32_t>(done * 4);
      Transfer transfer{.sender = sender,
                        .source_address = source + shift,
                        .words = piece,
                        .receivers = receivers,
                        .after = after};
      for (TransferReceiver& receiver : transfer.receivers) receiver.address += shift;
      indices.push_back(static_cast<std::uint32_t>(transfers_.size()));
      transfers_.push_back(std::move(transfer));
    }
    return indices;
  }

  std::vector<Transfer> take() { return std::move(transfers_); }

 private:
  std::vector<Transfer> transfers_;
};

// The least busy time of one receive beyond its words on a tile of phase 0 (58 cycles); a tile
// of phase p pays p more.
constexpr std::int64_t LEAST_RECEIVE_SETUP = static_cast<std::int64_t>(receive_setup_cycles(0));

// The least busy time of one receive on `tile` beyond its words: the selecting XPIC's last cycle
// through the data stage, 58 cycles plus the tile's phase.
std::uint64_t receive_setup(const Topology& topology, std::uint16_t tile) {
  const auto physical = topology.physical(tile);
  return receive_setup_cycles(physical ? receiver_phase(*physical) : 0);
}

// Written in place of a TransferList, keeps no transfer but what each tile is at least busy with
// in the list: the words it sends, and for each receive its words and set-up. Every row of a tile
// takes its own busy time, so no compiled form of the list ends before its busiest tile is done.
// Lists of millions of transfers are measured this way without being held.
class BusyBound {
 public:
  explicit BusyBound(const Topology& topology)
      : busy_(topology.tile_count(), 0), setup_(topology.tile_count(), 0) {
    for (std::size_t tile = 0; tile < setup_.size(); ++tile) {
      setup_[tile] = receive_setup(topology, static_cast<std::uint16_t>(tile));
    }
  }

  std::vector<std::uint32_t> emit(std::uint16_t sender, std::uint32_t /*source*/,
                                  std::uint64_t words,
                                  const std::vector<TransferReceiver>& receivers,
                                  const std::vector<std::uint32_t>& /*after*/) {
    const std::uint64_t pieces = (words + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS;
    // Every tile here is of the topology: the request's checks passed.
    busy_[sender] += words;
    for (const TransferReceiver& receiver : receivers) {
      busy_[receiver.tile] += words + pieces * setup_[receiver.tile];
    }
    // The indices only feed `after` lists, which this bound does not read.
    std::vector<std::uint32_t> indices(pieces, 0);
    return indices;
  }

  // The busiest tile's busy time, in cycles.
  [[nodiscard]] std::uint64_t take() const {
    return busy_.empty() ? 0 : *std::max_element(busy_.begin(), busy_.end());
  }

 private:
  std::vector<std::uint64_t> busy_;
  std::vector<std::uint64_t> setup_;
};

void append(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Blocks `first` to `first + count - 1` of positions counted from `root` around the list (index
// (root + j) mod n): one or two runs of consecutive list indices, as (first index, count).
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(std::uint32_t root, std::uint32_t first,
                                                          std::uint32_t count, std::uint32_t n) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  if (count == 0) return out;
  const std::uint32_t start = (root + first) % n;
  const std::uint32_t before_wrap = std::min(count, n - start);
  out.emplace_back(start, before_wrap);
  if (before_wrap < count) out.emplace_back(0, count - before_wrap);
  return out;
}

// Trees over relative positions 0..n-1 (position 0 is the root): each node's subtree is the
// contiguous range of positions [node, end), so a relay passes its subtree on as one range.
struct TreeNode {
  std::uint32_t position, end, parent;
};

void build_tree(std::uint32_t position, std::uint32_t end, CollectiveAlgorithm algorithm,
                std::uint32_t arity, std::vector<TreeNode>& out, std::uint32_t parent) {
  out.push_back(TreeNode{.position = position, .end = end, .parent = parent});
  const std::uint32_t rest = end - position - 1;
  if (rest == 0) return;
  if (algorithm == CollectiveAlgorithm::BinomialTree) {
    // Children at distances 1, 2, 4, ..., each owning up to the next power of two.
    for (std::uint64_t step = 1; step <= rest; step *= 2) {
      const auto child = static_cast<std::uint32_t>(position + step);
      const auto child_end =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(position + 2 * step, end));
      build_tree(child, child_end, algorithm, arity, out, position);
    }
    return;
  }
  // k-ary: the rest split into at most `arity` nearly equal consecutive parts.
  const std::uint32_t parts = std::min(arity, rest);
  std::uint32_t child = position + 1;
  for (std::uint32_t p = 0; p < parts; ++p) {
    const std::uint32_t size = rest / parts + (p < rest % parts ? 1 : 0);
    build_tree(child, child + size, algorithm, arity, out, position);
    child += size;
  }
}

// Chain shapes: U(m), the earliest cycle at which one tile can hold m blocks, when every receive
// costs its words plus `setup` cycles per piece and a sender's data reaches the receiver `mux`
// cycles after it is ready: U(m) = min over k of max(U(m - k), S(k) + mux, 0) + setup + k * w,
// the last receive bringing k blocks from a sender that is ready with them at S(k). In place (the
// all-gather's hubs) a tile's own block is one of its m and a sender's range holds its own
// block: U(1) = 0 and S(k) = U(k). Apart (gather and scatter, whose own block lives in another
// buffer) the m blocks are all foreign: U(0) = 0, S(1) = 0 (a tile sends its own block whenever),
// S(k) = U(k) for k > 1, and a relay's range never holds its own block. `last[m]` is the best k.
struct ChainShape {
  std::vector<std::int64_t> ready;
  std::vector<std::uint32_t> last;
};

ChainShape chain_shape(std::uint32_t most, std::uint64_t words, std::int64_t setup,
                       std::int64_t mux, bool in_place) {
  ChainShape shape{.ready = std::vector<std::int64_t>(most + 1U, 0),
                   .last = std::vector<std::uint32_t>(most + 1U, 0)};
  const std::uint32_t base = in_place ? 1 : 0;
  for (std::uint32_t m = base + 1; m <= most; ++m) {
    std::int64_t best = INT64_MAX;
    const std::uint32_t largest = m > 1 ? m - 1 : 1;  // in place m > 1 here
    for (std::uint32_t k = 1; k <= largest; ++k) {
      const std::int64_t sender = in_place || k > 1 ? shape.ready[k] : 0;
      const std::uint64_t span = words * k;
      const auto pieces =
          static_cast<std::int64_t>((span + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS);
      const std::int64_t at = std::max({shape.ready[m - k], sender + mux, std::int64_t{0}}) +
                              pieces * setup + static_cast<std::int64_t>(span);
      if (at < best) {
        best = at;
        shape.last[m] = k;
      }
    }
    shape.ready[m] = best;
  }
  return shape;
}

// The ranges a holder of m blocks receives, in the order they arrive: (offset from the first of
// its m blocks, count). In place the holder's own block is offset 0 and arrives with nobody.
std::vector<std::pair<std::uint32_t, std::uint32_t>> chain_ranges(const ChainShape& shape,
                                                                  std::uint32_t m, bool in_place) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const std::uint32_t base = in_place ? 1 : 0;
  while (m > base) {
    const std::uint32_t k = shape.last[m];
    out.emplace_back(m - k, k);
    m -= k;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Collectives - Algorithms

// The hub all-gather's variants: the number of groups (0: the model's choice) and whether groups
// gather by the in-place shape into their first tile, or by chain trees.
struct HubVariant {
  std::uint32_t groups = 0;
  bool in_place = false;
};

// The cycles the chain shapes allow for data to reach a receiver's multiplexer, and the most
// groups the hub all-gather's model tries.
constexpr std::int64_t CHAIN_MUX = 25;
constexpr std::uint32_t MAX_HUB_GROUPS = 64;

template <class List>
struct Writer {
  const CollectiveRequest& request;
  const Shape& shape;
  const Topology& topology;
  HubVariant hub{};  // Hubs: how to gather and into how many groups; 0 groups: the model's choice

  [[nodiscard]] List fresh() const { return List(topology); }

  [[nodiscard]] std::uint16_t tile(std::uint32_t index) const { return request.tiles[index]; }
  [[nodiscard]] std::uint32_t at(std::uint32_t base, std::uint32_t index) const {
    return static_cast<std::uint32_t>(base + shape.block_bytes * index);
  }
  [[nodiscard]] std::uint64_t words(std::uint32_t blocks) const {
    return std::uint64_t{request.words} * blocks;
  }

  auto broadcast() const {
    List list = fresh();
    std::vector<TransferReceiver> receivers;
    for (std::uint32_t i = 0; i < shape.n; ++i) {
      if (i != request.root) receivers.push_back({tile(i), request.destination});
    }
    // Longer broadcasts go out in pieces; no piece waits for another, so the root's next send
    // overlaps the data stages of the previous piece.
    if (!receivers.empty()) list.emit(tile(request.root), request.source, words(1), receivers, {});
    return list.take();
  }

  auto scatter_direct() const {
    List list = fresh();
    for (std::uint32_t i = 0; i < shape.n; ++i) {
      if (i == request.root) continue;
      list.emit(tile(request.root), at(request.source, i), words(1),
                {{tile(i), request.destination}}, {});
    }
    return list.take();
  }

  auto gather_direct() const {
    List list = fresh();
    for (std::uint32_t i = 0; i < shape.n; ++i) {
      if (i == request.root) continue;
      list.emit(tile(i), request.source, words(1),
                {{tile(request.root), at(request.destination, i)}}, {});
    }
    return list.take();
  }

  [[nodiscard]] std::vector<TreeNode> tree(CollectiveAlgorithm algorithm) const {
    std::vector<TreeNode> nodes;
    nodes.reserve(shape.n);
    build_tree(0, shape.n, algorithm, request.arity, nodes, 0);
    return nodes;  // pre-order: every parent before its children
  }
  [[nodiscard]] std::uint32_t index_of(std::uint32_t position) const {
    return (request.root + position) % shape.n;
  }

  // Each node sends its own block from `source` to its parent's slot for it, and the blocks of its
  // subtree below it (received earlier at the root's slots) as ranges, after receiving them.
  auto gather_tree(CollectiveAlgorithm algorithm) const {
    const std::vector<TreeNode> nodes = tree(algorithm);
    List list = fresh();
    std::vector<std::vector<std::uint32_t>> received(shape.n);
    for (const TreeNode& node : std::ranges::reverse_view(nodes)) {
      if (node.position == 0) continue;
      const std::uint32_t self = index_of(node.position);
      const std::uint32_t parent = index_of(node.parent);
      append(received[node.parent], list.emit(tile(self), request.source, words(1),
                                              {{tile(parent), at(request.destination, self)}}, {}));
      for (const auto& [first, count] :
           runs(request.root, node.position + 1, node.end - node.position - 1, shape.n)) {
        append(
            received[node.parent],
            list.emit(tile(self), at(request.destination, first), words(count),
                      {{tile(parent), at(request.destination, first)}}, received[node.position]));
      }
    }
    return list.take();
  }

  // The parent sends each child its own block into `destination` and the blocks of the child's
  // subtree below it into the child's `scratch`, from where the child passes them on.
  auto scatter_tree(CollectiveAlgorithm algorithm) const {
    const std::vector<TreeNode> nodes = tree(algorithm);
    List list = fresh();
    std::vector<std::vector<std::uint32_t>> received(shape.n);
    for (const TreeNode& node : nodes) {
      if (node.position == 0) continue;
      const std::uint32_t self = index_of(node.position);
      const std::uint32_t parent = index_of(node.parent);
      const std::uint32_t from = node.parent == 0 ? request.source : request.scratch;
      const std::vector<std::uint32_t>& ready = received[node.parent];
      list.emit(tile(parent), at(from, self), words(1), {{tile(self), request.destination}}, ready);
      for (const auto& [first, count] :
           runs(request.root, node.position + 1, node.end - node.position - 1, shape.n)) {
        append(received[node.position],
               list.emit(tile(parent), at(from, first), words(count),
                         {{tile(self), at(request.scratch, first)}}, ready));
      }
    }
    return list.take();
  }

  // Chain trees and hubs

  [[nodiscard]] std::uint16_t physical(std::uint32_t index) const {
    return topology.physical(tile(index)).value_or(0);
  }
  [[nodiscard]] std::int64_t phase(std::uint32_t index) const {
    return std::int64_t{physical(index) >> 6U} * 2;
  }
  // The shape for holders of up to `most` blocks, with the list's mean set-up per receive.
  [[nodiscard]] ChainShape chain(std::uint32_t most, bool in_place) const {
    std::int64_t phases = 0;
    for (std::uint32_t i = 0; i < shape.n; ++i) phases += phase(i);
    const std::int64_t setup = LEAST_RECEIVE_SETUP + phases / std::max<std::int64_t>(shape.n, 1);
    return chain_shape(most, request.words, setup, CHAIN_MUX, in_place);
  }

  // A part of the list a chain tree runs over: list indices [base, base + size), counted as
  // positions from the root's, around the part (position p is index base + (root + p) mod size).
  struct Part {
    std::uint32_t base, size, root;
    [[nodiscard]] std::uint32_t index(std::uint32_t position) const {
      return base + (root + position) % size;
    }
  };

  // The relay for the range of positions [first, first + count): of the positions not yet used
  // and outside the range, the one whose data reaches `holder` soonest (time to mux towards the
  // holder for a gather, from it for a scatter) plus its own phase, which every receive it makes
  // pays; ties to the lower position.
  [[nodiscard]] std::optional<std::uint32_t> pick_relay(const Part& part,
                                                        const std::vector<bool>& used,
                                                        std::uint32_t holder, std::uint32_t first,
                                                        std::uint32_t count,
                                                        bool towards_holder) const {
    const std::uint16_t at_holder = physical(part.index(holder));
    std::optional<std::uint32_t> best;
    std::int64_t best_cost = 0;
    for (std::uint32_t p = 1; p < part.size; ++p) {
      if (used[p] || (p >= first && p < first + count)) continue;
      const std::uint16_t here = physical(part.index(p));
      const std::int64_t cost =
          (towards_holder ? time_to_mux(here, at_holder) : time_to_mux(at_holder, here)) +
          phase(part.index(p));
      if (!best || cost < best_cost) {
        best = p;
        best_cost = cost;
      }
    }
    return best;
  }

  // A chain tree over a part's positions: node 0 is the root, holding positions [1, size). Each
  // node's ranges arrive (gather) or leave (scatter) in the shape's order; a range of one block
  // is its own tile's, a longer one a child node's, whose relay collects or hands out that range.
  struct ChainNode {
    std::uint32_t holder = 0, first = 0, m = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // (offset from first, count)
    std::vector<std::optional<std::size_t>> children;             // per range
  };

  // Relays are chosen level by level from the root, each holder's longest range first, so the
  // ranges that arrive last and matter most get the relays nearest their holder.
  [[nodiscard]] std::vector<ChainNode> chain_tree(const Part& part, const ChainShape& shape_of,
                                                  bool towards_holder) const {
    std::vector<ChainNode> nodes;
    if (part.size < 2) return nodes;
    std::vector<bool> used(part.size, false);
    used[0] = true;
    nodes.push_back({0, 1, part.size - 1, chain_ranges(shape_of, part.size - 1, false), {}});
    for (std::size_t next = 0; next < nodes.size(); ++next) {
      const auto ranges = nodes[next].ranges;
      const std::uint32_t holder = nodes[next].holder, first = nodes[next].first;
      std::vector<std::size_t> longest(ranges.size());
      std::iota(longest.begin(), longest.end(), std::size_t{0});
      std::stable_sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) {
        return ranges[a].second > ranges[b].second;
      });
      std::vector<std::optional<std::size_t>> children(ranges.size());
      for (const std::size_t r : longest) {
        const auto& [offset, count] = ranges[r];
        if (count < 2) continue;
        const auto relay = pick_relay(part, used, holder, first + offset, count, towards_holder);
        if (!relay) continue;  // no free tile: each block of the range comes on its own
        used[*relay] = true;
        children[r] = nodes.size();
        nodes.push_back({*relay, first + offset, count, chain_ranges(shape_of, count, false), {}});
      }
      nodes[next].children = std::move(children);
    }
    return nodes;
  }

  // The runs of list indices of positions [first, first + count) of a part.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> part_runs(
      const Part& part, std::uint32_t first, std::uint32_t count) const {
    auto out = runs(part.root, first, count, part.size);
    for (auto& run : out) run.first += part.base;
    return out;
  }

  // Each holder collects its positions at the root's offsets of its `destination`: a block on
  // its own from its tile (at `source`, or in place at its own slot of `destination`), a range
  // from its relay after the relay collected it.
  void gather_chain_node(const Part& part, bool in_place, const std::vector<ChainNode>& nodes,
                         std::size_t at_node, List& list,
                         std::vector<std::vector<std::uint32_t>>& received) const {
    const ChainNode& node = nodes[at_node];
    const std::uint32_t holder = part.index(node.holder);
    const std::uint16_t to = tile(holder);
    for (std::size_t r = 0; r < node.ranges.size(); ++r) {
      const std::uint32_t start = node.first + node.ranges[r].first;
      const std::uint32_t count = node.ranges[r].second;
      const std::optional<std::size_t> child = node.children[r];
      if (!child.has_value()) {
        for (std::uint32_t p = start; p < start + count; ++p) {
          const std::uint32_t self = part.index(p);
          append(received[holder],
                 list.emit(tile(self), in_place ? at(request.destination, self) : request.source,
                           words(1), {{to, at(request.destination, self)}}, {}));
        }
        continue;
      }
      gather_chain_node(part, in_place, nodes, *child, list, received);
      const std::uint32_t relay = part.index(nodes[*child].holder);
      for (const auto& [index, blocks] : part_runs(part, start, count)) {
        append(received[holder],
               list.emit(tile(relay), at(request.destination, index), words(blocks),
                         {{to, at(request.destination, index)}}, received[relay]));
      }
    }
  }

  auto gather_chain() const {
    List list = fresh();
    const Part part{0, shape.n, request.root};
    const std::vector<ChainNode> nodes = chain_tree(part, chain(shape.n, false), true);
    std::vector<std::vector<std::uint32_t>> received(shape.n);
    if (!nodes.empty()) gather_chain_node(part, false, nodes, 0, list, received);
    return list.take();
  }

  // The mirror: each holder hands out its positions, the range that arrives last in a gather
  // first; a block goes to its tile's `destination`, a range to its relay's `scratch`, from where
  // the relay hands it on.
  void scatter_chain_node(const Part& part, const std::vector<ChainNode>& nodes,
                          std::size_t at_node, List& list,
                          std::vector<std::vector<std::uint32_t>>& received) const {
    const ChainNode& node = nodes[at_node];
    const std::uint32_t holder = part.index(node.holder);
    const std::uint32_t from = node.holder == 0 ? request.source : request.scratch;
    for (std::size_t r = node.ranges.size(); r-- > 0;) {
      const std::uint32_t start = node.first + node.ranges[r].first;
      const std::uint32_t count = node.ranges[r].second;
      const std::optional<std::size_t> child = node.children[r];
      if (!child.has_value()) {
        for (std::uint32_t p = start; p < start + count; ++p) {
          const std::uint32_t self = part.index(p);
          list.emit(tile(holder), at(from, self), words(1), {{tile(self), request.destination}},
                    received[holder]);
        }
        continue;
      }
      const std::uint32_t relay = part.index(nodes[*child].holder);
      for (const auto& [index, blocks] : part_runs(part, start, count)) {
        append(received[relay],
               list.emit(tile(holder), at(from, index), words(blocks),
                         {{tile(relay), at(request.scratch, index)}}, received[holder]));
      }
      scatter_chain_node(part, nodes, *child, list, received);
    }
  }

  auto scatter_chain() const {
    List list = fresh();
    const Part part{0, shape.n, request.root};
    const std::vector<ChainNode> nodes = chain_tree(part, chain(shape.n, false), false);
    std::vector<std::vector<std::uint32_t>> received(shape.n);
    if (!nodes.empty()) scatter_chain_node(part, nodes, 0, list, received);
    return list.take();
  }

  // Group g of `groups`: list indices [n * g / groups, n * (g + 1) / groups).
  [[nodiscard]] std::uint32_t group_start(std::uint32_t g, std::uint32_t groups) const {
    return static_cast<std::uint32_t>(std::uint64_t{shape.n} * g / groups);
  }

  // The number of groups whose model ends first, and that end: group g's multicast starts once
  // its hub holds the group and the previous slot is over, and lasts the group's words plus, per
  // piece, the set-up of the receiver that needs the longest (every tile receives every slot).
  // In place the hub holds its group at ready[size] of the in-place shape, else at
  // ready[size - 1] of the chain shape.
  [[nodiscard]] std::pair<std::uint32_t, std::int64_t> hub_model(bool in_place) const {
    const ChainShape shape_of = chain(shape.n, in_place);
    std::int64_t largest_phase = 0;
    for (std::uint32_t i = 0; i < shape.n; ++i) largest_phase = std::max(largest_phase, phase(i));
    const std::int64_t setup = LEAST_RECEIVE_SETUP + largest_phase;
    std::uint32_t best = 1;
    std::int64_t best_end = INT64_MAX;
    for (std::uint32_t groups = 1; groups <= std::min<std::uint32_t>(shape.n, MAX_HUB_GROUPS);
         ++groups) {
      std::int64_t end = 0;
      for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t size = group_start(g + 1, groups) - group_start(g, groups);
        const std::uint64_t span = words(size);
        const auto pieces =
            static_cast<std::int64_t>((span + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS);
        const std::int64_t ready = shape_of.ready[in_place ? size : size - 1];
        end = std::max(end, ready + CHAIN_MUX) + pieces * setup + static_cast<std::int64_t>(span);
      }
      if (end < best_end) {
        best_end = end;
        best = groups;
      }
    }
    return {best, best_end};
  }

  // The hub variants auto compiles for `algorithm` (for the others one entry, unused): of the two
  // gathers, the one the model prefers at its number of groups and the numbers next to it, and
  // the other at its own number.
  [[nodiscard]] std::vector<HubVariant> hub_variants(CollectiveAlgorithm algorithm) const {
    if (algorithm != CollectiveAlgorithm::Hubs || shape.n < 2) return {HubVariant{}};
    const auto chain_model = hub_model(false), place_model = hub_model(true);
    const bool in_place = place_model.second < chain_model.second;
    const std::uint32_t model = in_place ? place_model.first : chain_model.first;
    std::vector<HubVariant> out{{model, in_place}};
    for (const std::uint32_t other : {model - 1, model + 1}) {
      if (other >= 1 && other <= shape.n) out.push_back({other, in_place});
    }
    out.push_back({in_place ? chain_model.first : place_model.first, !in_place});
    return out;
  }

  // In place: list index `holder` holds [holder, holder + m) of `destination` once the ranges of
  // the in-place shape have arrived, each from the first tile of its range, which gathered it
  // the same way.
  void gather_in_place(std::uint32_t holder, std::uint32_t m, const ChainShape& shape_of,
                       List& list, std::vector<std::vector<std::uint32_t>>& received) const {
    for (const auto& [offset, count] : chain_ranges(shape_of, m, true)) {
      const std::uint32_t sender = holder + offset;
      gather_in_place(sender, count, shape_of, list, received);
      append(received[holder],
             list.emit(tile(sender), at(request.destination, sender), words(count),
                       {{tile(holder), at(request.destination, sender)}}, received[sender]));
    }
  }

  // The hub of each group. Every tile receives every hub's multicast, one after another, and a
  // receiver's row of a multicast starts its sender's time to mux after the send: two hubs whose
  // times to mux differ by d towards some tile leave that tile d cycles idle between their slots.
  // So the first group's hub is its member of the least phase (it makes the most receives) and
  // every other group's the member whose times to mux stay nearest the first hub's, plus its
  // phase.
  [[nodiscard]] std::vector<std::uint32_t> hubs_of(std::uint32_t count) const {
    std::vector<std::uint32_t> hubs(count);
    const std::uint32_t first_end = group_start(1, count);
    std::uint32_t reference = 0;
    for (std::uint32_t i = 0; i < first_end; ++i) {
      if (phase(i) < phase(reference)) reference = i;
    }
    hubs[0] = reference;
    std::vector<std::int64_t> profile(shape.n);
    for (std::uint32_t r = 0; r < shape.n; ++r) {
      profile[r] = time_to_mux(physical(reference), physical(r));
    }
    for (std::uint32_t g = 1; g < count; ++g) {
      std::optional<std::int64_t> best;
      for (std::uint32_t i = group_start(g, count); i < group_start(g + 1, count); ++i) {
        std::int64_t spread = 0;
        for (std::uint32_t r = 0; r < shape.n; ++r) {
          const std::int64_t d = time_to_mux(physical(i), physical(r)) - profile[r];
          spread = std::max(spread, d < 0 ? -d : d);
        }
        const std::int64_t cost = spread + phase(i);
        if (!best || cost < *best) {
          best = cost;
          hubs[g] = i;
        }
      }
    }
    return hubs;
  }

  // Groups of consecutive tiles, each gathered into its hub, in place: by a chain tree (hubs as
  // hubs_of picks them) or by the in-place shape into the group's first tile; then hub by hub,
  // each multicasts its group's range to every other tile, after its gather.
  auto all_gather_hubs() const {
    List list = fresh();
    const std::uint32_t n = shape.n;
    if (n < 2) return list.take();
    HubVariant variant = hub;
    if (variant.groups == 0) variant = hub_variants(CollectiveAlgorithm::Hubs).front();
    const std::uint32_t count = std::min(variant.groups, n);
    const ChainShape shape_of = chain(n, variant.in_place);
    std::vector<std::vector<std::uint32_t>> received(n);
    std::vector<std::uint32_t> hubs(count);
    if (variant.in_place) {
      for (std::uint32_t g = 0; g < count; ++g) {
        hubs[g] = group_start(g, count);
        gather_in_place(hubs[g], group_start(g + 1, count) - hubs[g], shape_of, list, received);
      }
    } else {
      hubs = hubs_of(count);
      for (std::uint32_t g = 0; g < count; ++g) {
        const std::uint32_t start = group_start(g, count), end = group_start(g + 1, count);
        const Part part{start, end - start, hubs[g] - start};
        const std::vector<ChainNode> nodes = chain_tree(part, shape_of, true);
        if (!nodes.empty()) gather_chain_node(part, true, nodes, 0, list, received);
      }
    }
    for (std::uint32_t g = 0; g < count; ++g) {
      const std::uint32_t start = group_start(g, count);
      std::vector<TransferReceiver> receivers;
      receivers.reserve(n - 1);
      for (std::uint32_t j = 0; j < n; ++j) {
        if (j != hubs[g]) receivers.push_back({tile(j), at(request.destination, start)});
      }
      list.emit(tile(hubs[g]), at(request.destination, start),
                words(group_start(g + 1, count) - start), receivers, received[hubs[g]]);
    }
    return list.take();
  }

  auto all_gather_direct() const {
    List list = fresh();
    for (std::uint32_t i = 0; i < shape.n && shape.n > 1; ++i) {
      std::vector<TransferReceiver> receivers;
      for (std::uint32_t j = 0; j < shape.n; ++j) {
        if (j != i) receivers.push_back({tile(j), at(request.destination, i)});
      }
      list.emit(tile(i), at(request.destination, i), words(1), receivers, {});
    }
    return list.take();
  }

  // Step s: tile i passes block i - s + 1 (its own at step 1, then the one it received at step
  // s - 1) to tile i + 1.
  auto all_gather_ring() const {
    List list = fresh();
    const std::uint32_t n = shape.n;
    std::vector<std::vector<std::uint32_t>> last(n);  // per receiving index, the previous step
    for (std::uint32_t step = 1; step < n; ++step) {
      std::vector<std::vector<std::uint32_t>> now(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t block = (i + n - (step - 1)) % n;
        const std::uint32_t next = (i + 1) % n;
        now[next] = list.emit(tile(i), at(request.destination, block), words(1),
                              {{tile(next), at(request.destination, block)}}, last[i]);
      }
      last = std::move(now);
    }
    return list.take();
  }

  // Halving: the list splits into a front half [a, m) and a back half [m, b); each half gathers
  // its own range first, then every front tile receives the back range as one transfer from one
  // back tile (a multicast when back tiles are fewer) and every back tile the front range from
  // one front tile. Each tile thus receives about log2 n times, whatever n.
  void all_gather_halves(std::uint32_t a, std::uint32_t b, List& list,
                         std::vector<std::vector<std::uint32_t>>& received) const {
    if (b - a < 2) return;
    const std::uint32_t m = a + (b - a + 1) / 2;
    all_gather_halves(a, m, list, received);
    all_gather_halves(m, b, list, received);
    const std::uint32_t front = m - a, back = b - m;
    std::vector<std::vector<std::uint32_t>> now(shape.n);
    // Back tile m + k sends [m, b) to every front tile a + i with i mod back == k.
    for (std::uint32_t k = 0; k < back; ++k) {
      std::vector<TransferReceiver> receivers;
      for (std::uint32_t i = k; i < front; i += back) {
        receivers.push_back({tile(a + i), at(request.destination, m)});
      }
      const std::vector<std::uint32_t> sent = list.emit(tile(m + k), at(request.destination, m),
                                                        words(back), receivers, received[m + k]);
      for (std::uint32_t i = k; i < front; i += back) append(now[a + i], sent);
    }
    // Front tile k sends [a, m) to back tile m + k.
    for (std::uint32_t k = 0; k < back; ++k) {
      append(now[m + k], list.emit(tile(a + k), at(request.destination, a), words(front),
                                   {{tile(m + k), at(request.destination, a)}}, received[a + k]));
    }
    for (std::uint32_t i = a; i < b; ++i) append(received[i], now[i]);
  }

  auto all_gather_recursive() const {
    List list = fresh();
    std::vector<std::vector<std::uint32_t>> received(shape.n);
    all_gather_halves(0, shape.n, list, received);
    return list.take();
  }

  // Sender by sender (Direct) or in rounds where every tile sends to the tile k further on
  // (Rounds), so that each round keeps every tile busy once.
  auto all_to_all(CollectiveAlgorithm algorithm) const {
    List list = fresh();
    const std::uint32_t n = shape.n;
    const auto one = [&](std::uint32_t i, std::uint32_t j) {
      list.emit(tile(i), at(request.source, j), words(1), {{tile(j), at(request.destination, i)}},
                {});
    };
    for (std::uint32_t outer = 0; outer < n; ++outer) {
      for (std::uint32_t inner = 0; inner < n; ++inner) {
        if (algorithm == CollectiveAlgorithm::Rounds) {
          if (outer > 0) one(inner, (inner + outer) % n);
        } else if (outer != inner) {
          one(outer, inner);
        }
      }
    }
    return list.take();
  }

  // Shift, permutation and transpose: one transfer per tile that moves its block, in list order.
  auto moves(const std::vector<LayoutEntry>& layout) const {
    List list = fresh();
    for (const LayoutEntry& entry : layout) {
      list.emit(entry.origin_tile, request.source, words(1), {{entry.tile, request.destination}},
                {});
    }
    return list.take();
  }

  // Direct: each tile one multicast to its neighbours (each at the slot of the direction in which
  // it sees the sender), and a second multicast where a wrapping grid makes one tile its
  // neighbour twice. Rounds: point-to-point transfers, direction by direction.
  auto halo(CollectiveAlgorithm algorithm) const {
    List list = fresh();
    if (algorithm == CollectiveAlgorithm::Rounds) {
      for (std::size_t d = 0; d < shape.directions; ++d) {
        for (std::uint32_t i = 0; i < shape.n; ++i) {
          if (const auto from = neighbour(request, i, d)) {
            list.emit(tile(*from), request.source, words(1),
                      {{tile(i), at(request.destination, static_cast<std::uint32_t>(d))}}, {});
          }
        }
      }
      return list.take();
    }
    std::vector<std::vector<std::vector<TransferReceiver>>> sends(shape.n);
    for (std::uint32_t i = 0; i < shape.n; ++i) {
      for (std::size_t d = 0; d < shape.directions; ++d) {
        const auto from = neighbour(request, i, d);
        if (!from) continue;
        const TransferReceiver receiver{tile(i),
                                        at(request.destination, static_cast<std::uint32_t>(d))};
        auto& groups = sends[*from];
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& receivers) {
          return std::none_of(receivers.begin(), receivers.end(),
                              [&](const TransferReceiver& r) { return r.tile == receiver.tile; });
        });
        if (group == groups.end()) {
          groups.push_back({receiver});
        } else {
          group->push_back(receiver);
        }
      }
    }
    for (std::uint32_t s = 0; s < shape.n; ++s) {
      for (const auto& receivers : sends[s])
        list.emit(tile(s), request.source, words(1), receivers, {});
    }
    return list.take();
  }

  // Binomial and k-ary trees: gather relays up the tree, scatter relays down it.
  auto tree_relays(CollectiveAlgorithm algorithm) const {
    return request.kind == CollectiveKind::Scatter ? scatter_tree(algorithm)
                                                   : gather_tree(algorithm);
  }

  auto chain() const {
    return request.kind == CollectiveKind::Scatter ? scatter_chain() : gather_chain();
  }

  auto rounds() const {
    return request.kind == CollectiveKind::Halo ? halo(CollectiveAlgorithm::Rounds)
                                                : all_to_all(CollectiveAlgorithm::Rounds);
  }

  // Both ways round the ring at once. Step s forward: tile i passes block i - s + 1 (its own at
  // step 1, then the one it received from the left at step s - 1) to tile i + 1, for s up to
  // n / 2; step s backward: tile i passes block i + s - 1 to tile i - 1, for s up to (n - 1) / 2.
  // Every block goes the shorter way, so the longest relay chain is half the ring's.
  auto all_gather_bidirectional() const {
    List list = fresh();
    const std::uint32_t n = shape.n;
    const std::uint32_t forward = n / 2, backward = (n - 1) / 2;
    // Per receiving index, what it received at the previous step from the left and the right.
    std::vector<std::vector<std::uint32_t>> left(n), right(n);
    for (std::uint32_t step = 1; step <= forward; ++step) {
      std::vector<std::vector<std::uint32_t>> now_left(n), now_right(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t block = (i + n - (step - 1)) % n;
        const std::uint32_t next = (i + 1) % n;
        now_left[next] = list.emit(tile(i), at(request.destination, block), words(1),
                                   {{tile(next), at(request.destination, block)}}, left[i]);
      }
      for (std::uint32_t i = 0; i < n && step <= backward; ++i) {
        const std::uint32_t block = (i + step - 1) % n;
        const std::uint32_t previous = (i + n - 1) % n;
        now_right[previous] =
            list.emit(tile(i), at(request.destination, block), words(1),
                      {{tile(previous), at(request.destination, block)}}, right[i]);
      }
      left = std::move(now_left);
      right = std::move(now_right);
    }
    return list.take();
  }

  // Direct: one transfer (or multicast) per sender and block.
  auto direct(const std::vector<LayoutEntry>& layout) const {
    switch (request.kind) {
      case CollectiveKind::Broadcast:
        return broadcast();
      case CollectiveKind::Scatter:
        return scatter_direct();
      case CollectiveKind::Gather:
        return gather_direct();
      case CollectiveKind::AllGather:
        return all_gather_direct();
      case CollectiveKind::AllToAll:
        return all_to_all(CollectiveAlgorithm::Direct);
      case CollectiveKind::Shift:
      case CollectiveKind::Permutation:
      case CollectiveKind::Transpose:
        return moves(layout);
      case CollectiveKind::Halo:
        return halo(CollectiveAlgorithm::Direct);
    }
    return fresh().take();
  }

  // The list of `algorithm` for the request's kind, by the algorithm's writer. Every row of
  // COLLECTIVE_ALGORITHMS but Auto has one here, in the table's order.
  auto write(CollectiveAlgorithm algorithm, const std::vector<LayoutEntry>& layout) const {
    using Out = decltype(fresh().take());
    using Layout = const std::vector<LayoutEntry>&;
    struct Row {
      CollectiveAlgorithm algorithm;
      Out (*write)(const Writer&, Layout);
    };
    static constexpr std::array<Row, COLLECTIVE_ALGORITHMS.size() - 1> WRITERS{{
        {CollectiveAlgorithm::Direct, [](const Writer& w, Layout l) { return w.direct(l); }},
        {CollectiveAlgorithm::RecursiveDoubling,
         [](const Writer& w, Layout) { return w.all_gather_recursive(); }},
        {CollectiveAlgorithm::Ring, [](const Writer& w, Layout) { return w.all_gather_ring(); }},
        {CollectiveAlgorithm::BinomialTree,
         [](const Writer& w, Layout) { return w.tree_relays(CollectiveAlgorithm::BinomialTree); }},
        {CollectiveAlgorithm::KaryTree,
         [](const Writer& w, Layout) { return w.tree_relays(CollectiveAlgorithm::KaryTree); }},
        {CollectiveAlgorithm::Rounds, [](const Writer& w, Layout) { return w.rounds(); }},
        {CollectiveAlgorithm::Chain, [](const Writer& w, Layout) { return w.chain(); }},
        {CollectiveAlgorithm::Hubs, [](const Writer& w, Layout) { return w.all_gather_hubs(); }},
        {CollectiveAlgorithm::BidirectionalRing,
         [](const Writer& w, Layout) { return w.all_gather_bidirectional(); }},
    }};
    static_assert([] {
      for (std::size_t i = 0; i < WRITERS.size(); ++i) {
        if (WRITERS[i].algorithm != COLLECTIVE_ALGORITHMS[i + 1].algorithm) return false;
      }
      return true;
    }());
    if (algorithm == CollectiveAlgorithm::Auto) return direct(layout);
    return WRITERS[static_cast<std::size_t>(algorithm) - 1].write(*this, layout);
  }
};

// The least time to mux between two distinct tiles of the die: a receiver's busy time starts
// at least this many cycles after the send it selects (it may start before the send).
constexpr std::int64_t LEAST_TIME_TO_MUX = -78;

// The busy bound: for each tile, the words it must send plus, for the words W it must receive,
// W + k * (58 + phase) with k receives. `receives_per_block`: k counts one receive per 4148 words
// of the tile's total (false), or per piece of every block the layout names on it (true: lists
// that move each block in transfers of its own).
std::uint64_t busy_bound(const Topology& topology, std::span<const LayoutEntry> layout,
                         bool receives_per_block) {
  std::vector<std::uint64_t> received(topology.tile_count(), 0), sent(topology.tile_count(), 0),
      receives(topology.tile_count(), 0);
  std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> leaving;
  for (const LayoutEntry& entry : layout) {
    if (entry.tile == entry.origin_tile) continue;
    received[entry.tile] += entry.words;
    receives[entry.tile] +=
        (std::uint64_t{entry.words} + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS;
    if (leaving.emplace(entry.origin_tile, entry.origin_address, entry.words).second) {
      sent[entry.origin_tile] += entry.words;
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < received.size(); ++tile) {
    std::uint64_t busy = sent[tile];
    if (received[tile] > 0) {
      const std::uint64_t count =
          receives_per_block ? receives[tile]
                             : (received[tile] + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS;
      busy += received[tile] + count * receive_setup(topology, static_cast<std::uint16_t>(tile));
    }
    bound = std::max(bound, busy);
  }
  return bound;
}

// The chain bound: the earliest cycle at which a tile can hold blocks of m origins other than
// itself, when every transfer carries whole blocks. F(j), the earliest any tile holds its own
// block and j foreign ones: F(0) = 0, F(j) = min over k of max(F(j - k), F(k - 1) + mux) + 58 +
// k * w (the last receive brings k new blocks from a tile holding them, which it does at the
// earliest at F(k - 1); the receive starts at least `mux` after that tile's send, which starts
// after its own receive has ended; it lasts its words plus at least 58 cycles). The holder itself
// pays its own phase on each of its receives: V(m) as F, with 58 + phase and V(0) = 0.
std::uint64_t chain_bound(const Topology& topology, std::span<const LayoutEntry> layout,
                          std::uint32_t words) {
  // Per tile, its foreign origins.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const LayoutEntry& entry : layout) {
    if (entry.tile != entry.origin_tile) pairs.emplace_back(entry.tile, entry.origin_tile);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::uint32_t> origins(topology.tile_count(), 0);
  for (const auto& pair : pairs) ++origins[pair.first];
  // The largest set-up among the tiles that need each number of origins. The bound is the
  // largest over any set of tiles, so only these are worked out.
  std::vector<std::int64_t> largest_setup(pairs.size() + 1, 0);
  for (std::size_t tile = 0; tile < origins.size(); ++tile) {
    if (origins[tile] == 0) continue;
    const auto setup =
        static_cast<std::int64_t>(receive_setup(topology, static_cast<std::uint16_t>(tile)));
    largest_setup[origins[tile]] = std::max(largest_setup[origins[tile]], setup);
  }
  // Per tile worked out: how many origins, its set-up per receive, and the least time to mux
  // into it from any tile of the die. V grows with each, so a tile that another needing as many
  // origins exceeds in both is left out.
  struct Need {
    std::uint32_t origins;
    std::int64_t setup, mux;
    auto operator<=>(const Need&) const = default;
  };
  std::vector<Need> needs;
  std::uint32_t most = 0;
  for (std::size_t tile = 0; tile < origins.size(); ++tile) {
    const std::uint32_t m = origins[tile];
    const auto logical = static_cast<std::uint16_t>(tile);
    if (m == 0 || static_cast<std::int64_t>(receive_setup(topology, logical)) != largest_setup[m]) {
      continue;
    }
    const std::uint32_t into = topology.physical(logical).value_or(0);
    std::int64_t mux = INT64_MAX;
    for (std::uint32_t from = 0; from < topology.tile_count(); ++from) {
      const std::uint32_t physical =
          topology.physical(static_cast<std::uint16_t>(from)).value_or(into);
      if (physical != into) mux = std::min<std::int64_t>(mux, time_to_mux(physical, into));
    }
    needs.push_back({m, largest_setup[m], mux == INT64_MAX ? LEAST_TIME_TO_MUX : mux});
    most = std::max(most, m);
  }
  if (needs.empty()) return 0;
  std::sort(needs.begin(), needs.end());
  needs.erase(std::unique(needs.begin(), needs.end()), needs.end());
  const auto recursion = [most, words](std::int64_t setup, std::int64_t mux,
                                       std::span<const std::int64_t> relay) {
    std::vector<std::int64_t> ready(most + 1U, 0);
    for (std::uint32_t j = 1; j <= most; ++j) {
      std::int64_t best = INT64_MAX;
      for (std::uint32_t k = 1; k <= j; ++k) {
        const std::int64_t sender = (relay.empty() ? ready : relay)[k - 1] + mux;
        const auto span = static_cast<std::int64_t>(std::uint64_t{words} * k);
        const auto pieces = (span + MAX_EXCHANGE_WORDS - 1) / MAX_EXCHANGE_WORDS;
        best = std::min(best, std::max(ready[j - k], sender) + pieces * setup + span);
      }
      ready[j] = best;
    }
    return ready;
  };
  const std::vector<std::int64_t> relays = recursion(LEAST_RECEIVE_SETUP, LEAST_TIME_TO_MUX, {});
  std::uint64_t bound = 0;
  for (const Need& need : needs) {
    const bool dominated = std::any_of(needs.begin(), needs.end(), [&need](const Need& other) {
      return other.origins == need.origins && other != need && other.setup >= need.setup &&
             other.mux >= need.mux;
    });
    if (dominated) continue;
    const std::vector<std::int64_t> holder = recursion(need.setup, need.mux, relays);
    bound = std::max<std::uint64_t>(
        bound, static_cast<std::uint64_t>(std::max<std::int64_t>(0, holder[need.origins])));
  }
  return bound;
}

// The direct list of shift, permutation and transpose, whose exact optimum bounds them; empty
// for the other kinds.
std::vector<Transfer> direct_moves(const CollectiveRequest& request,
                                   const Writer<TransferList>& writer,
                                   const std::vector<LayoutEntry>& layout) {
  switch (request.kind) {
    case CollectiveKind::Shift:
    case CollectiveKind::Permutation:
    case CollectiveKind::Transpose:
      return writer.write(CollectiveAlgorithm::Direct, layout);
    default:
      return {};
  }
}

// The printed lower bound. For any transfer list that keeps the contract and moves whole blocks:
// the busy bound and the chain bound. For the kinds whose every algorithm moves each block in
// transfers of its own, straight from its origin (all-to-all, halo, shift, permutation,
// transpose), also the busy bound with one receive per block, and for shift, permutation and
// transpose the compiler's bound of the direct list, the exact optimum of that list.
std::uint32_t lower_bound_of(const Topology& topology, const CollectiveRequest& request,
                             std::span<const LayoutEntry> layout,
                             std::span<const Transfer> direct) {
  std::uint64_t bound =
      std::max(busy_bound(topology, layout, false), chain_bound(topology, layout, request.words));
  switch (request.kind) {
    case CollectiveKind::AllToAll:
    case CollectiveKind::Halo:
      bound = std::max(bound, busy_bound(topology, layout, true));
      break;
    case CollectiveKind::Shift:
    case CollectiveKind::Permutation:
    case CollectiveKind::Transpose:
      bound = std::max(bound, busy_bound(topology, layout, true));
      if (!direct.empty()) {
        const auto compiled = compile_exchange(topology, direct, {.scheduler = Scheduler::Greedy});
        if (compiled) bound = std::max<std::uint64_t>(bound, compiled->figures.lower_bound);
      }
      break;
    default:
      break;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFF));
}

}  // namespace

// Patterns

std::expected<std::vector<Transfer>, PatternError> make_pattern(const Topology& topology,
                                                                const PatternRequest& request) {
  if (request.first > request.last || request.last >= topology.tile_count()) {
    return std::unexpected(PatternError{PatternErrorKind::Tiles, request.last});
  }
  if (!validate_count(request.words)) {
    return std::unexpected(PatternError{PatternErrorKind::Words, request.words});
  }
  const std::uint32_t count = request.last - request.first + 1U;
  if (request.kind == PatternKind::Random && count > 1) {
    // Lay the buffers out before making any transfer: a count that cannot fit stops at the first
    // receive past tile memory, never after building the whole list.
    PatternLayout dry(request.words, topology.tile_count());
    std::mt19937 random(request.seed);
    for (std::uint32_t t = 0; t < request.transfers && !dry.overflow(); ++t) {
      dry.receive(static_cast<std::uint16_t>(request.first + random_pair(random, count).second));
    }
    if (const auto tile = dry.overflow()) {
      return std::unexpected(PatternError{PatternErrorKind::Memory, *tile});
    }
  }
  PatternLayout layout(request.words, topology.tile_count());
  std::vector<Transfer> transfers = pattern_transfers(request, layout);
  if (transfers.empty()) return std::unexpected(PatternError{PatternErrorKind::Empty, 0});
  if (const auto tile = layout.overflow()) {
    return std::unexpected(PatternError{PatternErrorKind::Memory, *tile});
  }
  return transfers;
}

std::string_view pattern_kind_name(PatternKind kind) noexcept { return enum_name(kind); }
std::optional<PatternKind> parse_pattern_kind(std::string_view name) noexcept {
  return parse_enum<PatternKind>(name);
}
std::string_view collective_kind_name(CollectiveKind kind) noexcept { return enum_name(kind); }
std::optional<CollectiveKind> parse_collective_kind(std::string_view name) noexcept {
  return parse_enum<CollectiveKind>(name);
}
std::string_view collective_algorithm_name(CollectiveAlgorithm algorithm) noexcept {
  return enum_name(algorithm);
}
std::optional<CollectiveAlgorithm> parse_collective_algorithm(std::string_view name) noexcept {
  return parse_enum<CollectiveAlgorithm>(name);
}
std::string_view grid_edges_name(GridEdges edges) noexcept { return enum_name(edges); }
std::optional<GridEdges> parse_grid_edges(std::string_view name) noexcept {
  return parse_enum<GridEdges>(name);
}

// Collectives

std::span<const CollectiveAlgorithm> collective_algorithms(CollectiveKind kind) noexcept {
  const auto k = static_cast<std::size_t>(kind);
  if (k >= ALGORITHM_LISTS.sizes.size()) return {};
  return {ALGORITHM_LISTS.lists[k].data(), ALGORITHM_LISTS.sizes[k]};
}

std::uint16_t collective_fields_read(CollectiveKind kind, CollectiveAlgorithm algorithm) noexcept {
  const auto k = static_cast<std::size_t>(kind);
  std::uint16_t fields = k < KIND_READS.size() ? KIND_READS[k] : std::uint16_t{0};
  const auto add = [&](CollectiveAlgorithm a) {
    fields |= row_of(a).reads;
    if (uses_scratch(kind, a)) fields |= collective_field::SCRATCH;
  };
  if (algorithm == CollectiveAlgorithm::Auto) {
    for (const CollectiveAlgorithm a : collective_algorithms(kind)) add(a);
  } else if (static_cast<std::size_t>(algorithm) < COLLECTIVE_ALGORITHMS.size()) {
    add(algorithm);
  }
  return fields;
}

std::string collective_field_refusal(CollectiveKind kind, CollectiveAlgorithm algorithm,
                                     std::uint16_t field, std::string_view option) {
  std::string_view name = "field";
  for (const CollectiveFieldName& row : COLLECTIVE_FIELD_NAMES) {
    if (row.field == field) name = row.name;
  }
  // Who reads it: the kinds that do by themselves, else the algorithms of this kind that do.
  std::vector<std::string_view> readers;
  for (const EnumName<CollectiveKind>& row : COLLECTIVE_KIND_NAMES) {
    if ((KIND_READS[static_cast<std::size_t>(row.value)] & field) != 0) readers.push_back(row.name);
  }
  std::string out = std::string(option) + ": " + std::string(collective_kind_name(kind));
  if (algorithm != CollectiveAlgorithm::Auto) {
    out += " by " + std::string(collective_algorithm_name(algorithm));
  }
  out += " has no " + std::string(name);
  if (readers.empty()) {
    for (const CollectiveAlgorithm a : collective_algorithms(kind)) {
      if ((collective_fields_read(kind, a) & field) != 0)
        readers.push_back(collective_algorithm_name(a));
    }
  }
  if (readers.empty()) return out;
  out += " (";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (i > 0) out += i + 1 == readers.size() ? " and " : ", ";
    out += readers[i];
  }
  return out + (readers.size() == 1 ? " has one)" : " have one)");
}

std::uint32_t collective_lower_bound(const Topology& topology, const CollectiveRequest& request) {
  const auto shape = check_request(topology, request);
  if (!shape) return 0;
  const std::vector<LayoutEntry> layout = expected_layout(request, *shape);
  const Writer<TransferList> writer{request, *shape, topology};
  return lower_bound_of(topology, request, layout, direct_moves(request, writer, layout));
}

std::expected<Collective, CollectiveError> plan_collective(const Topology& topology,
                                                           const CollectiveRequest& request,
                                                           const CompileOptions& options) {
  const auto shape = check_request(topology, request);
  if (!shape) return std::unexpected(shape.error());
  Collective out;
  out.layout = expected_layout(request, *shape);
  const Writer<TransferList> writer{request, *shape, topology};
  out.lower_bound =
      lower_bound_of(topology, request, out.layout, direct_moves(request, writer, out.layout));
  if (request.algorithm != CollectiveAlgorithm::Auto) {
    out.algorithm = request.algorithm;
    out.transfers = writer.write(request.algorithm, out.layout);
    return out;
  }
  // The candidates, with what no compiled form of each can beat. An algorithm whose buffers do
  // not fit this request is not a candidate. Hubs come as a few numbers of groups around the one
  // its model prefers.
  struct Candidate {
    CollectiveAlgorithm algorithm;
    HubVariant hub;       // Hubs: the variant
    std::size_t order;    // in collective_algorithms, then the groups; ties go to the earlier
    std::uint64_t bound;  // cycles
  };
  std::vector<Candidate> candidates;
  const auto algorithms = collective_algorithms(request.kind);
  for (std::size_t order = 0; order < algorithms.size(); ++order) {
    const CollectiveAlgorithm algorithm = algorithms[order];
    if (order > 0 && !check_buffers(request, *shape, algorithm)) continue;
    for (const HubVariant& hub : writer.hub_variants(algorithm)) {
      const Writer<BusyBound> measure{request, *shape, topology, hub};
      candidates.push_back(
          {algorithm, hub, candidates.size(), measure.write(algorithm, out.layout)});
    }
  }
  out.algorithm = CollectiveAlgorithm::Direct;
  if (candidates.size() == 1) {
    out.transfers = writer.write(CollectiveAlgorithm::Direct, out.layout);
    return out;
  }
  // Compiled from the smallest bound up; a candidate whose bound is above the best horizon so
  // far (or equal to it, coming later than the best) cannot be chosen and is skipped. The choice
  // is therefore the one compiling every candidate would make.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.bound < b.bound; });
  struct Best {
    std::uint32_t horizon;
    std::size_t order;
  };
  std::optional<Best> best;
  std::optional<CompileError> direct_error;
  // Each candidate's compile reports its stages as "candidate K of N (ALGORITHM): STAGE".
  CompileOptions candidate_options = options;
  std::string stage;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& candidate = candidates[k];
    if (best && (candidate.bound > best->horizon ||
                 (candidate.bound == best->horizon && candidate.order > best->order))) {
      continue;
    }
    const Writer<TransferList> variant{request, *shape, topology, candidate.hub};
    std::vector<Transfer> transfers = variant.write(candidate.algorithm, out.layout);
    if (options.progress.report) {
      const std::string label = "candidate " + std::to_string(k + 1) + " of " +
                                std::to_string(candidates.size()) + " (" +
                                std::string(collective_algorithm_name(candidate.algorithm)) + "): ";
      candidate_options.progress.report = [&stage, &options, label](std::string_view inner,
                                                                    double done) {
        stage = label;
        stage += inner;
        options.progress.report(stage, done);
      };
    }
    auto compiled = compile_exchange(topology, transfers, candidate_options);
    if (!compiled && compiled.error().kind == CompileErrorKind::Cancelled) {
      CollectiveError error = invalid("algorithm", "cancelled before a candidate was chosen", 0);
      error.compile = compiled.error();
      return std::unexpected(error);
    }
    if (!compiled) {
      if (candidate.algorithm == CollectiveAlgorithm::Direct) direct_error = compiled.error();
      continue;
    }
    const std::uint32_t horizon = compiled->programs.horizon.value_or(0);
    if (!best || horizon < best->horizon ||
        (horizon == best->horizon && candidate.order < best->order)) {
      best = Best{horizon, candidate.order};
      out.algorithm = candidate.algorithm;
      out.transfers = std::move(transfers);
      out.compiled = std::move(*compiled);
    }
  }
  if (!best) {
    CollectiveError error = invalid("algorithm", "no algorithm gives a list that compiles", 0);
    error.compile = direct_error;
    return std::unexpected(error);
  }
  out.horizon = best->horizon;
  return out;
}

std::string to_string(const PatternError& e) {
  static constexpr std::array<std::string_view, 4> KINDS{"Tiles", "Words", "Empty", "Memory"};
  const auto kind = static_cast<std::size_t>(e.kind);
  return "PatternError { kind: " + std::string(kind < KINDS.size() ? KINDS[kind] : "?") +
         ", value: " + std::to_string(e.value) + " }";
}

std::string describe(const PatternError& e) {
  const std::string value = std::to_string(e.value);
  switch (e.kind) {
    case PatternErrorKind::Tiles:
      return "last " + value + ": the tiles first..last must be in order and tiles of the topology";
    case PatternErrorKind::Words:
      return "words " + value + ": must be 1 to 4148";
    case PatternErrorKind::Empty:
      return "kind: the pattern has no transfer on these tiles";
    case PatternErrorKind::Memory:
      return "tile " + value + ": its receive buffers run past the end of tile memory";
  }
  return "PatternError";
}

std::string to_string(const CollectiveError& e) {
  std::string out = "CollectiveError { parameter: " + std::string(e.parameter);
  if (e.index) out += ", index: " + std::to_string(*e.index);
  out += ", value: " + std::to_string(e.value) + ", rule: " + std::string(e.rule);
  if (e.compile) out += ", compile: " + to_string(*e.compile);
  return out + " }";
}

std::string error_path(const CollectiveError& e) {
  return e.index ? place_index(e.parameter, *e.index) : std::string(e.parameter);
}

std::string describe(const CollectiveError& e) {
  std::string out = error_path(e);
  if (e.compile) {
    return out + ": " + std::string(e.rule) + " (" + describe(*e.compile) + ")";
  }
  if (e.parameter == "algorithm") {
    out += " " + std::string(collective_algorithm_name(static_cast<CollectiveAlgorithm>(e.value)));
  } else if (e.parameter == "source" || e.parameter == "destination" || e.parameter == "scratch") {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t v = e.value; v != 0 || hex.empty(); v >>= 4U)
      hex.insert(hex.begin(), DIGITS[v & 0xFU]);
    out += " 0x" + hex;
  } else {
    out += " " + std::to_string(e.value);
  }
  return out + ": " + std::string(e.rule);
}

}  // namespace loomwire
