// JSON forms of the library's values, shared by `loomwire batch` and the commands' --json output.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {

using Json = nlohmann::ordered_json;

[[nodiscard]] Json words_json(std::span<const Word> words);
[[nodiscard]] Json plan_json(const Plan& plan);
[[nodiscard]] Json multicast_plan_json(const MulticastPlan& plan);
[[nodiscard]] Json header_json(const HostPacketHeader& header);
[[nodiscard]] Json size_json(HostPacketSize size);
[[nodiscard]] Json chunks_json(std::span<const HostTransferChunk> chunks);
[[nodiscard]] Json hierarchy_json(const HostHierarchy& hierarchy);
[[nodiscard]] Json host_program_json(const TileToHostProgram& program);
[[nodiscard]] Json normalized_json(const std::optional<NormalizedSend>& normalized);

// Every field of a decoded word by name: {"word", "kind", "mnemonic", "operands", "advance",
// "text"}; "kind" is snake_case (`pic_delay`), "operands" holds the fields of that kind only.
[[nodiscard]] Json decoded_json(Word word);
// The snake_case identifier of `kind`: `plain_delay`, `send_continuation`, `data`, ...
[[nodiscard]] std::string_view kind_id(InstructionKind kind) noexcept;

}  // namespace loomwire::tool
