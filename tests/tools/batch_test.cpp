/*
 * Checks the batch front end, which reads one JSON request per line and answers with one line of
 * JSON, mainly by comparing answers as exact text. Small tables pair hand-written requests with
 * hand-written answers, while operation_cases pairs requests with functions that call the library
 * directly. That table serves three tests: one compares the answers, one checks that a row's
 * integers differ, and one holds its names and keys against batch_operations. Golden files are
 * replayed twice, line by line through answer_request and as a stream through run_batch. Because
 * text is compared, JSON built here must add its keys in the order batch writes them.
 */
#include "batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch_binding.hpp"
#include "compile_commands.hpp"
#include "loomwire/formats.hpp"
#include "support/json_oracle.hpp"

namespace loomwire::tool {
namespace {

// The compiled exchange and the check report as `compile --json` and `check --json` print them.
Json compiled_exchange_json(CompiledExchange compiled, std::size_t transfers) {
  // The exchange is taken by value, so labelling changes this copy and the caller's exchange keeps
  // the labels it had.
  label_compiled_exchange(compiled, transfers);
  std::string text;
  write_compiled_exchange(text, compiled);
  // Going through the printed text instead of building the value by hand keeps the writer's key
  // order, so a later dump can be compared with a batch answer as a string.
  return Json::parse(text);
}

Json check_report_json(const CheckReport& report) {
  std::string text;
  write_check_report(text, report);
  return Json::parse(text);
}

// A request line and the exact text expected back. The name is used only to mark failures, and the
// pointers refer to string literals, so a row owns no memory.
struct BatchCase {
  const char* name;
  const char* request;
  const char* response;
};

// Compares strings, not parsed JSON, so key order, spacing and the spelling of numbers are all
// part of what is expected. A mismatch does not end the loop, so one run shows all the failing
// rows.
void expect_answers(std::initializer_list<BatchCase> rows, const BatchOptions& options = {}) {
  for (const BatchCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_request(row.request, options), row.response);
  }
}

// Operations that change a word or a list in place answer with the changed value after the result,
// even when they fail, and then the value is the one that came in. The numbers can be followed by
// hand: a delay of 134 is 1084227584 + 134 = 1084227718, and setting that word's advance to 1
// brings it back to 1084227584. An operation that returns nothing answers null, so success still
// has an "ok" key.
TEST(BatchTest, AnswersOperations) {
  expect_answers({
      {"raw_encoder", R"j({"op": "delay", "cycles": 134})j", R"j({"ok":1084227718})j"},
      {"checked_encoder", R"j({"op": "encode_send", "count_minus_one": 1, "direction": 3,
          "base_word": 82041})j",
       R"j({"ok":2016019403})j"},
      {"library_error", R"j({"op": "encode_send", "count_minus_one": 64, "direction": 3,
          "base_word": 0})j",
       R"j({"error":"Schedule(\"send instruction operand\")","message":"the schedule cannot be built: send instruction operand"})j"},
      {"signed_argument", R"j({"op": "encode_add_m_immediate", "destination": 11, "source": 11,
          "immediate": -32})j",
       R"j({"ok":582746080})j"},
      {"nothing_result", R"j({"op": "validate_count", "count": 4148})j", R"j({"ok":null})j"},
      {"count_error", R"j({"op": "validate_count", "count": 0})j",
       R"j({"error":"Count(0)","message":"a transfer moves 1 to 4148 words, not 0"})j"},
      {"in_place_word_success", R"j({"op": "set_instruction_advance", "instruction": 1084227718,
          "advance": 1})j",
       R"j({"ok":null,"instruction":1084227584})j"},
      {"in_place_word_failure_unchanged", R"j({"op": "set_instruction_advance",
          "instruction": 1084227718, "advance": 524289})j",
       R"j({"error":"Schedule(\"delay advance overflow\")","message":"the schedule cannot be built: delay advance overflow","instruction":1084227718})j"},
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

// The id is written first in the answer wherever it stood in the request, and spaces inside an
// object id are dropped while its numbers keep their spelling. It is also returned with a refusal,
// so a caller can match the answer to its request. In the last row the nested id 5 must not be
// taken for the request's own id, which comes after it.
TEST(BatchTest, EchoesTheIdUnchanged) {
  expect_answers({
      {"number_id", R"j({"id": 7, "op": "tile_count"})j", R"j({"id":7,"ok":1472})j"},
      {"object_id", R"j({"op": "tile_count", "id": {"a": [1, "x"]}})j",
       R"j({"id":{"a":[1,"x"]},"ok":1472})j"},
      {"id_on_invalid", R"j({"op": "delay", "id": "q"})j",
       R"j({"id":"q","invalid":"missing key \"cycles\""})j"},
      // A number is echoed as the line writes it, not as it reads.
      {"exponent_id", R"j({"id": 1e0, "op": "tile_count"})j", R"j({"id":1e0,"ok":1472})j"},
      {"negative_zero_id", R"j({"op": "tile_count", "id":-0})j", R"j({"id":-0,"ok":1472})j"},
      {"fraction_id", R"j({"id": 1.50, "op": "tile_count"})j", R"j({"id":1.50,"ok":1472})j"},
      {"exponent_id_on_invalid", R"j({"id": 2E+1, "op": "delay"})j",
       R"j({"id":2E+1,"invalid":"missing key \"cycles\""})j"},
      {"id_after_nested_id", R"j({"op": "tile_count", "x": {"id": 5}, "id": 1e0})j",
       R"j({"id":1e0,"invalid":"unknown key \"x\""})j"},
  });
}

// The rows show when an answer has a "path": a bad value at a named place has one, while a
// missing, unknown or repeated key is described by the message alone. Integers are judged by how
// they are written, so 1.0 and 1e3 are refused although their values are whole. The range rows sit
// one step outside the type: 4294967296 is 2^32, 256 is 2^8, and -2147483649 is one below -2^31.
TEST(BatchTest, MalformedRequestsAreInvalid) {
  // The misspelt "cylces" is the input under test. Spelling it properly would turn that row into a
  // second repeated key and leave unknown keys untested here.
  expect_answers({
      {"not_json", "{", R"j({"invalid":"the line is not valid JSON"})j"},
      {"not_object", "[1, 2]", R"j({"invalid":"a request must be a JSON object"})j"},
      {"no_op", R"j({"cycles": 1})j", R"j({"invalid":"missing key \"op\""})j"},
      {"op_not_string", R"j({"op": 5})j", R"j({"invalid":"op: must be a string","path":"op"})j"},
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
       R"j({"invalid":"cycles: must be an integer from 0 to 4294967295","path":"cycles"})j"},
      {"exponent", R"j({"op": "delay", "cycles": 1e3})j",
       R"j({"invalid":"cycles: must be an integer from 0 to 4294967295","path":"cycles"})j"},
      {"negative_unsigned", R"j({"op": "delay", "cycles": -1})j",
       R"j({"invalid":"cycles: must be an integer from 0 to 4294967295","path":"cycles"})j"},
      {"too_wide", R"j({"op": "delay", "cycles": 4294967296})j",
       R"j({"invalid":"cycles: must be an integer from 0 to 4294967295","path":"cycles"})j"},
      {"u8_too_wide", R"j({"op": "br_m", "register": 256})j",
       R"j({"invalid":"register: must be an integer from 0 to 255","path":"register"})j"},
      {"i32_too_small", R"j({"op": "encode_add_m_immediate", "destination": 0, "source": 0,
          "immediate": -2147483649})j",
       R"j({"invalid":"immediate: must be an integer from -2147483648 to 2147483647","path":"immediate"})j"},
      {"string_number", R"j({"op": "delay", "cycles": "1"})j",
       R"j({"invalid":"cycles: must be an integer from 0 to 4294967295","path":"cycles"})j"},
      {"short_row", R"j({"op": "offset_plan", "row": [1, 2], "cycles": 1})j",
       R"j({"invalid":"row: must be an array of exactly nine integers","path":"row"})j"},
      {"bad_size", R"j({"op": "host_address_length", "host_offset": 0, "bytes": 4,
          "size": "Medium"})j",
       R"j({"invalid":"size: must be \"Short\" or \"Long\"","path":"size"})j"},
  });
}

