// Collectives and standard patterns: whole exchanges (broadcast, gather, all-gather, halo, ...)
// written as transfer lists, with the layout each one promises and the least time any list needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Patterns - Requests

// The standard patterns used for experiments and benchmarks. Every tile sends from
// PATTERN_SOURCE_ADDRESS and receives into consecutive buffers after its source buffer, so no two
// receives of one tile overlap and no send reads received bytes; a buffer that would start on the
// multicast planner's placeholder address moves one word up.
enum class PatternKind : std::uint8_t { AllToAll, Shift, Transpose, Broadcast, Gather, Random };

inline constexpr std::uint32_t PATTERN_SOURCE_ADDRESS = 0x10000;

struct PatternRequest {
  PatternKind kind = PatternKind::AllToAll;
  std::uint16_t first = 0, last = 1471;  // logical tiles first..last, inclusive
  std::uint32_t words = 16;              // words per transfer, 1 to 4148
  std::uint32_t transfers = 1000;        // Random: how many
  std::uint32_t seed = 1;                // Random: the generator's seed (same seed, same list)
  friend bool operator==(const PatternRequest&, const PatternRequest&) = default;
};

enum class PatternErrorKind : std::uint8_t {
  Tiles,   // first > last, or last not a tile of the topology (value: last)
  Words,   // a word count the planners refuse (value: the count)
  Empty,   // the pattern has no transfer on these tiles
  Memory,  // the receive buffers of tile `value` run past the end of tile memory
};

