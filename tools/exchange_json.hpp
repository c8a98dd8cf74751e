// The tool's side of whole exchanges in JSON: the transfer list as a JSON value for commands that
// add keys beside it (`collective`), and the labels a compiled exchange carries when the tool
// shows it. Reading and writing the large forms is the formats library's (loomwire/formats.hpp).
#pragma once

#include <cstddef>
#include <span>

#include "json_values.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"

namespace loomwire::tool {

// The list as the document `{"transfers": [...]}`; every key written, `after` only when not empty
// (the same text as write_transfer_list once dumped).
[[nodiscard]] Json transfers_json(std::span<const Transfer> transfers);
[[nodiscard]] Json transfer_json(const Transfer& transfer);

// Exchange JSON - Compiled exchanges

// Labels the programs of a compiled exchange of `transfers` transfers as the tool shows them, in
// place: every program's role "exchange", and a title with the figures (`exchange: 2 transfers on
// 3 tiles, horizon 104 cycles, lower bound 104 (ratio 1.000), 12 words (largest program 6)`).
void label_compiled_exchange(CompiledExchange& compiled, std::size_t transfers);

}  // namespace loomwire::tool