// Nesting is bounded at the formats component's limit (readers and writers of nested values
// recurse): with the request object, MAX_NESTING levels are still answered, one more is refused,
// and brackets inside strings do not count.
TEST(BatchTest, RefusesNestingBeyondTheBound) {
  // Gives depth opening brackets and then as many closing ones, so nested(3) is [[[]]] and adds
  // three levels to whatever holds it.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The request object is itself a level, so with the limit of 64 that the message states, 63
  // arrays inside it make exactly 64.
  const std::string at_bound = nested(MAX_NESTING - 1);
  EXPECT_EQ(answer_request(R"j({"op": "tile_count", "id": )j" + at_bound + "}", {}),
            R"j({"id":)j" + at_bound + R"j(,"ok":1472})j");
  // Here 64 arrays and the request object make 65 levels. The refusal carries no id, although the
  // line has one.
  EXPECT_EQ(answer_request(R"j({"op": "tile_count", "id": )j" + nested(MAX_NESTING) + "}", {}),
            R"j({"invalid":"the line nests arrays and objects deeper than 64 levels"})j");
  // However the line would be parsed: one the fast parser takes, and one only the general reader
  // takes (a repeated key).
  EXPECT_EQ(answer_request(R"j({"op": "tile_count", "x": 1, "x": )j" + nested(100) + "}", {}),
            R"j({"invalid":"the line nests arrays and objects deeper than 64 levels"})j");
  // The string opens with an escaped quote. A depth count that took that quote for the end of the
  // string would see 20000 brackets as nesting and refuse the line.
  const std::string brackets = "\"\\\"" + std::string(20000, '[') + "\"";  // "\"[[[...["
  // The real depth is two, the request object and the id array, so the line is answered and the
  // long string comes back unaltered, escape included.
  EXPECT_EQ(answer_request(R"j({"op": "tile_count", "id": [)j" + brackets + "]}", {}),
            R"j({"id":[)j" + brackets + R"j(],"ok":1472})j");
}

// A line longer than the limit is refused while it is read, and the lines after it are answered.
TEST(BatchTest, RefusesLinesPastTheLimitWhileReading) {
  // The limit is set low so that lines on both sides of it can be written out by hand.
  const BatchOptions options{.events = false, .max_line_bytes = 40};
  const std::string fits = R"j({"op": "tile_count", "id": "abcdefghij"})j";  // 40 bytes
  // The test needs this line to sit exactly on the limit. If an edit changed its length, the cases
  // below would no longer test the boundary, so the test stops here.
  ASSERT_EQ(fits.size(), 40U);
  // Four lines of 40, 41, 1000 and 40 bytes, not counting the newlines. The 41 spaces would be
  // skipped as a blank line if they fitted, but past the limit they get a refusal. The 1000
  // brackets are refused for length and not for nesting. The last line has no newline and must
  // still be answered.
  std::istringstream in(fits + "\n" + std::string(41, ' ') + "\n" + std::string(1000, '[') + "\n" +
                        fits);
  std::ostringstream out;
  // Refused lines are ordinary answers, so the batch as a whole still returns 0.
  EXPECT_EQ(run_batch(in, out, options), 0);
  const std::string refused =
      "{\"invalid\":\"the line is longer than the line limit of 40 bytes\"}\n";
  const std::string answered = R"j({"id":"abcdefghij","ok":1472})j"
                               "\n";
  EXPECT_EQ(out.str(), answered + refused + refused + answered);
}

// Repeated keys are found among many, at any place, by both readers of a line.
TEST(BatchTest, RepeatedKeysAmongManyAreFound) {
  // Builds "k0": 0, "k1": 0, and so on up to k79999. The text ends in a comma and a space, so
  // another member has to follow it for the object to be valid JSON. With this many keys,
  // comparing them pair by pair would take about 3.2 billion comparisons, so a quadratic search
  // would show as a very slow test.
  std::string keys;
  for (int i = 0; i < 80000; ++i) keys += "\"k" + std::to_string(i) + "\": 0, ";
  // The repeat is nested inside "x", which is not a key of tile_count either. The repeated key is
  // the fault that gets reported, so it takes precedence over the unknown one.
  EXPECT_EQ(answer_request("{\"op\": \"tile_count\", \"x\": {" + keys + "\"k79999\": 1}}", {}),
            R"j({"invalid":"repeated key \"k79999\""})j");
  // The same keys at the top level have no repeat among them, so the answer moves on to unknown
  // keys and names the first in the line, k0.
  EXPECT_EQ(answer_request("{" + keys + "\"op\": \"tile_count\"}", {}),
            R"j({"invalid":"unknown key \"k0\""})j");
}

// Five lines go in and three answers come out: the empty line and the line of three spaces produce
// no output at all. The line that is not JSON gets its own answer and does not keep the next one
// from being answered.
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
  // The inputs fail at different depths: bytes that are not UTF-8, text that breaks off, a value
  // that is no object, missing keys, a tile number of 70000 that is too wide for 16 bits, and a
  // chunk object without fields. Only the shape of the answer is checked, so the wording of
  // messages can change without touching this test.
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
    // The last argument turns exceptions off, so a malformed response becomes a discarded value
    // that fails the is_object check below instead of throwing out of the test. The parser also
    // rejects broken UTF-8, so an answer that copied the raw bytes of the first line would be
    // caught.
    const auto response = nlohmann::json::parse(answer_request(line, {}), nullptr, false);
    ASSERT_TRUE(response.is_object());
    // On an object count gives 0 or 1 for a key, so a sum of 1 means that exactly one of the three
    // keys is there. An answer with both "ok" and "error" would add up to 2.
    const std::size_t shapes =
        response.count("ok") + response.count("error") + response.count("invalid");
    EXPECT_EQ(shapes, 1U);
  }
}

