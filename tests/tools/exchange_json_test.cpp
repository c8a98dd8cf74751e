// The transfer-list JSON: strict reading with the place of every problem, and writing that reads
// back to the same list.
#include "exchange_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace loomwire::tool {
namespace {

// Checks the JSON reader and writer from both sides: text goes through transfers_from_text or
// parse_json_strictly and is compared with a list or an exact problem message, and lists go
// through transfers_json and back. On failure the caller's problem string carries the explanation,
// so these tests compare it as closely as the result itself. Fixed literals pin the written form,
// while seeded random lists show that writing loses nothing. The last two tests cover the
// neighbouring conversions, findings to JSON and the tool's program set to the library's.
TEST(TransfersFromTextTest, ReadsEveryKeyAndTheDefaults) {
  std::string problem;
  // The text leaves out three optional keys: the first transfer has no "after", its receiver 9 has
  // no "address" and the second transfer has no "source_address". They must come back as an empty
  // list, 0 and 0.
  const auto transfers = transfers_from_text(R"({"transfers": [
      {"sender": 0, "source_address": 335872, "words": 16,
       "receivers": [{"tile": 5, "address": 344064}, {"tile": 9}]},
      {"sender": 5, "words": 1, "receivers": [{"tile": 7, "address": 348160}], "after": [0, 2]}]})",
                                             problem);
  ASSERT_TRUE(transfers) << problem;
  const std::vector<Transfer> want = {
      {0, 335872, 16, {{5, 344064}, {9, 0}}, {}},
      {5, 0, 1, {{7, 348160}}, {0, 2}},
  };
  EXPECT_EQ(*transfers, want);
}

TEST(TransfersFromTextTest, WritingReadsBack) {
  // The second transfer holds nothing but default values where defaults exist, so the round trip
  // must work whether or not the writer spells them out.
  const std::vector<Transfer> list = {
      {1471, 0xFFFFC, 4148, {{0, 4}, {1470, 0x100000}}, {1}},
      {3, 0, 1, {{4, 0}}, {}},
  };
  std::string problem;
  const auto read = transfers_from_text(transfers_json(list).dump(), problem);
  ASSERT_TRUE(read) << problem;
  EXPECT_EQ(*read, list);
}

