#include "batch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace loomwire::tool {
namespace {

struct BatchCase {
  const char* name;
  const char* request;
  const char* response;
};

void expect_answers(std::initializer_list<BatchCase> rows, const BatchOptions& options = {}) {
  for (const BatchCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_request(row.request, options), row.response);
  }
}

TEST(BatchTest, AnswersOperations) {
  expect_answers({
      {"raw_encoder", R"j({"op": "delay", "cycles": 134})j", R"j({"ok":1084227718})j"},
      {"checked_encoder", R"j({"op": "encode_send", "count_minus_one": 1, "direction": 3,
          "base_word": 82041})j",
       R"j({"ok":2016019403})j"},
      {"library_error", R"j({"op": "encode_send", "count_minus_one": 64, "direction": 3,
          "base_word": 0})j",
       R"j({"error":"Schedule(\"send instruction operand\")"})j"},
      {"signed_argument", R"j({"op": "encode_add_m_immediate", "destination": 11, "source": 11,
          "immediate": -32})j",
       R"j({"ok":582746080})j"},
      {"nothing_result", R"j({"op": "validate_count", "count": 4148})j", R"j({"ok":null})j"},
      {"count_error", R"j({"op": "validate_count", "count": 0})j", R"j({"error":"Count(0)"})j"},
      {"in_place_word_success", R"j({"op": "set_instruction_advance", "instruction": 1084227718,
          "advance": 1})j",
       R"j({"ok":null,"instruction":1084227584})j"},
      {"in_place_word_failure_unchanged", R"j({"op": "set_instruction_advance",
          "instruction": 1084227718, "advance": 524289})j",
       R"j({"error":"Schedule(\"delay advance overflow\")","instruction":1084227718})j"},
      {"append_local_host_completion", R"j({"op": "append_local_host_completion",
          "instructions": [1]})j",
       R"j({"ok":null,"instructions":[1,1098907655,427820608,1132495008]})j"},
      {"host_address_length_size", R"j({"op": "host_address_length", "host_offset": 64,
          "bytes": 64, "size": "Long"})j",
       R"j({"ok":17})j"},
      {"plan_event_cycles_any_length", R"j({"op": "plan_event_cycles", "row": []})j",
       R"j({"ok":0})j"},
  });
}

TEST(BatchTest, EchoesTheIdUnchanged) {
  expect_answers({
      {"number_id", R"j({"id": 7, "op": "tile_count"})j", R"j({"id":7,"ok":1472})j"},
      {"object_id", R"j({"op": "tile_count", "id": {"a": [1, "x"]}})j",
       R"j({"id":{"a":[1,"x"]},"ok":1472})j"},
      {"id_on_invalid", R"j({"op": "delay", "id": "q"})j",
       R"j({"id":"q","invalid":"missing key \"cycles\""})j"},
  });
}

TEST(BatchTest, MalformedRequestsAreInvalid) {
  expect_answers({
      {"not_json", "{", R"j({"invalid":"the line is not valid JSON"})j"},
      {"not_object", "[1, 2]", R"j({"invalid":"a request must be a JSON object"})j"},
      {"no_op", R"j({"cycles": 1})j", R"j({"invalid":"missing key \"op\""})j"},
      {"op_not_string", R"j({"op": 5})j", R"j({"invalid":"\"op\" must be a string"})j"},
      {"unknown_op", R"j({"op": "launch"})j", R"j({"invalid":"unknown op \"launch\""})j"},
      {"missing_key", R"j({"op": "delay"})j", R"j({"invalid":"missing key \"cycles\""})j"},
      {"unknown_key", R"j({"op": "delay", "cycles": 1, "cylces": 2})j",
       R"j({"invalid":"unknown key \"cylces\""})j"},
      {"repeated_key", R"j({"op": "delay", "cycles": 1, "cycles": 2})j",
       R"j({"invalid":"repeated key \"cycles\""})j"},
      {"repeated_nested_key", R"j({"op": "build_program", "horizon": 0,
          "appends": [{"row": [1,2,3,4,5,6,7,8,9], "row": [1,2,3,4,5,6,7,8,9],
          "schedule_offset": 0}]})j",
       R"j({"invalid":"repeated key \"row\""})j"},
      {"fraction", R"j({"op": "delay", "cycles": 1.0})j",
       R"j({"invalid":"\"cycles\" must be an integer from 0 to 4294967295"})j"},
      {"exponent", R"j({"op": "delay", "cycles": 1e3})j",
       R"j({"invalid":"\"cycles\" must be an integer from 0 to 4294967295"})j"},
      {"negative_unsigned", R"j({"op": "delay", "cycles": -1})j",
       R"j({"invalid":"\"cycles\" must be an integer from 0 to 4294967295"})j"},
      {"too_wide", R"j({"op": "delay", "cycles": 4294967296})j",
       R"j({"invalid":"\"cycles\" must be an integer from 0 to 4294967295"})j"},
      {"u8_too_wide", R"j({"op": "br_m", "register": 256})j",
       R"j({"invalid":"\"register\" must be an integer from 0 to 255"})j"},
      {"i32_too_small", R"j({"op": "encode_add_m_immediate", "destination": 0, "source": 0,
          "immediate": -2147483649})j",
       R"j({"invalid":"\"immediate\" must be an integer from -2147483648 to 2147483647"})j"},
      {"string_number", R"j({"op": "delay", "cycles": "1"})j",
       R"j({"invalid":"\"cycles\" must be an integer from 0 to 4294967295"})j"},
      {"short_row", R"j({"op": "offset_plan", "row": [1, 2], "cycles": 1})j",
       R"j({"invalid":"\"row\" must be an array of exactly nine integers"})j"},
      {"bad_size", R"j({"op": "host_address_length", "host_offset": 0, "bytes": 4,
          "size": "Medium"})j",
       R"j({"invalid":"\"size\" must be \"Short\" or \"Long\""})j"},
  });
}

TEST(BatchTest, RunAnswersEveryLineInOrderAndSkipsBlankLines) {
  std::istringstream in(
      "{\"op\": \"delay\", \"cycles\": 0}\n\n   \nnot json\n{\"op\": \"tile_count\"}\n");
  std::ostringstream out;
  EXPECT_EQ(run_batch(in, out, {}), 0);
  EXPECT_EQ(out.str(),
            "{\"ok\":1084227584}\n{\"invalid\":\"the line is not valid JSON\"}\n{\"ok\":1472}\n");
}

// Arbitrary bytes never stop the batch: every line gets exactly one valid JSON response of one
// of the three shapes.
TEST(BatchTest, EveryLineGetsOneWellFormedResponse) {
  const char* lines[] = {
      "\xff\xfe",
      "{\"op\":",
      "null",
      "{\"op\": \"multicast\"}",
      "{\"id\": [}",
      "{\"op\": \"point_to_point\", \"sender_logical\": 70000, \"receiver_logical\": 1, "
      "\"count\": 1}",
      "{\"op\": \"tile_to_host_target_instructions\", \"chunks\": [{}], \"packet_address\": 0, "
      "\"close_address\": 0}",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto response = nlohmann::json::parse(answer_request(line, {}), nullptr, false);
    ASSERT_TRUE(response.is_object());
    const std::size_t shapes =
        response.count("ok") + response.count("error") + response.count("invalid");
    EXPECT_EQ(shapes, 1U);
  }
}

}  // namespace
}  // namespace loomwire::tool