// Batch golden files: today's answers to a wide set of requests (every operation with valid,
// missing, mistyped, out-of-range, unknown and repeated keys, odd ids and lines that are not
// requests) must never change, byte for byte.
std::vector<std::string> lines_of_file(const std::string& path) {
  // Binary mode keeps a carriage return at the end of a line on platforms that would translate it,
  // so the requests reach batch with the bytes the file holds.
  std::ifstream in(path, std::ios::binary);
  // EXPECT is used because an ASSERT can only return from a void function. When the file cannot be
  // opened, the failure shows its path and the function returns an empty list.
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  // getline removes the newline and nothing else, and a last line without one is still collected.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name is a prefix of the file names, so "events_" selects events_requests.jsonl and
// events_responses.jsonl. The first pass goes line by line and can name the request that changed;
// the second sends the whole file through run_batch and so also covers its reading, skipping and
// joining of lines. A request added to the file needs its response at the matching place in the
// other file.
void expect_golden(const std::string& name, const BatchOptions& options) {
  const std::string stem = std::string(LOOMWIRE_BATCH_GOLDEN) + "/" + name;
  const std::vector<std::string> requests = lines_of_file(stem + "requests.jsonl");
  const std::vector<std::string> responses = lines_of_file(stem + "responses.jsonl");
  std::size_t next = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Blank lines are passed over here as run_batch does. If the two disagreed on what is blank,
    // the pairing in this loop and the stream comparison below could not both succeed.
    if (requests[i].find_first_not_of(" \t\r") == std::string::npos) continue;
    // Stops before an index past the end when the responses run out. The assertion returns from
    // this helper, so the stream comparison below is not run either.
    ASSERT_LT(next, responses.size());
    // The macro evaluates its arguments once, so next moves by one for each request compared. The
    // printed number counts from 1, as editors do, and includes the blank lines.
    EXPECT_EQ(answer_request(requests[i], options), responses[next++]) << "request line " << i + 1;
  }
  // Catches responses left over at the end, which the loop cannot notice because it is driven by
  // the requests.
  EXPECT_EQ(next, responses.size());

  // Opens the file afresh so that run_batch does its own line splitting, instead of getting the
  // lines already split above.
  std::ifstream in(stem + "requests.jsonl", std::ios::binary);
  std::ostringstream out;
  EXPECT_EQ(run_batch(in, out, options), 0);
  std::string expected;
  // A newline follows the last response too, so the output must end in one even if the request
  // file does not.
  for (const std::string& response : responses) expected += response + "\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(BatchGoldenTest, AnswersAreUnchanged) { expect_golden("", {}); }

TEST(BatchGoldenTest, AnswersWithEventsAreUnchanged) { expect_golden("events_", {.events = true}); }

// Every operation against a direct library call. Each row's integer arguments differ from one
// another, so binding two keys to each other's parameters changes the answer.
using Json = nlohmann::ordered_json;

// nlohmann turns a braced list into an object when all its elements are pairs that start with a
// string, and into an array otherwise. The inner braces here therefore give {"ok": value}, and
// passing nullptr gives {"ok":null}.
Json ok(Json value) { return Json{{"ok", std::move(value)}}; }

// Builds the response batch should give for a library result: the error in its code form and its
// readable form, or the value turned into JSON by to_json. The "error" key must come before
// "message", since the dumped text is compared.
template <class T, class ToJson>
Json respond(const Result<T>& result, ToJson&& to_json) {
  if (!result)
    return Json{{"error", to_string(result.error())}, {"message", describe(result.error())}};
  // A void result has no value to hand to to_json. The if constexpr drops the other branch when T
  // is void, which would not compile otherwise.
  if constexpr (std::is_void_v<T>) {
    return ok(nullptr);
  } else {
    return ok(to_json(*result));
  }
}
template <class T>
Json respond(const Result<T>& result) {
  // Parentheses matter here, because nlohmann can read a braced value as an array with one
  // element.
  return respond(result, [](const auto& value) { return Json(value); });
}
Json respond_words(const Result<std::vector<Word>>& result) {
  return respond(result, [](const std::vector<Word>& words) { return words_json(words); });
}
Json respond_program(const Result<TileToHostProgram>& result) {
  return respond(result, host_program_json);
}
Json respond_chunks(const Result<std::vector<HostTransferChunk>>& result) {
  return respond(result, [](const auto& chunks) { return chunks_json(chunks); });
}
// Adds a member to a finished response. Json keeps insertion order, so a new key lands last, which
// is where batch puts the changed value: {"ok":null,"instruction":1084227584}.
Json with(Json response, const char* key, Json value) {
  response[key] = std::move(value);
  return response;
}
// The response of `call` on a copy of `row`, with the row as the call left it.
template <class Call>
Json on_row(PlanRow row, Call call) {
  // The call has to finish before the row is read. Passing both directly to `with` would leave
  // their order open, since C++ does not fix the order in which arguments are evaluated, and the
  // row might be recorded before it was changed. The row is a parameter by value, so the caller's
  // copy stays as it was.
  const Json response = call(row);
  return with(response, "row", words_json(row));
}

// Built on first use and kept until the program ends, so references to it stay valid in any test,
// and the sample plan can be built from it whatever order the tests run in.
const Topology& t1472() {
  static const Topology topology = Topology::t1472();
  return topology;
}
// One real plan, of 3 words from logical tile 0 to 1286, supplies the sender and receiver rows
// used as arguments in operation_cases. Changing these numbers changes both the requests and the
// direct calls, so the rows still agree with each other.
const Plan& sample_plan() {
  static const Plan plan = *t1472().point_to_point(0, 1286, 3);
  return plan;
}

// The names are spelled out by hand so that the expected text does not come from batch. The switch
// has no default, which lets compilers warn when a kind is added; a kind missing here would give
// "?".
std::string word_kind_name(WordKind kind) {
  switch (kind) {
    case WordKind::PlainDelay:
      return "PlainDelay";
    case WordKind::PicDelay:
      return "PicDelay";
    case WordKind::XpicDelay:
      return "XpicDelay";
    case WordKind::SendContinuation:
      return "SendContinuation";
    case WordKind::Send:
      return "Send";
    case WordKind::Other:
      return "Other";
  }
  return "?";
}

// A load with four distinct register and offset fields, and its decoded JSON form.
const DecodedInstruction& sample_load() {
  static const DecodedInstruction load = decode(*encode_ld32_m_immediate(3, 11, 15, 7));
  return load;
}
// Writes a decoded word with all its fields side by side and the kind under its enumerator name.
// This is one of two forms that encode and format accept; the other, which decode answers with,
// has a lower-case kind and an "operands" object. Here it serves as an argument, not as an
// expected answer.
Json decoded_json(const DecodedInstruction& d) {
  EXPECT_EQ(d.kind, InstructionKind::Load32);  // the only kind named below
  return Json{{"kind", "Load32"},
              {"word", d.word},
              {"cycles", d.cycles},
              {"flag", d.flag},
              {"receive_word", d.receive_word},
              {"selector", d.selector},
              {"count", d.count},
              {"direction", d.direction},
              {"base_word", d.base_word},
              {"register_number", d.register_number},
              {"special", d.special},
              {"target_address", d.target_address},
              {"destination", d.destination},
              {"source", d.source},
              {"base", d.base},
              {"delta", d.delta},
              {"word_offset", d.word_offset},
              {"immediate", d.immediate}};
}

// Two transfers with distinct tiles, addresses and counts, the second after the first.
std::vector<Transfer> exchange_transfers() {
  // Tile 3 sends 5 words from 0x10000 to tile 9 at 0x20000 and to tile 12 at 0x24000; tile 9 then
  // sends 7 words from 0x30000 to tile 3 at 0x34000. The closing {0} is the list index of the
  // transfer that has to come first.
  return {{3, 0x10000, 5, {{9, 0x20000}, {12, 0x24000}}, {}}, {9, 0x30000, 7, {{3, 0x34000}}, {0}}};
}

// The same shape in another order with other addresses: what rebind takes.
std::vector<Transfer> rebound_transfers() {
  // With the list order swapped, the transfer that waits is now first, so its dependency index
  // becomes 1 where it was 0 above. Tiles and word counts match the original pairwise, and only
  // the addresses differ, each by 0x1000.
  return {{9, 0x31000, 7, {{3, 0x35000}}, {1}}, {3, 0x11000, 5, {{9, 0x21000}, {12, 0x25000}}, {}}};
}

// A row gives the operation, its request keys other than "op", and the way to work out the answer.
// The answer is a function, so the tests that read only names and arguments do not run that
// library call.
struct OperationCase {
  const char* op;
  Json arguments;
  std::function<Json()> expected;  // the whole response
};

// The rows are the single source for three tests, so a new operation needs one row here. List its
// keys in the order the binding table has them, and give top-level integers values that differ.
// Lambdas that use the locals below capture by copy, because they run after this function has
// returned and a reference would dangle.
std::vector<OperationCase> operation_cases() {
  const PlanRow sender = sample_plan().sender;
  const PlanRow receiver = sample_plan().receiver;
  const Word send = sender[2];
  const std::vector<Word> operation = {SYNC_HOST_INSTRUCTION, 1, 2, RETURN_INSTRUCTION};
  return {
      {"delay", {{"cycles", 134}}, [] { return ok(delay(134)); }},
      {"delay_pic",
       {{"a", 48}, {"b", 1}, {"c", 81920}},
       [] { return ok(delay_pic(48, 1, 81920)); }},
      {"delay_xpic",
       {{"a", 48}, {"b", 1}, {"c", 1600}},
       [] { return ok(delay_xpic(48, 1, 1600)); }},
      {"send_off",
       {{"count_minus_one", 5}, {"direction", 3}, {"base_word", 82041}},
       [] { return ok(send_off(5, 3, 82041)); }},
      {"encode_send",
       {{"count_minus_one", 5}, {"direction", 2}, {"base_word", 82041}},
       [] { return respond(encode_send(5, 2, 82041)); }},
      {"br_m", {{"register", 10}}, [] { return ok(br_m(10)); }},
      {"encode_br_m", {{"register", 9}}, [] { return respond(encode_br_m(9)); }},
      {"setzi_m", {{"register", 10}, {"immediate", 1545}}, [] { return ok(setzi_m(10, 1545)); }},
      {"encode_setzi_m",
       {{"register", 8}, {"immediate", 1545}},
       [] { return respond(encode_setzi_m(8, 1545)); }},
      {"put_special_from_m8", {{"register", 160}}, [] { return ok(put_special_from_m8(160)); }},
      {"instruction_advance",
       {{"instruction", 1084227718}},
       [] { return ok(instruction_advance(1084227718)); }},
      {"set_instruction_advance",
       {{"instruction", 1084227718}, {"advance", 5}},
       [] {
         // The library changes the word through its parameter, so the call is made on a local
         // variable and its response is stored before the word is read back for the "instruction"
         // key.
         Word word = 1084227718;
         const Json response = respond(set_instruction_advance(word, 5));
         return with(response, "instruction", word);
       }},
      {"encode_put_special_m",
       {{"special", 160}, {"register", 10}},
       [] { return respond(encode_put_special_m(160, 10)); }},
      {"encode_call_m_immediate",
       {{"return_register", 10}, {"target_address", 4096}},
       [] { return respond(encode_call_m_immediate(10, 4096)); }},
      {"encode_brz_m_immediate",
       {{"register", 9}, {"target_address", 4100}},
       [] { return respond(encode_brz_m_immediate(9, 4100)); }},
      {"encode_ld32_m_immediate",
       {{"destination", 3}, {"base", 11}, {"delta", 15}, {"word_offset", 7}},
       [] { return respond(encode_ld32_m_immediate(3, 11, 15, 7)); }},
      {"encode_st32_m_immediate",
       {{"source", 2}, {"base", 11}, {"delta", 15}, {"word_offset", 7}},
       [] { return respond(encode_st32_m_immediate(2, 11, 15, 7)); }},
      {"encode_add_m_immediate",
       {{"destination", 8}, {"source", 2}, {"immediate", -1545}},
       [] { return respond(encode_add_m_immediate(8, 2, -1545)); }},
      {"encode_and_m_immediate",
       {{"destination", 8}, {"source", 2}, {"immediate", 1545}},
       [] { return respond(encode_and_m_immediate(8, 2, 1545)); }},
      {"encode_shl_m_immediate",
       {{"destination", 8}, {"source", 2}, {"immediate", 15}},
       [] { return respond(encode_shl_m_immediate(8, 2, 15)); }},
      {"word_kind", {{"word", send}}, [=] { return ok(word_kind_name(word_kind(send))); }},
      {"is_plain_delay", {{"word", sender[1]}}, [=] { return ok(is_plain_delay(sender[1])); }},
      {"is_pic_delay",
       {{"word", delay_pic(48, 1, 81920)}},
       [] { return ok(is_pic_delay(delay_pic(48, 1, 81920))); }},
      {"is_xpic_delay", {{"word", receiver[3]}}, [=] { return ok(is_xpic_delay(receiver[3])); }},
      {"is_send_continuation",
       {{"word", send_off(5, 3, 82041)}},
       [] { return ok(is_send_continuation(send_off(5, 3, 82041))); }},
      {"is_send", {{"word", send}}, [=] { return ok(is_send(send)); }},
      {"decode",
       {{"word", sample_load().word}},
       [] {
         std::string text;  // the form `decode --json` prints
         write_decoded(text, sample_load());
         return ok(Json::parse(text));
       }},
      {"encode",
       {{"instruction", decoded_json(sample_load())}},
       [] { return ok(encode(sample_load())); }},
      {"mnemonic", {{"kind", "Load32"}}, [] { return ok(mnemonic(InstructionKind::Load32)); }},
      {"format",
       {{"instruction", decoded_json(sample_load())}},
       [] { return ok(format(sample_load())); }},
      {"disassemble", {{"word", send}}, [=] { return ok(disassemble(send)); }},
      {"t1472_logical_to_physical",
       {{"logical", 46}},
       [] { return ok(t1472_logical_to_physical(46)); }},
      {"physical", {{"logical", 1286}}, [] { return respond(t1472().physical(1286)); }},
      {"tile_count", Json::object(), [] { return ok(t1472().tile_count()); }},
      {"logical_to_physical", Json::object(),
       [] {
         // Copied into a vector by its two ends, which Json can turn into an array of numbers.
         const auto table = t1472().logical_to_physical();
         return ok(std::vector<std::uint16_t>(table.begin(), table.end()));
       }},
      {"physical_row", {{"physical", 1409}}, [] { return ok(physical_row(1409)); }},
      {"physical_column", {{"physical", 1407}}, [] { return ok(physical_column(1407)); }},
      {"physical_lane", {{"physical", 63}}, [] { return ok(physical_lane(63)); }},
      {"route_displacement",
       {{"source", 2}, {"destination", 853}},
       [] { return ok(route_displacement(2, 853)); }},
      {"direction", {{"source", 853}, {"destination", 2}}, [] { return ok(direction(853, 2)); }},
      {"time_to_mux",
       {{"source", 1440}, {"destination", 7}},
       [] { return ok(time_to_mux(1440, 7)); }},
      {"validate_count", {{"count", 4149}}, [] { return respond(validate_count(4149)); }},
      {"point_to_point",
       {{"sender_logical", 5}, {"receiver_logical", 1286}, {"count", 3}},
       [] { return respond(t1472().point_to_point(5, 1286, 3), plan_json); }},
      {"multicast",
       {{"sender_logical", 5},
        {"receiver_logical", {274, 1286}},
        {"count", 3},
        {"schedule_offset", 2}},
       [] {
         const std::uint16_t receivers[] = {274, 1286};
         return respond(t1472().multicast(5, receivers, 3, 2), multicast_plan_json);
       }},
      {"patch_sender_address",
       {{"row", sender}, {"byte_address", 335872}},
       [=] {
         // The captured row is const inside this lambda. on_row takes it by value, which gives the
         // patch a row that it may change.
         return on_row(sender,
                       [](PlanRow& row) { return respond(patch_sender_address(row, 335872)); });
       }},
      {"patch_sender_instruction",
       {{"instruction", send}, {"byte_address", 335872}},
       [=] {
         Word word = send;
         const Json response = respond(patch_sender_instruction(word, 335872));
         return with(response, "instruction", word);
       }},
      {"normalize_sender_instruction",
       {{"row", sender}},
       [=] {
         // The normalisation returns a plain value, not a Result that can fail, so it is wrapped
         // with ok directly. The row it leaves behind is still part of the answer.
         return on_row(sender, [](PlanRow& row) {
           return ok(normalized_json(normalize_sender_instruction(row)));
         });
       }},
      {"patch_receiver_address",
       {{"row", receiver}, {"byte_address", 344064}},
       [=] {
         return on_row(receiver,
                       [](PlanRow& row) { return respond(patch_receiver_address(row, 344064)); });
       }},
      {"finalize_point_receiver",
       {{"row", receiver}, {"source_physical", 53}},
       [=] {
         // This operation returns a new row in place of editing the one it is given, so the row is
         // the result itself and on_row is not needed.
         return respond(finalize_point_receiver(receiver, 53),
                        [](const PlanRow& row) { return words_json(row); });
       }},
      {"offset_plan",
       {{"row", sender}, {"cycles", 7}},
       [=] { return on_row(sender, [](PlanRow& row) { return respond(offset_plan(row, 7)); }); }},
      {"plan_event_cycles", {{"row", sender}}, [=] { return respond(plan_event_cycles(sender)); }},
      {"improvement_budget_for",
       {{"options", {{"improvement_budget", AUTOMATIC_IMPROVEMENT_BUDGET}}},
        {"transfers", 1000000}},
       [] { return ok(improvement_budget_for(CompileOptions{}, 1000000)); }},
      {"build_program",
       {{"appends", {{{"row", sender}, {"schedule_offset", 4}}}}, {"horizon", 200}},
       [=] {
         // Repeats the request by hand: one row appended at offset 4, then a program finished at
         // horizon 200. The append is checked separately, so its failure is not mistaken for a
         // wrong answer from batch. finish is called on a moved builder, which must not be used
         // afterwards.
         PlanProgramBuilder builder;
         EXPECT_TRUE(builder.append_scheduled_row_at(sender, 4).has_value());
         return respond_words(std::move(builder).finish(200));
       }},
      {"validate_host_tile",
       {{"physical_tile", 4096}},
       [] { return respond(validate_host_tile(4096)); }},
      {"host_route_word0", {{"physical_tile", 1409}}, [] { return ok(host_route_word0(1409)); }},
      {"host_route_word1", {{"physical_tile", 1410}}, [] { return ok(host_route_word1(1410)); }},
      {"host_mux_for_tile",
       {{"physical_tile", 1409}},
       [] { return respond(host_mux_for_tile(1409)); }},
      {"host_packet_size",
       {{"host_offset", 64}, {"bytes", 256}},
       [] { return respond(host_packet_size(64, 256), size_json); }},
      {"host_address_length",
       {{"host_offset", 64}, {"bytes", 256}, {"size", "Long"}},
       [] { return respond(host_address_length(64, 256, HostPacketSize::Long)); }},
      {"host_to_tile_packet",
       {{"physical_tile", 1409}, {"tile_address", 327680}, {"host_offset", 64}, {"bytes", 256}},
       [] { return respond(host_to_tile_packet(1409, 327680, 64, 256), header_json); }},
      {"tile_to_host_packet",
       {{"physical_tile", 1409}, {"host_offset", 64}, {"bytes", 256}},
       [] { return respond(tile_to_host_packet(1409, 64, 256), header_json); }},
      {"zero_byte_read_packet",
       {{"physical_tile", 1409}, {"dummy_tile_address", 327680}},
       [] { return respond(zero_byte_read_packet(1409, 327680), header_json); }},
      {"plan_host_to_tile",
       {{"physical_tile", 1409}, {"tile_address", 327680}, {"host_offset", 64}, {"bytes", 5000}},
       [] { return respond_chunks(plan_host_to_tile(1409, 327680, 64, 5000)); }},
      {"plan_tile_to_host",
       {{"physical_tile", 1409}, {"tile_address", 327680}, {"host_offset", 64}, {"bytes", 5000}},
       [] { return respond_chunks(plan_tile_to_host(1409, 327680, 64, 5000)); }},
      {"wrap_host_operation",
       {{"physical_tile", 1409},
        {"operation", operation},
        {"entry_sync", SYNC_HOST_INSTRUCTION + 1}},
       [=] {
         return respond_words(wrap_host_operation(1409, operation, SYNC_HOST_INSTRUCTION + 1));
       }},
      {"wrap_host_xreq_operation",
       {{"physical_tile", 1409}, {"operation", operation}},
       [=] { return respond_words(wrap_host_xreq_operation(1409, operation)); }},
      {"wrap_host_target_operation",
       {{"physical_tile", 1409}, {"operation", operation}},
       [=] { return respond_words(wrap_host_target_operation(1409, operation)); }},
      {"wrap_combined_host_operation",
       {{"physical_tile", 1409}, {"operation", operation}, {"xreq_packet_address", 4096}},
       [=] { return respond_words(wrap_combined_host_operation(1409, operation, 4096)); }},
      {"append_local_host_completion",
       {{"instructions", {7, 9}}},
       [] {
         // The list is extended in place, so the expected answer is null beside the longer list.
         // The hand-written case in AnswersOperations shows the effect: [1] comes back with three
         // words after it.
         std::vector<Word> instructions = {7, 9};
         append_local_host_completion(instructions);
         return with(ok(nullptr), "instructions", words_json(instructions));
       }},
      {"host_hierarchy",
       {{"target_physical_tile", 1409}},
       [] { return respond(host_hierarchy(1409), hierarchy_json); }},
      {"host_endpoint_index",
       {{"target_physical_tile", 1411}},
       [] { return ok(host_endpoint_index(1411)); }},
      {"assemble_host_xreq_program",
       {{"target_physical_tile", 1409}, {"packet_address", 4096}},
       [] { return respond_program(assemble_host_xreq_program(1409, 4096)); }},
      {"assemble_host_xreq_program_for_targets",
       {{"target_physical_tiles", {1409, 2}}, {"packet_address", 4096}},
       [] {
         const std::uint16_t targets[] = {1409, 2};
         return respond_program(assemble_host_xreq_program_for_targets(targets, 4096));
       }},
      {"assemble_host_command_read_program",
       {{"packet_address", 4096}, {"destination_address", 327680}, {"host_offset", 64}},
       [] { return respond_program(assemble_host_command_read_program(4096, 327680, 64)); }},
      {"assemble_host_to_tile_target_program",
       {{"physical_tile", 1409},
        {"tile_address", 327680},
        {"host_offset", 64},
        {"bytes", 256},
        {"packet_address", 4096}},
       [] {
         return respond_program(assemble_host_to_tile_target_program(1409, 327680, 64, 256, 4096));
       }},
      {"assemble_tile_to_host_target_program",
       {{"physical_tile", 1409},
        {"tile_address", 327680},
        {"host_offset", 64},
        {"bytes", 256},
        {"packet_address", 4096},
        {"command_address", 327936}},
       [] {
         return respond_program(
             assemble_tile_to_host_target_program(1409, 327680, 64, 256, 4096, 327936));
       }},
      {"tile_to_host_target_instructions",
       {{"chunks", chunks_json(*plan_tile_to_host(1409, 327680, 64, 5000))},
        {"packet_address", 4096},
        {"close_address", 8192}},
       [] {
         // The chunks come from the same planning call that filled the request's "chunks"
         // argument, so the two sides begin from equal plans and the row tests how batch reads
         // chunks back from JSON.
         return respond_words(tile_to_host_target_instructions(
             *plan_tile_to_host(1409, 327680, 64, 5000), 4096, 8192));
       }},
      {"compile_exchange",
       {{"transfers", transfers_json(exchange_transfers())["transfers"]},
        {"options", {{"scheduler", "greedy"}}}},
       [] {
         // The scheduler is set here and in the request's "options" alike. The options not
         // mentioned there must take the same defaults as a fresh CompileOptions, or the two
         // programs could differ.
         CompileOptions options;
         options.scheduler = Scheduler::Greedy;
         // The 2 is the number of transfers in exchange_transfers, which the labelling needs. It
         // has to be changed together with that list.
         return Json{{"ok", compiled_exchange_json(
                                *compile_exchange(t1472(), exchange_transfers(), options), 2)}};
       }},
      {"rebind",
       {{"compiled", compiled_exchange_json(*compile_exchange(t1472(), exchange_transfers()), 2)},
        {"transfers", transfers_json(rebound_transfers())["transfers"]}},
       [] {
         const auto compiled = compile_exchange(t1472(), exchange_transfers());
         const auto rebound = rebind(t1472(), *compiled, rebound_transfers());
         // Also checks the library's own promise: moving a compiled exchange to new addresses and
         // a new order gives the same programs as compiling the new transfers from scratch.
         EXPECT_TRUE(rebound &&
                     rebound->programs == compile_exchange(t1472(), rebound_transfers())->programs);
         return Json{{"ok", compiled_exchange_json(*rebound, 2)}};
       }},
      // The layout holds for tile 9's words from tile 3 and names the wrong origin for tile 3's;
      // one finding is listed, the rest counted.
      {"check_exchange",
       {{"set", compiled_exchange_json(*compile_exchange(t1472(), exchange_transfers()), 2)},
        {"transfers", transfers_json(std::vector<Transfer>{exchange_transfers()[1]})["transfers"]},
        {"layout", Json::array({Json{{"tile", 9},
                                     {"address", 0x20000},
                                     {"words", 5},
                                     {"origin_tile", 3},
                                     {"origin_address", 0x10000}},
                                Json{{"tile", 3},
                                     {"address", 0x34000},
                                     {"words", 7},
                                     {"origin_tile", 12},
                                     {"origin_address", 0x30000}}})},
        {"max_findings", 1}},
       [] {
         const auto compiled = compile_exchange(t1472(), exchange_transfers());
         const std::vector<Transfer> second = {exchange_transfers()[1]};
         // The first entry agrees with the first transfer: tile 9 holds 5 words at 0x20000 that
         // come from tile 3 at 0x10000. The second says that the 7 words at 0x34000 on tile 3 come
         // from tile 12, while the transfer sends them from tile 9, so it is the one that is not
         // met.
         const std::vector<LayoutEntry> layout = {{9, 0x20000, 5, 3, 0x10000},
                                                  {3, 0x34000, 7, 12, 0x30000}};
         // This report is made without an explicit cap and provides the total number of findings
         // that the capped report below is measured against.
         const CheckReport report = check_exchange(t1472(), compiled->programs, second, layout);
         EXPECT_EQ(
             std::count_if(report.findings.begin(), report.findings.end(),
                           [](const Finding& f) { return f.kind == FindingKind::LayoutNotMet; }),
             1);  // the second entry alone
         // With a cap of 1 the report keeps one finding and counts the others, so the number left
         // out must be the earlier total minus 1. The check that it is above 0 makes sure the cap
         // really cut something off; with a single finding the row would prove nothing about the
         // limit.
         const CheckReport capped =
             check_exchange(t1472(), compiled->programs,
                            CheckInputs{.transfers = second, .layout = layout, .max_findings = 1});
         EXPECT_EQ(capped.findings.size(), 1U);
         EXPECT_EQ(capped.findings_left_out(), report.findings.size() - 1);
         EXPECT_GT(capped.findings_left_out(), 0U);
         return Json{{"ok", check_report_json(capped)}};
       }},
      // Requests are objects of their fields; the ones left out keep their defaults.
      {"make_pattern",
       {{"request", {{"kind", "shift"}, {"first", 10}, {"last", 13}, {"words", 4}}}},
       [] {
         const auto transfers = make_pattern(
             t1472(),
             PatternRequest{.kind = PatternKind::Shift, .first = 10, .last = 13, .words = 4});
         return Json{{"ok", transfers_json(*transfers)["transfers"]}};
       }},
      {"plan_collective",
       {{"request", {{"kind", "gather"}, {"tiles", {4, 9, 17, 30, 2}}, {"words", 3}, {"root", 1}}},
        {"options", {{"scheduler", "greedy"}}}},
       [] {
         // The root is an index into the tile list, not a tile number: root 1 of {4, 9, 17, 30, 2}
         // is tile 9.
         CompileOptions options;
         options.scheduler = Scheduler::Greedy;
         const auto collective = plan_collective(
             t1472(),
             CollectiveRequest{
                 .kind = CollectiveKind::Gather, .tiles = {4, 9, 17, 30, 2}, .words = 3, .root = 1},
             options);
         // Starts as an explicit array, so a collective with an empty layout would give [] and not
         // null. The keys of an entry must keep this order, because the whole answer is compared
         // as text.
         Json layout = Json::array();
         for (const LayoutEntry& e : collective->layout) {
           layout.push_back(Json{{"tile", e.tile},
                                 {"address", e.address},
                                 {"words", e.words},
                                 {"origin_tile", e.origin_tile},
                                 {"origin_address", e.origin_address}});
         }
         // The form `collective --json` prints.
         return Json{{"ok",
                      {{"transfers", transfers_json(collective->transfers)["transfers"]},
                       {"layout", layout},
                       {"collective",
                        {{"kind", "gather"},
                         {"algorithm", collective_algorithm_name(collective->algorithm)},
                         {"lower_bound", collective->lower_bound},
                         {"horizon", collective->horizon.value()}}},
                       {"compiled", compiled_exchange_json(collective->compiled.value(),
                                                           collective->transfers.size())}}}};
       }},
      {"collective_lower_bound",
       {{"request", {{"kind", "all-gather"}, {"tiles", {0, 5, 9}}, {"words", 7}}}},
       [] {
         return ok(collective_lower_bound(
             t1472(),
             CollectiveRequest{.kind = CollectiveKind::AllGather, .tiles = {0, 5, 9}, .words = 7}));
       }},
      {"collective_algorithms",
       {{"kind", "scatter"}},
       [] {
         Json names = Json::array();
         for (const CollectiveAlgorithm a : collective_algorithms(CollectiveKind::Scatter)) {
           names.push_back(collective_algorithm_name(a));
         }
         return Json{{"ok", names}};
       }},
      {"plan_reduction",
       {{"request",
         {{"kind", "reduce"},
          {"tiles", {4, 9, 17}},
          {"words", 3},
          {"root", 1},
          {"algorithm", "binomial"}}},
        {"options", {{"scheduler", "greedy"}}}},
       [] {
         CompileOptions options;
         options.scheduler = Scheduler::Greedy;
         // The fields are set one at a time and mirror the request's JSON, where "binomial" is the
         // written name of BinomialTree. Root 1 is again an index, here of tile 9.
         ReductionRequest request;
         request.kind = ReductionKind::Reduce;
         request.tiles = {4, 9, 17};
         request.words = 3;
         request.root = 1;
         request.algorithm = ReductionAlgorithm::BinomialTree;
         const auto reduction = plan_reduction(t1472(), request, options);
         // What `collective reduce --json` prints, with the compiled stages beside it.
         std::ostringstream tool;
         write_reduction(tool, *reduction, ReductionKind::Reduce);
         Json answer = Json::parse(tool.str());
         std::ostringstream compiled;
         write_compiled_staged(compiled, reduction->compiled, nullptr);
         // Added after the reduction has been parsed, so "compiled" is the last key, as in the
         // answer from batch.
         answer["compiled"] = Json::parse(compiled.str());
         return ok(answer);
       }},
      {"reduction_lower_bound",
       {{"request", {{"kind", "all-reduce"}, {"tiles", {0, 5, 9}}, {"words", 7}}}},
       [] {
         // The kind is not set here, although the JSON names "all-reduce". The row therefore holds
         // as long as the default kind has the same lower bound as that one.
         ReductionRequest request;
         request.tiles = {0, 5, 9};
         request.words = 7;
         return ok(reduction_lower_bound(t1472(), request));
       }},
      {"reduction_algorithms",
       {{"kind", "reduce-scatter"}},
       [] {
         Json names = Json::array();
         for (const ReductionAlgorithm a : reduction_algorithms(ReductionKind::ReduceScatter)) {
           names.push_back(reduction_algorithm_name(a));
         }
         return Json{{"ok", names}};
       }},
  };
}

// A collective the library refuses answers its error, naming the parameter at fault; a request
// field of the wrong type is malformed, naming the field.
TEST(BatchOperationTest, CollectiveErrorsNameTheParameter) {
  // The list has three tiles, so its indexes run from 0 to 2 and root 9 is outside it. The request
  // itself is well formed, so the refusal comes from the library as an "error" and not from the
  // argument reader as "invalid".
  const Json refused{{"op", "plan_collective"},
                     {"request", {{"kind", "broadcast"}, {"tiles", {3, 5, 8}}, {"root", 9}}}};
  const auto error = plan_collective(
      t1472(), CollectiveRequest{.kind = CollectiveKind::Broadcast, .tiles = {3, 5, 8}, .root = 9});
  // Stops the test if planning succeeded, because the lines below read the error, which a
  // successful result does not have.
  ASSERT_FALSE(error.has_value());
  // The path of a library error starts inside the request, so it is "root". The malformed requests
  // further down are named from the outside, as in "request.root".
  EXPECT_EQ(answer_request(refused.dump(), {}), (Json{{"error", to_string(error.error())},
                                                      {"message", describe(error.error())},
                                                      {"path", "root"}}
                                                     .dump()));
  EXPECT_EQ(describe(error.error()), "root 9: not an index of the tile list");
  // A transfer the compiler refuses names its place in the list, as the tool says it.
  const Json misaligned{
      {"op", "compile_exchange"},
      {"transfers",
       Json::array({{{"sender", 0},
                     {"source_address", 0x1000},
                     {"words", 2},
                     {"receivers", Json::array({{{"tile", 1}, {"address", 258}}})}}})}};
  // The receiver address 258 is 0x102 and leaves 2 when divided by 4, so it is refused. The
  // message shows it in hexadecimal although the request gave it in decimal. Both list indexes
  // appear in the place, so the fault can be found in a long list.
  const Json answer = Json::parse(answer_request(misaligned.dump(), {}));
  EXPECT_EQ(answer.value("message", ""),
            "transfers[0].receivers[0].address 0x102: must be a multiple of 4");
  EXPECT_EQ(answer.value("path", ""), "transfers[0].receivers[0].address");
  // Path and rule are kept apart because the path is used twice, at the start of the message and
  // as a member of its own.
  struct Row {
    const char* name;
    Json request;
    const char* path;
    const char* rule;
  };
  // Argument errors read `path: rule` in the library's notation of places, and carry the path.
  const Row rows[] = {
      {"negative_root",
       {{"kind", "shift"}, {"tiles", {0, 1}}, {"root", -1}},
       "request.root",
       "must be an integer from 0 to 4294967295"},
      {"tile_too_large",
       {{"kind", "shift"}, {"tiles", {0, 70000}}},
       "request.tiles[1]",
       "must be an integer from 0 to 65535"},
      {"unknown_kind",
       {{"kind", "spread"}, {"tiles", {0, 1}}},
       "request.kind",
       "must be a collective such as \"all-gather\""},
      {"unknown_field", {{"kind", "shift"}, {"colour", 1}}, "request", "unknown key \"colour\""},
      {"not_an_object", Json::array({0, 1}), "request",
       "must be an object of CollectiveRequest fields"},
  };
  // An unknown field is reported at the object that holds it, so its path is "request" and the key
  // is named in the rule. For a bad list element the path includes the index: 70000 is the second
  // tile, hence "request.tiles[1]".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json request{{"op", "plan_collective"}, {"request", row.request}};
    EXPECT_EQ(
        answer_request(request.dump(), {}),
        (Json{{"invalid", std::string(row.path) + ": " + row.rule}, {"path", row.path}}.dump()));
  }
}

