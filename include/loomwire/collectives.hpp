// Collectives and standard patterns: whole exchanges (broadcast, gather, all-gather, halo, ...)
// written as transfer lists, with the layout each one promises and the least time any list needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/error.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Patterns - Requests

// The standard patterns used for experiments and benchmarks. Every tile sends from
// PATTERN_SOURCE_ADDRESS and receives into consecutive buffers after its source buffer, so no two
// receives of one tile overlap and no send reads received bytes; a buffer that would start on the
// multicast planner's placeholder address moves one word up.
#define LOOMWIRE_PATTERN_KINDS(X) \
  X(AllToAll, "all-to-all")       \
  X(Shift, "shift")               \
  X(Transpose, "transpose")       \
  X(Broadcast, "broadcast")       \
  X(Gather, "gather")             \
  X(Random, "random")

enum class PatternKind : std::uint8_t {
#define LOOMWIRE_PATTERN_KIND_ENUMERATOR(value, text) value,
  LOOMWIRE_PATTERN_KINDS(LOOMWIRE_PATTERN_KIND_ENUMERATOR)
#undef LOOMWIRE_PATTERN_KIND_ENUMERATOR
};

inline constexpr std::array PATTERN_KIND_NAMES{
#define LOOMWIRE_PATTERN_KIND_NAME(value, text) \
  EnumName<PatternKind>{PatternKind::value, text, #value},
    LOOMWIRE_PATTERN_KINDS(LOOMWIRE_PATTERN_KIND_NAME)
#undef LOOMWIRE_PATTERN_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<PatternKind>> enum_names(
    PatternKind /*kind*/) noexcept {
  return PATTERN_KIND_NAMES;
}

inline constexpr std::uint32_t PATTERN_SOURCE_ADDRESS = 0x10000;

struct PatternRequest {
  PatternKind kind = PatternKind::AllToAll;
  std::uint16_t first = 0, last = 1471;  // logical tiles first..last, inclusive
  std::uint32_t words = 16;              // words per transfer, 1 to 4148
  std::uint32_t transfers = 1000;        // Random: how many
  std::uint32_t seed = 1;                // Random: the generator's seed (same seed, same list)
  friend bool operator==(const PatternRequest&, const PatternRequest&) = default;
};

// Tiles: first > last, or last not a tile of the topology (value: last). Words: a word count the
// planners refuse (value: the count). Empty: the pattern has no transfer on these tiles. Memory:
// the receive buffers of tile `value` run past the end of tile memory.
#define LOOMWIRE_PATTERN_ERROR_KINDS(X) \
  X(Tiles, "Tiles") X(Words, "Words") X(Empty, "Empty") X(Memory, "Memory")

enum class PatternErrorKind : std::uint8_t {
#define LOOMWIRE_PATTERN_ERROR_ENUMERATOR(value, text) value,
  LOOMWIRE_PATTERN_ERROR_KINDS(LOOMWIRE_PATTERN_ERROR_ENUMERATOR)
#undef LOOMWIRE_PATTERN_ERROR_ENUMERATOR
};

inline constexpr std::array PATTERN_ERROR_KIND_NAMES{
#define LOOMWIRE_PATTERN_ERROR_NAME(value, text) \
  EnumName<PatternErrorKind>{PatternErrorKind::value, text, #value},
    LOOMWIRE_PATTERN_ERROR_KINDS(LOOMWIRE_PATTERN_ERROR_NAME)
#undef LOOMWIRE_PATTERN_ERROR_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<PatternErrorKind>> enum_names(
    PatternErrorKind /*kind*/) noexcept {
  return PATTERN_ERROR_KIND_NAMES;
}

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

// The request fields only some collectives read, one bit each (a kind's and an algorithm's
// `reads`); the rest (tiles, words, destination, algorithm) every collective reads.
namespace collective_field {
inline constexpr std::uint16_t ROOT = 1U << 0U;
inline constexpr std::uint16_t DISTANCE = 1U << 1U;
inline constexpr std::uint16_t PERMUTATION = 1U << 2U;
inline constexpr std::uint16_t GRID = 1U << 3U;  // rows and columns
inline constexpr std::uint16_t NEIGHBOURS = 1U << 4U;
inline constexpr std::uint16_t EDGES = 1U << 5U;
inline constexpr std::uint16_t ARITY = 1U << 6U;
inline constexpr std::uint16_t SCRATCH = 1U << 7U;
inline constexpr std::uint16_t SOURCE = 1U << 8U;
}  // namespace collective_field

// The kinds: X(enumerator, name, the fields it reads beyond those every collective reads).
#define LOOMWIRE_COLLECTIVE_KINDS(X)                                                      \
  X(Broadcast, "broadcast", collective_field::ROOT | collective_field::SOURCE)            \
  X(Scatter, "scatter", collective_field::ROOT | collective_field::SOURCE)                \
  X(Gather, "gather", collective_field::ROOT | collective_field::SOURCE)                  \
  X(AllGather, "all-gather", 0)                                                           \
  X(AllToAll, "all-to-all", collective_field::SOURCE)                                     \
  X(Shift, "shift", collective_field::DISTANCE | collective_field::SOURCE)                \
  X(Permutation, "permutation", collective_field::PERMUTATION | collective_field::SOURCE) \
  X(Transpose, "transpose", collective_field::GRID | collective_field::SOURCE)            \
  X(Halo, "halo",                                                                         \
    collective_field::GRID | collective_field::NEIGHBOURS | collective_field::EDGES |     \
        collective_field::SOURCE)

enum class CollectiveKind : std::uint8_t {
#define LOOMWIRE_COLLECTIVE_KIND_ENUMERATOR(value, text, reads) value,
  LOOMWIRE_COLLECTIVE_KINDS(LOOMWIRE_COLLECTIVE_KIND_ENUMERATOR)
#undef LOOMWIRE_COLLECTIVE_KIND_ENUMERATOR
};

inline constexpr std::array COLLECTIVE_KIND_NAMES{
#define LOOMWIRE_COLLECTIVE_KIND_NAME(value, text, reads) \
  EnumName<CollectiveKind>{CollectiveKind::value, text, #value},
    LOOMWIRE_COLLECTIVE_KINDS(LOOMWIRE_COLLECTIVE_KIND_NAME)
#undef LOOMWIRE_COLLECTIVE_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<CollectiveKind>> enum_names(
    CollectiveKind /*kind*/) noexcept {
  return COLLECTIVE_KIND_NAMES;
}

// The bit of a kind in an algorithm's `kinds`.
[[nodiscard]] constexpr std::uint16_t collective_kind_bit(CollectiveKind kind) noexcept {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(kind));
}

// How a collective is written as transfers, one row each: X(enumerator, name, the kinds it writes,
// the kinds for which it keeps blocks in `scratch`, the fields it reads itself, what it does).
// Auto applies to every kind and reads what its candidates read; the others are listed in the
// order `auto` prefers them on a tie, simplest first. Each row but Auto has its writer in
// src/collectives.cpp (the table there lists them in this order).
#define LOOMWIRE_COLLECTIVE_ALGORITHMS(X)                                                          \
  X(Auto, "auto", LOOMWIRE_COLLECTIVE_EVERY_KIND, 0, 0,                                            \
    "the shortest of the algorithms that apply, compiled")                                         \
  X(Direct, "direct", LOOMWIRE_COLLECTIVE_EVERY_KIND, 0, 0,                                        \
    "one transfer (or multicast) per sender and block, as a user would write it")                  \
  X(RecursiveDoubling, "recursive-doubling", LOOMWIRE_COLLECTIVE_KIND_BIT(AllGather), 0, 0,        \
    "all-gather by halves: each half gathers, then the halves swap their ranges")                  \
  X(Ring, "ring", LOOMWIRE_COLLECTIVE_KIND_BIT(AllGather), 0, 0,                                   \
    "all-gather around a ring, each tile passing on the block it received last")                   \
  X(BinomialTree, "binomial",                                                                      \
    LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter) | LOOMWIRE_COLLECTIVE_KIND_BIT(Gather),                  \
    LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter), 0, "gather and scatter relays on a binomial tree")      \
  X(KaryTree, "k-ary",                                                                             \
    LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter) | LOOMWIRE_COLLECTIVE_KIND_BIT(Gather),                  \
    LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter), collective_field::ARITY,                                \
    "gather and scatter relays on a tree of `arity` children per node")                            \
  X(Rounds, "rounds", LOOMWIRE_COLLECTIVE_KIND_BIT(AllToAll) | LOOMWIRE_COLLECTIVE_KIND_BIT(Halo), \
    0, 0, "direct transfers in rounds that keep every tile busy once each")                        \
  X(Chain, "chain", LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter) | LOOMWIRE_COLLECTIVE_KIND_BIT(Gather),  \
    LOOMWIRE_COLLECTIVE_KIND_BIT(Scatter), 0,                                                      \
    "gather and scatter trees shaped by when a tile can first hold a number of blocks")            \
  X(Hubs, "hubs", LOOMWIRE_COLLECTIVE_KIND_BIT(AllGather), 0, 0,                                   \
    "all-gather by groups, each gathered into a hub that multicasts the group's range")            \
  X(BidirectionalRing, "bidirectional-ring", LOOMWIRE_COLLECTIVE_KIND_BIT(AllGather), 0, 0,        \
    "all-gather around a ring in both directions at once, each block going the shorter way")

