// The exchange checker: proves that a set of finished tile programs is a sound exchange, reading
// only their words and the route timing between tiles, and reports every fault it finds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Checker - Findings

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_SEVERITIES(X)                   \
  X(Error, "error", "the exchange is not sound") \
  X(Warning, "warning", "sound, but probably not what was meant")
// NOLINTEND(cppcoreguidelines-macro-usage)

enum class Severity : std::uint8_t {
#define LOOMWIRE_SEVERITY_ENUMERATOR(value, text, meaning) value,
  LOOMWIRE_SEVERITIES(LOOMWIRE_SEVERITY_ENUMERATOR)
#undef LOOMWIRE_SEVERITY_ENUMERATOR
};

inline constexpr std::array SEVERITY_NAMES{
#define LOOMWIRE_SEVERITY_NAME(value, text, meaning) \
  EnumName<Severity>{Severity::value, text, #value, meaning},
    LOOMWIRE_SEVERITIES(LOOMWIRE_SEVERITY_NAME)
#undef LOOMWIRE_SEVERITY_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<Severity>> enum_names(
    Severity /*value*/) noexcept {
  return SEVERITY_NAMES;
}

// Every rule of the checker, one row each: the enumerator, its stable snake_case name (JSON, the
// Python module), its severity and what it means in one line. The enum, finding_kind_name,
// severity_of, FINDING_KINDS and the table in docs/checker.md all come from this one list (a test
// compares the docs with FINDING_KINDS). Rows are grouped by subject, not by severity.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define LOOMWIRE_FINDING_KINDS(X)                                                                  \
  /* The form of one program. */                                                                   \
  X(MissingReturn, "missing_return", Error,                                                        \
    "the program is empty or its last word is not the return word")                                \
  X(ForeignWord, "foreign_word", Error,                                                            \
    "a word other than an exchange word comes before the closing return word")                     \
  X(UnplannedBits, "unplanned_bits", Error,                                                        \
    "an exchange word sets bits the planners never set (PIC flag, XPIC flag, continuation base)")  \
  X(HorizonMismatch, "horizon_mismatch", Error,                                                    \
    "the program spans another number of cycles than the set")                                     \
  X(DuplicateProgram, "duplicate_program", Error, "a second program for one physical tile")        \
  X(UnknownTile, "unknown_tile", Error, "a program's physical tile is not a tile of the topology") \
  /* A receive and the send it selects. */                                                         \
  X(UnknownSender, "unknown_sender", Error, "the selecting XPIC names a tile with no program")     \
  X(SelectsItself, "selects_itself", Error, "the selecting XPIC names its own tile")               \
  X(SendNotOnSelectCycle, "send_not_on_select_cycle", Error,                                       \
    "the named tile has no send starting on the cycle the selection needs")                        \
  X(RouteDoesNotReach, "route_does_not_reach", Error,                                              \
    "the matched send's route operand does not lead to this tile")                                 \
  X(WrongDataStage, "wrong_data_stage", Error,                                                     \
    "the words after the selecting XPIC are not the data stage they need")                         \
  X(EventInDataStage, "event_in_data_stage", Error,                                                \
    "a timed word other than a plain delay starts before a data stage ends")                       \
  /* Words that belong to no send or receive. */                                                   \
  X(StrayDataWord, "stray_data_word", Error,                                                       \
    "a PIC word or a data-stage XPIC outside any data stage")                                      \
  X(StrayContinuation, "stray_continuation", Error,                                                \
    "a send continuation not right after a 64-word send")                                          \
  X(UnreceivedSend, "unreceived_send", Error, "a send that no sound receive takes")                \
  X(BufferPastMemory, "buffer_past_memory", Error,                                                 \
    "a send or receive buffer runs past the end of tile memory")                                   \
  /* Tile memory judged by time. */                                                                \
  X(SendRacesReceive, "send_races_receive", Error,                                                 \
    "a send reads bytes while a receive of its tile writes them")                                  \
  X(ReceivesRace, "receives_race", Error,                                                          \
    "two receives of one tile write shared bytes at overlapping times")                            \
  X(OverwrittenReceive, "overwritten_receive", Warning,                                            \
    "a receive overwrites bytes an earlier receive wrote, which no send read in between")          \
  /* Against a transfer list. */                                                                   \
  X(InvalidTransfer, "invalid_transfer", Error, "a transfer the compiler would refuse")            \
  X(TransferNotCarriedOut, "transfer_not_carried_out", Error,                                      \
    "a receiver of a transfer does not get exactly what the transfer says")                        \
  X(UnexpectedReceive, "unexpected_receive", Error, "a receive that no transfer asks for")         \
  X(SplitMulticast, "split_multicast", Error,                                                      \
    "the receivers of one multicast transfer take it from more than one send")                     \
  X(AfterNotHonoured, "after_not_honoured", Error,                                                 \
    "a send starts before a row of a transfer it must follow has ended")                           \
  /* Against an expected layout. */                                                                \
  X(LayoutNotMet, "layout_not_met", Error,                                                         \
    "a word of the expected layout ends elsewhere, comes from another origin or never arrives")    \
  /* Likely mistakes. */                                                                           \
  X(PlaceholderAddress, "placeholder_address", Warning,                                            \
    "a buffer left at the address the planners write until patched")                               \
  /* Causes: one finding that names the word where things go wrong and stands for the findings */  \
  /* that follow from it, which are not listed on their own. */                                    \
  X(ProgramRunsOff, "program_runs_off", Error,                                                     \
    "from one word on, a program runs a few cycles early or late against every tile it "           \
    "exchanges with")
// NOLINTEND(cppcoreguidelines-macro-usage)

// One value per row of LOOMWIRE_FINDING_KINDS, in its order.
enum class FindingKind : std::uint8_t {
#define LOOMWIRE_FINDING_KIND_ENUMERATOR(kind, name, severity, meaning) kind,
  LOOMWIRE_FINDING_KINDS(LOOMWIRE_FINDING_KIND_ENUMERATOR)
#undef LOOMWIRE_FINDING_KIND_ENUMERATOR
};

struct FindingKindInfo {
  FindingKind kind{};
  std::string_view name;  // snake_case, stable
  Severity severity = Severity::Error;
  std::string_view meaning;  // one line
};

// The table, in enum order: FINDING_KINDS[i].kind == FindingKind(i).
inline constexpr std::array FINDING_KINDS = {
#define LOOMWIRE_FINDING_KIND_INFO(kind, name, severity, meaning) \
  FindingKindInfo{FindingKind::kind, name, Severity::severity, meaning},
    LOOMWIRE_FINDING_KINDS(LOOMWIRE_FINDING_KIND_INFO)
#undef LOOMWIRE_FINDING_KIND_INFO
};

inline constexpr std::size_t FINDING_KIND_COUNT = FINDING_KINDS.size();

// The same list as a name table: the snake_case name, the enumerator's identifier (the Python
// member) and the meaning.
inline constexpr std::array FINDING_KIND_NAMES{
#define LOOMWIRE_FINDING_KIND_NAME(kind, name, severity, meaning) \
  EnumName<FindingKind>{FindingKind::kind, name, #kind, meaning},
    LOOMWIRE_FINDING_KINDS(LOOMWIRE_FINDING_KIND_NAME)
#undef LOOMWIRE_FINDING_KIND_NAME
};
[[nodiscard]] constexpr std::span<const EnumName<FindingKind>> enum_names(
    FindingKind /*kind*/) noexcept {
  return FINDING_KIND_NAMES;
}

static_assert([] {
  for (std::size_t i = 0; i < FINDING_KINDS.size(); ++i) {
    if (FINDING_KINDS[i].kind != static_cast<FindingKind>(i) || FINDING_KINDS[i].name.empty() ||
        FINDING_KINDS[i].meaning.empty()) {
      return false;
    }
  }
  return true;
}());

// The severity column of the kind's row (Error for a value outside the enum).
[[nodiscard]] constexpr Severity severity_of(FindingKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < FINDING_KINDS.size() ? FINDING_KINDS[index].severity : Severity::Error;
}

// The receive buffer byte address the multicast planner writes until the caller patches it (the
// point-to-point planner leaves 0, as every send does).
inline constexpr std::uint32_t MULTICAST_PLACEHOLDER_ADDRESS = 0x50000;

// The `physical` of a finding about an input entry that names no tile of the topology (a layout
// entry or a transfer with a logical tile past the last one): no tile to name.
inline constexpr std::uint16_t NO_PHYSICAL_TILE = 0xFFFF;

struct Finding {
  Severity severity = Severity::Error;
  FindingKind kind{};
  std::uint16_t physical = 0;             // the tile the finding is about, or NO_PHYSICAL_TILE
  std::optional<std::uint16_t> logical;   // when the program names it
  std::optional<std::uint32_t> word;      // index in that tile's program, when one word is at fault
  std::optional<std::uint32_t> cycle;     // start cycle of that word (or the program's span)
  std::optional<std::uint32_t> transfer;  // index in the transfer list, for the delivery check
  std::string message;                    // one sentence for people
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The findings a report lists unless told otherwise: more than any reader goes through, and a
// bound on what a report of a badly broken set holds (each finding carries its sentence).
inline constexpr std::size_t DEFAULT_MAX_FINDINGS = 10000;

// How many findings of one kind a report has.
struct KindCount {
  FindingKind kind{};
  std::size_t count = 0;
  friend bool operator==(const KindCount&, const KindCount&) = default;
};

struct CheckReport {
  // Ordered by program (in the set's order), then word; findings of the delivery check that name
  // no program come last, in transfer order. At most the cap the check was given: the first
  // findings in this order.
  std::vector<Finding> findings;
  // The findings past the cap, counted but not listed.
  std::size_t errors_left_out = 0;
  std::size_t warnings_left_out = 0;
  // The findings past the cap by kind, each kind once, in the kinds' order.
  std::vector<KindCount> left_out_by_kind;
  // Every finding, listed or left out, by kind: each kind found once, in the kinds' order.
  [[nodiscard]] std::vector<KindCount> counts_by_kind() const;
  [[nodiscard]] bool holds() const noexcept;            // no error, listed or left out
  [[nodiscard]] std::size_t errors() const noexcept;    // listed and left out
  [[nodiscard]] std::size_t warnings() const noexcept;  // listed and left out
  [[nodiscard]] std::size_t findings_left_out() const noexcept;
  friend bool operator==(const CheckReport&, const CheckReport&) = default;
};

// Checker - Checking a program set

// Every finding of `set` on `topology` (the first DEFAULT_MAX_FINDINGS listed, the rest counted).
// Never fails: any input, however malformed, gives a report. Linear in the total number of words
// and transfers, up to sorting.
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set);

// As above, plus the delivery check: every transfer must be one the compiler accepts, every
// receiver of every transfer must get exactly the transfer's words from its sender's source
// address at its own address, no other receive may take place, and every transfer's send must
// start no earlier than the end of every row of each transfer it lists in `after`. Transfer tiles
// are logical and mapped through `topology`.
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                                         std::span<const Transfer> transfers);

// As above, plus the layout check: at the end of the exchange every word of every entry of
// `layout` holds, at its tile and address, the word its origin tile held at the origin address
// when the exchange began (copied directly or through relays).
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                                         std::span<const Transfer> transfers,
                                         std::span<const LayoutEntry> layout);