TEST(BatchOperationTest, EveryOperationAnswersAsTheLibrary) {
  for (const OperationCase& row : operation_cases()) {
    SCOPED_TRACE(row.op);
    // The op is put in first and the arguments are merged in after it, so the request line has the
    // op at its front and the arguments in the row's order.
    Json request{{"op", row.op}};
    request.update(row.arguments);
    // The direct library call happens here, and its answer is dumped without extra spaces, as
    // batch writes its own. The comparison thus covers key order and number spelling as well as
    // values.
    EXPECT_EQ(answer_request(request.dump(), {}), row.expected().dump());
  }
}

// A layout the strict reader refuses is answered as invalid, naming the place at fault.
TEST(BatchOperationTest, CheckExchangeRefusesAMalformedLayout) {
  const auto compiled = compile_exchange(t1472(), exchange_transfers());
  ASSERT_TRUE(compiled);
  // The entry names a tile and an address but has no word count or origin, so it cannot be read as
  // a layout entry.
  const Json request{{"op", "check_exchange"},
                     {"program_set", compiled_exchange_json(*compiled, 2)},
                     {"layout", Json::array({Json{{"tile", 9}, {"address", 0x20000}}})}};
  const Json answer = Json::parse(answer_request(request.dump(), {}));
  ASSERT_TRUE(answer.contains("invalid")) << answer.dump();
  // Looks only for the place in the message, which leaves the rest of the wording free to change.
  EXPECT_NE(answer["invalid"].get<std::string>().find("layout[0]"), std::string::npos)
      << answer.dump();
}

