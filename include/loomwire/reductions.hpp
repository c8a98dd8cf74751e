// Reductions in stages: staged plans (exchange stages, and the tiles' own combine steps between
// them), compiling and proving them, and reduce, reduce-scatter and all-reduce written as such.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/collectives.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Staged plans - Stages

// On logical tile `tile`, for k in [0, words): word `result + 4k` becomes word `left + 4k` (+)
// word `right + 4k`, where (+) is the caller's operation. `result` may equal `left` or `right`
// (in place) but must not otherwise overlap either. Byte addresses.
struct CombineStep {
  std::uint16_t tile = 0;
  std::uint32_t words = 0;
  std::uint32_t left = 0, right = 0, result = 0;
  friend bool operator==(const CombineStep&, const CombineStep&) = default;
};

#define LOOMWIRE_STAGE_KINDS(X) \
  X(Exchange, "exchange")       \
  X(Combine, "combine")

enum class StageKind : std::uint8_t {
#define LOOMWIRE_STAGE_KINDS_ENUMERATOR(value, text) value,
  LOOMWIRE_STAGE_KINDS(LOOMWIRE_STAGE_KINDS_ENUMERATOR)
#undef LOOMWIRE_STAGE_KINDS_ENUMERATOR
};

inline constexpr std::array STAGE_KINDS_NAMES{
#define LOOMWIRE_STAGE_KINDS_NAME(value, text) EnumName<StageKind>{StageKind::value, text, #value},
    LOOMWIRE_STAGE_KINDS(LOOMWIRE_STAGE_KINDS_NAME)
#undef LOOMWIRE_STAGE_KINDS_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<StageKind>> enum_names(
    StageKind /*value*/) noexcept {
  return STAGE_KINDS_NAMES;
}

// One stage: an exchange (a transfer list, `after` naming transfers of the same stage) or the
// combine steps every tile runs, each tile's in list order. An exchange stage starts once every
// tile has finished the stage before; a combine stage once the exchange before has ended.
struct Stage {
  StageKind kind = StageKind::Exchange;
  // NOLINTBEGIN(readability-redundant-member-init): designated initializers may leave these out
  std::vector<Transfer> transfers{};    // Exchange
  std::vector<CombineStep> combines{};  // Combine
  // NOLINTEND(readability-redundant-member-init)
  friend bool operator==(const Stage&, const Stage&) = default;
};

struct StagedPlan {
  std::vector<Stage> stages;
  friend bool operator==(const StagedPlan&, const StagedPlan&) = default;
};

// Staged plans - Fold trees and the expected result

// A node of a forest of fold trees (nodes name other nodes by index, never in a cycle):
//   Leaf     the contribution whose first word is at byte `address` of logical tile `tile`
//            (word k of a range folds word k of each contribution);
//   Pair     `left` (+) `right`, both node indices;
//   Shifted  node `left` with `address` bytes added to every leaf's address: the same tree one
//            range further on, so trees that differ only in where their contributions sit are
//            written once.
#define LOOMWIRE_FOLD_KINDS(X) \
  X(Leaf, "leaf")              \
  X(Pair, "pair")              \
  X(Shifted, "shifted")

enum class FoldKind : std::uint8_t {
#define LOOMWIRE_FOLD_KINDS_ENUMERATOR(value, text) value,
  LOOMWIRE_FOLD_KINDS(LOOMWIRE_FOLD_KINDS_ENUMERATOR)
#undef LOOMWIRE_FOLD_KINDS_ENUMERATOR
};

inline constexpr std::array FOLD_KINDS_NAMES{
#define LOOMWIRE_FOLD_KINDS_NAME(value, text) EnumName<FoldKind>{FoldKind::value, text, #value},
    LOOMWIRE_FOLD_KINDS(LOOMWIRE_FOLD_KINDS_NAME)
#undef LOOMWIRE_FOLD_KINDS_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<FoldKind>> enum_names(
    FoldKind /*value*/) noexcept {
  return FOLD_KINDS_NAMES;
}

struct FoldNode {
  FoldKind kind = FoldKind::Leaf;
  std::uint16_t tile = 0;     // Leaf
  std::uint32_t address = 0;  // Leaf: the contribution's byte address; Shifted: bytes added
  std::uint32_t left = 0;     // Pair: the left operand; Shifted: the node shifted
  std::uint32_t right = 0;    // Pair: the right operand
  friend bool operator==(const FoldNode&, const FoldNode&) = default;
};

