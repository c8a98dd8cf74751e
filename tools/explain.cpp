/*
 * Fills in what the command line fixes, the --count name and the T1472 tile count, and leaves the
 * checking and wording to the library.
 */
#include "explain.hpp"

#include <string>
#include <string_view>

#include "loomwire/loomwire.hpp"

namespace loomwire::tool {

std::string explain_count(std::uint32_t count) { return loomwire::explain_count("--count", count); }

std::string explain_tile(std::string_view option, std::uint32_t logical) {
  return loomwire::explain_tile(option, logical, Topology::t1472().tile_count());
}

std::string explain_address(std::string_view option, std::uint32_t byte_address) {
  // The qualifier matters: unqualified, the name would find this very function and recurse.
  return loomwire::explain_address(option, byte_address);
}

}  // namespace loomwire::tool
