// The exchange compiler: a list of transfers on a topology turned into one finished program per
// tile that takes part, every row placed on its tile's timeline and every program ending together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "loomwire/error.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Compiler - Options

// Greedy places each transfer, in list order (a transfer listed before one it must follow waits
// for it), at the earliest offset where it fits. Optimized also tries better orders and improves
// the best one, and never returns a longer exchange than Greedy.
enum class Scheduler : std::uint8_t { Greedy, Optimized };

// The improvement pass re-places transfers in rounds: every transfer backwards from the end of
// the exchange, then forwards again, so a round of n transfers spends 2n of the budget. Rounds
// run while the budget lasts and stop after four in a row that find nothing shorter. What is
// left then goes to moves of n each: one transfer ending on the horizon is placed first, the
// rest in the order of their starts, and the move is kept when the exchange gets shorter or
// fewer transfers end on its horizon. The default gives a 100,000-transfer list one round and
// a list of a few thousand transfers its rounds and about a hundred moves.
inline constexpr std::uint32_t DEFAULT_IMPROVEMENT_BUDGET = 200'000;

struct CompileOptions {
  Scheduler scheduler = Scheduler::Optimized;
  // Transfer re-placements the improvement pass of Optimized may spend (0: none); Greedy ignores
  // it. The cost of compiling grows by at most this many placements.
  std::uint32_t improvement_budget = DEFAULT_IMPROVEMENT_BUDGET;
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
  // The larger of the largest total busy time of one tile and the longest chain of `after` (the
  // busy spans along it added up); no schedule can end before it.
  std::uint32_t lower_bound = 0;
  double ratio = 0;  // horizon / lower_bound; 0 for an empty exchange
  std::size_t total_words = 0, largest_program_words = 0;  // program words, return words included
  friend bool operator==(const ExchangeFigures&, const ExchangeFigures&) = default;
};

struct CompiledExchange {
  ProgramSet programs;  // horizon set; one TileProgram per tile, logical order
  std::vector<TransferPlacement> placements;  // in transfer order
  ExchangeFigures figures;
  friend bool operator==(const CompiledExchange&, const CompiledExchange&) = default;
};

// Compiler - Errors

enum class CompileErrorKind : std::uint8_t {
  Library,     // a planner, patch or builder error for the transfer, carried unchanged
  AfterIndex,  // an `after` entry that is not the index of a transfer in the list
  AfterCycle,  // `after` entries that wait on each other in a circle
};

struct CompileError {
  std::size_t transfer = 0;  // index of the transfer at fault
  CompileErrorKind kind = CompileErrorKind::Library;
  ExchangeError error{};    // Library: the library's error, unchanged
  std::uint32_t after = 0;  // AfterIndex/AfterCycle: the offending `after` entry
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// Compiler - Compiling

// Plans every transfer (point-to-point for one receiver, multicast for more), patches its
// addresses, places its rows and builds the programs. Same input, same output, byte for byte.
// Errors: Library for the first transfer (in list order) whose plan or patch fails, with the
// planner's or patcher's error (Schedule("exchange row offset overflow") when the exchange would
// end past cycle 0xFFFFFFFF); AfterIndex for the first entry out of range; AfterCycle naming the
// lowest-indexed transfer of a circle and its entry that continues the circle.
[[nodiscard]] std::expected<CompiledExchange, CompileError> compile_exchange(
    const Topology& topology, std::span<const Transfer> transfers,
    const CompileOptions& options = {});

// The debug form: `CompileError { transfer: 3, kind: Library, error: Tile(1472) }`,
// `CompileError { transfer: 3, kind: AfterIndex, after: 9 }`.
[[nodiscard]] std::string to_string(const CompileError& e);
// A sentence for people that names the transfer: `transfer 3 lists 9 in after, but ...`.
[[nodiscard]] std::string describe(const CompileError& e);
// The kind's name as in the debug form.
[[nodiscard]] std::string_view kind_name(CompileErrorKind kind) noexcept;

}  // namespace loomwire
