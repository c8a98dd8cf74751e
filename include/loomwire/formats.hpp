// The JSON forms of transfer lists, program sets, compiled exchanges and check reports, read
// strictly in one linear pass and written compactly. Part of the loomwire::formats library, which
// the core library does not need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loomwire/checker.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire {

// Formats - Limits

// The largest document the readers take: a whole-die all-to-all list (2.16 million transfers) is
// about 200 MB, so this leaves room fivefold while keeping a reader's memory bounded.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{1} << 30;
// Arrays and objects nest no deeper than this; a deeper document is refused before it is parsed.
inline constexpr std::size_t MAX_NESTING = 64;
// Input quoted in a message (a key, a number) is cut to this many bytes, with "..." after it.
inline constexpr std::size_t MAX_QUOTED_BYTES = 40;

// Formats - Errors

// What is wrong with a document and where. `where` is the path of the value at fault in one
// notation, `transfers[3].receivers[1].tile` (empty for the document as a whole); `offset`, when
// known, is the byte of the input the reader stopped at.
struct FormatError {
  std::string where;
  std::string message;
  std::size_t offset = 0;
  bool has_offset = false;
  friend bool operator==(const FormatError&, const FormatError&) = default;
};

template <class T>
using FormatResult = std::expected<T, FormatError>;

// Formats - Scanning a document as it arrives

// Follows the shape of a document byte by byte, keeping no more than a few counters, so a reader
// of a stream can stop as soon as the bytes so far cannot begin a document of at most
// MAX_DOCUMENT_BYTES: nesting deeper than MAX_NESTING, a byte-order mark, a byte that JSON has
// nowhere outside a string, a control character inside a string, anything after the outermost
// array or object closes (a NUL included), or more than MAX_DOCUMENT_BYTES. The readers below run
// the same scan before they parse, so a stream cut where the scan stopped is refused by them with
// the same error.
class DocumentScanner {
 public:
  // Scans the next bytes of the document; false once it cannot be one (the error says why and
  // where), and then the bytes after are not looked at.
  bool scan(std::string_view piece);
  // The error for the bytes scanned so far as a whole document: the first problem scan found, an
  // empty input, or a document cut off inside a string, array or object.
  [[nodiscard]] std::optional<FormatError> finish() const;
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // True when what scan refused is nesting deeper than MAX_NESTING (what a line of JSON that is
  // not a whole document, as a batch request, is held to).
  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] std::size_t scanned() const { return offset_; }

 private:
  std::optional<FormatError> error_;
  std::size_t offset_ = 0, depth_ = 0, bom_ = 0;
  bool in_string_ = false, escaped_ = false, any_ = false, closed_ = false, too_deep_ = false;
};

// `transfers[3].receivers[1].tile: must be an integer from 0 to 1471`; a document-level error
// with an offset reads `at byte 17: not JSON (...)`.
[[nodiscard]] std::string to_string(const FormatError& error);

// Formats - Reading

// `{"transfers": [{"sender": 0, "source_address": 335872, "words": 16, "receivers": [{"tile": 5,
// "address": 344064}], "after": [0]}]}`. Strict: unknown, repeated, missing and mistyped keys are
// refused, and so are numbers too large for their field, with the field's rule (tiles 0 to 1471,
// words 1 to 4148, addresses and `after` entries 0 to 4294967295). A tile or word count that fits
// its field but breaks the rule is the compiler's to refuse: it knows the topology. A missing
// `source_address` or `address` is byte 0; a missing `after` is none. Errors: an empty input, a
// document larger than MAX_DOCUMENT_BYTES or nested deeper than MAX_NESTING, text that is not JSON
// (with its byte offset), anything after the document (a NUL included), and each of the above.
[[nodiscard]] FormatResult<std::vector<Transfer>> read_transfer_list(std::string_view json);

