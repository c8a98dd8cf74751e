// The tool's small JSON outputs written with the general JSON library (the large forms are the
// formats library's, batch answers are written by its binding): the decoded words of
// `decode --json`.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {

using Json = nlohmann::ordered_json;

// Every field of a decoded word by name: {"word", "kind", "mnemonic", "operands", "advance",
// "text"}; "kind" is snake_case (`pic_delay`), "operands" holds the fields of that kind only.
[[nodiscard]] Json decoded_json(Word word);
// The snake_case identifier of `kind`: `plain_delay`, `send_continuation`, `data`, ...
[[nodiscard]] std::string_view kind_id(InstructionKind kind) noexcept;

}  // namespace loomwire::tool