// Transfer lists and program sets the strict readers refuse are answered as invalid, naming the
// place at fault in the readers' one notation.
TEST(BatchOperationTest, ExchangeOperationsNameTheBadArgument) {
  const auto compiled = compile_exchange(t1472(), exchange_transfers());
  ASSERT_TRUE(compiled);
  // Here the expected text is the message alone, without the JSON around it, and the path is
  // worked out from it below. The ranges follow from the machine and the count rule: tiles run
  // from 0 to 1471 because there are 1472, and a transfer has 1 to 4148 words. The words value
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits before the check.
  const struct {
    const char* name;
    Json request;
    const char* invalid;
  } rows[] = {
      {"words_too_large",
       Json{{"op", "compile_exchange"},
            {"transfers", Json::array({Json{{"sender", 0},
                                            {"words", 4294967296U},
                                            {"receivers", Json::array({Json{{"tile", 1}}})}}})}},
       "transfers[0].words: must be an integer from 1 to 4148, not \"4294967296\""},
      {"unknown_key",
       Json{{"op", "compile_exchange"},
            {"transfers", Json::array({Json{{"sender", 0},
                                            {"words", 1},
                                            {"colour", 1},
                                            {"receivers", Json::array({Json{{"tile", 1}}})}}})}},
       "transfers[0]: unknown key \"colour\""},
      {"not_a_list", Json{{"op", "compile_exchange"}, {"transfers", 7}},
       "transfers: must be an array of transfer objects, not \"7\""},
      {"program_without_words",
       Json{{"op", "check_exchange"},
            {"program_set", Json{{"programs", Json::array({Json{{"physical", 1}}})}}}},
       "program_set.programs[0]: missing key \"instructions\""},
      {"check_transfers",
       Json{{"op", "check_exchange"},
            {"program_set", compiled_exchange_json(*compiled, 2)},
            {"transfers", Json::array({Json{{"sender", 70000}}})}},
       "transfers[0].sender: must be an integer from 0 to 1471, not \"70000\""},
      {"negative_cap",
       Json{{"op", "check_exchange"},
            {"program_set", compiled_exchange_json(*compiled, 2)},
            {"max_findings", -1}},
       "max_findings: must be an integer from 0 to 4294967295"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json answer = Json::parse(answer_request(row.request.dump(), {}));
    ASSERT_TRUE(answer.contains("invalid")) << answer.dump();
    EXPECT_EQ(answer["invalid"], row.invalid);
    // The message starts with the place it names.
    const std::string invalid = row.invalid;
    // Takes the text before the first colon and space as the path, so "transfers[0]: unknown key
    // ..." gives "transfers[0]". This works as long as no place in the table contains a colon
    // followed by a space.
    EXPECT_EQ(answer.value("path", ""), invalid.substr(0, invalid.find(": "))) << answer.dump();
  }
}

// The large arguments are read from the line's text by the formats readers: however the line is
// spaced, its keys ordered or its op escaped (which leaves every value parsed beside the text), the
// answer is the same, and a fault inside them is named in the readers' notation with its path.
TEST(BatchOperationTest, TextArgumentsAnswerAlikeHoweverTheLineIsWritten) {
  const std::string transfers = transfers_json(exchange_transfers())["transfers"].dump();
  // The plainest way of writing the request gives the answer that the other spellings are held
  // against.
  const std::string expected =
      answer_request(R"j({"op":"compile_exchange","transfers":)j" + transfers + "}", {});
  // rfind with position 0 tests for a prefix. Without this check the comparison below would also
  // pass if all the spellings were refused with the same message.
  ASSERT_EQ(expected.rfind(R"j({"ok":{"horizon":)j", 0), 0U) << expected;
  const std::string lines[] = {
      "{\n\t\"transfers\" :\r\n " + transfers + " ,\"op\" : \"compile_exchange\" }  ",
      R"j({"op":"compile\u005fexchange","transfers":)j" + transfers + "}",
      R"j({"op":"compile_exchange","options":{},"transfers":)j" + transfers + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(answer_request(line, {}), expected);
  }
  // In the last row both "max_findings" and "transfers" are wrong, and "max_findings" comes first
  // in the line. The answer names "transfers", so the order in which faults are reported does not
  // follow the order of the keys in the line.
  const struct {
    const char* name;
    std::string line;
    std::string response;
  } refused[] = {
      {"repeated_key_inside",
       R"j({"op":"compile_exchange","transfers":[{"sender":0,"sender":1}]})j",
       R"j({"invalid":"transfers[0]: repeated key \"sender\"","path":"transfers[0]"})j"},
      {"layout_entry", R"j({"op":"check_exchange","set":{"programs":[]},"layout":[{"tile":1}]})j",
       R"j({"invalid":"layout[0]: missing key \"address\"","path":"layout[0]"})j"},
      {"set_not_an_object", R"j({"op":"check_exchange","set":[1]})j",
       R"j({"invalid":"set: the document must be a JSON object","path":"set"})j"},
      {"earlier_key_first",
       R"j({"op":"check_exchange","set":{"programs":[]},"max_findings":-1,"transfers":7})j",
       R"j({"invalid":"transfers: must be an array of transfer objects, not \"7\"","path":"transfers"})j"},
  };
  // These answers are compared whole, so the path member and the escaped quotes are checked along
  // with the message.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_request(row.line, {}), row.response);
  }
}

