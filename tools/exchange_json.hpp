// JSON forms of whole exchanges: the transfer list (read strictly, written canonically), the
// checker's findings, and the strict reading of a JSON document from a file or standard input.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.hpp"
#include "loomwire/checker.hpp"
#include "loomwire/exchange.hpp"
#include "program_set.hpp"

namespace loomwire::tool {

// Exchange JSON - Reading documents

// The JSON document in `text`, refusing a key repeated in one object at any depth (the parser
// would otherwise keep the last one silently). Nothing on failure, and `problem` says why:
// `transfers[3].receivers[0]: repeated key "address"`, or `not JSON: <the parser's reason>`.
[[nodiscard]] std::optional<nlohmann::json> parse_json_strictly(std::string_view text,
                                                                std::string& problem);

// The document in file `path`, or on `in` when `path` is empty or "-", read as
// parse_json_strictly does. Nothing on failure, and `problem` names the source: `cannot read
// x.json: No such file or directory`, `x.json is not JSON: ...`, `x.json: repeated key ...`.
[[nodiscard]] std::optional<nlohmann::json> read_json_document(const std::string& path,
                                                               std::istream& in,
                                                               std::string& problem);

// Exchange JSON - Transfer lists

// The transfers of `{"transfers": [{"sender", "source_address", "words", "receivers": [{"tile",
// "address"}], "after"}]}`. Every number is a JSON integer that fits its field (tiles 16 bits,
// the rest 32); `source_address` and `address` default to 0 and `after` to none. Unknown keys,
// fractions, negative or out-of-range numbers and missing keys are refused: nothing, and
// `problem` names the place and the key (`transfers[2].words: expected an integer from 0 to
// 4294967295`). Tiles, counts and receivers are not checked against a topology here.
[[nodiscard]] std::optional<std::vector<Transfer>> transfers_from_json(
    const nlohmann::json& document, std::string& problem);

// The canonical form of `transfers`: every key but `after`, which is written only when not
// empty. transfers_from_json reads it back unchanged.
[[nodiscard]] Json transfers_json(std::span<const Transfer> transfers);

// Exchange JSON - Program sets and findings

// The library's program set of a program set the tool read: horizon, and each program's physical
// tile, logical tile and words. Roles and stored words are the tool's own and are dropped.
[[nodiscard]] loomwire::ProgramSet library_program_set(const ProgramSet& set);

// {"severity", "kind", "physical", "logical", "word", "cycle", "transfer", "message"}; the
// optional members are left out when unknown.
[[nodiscard]] Json finding_json(const Finding& finding);

// {"holds", "errors", "warnings", "findings": [...]}.
[[nodiscard]] Json check_report_json(const CheckReport& report);

}  // namespace loomwire::tool