// `words` words at byte `address` of logical tile `tile` that must hold, at the end, node `fold`
// of the forest (for word k: the tree with every leaf address moved on by 4k bytes).
struct FoldEntry {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint32_t fold = 0;
  friend bool operator==(const FoldEntry&, const FoldEntry&) = default;
};

// `words` words at byte `address` of logical tile `tile` that the tile holds before the first
// stage: its own contributions.
struct HeldRange {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  friend bool operator==(const HeldRange&, const HeldRange&) = default;
};

// What a staged plan must compute. With `inputs` empty every byte of every tile counts as held
// before the first stage (its own contribution); with inputs, only those bytes, and a combine
// reading any other byte that no exchange stage wrote is an error.
struct FoldLayout {
  std::vector<HeldRange> inputs;
  std::vector<FoldNode> folds;
  std::vector<FoldEntry> entries;
  friend bool operator==(const FoldLayout&, const FoldLayout&) = default;
};

// Staged plans - Compiling

// What a caller's combine and each stage boundary cost, in cycles.
inline constexpr std::uint32_t DEFAULT_COMBINE_CYCLES_PER_WORD = 1;
inline constexpr std::uint32_t DEFAULT_STAGE_CYCLES = 100;

struct StageCosts {
  std::uint32_t combine_cycles_per_word = DEFAULT_COMBINE_CYCLES_PER_WORD;  // c
  std::uint32_t stage_cycles = DEFAULT_STAGE_CYCLES;                        // s
  friend bool operator==(const StageCosts&, const StageCosts&) = default;
};

// The figures of a compiled staged plan: its stages, the sum of its exchange stages' horizons,
// the sum over combine stages of the most words one tile combines, and the cost
// horizons + c * combine_words + s * (stages - 1) (0 for no stage).
struct StagedFigures {
  std::uint32_t stages = 0;
  std::uint32_t exchange_stages = 0;
  std::uint64_t horizons = 0;
  std::uint64_t combine_words = 0;
  std::uint64_t cost = 0;
  friend bool operator==(const StagedFigures&, const StagedFigures&) = default;
};

// A compiled stage: an exchange stage's compiled exchange, or a combine stage's steps.
struct CompiledStage {
  StageKind kind = StageKind::Exchange;
  // NOLINTBEGIN(readability-redundant-member-init)
  CompiledExchange exchange{};
  std::vector<CombineStep> combines{};
  // NOLINTEND(readability-redundant-member-init)
  friend bool operator==(const CompiledStage&, const CompiledStage&) = default;
};

struct CompiledStagedPlan {
  std::vector<CompiledStage> stages;
  StagedFigures figures;
  friend bool operator==(const CompiledStagedPlan&, const CompiledStagedPlan&) = default;
};

// The compiler's error for the exchange stage `stage`, unchanged.
struct StagedCompileError {
  std::size_t stage = 0;
  CompileError error;
  friend bool operator==(const StagedCompileError&, const StagedCompileError&) = default;
};

// Compiles every exchange stage (compile_exchange with `options`) into one program set of its
// own, keeps every combine stage as it is, and works out the figures under `costs`. Fails with
// the first exchange stage that does not compile; nothing partial is returned.
[[nodiscard]] std::expected<CompiledStagedPlan, StagedCompileError> compile_staged(
    const Topology& topology, const StagedPlan& plan, const CompileOptions& options = {},
    const StageCosts& costs = {});

// The figures of compiled stages under `costs` (what compile_staged sets).
[[nodiscard]] StagedFigures staged_figures(std::span<const CompiledStage> stages,
                                           const StageCosts& costs);

// `StagedCompileError { stage: 2, error: CompileError { ... } }`, and `stage 2: <sentence>`.
[[nodiscard]] std::string to_string(const StagedCompileError& e);
[[nodiscard]] std::string describe(const StagedCompileError& e);

// Staged plans - Proving

