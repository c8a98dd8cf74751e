// The exchange compiler: a list of transfers on a topology turned into one finished program per
// tile that takes part, every row placed on its tile's timeline and every program ending together.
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

#include "loomwire/error.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/progress.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Compiler - Options

// Greedy places each transfer, in list order (a transfer listed before one it must follow waits
// for it), at the earliest offset where it fits: the caller's own order, placed as it stands.
// Optimized works on the canonical order of the list (canonical_transfer_order), so its result
// does not depend on how the list is ordered; it also tries better orders and improves the best
// one, and never returns a longer exchange than Greedy on the list in canonical order.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_SCHEDULERS(X)                            \
  X(Greedy, "greedy", "the earliest fit, in input order") \
  X(Optimized, "optimized", "a good order and an improvement pass")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class Scheduler : std::uint8_t {
#define LOOMWIRE_SCHEDULER_ENUMERATOR(value, text, meaning) value,
  LOOMWIRE_SCHEDULERS(LOOMWIRE_SCHEDULER_ENUMERATOR)
#undef LOOMWIRE_SCHEDULER_ENUMERATOR
};

inline constexpr std::array SCHEDULER_NAMES{
#define LOOMWIRE_SCHEDULER_NAME(value, text, meaning) \
  EnumName<Scheduler>{Scheduler::value, text, #value, meaning},
    LOOMWIRE_SCHEDULERS(LOOMWIRE_SCHEDULER_NAME)
#undef LOOMWIRE_SCHEDULER_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<Scheduler>> enum_names(
    Scheduler /*value*/) noexcept {
  return SCHEDULER_NAMES;
}

// "greedy" or "optimized", as the tool and the batch interface write a scheduler; and back.
[[nodiscard]] std::string_view scheduler_name(Scheduler scheduler) noexcept;
[[nodiscard]] std::optional<Scheduler> parse_scheduler(std::string_view name) noexcept;

// The improvement passes re-place transfers in rounds: every transfer backwards from the end of
// the exchange, then forwards again, so a round of n transfers spends 2n of the budget. Rounds
// run while the budget lasts and stop after four in a row that find nothing shorter. What is
// left then goes to moves of n each: one transfer ending on the horizon is placed first, the
// rest in the order of their starts, and the move is kept when the exchange gets shorter or
// fewer transfers end on its horizon. This starts from the loaded-first order; when the budget
// gives at least six placements per transfer it runs a second time, from a time-driven list
// schedule (whose earliest-fit searches, about two per transfer, come out of the budget), each
// with half of the budget (the second also gets what the first left), and the shorter wins.
// Every pass stops once the horizon meets the lower bound. Lists of up to 5,000 transfers whose
// budget is at least AUTOMATIC_BUDGET_FLOOR then get a seeded search over orders near the best
// one, of at most 3,000,000 row placements, not counted against the budget.
//
// The default, AUTOMATIC_IMPROVEMENT_BUDGET, grows with the list: AUTOMATIC_BUDGET_PER_TRANSFER
// placements per transfer, at least AUTOMATIC_BUDGET_FLOOR. So a list of up to about 66,000
// transfers gets both searches, and any list at least one round; a list of a few thousand
// transfers gets its rounds and about a hundred moves. Any other value is the budget itself (0:
// no improvement).
inline constexpr std::uint32_t AUTOMATIC_IMPROVEMENT_BUDGET = 0xFFFFFFFF;
inline constexpr std::uint32_t AUTOMATIC_BUDGET_PER_TRANSFER = 2;
inline constexpr std::uint32_t AUTOMATIC_BUDGET_FLOOR = 400'000;
inline constexpr std::uint32_t DEFAULT_IMPROVEMENT_BUDGET = AUTOMATIC_IMPROVEMENT_BUDGET;

struct CompileOptions {
  Scheduler scheduler = Scheduler::Optimized;
  // Transfer re-placements the improvement passes of Optimized may spend (0: none;
  // AUTOMATIC_IMPROVEMENT_BUDGET: in proportion to the list, see above); Greedy ignores it. The
  // cost of compiling grows by at most this many placements.
  std::uint32_t improvement_budget = DEFAULT_IMPROVEMENT_BUDGET;
  // The most words (return word included) one tile's program may have; 0: no limit. An exchange
  // with a longer program is refused with ProgramTooLong.
  std::size_t max_program_words = 0;
  // Where the compile reports its stages ("preparing", "bounding", "placing", "searching",
  // "building") and the flag that stops it (Cancelled, nothing returned); see progress.hpp.
  Progress progress{};  // NOLINT(readability-redundant-member-init)
};

// Compiler - Results

// Where one transfer sits on the common timeline, in absolute cycles.
struct TransferPlacement {
  std::uint32_t offset = 0;                    // the cycle at which the plan's cycle 0 sits
  std::uint32_t send_start = 0, send_end = 0;  // the send words, from first to one past the last
  std::vector<std::uint32_t> receiver_ends;    // each receiver row's end, in the transfer's order
  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

struct ExchangeFigures {
  // No valid schedule of these transfers ends earlier (docs/performance.md gives the proof): the
  // largest of each transfer's head (the earliest its predecessors let it start) plus its span
  // plus its tail (what its successors need after it), each tile's rows as a one-machine
  // problem with those heads and tails, and for a permutation (every tile one send and one
  // receive, no `after`) the exact optimum along its chains of shared tiles.
  std::uint32_t lower_bound = 0;
  double ratio = 0;  // horizon / lower_bound; 0 for an empty exchange
  std::size_t total_words = 0, largest_program_words = 0;  // program words, return words included
  bool optimal = false;  // the horizon meets the lower bound: no schedule is shorter
  // The tile whose rows force the largest one-tile bound (logical), and the fraction of the
  // horizon it is busy; 0 and 0 for an empty exchange.
  std::uint16_t bottleneck_tile = 0;
  double bottleneck_busy = 0;
  // The `after` chain (transfer indices, first first) that alone reaches the bound; empty when
  // only a tile's rows reach it or no chain of two or more transfers does.
  std::vector<std::uint32_t> binding_chain;
  std::uint16_t largest_program_tile = 0;  // logical tile of the largest program

  ExchangeFigures() = default;
  // The four counted figures, the explanation left at its defaults.
  ExchangeFigures(std::uint32_t bound, double horizon_ratio, std::size_t words,
                  std::size_t largest_words)
      : lower_bound(bound),
        ratio(horizon_ratio),
        total_words(words),
        largest_program_words(largest_words) {}
  friend bool operator==(const ExchangeFigures&, const ExchangeFigures&) = default;
};

// Where one buffer address of a transfer sits in the programs: the program (its index in
// ProgramSet::programs) and the word's index in it. A source address sits in the base field of a
// send word, a receive address in the address field of a PIC delay word.
struct AddressSite {
  std::uint32_t program = 0;
  std::uint32_t word = 0;
  friend bool operator==(const AddressSite&, const AddressSite&) = default;
};

// What rebinding (rebind.hpp) needs: the shape of every transfer and where its addresses sit,
// transfer k being the k-th in the order the scheduler worked in (the canonical order, or the
// list order for Greedy).
struct Relocations {
  Scheduler scheduler = Scheduler::Optimized;  // which order `order` is
  std::vector<std::uint32_t> order;            // order[k]: the compiled list's index of transfer k
  std::vector<std::uint32_t> words;            // transfer k's words
  // Transfer k's sites are first_site[k] .. first_site[k + 1]: its source, then each receiver.
  std::vector<std::uint32_t> first_site{0};
  std::vector<AddressSite> sites;
  std::vector<std::uint16_t> tiles;  // per site: the sender (source site) or the receiver
  // Transfer k follows after[first_after[k] .. first_after[k + 1]], positions k, ascending.
  std::vector<std::uint32_t> first_after{0};
  std::vector<std::uint32_t> after;
  friend bool operator==(const Relocations&, const Relocations&) = default;
};

struct CompiledExchange {
  ProgramSet programs;  // horizon set; one TileProgram per tile, logical order
  std::vector<TransferPlacement> placements;  // in transfer order
  ExchangeFigures figures;
  // The braces keep initializers that stop at `figures` free of missing-initializer warnings.
  Relocations relocations{};  // NOLINT(readability-redundant-member-init)
  friend bool operator==(const CompiledExchange&, const CompiledExchange&) = default;
};

// Compiler - Errors

// Every kind of compile error, once: its name and what it means. The enum, kind_name and the
// table in docs/errors.md all come from this list (a test compares the docs with it).
#define LOOMWIRE_COMPILE_ERROR_KINDS(X)                                                       \
  X(Library, "a planner, patch or builder error for the transfer, carried unchanged")         \
  X(AfterIndex, "an `after` entry that is not the index of a transfer in the list")           \
  X(AfterCycle, "`after` entries that wait on each other in a circle")                        \
  X(BufferPastMemory, "a source or destination buffer that runs past the end of tile memory") \
  X(ProgramTooLong, "a tile's program has more words than the per-tile program budget")       \
  X(Cancelled, "the cancel flag of the options' progress stopped the compile; nothing was made")

enum class CompileErrorKind : std::uint8_t {
#define LOOMWIRE_COMPILE_ERROR_ENUM(name, meaning) name,
  LOOMWIRE_COMPILE_ERROR_KINDS(LOOMWIRE_COMPILE_ERROR_ENUM)
#undef LOOMWIRE_COMPILE_ERROR_ENUM
};

struct CompileErrorKindInfo {
  CompileErrorKind kind;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr CompileErrorKindInfo COMPILE_ERROR_KINDS[] = {
#define LOOMWIRE_COMPILE_ERROR_INFO(name, meaning) {CompileErrorKind::name, #name, meaning},
    LOOMWIRE_COMPILE_ERROR_KINDS(LOOMWIRE_COMPILE_ERROR_INFO)
#undef LOOMWIRE_COMPILE_ERROR_INFO
};

// The same list as a name table: the name is the identifier ("AfterIndex"), as the debug form
// writes it.
inline constexpr std::array COMPILE_ERROR_KIND_NAMES{
#define LOOMWIRE_COMPILE_ERROR_NAME(name, meaning) \
  EnumName<CompileErrorKind>{CompileErrorKind::name, #name, #name, meaning},
    LOOMWIRE_COMPILE_ERROR_KINDS(LOOMWIRE_COMPILE_ERROR_NAME)
#undef LOOMWIRE_COMPILE_ERROR_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<CompileErrorKind>> enum_names(
    CompileErrorKind /*kind*/) noexcept {
  return COMPILE_ERROR_KIND_NAMES;
}

// Which buffer of a transfer a BufferPastMemory error names: its source, or a receiver's index.
inline constexpr std::uint32_t SOURCE_BUFFER = 0xFFFFFFFF;

struct CompileError {
  std::size_t transfer =
      0;  // index of the transfer at fault (ProgramTooLong: the last on the tile)
  CompileErrorKind kind = CompileErrorKind::Library;
  // Library: the library's error, unchanged. BufferPastMemory: Address(the buffer's start).
  // ProgramTooLong: Count(the program's words), its maximum the budget. Cancelled: Cancelled.
  ExchangeError error{};
  // AfterIndex/AfterCycle: the offending `after` entry. BufferPastMemory: SOURCE_BUFFER or the
  // receiver's index. ProgramTooLong: the tile (logical).
  std::uint32_t after = 0;
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// Compiler - Compiling

// Plans every transfer (point-to-point for one receiver, multicast for more), patches its
// addresses, places its rows and builds the programs. Same input, same output, byte for byte.
// With Optimized (the default) the result does not depend on the order of the list: the same
// transfers listed in any order give byte-identical programs and horizon (placements, errors and
// figures name the caller's indices). Greedy places the list in its own order.
// Errors: Library for the first transfer (in list order) whose plan or patch fails, with the
// planner's or patcher's error (Schedule("exchange row offset overflow") when the exchange would
// end past cycle 0xFFFFFFFF); BufferPastMemory for the first buffer that ends past
// TILE_MEMORY_BYTES; AfterIndex for the first entry out of range; AfterCycle naming the
// lowest-indexed transfer of a circle and its entry that continues the circle; ProgramTooLong for
// the lowest tile whose program exceeds options.max_program_words. Checked in that order for
// each transfer; nothing is scheduled before every transfer has passed. Cancelled (transfer 0,
// error Cancelled) when options.progress.cancel is raised before the compile returns.
[[nodiscard]] std::expected<CompiledExchange, CompileError> compile_exchange(
    const Topology& topology, std::span<const Transfer> transfers,
    const CompileOptions& options = {});

// The canonical order of a transfer list (result[k]: the list index of the k-th transfer): a
// function of the set of transfers alone, their content and `after` relations, never of how they
// are listed. Transfers go by depth (the longest `after` chain before them), then sender, receiver
// count, words, receiver tiles, number of `after` entries; then by their `after` neighbours'
// ranks, then by addresses (source, then each receiver's) and their neighbours' ranks again.
// Transfers still tied are identical in content, and interchangeable when they also share their
// `after` neighbours; other ties (a regular pattern of identical transfers that neighbour ranks
// cannot tell apart) are broken one at a time. Shapes order before addresses, so a list rebound
// to other addresses keeps its order unless it has identical shapes. AfterIndex for the first
// `after` entry out of range.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, CompileError> canonical_transfer_order(
    std::span<const Transfer> transfers);

// The improvement budget `options` gives a list of `transfers` transfers, in placements: the
// automatic value's max(AUTOMATIC_BUDGET_FLOOR, AUTOMATIC_BUDGET_PER_TRANSFER * transfers), any
// other value itself.
[[nodiscard]] std::uint64_t improvement_budget_for(const CompileOptions& options,
                                                   std::size_t transfers) noexcept;

// The debug form: `CompileError { transfer: 3, kind: Library, error: Tile(1472) }`,
// `CompileError { transfer: 3, kind: AfterIndex, after: 9 }`,
// `CompileError { transfer: 0, kind: BufferPastMemory, at: transfers[0].source_address, address:
// 1048560 }`, `CompileError { transfer: 7, kind: ProgramTooLong, tile: 3, words: 90, limit: 64 }`.
[[nodiscard]] std::string to_string(const CompileError& e);
// A sentence for people that names the transfer: `transfer 3 lists 9 in after, but ...`.
// BufferPastMemory names the key: `transfers[0].receivers[1].address`.
[[nodiscard]] std::string describe(const CompileError& e);
// The place in the transfer list at fault, in the notation of error.hpp: the key the library's
// error is about (`transfers[3].receivers[1].tile`, `transfers[0].words`,
// `transfers[2].source_address`), the `after` entry (`transfers[4].after[1]`), the buffer, or
// `transfers[i]` when no one key of the transfer is at fault. `transfers` is the list compiled.
[[nodiscard]] std::string error_path(const Topology& topology, const CompileError& e,
                                     std::span<const Transfer> transfers);
// The sentence at that place, with the value and the rule it breaks:
// `transfers[0].receivers[0].address 0x102: must be a multiple of 4`, `transfers[1].words 0:
// must be 1 to 4148`, `transfers[2].receivers[1].tile 5: named more than once`; for the other
// kinds `transfers[i]: ` and describe's words.
[[nodiscard]] std::string explain(const Topology& topology, const CompileError& e,
                                  std::span<const Transfer> transfers);
// The kind's name as in the debug form.
[[nodiscard]] std::string_view kind_name(CompileErrorKind kind) noexcept;

}  // namespace loomwire
