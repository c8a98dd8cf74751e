// Whole exchanges: the transfers an exchange carries out and the finished tile programs that carry
// them out. The exchange compiler (compiler.hpp) turns the first into the second; the exchange
// checker (checker.hpp) proves the second sound, optionally against the first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loomwire/encoding.hpp"

namespace loomwire {

// Exchanges - Transfers

// One receiver of a transfer: a logical tile and the byte address its buffer starts at.
struct TransferReceiver {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  friend bool operator==(const TransferReceiver&, const TransferReceiver&) = default;
};

// `words` words (1..4148) sent from byte `source_address` of logical tile `sender` to every
// receiver. One receiver makes a point-to-point exchange, two or more a multicast. `after` lists
// the indices (in the transfer list) of transfers whose rows must all have ended before this
// transfer's send starts.
struct Transfer {
  std::uint16_t sender = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::vector<TransferReceiver> receivers;
  std::vector<std::uint32_t> after;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Exchanges - Tile memory and expected layouts

// The first byte past tile memory: no buffer may reach beyond it.
inline constexpr std::uint32_t TILE_MEMORY_BYTES = 0x100000;

// `words` words that must hold, at the end of an exchange, at byte `address` of logical tile
// `tile`, copied from byte `origin_address` of logical tile `origin_tile` (directly or through
// relays). A list of entries is an expected layout: what a collective promises and what the
// checker's provenance check proves.
struct LayoutEntry {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t origin_tile = 0;
  std::uint32_t origin_address = 0;
  friend bool operator==(const LayoutEntry&, const LayoutEntry&) = default;
};

// Exchanges - Finished programs

// The parts a tile plays that the tool and the library name (a TileProgram's `role`, for
// scripts; people read the description): X(enumerator, name, meaning).
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_PROGRAM_ROLES(X)                                                \
  X(Sender, "sender", "sends a point-to-point or multicast plan's words")        \
  X(Receiver, "receiver", "receives a point-to-point or multicast plan's words") \
  X(Xreq, "xreq", "issues a host exchange request")                              \
  X(Target, "target", "the tile a host transfer serves")                         \
  X(Combined, "combined", "a target issuing its own request")                    \
  X(Exchange, "exchange", "sends and receives in a compiled exchange")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class ProgramRole : std::uint8_t {
#define LOOMWIRE_PROGRAM_ROLE_ENUMERATOR(value, text, meaning) value,
  LOOMWIRE_PROGRAM_ROLES(LOOMWIRE_PROGRAM_ROLE_ENUMERATOR)
#undef LOOMWIRE_PROGRAM_ROLE_ENUMERATOR
};

inline constexpr std::array PROGRAM_ROLE_NAMES{
#define LOOMWIRE_PROGRAM_ROLE_NAME(value, text, meaning) \
  EnumName<ProgramRole>{ProgramRole::value, text, #value, meaning},
    LOOMWIRE_PROGRAM_ROLES(LOOMWIRE_PROGRAM_ROLE_NAME)
#undef LOOMWIRE_PROGRAM_ROLE_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<ProgramRole>> enum_names(
    ProgramRole /*role*/) noexcept {
  return PROGRAM_ROLE_NAMES;
}

// The finished program of one tile: its words, ending with the return word. `role` and
// `description` say what part the tile plays, for people and scripts; the compiler and the checker
// neither set nor read them.
struct TileProgram {
  std::uint16_t physical = 0;
  std::optional<std::uint16_t> logical;  // set where the tile is known by its logical number
  std::vector<Word> words;
  // The braces keep designated initializers that stop at `words` free of missing-initializer
  // warnings.
  // NOLINTBEGIN(readability-redundant-member-init)
  std::string role{};         // a short identifier ("sender", "exchange", ...); may be empty
  std::string description{};  // the role in words; empty where the role says it all
  // NOLINTEND(readability-redundant-member-init)
  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// The description where there is one, else the role: what a lane or heading shows people.
[[nodiscard]] std::string role_text(const TileProgram& program);
// The heading of a tile's program: `sender: tile 0 (physical 0)`, `xreq: physical tile 4`.
[[nodiscard]] std::string tile_heading(const TileProgram& program);

// Words the caller stores in a tile's memory before the programs run (a host transfer's packet
// words, an exchange-request packet): `what` they are, and where they go.
struct StoredWords {
  std::string what;
  std::uint16_t physical = 0;
  std::uint32_t address = 0;
  std::vector<Word> words;
  friend bool operator==(const StoredWords&, const StoredWords&) = default;
};

// The programs of every tile that takes part in one exchange, and the cycle they all end on
// (when stated). `title` heads pictures of the set; `stored` lists the words to place in tile
// memory beside the programs. Neither is the compiler's or the checker's concern.
struct ProgramSet {
  std::optional<std::uint32_t> horizon;
  std::vector<TileProgram> programs;
  // NOLINTBEGIN(readability-redundant-member-init): as in TileProgram
  std::string title{};
  std::vector<StoredWords> stored{};
  // NOLINTEND(readability-redundant-member-init)
  friend bool operator==(const ProgramSet&, const ProgramSet&) = default;
};

// Debug forms: `Transfer { sender: 0, source_address: 335872, words: 16, receivers: [{ tile: 5,
// address: 344064 }], after: [] }`, `TileProgram { physical: 1409, logical: 46, words: [...] }`.
[[nodiscard]] std::string to_string(const Transfer& transfer);
[[nodiscard]] std::string to_string(const TileProgram& program);

}  // namespace loomwire