// The bit of one kind and of every kind, for the list above.
#define LOOMWIRE_COLLECTIVE_KIND_BIT(kind) collective_kind_bit(CollectiveKind::kind)
#define LOOMWIRE_COLLECTIVE_EVERY_KIND ((1U << COLLECTIVE_KIND_NAMES.size()) - 1U)

enum class CollectiveAlgorithm : std::uint8_t {
#define LOOMWIRE_COLLECTIVE_ALGORITHM_ENUMERATOR(value, text, kinds, scratch, reads, summary) value,
  LOOMWIRE_COLLECTIVE_ALGORITHMS(LOOMWIRE_COLLECTIVE_ALGORITHM_ENUMERATOR)
#undef LOOMWIRE_COLLECTIVE_ALGORITHM_ENUMERATOR
};

// One algorithm's row: what it writes and what it needs.
struct CollectiveAlgorithmInfo {
  CollectiveAlgorithm algorithm;
  std::string_view name;
  std::string_view identifier;
  std::uint16_t kinds;          // collective_kind_bit of each kind it writes
  std::uint16_t scratch_kinds;  // the kinds for which it keeps blocks in `scratch`
  std::uint16_t reads;          // collective_field bits it reads beyond the kind's own
  std::string_view summary;     // a line for help texts
  [[nodiscard]] constexpr bool writes(CollectiveKind kind) const noexcept {
    return (kinds & collective_kind_bit(kind)) != 0;
  }
};

