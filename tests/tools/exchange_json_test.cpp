// The transfer-list JSON: strict reading with the place of every problem, and writing that reads
// back to the same list.
#include "exchange_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomwire::tool {
namespace {

TEST(TransfersFromTextTest, ReadsEveryKeyAndTheDefaults) {
  std::string problem;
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
  const Case cases[] = {
      {"not json", "not valid JSON"},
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
       "transfer 1: repeated key \"sender\""},
      {R"({"transfers": [{"sender": 0, "words": 1, "receivers": [{"tile": 1}, {"tile": 2, "tile": 3}]}]})",
       "transfer 0 receiver 1: repeated key \"tile\""},
      {R"({"transfers": [], "transfers": []})", "repeated key \"transfers\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    EXPECT_FALSE(transfers_from_text(c.text, problem));
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace loomwire::tool
