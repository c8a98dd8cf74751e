// Library errors in the words of the command line: which option, its value and the rule it
// breaks, found by running the library's own checks in the library's order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "loomwire/error.hpp"

namespace loomwire::tool {

// `--count 0: must be 1 to 4148`, `sender 1472: not a tile of the topology (0..1471)`, ...
[[nodiscard]] std::string explain_count(std::uint32_t count);
[[nodiscard]] std::string explain_tile(std::string_view option, std::uint32_t logical);
[[nodiscard]] std::string explain_address(std::string_view option, std::uint32_t byte_address);

}  // namespace loomwire::tool
