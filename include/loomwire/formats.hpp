// The JSON forms of transfer lists and program sets, read strictly in one linear pass and written
// compactly. Part of the loomwire::formats library, which the core library does not need.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// `transfers[3].receivers[1].tile: must be an integer from 0 to 1471`; a document-level error
// with an offset reads `at byte 17: not JSON (...)`.
[[nodiscard]] std::string to_string(const FormatError& error);

// Formats - Reading

// `{"transfers": [{"sender": 0, "source_address": 335872, "words": 16, "receivers": [{"tile": 5,
// "address": 344064}], "after": [0]}]}`. Strict: unknown, repeated, missing and mistyped keys are
// refused, and so are numbers too large for their field, with the field's rule (tiles 0 to 1471,
// words 1 to 4148, addresses and `after` entries 0 to 4294967295). A tile or word count that fits
// its field but breaks the rule is the compiler's to refuse: it knows the topology. A missing
// `source_address` or `address` is byte 0; a missing `after` is none. Errors: an empty input, a document larger than
// MAX_DOCUMENT_BYTES or nested deeper than MAX_NESTING, text that is not JSON (with its byte
// offset), anything after the document (a NUL included), and each of the above.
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

// Formats - Writing

// The list as the document `{"transfers":[...]}`, compact, every key written and `after` only
// when not empty, appended to `out`.
void write_transfer_list(std::string& out, std::span<const Transfer> transfers);

}  // namespace loomwire

// The collective writers need the collectives' types; included here so that the readers above
// stand without them.
#include <functional>

#include "loomwire/collectives.hpp"

namespace loomwire {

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

}  // namespace loomwire