inline constexpr std::array COLLECTIVE_ALGORITHMS{
#define LOOMWIRE_COLLECTIVE_ALGORITHM_INFO(value, text, kinds, scratch, reads, summary) \
  CollectiveAlgorithmInfo{CollectiveAlgorithm::value,                                   \
                          text,                                                         \
                          #value,                                                       \
                          static_cast<std::uint16_t>(kinds),                            \
                          static_cast<std::uint16_t>(scratch),                          \
                          static_cast<std::uint16_t>(reads),                            \
                          summary},
    LOOMWIRE_COLLECTIVE_ALGORITHMS(LOOMWIRE_COLLECTIVE_ALGORITHM_INFO)
#undef LOOMWIRE_COLLECTIVE_ALGORITHM_INFO
};

inline constexpr std::array COLLECTIVE_ALGORITHM_NAMES = [] {
  std::array<EnumName<CollectiveAlgorithm>, COLLECTIVE_ALGORITHMS.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {COLLECTIVE_ALGORITHMS[i].algorithm, COLLECTIVE_ALGORITHMS[i].name,
              COLLECTIVE_ALGORITHMS[i].identifier, COLLECTIVE_ALGORITHMS[i].summary};
  }
  return out;
}();
[[nodiscard]] constexpr std::span<const EnumName<CollectiveAlgorithm>> enum_names(
    CollectiveAlgorithm /*algorithm*/) noexcept {
  return COLLECTIVE_ALGORITHM_NAMES;
}

