// Rebinding: a compiled exchange given new buffer addresses without compiling again. The schedule
// of an exchange depends on the shape of its transfers (tiles, words, `after`), never on their
// addresses, so new addresses only rewrite address fields; the data flow, which does depend on
// them, is proven again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire {

// Rebinding - Errors

// X(enumerator, meaning); the name is the identifier, as the debug form writes it.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_REBIND_ERROR_KINDS(X)                                                  \
  X(Compile, "a transfer the compiler refuses: `compile` says what it would say")       \
  X(Shape, "the list is not the compiled one's shape: `transfer` and `what` say where") \
  X(DataFlow, "the new addresses make a race: `findings` holds the checker's errors")   \
  X(Relocations, "the compiled exchange's relocation table does not fit its programs")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class RebindErrorKind : std::uint8_t {
#define LOOMWIRE_REBIND_ERROR_ENUMERATOR(value, meaning) value,
  LOOMWIRE_REBIND_ERROR_KINDS(LOOMWIRE_REBIND_ERROR_ENUMERATOR)
#undef LOOMWIRE_REBIND_ERROR_ENUMERATOR
};

inline constexpr std::array REBIND_ERROR_KIND_NAMES{
#define LOOMWIRE_REBIND_ERROR_NAME(value, meaning) \
  EnumName<RebindErrorKind>{RebindErrorKind::value, #value, #value, meaning},
    LOOMWIRE_REBIND_ERROR_KINDS(LOOMWIRE_REBIND_ERROR_NAME)
#undef LOOMWIRE_REBIND_ERROR_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<RebindErrorKind>> enum_names(
    RebindErrorKind /*kind*/) noexcept {
  return REBIND_ERROR_KIND_NAMES;
}

struct RebindError {
  RebindErrorKind kind = RebindErrorKind::Compile;
  CompileError compile{};  // NOLINT(readability-redundant-member-init)
  // Shape: the new list's index of the first transfer that differs (the list's length when the
  // lengths differ); Relocations: the compiled list's index of the transfer whose site is bad.
  std::size_t transfer = 0;
  // Shape: "transfer count", "sender", "words", "receivers" or "after"; Relocations: "site".
  // The braces keep designated initializers that leave these out free of missing-initializer
  // warnings.
  // NOLINTBEGIN(readability-redundant-member-init)
  std::string_view what{};
  std::vector<Finding> findings{};  // DataFlow: every error finding, as check_exchange reports it
  // NOLINTEND(readability-redundant-member-init)
  friend bool operator==(const RebindError&, const RebindError&) = default;
};

// Rebinding - Rebinding

// The programs of `compiled` with every transfer's addresses taken from `transfers`: byte for
// byte what compile_exchange(topology, transfers, options) gives with the options `compiled` was
// compiled with, without scheduling again. `transfers` must have the compiled list's shape: the
// same transfers (sender, words, receiver tiles in order, `after` relations), listed in any order
// when `compiled` was compiled with Optimized, in the same order for Greedy. Placements name
// `transfers`' indices; the relocations follow the new list.
// Errors, in this order: Compile for the first transfer (in list order) with an address the
// planners cannot take (Library, Address(the address)), a buffer past tile memory
// (BufferPastMemory) or an `after` entry out of range (AfterIndex), as compile_exchange names
// them; Shape for a list of another shape; Relocations for a table whose sites are not address
// words of the programs; DataFlow when check_exchange (with `transfers`) finds an error in the
// rebound programs. The data flow is proven cheaply where no two receives of a tile share a
// byte and no send reads a receive's bytes while it writes them (then the checker can find no
// data-flow fault); otherwise the checker itself runs. Linear in the programs' words, plus
// sorting each tile's buffers and the canonical order.
[[nodiscard]] std::expected<CompiledExchange, RebindError> rebind(
    const Topology& topology, const CompiledExchange& compiled,
    std::span<const Transfer> transfers);

// Rebinding - Keys

// A 64-bit key of everything a compile's schedule depends on: the topology's tile map, the
// transfers' shapes in canonical order (or list order for Greedy), the options and the library's
// version; not the addresses. Lists with equal keys rebind into each other's compiled exchanges
// (rebind still checks the shape exactly). AfterIndex when an `after` entry is out of range.
[[nodiscard]] std::expected<std::uint64_t, CompileError> structure_key(
    const Topology& topology, std::span<const Transfer> transfers,
    const CompileOptions& options = {});

// The version of the compiler's output that keys carry: a compiled exchange of another version
// never rebinds through a key.
inline constexpr std::uint32_t COMPILED_EXCHANGE_VERSION = 1;

// Rebinding - A cache of compiled exchanges

// Compiled exchanges kept in memory by structure_key, the least recently used dropped past
// `capacity` entries. A list whose key is kept costs a rebind (a hit); any other a compile, whose
// result is kept (a miss). Not for use by two threads at once.
class ExchangeCache {
 public:
  explicit ExchangeCache(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}

  static constexpr std::size_t DEFAULT_CAPACITY = 64;

  // What compile_exchange(topology, transfers, options) gives, byte for byte, errors included. A
  // kept exchange that does not rebind (a key shared by two shapes, addresses the compiler
  // refuses) is compiled afresh: the cache never returns what a compile would not.
  [[nodiscard]] std::expected<CompiledExchange, CompileError> compile(
      const Topology& topology, std::span<const Transfer> transfers,
      const CompileOptions& options = {});

  [[nodiscard]] std::size_t hits() const noexcept { return hits_; }
  [[nodiscard]] std::size_t misses() const noexcept { return misses_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { entries_.clear(); }

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t used = 0;  // the tick of its last use
    CompiledExchange compiled;
  };
  std::size_t capacity_;
  std::size_t hits_ = 0, misses_ = 0;
  std::uint64_t tick_ = 0;
  std::vector<Entry> entries_;  // few: found by a linear search
};

// Rebinding - Debug forms and sentences

// `RebindError { kind: Shape, transfer: 3, what: "words" }`, `RebindError { kind: Compile,
// compile: CompileError { ... } }`, `RebindError { kind: DataFlow, findings: 2 }`.
[[nodiscard]] std::string to_string(const RebindError& e);
// A sentence for people: `transfer 3 has another words than the compiled list's ...`.
[[nodiscard]] std::string describe(const RebindError& e);

}  // namespace loomwire