// Every rule of the staged proof beyond the exchange checker's, one row each: the enumerator, its
// stable name, its severity and what it means.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_STAGED_FINDING_KINDS(X)                                                   \
  X(Exchange, "exchange", Error, "the exchange checker's finding for one exchange stage")  \
  X(StageMismatch, "stage_mismatch", Error,                                                \
    "the transfer list given for the check has other stages than the compiled plan")       \
  X(CombineTile, "combine_tile", Error, "a combine step on a tile outside the topology")   \
  X(CombineWords, "combine_words", Error, "a combine step of no words")                    \
  X(CombinePastMemory, "combine_past_memory", Error,                                       \
    "a combine step's range runs past the end of tile memory")                             \
  X(CombineOverlap, "combine_overlap", Error,                                              \
    "a combine step's result overlaps an operand without being equal to it")               \
  X(CombineUnwritten, "combine_unwritten", Error,                                          \
    "a combine step reads bytes no exchange stage wrote and the tile did not hold before") \
  X(FoldInvalid, "fold_invalid", Error,                                                    \
    "a node of the expected fold trees names no node, lies on a cycle or names no tile")   \
  X(ResultNotMet, "result_not_met", Error,                                                 \
    "an expected entry does not hold exactly its fold tree at the end")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class StagedFindingKind : std::uint8_t {
#define LOOMWIRE_STAGED_FINDING_ENUMERATOR(kind, name, severity, meaning) kind,
  LOOMWIRE_STAGED_FINDING_KINDS(LOOMWIRE_STAGED_FINDING_ENUMERATOR)
#undef LOOMWIRE_STAGED_FINDING_ENUMERATOR
};