// `{"layout": [{"tile", "address", "words", "origin_tile", "origin_address"}]}`, the expected
// layout of an exchange (logical tiles, byte addresses; every key required). A collective's
// document, with "transfers" and "collective" beside "layout", reads too (they are passed over),
// and read_transfer_list passes over its "layout" and "collective" in turn. Errors as above.
[[nodiscard]] FormatResult<std::vector<LayoutEntry>> read_layout(std::string_view json);

// `{"horizon": n, "programs": [{"role", "description", "logical", "physical", "instructions"}],
// "packet_words": [{"what", "physical", "address", "words"}]}`; "horizon", "role",
// "description", "logical" and "packet_words" may be left out. A word is a JSON integer from 0 to
// 4294967295 or a string "0x" followed by one to eight hexadecimal digits. Errors as above; a
// role written as an older description ("exchange request", ...) reads as its identifier with
// that description.
[[nodiscard]] FormatResult<ProgramSet> read_program_set(std::string_view json);

// What write_compiled_exchange writes, read back: the program set with "placements",
// "figures" and "relocations" (each required; "warnings" are passed over). Besides the errors
// above: a program set without placements and figures, a document written before compiled
// documents carried their relocation table, and a relocation site whose program index names no
// program with a logical tile.
[[nodiscard]] FormatResult<CompiledExchange> read_compiled_exchange(std::string_view json);

// A bare array of transfers, `[{"sender": 0, ...}]` (the value of "transfers" in the document
// read_transfer_list reads), or of layout entries, as a request argument stands in a larger
// document. Read as strictly as the documents; every error names its place under `key`
// (`transfers[3].words`), and one about the text as a whole names `key` itself.
[[nodiscard]] FormatResult<std::vector<Transfer>> read_transfer_array(std::string_view json,
                                                                      std::string_view key);
[[nodiscard]] FormatResult<std::vector<LayoutEntry>> read_layout_array(std::string_view json,
                                                                       std::string_view key);

// Formats - Writing

// Every writer appends compact JSON (no spaces, no newline) to a string, or writes it to a stream
// in pieces of about 64 KiB, so a whole-die result is never held twice. Keys come in the order
// given below; optional members are left out when unset. A stream writer leaves `out` failed when
// the stream fails (the caller checks it); nothing else can fail.

// The list as the document `{"transfers":[...]}`, every key written and `after` only when not
// empty.
void write_transfer_list(std::string& out, std::span<const Transfer> transfers);
void write_transfer_list(std::ostream& out, std::span<const Transfer> transfers);

// `{"horizon","programs":[{"role","description","logical","physical","instructions"}],
// "packet_words":[{"what","physical","address","words"}]}`: "horizon" and "logical" when set,
// "description" when not empty, "packet_words" when there are stored words; "role" always (the
// title is for pictures and is not written). read_program_set reads it back.
void write_program_set(std::string& out, const ProgramSet& set);
void write_program_set(std::ostream& out, const ProgramSet& set);

// A compiled exchange as `compile --json` prints it: the program set of `compiled.programs` with
// "placements" (each transfer's {"offset","send_start","send_end","receiver_ends"}), "figures"
// ({"lower_bound","ratio","total_words","largest_program_words","largest_program_tile",
// "optimal","bottleneck_tile","bottleneck_busy","binding_chain"}), "relocations" (the relocation
// table: {"scheduler","order","words","first_site","sites","first_after","after"}, each site two
// numbers, its program's index and its word's; a site's tile is its program's logical tile) and,
// when there are any, "warnings" (the checker's findings, as in write_check_report) added. Roles
// are written as the programs carry them, and a program without one (as compile_exchange returns
// them) as "exchange", so every front end writes the same document for the same compile.
void write_compiled_exchange(std::string& out, const CompiledExchange& compiled,
                             std::span<const Finding> warnings = {});
void write_compiled_exchange(std::ostream& out, const CompiledExchange& compiled,
                             std::span<const Finding> warnings = {});

// Formats - Writing with progress

// How a long write reports and stops (progress.hpp): one stage, "writing", whose share counts
// the document's values (programs, placements, transfers, layout entries, numbers of the
// relocation table by the 4096).
struct WriteOptions {
  Progress progress{};  // NOLINT(readability-redundant-member-init)
};

