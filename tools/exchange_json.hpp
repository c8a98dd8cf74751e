// The JSON form of a transfer list, read by `compile`, `check --transfers` and the batch exchange
// operations, and written by `pattern`:
//   {"transfers": [{"sender": 0, "source_address": 335872, "words": 16,
//                   "receivers": [{"tile": 5, "address": 344064}], "after": [0]}]}
// Reading is strict: unknown, missing and repeated keys, fractions and numbers that do not fit are
// refused with a sentence that names the transfer and the key. `source_address` and `address`
// default to 0, `after` to none. Value checks (word counts, tiles, `after` indices) are the
// compiler's and the library's, not the reader's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_values.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire::tool {

// A whole document `{"transfers": [...]}` given as text. On a problem (not JSON, a repeated key at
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

}  // namespace loomwire::tool
