// `loomwire batch` request handling on arbitrary bytes, split into lines as the tool reads them.
//
// - answer_request gives, for every line, one line of valid JSON: an object with exactly one of
//   "ok", "error" and "invalid" ("error" and "invalid" holding text), the request's "id" echoed
//   unchanged when the line is an object that has one, and "invalid" for any line that is not a
//   JSON object. The answer does not depend on earlier requests.
// - run_batch answers every non-blank line with exactly that response, one line each, in order.
//
// Input: any bytes; lines end at '\n'. Requests are answered with and without diagnostic events.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "fuzz_support.hpp"

namespace {

using loomwire::tool::BatchOptions;

// The lines std::getline gives for `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void check_response(std::string_view line, const std::string& response) {
  CHECK(response.find('\n') == std::string::npos);
  const nlohmann::json parsed = nlohmann::json::parse(response, nullptr, false);
  CHECK(!parsed.is_discarded());
  CHECK(parsed.is_object());
  const int shapes = static_cast<int>(parsed.contains("ok")) +
                     static_cast<int>(parsed.contains("error")) +
                     static_cast<int>(parsed.contains("invalid"));
  CHECK_EQ(shapes, 1);
  if (parsed.contains("error")) CHECK(parsed["error"].is_string());
  if (parsed.contains("invalid")) CHECK(parsed["invalid"].is_string());

  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    CHECK(parsed.contains("invalid"));
    return;
  }
  if (request.contains("id")) {
    CHECK(parsed.contains("id"));
    CHECK(parsed["id"] == request["id"]);
  }
  if (!request.contains("op") || !request["op"].is_string()) CHECK(parsed.contains("invalid"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const BatchOptions plain{}, with_events{.events = true};

  std::vector<std::string> answers;
  for (const std::string_view line : lines_of(input)) {
    const std::string answer = loomwire::tool::answer_request(line, plain);
    check_response(line, answer);
    CHECK(loomwire::tool::answer_request(line, plain) == answer);
    check_response(line, loomwire::tool::answer_request(line, with_events));
    if (!blank(line)) answers.push_back(answer);
  }

  std::istringstream in(input);
  std::ostringstream out;
  CHECK_EQ(loomwire::tool::run_batch(in, out, plain), 0);
  const std::string output = out.str();
  CHECK(output.empty() || output.back() == '\n');
  const std::vector<std::string_view> responses = lines_of(output);
  CHECK_EQ(responses.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) CHECK(responses[i] == answers[i]);
  return 0;
}
