// The JSON form of a transfer list, read by `compile`, `check --transfers` and the batch exchange
// operations, and written by `pattern`:
//   {"transfers": [{"sender": 0, "source_address": 335872, "words": 16,
//                   "receivers": [{"tile": 5, "address": 344064}], "after": [0]}]}
// Reading is strict: unknown, missing and repeated keys, fractions and numbers that do not fit are
// refused with a sentence that names the transfer and the key. `source_address` and `address`
// default to 0, `after` to none. Value checks (word counts, tiles, `after` indices) are the
// compiler's and the library's, not the reader's.
// Also: the strict reading of any JSON document from a file or standard input, and the checker's
// findings as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.hpp"
#include "loomwire/checker.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "program_set.hpp"

namespace loomwire::tool {

// A whole document `{"transfers": [...]}` given as text (a "layout" key beside it is allowed and
// not read). On a problem (not JSON, a repeated key at
// any depth, a malformed transfer), nothing, and `problem` says what and where.
[[nodiscard]] std::optional<std::vector<Transfer>> transfers_from_text(std::string_view text,
                                                                       std::string& problem);

// The array of transfers of an already parsed document (the caller refuses repeated keys while
// parsing, as `loomwire batch` does).
[[nodiscard]] std::optional<std::vector<Transfer>> transfers_from_json(
    const nlohmann::json& transfers, std::string& problem);

// The list as the document `{"transfers": [...]}`; every key written, `after` only when not empty.
[[nodiscard]] Json transfers_json(std::span<const Transfer> transfers);
[[nodiscard]] Json transfer_json(const Transfer& transfer);

// Exchange JSON - Reading documents

// The JSON document in `text`, refusing a key repeated in one object at any depth (the parser
// would otherwise keep the last one silently). Nothing on failure, and `problem` says why:
// `transfers[3].receivers[0]: repeated key "address"`, or `not JSON: <the parser's reason>`.
[[nodiscard]] std::optional<nlohmann::json> parse_json_strictly(std::string_view text,
                                                                std::string& problem);

// Exchange JSON - Program sets and findings

// The library's program set of a program set the tool read: horizon, and each program's physical
// tile, logical tile and words. Roles and stored words are the tool's own and are dropped.
[[nodiscard]] loomwire::ProgramSet library_program_set(const ProgramSet& set);

// {"severity", "kind", "physical", "logical", "word", "cycle", "transfer", "message"}; the
// optional members are left out when unknown.
[[nodiscard]] Json finding_json(const Finding& finding);

// {"holds", "errors", "warnings", "findings": [...]}.
[[nodiscard]] Json check_report_json(const CheckReport& report);

// Exchange JSON - Compiled exchanges

// Each transfer's {"offset", "send_start", "send_end", "receiver_ends"}, in list order.
[[nodiscard]] Json placements_json(std::span<const TransferPlacement> placements);
// {"lower_bound", "ratio", "total_words", "largest_program_words"}.
[[nodiscard]] Json figures_json(const ExchangeFigures& figures);
// The programs of a compiled exchange of `transfers` transfers as the tool shows them: a title
// with the figures, and one program of role "exchange" per tile.
[[nodiscard]] ProgramSet compiled_program_set(const CompiledExchange& compiled,
                                              std::size_t transfers);
// The program set's JSON form with "placements" and "figures" added, as `compile --json` prints it.
[[nodiscard]] Json compiled_exchange_json(const CompiledExchange& compiled, std::size_t transfers);

}  // namespace loomwire::tool