inline constexpr std::array STAGED_FINDING_KIND_NAMES{
#define LOOMWIRE_STAGED_FINDING_NAME(kind, name, severity, meaning) \
  EnumName<StagedFindingKind>{StagedFindingKind::kind, name, #kind, meaning},
    LOOMWIRE_STAGED_FINDING_KINDS(LOOMWIRE_STAGED_FINDING_NAME)
#undef LOOMWIRE_STAGED_FINDING_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<StagedFindingKind>> enum_names(
    StagedFindingKind /*kind*/) noexcept {
  return STAGED_FINDING_KIND_NAMES;
}

struct StagedFinding {
  Severity severity = Severity::Error;
  StagedFindingKind kind = StagedFindingKind::Exchange;
  std::uint32_t stage = 0;             // the stage (the last one for ResultNotMet)
  std::optional<std::uint16_t> tile;   // the logical tile, where one is at fault
  std::optional<std::uint32_t> step;   // the combine step's index in its stage
  std::optional<std::uint32_t> entry;  // ResultNotMet: the expected entry; FoldInvalid: the node
  std::optional<Finding> exchange;     // Exchange: the exchange checker's finding
  std::string message;                 // one sentence, naming the stage, tile and step
  friend bool operator==(const StagedFinding&, const StagedFinding&) = default;
};

struct StagedReport {
  std::vector<StagedFinding> findings;        // by stage, then as found; result findings last
  [[nodiscard]] bool holds() const noexcept;  // no finding of severity Error
  [[nodiscard]] std::size_t errors() const noexcept;
  [[nodiscard]] std::size_t warnings() const noexcept;
  friend bool operator==(const StagedReport&, const StagedReport&) = default;
};

// Proves a compiled staged plan. Every exchange stage is checked as check_exchange does (against
// the stage's transfers when `plan` is given: it must have the same stages). When every exchange
// stage holds, the stages are replayed symbolically over word ranges: every range holds an origin
// (a held contribution) or a combine of two values; an exchange stage copies what the programs
// deliver (the checker's provenance, relays included), a combine step builds new values. Every
// combine step is checked (tile, words, memory, overlap, bytes nothing wrote), and at the end every
// entry of `expected` must hold exactly its fold tree: each contribution once, in the stated
// order. Linear in the ranges moved and combined (ranges stay whole where they stay contiguous),
// up to the logarithm of a tile's ranges. Never fails.
[[nodiscard]] StagedReport check_staged(const Topology& topology,
                                        const CompiledStagedPlan& compiled,
                                        const FoldLayout& expected = {},
                                        const StagedPlan* plan = nullptr);

// The stable name of a kind ("combine_unwritten", ...), and the tree of `node` written out in
// full as the document's nested form (`[[{"origin_tile":0,...},{...}],{...}]`), for messages and
// tests; nodes past `limit` leaves are cut with "...".
[[nodiscard]] std::string_view staged_finding_kind_name(StagedFindingKind kind) noexcept;
[[nodiscard]] std::string to_string(const StagedFinding& finding);

// The leaves of node `node` of `folds`, left to right, as (tile, byte address); nothing when the
// forest is malformed (a node naming no node, a cycle) or the tree has more than `limit` leaves.
[[nodiscard]] std::optional<std::vector<std::pair<std::uint16_t, std::uint32_t>>> fold_leaves(
    std::span<const FoldNode> folds, std::uint32_t node, std::size_t limit = 1U << 20U);

// Reductions - Requests

#define LOOMWIRE_REDUCTION_KINDS(X)  \
  X(Reduce, "reduce")                \
  X(ReduceScatter, "reduce-scatter") \
  X(AllReduce, "all-reduce")

enum class ReductionKind : std::uint8_t {
#define LOOMWIRE_REDUCTION_KINDS_ENUMERATOR(value, text) value,
  LOOMWIRE_REDUCTION_KINDS(LOOMWIRE_REDUCTION_KINDS_ENUMERATOR)
#undef LOOMWIRE_REDUCTION_KINDS_ENUMERATOR
};

inline constexpr std::array REDUCTION_KINDS_NAMES{
#define LOOMWIRE_REDUCTION_KINDS_NAME(value, text) \
  EnumName<ReductionKind>{ReductionKind::value, text, #value},
    LOOMWIRE_REDUCTION_KINDS(LOOMWIRE_REDUCTION_KINDS_NAME)
#undef LOOMWIRE_REDUCTION_KINDS_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<ReductionKind>> enum_names(
    ReductionKind /*value*/) noexcept {
  return REDUCTION_KINDS_NAMES;
}

// How a reduction is written. Reduce-scatter: Direct, Ring, RecursiveHalving. Reduce: Direct,
// BinomialTree, KaryTree. All-reduce: Direct (every tile receives every vector and folds them
// all), ReduceScatterAllGather (`first` names the reduce-scatter's algorithm, `gather` the
// all-gather's), ReduceBroadcast (`first` names the reduce's). Auto: the least cost.
#define LOOMWIRE_REDUCTION_ALGORITHMS(X)                 \
  X(Auto, "auto")                                        \
  X(Direct, "direct")                                    \
  X(Ring, "ring")                                        \
  X(RecursiveHalving, "recursive-halving")               \
  X(BinomialTree, "binomial")                            \
  X(KaryTree, "k-ary")                                   \
  X(ReduceScatterAllGather, "reduce-scatter-all-gather") \
  X(ReduceBroadcast, "reduce-broadcast")

enum class ReductionAlgorithm : std::uint8_t {
#define LOOMWIRE_REDUCTION_ALGORITHMS_ENUMERATOR(value, text) value,
  LOOMWIRE_REDUCTION_ALGORITHMS(LOOMWIRE_REDUCTION_ALGORITHMS_ENUMERATOR)
#undef LOOMWIRE_REDUCTION_ALGORITHMS_ENUMERATOR
};

inline constexpr std::array REDUCTION_ALGORITHMS_NAMES{
#define LOOMWIRE_REDUCTION_ALGORITHMS_NAME(value, text) \
  EnumName<ReductionAlgorithm>{ReductionAlgorithm::value, text, #value},
    LOOMWIRE_REDUCTION_ALGORITHMS(LOOMWIRE_REDUCTION_ALGORITHMS_NAME)
#undef LOOMWIRE_REDUCTION_ALGORITHMS_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<ReductionAlgorithm>> enum_names(
    ReductionAlgorithm /*value*/) noexcept {
  return REDUCTION_ALGORITHMS_NAMES;
}

// One reduction over the ordered tile list `tiles` (distinct logical tiles T[0..N-1]), `words`
// words per block (reduce-scatter) or per vector (reduce, all-reduce), B = 4 * words bytes. Every
// tile uses the same byte addresses: `source` (only read), `destination` (the result) and
// `scratch` (what the algorithm receives and folds into; `scratch_bytes` of it may be used, 0:
// up to the end of tile memory). `root` (reduce; all-reduce by reduce then broadcast) is an
// index in `tiles`; `arity` the children per node of KaryTree.
struct ReductionRequest {
  ReductionKind kind = ReductionKind::AllReduce;
  std::vector<std::uint16_t> tiles{};  // NOLINT(readability-redundant-member-init)
  std::uint32_t words = 1;
  std::uint32_t source = 0x0;
  std::uint32_t destination = 0x40000;
  std::uint32_t scratch = 0xA0000;
  std::uint32_t scratch_bytes = 0;
  std::uint32_t root = 0;
  std::uint32_t arity = 4;
  ReductionAlgorithm algorithm = ReductionAlgorithm::Auto;
  ReductionAlgorithm first = ReductionAlgorithm::Auto;     // all-reduce in two phases
  CollectiveAlgorithm gather = CollectiveAlgorithm::Auto;  // all-reduce's all-gather
  std::uint32_t combine_cycles_per_word = DEFAULT_COMBINE_CYCLES_PER_WORD;
  std::uint32_t stage_cycles = DEFAULT_STAGE_CYCLES;
  friend bool operator==(const ReductionRequest&, const ReductionRequest&) = default;
};

// Reductions - Results

struct Reduction {
  ReductionAlgorithm algorithm = ReductionAlgorithm::Direct;  // the one used (never Auto)
  ReductionAlgorithm first = ReductionAlgorithm::Direct;      // all-reduce in two phases
  CollectiveAlgorithm gather = CollectiveAlgorithm::Direct;   // all-reduce's all-gather
  StagedPlan plan;
  FoldLayout expected;              // inputs: every tile's source; entries: what the result holds
  CompiledStagedPlan compiled;      // the plan compiled, with its figures
  std::uint64_t lower_bound = 0;    // no staged plan of this reduction costs less (see docs)
  std::uint32_t scratch_bytes = 0;  // the scratch the plan uses, from `scratch`
  friend bool operator==(const Reduction&, const Reduction&) = default;
};

// `parameter` names the request field at fault, `index` the element of a list, `value` the
// number, `rule` what it breaks; `needed` the bytes an algorithm needs (scratch too small);
// `compile` a stage that does not compile.
struct ReductionError {
  std::string_view parameter;
  std::string_view rule;
  std::uint32_t value = 0;
  std::optional<std::uint32_t> index;
  std::optional<std::uint64_t> needed;
  std::optional<StagedCompileError> compile;
  friend bool operator==(const ReductionError&, const ReductionError&) = default;
};

// Reductions - Planning

// The staged plan of one reduction, its expected result (fold trees; for all-reduce one tree per
// word offset, the same on every tile), compiled with its cost figures, and its lower bound.
// Checked first: tiles (none, repeated, outside the topology), words 0, root outside the list,
// an address not a multiple of 4, a buffer past the end of tile memory, buffers that overlap
// (source, destination and the scratch the algorithm needs must be apart), scratch too small
// (the bytes needed), arity outside 2..64, an algorithm that does not apply. Auto compiles the
// candidates from the least bound on their cost up and keeps the least cost (ties to the earlier
// in reduction_algorithms' order); deterministic.
[[nodiscard]] std::expected<Reduction, ReductionError> plan_reduction(
    const Topology& topology, const ReductionRequest& request, const CompileOptions& options = {});

// The least cost of any staged plan that carries out the request under its costs (0 when it is
// refused or has one tile). The proof is in docs/reductions.md.
[[nodiscard]] std::uint64_t reduction_lower_bound(const Topology& topology,
                                                  const ReductionRequest& request);

// The algorithms of a kind (of its first phase, for all-reduce's `first`), simplest first.
[[nodiscard]] std::span<const ReductionAlgorithm> reduction_algorithms(ReductionKind kind) noexcept;

// "reduce", "reduce-scatter", "all-reduce"; "auto", "direct", "ring", "recursive-halving",
// "binomial", "k-ary", "reduce-scatter-all-gather", "reduce-broadcast"; "exchange", "combine";
// "leaf", "pair", "shifted"; and back.
[[nodiscard]] std::string_view reduction_kind_name(ReductionKind kind) noexcept;
[[nodiscard]] std::optional<ReductionKind> parse_reduction_kind(std::string_view name) noexcept;
[[nodiscard]] std::string_view reduction_algorithm_name(ReductionAlgorithm algorithm) noexcept;
[[nodiscard]] std::optional<ReductionAlgorithm> parse_reduction_algorithm(
    std::string_view name) noexcept;
[[nodiscard]] std::string_view stage_kind_name(StageKind kind) noexcept;
[[nodiscard]] std::optional<StageKind> parse_stage_kind(std::string_view name) noexcept;
[[nodiscard]] std::string_view fold_kind_name(FoldKind kind) noexcept;
[[nodiscard]] std::optional<FoldKind> parse_fold_kind(std::string_view name) noexcept;

// `ReductionError { parameter: scratch, value: 655360, needed: 8192, rule: ... }`, and a sentence:
// `scratch 0xa0000: the ring algorithm needs 8192 bytes of scratch, past the end of tile memory`.
[[nodiscard]] std::string to_string(const ReductionError& e);
[[nodiscard]] std::string describe(const ReductionError& e);

}  // namespace loomwire
