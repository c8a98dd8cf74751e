// `loomwire batch`: JSON Lines requests in, one JSON response per request line out.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace loomwire::tool {

struct BatchOptions {
  bool events = false;  // add the diagnostic events of point_to_point and multicast
};

// The response line (without newline) for one request line; never fails.
[[nodiscard]] std::string answer_request(std::string_view line, const BatchOptions& options);

// Answers every non-blank line of `in` on `out`, flushing after each. Returns 0 at end of input,
// 1 when `out` cannot be written.
int run_batch(std::istream& in, std::ostream& out, const BatchOptions& options);

}  // namespace loomwire::tool
