// `loomwire batch`: JSON Lines requests in, one JSON response per request line out.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace loomwire::tool {

class CommandLine;

// The longest request line batch reads: the formats library's document limit, so a request can
// carry any transfer list or program set a file can. A longer line is refused while it is read,
// never held past this, with an `invalid` answer naming the limit.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 30;

struct BatchOptions {
  bool events = false;  // add the diagnostic events of point_to_point and multicast
  std::size_t max_line_bytes = MAX_LINE_BYTES;  // a longer line is refused (tests pass less)
};

// The response line (without newline) for one request line; never fails.
[[nodiscard]] std::string answer_request(std::string_view line, const BatchOptions& options);

// An operation and the keys of its arguments, in order.
struct BatchOperation {
  std::string_view op;
  std::vector<std::string_view> keys;
};

// Every operation the interface answers, in a fixed order.
[[nodiscard]] std::vector<BatchOperation> batch_operations();

// The operations as `loomwire batch --list` prints them: one line each, the name and then its
// keys, separated by single spaces.
[[nodiscard]] std::string operation_list();

// Answers every non-blank line of `in` on `out`, in order. Every answer is flushed before the
// next read that could wait for input, and at the end. Returns 0 at end of input, 1 when `out`
// cannot be written.
int run_batch(std::istream& in, std::ostream& out, const BatchOptions& options);

// Adds `batch` (--events, --list) to `app`.
void add_batch_command(CLI::App& app, CommandLine& line);

}  // namespace loomwire::tool