struct PatternError {
  PatternErrorKind kind = PatternErrorKind::Tiles;
  std::uint32_t value = 0;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// `PatternError { kind: Tiles, value: 1500 }`, and a sentence that names the request field at
// fault: `last 1500: the tiles first..last must be in order and tiles of the topology`.
[[nodiscard]] std::string to_string(const PatternError& e);
[[nodiscard]] std::string describe(const PatternError& e);

// Patterns - Making them

// The transfers of a standard pattern:
//   AllToAll   every ordered pair of distinct tiles, sender by sender;
//   Shift      each tile to the next, the last to the first;
//   Transpose  the largest square of the tiles as a grid, row by row, each tile to its mirror;
//   Broadcast  one multicast from the first tile to all others;
//   Gather     every other tile to the first;
//   Random     `transfers` point-to-point transfers between distinct tiles, from a 32-bit
//              Mersenne Twister seeded with `seed` (its output is fixed by the C++ standard).
// Errors, checked in this order: Tiles, Words, Empty, Memory (for Random, a count of transfers
// that cannot fit is refused before any is made).
[[nodiscard]] std::expected<std::vector<Transfer>, PatternError> make_pattern(
    const Topology& topology, const PatternRequest& request);

// "all-to-all", "shift", "transpose", "broadcast", "gather", "random", and back.
[[nodiscard]] std::string_view pattern_kind_name(PatternKind kind) noexcept;
[[nodiscard]] std::optional<PatternKind> parse_pattern_kind(std::string_view name) noexcept;

// Collectives - Requests

enum class CollectiveKind : std::uint8_t {
  Broadcast,
  Scatter,
  Gather,
  AllGather,
  AllToAll,
  Shift,
  Permutation,
  Transpose,
  Halo,
};

// How a collective is written as transfers. Direct: one transfer (or multicast) per sender and
// block, as a user would write it. RecursiveDoubling and Ring: all-gather relays. BinomialTree
// and KaryTree: gather and scatter relays (KaryTree with `arity` children per node). Rounds:
// direct transfers ordered so that each round keeps every tile busy once. Chain: gather and
// scatter trees shaped by when a tile can first hold a number of blocks (relays forward ranges
// that never hold their own block). Hubs: all-gather by groups of consecutive tiles, each gathered
// into one hub that then multicasts its group's range to every other tile. Auto: the shortest of
// the algorithms that apply, compiled.
enum class CollectiveAlgorithm : std::uint8_t {
  Auto,
  Direct,
  RecursiveDoubling,
  Ring,
  BinomialTree,
  KaryTree,
  Rounds,
  Chain,
  Hubs,
};

// Halo: whether the grid's edges wrap around.
enum class GridEdges : std::uint8_t { Open, Wrapped };

// One collective over the ordered tile list `tiles` (distinct logical tiles, T[0..N-1]). Blocks
// are `words` words (B = 4 * words bytes); every tile uses the same byte addresses. Which fields
// a kind reads:
//   root         Broadcast, Scatter, Gather: the index in `tiles` of the root
//   distance     Shift: T[i] sends to T[(i + distance) mod N]
//   permutation  Permutation: T[i] sends to T[permutation[i]]; N distinct indices below N
//   rows, columns  Transpose, Halo: the grid, row-major over `tiles`; rows * columns == N
//   neighbours, edges  Halo: 4 (N, E, S, W) or 8 (then NE, SE, SW, NW), open or wrapping
//   arity        KaryTree: children per node, 2 to 64
//   scratch      where the tree relays of Scatter keep blocks they pass on (N blocks)
struct CollectiveRequest {
  CollectiveKind kind = CollectiveKind::Broadcast;
  // The empty initializers keep designated initializers that leave these out quiet under
  // -Wextra (missing-field-initializers).
  std::vector<std::uint16_t> tiles{};  // NOLINT(readability-redundant-member-init)
  std::uint32_t words = 1;
  std::uint32_t source = 0x0;
  std::uint32_t destination = 0x40000;
  std::uint32_t scratch = 0xA0000;
  std::uint32_t root = 0;
  std::uint32_t distance = 1;
  std::vector<std::uint32_t> permutation{};  // NOLINT(readability-redundant-member-init)
  std::uint32_t rows = 0, columns = 0;
  std::uint32_t neighbours = 4;
  GridEdges edges = GridEdges::Open;
  std::uint32_t arity = 4;
  CollectiveAlgorithm algorithm = CollectiveAlgorithm::Auto;
  friend bool operator==(const CollectiveRequest&, const CollectiveRequest&) = default;
};

// Collectives - Results

struct Collective {
  CollectiveAlgorithm algorithm = CollectiveAlgorithm::Direct;  // the one used (never Auto)
  std::vector<Transfer> transfers;  // relays list in `after` the receives they forward
  // What the named bytes hold at the end: one entry per block (or per broadcast), logical tiles.
  std::vector<LayoutEntry> layout;
  // No list of transfers carrying out this collective ends before this cycle (see
  // collective_lower_bound).
  std::uint32_t lower_bound = 0;
  // The compiled horizon, when the algorithm was chosen by compiling (Auto).
  std::optional<std::uint32_t> horizon;
  // The compiled form of `transfers` (with the options plan_collective was given), when the
  // algorithm was chosen by compiling (Auto): the same programs compile_exchange would return for
  // `transfers`, so a caller never compiles twice.
  std::optional<CompiledExchange> compiled;
  friend bool operator==(const Collective&, const Collective&) = default;
};

// Collectives - Errors

// `parameter` names the request field at fault ("tiles", "root", "destination", "algorithm",
// ...), `index` the element of a list field, `value` the offending number, `rule` what it breaks.
// For a compile failure under Auto (no candidate compiles), parameter is "algorithm" and
// `compile` holds the direct list's error.
struct CollectiveError {
  std::string_view parameter;
  std::string_view rule;
  std::uint32_t value = 0;
  std::optional<std::uint32_t> index;
  std::optional<CompileError> compile;
  friend bool operator==(const CollectiveError&, const CollectiveError&) = default;
};

// Collectives - Planning

// The transfers of one collective, its expected layout, lower bound and algorithm. Every check
// runs first: a tile listed twice or not of the topology, no tile, a zero word count, a root,
// permutation or grid that does not fit the list, neighbours other than 4 or 8, a wrapping grid
// on which a tile is its own neighbour, an address that is not a multiple of 4, a buffer past the
// end of tile memory, buffers of one tile that overlap where the collective reads one while
// writing the other, an arity outside 2..64, an algorithm that does not apply to the kind.
// Auto keeps, of the algorithms that apply, the one whose list compiles (with `options`) to the
// shortest horizon, ties to the earlier one in collective_algorithms' order; it is never longer
// than Direct. Without compiling them all: each candidate first gets a bound that no compiled
// form of its list can beat (its busiest tile's send words, plus words and 58 + phase cycles of
// set-up per receive), counted without holding the list; candidates are compiled from the
// smallest bound up, and one whose bound is above the best horizon so far (or equal to it while
// later in the order than the best) is skipped. Hubs is up to four candidates: the numbers of
// groups around its model's choice, and its other way of gathering the groups. The winner's
// compiled form comes back in `compiled`. Fails with parameter "algorithm" when no candidate
// compiles.
[[nodiscard]] std::expected<Collective, CollectiveError> plan_collective(
    const Topology& topology, const CollectiveRequest& request, const CompileOptions& options = {});

// The least horizon of any transfer list that carries out the request (its checks passed): the
// largest, over the tiles, of the words the tile must send plus, for the words W it must
// receive, W + k * (58 + phase) with k = ceil(W / 4148) receives. Why it holds: a tile's rows
// never overlap in busy time; a send is busy at least one cycle per word; a receive of n words is
// busy from the last cycle of its selecting XPIC through its data stage, n + phase + 57 cycles,
// so at least n + phase + 58; a receive carries at most 4148 words; and every word the layout
// names on a tile, with another tile as its origin, must arrive there by a receive of that tile,
// while every block the layout names must leave its origin tile at least once.
[[nodiscard]] std::uint32_t collective_lower_bound(const Topology& topology,
                                                   const CollectiveRequest& request);

// The algorithms that apply to a kind, simplest first (Direct first; Auto not included).
[[nodiscard]] std::span<const CollectiveAlgorithm> collective_algorithms(
    CollectiveKind kind) noexcept;

// Names as the tool and documents write them: "broadcast", "scatter", "gather", "all-gather",
// "all-to-all", "shift", "permutation", "transpose", "halo"; "auto", "direct",
// "recursive-doubling", "ring", "binomial", "k-ary", "rounds"; and back.
[[nodiscard]] std::string_view collective_kind_name(CollectiveKind kind) noexcept;
[[nodiscard]] std::optional<CollectiveKind> parse_collective_kind(std::string_view name) noexcept;
[[nodiscard]] std::string_view collective_algorithm_name(CollectiveAlgorithm algorithm) noexcept;
[[nodiscard]] std::optional<CollectiveAlgorithm> parse_collective_algorithm(
    std::string_view name) noexcept;
// "open" or "wrapped"; and back.
[[nodiscard]] std::string_view grid_edges_name(GridEdges edges) noexcept;
[[nodiscard]] std::optional<GridEdges> parse_grid_edges(std::string_view name) noexcept;

// The debug form, `CollectiveError { parameter: tiles, index: 3, value: 17, rule: ... }`, and a
// sentence for people: `tiles[3] 17: listed more than once`.
[[nodiscard]] std::string to_string(const CollectiveError& e);
[[nodiscard]] std::string describe(const CollectiveError& e);

}  // namespace loomwire