TEST(TransfersFromTextTest, NamesTheTransferAndKeyOfEveryProblem) {
  struct Case {
    const char* text;
    const char* problem;
  };
  // Two ways of naming a place appear here. Wrong or missing values are placed in words, "transfer
  // 0 receiver 1", while repeated keys get a path, "transfers[0].receivers[1]", or no path at the
  // top level. Both count from 0. Several cases put a valid entry before the bad one, so a reader
  // that always named index 0 would fail.
  const Case cases[] = {
      {"not json",
       "not JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'no'"},
      {"[]", "a transfer list must be a JSON object with the key \"transfers\""},
      {"{}", "missing key \"transfers\""},
      {R"({"transfers": [], "extra": 1})", "unknown key \"extra\""},
      {R"({"transfers": {}})", "\"transfers\" must be an array of transfer objects"},
      {R"({"transfers": [7]})", "transfer 0: must be an object"},
      {R"({"transfers": [{"words": 1, "receivers": []}]})", "transfer 0: missing key \"sender\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 1}]},
                          {"sender": 0, "words": 1.5, "receivers": []}]})",
       "transfer 1: \"words\" must be an integer from 0 to 4294967295"},
      {R"({"transfers": [{"sender": 65536, "words": 1, "receivers": []}]})",
       "transfer 0: \"sender\" must be an integer from 0 to 65535"},
      {R"({"transfers": [{"sender": -1, "words": 1, "receivers": []}]})",
       "transfer 0: \"sender\" must be an integer from 0 to 65535"},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [], "colour": 1}]})",
       "transfer 0: unknown key \"colour\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": 3}]})",
       "transfer 0: \"receivers\" must be an array"},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 1, "adress": 4}]}]})",
       "transfer 0 receiver 0: unknown key \"adress\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 1}, {}]}]})",
       "transfer 0 receiver 1: missing key \"tile\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [], "after": ["0"]}]})",
       "transfer 0: \"after\" must be an integer from 0 to 4294967295"},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": []},
                          {"sender": 0, "words": 1, "sender": 2, "receivers": []}]})",
       "transfers[1]: repeated key \"sender\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 1}, {"tile": 2, "tile": 3}]}]})",
       "transfers[0].receivers[1]: repeated key \"tile\""},
      {R"({"transfers": [], "transfers": []})", "repeated key \"transfers\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop so that a message from an earlier case cannot satisfy a later one.
    std::string problem;
    EXPECT_FALSE(transfers_from_text(c.text, problem));
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(ParseJsonStrictlyTest, KeysMayRepeatAcrossObjectsButNotWithinOne) {
  std::string problem;
  // In the third object the inner "a" is read before the outer one, so the names seen must be kept
  // apart for each open object rather than in one shared set.
  EXPECT_TRUE(parse_json_strictly(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])", problem));
  EXPECT_EQ(problem, "");
  // The path follows the nesting down to the object with the repeat: key x, key a, then element 1
  // of the array, giving "x.a[1]".
  EXPECT_FALSE(parse_json_strictly(R"({"x": {"a": [1, {"c": 1, "c": 2}]}})", problem));
  EXPECT_EQ(problem, "x.a[1]: repeated key \"c\"");
}

TEST(ParseJsonStrictlyTest, RefusesTextThatIsNotJsonAndNestingTooDeep) {
  std::string problem;
  EXPECT_FALSE(parse_json_strictly("{\"a\": ", problem));
  // Just the prefix is compared, since what follows it describes the particular syntax error.
  EXPECT_EQ(problem.rfind("not JSON: ", 0), 0U) << problem;
  // 65 is the first depth past the limit. 200000 is deep enough that a reader recursing once per
  // bracket before checking could exhaust the stack.
  for (const std::size_t depth : {65U, 200000U}) {
    problem.clear();
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(parse_json_strictly(deep, problem));
    EXPECT_TRUE(problem.ends_with("nested deeper than 64 levels")) << problem.substr(0, 100);
  }
  problem.clear();
  // Exactly 64 levels must still be accepted, which together with 65 above fixes the limit from
  // both sides.
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(parse_json_strictly(deepest, problem)) << problem;
}

TEST(TransfersJsonTest, WritesTheCanonicalFormAndReadsItBack) {
  const std::vector<Transfer> example = {{0, 335872, 16, {{5, 344064}, {9, 0}}, {}},
                                         {5, 344064, 16, {{7, 348160}}, {0, 2}}};
  // The form has no spaces and a fixed key order. Receiver 9's address is written although it is
  // 0, but an empty "after" is left out, as the first transfer shows.
  EXPECT_EQ(transfers_json(example).dump(),
            R"({"transfers":[{"sender":0,"source_address":335872,"words":16,"receivers":[)"
            R"({"tile":5,"address":344064},{"tile":9,"address":0}]},{"sender":5,)"
            R"("source_address":344064,"words":16,"receivers":[{"tile":7,"address":348160}],)"
            R"("after":[0,2]}]})");

  // A fixed seed repeats the same lists on each run, so a failing trial can be reproduced.
  std::mt19937 random(16);
  // Without arguments the distribution covers the whole 32-bit range from 0 up, so the largest
  // values are possible too.
  std::uniform_int_distribution<std::uint32_t> any;
  for (int trial = 0; trial < 200; ++trial) {
    // Gives 0 to 4 transfers, so the empty list is also tried.
    std::vector<Transfer> transfers(any(random) % 5);
    for (Transfer& t : transfers) {
      t.sender = static_cast<std::uint16_t>(any(random));
      t.source_address = any(random);
      t.words = any(random);
      t.receivers.resize(any(random) % 4);
      for (TransferReceiver& r : t.receivers)
        r = {static_cast<std::uint16_t>(any(random)), any(random)};
      t.after.resize(any(random) % 3);
      for (std::uint32_t& a : t.after) a = any(random);
    }
    std::string problem;
    // The result is compared without unwrapping it, so a refused text counts as a mismatch and the
    // problem is printed.
    EXPECT_EQ(transfers_from_text(transfers_json(transfers).dump(), problem), transfers) << problem;
  }
}

TEST(FindingJsonTest, LeavesOutWhatIsUnknown) {
  // The word index is 0 here, and it must still be written: a known zero is different from an
  // unset field.
  const Finding full{Severity::Error, FindingKind::TransferNotCarriedOut, 53, 1286, 0, 113, 2, "m"};
  EXPECT_EQ(finding_json(full).dump(),
            R"({"severity":"error","kind":"transfer_not_carried_out","physical":53,)"
            R"("logical":1286,"word":0,"cycle":113,"transfer":2,"message":"m"})");
  // The four empty initialisers are the logical tile, word, cycle and transfer, and none of their
  // keys may appear in the text.
  const Finding bare{Severity::Warning, FindingKind::PlaceholderAddress, 9, {}, {}, {}, {}, "w"};
  EXPECT_EQ(finding_json(bare).dump(),
            R"({"severity":"warning","kind":"placeholder_address","physical":9,"message":"w"})");
  const CheckReport report{{full, bare}};
  const Json json = check_report_json(report);
  EXPECT_EQ(json["holds"], false);
  EXPECT_EQ(json["errors"], 1);
  EXPECT_EQ(json["warnings"], 1);
  EXPECT_EQ(json["findings"].size(), 2U);
}

TEST(LibraryProgramSetTest, KeepsTilesWordsAndHorizonAndDropsTheToolsOwnFields) {
  const ProgramSet tool_set{"title",
                            173U,
                            {{"sender", "", 0, 0, {1, 2}}, {"target", "", std::nullopt, 260, {3}}},
                            {{"packet words", 260, 0x50170, {4}}}};
  // The two tile numbers change places: the tool's entry gives logical then physical, the
  // library's gives physical first. The second program shows it, with 260 moving ahead of the
  // unset logical tile. The title, the program names and the packet entry have no counterpart
  // here.
  const loomwire::ProgramSet want{173U, {{0, 0, {1, 2}}, {260, std::nullopt, {3}}}};
  EXPECT_EQ(library_program_set(tool_set), want);
}

}  // namespace
}  // namespace loomwire::tool