// Halo: whether the grid's edges wrap around.
#define LOOMWIRE_GRID_EDGES(X) X(Open, "open") X(Wrapped, "wrapped")

enum class GridEdges : std::uint8_t {
#define LOOMWIRE_GRID_EDGES_ENUMERATOR(value, text) value,
  LOOMWIRE_GRID_EDGES(LOOMWIRE_GRID_EDGES_ENUMERATOR)
#undef LOOMWIRE_GRID_EDGES_ENUMERATOR
};

inline constexpr std::array GRID_EDGES_NAMES{
#define LOOMWIRE_GRID_EDGES_NAME(value, text) EnumName<GridEdges>{GridEdges::value, text, #value},
    LOOMWIRE_GRID_EDGES(LOOMWIRE_GRID_EDGES_NAME)
#undef LOOMWIRE_GRID_EDGES_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<GridEdges>> enum_names(
    GridEdges /*edges*/) noexcept {
  return GRID_EDGES_NAMES;
}

// The request fields by name, as the request, batch and Python spell them ("root", "grid" for
// rows and columns, "edges"), one row per collective_field bit.
struct CollectiveFieldName {
  std::uint16_t field;
  std::string_view name;
};
inline constexpr std::array<CollectiveFieldName, 9> COLLECTIVE_FIELD_NAMES{{
    {collective_field::ROOT, "root"},
    {collective_field::DISTANCE, "distance"},
    {collective_field::PERMUTATION, "permutation"},
    {collective_field::GRID, "grid"},
    {collective_field::NEIGHBOURS, "neighbours"},
    {collective_field::EDGES, "edges"},
    {collective_field::ARITY, "arity"},
    {collective_field::SCRATCH, "scratch"},
    {collective_field::SOURCE, "source"},
}};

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
// compiles. options.progress sees each candidate's compile as stages "candidate K of N
// (ALGORITHM): STAGE"; when its cancel flag stops one, the error has parameter "algorithm" and
// `compile` a CompileError of kind Cancelled, and nothing is returned.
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

// The collective_field bits a request of `kind` written by `algorithm` reads: the kind's own and
// the algorithm's (for Auto, those of every algorithm that applies to the kind); SCRATCH where the
// algorithm keeps blocks there for this kind.
[[nodiscard]] std::uint16_t collective_fields_read(CollectiveKind kind,
                                                   CollectiveAlgorithm algorithm) noexcept;

// Why a request of `kind` by `algorithm` does not read `field` (one collective_field bit), named
// as `option` ("--root", or "root"): `--root: all-gather has no root (broadcast, scatter and
// gather have one)`, `--arity: scatter by binomial has no arity (k-ary has one)`.
[[nodiscard]] std::string collective_field_refusal(CollectiveKind kind,
                                                   CollectiveAlgorithm algorithm,
                                                   std::uint16_t field, std::string_view option);

// Names as the tool and documents write them, from the tables above (COLLECTIVE_KIND_NAMES,
// COLLECTIVE_ALGORITHMS): "broadcast", "scatter", ..., "halo"; "auto", "direct", ..., and back.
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
// The place of the field at fault in the request, in the notation of error.hpp: `tiles[3]`,
// `root`, `permutation[2]` (the sentence above starts with it).
[[nodiscard]] std::string error_path(const CollectiveError& e);

}  // namespace loomwire