// The writers above and below with progress; Cancelled when the cancel flag is raised before the
// document is whole. A string writer then leaves `out` as it was. A stream or sink writer stops
// and hands on nothing more, but what it handed on before stays: write to a temporary file and
// remove it on Cancelled (the tool does), never to the target itself.
[[nodiscard]] Result<void> write_program_set(std::ostream& out, const ProgramSet& set,
                                             const WriteOptions& options);
[[nodiscard]] Result<void> write_compiled_exchange(std::string& out,
                                                   const CompiledExchange& compiled,
                                                   std::span<const Finding> warnings,
                                                   const WriteOptions& options);
[[nodiscard]] Result<void> write_compiled_exchange(std::ostream& out,
                                                   const CompiledExchange& compiled,
                                                   std::span<const Finding> warnings,
                                                   const WriteOptions& options);

// The "figures" object of write_compiled_exchange alone (`compile --summary --json` prints it).
void write_figures(std::string& out, const ExchangeFigures& figures);

// `{"holds","errors","warnings","findings":[{"severity","kind","physical","logical","word",
// "cycle","transfer","message"}]}`, a finding's optional members left out when unknown.
void write_check_report(std::string& out, const CheckReport& report);
void write_check_report(std::ostream& out, const CheckReport& report);

// Formats - JSON text pieces

// `text` as a JSON string in double quotes: `"` and `\` escaped, \b \f \n \r \t by name and
// the other control characters as \u00XX (lowercase); every other byte of valid UTF-8 as it is,
// and each ill-formed part of the text (a stray byte, a sequence cut short) as one U+FFFD, so the
// result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);
// An unsigned integer in decimal.
void append_json_number(std::string& out, std::uint64_t value);
// A double in its shortest form that reads back exactly, always with a fraction or an exponent
// (`1.0`, `0.5`, `1.021636876763876`, `1e+20`); `null` for a value that is not finite.
void append_json_number(std::string& out, double value);
// A signed integer in decimal, with its sign.
void append_json_integer(std::string& out, std::int64_t value);

}  // namespace loomwire

// The collective writers need the collectives' types; included here so that the readers above
// stand without them.
#include <functional>

#include "loomwire/collectives.hpp"

namespace loomwire {

// Formats - Decoded words

// A decoded word as `decode --json` prints it: `{"word":n,"kind":"pic_delay","mnemonic":
// "delay.pic","operands":{"cycles":n,"flag":n,"receive_word":n},"advance":n,"text":"..."}`;
// "kind" is the kind's identifier (kind_id), "operands" holds the fields of that kind only, by
// their names in the decoded value, in the order operand_keys gives. "word" is the decoded word,
// "advance" its advance field and "text" one line of assembly (format).
void write_decoded(std::string& out, const DecodedInstruction& instruction);

// The operand keys of a kind's JSON form, in the order written (none for data).
[[nodiscard]] std::span<const std::string_view> operand_keys(InstructionKind kind) noexcept;

// The kind whose identifier (kind_id) is `id`.
[[nodiscard]] std::optional<InstructionKind> instruction_kind_from_id(std::string_view id) noexcept;

// Formats - Writing collectives

// Receives a document piece by piece: the pieces, in order, are the whole document.
using DocumentSink = std::function<void(std::string_view piece)>;

// A piece is passed on once it holds at least this many bytes (the last one may hold fewer).
inline constexpr std::size_t DOCUMENT_PIECE_BYTES = std::size_t{1} << 20;

// The expected layout as the document `{"layout":[{"tile":n,"address":n,"words":n,
// "origin_tile":n,"origin_address":n},...]}`, compact, appended to `out`: what read_layout reads.
void write_layout(std::string& out, std::span<const LayoutEntry> layout);

// A collective as one compact document: `{"transfers":[...],"layout":[...],"collective":{"kind":
// "all-gather","algorithm":"recursive-doubling","lower_bound":n,"horizon":n}}` ("horizon" only
// when the collective carries one), transfers and layout entries as write_transfer_list and
// write_layout write them. Passed to `sink` in pieces of about DOCUMENT_PIECE_BYTES, so a
// whole-die layout (2.17 million entries, about 190 MB of text) is never one string.
void write_collective(const Collective& collective, CollectiveKind kind, const DocumentSink& sink);
// The same document appended to `out` whole (what batch and Python answer).
void write_collective(std::string& out, const Collective& collective, CollectiveKind kind);
// Both with progress, as the writers with WriteOptions above.
[[nodiscard]] Result<void> write_collective(const Collective& collective, CollectiveKind kind,
                                            const DocumentSink& sink, const WriteOptions& options);
[[nodiscard]] Result<void> write_collective(std::string& out, const Collective& collective,
                                            CollectiveKind kind, const WriteOptions& options);

}  // namespace loomwire