// What to check a set against, each part optional: the transfer list and the expected layout;
// and how many findings to list (0: none, only counted; the rest are counted in the report).
struct CheckInputs {
  std::optional<std::span<const Transfer>> transfers;
  std::optional<std::span<const LayoutEntry>> layout;
  std::size_t max_findings = DEFAULT_MAX_FINDINGS;
  // Where the check reports its passes (stage "checking", the share of passes done); see
  // progress.hpp. check_exchange reports but never stops; check_exchange_cancellable also stops
  // at the cancel flag.
  Progress progress{};  // NOLINT(readability-redundant-member-init)
};

// The general form of the overloads above: check_exchange(topology, set, {.layout = entries})
// checks a layout without a transfer list.
[[nodiscard]] CheckReport check_exchange(const Topology& topology, const ProgramSet& set,
                                         const CheckInputs& inputs);

// As check_exchange(topology, set, inputs), and Cancelled (no report) when inputs.progress.cancel
// is raised before the check finishes. The flag is read between the check's passes (a whole-die
// set has passes of a second or less).
[[nodiscard]] Result<CheckReport> check_exchange_cancellable(const Topology& topology,
                                                             const ProgramSet& set,
                                                             const CheckInputs& inputs);

// Success when the compiler's planners and address patches accept `transfer` on `topology`; the
// library's error otherwise (Count, Tile, DuplicateTile, ReceiverSet, Address, ...), exactly as
// compile_exchange would carry it for that transfer. `after` is not looked at.
[[nodiscard]] Result<void> validate_transfer(const Topology& topology, const Transfer& transfer);