// check_exchange takes the set under "set", as Python does, and under "program_set", the key it
// had first; not under both.
TEST(BatchOperationTest, CheckExchangeReadsTheSetUnderEitherKey) {
  const auto compiled = compile_exchange(t1472(), exchange_transfers());
  ASSERT_TRUE(compiled);
  // The expected report comes from a call with neither transfers nor layout, which matches
  // requests that contain only the program set.
  const std::string expected =
      Json{{"ok", check_report_json(check_exchange(t1472(), compiled->programs))}}.dump();
  for (const char* key : {"set", "program_set"}) {
    SCOPED_TRACE(key);
    const Json request{{"op", "check_exchange"}, {key, compiled_exchange_json(*compiled, 2)}};
    EXPECT_EQ(answer_request(request.dump(), {}), expected);
  }
  // Giving both keys is refused even though the two sets are equal, so there is no rule about
  // which one would win.
  const Json both{{"op", "check_exchange"},
                  {"set", compiled_exchange_json(*compiled, 2)},
                  {"program_set", compiled_exchange_json(*compiled, 2)}};
  EXPECT_EQ(answer_request(both.dump(), {}),
            R"j({"invalid":"give the program set under one key, \"set\" or \"program_set\""})j");
  // When neither key is given, the message asks for "set", so that is the name a caller is pointed
  // to.
  EXPECT_EQ(answer_request(R"j({"op": "check_exchange"})j", {}),
            R"j({"invalid":"missing key \"set\""})j");
}