// The staged plans' forms need the reductions' types; included here for the same reason.
#include "loomwire/reductions.hpp"

namespace loomwire {

// Formats - Staged plans

// A staged document: `{"stages": [{"exchange": {"transfers": [...]}}, {"combine": [{"tile",
// "words","left","right","result"}]}, ...]}`, or compiled, each exchange stage holding a program
// set (`{"exchange": {"horizon","programs",...}}`, placements, figures and warnings passed over).
// Beside "stages": "inputs" ([{"tile","address","words"}]), "folds" (the shared fold trees, each a
// leaf {"origin_tile","origin_address"}, a pair [left, right] of earlier nodes' indices, or a
// shifted reference {"fold": index, "shift": bytes}) and "expected" ([{"tile","address","words",
// "fold"}], "fold" an index in "folds" or a tree written out: a leaf, a pair [tree, tree] or a
// shifted reference, nested). "figures" and "reduction" are passed over. Strict as the other
// readers: unknown, repeated and missing keys, a stage that is neither one nor the other, a mix of
// compiled and uncompiled exchange stages, and numbers out of range are refused with their path.
struct StagedDocument {
  bool compiled = false;        // the exchange stages hold program sets
  StagedPlan plan;              // not compiled: every stage; compiled: the combine stages only
  CompiledStagedPlan programs;  // compiled: every stage, exchange stages as program sets
  FoldLayout expected;
};
[[nodiscard]] FormatResult<StagedDocument> read_staged_document(std::string_view json);

// Whether the document's root object has a "stages" key (what `compile` and `check` look at to
// tell a staged document from a single exchange). False for anything that is not such an object.
[[nodiscard]] bool is_staged_document(std::string_view json);

// The plan as the document read_staged_document reads, with the expected result's "inputs",
// "folds" and "expected" when `expected` is given; compact.
void write_staged_plan(std::ostream& out, const StagedPlan& plan, const FoldLayout* expected);
// The compiled plan: every exchange stage as write_compiled_exchange writes it, the expected
// result when given, and "figures" ({"stages","exchange_stages","horizons","combine_words",
// "cost"}).
void write_compiled_staged(std::ostream& out, const CompiledStagedPlan& compiled,
                           const FoldLayout* expected);
void write_compiled_staged(std::string& out, const CompiledStagedPlan& compiled,
                           const FoldLayout* expected);
// `{"holds","errors","warnings","findings":[{"severity","kind","stage","tile","step","entry",
// "message"}]}`, optional members left out when unknown.
void write_staged_report(std::ostream& out, const StagedReport& report);
// A reduction as one document (what `reduce --json` prints): its plan with the expected result,
// and "reduction": {"kind","algorithm","first","gather","lower_bound","scratch_bytes","figures"}
// ("first" for an all-reduce in two phases, "gather" for one through an all-gather).
void write_reduction(std::ostream& out, const Reduction& reduction, ReductionKind kind);
// The same document appended to `out` (what batch answers, with the compiled stages beside it).
void write_reduction(std::string& out, const Reduction& reduction, ReductionKind kind);

}  // namespace loomwire