// Checker - Provenance

// `words` words at byte `address` of physical tile `physical` that, at the end of the exchange,
// hold copies of the words at byte `origin_address` of physical tile `origin_physical` as they
// were when the exchange began.
struct ProvenanceRange {
  std::uint16_t physical = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t origin_physical = 0;
  std::uint32_t origin_address = 0;
  friend bool operator==(const ProvenanceRange&, const ProvenanceRange&) = default;
};

// Where every word that some receive of `set` writes comes from, following relays through tile
// memories in cycle order: a send copies what its source words hold when it starts (an earlier
// receive's data, or the tile's own). Sorted by tile and address; adjacent words with consecutive
// origins are one range. Only receives matched to a send with a sound data stage are followed;
// a set that does not hold may give a partial answer. Linear in the words moved, up to sorting.
[[nodiscard]] std::vector<ProvenanceRange> provenance(const Topology& topology,
                                                      const ProgramSet& set);

// Checker - Names and text

// The snake_case name of `kind` ("missing_return", ...), stable for JSON.
[[nodiscard]] std::string_view finding_kind_name(FindingKind kind) noexcept;
// "error" or "warning".
[[nodiscard]] std::string_view severity_name(Severity severity) noexcept;
// `tile 46 (physical 1409) word 2 cycle 113: <message>`; a tile without a logical number is
// `physical tile 1409`, and word and cycle are left out when unknown. Messages name tiles the
// same way.
[[nodiscard]] std::string to_string(const Finding& finding);

}  // namespace loomwire