// A decoded word reads back in the form decode answers, over many seeded words, and in the form
// of all its fields that batch answered before; a malformed one is refused naming the key.
TEST(BatchOperationTest, DecodedWordsReadInBothForms) {
  // The seed is fixed and the standard defines the sequence of this generator, so all runs test
  // the same words and a failure can be repeated.
  std::mt19937 random(17);
  for (int i = 0; i < 300; ++i) {
    // The first word has all its bits set, which random drawing would be unlikely to hit. The
    // others are taken as drawn, whether or not they form a known instruction.
    const Word word = i == 0 ? 0xFFFFFFFFU : static_cast<Word>(random());
    const Json decoded =
        Json::parse(answer_request(Json{{"op", "decode"}, {"word", word}}.dump(), {}))["ok"];
    SCOPED_TRACE(decoded.dump());
    const DecodedInstruction d = decode(word);
    // Decoding and then encoding must give back the same word, so the decoded form may not lose a
    // bit, even for words that are no known instruction. The form with all fields is covered by
    // the encode and format rows of operation_cases.
    EXPECT_EQ(answer_request(Json{{"op", "encode"}, {"instruction", decoded}}.dump(), {}),
              (Json{{"ok", word}}.dump()));
    EXPECT_EQ(answer_request(Json{{"op", "format"}, {"instruction", decoded}}.dump(), {}),
              (Json{{"ok", format(d)}}.dump()));
  }
  // In the first row "Load32" is the kind's name in the form with all fields. Next to an
  // "operands" object the kind has to be written "load32", as in the third row, so mixing the two
  // forms is refused. The messages have plain quotes here because dump adds the escapes when the
  // expected line is built.
  const struct {
    const char* name;
    Json instruction;
    const char* invalid;
  } rows[] = {
      {"unknown_kind",
       {{"kind", "Load32"}, {"operands", Json::object()}},
       R"j(instruction.kind: must be an instruction kind such as "send" or "data")j"},
      {"missing_operand",
       {{"kind", "plain_delay"}, {"operands", Json::object()}},
       R"j(instruction.operands: must be an object with exactly the keys "cycles")j"},
      {"operand_too_large",
       {{"kind", "load32"},
        {"operands", {{"destination", 256}, {"base", 1}, {"delta", 2}, {"word_offset", 3}}}},
       R"j(instruction.operands.destination: must be an integer from 0 to 255)j"},
      {"unknown_key",
       {{"kind", "data"}, {"operands", Json::object()}, {"colour", 1}},
       R"j(instruction: unknown key "colour")j"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json request{{"op", "encode"}, {"instruction", row.instruction}};
    // Copied into a string so that the path can be cut from the front of the message, up to its
    // first colon and space.
    const std::string invalid = row.invalid;
    EXPECT_EQ(answer_request(request.dump(), {}),
              (Json{{"invalid", invalid}, {"path", invalid.substr(0, invalid.find(": "))}}.dump()));
  }
}

// Without "transfers", check_exchange checks the set alone.
TEST(BatchOperationTest, CheckExchangeWithoutTransfersChecksTheSetAlone) {
  const auto compiled = compile_exchange(t1472(), exchange_transfers());
  ASSERT_TRUE(compiled);
  const Json request{{"op", "check_exchange"},
                     {"program_set", compiled_exchange_json(*compiled, 2)}};
  // The direct call passes no transfers, so the two reports agree only if batch does not treat the
  // missing key as a list that must be met.
  EXPECT_EQ(answer_request(request.dump(), {}),
            (Json{{"ok", check_report_json(check_exchange(t1472(), compiled->programs))}}.dump()));
}

// Guards the comparison in EveryOperationAnswersAsTheLibrary. If two integers of a row were equal,
// a binding that swapped their parameters would give the same answer and go unnoticed.
TEST(BatchOperationTest, EveryRowsIntegerArgumentsDiffer) {
  for (const OperationCase& row : operation_cases()) {
    SCOPED_TRACE(row.op);
    std::set<std::int64_t> seen;
    std::size_t integers = 0;
    for (const auto& [key, value] : row.arguments.items()) {
      // Only integers at the top level are compared. Strings, arrays and objects are passed over,
      // so values inside a nested "request" or "row" may repeat.
      if (!value.is_number_integer()) continue;
      ++integers;
      seen.insert(value.get<std::int64_t>());
    }
    // A set keeps one copy of equal values, so the two counts differ as soon as a value repeats.
    // With 48, 1 and 81920 both are 3; with 48, 48 and 81920 the set would hold 2.
    EXPECT_EQ(seen.size(), integers);
  }
}

// The test table and the binding table name the same operations with the same keys, so a
// missing row or a misnamed key fails here or above.
TEST(BatchOperationTest, EveryBoundOperationIsTestedAndNothingElse) {
  // The maps sort by operation name, so the order of the rows in either table does not matter. The
  // keys are kept in vectors, so their order within a row does matter and must be that of the
  // binding, with the optional keys the binding lists included.
  std::map<std::string, std::vector<std::string>> bound, tested;
  for (const BatchOperation& operation : batch_operations()) {
    // emplace leaves the map as it was and returns false when the name is already there. Without
    // this check a second binding of the same name would vanish in the map and the comparison at
    // the end could still pass.
    EXPECT_TRUE(bound
                    .emplace(std::string(operation.op),
                             std::vector<std::string>(operation.keys.begin(), operation.keys.end()))
                    .second)
        << "bound twice: " << operation.op;
  }
  for (const OperationCase& row : operation_cases()) {
    std::vector<std::string> keys;
    // Iterating over the arguments follows the order in which the row wrote them, since Json does
    // not sort its keys. The op is not among them, so it is not compared as a key.
    for (const auto& [key, value] : row.arguments.items()) keys.push_back(key);
    EXPECT_TRUE(tested.emplace(row.op, keys).second) << "tested twice: " << row.op;
  }
  // Fails in both directions: for a bound operation without a row, and for a row whose operation
  // is not bound.
  EXPECT_EQ(bound, tested);
}

}  // namespace
}  // namespace loomwire::tool
